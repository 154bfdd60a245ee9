// voicedMask: pitch tracking and the voiced mask of each pitch contour.
// dtmPitchMask builds initial contours from up to two pitch candidates per
// frame, then alternately re-estimates each contour's pitch from its mask and
// its mask from its pitch, extends contours by a frame at each end, merges
// contours of the same source, and drops contours out of the pitch range.
// Indices: frame = 10 ms, chan 0 = lowest channel, pitch = lag in samples.
#ifndef VELMOR_VOICEDMASK_H
#define VELMOR_VOICEDMASK_H

#include "pitch.h"

class voicedMask : public pitchMask {
 public:
  int min_pitch;       // shortest lag searched, sf / 400 (50 samples, 400 Hz)
  int max_pitch;       // longest lag searched, sf / 70 (285 samples, about 70 Hz)
  double thd_cross;    // threshold on the response cross-channel correlation (0.935)
  double thd_evCross;  // threshold on the envelope cross-channel correlation (0.94)
  bool echo = true;    // whether the refinement prints its iteration count

  // Are two pitch lags within 20 % of each other (both ways, strictly)? 0 is
  // consistent with nothing.
  int checkPitchCon(double p1, double p2) const;
  // Do the units > 0 shared by two masks make more than half of each?
  // frame is not used.
  int checkMaskCon(const double* mask1, const double* mask2, int frame) const;
  int checkMaskCon2(const double* mask1, const double* mask2, int frame) const;
  // Merge tests for contours m and n (m > n in mergeContour): same lag and
  // consistent masks in a shared frame; one ends right before the other
  // starts with consistent pitch and masks at the facing frames.
  int isOverlap(int m, int n);
  int isConnected(int m, int n);
  // Joins each contour with its first partner of higher index.
  void mergeContour();
  // Gives up (value -1) the units of contour nCon that another contour voiced
  // in the same frame holds with a strictly higher value.
  void reDetermineMask(int nCon);
  // The same, looking only at the contours in others: those whose frames
  // may meet nCon's (the rest change nothing).
  void reDetermineMask(int nCon, const std::vector<int>* others);
  // The units (frame, channel) of contour nCon that some contour in others
  // (every contour when null) holds with a strictly higher value; reading
  // only. giveUp sets them to -1. Gathering first and then giving up gives
  // what changing them during the pass would: a unit given up is compared no
  // further.
  std::vector<std::pair<int, int>> unitsGivenUp(int nCon, const std::vector<int>* others) const;
  void giveUp(int nCon, const std::vector<std::pair<int, int>>& lost);
  // reDetermineMask of every contour, the contours side by side. Taken one
  // by one in order, a contour gives up exactly the units that some other
  // contour held with a strictly higher value before any was given up (the
  // strongest holder of a unit never loses it), so every contour is judged on
  // the values as they stand, and then changed.
  void reDetermineAll();
  // Tries to extend every contour by one frame at each end.
  void expandMask();
  // Initial estimate: candidates into contours.
  void removeDuplicate(int* p1, int* p2);
  void switchCandidate(int* p1, mask* m1, int* p2, mask* m2);
  void findContour(int* p, mask* m);
  void convCont(int* p1, mask* m1, int* p2, mask* m2);
  // Refinement of one contour.
  void reEstimatePitch(int nCon);
  // reEstimatePitch without the resolution of shared units, for contour C
  // alone (which need not be in the table); with log given, see memoLog.
  void reEstimateOwn(pitchContour& C, memoLog* log);
  // The rest of maskToPitch after reEstimatePitch: reliability, development
  // and the trim to the reliable frames. With log given, the remembered
  // results are only read, and new ones go to log (see memoLog).
  // With others given, only those contours are looked at (see
  // reDetermineMask).
  void settleContour(int nCon, memoLog* log = nullptr, const std::vector<int>* others = nullptr);
  void checkContour(int nCon);
  // checkContour looking for consistent windows around frames f0..f1 only
  // (the other frames' flags are cleared).
  void checkFrames(int nCon, int f0, int f1);
  void developeContour(int nCon, memoLog* log = nullptr, const std::vector<int>* others = nullptr);
  // The step of the refinement that follows the first steps taken ahead
  // (next[n] holds contour n's): each contour in turn takes its new pitch
  // and mask, gives up the units others hold more of, and settles. Contours
  // whose frames do not meet do not see each other, so the contours are
  // taken in waves: a wave holds contours that meet no other of the wave,
  // each after every earlier contour it meets. The results are those of
  // taking them one by one in order.
  void settleAhead(std::vector<pitchContour>& next);

  explicit voicedMask(featurePara x, bool loadNets = true);
  ~voicedMask();

  // Per-frame candidates (frames from 10 on) linked into initial contours.
  void initPitchEst();
  // Refines, extends and merges the contours until they settle; prints the
  // iteration numbers ("1 2 3 ") and a line end on standard output.
  void iterativePitchEst();
  // One refinement of contour nCon; afterwards it holds its reliable frames only.
  void maskToPitch(int nCon);
  // Computes, the frames in parallel, every single-unit probability the pitch
  // tracking can read: lags min_pitch..max_pitch and lag 0 of every unit.
  // Needs computeFeature and newPitchPara done. Afterwards dtmPitchMask reads
  // of the features only cross and crossEv.
  void computeSingleUnitProbs();
  // Whether computeSingleUnitProbs has run on the current table.
  bool singleUnitsReady() const;
  // The whole pitch stage: needs computeFeature and newPitchPara done; runs
  // computeSingleUnitProbs first unless it has run on the current table.
  // Leaves the contours in Pitch[0..numContour-1].
  void dtmPitchMask();

  // Removes every contour whose recorded range holds a lag below
  // 1.1 min_pitch or above 0.9 max_pitch (lags 56..256 pass at 20 kHz).
  // The frames in which a removed contour had a pitch are flagged in
  // droppedAbove (the contour went above the range: a lag below the
  // shortest) or droppedBelow (a lag beyond the longest), numFrame entries.
  void removeOutOfRange();
  std::vector<unsigned char> droppedAbove, droppedBelow;
  // Whether the refinement runs another iteration after count iterations:
  // only while some pitch changed (judge), for at most 50 iterations, and from
  // the 20th on only while the voiced frames increased.
  static int keepIterating(int judge, int increase, int count);

  // The 20 % search window around reference lag v, within min_pitch..max_pitch.
  void pitchWindow(int v, int* d1, int* d2) const;
};

#endif  // VELMOR_VOICEDMASK_H
