// pitch: pitch-based labelling of time-frequency units.
// pitchMask extends the correlogram features with three small perceptrons
// (single-unit, multi-unit and candidate-comparison networks), the per-frame
// table of single-unit probabilities, filled on demand, and the table of
// pitch contours with their per-unit masks.
// Indices: frame = 10 ms (200 samples at 20 kHz), chan 0 = lowest centre
// frequency, lag (delay) = autocorrelation lag in samples.
#ifndef VELMOR_PITCH_H
#define VELMOR_PITCH_H

#include <deque>
#include <string>
#include <vector>

#include "feature.h"

// Single-unit network of one channel: 6 inputs, 5 hidden units, 1 output.
struct pitchSUnitNet {
  float IW[6][5];  // IW[m][n]: weight from input m to hidden unit n
  float LW[5];     // hidden unit n -> output
  float b1[5];     // hidden biases
  float b2;        // output bias
};

// Multi-unit network of one channel: 45 inputs (5 frames x 9 channels), 2 hidden units.
struct pitchMUnitNet {
  float IW[45][2];
  float LW[2];
  float b1[2];
  float b2;
};

// Candidate-comparison network, one for all channels: 4 inputs, 5 hidden units.
struct maskPitchNet {
  float IW[4][5];
  float LW[5];
  float b1[5];
  float b2;
};

// Network outputs: tanh in the hidden layer and at the output, so every
// result lies in (-1, 1). Weights are floats, all arithmetic is in double.
double netOutput(const pitchSUnitNet& net, const double* input);
double netOutput(const pitchMUnitNet& net, const double* input);
double netOutput(const maskPitchNet& net, const double* input);

// Number of inputs of each network.
const int sUnitInputs = 6;
const int mUnitInputs = 45;
const int pNetInputs = 4;

// Probability table of one frame.
struct pitchPara {
  // sProb[chan][lag]: single-unit network output of unit (frame, chan) at pitch
  // lag lag, numberChannel x max_delay (64 x 300 here); -2.0 = not yet computed.
  std::vector<std::vector<double>> sProb;
};

// One frame's values for all channels (numberChannel entries, 64 here).
struct mask {
  std::vector<double> value;  // [chan]; > 0 puts the unit in the mask, -1 = claimed by another contour
};

// The unit values of one contour, frame by frame, for every frame of the
// recording. Only a window of frames is stored: a frame outside it reads as
// all zeros through a const reference, and the non-const operator[] first
// widens the window to the frame it is given (with zeroed frames). A contour
// only ever holds values near its own pitch track, so its storage follows the
// track instead of the length of the recording.
class maskTrack {
 public:
  // numFrame frames of numberChannel values, all zero; nothing stored.
  void assign(int numFrame, int numberChannel);
  // Releases the storage; no frames.
  void clear();
  int size() const { return nFrame; }
  // The stored frames: first() up to, but not including, end().
  int first() const { return lo; }
  int end() const { return lo + static_cast<int>(rows.size()); }
  const mask& operator[](int f) const { return f >= lo && f < end() ? rows[f - lo] : zero; }
  mask& operator[](int f) {
    if (f < lo || f >= end()) widen(f);
    return rows[f - lo];
  }

 private:
  void widen(int f);
  int nFrame = 0;
  int lo = 0;
  std::deque<mask> rows;  // frames lo..end()-1; growing at either end keeps references valid
  mask zero;              // numberChannel zeros, read for every frame not stored
};

// One pitch track.
struct pitchContour {
  int sFrame = 0;               // first frame of the recorded range
  int eFrame = 0;               // last frame of the range, inclusive
  std::vector<int> value;       // [frame] pitch lag in samples, 0 = no pitch
  std::vector<int> oldValue;    // [frame] copy of value taken when the latest re-estimation began
  std::vector<int> indicate;    // [frame + 1] reliability flags, guard entries 0 and numFrame + 1
  maskTrack mProb;              // [frame] the contour's unit values
};

