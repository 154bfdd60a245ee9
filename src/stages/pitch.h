// pitch: pitch-based labelling of time-frequency units.
// pitchMask extends the correlogram features with three small perceptrons
// (single-unit, multi-unit and candidate-comparison networks), the per-frame
// table of single-unit probabilities, filled on demand, and the table of
// pitch contours with their per-unit masks.
// Indices: frame = 10 ms (200 samples at 20 kHz), chan 0 = lowest centre
// frequency, lag (delay) = autocorrelation lag in samples.
#ifndef VELMOR_PITCH_H
#define VELMOR_PITCH_H

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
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

// The single-unit values of one frame: table[chan][lag], each the double the
// network gives. They are kept in double: the estimators add them over the
// units of a mask and pick the largest sum, and the masks compare them with
// theta_p, so a value rounded to float can tie or reverse two lags that
// differ in double and move a contour by a lag.
// Either every lag 0..cols-1 is stored, or only lag 0 and lags first..last
// (assignLags): a lag outside those reads as NaN, the value it would get from
// features already released, and what is written to it is dropped.
// The block is only made and written when a row is first reached, so that a
// table for every frame of a recording costs nothing until it is used, and a
// frame's block is written by the thread that first works on that frame. Two
// threads must not reach a table for the first time at once.
class probRows {
 public:
  // One channel's values, indexed by lag.
  template <typename T>
  class rowOf {
   public:
    rowOf(T* base, int first, int last) : base(base), first(first), last(last) {}
    T& operator[](int lag) const {
      if (lag == 0) return base[0];
      if (lag >= first && lag <= last) return base[lag - first + 1];
      return outside();
    }
    // The values of lags first..last, lag L at lags()[L - first].
    T* lags() const { return base + 1; }
    int firstLag() const { return first; }
    int lastLag() const { return last; }

   private:
    static T& outside() {
      thread_local double sink;
      sink = std::numeric_limits<double>::quiet_NaN();
      return sink;
    }
    T* base;
    int first, last;
  };
  typedef rowOf<double> row;
  typedef rowOf<const double> constRow;

  // rows x cols entries (every lag), all reading value.
  void assign(int rows, int cols, double value) { assignLags(rows, cols, 1, cols - 1, value); }
  // rows channels of lags 0..cols-1 of which only lag 0 and first..last are
  // stored, all reading value.
  void assignLags(int rows, int cols, int first, int last, double value) {
    nRows = rows > 0 ? rows : 0;
    nCols = cols > 0 ? cols : 0;
    lagFirst = first < 1 ? 1 : first;
    lagLast = last > nCols - 1 ? nCols - 1 : last;
    stride = 1 + (lagLast >= lagFirst ? lagLast - lagFirst + 1 : 0);
    initial = value;
    data.reset();
    place = base = nullptr;
  }
  // The same, with the block at store + offset (size() values), in storage
  // that many tables share: one allocation for a run of frames of a
  // recording, rather than one per frame on whichever thread reaches it.
  void assignLagsIn(const std::shared_ptr<double[]>& store, size_t offset, int rows, int cols,
                    int first, int last, double value) {
    assignLags(rows, cols, first, last, value);
    data = store;
    place = store.get() + offset;
  }
  // The values a block holds.
  size_t size() const { return static_cast<size_t>(nRows) * stride; }
  int rows() const { return nRows; }
  int cols() const { return nCols; }
  row operator[](int r) { return row(block() + static_cast<size_t>(r) * stride, lagFirst, lagLast); }
  constRow operator[](int r) const {
    return constRow(block() + static_cast<size_t>(r) * stride, lagFirst, lagLast);
  }

 private:
  double* block() const {
    if (base == nullptr) {
      const size_t n = size();
      if (place == nullptr) {
        data.reset(new double[n > 0 ? n : 1]);
        place = data.get();
      }
      base = place;
      std::fill(base, base + n, initial);
    }
    return base;
  }
  mutable std::shared_ptr<double[]> data;
  // Where the block lies (null until it is made), and the same once it is
  // filled with the initial value.
  mutable double* place = nullptr;
  mutable double* base = nullptr;
  int nRows = 0, nCols = 0, lagFirst = 1, lagLast = 0, stride = 1;
  double initial = 0;
};

