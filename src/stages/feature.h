// feature: per-unit correlogram features of the gammatone responses. For
// every time-frequency unit (channel, 10-ms frame) it computes the normalised
// autocorrelation of the response and of its 50-450 Hz envelope over lags
// 0..max_delay-1, their zero-crossing measures, and the correlation of each
// channel's autocorrelation with that of the channel above.
// Frame n analyses samples 200n..200n+399 (at 20 kHz); lags are in samples.
// The autocorrelations are direct sums of lagged products, formed once per
// half-window block and shared by the two frames that hold the block; the
// channels run on the worker threads (parallel.h) with the same results for
// every thread count.
// Owns the envelope band-pass (one copy per thread), the per-frame records
// corrLgm and the scratch.
#ifndef VELMOR_FEATURE_H
#define VELMOR_FEATURE_H

#include <memory>
#include <functional>
#include <vector>

#include "filter.h"
#include "gammaTone.h"
#include "tool.h"

struct featurePara {
  gammaTonePara gtP;  // filterbank parameters (nChan and sf are used here)
  double bP1;         // Hz, lower half-amplitude cut-off of the envelope band-pass
  double bP2;         // Hz, upper half-amplitude cut-off of the envelope band-pass
  double bPTs;        // Hz, half the transition width at each cut-off
  double theta_p;     // unit-probability threshold, kept by pitchMask
};

// One frame's features.
struct acfFeature {
  std::vector<std::vector<double>> acf;    // [chan][lag], 64 x 300 here; lag 0 = window energy
  std::vector<std::vector<double>> acfEv;  // [chan][lag], the same for the envelope
  std::vector<double> cross;    // [chan] correlation of acf[chan] with acf[chan+1]; 0 for the top
  std::vector<double> crossEv;  // [chan] the same for acfEv
  std::vector<double> zc;       // [chan] zeroCross of acf[chan][0..max_delay-1]
  std::vector<double> zcEv;     // [chan] zeroCross of acfEv[chan][0..max_delay-1]
};

// Scratch of the autocorrelations of one thread (fftACF uses the object's
// own record, data). Frames are worked on four at a time.
struct acfCompute {
  std::vector<double> sumS;       // [4 max_delay] mean square of the window delayed by k, per frame
  std::vector<double> inputXR;    // [max_delay] fftACF's result, lags 0..max_delay-1
  std::vector<double> segment;    // [acfLen] one block's samples backwards in time, with its lag reach
  std::vector<double> segments;   // [4 (window + max_delay - 1)] four frames' segments, interleaved
  std::vector<double> blockSums;  // [5 max_delay] lagged-product sums of five neighbouring blocks
  std::vector<double> rows;       // four blocks' segments interleaved (lagProducts4), with room to align
  std::vector<double> rowSums;    // [4 max_delay] their sums, interleaved
};

// Sums of lagged products of a segment stored backwards in time:
// out[L] = sum over k = 0..len-1, in that order, of seg[k] x seg[k + L], for
// L = 0..lags-1; reads seg[0..len+lags-2].
void lagProducts(const double* seg, int len, int lags, double* out);

// The same for four segments side by side, interleaved: rows[4 i + b] is
// segment b's seg[i], for i = 0..max(len)+lags-2 (what lies past a
// segment's own reach is read only by the sums of no lane). Segment b has
// len[b] steps; out[4 L + b] is its sum at lag L, the very value lagProducts
// gives. Rows on a 32-byte boundary are the fastest.
void lagProducts4(const double* rows, const int len[4], int lags, double* out);

// The autocorrelations run on vector arithmetic in the width lanes.h sets:
// 4 lanes where the processor has them (x86-64 with AVX), else 2. Each lane
// computes one lag with the same operations in the same order as plain
// scalar code, so every machine gets the same values bit for bit.

class feature {
 public:
  std::vector<int> memIndiEv;  // [chan] 1 while envelope[chan] exists
  int memIndiACF;              // 1 while corrLgm exists
  int acfLen;                  // smallest power of two not below window + max_delay (1024 at 20 kHz)
  int acfOrder;                // base-2 logarithm of acfLen
  std::unique_ptr<filter> bandPass;  // envelope band-pass, owned, shared by the threads
  // [chan][sample]: a channel's envelope, only while its autocorrelations
  // are computed (the storage belongs to the thread doing it).
  std::vector<std::vector<double>> envelope;
  int window;       // samples in the analysis window, fs/50 (400)
  int min_delay;    // fs/500 (40), shortest pitch lag; not used by the computation
  int max_delay;    // 3 fs/200 (300): lags 0..max_delay-1 are computed
  int sigLength;    // samples in the current signal
  int fs;           // Hz
  int numFrame;     // frames, sigLength x 100 / fs
  int numberChannel;  // channels (64)
  double zcOfSilence;  // zero-crossing measure of an all-zero autocorrelation
  std::vector<acfFeature> corrLgm;  // [frame], numFrame records
  acfCompute data;                  // scratch of fftACF and of the first thread

  explicit feature(featurePara x);
  ~feature();
  feature(const feature&) = delete;
  feature& operator=(const feature&) = delete;

  // Computes every record for the sLen-sample signal whose channel responses
  // are AudiPery->response[chan][0..sLen-1], on threadCount() threads with
  // the same results for every count. echo != 0 prints progress.
  void computeFeature(const gammaToneFilterBank* AudiPery, int sLen, int echo);
  // Allocate / release corrLgm for the current sigLength (deleteFeature also
  // releases any envelope still held).
  void newFeature();
  void deleteFeature();
  // One unit's normalised autocorrelation into data.inputXR[0..max_delay-1],
  // the very values computeFeature stores for the unit.
  void fftACF(const double* response, int frame);
  // Units at most 1e-25 times the loudest unit's energy (-250 dB), for the
  // responses and for the envelopes separately, become digital silence: an
  // all-zero autocorrelation and its zero-crossing measure.
  void clearDigitalSilence();
  // Fills cross and crossEv of frame n.
  void computeCross(int n);

