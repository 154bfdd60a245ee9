// segment: onset/offset segmentation of the time-frequency plane.
// At each of a list of scales the channel intensities are smoothed across
// channels, their time derivative gives per-channel onset and offset
// candidates, and candidates of adjacent channels are joined into onset and
// offset fronts; fronts are carried from coarse to fine scales and refined.
// Finally every unit receives a segment label from the stretches the fronts
// bound. Candidate and front positions are intensity samples (2.5 ms, one per
// downRate input samples); seg, cross and crossEv are indexed by 10-ms frame
// (factor = 4 intensity samples). The object owns all its working storage.
#ifndef VELMOR_SEGMENT_H
#define VELMOR_SEGMENT_H

#include <vector>

class mScaleInten;

// The list of scales of the segmentation.
struct segScale {
  int scale;             // number of scales used, at most 10
  double freqScale[10];  // channels, per scale: deviation of the Gaussian smoothing across channels
  int timeScale[10];     // per scale: time-scale step of the multi-scale intensity used
};

// One channel's onset candidates or offset candidates, in ascending position.
struct chanCandidate {
  std::vector<int> pos;    // [k] intensity sample of candidate k
  std::vector<int> cPos;   // [k] position of its counterpart (next entry for an onset, previous for an offset)
  std::vector<int> cMark;  // [k] kind of that counterpart: 1 onset, -1 offset
  int nC = 0;              // number of candidates

  // Appends one candidate, growing the arrays when they are full.
  void add(int p, int cp, int cm);
};

// A set of fronts, numbered densely 0..nF-1. Front j occupies the channels
// sChan[j]..eChan[j] with one entry per channel; entries of other channels
// are meaningless. The arrays start with room for 2000 fronts and grow.
struct front {
  std::vector<std::vector<int>> pos;    // [chan][j] position of front j in channel chan
  std::vector<std::vector<int>> cPos;   // [chan][j] counterpart position
  std::vector<std::vector<int>> cMark;  // [chan][j] counterpart kind: 1 onset, -1 offset
  std::vector<int> sChan;               // [j] lowest channel
  std::vector<int> eChan;               // [j] highest channel
  int nF = 0;                           // number of fronts
  std::vector<int> extendFront1;        // [j] 1 when the last extension grew j to lower channels
  std::vector<int> extendFront2;        // [j] 1 when the last extension grew j to higher channels
  int capacity = 0;                     // fronts the arrays can hold

  // Makes room for at least n fronts, keeping the existing ones.
  void reserveFronts(int n);
  // Copies front src of set from (its channels only) into front dst of this set.
  void copyFront(int dst, const front& from, int src);
  // Removes every front whose keep[j] is 0, moving the later fronts down in
  // order; the extension flags move with their fronts.
  void compact(const std::vector<char>& keep);
  // Dense-list deletion of front j.
  void deleteFront(int j);
};

class segment {
 public:
  int memIndi;                                 // 1 while the working storage exists
  std::vector<std::vector<double>> inten;      // [chan][n] intensity of the current scale, smoothed across channels
  std::vector<std::vector<double>> diffInten;  // [chan][n] inten[n+1] - inten[n]; the last element unused
  std::vector<double> thL;                     // [chan] offset threshold
  std::vector<double> thH;                     // [chan] onset threshold
  double theta_cross;                          // 0.999 at a scale whose freqScale is 6, else 0.99
  std::vector<chanCandidate> oS1;              // [chan] onsets of the full candidate sequence
  std::vector<chanCandidate> oS2;              // [chan] onsets of the strong candidate sequence
  std::vector<chanCandidate> fS1;              // [chan] offsets of the full candidate sequence
  std::vector<chanCandidate> fS2;              // [chan] offsets of the strong candidate sequence
  chanCandidate tmpC1;                         // full sequence of one channel, cMark = own kind
  chanCandidate tmpC2;                         // strong sequence of one channel, cMark = own kind
  front oF;                                    // onset fronts: the result
  front fF;                                    // offset fronts: the result
  front oF1, oF2, oF3;                         // onset working sets (full, strong, unused)
  front fF1, fF2, fF3;                         // offset working sets (full, strong, unused)
  int nSample;                                 // intensity samples; set before newSegPara
  int factor;                                  // intensity samples per 10-ms frame: 4
  int numberChannel;                           // channels in use, at most 128
  std::vector<std::vector<int>> seg;           // [chan][frame] segment label, 0 for none; nSample/factor + 10 frames
  std::vector<std::vector<double>> cross;      // [chan][frame] cross-channel correlation with chan + 1; filled by the pipeline
  std::vector<std::vector<double>> crossEv;    // [chan][frame] the same for the envelopes

