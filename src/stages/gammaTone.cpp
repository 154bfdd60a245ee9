// Gammatone filterbank: fourth-order gammatone channels realised as a cascade
// on four complex states (impulse-invariant form of t^3 exp(-2 pi bw t)
// exp(j 2 pi cf t)), each output advanced by the channel's group delay.
#include "gammaTone.h"

#include <cmath>

#include "lanes.h"
#include "parallel.h"

gammaToneFilter::gammaToneFilter(double centerF, double bC, int sf) {
  cf = centerF;
  // Bandwidth: bC times the equivalent rectangular bandwidth at cf.
  bw = 24.7 * (0.00437 * cf + 1.0) * bC;
  // The envelope of t^3 exp(-2 pi bw t) peaks at t = 3 / (2 pi bw) seconds.
  const double d = sf * (0.477464829275686 / bw);
  // Nearest integer, halves going up.
  delay = (std::fmod(d, 1.0) >= 0.5) ? static_cast<int>(std::floor(d)) + 1
                                     : static_cast<int>(std::floor(d));
  twoPiT = 6.283185307179586 / sf;
  gain = std::pow(bw * twoPiT, 4.0) / 3.0;
  z = std::exp(-twoPiT * bw);
  f1 = std::cos(twoPiT * cf) * z;
  f2 = std::sin(twoPiT * cf) * z;
  dR = dI = ddR = ddI = 0.0;
  initFilter();
}

void gammaToneFilter::initFilter() {
  for (int i = 0; i < 4; ++i) {
    rPart[i] = 0.0;
    iPart[i] = 0.0;
  }
}

void gammaToneFilter::oneStep(double input) {
  // x + j y: the old states times the pole w = f1 + j f2.
  double x[4], y[4];
  for (int i = 0; i < 4; ++i) {
    x[i] = rPart[i] * f1 - iPart[i] * f2;
    y[i] = iPart[i] * f1 + rPart[i] * f2;
  }
  // Each stage adds the new value of the stage below, so that state 3 after a
  // unit impulse is (n + 1)^3 w^(n + 1).
  rPart[0] = f1 * input + x[0];
  iPart[0] = f2 * input + y[0];
  rPart[1] = rPart[0] + x[1];
  iPart[1] = iPart[0] + y[1];
  rPart[2] = rPart[1] + x[1] + x[2];
  iPart[2] = iPart[1] + y[1] + y[2];
  rPart[3] = rPart[2] + x[1] + 2 * x[2] + x[3];
  iPart[3] = iPart[2] + y[1] + 2 * y[2] + y[3];
}

void gammaToneFilter::filtering(const double* input, int sigLength, double* response) {
  initFilter();
  run(input, sigLength, 0, sigLength + delay, response);
}

namespace {

// One step of the four cascaded complex one-pole stages, on plain doubles or
// on vectors of channels side by side: the same operations in the same order
// either way, as oneStep performs them.
template <typename V>
inline __attribute__((always_inline)) void recursionStep(V& r0, V& r1, V& r2, V& r3, V& i0,
                                                         V& i1, V& i2, V& i3, const V& a,
                                                         const V& b, const V& in) {
  const V x0 = r0 * a - i0 * b, y0 = i0 * a + r0 * b;
  const V x1 = r1 * a - i1 * b, y1 = i1 * a + r1 * b;
  const V x2 = r2 * a - i2 * b, y2 = i2 * a + r2 * b;
  const V x3 = r3 * a - i3 * b, y3 = i3 * a + r3 * b;
  r0 = a * in + x0;
  i0 = b * in + y0;
  r1 = r0 + x1;
  i1 = i0 + y1;
  r2 = r1 + x1 + x2;
  i2 = i1 + y1 + y2;
  r3 = r2 + x1 + 2 * x2 + x3;
  i3 = i2 + y1 + 2 * y2 + y3;
}

}  // namespace

