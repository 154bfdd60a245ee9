// mScaleInten: channel intensities in decibels at several time scales.
// The gammatone responses are half-wave rectified, low-passed at the input
// rate, kept at every downRate-th sample (the intensity sample, 2.5 ms with
// downRate 50 at 20 kHz), converted to 20 log10(amplitude + 1) and smoothed
// by one zero-delay low-pass per time scale. The input-rate low-pass is
// evaluated only at the kept samples, each as a direct sum over its taps;
// the smoothing runs by FFT. Channels are spread over the worker threads
// (parallel.h), with results independent of their number. The object owns
// its filters and the rows ampScale[step * numberChannel + chan][n], n an
// intensity sample. readInten / writeInten keep the rows in binary cache
// files, one per scale.
#ifndef VELMOR_MSCALEINTEN_H
#define VELMOR_MSCALEINTEN_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filter.h"
#include "gammaTone.h"

struct scalePara {
  gammaTonePara gtP;        // filterbank parameters; nChan and sf are used here
  int downRate;             // input samples per intensity sample
  int scale;                // number of time scales, at most 10
  double timeScale1[10];    // Hz, per scale: pass-band edge of the smoothing low-pass
  double timeScale2[10];    // Hz, per scale: stop-band edge of the smoothing low-pass
  double lP1;               // Hz, pass-band edge of the input-rate low-pass
  double lP2;               // Hz, stop-band edge of the input-rate low-pass
};

class mScaleInten {
 public:
  std::unique_ptr<filter> lowPass;                 // input-rate low-pass before decimation (its taps are used)
  std::vector<std::unique_ptr<filter>> scalePass;  // [step] smoothing low-pass at fs, `scale` of them
  int memIndi;        // 1 while the ampScale rows exist, else 0
  int nSample;        // intensity samples per row, sigLength / downRate
  int numberChannel;  // channels (64 here)
  int fs;             // Hz, intensity sample rate, gtP.sf / downRate (400 here)
  int downRate;       // input samples per intensity sample
  int scale;          // number of time scales
  // [step * numberChannel + chan][n]: intensity in dB of channel chan at time
  // scale step (0 the most strongly smoothed), nSample values per row.
  std::vector<std::vector<double>> ampScale;
  // [chan][n]: intensity in dB before the smoothing, nSample values per row;
  // held from intensity() until smoothIntensity() has used it.
  std::vector<std::vector<double>> inten;

  explicit mScaleInten(scalePara p);
  ~mScaleInten();
  mScaleInten(const mScaleInten&) = delete;
  mScaleInten& operator=(const mScaleInten&) = delete;

  // Computes every ampScale row from AudiPery->response[chan][0..sigLength-1]
  // (sets nSample = sigLength / downRate). echo non-zero prints
  // smoothingLine(numberChannel) once the rows are made.
  void smooth(const gammaToneFilterBank* AudiPery, int sigLength, int echo);
  // The progress line of the smoothing: "Smoothing", a dot for every sixteen
  // channels (the last group may be smaller) and a line end.
  static std::string smoothingLine(int numberChannel);
  // The same in two steps, so that the responses can be released in between
  // (the rows are the same as smooth() makes): intensity() takes the dB
  // intensities from the responses into inten (sets nSample);
  // smoothIntensity() smooths them at every time scale into ampScale,
  // printing as smooth() does, and releases them.
  void intensity(const gammaToneFilterBank* AudiPery, int sigLength);
  void smoothIntensity(int echo);
  // intensity() a stretch at a time, with the same values: startIntensity
  // makes the rows of inten for a sigLength-sample signal (sets nSample);
  // intensityRange fills samples nFrom..nTo-1 of channel chan's row from a
  // stretch of its response that holds the samples intensityReach names
  // (those within the signal). scratch belongs to the call, so channels may
  // be filled on several threads at once.
  void startIntensity(int sigLength);
  void intensityReach(int nFrom, int nTo, long long* first, long long* end) const;
  void intensityRange(int chan, const sampleView& resp, int nFrom, int nTo,
                      std::vector<double>& scratch);

  // Makes scale x numberChannel rows of nSample zeros (releasing old rows
  // first) and sets memIndi = 1.
  void newAmpScale();
  // Releases the rows and sets memIndi = 0 (nothing when there are none).
  void deleteAmpScale();

  // Cache files, one per scale step: drn/n<j>/<i>.<snr>.<timeScale1>.dat
  // (timeScale1 truncated to an integer), nSample x numberChannel
  // little-endian doubles ordered by sample, then channel, no header.
  // p should be the record the object was made from; sigLength sets nSample.
  // Both return 0 on success and -1 on failure. writeInten fails when the
  // rows do not exist or are shorter than nSample, or a file cannot be
  // created or completely written; a file it could not complete is removed.
  // readInten fails when a file is missing, unreadable or shorter than its
  // values; the object is then left exactly as it was before the call.
  int writeInten(int i, int j, int snr, scalePara p, int sigLength, const char* drn);
  int readInten(int i, int j, int snr, scalePara p, int sigLength, const char* drn);

  // Name of the cache file of one scale, as used by readInten / writeInten.
  static std::string intenFileName(const char* drn, int i, int j, int snr, double timeScale1);

 private:
  // The smoothing of smoothIntensity(), printing as it does.
  void smoothRows(int echo);
  class keptLowPass;
  // The low-pass at the kept samples, made the first time it is needed.
  const keptLowPass& kept() const;
  mutable std::unique_ptr<const keptLowPass> keptLp;
  mutable std::once_flag keptMade;
};

#endif  // VELMOR_MSCALEINTEN_H
