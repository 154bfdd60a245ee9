// gammaTone: the auditory front end, a bank of fourth-order gammatone filters
// with centre frequencies evenly spaced on the ERB-rate scale. Each channel is
// a recursion on four complex states; its output is advanced by the channel's
// group delay so that the envelope peaks of all channels line up.
// The bank owns its channel filters and the per-channel responses
// (response[chan][n], n a sample index at the input rate, 20 kHz here).
#ifndef VELMOR_GAMMATONE_H
#define VELMOR_GAMMATONE_H

#include <memory>
#include <vector>

struct gammaTonePara {
  double lCF;  // Hz, centre frequency of the lowest channel
  double rCF;  // Hz, centre frequency of the highest channel
  int nChan;   // number of channels, at most 128
  int sf;      // samples per second
};

// One gammatone channel.
class gammaToneFilter {
 public:
  double rPart[4];  // real parts of the four complex states
  double iPart[4];  // imaginary parts of the four complex states
  double dR, dI;    // first time derivative slots (not used)
  double ddR, ddI;  // second time derivative slots (not used)
  double gain;      // output gain, (bw twoPiT)^4 / 3
  double twoPiT;    // 2 pi / sample rate (radians per Hz per sample)
  double z;         // pole radius exp(-twoPiT bw)
  double f1;        // real part of the pole, z cos(twoPiT cf)
  double f2;        // imaginary part of the pole, z sin(twoPiT cf)
  int delay;        // group delay in samples (envelope peak, rounded)
  double cf;        // centre frequency, Hz
  double bw;        // bandwidth, Hz

  // centerF: centre frequency (Hz); bC: bandwidth factor on the ERB; sf: Hz.
  gammaToneFilter(double centerF, double bC, int sf);
  ~gammaToneFilter() {}

  // Clears the four complex states.
  void initFilter();
  // Advances the recursion by one input sample.
  void oneStep(double input);
  // Filters input[0..sigLength-1] into response[0..sigLength-1] (caller's
  // array), advanced by delay samples, the input taken as 0 past its end.
  void filtering(const double* input, int sigLength, double* response);
  // Filters input through count (1 to 4) channels at once, g[l] into
  // response[l], exactly as filtering() does on each (the g[l] must be
  // different objects): the channels' recursions run side by side in the
  // lanes of vector registers (lanes.h).
  static void filterGroup(gammaToneFilter* const* g, int count, const double* input,
                          int sigLength, double* const* response);
  // The response a stretch at a time: streamStart prepares the channel for
  // response sample 0; streamGroup then gives samples kFrom..kTo-1 (within
  // the signal) of up to 4 channels into response[l][0..kTo-kFrom-1], each
  // channel continuing from the sample it reached last; the values are those
  // of filtering().
  void streamStart(const double* input, int sigLength);
  static void streamGroup(gammaToneFilter* const* g, int count, const double* input,
                          int sigLength, long long kFrom, long long kTo,
                          double* const* response);
  // The same with an input of each channel's own: g[l] filters input[l]
  // (each sigLength samples long); streamStart(input[l], sigLength) prepares it.
  static void streamGroupEach(gammaToneFilter* const* g, int count, const double* const* input,
                              int sigLength, long long kFrom, long long kTo,
                              double* const* response);

 private:
  // Steps from..to-1 of filtering() from the current states.
  void run(const double* input, int sigLength, int from, int to, double* response);
};

class gammaToneFilterBank {
 public:
  std::vector<int> memIndi;  // [chan]: 1 while response[chan] holds the bank's array
  double lowerCF;            // Hz, lCF
  double upperCF;            // Hz, rCF
  std::vector<std::unique_ptr<gammaToneFilter>> gf;  // [chan] channel filters, owned
  int numberChannel;         // nChan
  int sigLength;             // samples in the responses; set by the pipeline
  int sf;                    // samples per second
  std::vector<std::vector<double>> response;  // [chan][sample], numberChannel x sigLength

  static double HzToERBRate(double Hz);
  static double ERBRateToHz(double ERBRate);
  // The number of channels, from the lowest up, whose passband (centre
  // frequency plus half its equivalent rectangular bandwidth) ends at or
  // below topHz: those a recording with nothing above topHz can drive. A
  // topHz of 0 or less, or any infinite one, means every channel.
  int channelsWithin(double topHz) const;

  explicit gammaToneFilterBank(gammaTonePara x);
  ~gammaToneFilterBank();
  gammaToneFilterBank(const gammaToneFilterBank&) = delete;
  gammaToneFilterBank& operator=(const gammaToneFilterBank&) = delete;

  // Filters input[0..sigLength-1] through channel chan into response[chan],
  // replacing any earlier response of that channel.
  void filtering(const double* input, int sigLength, int chan);
  // The same for every channel, the channels spread over the worker threads
  // (parallelFor), four channels per pass; the responses are those of
  // filtering() channel by channel. Each filter is used by one thread only.
  void filterAll(const double* input, int sigLength);
};

#endif  // VELMOR_GAMMATONE_H
