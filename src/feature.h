// feature: per-unit correlogram features of the gammatone responses. For
// every time-frequency unit (channel, 10-ms frame) it computes the normalised
// autocorrelation of the response and of its 50-450 Hz envelope over lags
// 0..max_delay-1, their zero-crossing measures, and the correlation of each
// channel's autocorrelation with that of the channel above.
// Frame n analyses samples 200n..200n+399 (at 20 kHz); lags are in samples.
// Owns the envelope band-pass, the per-frame records corrLgm and the scratch.
#ifndef VELMOR_FEATURE_H
#define VELMOR_FEATURE_H

#include <memory>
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

// Scratch of one fftACF call.
struct acfCompute {
  std::vector<double> sum;       // [max_delay] element 0 cleared per call, not read
  std::vector<double> sumS;      // [max_delay] mean square of the window delayed by k
  std::vector<double> inputXR;   // [acfLen] segment, its DFT, then the result for lags < max_delay
  std::vector<double> inputXI;   // [acfLen] imaginary partner of inputXR
  std::vector<double> inputXWR;  // [acfLen] window alone, then its DFT
  std::vector<double> inputXWI;  // [acfLen] imaginary partner of inputXWR
};

class feature {
 public:
  std::vector<int> memIndiEv;  // [chan] 1 while envelope[chan] exists
  int memIndiACF;              // 1 while corrLgm exists
  int acfLen;                  // FFT length of the autocorrelation (1024 at 20 kHz)
  int acfOrder;                // base-2 logarithm of acfLen
  std::unique_ptr<filter> bandPass;  // envelope band-pass, owned
  std::vector<std::vector<double>> envelope;  // [chan][sample], only while computeFeature runs
  int window;       // samples in the analysis window, fs/50 (400)
  int min_delay;    // fs/500 (40), shortest pitch lag; not used by the computation
  int max_delay;    // 3 fs/200 (300): lags 0..max_delay-1 are computed
  int sigLength;    // samples in the current signal
  int fs;           // Hz
  int numFrame;     // frames, sigLength x 100 / fs
  int numberChannel;  // channels (64)
  std::vector<acfFeature> corrLgm;  // [frame], numFrame records
  acfCompute data;                  // scratch of fftACF

  explicit feature(featurePara x);
  ~feature();
  feature(const feature&) = delete;
  feature& operator=(const feature&) = delete;

  // Computes every record for the sLen-sample signal whose channel responses
  // are AudiPery->response[chan][0..sLen-1]. echo != 0 prints progress.
  void computeFeature(const gammaToneFilterBank* AudiPery, int sLen, int echo);
  // Allocate / release envelope and corrLgm for the current sigLength.
  void newFeature();
  void deleteFeature();
  // One unit's normalised autocorrelation into data.inputXR[0..max_delay-1].
  void fftACF(const double* response, int frame);
  // Units at most 1e-25 times the loudest unit's energy (-250 dB), for the
  // responses and for the envelopes separately, become digital silence: an
  // all-zero autocorrelation and its zero-crossing measure.
  void clearDigitalSilence();
  // Fills cross and crossEv of frame n.
  void computeCross(int n);

 private:
  fftPlan plan;  // transform tables of order acfOrder
};

#endif  // VELMOR_FEATURE_H