// Probability table of one frame.
struct pitchPara {
  // sProb[chan][lag]: single-unit network output of unit (frame, chan) at pitch
  // lag lag, numberChannel x max_delay (64 x 300 here); -2.0 = not yet computed.
  probRows sProb;
};

// Remembered multi-unit network outputs during the refinement. The inputs of
// unit (frame, chan) on a contour are fixed by the unit and a pattern of 59
// bits (multiUnitPattern), so the output of a pattern seen before is taken
// from here instead of evaluating the network again. Each unit keeps its
// ways most recently used patterns.
class multiUnitMemo {
 public:
  static const int ways = 4;
  // Empty memo for numFrame x numberChannel units.
  void start(int numFrame, int numberChannel);
  void stop();  // releases the storage; nothing is remembered afterwards
  bool active() const { return !slots.empty(); }
  // The remembered output of pattern at unit (frame, chan), if any; find
  // also makes it the most recently used, peek changes nothing.
  bool find(int frame, int chan, std::uint64_t pattern, double* out);
  bool peek(int frame, int chan, std::uint64_t pattern, double* out) const;
  void put(int frame, int chan, std::uint64_t pattern, double out);

 private:
  struct slot {
    std::uint64_t pattern[ways];  // most recent first; emptyPattern when unused
    double out[ways];
  };
  std::vector<slot> slots;  // [frame x numberChannel + chan]
  int nChan = 0;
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

// Whole numbers of one contour, one per frame of the recording (size()
// entries), all 0 but over a window of frames around the contour's track,
// which alone is stored: a contour's storage follows its track, not the
// length of the recording. Reading never stores anything; writing a value
// other than 0 outside the window widens it.
class frameInts {
 public:
  // A writable entry.
  class ref {
   public:
    operator int() const { return t->get(i); }
    ref& operator=(int v) {
      t->set(i, v);
      return *this;
    }
    ref& operator=(const ref& o) { return *this = static_cast<int>(o); }

   private:
    friend class frameInts;
    ref(frameInts* t, int i) : t(t), i(i) {}
    frameInts* t;
    int i;
  };

  // n entries, all 0; nothing stored.
  void assign(int n) {
    nEntries = n > 0 ? n : 0;
    clear();
  }
  int size() const { return nEntries; }
  // All entries 0 again; the storage is released.
  void clear() {
    lo = 0;
    std::vector<int>().swap(data);
  }
  // The stored entries: first() up to, but not including, end().
  int first() const { return lo; }
  int end() const { return lo + static_cast<int>(data.size()); }
  int get(int i) const { return i >= lo && i < end() ? data[i - lo] : 0; }
  void set(int i, int v) {
    if (i < lo || i >= end()) {
      if (v == 0) return;
      widen(i);
    }
    data[i - lo] = v;
  }
  int operator[](int i) const { return get(i); }
  ref operator[](int i) { return ref(this, i); }
  // Every entry outside i0..i1-1 becomes 0.
  void keepOnly(int i0, int i1);
  // Every entry, as one array.
  std::vector<int> all() const;

 private:
  void widen(int i);
  int nEntries = 0, lo = 0;
  std::vector<int> data;  // entries lo..end()-1
};

// One pitch track.
struct pitchContour {
  int sFrame = 0;               // first frame of the recorded range
  int eFrame = 0;               // last frame of the range, inclusive
  frameInts value;              // [frame] pitch lag in samples, 0 = no pitch
  frameInts oldValue;           // [frame] copy of value taken when the latest re-estimation began
  frameInts indicate;           // [frame + 1] reliability flags, guard entries 0 and numFrame + 1
  maskTrack mProb;              // [frame] the contour's unit values
};

// Remembered results of maskToPitchMAP during the refinement. A result
// depends only on the frame, the units of the mask (the channels whose value
// is above 0) and the search range; each frame keeps its ways most recently
// used ones.
class estimateMemo {
 public:
  static const int ways = 4;
  static const int unitWords = 2;  // bit sets of up to 128 channels
  void start(int numFrame);        // empty memo for numFrame frames
  void stop();                     // releases the storage
  bool active() const { return !entries.empty(); }
  bool find(int frame, const std::uint64_t* units, int d1, int d2, int* pitch);
  bool peek(int frame, const std::uint64_t* units, int d1, int d2, int* pitch) const;
  void put(int frame, const std::uint64_t* units, int d1, int d2, int pitch);

