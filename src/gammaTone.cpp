// Gammatone filterbank: fourth-order gammatone channels realised as a cascade
// on four complex states (impulse-invariant form of t^3 exp(-2 pi bw t)
// exp(j 2 pi cf t)), each output advanced by the channel's group delay.
#include "gammaTone.h"

#include <cmath>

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
  // The output is read before each step, so response[k] holds the state after
  // exactly k + delay steps.
  for (int n = 0; n < sigLength; ++n) {
    if (n - delay >= 0) response[n - delay] = gain * rPart[3];
    oneStep(input[n]);
  }
  // Zero-input tail: the last delay outputs (all of them when the signal is
  // shorter than the delay).
  for (int n = 0; n < delay; ++n) {
    const int k = n + sigLength - delay;
    if (k >= 0) response[k] = gain * rPart[3];
    oneStep(0.0);
  }
}

double gammaToneFilterBank::HzToERBRate(double Hz) { return 21.4 * std::log10(0.00437 * Hz + 1.0); }

double gammaToneFilterBank::ERBRateToHz(double ERBRate) {
  return (std::pow(10.0, ERBRate / 21.4) - 1.0) / 0.00437;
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