class pitchMask : public feature {
 public:
  int memIndi;                      // 1 while Prob and the contour table exist
  std::vector<pitchSUnitNet> sNet;  // [chan] single-unit network of each channel
  std::vector<pitchMUnitNet> mNet;  // [chan] multi-unit network of each channel
  maskPitchNet pNet;                // candidate-comparison network
  double theta_p;                   // unit-probability threshold (0.5)
  // Contour table: entries 0..numContour-1 are the contours, entry numContour is
  // scratch for the extension test. The table grows as contours are found.
  std::vector<pitchContour> Pitch;
  int numContour;
  std::vector<pitchPara> Prob;      // [frame] probability tables, numFrame entries
  // Outcome of loading the weight files at construction: empty when all three
  // loaded, else a one-line message naming the file and what was expected.
  std::string netError;
  long numCompare;                  // candidate comparisons evaluated so far (statistics)

  // Builds the feature part, then loads the weight files "net//MLP1.64.dat",
  // "net//MLP2.64.dat" and "net//MLP3.64.dat" below the working directory,
  // or, when that folder holds none of them, from the installed data folder.
  explicit pitchMask(featurePara x);
  ~pitchMask();
  pitchMask(const pitchMask&) = delete;
  pitchMask& operator=(const pitchMask&) = delete;

  // Loads the three weight files of numberChannel channels. Returns "" on
  // success, else a one-line message; the networks are then left unchanged.
  std::string readNet(const char* fname1, const char* fname2, const char* fname3);
  // Loads MLP1.64.dat, MLP2.64.dat, MLP3.64.dat from folder dir.
  std::string readNetDir(const std::string& dir);
  // Loads the three files from the first of folders (each ending in '/')
  // that holds any of them; a folder holding only some of them is an error
  // naming the missing ones. Returns "" on success, else a one-line message.
  std::string readNetFolders(const std::vector<std::string>& folders);
  // Writes the current networks in the weight-file format (for training tools
  // and tests). Returns "" on success, else a message.
  std::string writeNet(const char* fname1, const char* fname2, const char* fname3) const;
  std::string writeNetDir(const std::string& dir) const;

  // Network inputs, formed exactly as the probability functions form them.
  // singleUnitInput: the 6 inputs of unit (frame, chan) at lag delay; h and he
  // (optional) receive the rounded harmonic numbers of response and envelope.
  void singleUnitInput(int frame, int chan, int delay, double* input,
                       int* h = nullptr, int* he = nullptr) const;
  // multiUnitInput: the 45 inputs of unit (frame, chan) on contour nCon
  // (single-unit values are computed on demand).
  void multiUnitInput(int frame, int chan, int nCon, double* input);
  // candidateInput: the 4 inputs comparing lags p1 and p2 for the units of
  // msk (those > 0) in frame; the order of p1 and p2 does not matter.
  void candidateInput(int frame, const double* msk, int p1, int p2, double* input);

  // Computes and stores Prob[frame].sProb[chan][delay].
  void singleUnitProb(int frame, int chan, int delay);
  // The stored value, computed first when not yet computed.
  double getProb(int frame, int chan, int delay) {
    double& p = Prob[frame].sProb[chan][delay];
    if (p < -1) singleUnitProb(frame, chan, delay);
    return p;
  }
  // Computes the values of lag delay for every channel that lacks one.
  void pitchProb(int frame, int delay);
  // Multi-unit network output of unit (frame, chan) on contour nCon.
  double multiUnitProb(int frame, int chan, int nCon);

  // Probability tables for numFrame frames (all "not computed") and an empty
  // contour table.
  void newPitchPara();
  void deletePitchPara();

  // Contour table.
  void newContour(int nCon);     // (re)creates entry nCon, zeroed, for numFrame frames
  void deleteContour(int nCon);  // releases the arrays of entry nCon
  void removeContour(int nCon);  // removes contour nCon and closes the gap

  // Estimators: one pitch lag in d1..d2 from the units of msk whose value is
  // greater than 0 (numberChannel values); 0 when there is no such unit.
  int maskToPitchML2(int frame, const double* msk, int d1, int d2);
  int maskToPitchMAP(int frame, const double* msk, int d1, int d2);
  // > 0 prefers the longer of p1, p2 (lower pitch), < 0 the shorter.
  double compareTwoCandidateMAP(int frame, const double* msk, int p1, int p2);
  int maskToPitchACF(int frame, const double* msk, int d1, int d2);
  int maskToPitchML(int frame, const double* msk, int d1, int d2);
};

#endif