 private:
  int position(int frame, const std::uint64_t* units, int d1, int d2) const;
  struct entry {
    std::uint64_t units[unitWords];
    int d1, d2;  // d1 = -1: unused
    int pitch;
  };
  std::vector<entry> entries;  // [frame x ways], most recent first
};

// The results computed by one piece of work while several contours are
// refined at the same time. The memos are only read then; afterwards the
// results are remembered piece by piece in a fixed order.
struct memoLog {
  struct unitResult {
    int frame, chan;
    std::uint64_t pattern;
    double out;
  };
  struct estimateResult {
    int frame;
    std::uint64_t units[estimateMemo::unitWords];
    int d1, d2, pitch;
  };
  std::vector<unitResult> unitResults;
  std::vector<estimateResult> estimates;
  long compares = 0;  // candidate comparisons evaluated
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
  multiUnitMemo muMemo;             // active while the contours are refined
  estimateMemo mapMemo;             // likewise
  // Whether the refinement uses the two memos; the results are the same
  // either way (tests and measurements turn them off).
  bool useMemos = true;
  // Channels 0..bandChannels-1 lie within the recording's band (all of them
  // unless the caller says otherwise). A unit above the band holds nothing
  // of the recording, only what its resampling left: its single-unit value
  // is -1 at every lag (dominated by no source), and so is its value in
  // every contour's mask: it never votes and no mask holds it.
  int bandChannels;
  bool inBand(int chan) const { return chan < bandChannels; }
  // Lags sUnitFirst..sUnitLast (and lag 0) are computed for every unit of the
  // current table (computeSingleUnitRange); none when sUnitFirst > sUnitLast.
  int sUnitFirst, sUnitLast;

  // Builds the feature part, then loads the weight files MLP1.64.dat,
  // MLP2.64.dat and MLP3.64.dat: from the folder VELMOR_NET names when it is
  // set; else from net/ below the working directory, or, when that folder
  // holds none of them, from share/velmor/net beside the program's bin folder.
  // loadNets false leaves the networks empty (all weights 0) for the caller
  // to fill, with netError empty.
  explicit pitchMask(featurePara x, bool loadNets = true);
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
  // The search of the constructor: VELMOR_NET alone when set, else net/
  // below the working directory, then share/velmor/net beside the program.
  std::string readDefaultNets();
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
  // What those inputs are made of, in 59 bits: the contour's lag at the frame,
  // which of the nine channels around chan the contour has given up there, and
  // for each of the four neighbouring frames whether its row is zero, repeats
  // the row next to it towards the frame, or holds the values at some lag.
  // Equal patterns of one unit give equal inputs.
  std::uint64_t multiUnitPattern(int frame, int chan, int nCon) const;
  // The 45 inputs of unit (frame, chan) with pattern.
  void multiUnitInputOf(int frame, int chan, std::uint64_t pattern, double* input);
  // The rows of contour C that the patterns of one frame read, own being its
  // mask at the frame: the parts that do not depend on the channel are worked
  // out once, patternAt adds those of channel chan.
  struct patternRows {
    const double* own;
    const double* nb[4];    // masks of frames frame-1, frame-2, frame+1, frame+2 inside the range
    std::uint64_t code[4];  // their codes, in place
    std::uint64_t fixed;    // the lag and the codes of the other rows
  };
  void patternRowsOf(int frame, const pitchContour& C, const double* own, patternRows* rows) const;
  std::uint64_t patternAt(const patternRows& rows, int chan) const;
  // Rewrites row (the mask at frame of the contour whose rows are rows),
  // channel by channel: see multiUnitRow.
  void fillRow(int frame, const patternRows& rows, double* row, const double* keep, memoLog* log);
  // Multi-unit network output of unit (frame, chan) with pattern; with log
  // given, see memoLog.
  double multiUnitOf(int frame, int chan, std::uint64_t pattern, memoLog* log = nullptr);
  // candidateInput: the 4 inputs comparing lags p1 and p2 for the units of
  // msk (those > 0) in frame; the order of p1 and p2 does not matter.
  void candidateInput(int frame, const double* msk, int p1, int p2, double* input);