void gammaToneFilter::run(const double* input, int sigLength, int from, int to, double* response) {
  // The states live in locals for the loop; each step is oneStep written out.
  double r0 = rPart[0], r1 = rPart[1], r2 = rPart[2], r3 = rPart[3];
  double i0 = iPart[0], i1 = iPart[1], i2 = iPart[2], i3 = iPart[3];
  const double a = f1, b = f2, g = gain;
  for (int n = from; n < to; ++n) {
    // The output is read before each step, so response[k] holds the state
    // after exactly k + delay steps; past its end the input is 0.
    const int k = n - delay;
    if (k >= 0 && k < sigLength && response != nullptr) response[k] = g * r3;
    const double in = n < sigLength ? input[n] : 0.0;
    recursionStep(r0, r1, r2, r3, i0, i1, i2, i3, a, b, in);
  }
  rPart[0] = r0, rPart[1] = r1, rPart[2] = r2, rPart[3] = r3;
  iPart[0] = i0, iPart[1] = i1, iPart[2] = i2, iPart[3] = i3;
}

namespace {

// Channels f[0..L-1] side by side, lane l of each vector holding channel
// f[l] and seeing exactly the operations oneStep performs on it. Runs steps
// 0..common-1 (common: up to the last step of the channel with the shortest
// delay), writes the outputs of the first count channels (the other lanes
// repeat one of them) and leaves their states as they are after those steps.
template <typename V, int L>
inline __attribute__((always_inline)) void stepInLanes(gammaToneFilter* const* f, int count,
                                                        const double* input, int sigLength,
                                                        int common, double* const* response) {
  V a, b, gain, zero;
  int delay[L];
  for (int l = 0; l < L; ++l) {
    zero[l] = 0.0;
    a[l] = f[l]->f1;
    b[l] = f[l]->f2;
    gain[l] = f[l]->gain;
    delay[l] = f[l]->delay;
  }
  V r0 = zero, r1 = r0, r2 = r0, r3 = r0, i0 = r0, i1 = r0, i2 = r0, i3 = r0;
  for (int n = 0; n < common; ++n) {
    const V out = gain * r3;
    for (int l = 0; l < count; ++l) {
      const int k = n - delay[l];
      if (k >= 0 && k < sigLength) response[l][k] = out[l];
    }
    const double s = n < sigLength ? input[n] : 0.0;
    V in;
    for (int l = 0; l < L; ++l) in[l] = s;
    recursionStep(r0, r1, r2, r3, i0, i1, i2, i3, a, b, in);
  }
  for (int l = 0; l < count; ++l) {
    gammaToneFilter& c = *f[l];
    c.rPart[0] = r0[l], c.rPart[1] = r1[l], c.rPart[2] = r2[l], c.rPart[3] = r3[l];
    c.iPart[0] = i0[l], c.iPart[1] = i1[l], c.iPart[2] = i2[l], c.iPart[3] = i3[l];
  }
}

// Four lanes in one register where the processor has 256-bit arithmetic.
__attribute__((target("avx"))) void stepInFourLanes(gammaToneFilter* const* f, int count,
                                                    const double* input, int sigLength,
                                                    int common, double* const* response) {
  stepInLanes<lanes::four, 4>(f, count, input, sigLength, common, response);
}

void stepInTwoLanes(gammaToneFilter* const* f, int count, const double* input, int sigLength,
                    int common, double* const* response) {
  stepInLanes<lanes::two, 2>(f, count, input, sigLength, common, response);
}

}  // namespace

