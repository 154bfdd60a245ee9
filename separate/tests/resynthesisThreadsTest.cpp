// The resynthesis on several threads: four channels' zero-phase responses
// side by side are each channel's own, bit for bit; the stretch-wise
// resynthesis gives the same bits at every thread count (the channels
// filtered side by side, their weighted responses added in pieces of the
// stretch, each sample adding its channels and frames in order); and the
// bank's gain is the sum taken one channel and one probe after the other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gammaTone.h"
#include "lanes.h"
#include "parallel.h"
#include "pipeline.h"
#include "resynth.h"
#include "resynthesis.h"

namespace {

// A few seconds of two gliding harmonic sources and a little noise.
std::vector<double> mixture(int n) {
  std::vector<double> x(static_cast<size_t>(n));
  std::uint64_t state = 99;
  for (int i = 0; i < n; i++) {
    const double t = i / 20000.0;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double noise = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    double v = 0;
    for (int h = 1; h <= 6; h++)
      v += std::sin(2 * M_PI * h * (120 + 10 * t) * t) / h + 0.7 * std::sin(2 * M_PI * h * 210 * t + h) / h;
    x[static_cast<size_t>(i)] = 800 * v + 50 * noise;
  }
  return x;
}

// Every output sample of every stretch, in order.
std::vector<std::vector<double>> resynthesised(const std::vector<double>& x, int frames, int outputs,
                                               int stretch, int margin) {
  // Output 0 takes the lower channels in the first half and the upper ones
  // after; output 1 every third channel with a weight of a half; output 2
  // a few channels in a few frames only; channels 40 to 47 in no output, so
  // that the channels used leave gaps in the batches.
  auto weight = [](int s, int f, int c) -> double {
    if (c >= 40 && c < 48) return 0.0;
    if (s == 0) return (f < 150) == (c < 32) ? 1.0 : 0.0;
    if (s == 1) return c % 3 == 0 ? 0.5 : 0.0;
    return (c == 5 || c == 50 || c == 63) && f % 7 < 3 ? 1.0 : 0.0;
  };
  std::vector<std::vector<double>> y(static_cast<size_t>(outputs));
  resynthesizeStretches(
      x, frames, outputs, weight,
      [&](std::int64_t, const std::vector<std::vector<double>>& o) {
        for (int s = 0; s < outputs; s++) y[s].insert(y[s].end(), o[s].begin(), o[s].end());
      },
      stretch, margin);
  return y;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  // (memcmp may not be handed the null data of an empty vector.)
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Groups of one to four channels, neighbours and far apart (the delays of
// the lanes differ from a few samples to a few hundred), on signals shorter
// than the lowest channel's delay, of one sample, of none, and of a second,
// at both vector widths, against zeroPhaseChannel one channel at a time; the
// buffers of each group go from signal to signal, longer and shorter.
TEST(resynthesisThreads, ChannelsSideBySideAreEachChannelsOwn) {
  const std::vector<double> x = mixture(20000);
  const std::vector<std::vector<int>> groups = {{0}, {63}, {10, 11}, {0, 21, 42}, {60, 61, 62, 63},
                                                {0, 63, 5, 40}};
  for (int width : {2, 4}) {
    lanes::setWidth(width);
    std::vector<std::vector<double>> outs(4 * groups.size()), passes(4 * groups.size());
    for (size_t len : {x.size(), size_t{0}, size_t{1}, size_t{37}, size_t{400}, x.size(), size_t{37}}) {
      const std::vector<double> signal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(len));
      for (size_t k = 0; k < groups.size(); k++) {
        const std::vector<int>& chans = groups[k];
        gammaToneFilterBank bank(gammaToneConfig()), plain(gammaToneConfig());
        std::vector<double>* out = outs.data() + 4 * k;
        std::vector<double>* pass = passes.data() + 4 * k;
        zeroPhaseGroup(bank, chans.data(), static_cast<int>(chans.size()), signal, out, pass);
        for (size_t l = 0; l < chans.size(); l++) {
          std::vector<double> want;
          zeroPhaseChannel(*plain.gf[chans[l]], signal, want);
          EXPECT_TRUE(sameBits(out[l], want))
              << "channel " << chans[l] << " of " << chans.size() << ", " << len << " samples, width " << width;
        }
      }
    }
  }
  lanes::setWidth(4);
}

TEST(resynthesisThreads, EveryThreadCountGivesTheSameBits) {
  const int before = threadCount();
  // 3 s: stretches of 0.7 s and a last one of 3 samples (fewer samples than
  // threads), and one stretch over the whole.
  const int n = 4 * 14000 + 3;
  const std::vector<double> x = mixture(n);
  const int frames = n / 200;
  struct Layout {
    int stretch, margin;
  };
  for (const Layout& l : {Layout{14000, 2000}, Layout{n, 10000}}) {
    setThreadCount(1);
    const std::vector<std::vector<double>> one = resynthesised(x, frames, 3, l.stretch, l.margin);
    ASSERT_EQ(one[0].size(), static_cast<size_t>(n));
    for (int threads : {2, 3, 5, 8}) {
      setThreadCount(threads);
      const std::vector<std::vector<double>> many = resynthesised(x, frames, 3, l.stretch, l.margin);
      for (int s = 0; s < 3; s++)
        EXPECT_TRUE(sameBits(one[s], many[s]))
            << "output " << s << ", " << threads << " threads, stretches of " << l.stretch;
    }
  }
  setThreadCount(before);
}

TEST(resynthesisThreads, BankGainIsTheSumInOrder) {
  // The first call measures the gain, here on four threads.
  const int before = threadCount();
  setThreadCount(4);
  const double gain = bankGain();
  setThreadCount(before);
  const int n = 16384, mid = n / 2;
  std::vector<double> impulse(n, 0.0), one, sum(n, 0.0);
  impulse[mid] = 1.0;
  gammaToneFilterBank bank(gammaToneConfig());
  for (int c = 0; c < bank.numberChannel; c++) {
    bank.gf[c]->initFilter();
    zeroPhaseChannel(*bank.gf[c], impulse, one);
    for (int k = 0; k < n; k++) sum[k] += one[k];
  }
  double g = 0;
  for (int p = 0; p < 200; p++) {
    const double w = 2 * 3.141592653589793 * (100.0 * std::pow(70.0, p / 199.0)) / bank.sf;
    double h = 0;
    for (int k = 0; k < n; k++) h += sum[k] * std::cos(w * (k - mid));
    g += h;
  }
  g /= 200;
  EXPECT_EQ(std::memcmp(&gain, &g, sizeof g), 0) << gain << " instead of " << g;
}

}  // namespace