  explicit segment(int nChan);
  ~segment();
  segment(const segment&) = delete;
  segment& operator=(const segment&) = delete;

  // Storage for the current nSample (released and made again when present).
  void newSegPara();
  void deleteSegPara();
  void newCandidate(chanCandidate* s);
  void deleteCandidate(chanCandidate* s);
  void newFront(front* f);
  void deleteFront(front* f);

  // Per-channel candidates.
  // Gaussian smoothing of input[chan][0..nSample-1] across channels, in place;
  // the kernel weight beyond the lowest and highest channels is lost.
  void freqSmooth(double freqScale, std::vector<std::vector<double>>& input);
  // thH[chan] / thL[chan] = mean +/- factor1 / factor2 standard deviations of
  // diffInten over all channels, leaving out 20 samples at each end. With
  // fewer than 41 samples there are no statistics: thH = +inf, thL = -inf.
  void determineTheta(int chan, double factor1, double factor2);
  // Full (tmpC1) and strong (tmpC2) candidate sequences of one channel; both
  // empty with fewer than 41 intensity samples.
  void findCandidate(int chan);
  // findCandidate, then the sequences split into oS1/fS1 and oS2/fS2.
  void chanSegment(int chan);

  // Front formation.
  void matchingRange(const chanCandidate& ofPos, int n, int label, double& sPos1, double& ePos1,
                     double& sPos2, double& ePos2);
  int matchingCross(const std::vector<chanCandidate>& ofPos, int chan, int n, int k, int label);
  void candToFront(const std::vector<chanCandidate>& ofPos, front* Front, int label);
  void candToFront2(const std::vector<chanCandidate>& ofPos, front* Front, int label);

  // Front matching and refinement.
  void oFMatch(front* oFront, front* oFront2, front* fFront2);
  void oFMatch2(front* oFront, front* oFront2);
  void frontToCandidate(front* oFront, front* fFront);
  void adjustPos(front* oFront, front* fFront);
  int newPos(int pos, int cPos, const chanCandidate& ofPos);
  void accuratePos(front* Front, const std::vector<chanCandidate>& ofPos,
                   const std::vector<chanCandidate>& oPos2, const std::vector<chanCandidate>& fPos2);
  void accuratePos2(front* Front, const std::vector<chanCandidate>& ofPos,
                    const std::vector<chanCandidate>& oPos2, const std::vector<chanCandidate>& fPos2);
  void removeOFSet(front* oFront, std::vector<chanCandidate>& oPos, int label);
  void removeOFSet2(front* oFront, std::vector<chanCandidate>& oPos, int label);
  void enlongFront(front* oFront, front* oFront2, const std::vector<chanCandidate>& oPos);
  void mergeFront(front* oFront, int label);
  void assignFront(front* tF, front* sF, int m);

  // The multi-scale procedure: fills oF and fF from the intensities.
  void ofFront(mScaleInten* scaleInten, segScale s);

  // Segment labels of every unit from oF and fF.
  void frontToSeg();
  // Rebuilds oS2 / fS2 as the stretches no front covers (not used by the pipeline).
  void backGroundSet(front* oF, front* fF);

 private:
  // findCandidate and chanSegment with the two sequences in the caller's
  // scratch, so that channels can be handled on several threads at once.
  void findCandidate(int chan, chanCandidate& full, chanCandidate& strong) const;
  void chanSegment(int chan, chanCandidate& full, chanCandidate& strong);
  std::vector<chanCandidate> workCand;  // [2 * worker + 0/1] scratch of ofFront
  void buildFronts(const std::vector<chanCandidate>& ofPos, front* Front, int label, bool crossTest);
  void matchFronts(front* oFront, front* oFront2, front* fFront2, bool ownPos);
  void removeCovered(front* oFront, std::vector<chanCandidate>& oPos, int label, bool halfOpen);
  void candidatesFromMarks(int chan, const std::vector<int>& marks);
};

#endif  // VELMOR_SEGMENT_H