void gammaToneFilter::filterGroup(gammaToneFilter* const* g, int count, const double* input,
                                  int sigLength, double* const* response) {
  if (count > 4) count = 4;
  if (sigLength < 0) sigLength = 0;
  const int width = lanes::width();
  for (int first = 0; first < count; first += width) {
    const int kept = count - first < width ? count - first : width;
    // Lanes beyond the kept ones repeat the last of them; their outputs are
    // dropped.
    gammaToneFilter* lane[4];
    for (int l = 0; l < 4; ++l) lane[l] = g[first + (l < kept ? l : kept - 1)];
    int shortest = lane[0]->delay;
    for (int l = 1; l < kept; ++l)
      if (lane[l]->delay < shortest) shortest = lane[l]->delay;
    // All step together until the channel with the shortest delay has taken
    // its last step; the others finish alone.
    const int common = sigLength + shortest;
    if (width == 4)
      stepInFourLanes(lane, kept, input, sigLength, common, response + first);
    else
      stepInTwoLanes(lane, kept, input, sigLength, common, response + first);
    for (int l = 0; l < kept; ++l)
      lane[l]->run(input, sigLength, common, sigLength + lane[l]->delay, response[first + l]);
  }
}

namespace {

// Streaming form: lane l at response sample k takes step k + delay[l], so the
// lanes of channels with different delays move through the responses side by
// side. Each lane sees exactly the operations of run() on its channel, with
// input[l] its input.
template <typename V, int L>
inline __attribute__((always_inline)) void streamInLanes(gammaToneFilter* const* f, int count,
                                                          const double* const* input, int sigLength,
                                                          long long kFrom, long long kTo,
                                                          double* const* response) {
  V a, b, gain, r0, r1, r2, r3, i0, i1, i2, i3;
  long long delay[L];
  for (int l = 0; l < L; ++l) {
    const gammaToneFilter& c = *f[l];
    a[l] = c.f1;
    b[l] = c.f2;
    gain[l] = c.gain;
    delay[l] = c.delay;
    r0[l] = c.rPart[0], r1[l] = c.rPart[1], r2[l] = c.rPart[2], r3[l] = c.rPart[3];
    i0[l] = c.iPart[0], i1[l] = c.iPart[1], i2[l] = c.iPart[2], i3[l] = c.iPart[3];
  }
  for (long long k = kFrom; k < kTo; ++k) {
    const V out = gain * r3;
    for (int l = 0; l < count; ++l) response[l][k - kFrom] = out[l];
    V in;
    for (int l = 0; l < L; ++l) {
      const long long n = k + delay[l];
      in[l] = n < sigLength ? input[l][n] : 0.0;
    }
    recursionStep(r0, r1, r2, r3, i0, i1, i2, i3, a, b, in);
  }
  for (int l = 0; l < count; ++l) {
    gammaToneFilter& c = *f[l];
    c.rPart[0] = r0[l], c.rPart[1] = r1[l], c.rPart[2] = r2[l], c.rPart[3] = r3[l];
    c.iPart[0] = i0[l], c.iPart[1] = i1[l], c.iPart[2] = i2[l], c.iPart[3] = i3[l];
  }
}

__attribute__((target("avx"))) void streamInFourLanes(gammaToneFilter* const* f, int count,
                                                      const double* const* input, int sigLength,
                                                      long long kFrom, long long kTo,
                                                      double* const* response) {
  streamInLanes<lanes::four, 4>(f, count, input, sigLength, kFrom, kTo, response);
}

void streamInTwoLanes(gammaToneFilter* const* f, int count, const double* const* input, int sigLength,
                      long long kFrom, long long kTo, double* const* response) {
  streamInLanes<lanes::two, 2>(f, count, input, sigLength, kFrom, kTo, response);
}

}  // namespace

void gammaToneFilter::streamStart(const double* input, int sigLength) {
  initFilter();
  // The first delay steps come before response sample 0 and give no output.
  run(input, sigLength, 0, delay, nullptr);
}

void gammaToneFilter::streamGroup(gammaToneFilter* const* g, int count, const double* input,
                                  int sigLength, long long kFrom, long long kTo,
                                  double* const* response) {
  const double* const each[4] = {input, input, input, input};
  streamGroupEach(g, count, each, sigLength, kFrom, kTo, response);
}