  // Computes and stores Prob[frame].sProb[chan][delay]; NaN when the unit's
  // features for that lag have been released.
  void singleUnitProb(int frame, int chan, int delay);
  // Whether the features of unit (frame, chan) up to lag delay are there.
  bool hasFeatures(int frame, int chan, int delay) const;
  // Computes the values of lags d1..d2 of unit (frame, chan) that are not yet
  // computed; the same values as singleUnitProb, evaluated a block of lags at
  // a time.
  void singleUnitProbs(int frame, int chan, int d1, int d2);
  // The values singleUnitProbs stores: unit (frame, chan) at the n lags
  // lags[0..n-1] (any n, lags with features only). Each equals netOutput of
  // singleUnitInput, bit for bit.
  void singleUnitValues(int frame, int chan, const int* lags, int n, double* out) const;
  // Computes every value not yet computed at lag 0 and at lags d1..d2 of
  // every unit, the frames in parallel. Afterwards the pitch tracking reads
  // nothing else of the autocorrelations (see voicedMask).
  void computeSingleUnitRange(int d1, int d2);
  // The same for the units of one frame (on the calling thread), and the
  // record that every frame has been done so (for a table filled frame by
  // frame).
  void singleUnitFrame(int frame, int d1, int d2);
  void singleUnitRangeDone(int d1, int d2);
  // Makes the table (as newPitchPara does) with only lag 0 and lags d1..d2
  // stored: all that the pitch tracking reads once the features are gone.
  void newCompactTable(int d1, int d2);
  // The stored value, computed first when not yet computed.
  double getProb(int frame, int chan, int delay) {
    if (Prob[frame].sProb[chan][delay] < -1) singleUnitProb(frame, chan, delay);
    return Prob[frame].sProb[chan][delay];
  }
  // Computes the values of lag delay for every channel that lacks one.
  void pitchProb(int frame, int delay);
  // Multi-unit network output of unit (frame, chan) on contour nCon (taken
  // from muMemo when it is active and knows the pattern).
  double multiUnitProb(int frame, int chan, int nCon);
  // Sets row mProb[frame] of contour nCon to multiUnitProb of every channel
  // in increasing order, each stored before the next is computed; with keep
  // given, a channel whose keep value is at most 0 is set to 0 at once.
  void multiUnitRow(int frame, int nCon, const double* keep = nullptr);
  // The same for contour C, which need not be in the table.
  void multiUnitRow(int frame, pitchContour& C, const double* keep, memoLog* log);
  // Sets row[0..numberChannel-1] as multiUnitRow would for a contour holding
  // frame alone, at lag, whose mask there is row (all zeros to begin with).
  void multiUnitRowAlone(int frame, int lag, double* row, const double* keep, memoLog* log);
  // Puts the results of log into the memos and empties it; numCompare takes
  // its comparisons.
  void remember(memoLog& log);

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
  // The same with the comparisons and the result going to log (see memoLog)
  // when it is given.
  int maskToPitchMAP(int frame, const double* msk, int d1, int d2, memoLog* log);
  // > 0 prefers the longer of p1, p2 (lower pitch), < 0 the shorter.
  double compareTwoCandidateMAP(int frame, const double* msk, int p1, int p2);
  // compareTwoCandidateMAP counting the evaluation in *compares.
  double compareCandidates(int frame, const double* msk, int p1, int p2, long* compares);
  // Row sProb[chan] of the frame with lags d1..d2 computed.
  probRows::row probRow(int frame, int chan, int d1, int d2);
  // sumF[delay] (d1 <= delay <= d2) = the sum over the units of msk (value
  // > 0), channel by channel in increasing order, of their single-unit values
  // or, with votes, of 1 for each value above theta_p. Returns the number of
  // units.
  int sumOverMask(int frame, const double* msk, int d1, int d2, bool votes, double* sumF);
  int maskToPitchACF(int frame, const double* msk, int d1, int d2);
  int maskToPitchML(int frame, const double* msk, int d1, int d2);
};

#endif