  // ---- The same features a stretch of frames at a time ----
  // The records are made empty (newFrameRecords); the frames are then worked
  // on in stretches f0..f1-1, each from stretches of the responses that hold
  // at least the samples framesReach names, with the values computeFeature
  // gives them. A stretch's lags are released again once they have been used.
  void newFrameRecords();
  // The end f1 of a stretch of frames f0..f1-1 of at most most frames (at
  // least one; numFrame when the frames run out): the last end within
  // reach whose envelope samples stop less than a block (half a window)
  // before the end of a block of the envelope band-pass, so that the next
  // stretch takes over few filtered samples and filters no block again;
  // f0 + most when no end within reach does.
  int stretchEnd(int f0, int most) const;
  // The samples of the responses (and of the envelopes) that the
  // autocorrelations of frames f0..f1-1 read, within the signal.
  void framesReach(int f0, int f1, long long* first, long long* end) const;
  // The response samples the envelopes of those frames are made from.
  void envelopeReach(int f0, int f1, long long* first, long long* end) const;
  // Autocorrelations of the responses and their envelopes for frames
  // f0..f1-1 of every channel; resp[chan] holds channel chan's response at
  // least over envelopeReach. The channels run on the worker threads.
  void computeFrames(const std::vector<sampleView>& resp, int f0, int f1);
  // The same, running moreTasks other independent tasks, more(task, worker),
  // in the same parallel loop, after the channels' tasks.
  void computeFrames(const std::vector<sampleView>& resp, int f0, int f1, int moreTasks,
                     const std::function<void(int, int)>& more);
  // Units of frame n with energy (lag 0) at most floorAcf, or an envelope
  // energy at most floorEv, become digital silence (see clearDigitalSilence).
  void clearSilentUnits(int n, double floorAcf, double floorEv);
  // The energy at or below which a unit is silent, given the loudest
  // unit's energy.
  static double silenceFloor(double loudest);
  // Releases the lags of frame n but lag 0 of acf, and its zero-crossing
  // measures; its energies and cross-channel correlations stay.
  void releaseLags(int n);
  // The same, keeping the storage in spare slot slot (n - f0 of its
  // stretch) for the next stretch's frames (computeFrames reuses it);
  // releaseSpare frees what is kept (and the envelope samples kept for the
  // next stretch).
  void releaseLags(int n, int slot);
  void releaseSpare();

 private:
  // What one thread needs of its own: the band-pass's block buffers, the
  // rectified response and envelope of one channel, and the autocorrelation
  // scratch.
  struct worker {
    std::vector<double> filterWork;    // block buffers of the band-pass
    std::vector<double> rectified;     // [sigLength]
    std::vector<double> envelope;      // [sigLength], lent to envelope[chan]
    acfCompute acf;
  };
  std::vector<worker> workers;    // [thread]

  void sizeScratch(acfCompute& s) const;
  // Zeroed lags and zero-crossing measures for the records of frames f0..f1-1
  // (made on the worker threads: most of the cost is the first touch of
  // fresh memory).
  void makeLags(int f0, int f1);
  void zeroLags(acfFeature& rec) const;  // one record's
  // The same from the spare slots where they hold records (their values are
  // all written again).
  void reuseLags(int f0, int f1);
  // Records of an earlier stretch, slot n - f0 for frame n, kept for reuse so
  // that the stretches do not make and free the same blocks over and over.
  std::vector<acfFeature> spare;
  // Per channel, envelope samples a stretch has filtered for the next one:
  // those the next stretch's frames read again, and those up to the end of
  // the band-pass block its last sample came from, samples first..first +
  // v.size() - 1. The next stretch copies them and filters from the first
  // block not yet filtered; every block gives the same values whichever
  // stretch filters it. Emptied by newFrameRecords.
  struct keptEnvelope {
    long long first = 0;
    std::vector<double> v;
  };
  std::vector<keptEnvelope> envKept;
  // Makes room for at least threads workers; scratchOf(w) is worker w's
  // autocorrelation scratch (the object's own for worker 0).
  void sizeWorkers(int threads);
  acfCompute& scratchOf(int w) { return w == 0 ? data : workers[w].acf; }
  // Every frame f0..f1-1 of one channel's signal s into
  // corrLgm[.].*acfOf[chan] and corrLgm[.].*zcOf[chan].
  void channelAcf(const sampleView& s, int chan, int f0, int f1,
                  std::vector<std::vector<double>> acfFeature::*acfOf,
                  std::vector<double> acfFeature::*zcOf, acfCompute& scratch);
  // First sample of block m: frame n's window is blocks n and n + 1.
  long long blockStart(long long m) const;
  // Lagged-product sums of block m of signal s into out[0..max_delay-1].
  void blockSums(const sampleView& s, int m, acfCompute& scratch, double* out) const;
  // The same for blocks m..m+count-1 (count <= 4) at once, block m + j's
  // into out + j max_delay.
  void blockSums4(const sampleView& s, int m, int count, acfCompute& scratch, double* out) const;
  // Lag energies sumS of frames n0..n0+count-1 (count <= 4) of signal s,
  // frame n0 + j's at scratch.sumS[j max_delay].
  void lagEnergies(const sampleView& s, int n0, int count, acfCompute& scratch) const;
  // A frame's normalised autocorrelation into out[0..max_delay-1], from the
  // sums of its two blocks and its lag energies.
  void frameAcf(const double* first, const double* second, const double* sumS, double* out) const;

};

#endif  // VELMOR_FEATURE_H