void gammaToneFilter::streamGroupEach(gammaToneFilter* const* g, int count,
                                      const double* const* input, int sigLength, long long kFrom,
                                      long long kTo, double* const* response) {
  if (count > 4) count = 4;
  if (sigLength < 0) sigLength = 0;
  if (kTo > sigLength) kTo = sigLength;
  if (kTo <= kFrom) return;
  const int width = lanes::width();
  for (int first = 0; first < count; first += width) {
    const int kept = count - first < width ? count - first : width;
    gammaToneFilter* lane[4];
    const double* in[4];
    for (int l = 0; l < 4; ++l) {
      lane[l] = g[first + (l < kept ? l : kept - 1)];
      in[l] = input[first + (l < kept ? l : kept - 1)];
    }
    if (width == 4)
      streamInFourLanes(lane, kept, in, sigLength, kFrom, kTo, response + first);
    else
      streamInTwoLanes(lane, kept, in, sigLength, kFrom, kTo, response + first);
  }
}

double gammaToneFilterBank::HzToERBRate(double Hz) { return 21.4 * std::log10(0.00437 * Hz + 1.0); }

double gammaToneFilterBank::ERBRateToHz(double ERBRate) {
  return (std::pow(10.0, ERBRate / 21.4) - 1.0) / 0.00437;
}

int gammaToneFilterBank::channelsWithin(double topHz) const {
  if (!(topHz > 0) || std::isinf(topHz)) return numberChannel;
  int n = 0;
  while (n < numberChannel) {
    const double cf = gf[n]->cf;
    const double erb = 24.7 * (0.00437 * cf + 1.0);
    if (cf + 0.5 * erb > topHz) break;
    n++;
  }
  return n;
}

gammaToneFilterBank::gammaToneFilterBank(gammaTonePara x) {
  numberChannel = x.nChan > 0 ? x.nChan : 0;
  lowerCF = x.lCF;
  upperCF = x.rCF;
  sf = x.sf;
  sigLength = 0;
  const double lowerERB = HzToERBRate(x.lCF);
  const double upperERB = HzToERBRate(x.rCF);
  const double spaceERB = (numberChannel > 1) ? (upperERB - lowerERB) / (numberChannel - 1) : 0.0;
  memIndi.assign(numberChannel, 0);
  response.resize(numberChannel);
  gf.resize(numberChannel);
  for (int chan = 0; chan < numberChannel; ++chan) {
    const double cf = ERBRateToHz(lowerERB + chan * spaceERB);
    gf[chan].reset(new gammaToneFilter(cf, 1.019, sf));
  }
}

gammaToneFilterBank::~gammaToneFilterBank() {
  for (int chan = 0; chan < numberChannel; ++chan) {
    if (memIndi[chan] == 1) {
      std::vector<double>().swap(response[chan]);
      memIndi[chan] = 0;
    }
    gf[chan].reset();
  }
}

void gammaToneFilterBank::filtering(const double* input, int sigLength, int chan) {
  if (chan < 0 || chan >= numberChannel) return;
  if (sigLength < 0) sigLength = 0;
  // A fresh array each time: filtering a channel again replaces its response.
  std::vector<double>(static_cast<std::size_t>(sigLength), 0.0).swap(response[chan]);
  memIndi[chan] = 1;
  gf[chan]->filtering(input, sigLength, response[chan].data());
}

void gammaToneFilterBank::filterAll(const double* input, int sigLength) {
  if (sigLength < 0) sigLength = 0;
  // Channels 4j .. 4j + 3 go through one pass; every pass touches only its
  // own filters and responses, so the passes run on any threads.
  parallelFor(0, (numberChannel + 3) / 4, [&](int group, int) {
    const int first = 4 * group;
    const int count = numberChannel - first < 4 ? numberChannel - first : 4;
    gammaToneFilter* g[4];
    double* out[4];
    for (int l = 0; l < count; ++l) {
      const int chan = first + l;
      std::vector<double>(static_cast<std::size_t>(sigLength), 0.0).swap(response[chan]);
      memIndi[chan] = 1;
      g[l] = gf[chan].get();
      out[l] = response[chan].data();
    }
    gammaToneFilter::filterGroup(g, count, input, sigLength, out);
  });
}
