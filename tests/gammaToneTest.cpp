// Gammatone filterbank: channel coefficients against reference values, the
// exact impulse response of the recursion, unit gain at the centre frequency,
// the delay compensation, the bank's handling of short and repeated input,
// and channels filtered side by side and on several threads.
#include "gammaTone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "lanes.h"
#include "parallel.h"
#include "testUtil.h"

namespace {

const gammaTonePara kPara = {50.0, 8000.0, 64, 20000};

TEST(GammaToneBank, ReferenceChannelCoefficients) {
  gammaToneFilterBank bank(kPara);
  ASSERT_EQ(bank.numberChannel, 64);
  struct Case {
    int chan;
    double cf, bw, d;
    int delay;
  };
  const Case cases[] = {
      {0, 50.0, 30.669, 311.37, 311},
      {2, 81.631, 34.148, 279.65, 280},
      {31, 1245.77, 162.19, 58.88, 59},
      {63, 8000.0, 905.09, 10.55, 11},
  };
  for (const Case& c : cases) {
    const gammaToneFilter& g = *bank.gf[c.chan];
    EXPECT_NEAR(g.cf, c.cf, 0.01) << c.chan;
    EXPECT_NEAR(g.bw, c.bw, 0.01) << c.chan;
    EXPECT_NEAR(20000 * 0.477464829275686 / g.bw, c.d, 0.01) << c.chan;
    EXPECT_EQ(g.delay, c.delay) << c.chan;
    EXPECT_NEAR(g.z, std::exp(-g.twoPiT * g.bw), 1e-15);
    EXPECT_NEAR(g.gain, std::pow(g.bw * g.twoPiT, 4) / 3.0, 1e-18);
  }
}

TEST(GammaToneBank, CentreFrequenciesAreEvenlySpacedOnTheErbScale) {
  gammaToneFilterBank bank(kPara);
  EXPECT_NEAR(bank.gf[0]->cf, 50.0, 1e-9);
  EXPECT_NEAR(bank.gf[63]->cf, 8000.0, 1e-7);
  for (int c = 1; c < 64; ++c) {
    EXPECT_GT(bank.gf[c]->cf, bank.gf[c - 1]->cf);
    const double step = gammaToneFilterBank::HzToERBRate(bank.gf[c]->cf) -
                        gammaToneFilterBank::HzToERBRate(bank.gf[c - 1]->cf);
    EXPECT_NEAR(step, 0.4993, 1e-4) << c;
  }
  for (double erb : {0.5, 3.0, 17.25, 33.0})
    EXPECT_NEAR(gammaToneFilterBank::HzToERBRate(gammaToneFilterBank::ERBRateToHz(erb)), erb, 1e-12);

  gammaToneFilterBank single({50.0, 8000.0, 1, 20000});
  ASSERT_EQ(single.numberChannel, 1);
  EXPECT_DOUBLE_EQ(single.gf[0]->cf, 50.0);
}

TEST(GammaToneBank, ChannelsWithinABandEndBelowIt) {
  gammaToneFilterBank bank(kPara);
  const struct {
    double topHz;
    int channels;
  } cases[] = {
      {0, 64}, {-1, 64}, {HUGE_VAL, 64}, {std::nan(""), 64},  // no limit
      {10000, 64},                                            // a 20-kHz recording
      {8000, 63},                                             // 16 kHz: the top channel reaches past 8 kHz
      {4000, 50},                                             // 8-kHz telephone speech
      {1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(bank.channelsWithin(c.topHz), c.channels) << c.topHz;
  // The edge: a channel is in when its passband ends exactly at the top.
  for (int chan : {0, 31, 49, 62}) {
    const double cf = bank.gf[chan]->cf, end = cf + 0.5 * 24.7 * (0.00437 * cf + 1.0);
    EXPECT_EQ(bank.channelsWithin(end), chan + 1) << chan;
    EXPECT_EQ(bank.channelsWithin(std::nextafter(end, 0.0)), chan) << chan;
  }
}

TEST(GammaToneFilter, ImpulseResponseIsTheSampledGammatone) {
  for (double cf : {50.0, 1245.77, 8000.0}) {
    gammaToneFilter g(cf, 1.019, 20000);
    const std::complex<double> w(g.f1, g.f2);
    g.initFilter();
    for (int n = 0; n < 3000; ++n) {
      g.oneStep(n == 0 ? 1.0 : 0.0);
      // State 3 after step n: (n + 1)^3 w^(n + 1).
      const double m = n + 1.0;
      const std::complex<double> expected = m * m * m * std::pow(w, m);
      const double tol = 1e-11 * m * m * m * std::pow(std::abs(w), m) + 1e-300;
      ASSERT_NEAR(g.rPart[3], expected.real(), tol) << cf << " step " << n;
      ASSERT_NEAR(g.iPart[3], expected.imag(), tol) << cf << " step " << n;
    }
  }
}

TEST(GammaToneFilter, OutputIsAdvancedByTheDelay) {
  gammaToneFilterBank bank(kPara);
  std::vector<double> impulse(2000, 0.0);
  impulse[0] = 1.0;
  for (int chan : {0, 31, 63}) {
    bank.filtering(impulse.data(), 2000, chan);
    const gammaToneFilter& g = *bank.gf[chan];
    const std::complex<double> w(g.f1, g.f2);
    const std::vector<double>& y = bank.response[chan];
    ASSERT_EQ(y.size(), 2000u);
    // response[k] = gain Re(state 3 after k + delay steps).
    for (int k = 0; k < 2000; k += 7) {
      const double m = k + g.delay;
      const double expected = g.gain * (m * m * m * std::pow(w, m)).real();
      ASSERT_NEAR(y[k], expected, 1e-12 * g.gain * m * m * m + 1e-300) << chan << " " << k;
    }
  }
  // Channel 31 (delay 59): the envelope peak is brought back to the start.
  const std::vector<double>& y = bank.response[31];
  int best = 0;
  for (int k = 1; k < 2000; ++k)
    if (std::fabs(y[k]) > std::fabs(y[best])) best = k;
  EXPECT_EQ(best, 5);
}

TEST(GammaToneFilter, UnitGainAtTheCentreFrequency) {
  gammaToneFilterBank bank(kPara);
  struct Case {
    int chan;
    double amplitude;  // steady-state output amplitude for a unit cosine at cf
  };
  const Case cases[] = {{0, 1.003}, {31, 1.00002}, {63, 1.0015}};
  for (const Case& c : cases) {
    const double cf = bank.gf[c.chan]->cf;
    const std::vector<double> x = testUtil::cosine(cf, 20000, 20000);
    bank.filtering(x.data(), 20000, c.chan);
    const std::vector<double>& y = bank.response[c.chan];
    // Least-squares fit of a cos + b sin at cf over the steady part.
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (int n = 6000; n < 14000; ++n) {
      const double ph = 2.0 * 3.141592653589793 * cf * n / 20000;
      const double co = std::cos(ph), si = std::sin(ph);
      cc += co * co;
      ss += si * si;
      cs += co * si;
      yc += y[n] * co;
      ys += y[n] * si;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    const double amp = std::hypot(a, b);
    EXPECT_NEAR(amp, 1.0, 0.003) << c.chan;
    EXPECT_NEAR(amp, c.amplitude, 3e-4) << c.chan;
  }
}

TEST(GammaToneFilter, SignalShorterThanDelayIsWrittenByTheTail) {
  gammaToneFilter g(50.0, 1.019, 20000);  // delay 311
  ASSERT_EQ(g.delay, 311);
  const std::vector<double> x = testUtil::noise(100, 5);
  std::vector<double> y(100, std::numeric_limits<double>::quiet_NaN());
  g.filtering(x.data(), 100, y.data());
  std::vector<double> padded(1000, 0.0), longY(1000, 0.0);
  std::copy(x.begin(), x.end(), padded.begin());
  g.filtering(padded.data(), 1000, longY.data());
  for (int k = 0; k < 100; ++k) EXPECT_DOUBLE_EQ(y[k], longY[k]) << k;
}

TEST(GammaToneBank, RefilteringReplacesTheResponse) {
  gammaToneFilterBank bank(kPara);
  EXPECT_EQ(bank.memIndi[5], 0);
  bank.filtering(nullptr, 0, 5);
  EXPECT_EQ(bank.memIndi[5], 1);
  EXPECT_TRUE(bank.response[5].empty());

  const std::vector<double> a = testUtil::noise(500, 1), b = testUtil::noise(300, 2);
  bank.filtering(b.data(), 300, 5);
  const std::vector<double> first = bank.response[5];
  bank.filtering(a.data(), 500, 5);
  ASSERT_EQ(bank.response[5].size(), 500u);
  bank.filtering(b.data(), 300, 5);
  ASSERT_EQ(bank.response[5].size(), 300u);
  // The state is cleared each time: the same input gives the same output.
  EXPECT_EQ(bank.response[5], first);
}

// The response by the definition: oneStep on the filter's own states, the
// output read before each step, the input 0 past its end.
std::vector<double> byOneStep(gammaToneFilter& g, const std::vector<double>& x, int sigLength) {
  std::vector<double> y(sigLength);
  g.initFilter();
  for (int n = 0; n < sigLength + g.delay; ++n) {
    if (n >= g.delay) y[n - g.delay] = g.gain * g.rPart[3];
    g.oneStep(n < sigLength ? x[n] : 0.0);
  }
  return y;
}

// Signals longer and shorter than the delays (channel 0: 311 samples, the
// last channel: 11), and none.
const int kLengths[] = {4000, 150, 5, 0};

TEST(GammaToneFilter, ChannelsSideBySideGiveEachChannelsOwnResponse) {
  gammaToneFilterBank ref(kPara), bank(kPara);
  const std::vector<double> x = testUtil::noise(4000, 11, 3000.0);
  for (int sigLength : kLengths) {
    std::vector<std::vector<double>> want(64);
    for (int c = 0; c < 64; ++c) {
      want[c] = byOneStep(*ref.gf[c], x, sigLength);
      std::vector<double> alone(sigLength, -1.0);
      bank.gf[c]->filtering(x.data(), sigLength, alone.data());
      EXPECT_EQ(alone, want[c]) << "channel " << c << " alone, length " << sigLength;
    }
    // Two lanes, and four where the processor has them.
    for (int width : {2, 4}) {
      lanes::setWidth(width);
      // Groups of every size, with neighbouring and far-apart delays.
      const std::vector<std::vector<int>> groups = {
          {0}, {63, 0}, {1, 2, 3}, {5, 40, 6, 62}, {30, 31, 32, 33}};
      for (const std::vector<int>& grp : groups) {
        std::vector<std::vector<double>> y(grp.size(), std::vector<double>(sigLength, -1.0));
        std::vector<gammaToneFilter*> g;
        std::vector<double*> out;
        for (size_t l = 0; l < grp.size(); ++l) {
          g.push_back(bank.gf[grp[l]].get());
          out.push_back(y[l].data());
        }
        gammaToneFilter::filterGroup(g.data(), static_cast<int>(grp.size()), x.data(), sigLength,
                                     out.data());
        for (size_t l = 0; l < grp.size(); ++l) {
          const int c = grp[l];
          EXPECT_EQ(y[l], want[c]) << "channel " << c << ", " << lanes::width() << " lanes, length "
                                   << sigLength;
          // The states end where the definition leaves them.
          for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(bank.gf[c]->rPart[i], ref.gf[c]->rPart[i]) << c << " " << lanes::width();
            EXPECT_EQ(bank.gf[c]->iPart[i], ref.gf[c]->iPart[i]) << c << " " << lanes::width();
          }
        }
      }
    }
  }
  lanes::setWidth(4);
}

TEST(GammaToneBank, AllChannelsOnAnyNumberOfThreadsMatchChannelByChannel) {
  const std::vector<double> x = testUtil::noise(4000, 12, 3000.0);
  const int threadsBefore = threadCount();
  // 64 channels, and counts that leave a partial group of four.
  for (int nChan : {64, 7, 1}) {
    const gammaTonePara p = {50.0, 8000.0, nChan, 20000};
    gammaToneFilterBank ref(p);
    for (int sigLength : kLengths) {
      for (int c = 0; c < nChan; ++c) ref.filtering(x.data(), sigLength, c);
      for (int threads : {1, 2, 3, 8})
        for (int width : {2, 4}) {
          setThreadCount(threads);
          lanes::setWidth(width);
          gammaToneFilterBank bank(p);
          bank.filtering(x.data(), 77, 0);  // an older response is replaced
          bank.filterAll(x.data(), sigLength);
          for (int c = 0; c < nChan; ++c) {
            EXPECT_EQ(bank.memIndi[c], 1);
            EXPECT_EQ(bank.response[c], ref.response[c])
                << nChan << " channels, channel " << c << ", " << threads << " threads, "
                << lanes::width() << " lanes, length " << sigLength;
          }
        }
    }
  }
  setThreadCount(threadsBefore);
  lanes::setWidth(4);
}

}  // namespace
