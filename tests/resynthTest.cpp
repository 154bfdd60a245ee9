// Resynthesis through the gammatone filterbank: zero phase per channel, a flat
// overall gain with every unit selected, silence with none, and per-frame
// weighting that keeps only the selected time span and frequency region.
#include "resynth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

const double pi = 3.141592653589793;

gammaTonePara bank() { return gammaTonePara{50.0, 8000.0, 64, 20000}; }

std::vector<double> tone(double hz, int n, double amp = 1000.0) {
  std::vector<double> x(n);
  for (int i = 0; i < n; i++) x[i] = amp * std::sin(2 * pi * hz * i / 20000.0);
  return x;
}

std::vector<std::vector<double>> fullMask(int frames, double v) {
  return std::vector<std::vector<double>>(frames, std::vector<double>(64, v));
}

// Root mean square and correlation over samples a..b-1.
double rms(const std::vector<double>& x, int a, int b) {
  double s = 0;
  for (int i = a; i < b; i++) s += x[i] * x[i];
  return std::sqrt(s / (b - a));
}
double corr(const std::vector<double>& x, const std::vector<double>& y, int a, int b) {
  double sxy = 0, sxx = 0, syy = 0;
  for (int i = a; i < b; i++) {
    sxy += x[i] * y[i];
    sxx += x[i] * x[i];
    syy += y[i] * y[i];
  }
  return sxy / std::sqrt(sxx * syy);
}

TEST(ResynthTest, ChannelIsZeroPhase) {
  // An impulse in the middle comes out as a response symmetric about it.
  gammaToneFilterBank b(bank());
  std::vector<double> x(8000, 0.0);
  x[4000] = 1.0;
  std::vector<double> y;
  for (int chan : {2, 31, 63}) {
    zeroPhaseChannel(*b.gf[chan], x, y);
    ASSERT_EQ(y.size(), x.size());
    double peak = 0;
    int at = 0;
    for (int i = 0; i < 8000; i++)
      if (std::fabs(y[i]) > peak) peak = std::fabs(y[i]), at = i;
    EXPECT_EQ(at, 4000) << "channel " << chan;
    for (int k = 1; k < 1500; k++)
      ASSERT_NEAR(y[4000 + k], y[4000 - k], 1e-6 * peak) << "channel " << chan << " lag " << k;
  }
}

TEST(ResynthTest, NoSelectedUnitGivesSilence) {
  std::vector<double> x = tone(440, 6000);
  std::vector<std::vector<std::vector<double>>> masks = {
      fullMask(30, 0.0),  // every unit 0
      {},                 // no frame at all
      {std::vector<double>(10, 0.0)},  // a short row, the rest missing
  };
  for (const auto& m : masks) {
    std::vector<double> y = resynthesize(x, m, bank());
    ASSERT_EQ(y.size(), x.size());
    for (double v : y) ASSERT_EQ(v, 0.0);
  }
  EXPECT_TRUE(resynthesize({}, fullMask(3, 1.0), bank()).empty());
}

TEST(ResynthTest, AllUnitsGiveTheSignalWithFlatGain) {
  // Tones across the bank's range come back in phase, with gains within 1.5 dB
  // of each other.
  const int n = 20000;
  std::vector<double> gains;
  for (double hz : {150.0, 400.0, 1000.0, 2500.0, 5000.0, 7000.0}) {
    std::vector<double> x = tone(hz, n);
    std::vector<double> y = resynthesize(x, fullMask(n / 200, 1.0), bank());
    EXPECT_GT(corr(x, y, 4000, 16000), 0.999) << hz << " Hz";
    gains.push_back(20 * std::log10(rms(y, 4000, 16000) / rms(x, 4000, 16000)));
  }
  double lo = gains[0], hi = gains[0];
  for (double g : gains) lo = std::min(lo, g), hi = std::max(hi, g);
  EXPECT_LT(hi - lo, 1.5) << "gains from " << lo << " to " << hi << " dB";
}

TEST(ResynthTest, MaskSelectsTimeAndFrequency) {
  const int n = 20000;
  std::vector<double> low = tone(300, n), high = tone(3000, n);
  std::vector<double> mix(n);
  for (int i = 0; i < n; i++) mix[i] = low[i] + high[i];
  std::vector<double> all = resynthesize(mix, fullMask(n / 200, 1.0), bank());

  // Channels below 1 kHz: the low tone stays, the high one is gone.
  gammaToneFilterBank b(bank());
  auto lowMask = fullMask(n / 200, 0.0);
  for (auto& row : lowMask)
    for (int c = 0; c < 64; c++) row[c] = b.gf[c]->cf < 1000.0 ? 1.0 : 0.0;
  std::vector<double> y = resynthesize(mix, lowMask, bank());
  EXPECT_GT(corr(y, low, 4000, 16000), 0.995);
  EXPECT_LT(std::fabs(corr(y, high, 4000, 16000)), 0.05);

  // Frames 40..59 only: silence outside samples 8000..12199, and where two
  // selected windows overlap the result equals the all-units one.
  auto span = fullMask(n / 200, 0.0);
  for (int f = 40; f < 60; f++) span[f].assign(64, 1.0);
  y = resynthesize(mix, span, bank());
  for (int i = 0; i < n; i++) {
    if (i < 8000 || i >= 12200) {
      ASSERT_EQ(y[i], 0.0) << i;
    } else if (i >= 8200 && i < 12000) {
      ASSERT_NEAR(y[i], all[i], 1e-6) << i;
    }
  }

  // Mask rows beyond the signal are ignored; a mask of ones scaled by 0.5
  // halves the result.
  y = resynthesize(mix, fullMask(n / 200 + 50, 0.5), bank());
  for (int i = 0; i < n; i += 97) ASSERT_NEAR(y[i], 0.5 * all[i], 1e-6);
}

}  // namespace
