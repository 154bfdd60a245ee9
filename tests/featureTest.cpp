// Correlogram features: frame counts, the autocorrelation against direct
// time-domain sums, the block sums on every code path, the same records for
// any thread count, frame alignment, a tone's period, digital silence, the
// cross-channel correlation, progress text and storage lifecycle.
#include "feature.h"
#include "lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gammaTone.h"
#include "parallel.h"
#include "testUtil.h"
#include "tool.h"

namespace {

// The vector paths this processor can run: 2 lanes always, 4 lanes with AVX,
// and the 512-bit kernels where AVX-512F is there too.
struct vectorPath {
  int width;
  bool use512;
  const char* name;
};
std::vector<vectorPath> vectorPaths() {
  std::vector<vectorPath> paths = {{2, false, "2 lanes"}};
  if (lanes::widest() == 4) paths.push_back({4, false, "4 lanes"});
  if (lanes::widest() == 4 && lanes::widest512()) paths.push_back({4, true, "512-bit"});
  return paths;
}

featurePara para(int nChan, int fs = 20000) {
  featurePara p;
  p.gtP = {50.0, 8000.0, nChan, fs};
  p.bP1 = 50.0;
  p.bP2 = 450.0;
  p.bPTs = 20.0;
  p.theta_p = 0.5;
  return p;
}

// A bank whose responses are set by hand (the features only read them).
struct handBank {
  gammaToneFilterBank bank;
  explicit handBank(const std::vector<std::vector<double>>& responses)
      : bank({50.0, 8000.0, static_cast<int>(responses.size()), 20000}) {
    for (size_t c = 0; c < responses.size(); ++c) {
      bank.response[c] = responses[c];
      bank.memIndi[c] = 1;
    }
    bank.sigLength = responses.empty() ? 0 : static_cast<int>(responses[0].size());
  }
};

// The normalised autocorrelation of one unit by direct sums over the
// backwards segment x[step] = s(T - step).
std::vector<double> directAcf(const std::vector<double>& s, int frame, int W, int D) {
  const long T = (frame + 2L) * W / 2 - 1;
  auto x = [&](int step) {
    const long i = T - step;
    return (i >= 0 && i < static_cast<long>(s.size())) ? s[i] : 0.0;
  };
  auto meanSquare = [&](int k) {
    double e = 0.0;
    for (int i = 0; i < W; ++i) e += x(i + k) * x(i + k);
    return e / W;
  };
  const double E0 = meanSquare(0);
  std::vector<double> out(D);
  for (int lag = 0; lag < D; ++lag) {
    double r = 0.0;
    for (int i = 0; i < W; ++i) r += x(i) * x(i + lag);
    r /= W;
    out[lag] = r / (std::sqrt(E0 * meanSquare(lag) + 0.00001 * E0) / E0);
  }
  return out;
}

// Bit patterns, so that -0 differs from +0 and a NaN from everything.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Restores the thread count and the vector code of the process on scope exit.
struct computeSettings {
  int threads = threadCount();
  ~computeSettings() {
    setThreadCount(threads);
    lanes::setWidth(4);
    lanes::setUse512(true);
  }
};

TEST(FeatureSetup, LagLimitsAndFrameCounts) {
  feature f(para(2));
  EXPECT_EQ(f.window, 400);
  EXPECT_EQ(f.min_delay, 40);
  EXPECT_EQ(f.max_delay, 300);
  EXPECT_EQ(f.acfLen, 1024);
  EXPECT_EQ(f.acfOrder, 10);
  EXPECT_EQ(f.bandPass->fLength, 1650);
  struct Case {
    int sigLength, numFrame;
  };
  const Case cases[] = {{0, 0}, {199, 0}, {400, 2}, {599, 2}, {20199, 100}};
  for (const Case& c : cases) {
    handBank hb({testUtil::noise(c.sigLength, 1), testUtil::noise(c.sigLength, 2)});
    f.computeFeature(&hb.bank, c.sigLength, 0);
    EXPECT_EQ(f.numFrame, c.numFrame) << c.sigLength;
    ASSERT_EQ(static_cast<int>(f.corrLgm.size()), c.numFrame);
    for (const acfFeature& rec : f.corrLgm) {
      ASSERT_EQ(rec.acf.size(), 2u);
      ASSERT_EQ(rec.acf[1].size(), 300u);
      ASSERT_EQ(rec.acfEv[1].size(), 300u);
      ASSERT_EQ(rec.zcEv.size(), 2u);
    }
  }
  // 30 million samples (25 minutes): sigLength x 100 does not fit in 32 bits.
  feature big(para(0));
  big.sigLength = 30000000;
  big.newFeature();
  EXPECT_EQ(big.numFrame, 150000);
}

TEST(FftAcf, MatchesDirectSumsIncludingSignalEdges) {
  // At 22.05 kHz the window (441 samples) is odd: its two halves, and the
  // steps between frames, alternate between 220 and 221 samples.
  struct Case {
    int fs, sigLength, W, D;
    std::vector<int> frames;
  };
  // 2999 samples: frame 13 ends at sample 2999, one past the signal.
  const Case cases[] = {{20000, 2999, 400, 300, {0, 1, 6, 13}}, {22050, 3300, 441, 330, {0, 1, 2, 7, 12, 13}}};
  for (const Case& c : cases) {
    feature f(para(1, c.fs));
    ASSERT_EQ(f.window, c.W);
    ASSERT_EQ(f.max_delay, c.D);
    const std::vector<double> s = testUtil::noise(c.sigLength, 42, 1000.0);
    f.sigLength = c.sigLength;
    for (int frame : c.frames) {
      f.fftACF(s.data(), frame);
      const std::vector<double> expected = directAcf(s, frame, c.W, c.D);
      const double E0 = expected[0];
      ASSERT_GT(E0, 0.0);
      // The direct sums differ from these only by rounding.
      for (int lag = 0; lag < c.D; ++lag)
        ASSERT_NEAR(f.data.inputXR[lag], expected[lag], 1e-12 * E0)
            << c.fs << " Hz, frame " << frame << " lag " << lag;
      // Lag 0 is the window's mean square, to within sqrt(E0 / (E0 + 1e-5)).
      double ms = 0.0;
      const long T = (frame + 2L) * c.W / 2 - 1;
      for (long i = T - (c.W - 1); i <= T; ++i)
        if (i >= 0 && i < c.sigLength) ms += s[i] * s[i];
      ms /= c.W;
      EXPECT_NEAR(f.data.inputXR[0], ms * std::sqrt(ms / (ms + 1e-5)), 1e-12 * ms);
    }
  }
}

// Every sum over the same products in the same order, on the 2-lane and on
// the 4-lane code: tiles of 16 lags, the overlapping last tile, fewer lags
// than a tile, and values from subnormal to huge with signed zeros.
TEST(LagProducts, EveryCodePathAddsTheProductsInOrder) {
  computeSettings restore;
  const int lens[] = {200, 201, 1, 0, 37};
  const int lagCounts[] = {300, 16, 17, 15, 1, 47};
  std::vector<double> seg = testUtil::noise(600, 5, 1.0);
  for (std::size_t k = 0; k < seg.size(); ++k) {
    if (k % 7 == 0) seg[k] *= 1e150;
    if (k % 11 == 0) seg[k] *= 1e-310;  // subnormal products and sums
    if (k % 13 == 0) seg[k] = (k % 2) ? -0.0 : 0.0;
  }
  std::vector<bool> paths = {false};
  if (lanes::widest() == 4) paths.push_back(true);
  for (bool wide : paths) {
    lanes::setWidth(wide ? 4 : 2);
    for (int len : lens)
      for (int lags : lagCounts) {
        std::vector<double> expected(lags), got(lags, std::numeric_limits<double>::quiet_NaN());
        for (int L = 0; L < lags; ++L) {
          double acc = 0.0;
          for (int k = 0; k < len; ++k) acc += seg[k] * seg[k + L];
          expected[L] = acc;
        }
        lagProducts(seg.data(), len, lags, got.data());
        EXPECT_TRUE(sameBits(got, expected)) << (wide ? "4" : "2") << " lanes, len " << len << ", lags " << lags;
      }
  }
}

// Four interleaved segments give each the sums lagProducts gives it alone,
// bit for bit, on 2 lanes, 4 lanes and 4 lanes in 512-bit registers (where
// the processor has them): equal lengths, lengths one apart (odd windows),
// one segment far longer or empty, lag counts around the tiles of 6 and 16,
// and shortest lengths around the 16-step turns of the 512-bit code's
// register windows (17: none, 18: one and two steps, 32, 34). Rows past a
// segment's own reach hold NaN: no sum may read them.
TEST(LagProducts, FourInterleavedSegmentsMatchOneByOne) {
  computeSettings restore;
  struct Case {
    int len[4];
  };
  const Case cases[] = {{{200, 200, 200, 200}}, {{220, 221, 220, 221}}, {{1, 0, 37, 5}},
                        {{0, 0, 0, 0}},         {{3, 3, 3, 40}},         {{17, 17, 17, 17}},
                        {{18, 18, 18, 18}},     {{32, 32, 32, 32}},      {{34, 35, 34, 60}}};
  const int lagCounts[] = {300, 6, 7, 5, 1, 13, 15, 16, 17, 32, 47};
  std::vector<std::vector<double>> segs;
  for (int b = 0; b < 4; ++b) {
    std::vector<double> seg = testUtil::noise(600, 11 + b, 1.0);
    for (std::size_t k = 0; k < seg.size(); ++k) {
      if ((k + b) % 7 == 0) seg[k] *= 1e150;
      if ((k + b) % 11 == 0) seg[k] *= 1e-310;
      if ((k + b) % 13 == 0) seg[k] = (k % 2) ? -0.0 : 0.0;
    }
    segs.push_back(seg);
  }
  const std::vector<vectorPath> paths = vectorPaths();
  for (const vectorPath& path : paths) {
    lanes::setWidth(path.width);
    lanes::setUse512(path.use512);
    for (const Case& c : cases)
      for (int lags : lagCounts) {
        const int longest = *std::max_element(c.len, c.len + 4);
        const int rowsCount = std::max(longest + lags - 1, 1);
        std::vector<double> rows(4 * rowsCount, std::numeric_limits<double>::quiet_NaN());
        for (int b = 0; b < 4; ++b)
          for (int k = 0; k < c.len[b] + lags - 1; ++k) rows[4 * k + b] = segs[b][k];
        std::vector<double> got(4 * lags, std::numeric_limits<double>::quiet_NaN());
        lagProducts4(rows.data(), c.len, lags, got.data());
        for (int b = 0; b < 4; ++b) {
          std::vector<double> alone(lags), lane(lags);
          lagProducts(segs[b].data(), c.len[b], lags, alone.data());
          for (int L = 0; L < lags; ++L) lane[L] = got[4 * L + b];
          EXPECT_TRUE(sameBits(lane, alone)) << path.name << ", lengths " << c.len[0] << " "
                                             << c.len[1] << " " << c.len[2] << " " << c.len[3] << ", lags "
                                             << lags << ", segment " << b;
        }
      }
  }
}

// The records are the same bit for bit whatever the number of threads and
// the vector width, and the same as fftACF gives for each unit. 14 frames:
// frames are worked on four at a time, so the last group is partial; the
// last frame's second half lies beyond the signal.
TEST(ComputeFeature, SameRecordsForEveryThreadCountAndVectorWidth) {
  computeSettings restore;
  const int len = 2999, C = 20;
  std::vector<std::vector<double>> responses;
  for (int c = 0; c < C; ++c) {
    std::vector<double> x = testUtil::cosine(90.0 + 37.0 * c, 20000, len, 800.0);
    const std::vector<double> n = testUtil::noise(len, 100 + c, 50.0 * (c % 5));
    for (int i = 0; i < len; ++i) x[i] = (i > 150 * c) ? x[i] + n[i] : 0.0;  // later onsets upwards
    responses.push_back(x);
  }
  handBank hb(responses);
  struct Run {
    int threads;
    bool wide;
    bool use512;  // 512-bit registers where the processor has them
  };
  const Run runs[] = {{1, false, false}, {4, true, true}, {4, false, false},
                      {3, true, true},   {1, true, true}, {2, true, false}};
  std::vector<acfFeature> first;
  for (const Run& r : runs) {
    setThreadCount(r.threads);
    lanes::setWidth(r.wide ? 4 : 2);
    lanes::setUse512(r.use512);
    feature f(para(C));
    f.computeFeature(&hb.bank, len, 0);
    ASSERT_EQ(f.numFrame, 14);
    if (first.empty()) {
      first = f.corrLgm;
      for (int n : {0, 3, 4, 12, 13})
        for (int c : {0, 7, C - 1}) {
          f.fftACF(responses[c].data(), n);
          const std::vector<double> unit(f.data.inputXR.begin(), f.data.inputXR.begin() + f.max_delay);
          EXPECT_TRUE(sameBits(unit, first[n].acf[c])) << "frame " << n << " chan " << c;
        }
      continue;
    }
    for (int n = 0; n < f.numFrame; ++n) {
      const acfFeature& a = first[n];
      const acfFeature& b = f.corrLgm[n];
      for (int c = 0; c < C; ++c) {
        ASSERT_TRUE(sameBits(a.acf[c], b.acf[c])) << r.threads << " threads, frame " << n << " chan " << c;
        ASSERT_TRUE(sameBits(a.acfEv[c], b.acfEv[c])) << r.threads << " threads, frame " << n << " chan " << c;
      }
      ASSERT_TRUE(sameBits(a.cross, b.cross) && sameBits(a.crossEv, b.crossEv)) << r.threads << " threads " << n;
      ASSERT_TRUE(sameBits(a.zc, b.zc) && sameBits(a.zcEv, b.zcEv)) << r.threads << " threads " << n;
    }
  }
}

// At 22.05 kHz the blocks alternate between 220 and 221 samples: the
// frames worked on four at a time still hold the values fftACF gives each
// unit alone, on both widths, up to the last frame, which reaches past the
// signal.
TEST(ComputeFeature, OddWindowRecordsMatchUnitByUnit) {
  computeSettings restore;
  const int fs = 22050, len = 4000, C = 3;
  std::vector<std::vector<double>> responses;
  for (int c = 0; c < C; ++c) responses.push_back(testUtil::noise(len, 300 + c, 500.0 * (c + 1)));
  gammaToneFilterBank bank(para(C, fs).gtP);
  for (int c = 0; c < C; ++c) {
    bank.response[c] = responses[c];
    bank.memIndi[c] = 1;
  }
  bank.sigLength = len;
  std::vector<bool> paths = {false};
  if (lanes::widest() == 4) paths.push_back(true);
  for (bool wide : paths) {
    lanes::setWidth(wide ? 4 : 2);
    feature f(para(C, fs));
    f.computeFeature(&bank, len, 0);
    ASSERT_EQ(f.numFrame, 18);
    ASSERT_EQ(f.window, 441);
    for (int n = 0; n < f.numFrame; ++n)
      for (int c = 0; c < C; ++c) {
        f.fftACF(responses[c].data(), n);
        const std::vector<double> unit(f.data.inputXR.begin(), f.data.inputXR.begin() + f.max_delay);
        ASSERT_TRUE(sameBits(unit, f.corrLgm[n].acf[c])) << (wide ? "4" : "2") << " lanes, frame " << n
                                                          << " chan " << c;
      }
  }
}

TEST(FftAcf, FrameNAnalysesSamples200nTo200nPlus399) {
  std::vector<double> click(3000, 0.0);
  click[1000] = 1.0;
  handBank hb({click});
  feature f(para(1));
  f.computeFeature(&hb.bank, 3000, 0);
  ASSERT_EQ(f.numFrame, 15);
  for (int n = 0; n < f.numFrame; ++n) {
    const bool covers = 200 * n <= 1000 && 1000 <= 200 * n + 399;
    if (covers)
      EXPECT_GT(f.corrLgm[n].acf[0][0], 0.0) << n;
    else
      EXPECT_EQ(f.corrLgm[n].acf[0][0], 0.0) << n;
  }
}

TEST(ComputeFeature, ToneHasItsPeriodAtLag100) {
  gammaToneFilterBank bank(para(64).gtP);
  const std::vector<double> x = testUtil::cosine(200.0, 20000, 6000, 1000.0);
  int chan = 0;
  for (int c = 0; c < 64; ++c)
    if (std::fabs(bank.gf[c]->cf - 200.0) < std::fabs(bank.gf[chan]->cf - 200.0)) chan = c;
  bank.sigLength = 6000;
  for (int c = 0; c < 64; ++c) bank.filtering(x.data(), 6000, c);
  feature f(para(64));
  f.computeFeature(&bank, 6000, 0);
  ASSERT_EQ(f.numFrame, 30);
  for (int n : {10, 20}) {
    const acfFeature& rec = f.corrLgm[n];
    const std::vector<double>& a = rec.acf[chan];
    const std::vector<double>& ev = rec.acfEv[chan];
    EXPECT_GT(a[100] / a[0], 0.98) << n;
    EXPECT_EQ(findLocalPeak(a.data(), 0, 150, 0.0), 100) << n;
    EXPECT_NEAR(rec.zc[chan], 50.0, 1.0) << n;
    // The rectified tone's envelope repeats at the same period.
    EXPECT_GT(ev[100] / ev[0], 0.9) << n;
    EXPECT_NEAR(rec.zcEv[chan], 50.0, 2.0) << n;
    // Neighbouring channels dominated by the same tone correlate highly.
    EXPECT_GT(rec.cross[chan], 0.9) << n;
    EXPECT_EQ(rec.cross[63], 0.0);
    EXPECT_EQ(rec.crossEv[63], 0.0);
  }
}

TEST(ComputeFeature, DigitalSilenceGivesZerosAndNoNaN) {
  const int len = 6000;
  std::vector<double> zero(len, 0.0), tiny(len, 1e-160), faint(len, 0.0), burst(len, 0.0);
  for (int n = 0; n < len; ++n) {
    faint[n] = 1e-158 * std::cos(0.1 * n);  // subnormal energy, radicand still above 0
    if (n < 2000 || n >= 4000) burst[n] = 1000.0 * std::cos(2.0 * 3.141592653589793 * 180.0 * n / 20000);
  }
  handBank hb({zero, tiny, faint, burst});
  feature f(para(4));
  f.computeFeature(&hb.bank, len, 0);
  ASSERT_EQ(f.numFrame, 30);
  for (int n = 0; n < f.numFrame; ++n) {
    const acfFeature& rec = f.corrLgm[n];
    for (int c = 0; c < 4; ++c) {
      for (int lag = 0; lag < 300; ++lag) {
        ASSERT_TRUE(std::isfinite(rec.acf[c][lag])) << n << " " << c << " " << lag;
        ASSERT_TRUE(std::isfinite(rec.acfEv[c][lag])) << n << " " << c << " " << lag;
      }
      ASSERT_TRUE(std::isfinite(rec.cross[c]) && std::isfinite(rec.crossEv[c]));
      ASSERT_TRUE(std::isfinite(rec.zc[c]) && std::isfinite(rec.zcEv[c]));
    }
    // All-zero channel, and a channel whose E0 (1e-320) is so small that
    // the normaliser's radicand underflows: zeros at every lag.
    for (int c : {0, 1})
      for (int lag = 0; lag < 300; ++lag) {
        ASSERT_EQ(rec.acf[c][lag], 0.0) << n << " " << c << " " << lag;
        ASSERT_EQ(rec.acfEv[c][lag], 0.0) << n << " " << c << " " << lag;
      }
    EXPECT_EQ(rec.cross[0], 0.0);
    EXPECT_EQ(rec.zc[0], 600.0);  // no sign change: 2 max_delay
  }
  // The burst's silent stretch: frames whose window and lag extension lie
  // inside samples 2000..3999 are zero; the voiced frames are not.
  for (int n = 10; n <= 18; ++n)
    for (int lag = 0; lag < 300; ++lag) EXPECT_EQ(f.corrLgm[n].acf[3][lag], 0.0) << n << " " << lag;
  EXPECT_GT(f.corrLgm[5].acf[3][0], 1e5);
  EXPECT_GT(f.corrLgm[25].acf[3][0], 1e5);
}

// The normalisation runs two, four or eight lags per vector and the rest lag
// by lag; every path gives the same bits at the edges of its formula: a
// subnormal energy whose radicand is still above 0, one so small that the
// radicand underflows (0 at every lag), digital silence, a burst with
// silence between, and lag counts that leave 4 (300 lags at 20 kHz) or 2
// (330 lags at 22.05 kHz) lags after the last full 8-lag vector.
TEST(ComputeFeature, NormalisationSameBitsOnEveryVectorPathAtItsEdges) {
  computeSettings restore;
  setThreadCount(1);
  const std::vector<vectorPath> paths = vectorPaths();
  for (int fs : {20000, 22050}) {
    const int len = 6000;
    std::vector<double> zero(len, 0.0), tiny(len, 1e-160), faint(len, 0.0), burst(len, 0.0);
    for (int n = 0; n < len; ++n) {
      faint[n] = 1e-158 * std::cos(0.1 * n);
      if (n < 2000 || n >= 4000) burst[n] = 1000.0 * std::cos(2.0 * 3.141592653589793 * 180.0 * n / fs);
    }
    const std::vector<double> noisy = testUtil::noise(len, 41, 300.0);
    const std::vector<std::vector<double>> responses = {zero, tiny, faint, burst, noisy};
    gammaToneFilterBank bank(para(static_cast<int>(responses.size()), fs).gtP);
    for (size_t c = 0; c < responses.size(); ++c) {
      bank.response[c] = responses[c];
      bank.memIndi[c] = 1;
    }
    bank.sigLength = len;
    std::vector<acfFeature> first;
    for (const vectorPath& path : paths) {
      lanes::setWidth(path.width);
      lanes::setUse512(path.use512);
      feature f(para(static_cast<int>(responses.size()), fs));
      f.computeFeature(&bank, len, 0);
      ASSERT_EQ(f.max_delay, fs == 20000 ? 300 : 330);
      if (first.empty()) {
        first = f.corrLgm;
        continue;
      }
      for (int n = 0; n < f.numFrame; ++n)
        for (size_t c = 0; c < responses.size(); ++c) {
          ASSERT_TRUE(sameBits(first[n].acf[c], f.corrLgm[n].acf[c]))
              << path.name << ", " << fs << " Hz, frame " << n << " chan " << c;
          ASSERT_TRUE(sameBits(first[n].acfEv[c], f.corrLgm[n].acfEv[c]))
              << path.name << ", " << fs << " Hz, frame " << n << " chan " << c;
        }
    }
  }
}

// Units far below the loudest unit of the recording hold only transform
// rounding noise; from 250 dB (1e-25) down they count as digital silence. The loud
// tone sounds only in the first half, so the faint channels are the loudest
// of their frames in the second half and are still judged against it.
TEST(ComputeFeature, UnitsAt250DbBelowTheLoudestAreSilent) {
  const int len = 8000;
  const double twoPi = 2.0 * 3.141592653589793;
  auto tone = [&](double amplitude, int from, int to) {
    std::vector<double> x(len, 0.0);
    for (int n = from; n < to; ++n) x[n] = amplitude * std::cos(twoPi * 200.0 * n / 20000);
    return x;
  };
  // The lag-0 value is E0 sqrt(E0 / (E0 + 1e-5)), about E0^1.5 / sqrt(1e-5)
  // for tiny E0: against the loud tone's 5e5 the floor lies near an amplitude
  // of 7.6e-8.
  struct {
    double amplitude;  // against 1000 for the loud tone
    bool silent;
  } cases[] = {
      {3e-8, true},    // lag-0 value 1e-26 times the loudest
      {6e-8, true},    // 5e-26 times
      {1e-7, false},   // 2e-25 times: accurate values, kept as they are
      {1e-6, false},   // 7e-24 times
  };
  std::vector<std::vector<double>> responses = {tone(1000.0, 0, len / 2)};
  for (const auto& c : cases) responses.push_back(tone(c.amplitude, 0, len));
  handBank hb(responses);
  feature f(para(static_cast<int>(responses.size())));
  f.computeFeature(&hb.bank, len, 0);
  ASSERT_EQ(f.numFrame, 40);
  for (int n : {10, 30}) {
    const acfFeature& rec = f.corrLgm[n];
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
      const int c = static_cast<int>(k) + 1;
      const std::vector<double>& a = rec.acf[c];
      if (cases[k].silent) {
        EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](double v) { return v == 0.0; }))
            << "frame " << n << ", amplitude " << cases[k].amplitude;
        EXPECT_EQ(rec.zc[c], 600.0) << n;
      } else {
        EXPECT_GT(a[0], 0.0) << n;
        EXPECT_GT(a[100] / a[0], 0.98) << "frame " << n << ", amplitude " << cases[k].amplitude;
        EXPECT_NEAR(rec.zc[c], 50.0, 1.0) << n;
      }
    }
  }
}

TEST(ComputeCross, CorrelationOfNeighbouringAutocorrelations) {
  feature f(para(3));
  f.sigLength = 400;
  f.newFeature();
  ASSERT_EQ(f.numFrame, 2);
  acfFeature& rec = f.corrLgm[1];
  for (int l = 0; l < 300; ++l) {
    const double a = std::cos(0.07 * l) * std::exp(-0.01 * l) + 0.1;
    rec.acf[0][l] = a;
    rec.acf[1][l] = 3.0 * a;       // proportional
    rec.acf[2][l] = 3.0 * a + 5.0; // a constant added
    rec.acfEv[0][l] = a;
    rec.acfEv[1][l] = -a;          // opposite
    rec.acfEv[2][l] = 0.0;         // flat zero
  }
  f.computeCross(1);
  EXPECT_NEAR(rec.cross[0], 1.0, 1e-12);
  EXPECT_NEAR(rec.crossEv[0], -1.0, 1e-12);
  EXPECT_EQ(rec.crossEv[1], 0.0);  // a zero row correlates to 0, not NaN
  // The sums of products are not divided by the lag count, so an added
  // constant changes the value: check against the formula.
  double m1 = 0, m2 = 0, sab = 0, saa = 0, sbb = 0;
  for (int l = 0; l < 300; ++l) {
    const double a = rec.acf[1][l], b = rec.acf[2][l];
    m1 += a;
    m2 += b;
    sab += a * b;
    saa += a * a;
    sbb += b * b;
  }
  m1 /= 300;
  m2 /= 300;
  const double expected = (sab - m1 * m2) / std::sqrt((sbb - m2 * m2) * (saa - m1 * m1) + 1e-100);
  EXPECT_NEAR(rec.cross[1], expected, 1e-12);
  EXPECT_GT(std::fabs(rec.cross[1] - 1.0), 1e-3);
  EXPECT_EQ(rec.cross[2], 0.0);
  EXPECT_EQ(rec.crossEv[2], 0.0);

  // A single channel only writes its zero entries.
  feature one(para(1));
  one.sigLength = 400;
  one.newFeature();
  one.corrLgm[0].cross[0] = 9.0;
  one.corrLgm[0].crossEv[0] = 9.0;
  one.computeCross(0);
  EXPECT_EQ(one.corrLgm[0].cross[0], 0.0);
  EXPECT_EQ(one.corrLgm[0].crossEv[0], 0.0);
}

// Channels are correlated eight pairs at a time in 512-bit registers and
// four pairs at a time in 4-lane vectors where the processor allows: on every
// path, every pair (the groups of eight and of four, the pairs left over,
// 330 lags that are no multiple of 4 or 8) has the value of the formula in
// lag order. The channel counts leave each path its groups and leftovers:
// 7 (no group of eight), 9 (one group of eight and nothing else), 14 (eight,
// four and one) and 64 (the program's).
TEST(ComputeCross, EveryPairMatchesTheFormulaBitForBit) {
  computeSettings restore;
  const std::vector<vectorPath> paths = vectorPaths();
  for (int C : {7, 9, 14, 64}) {
    feature f(para(C, 22050));
    const int L = f.max_delay;
    ASSERT_EQ(L, 330);
    f.sigLength = 2000;
    f.newFeature();
    acfFeature& rec = f.corrLgm[1];
    for (int c = 0; c < C; ++c) {
      rec.acf[c] = testUtil::noise(L, 40 + c, 1.0 + c);
      rec.acfEv[c] = testUtil::noise(L, 80 + c, 1e-3);
    }
    auto formula = [L](const std::vector<double>& a, const std::vector<double>& b) {
      double sa = 0.0, sb = 0.0, sab = 0.0, saa = 0.0, sbb = 0.0;
      for (int l = 0; l < L; ++l) {
        sa += a[l];
        sb += b[l];
        sab += a[l] * b[l];
        saa += a[l] * a[l];
        sbb += b[l] * b[l];
      }
      const double m1 = sa / L, m2 = sb / L;
      return (sab - m1 * m2) / std::sqrt((sbb - m2 * m2) * (saa - m1 * m1) + 1e-100);
    };
    std::vector<double> expected(C, 0.0), expectedEv(C, 0.0);
    for (int c = 0; c + 1 < C; ++c) {
      expected[c] = formula(rec.acf[c], rec.acf[c + 1]);
      expectedEv[c] = formula(rec.acfEv[c], rec.acfEv[c + 1]);
    }
    for (const vectorPath& path : paths) {
      lanes::setWidth(path.width);
      lanes::setUse512(path.use512);
      std::fill(rec.cross.begin(), rec.cross.end(), 9.0);
      std::fill(rec.crossEv.begin(), rec.crossEv.end(), 9.0);
      f.computeCross(1);
      EXPECT_TRUE(sameBits(rec.cross, expected)) << path.name << ", " << C << " channels";
      EXPECT_TRUE(sameBits(rec.crossEv, expectedEv)) << path.name << ", " << C << " channels";
    }
  }
}

TEST(ComputeFeature, ProgressTextAndStorageLifecycle) {
  std::vector<std::vector<double>> responses(64, testUtil::noise(400, 3));
  handBank hb(responses);
  feature f(para(64));
  EXPECT_EQ(f.memIndiACF, 0);

  testing::internal::CaptureStdout();
  f.computeFeature(&hb.bank, 400, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Computing Envelope....\nAuto-correlation....\n");
  testing::internal::CaptureStdout();
  f.computeFeature(&hb.bank, 400, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // The envelopes are released once the features exist.
  EXPECT_EQ(f.memIndiACF, 1);
  for (int c = 0; c < 64; ++c) {
    EXPECT_EQ(f.memIndiEv[c], 0);
    EXPECT_TRUE(f.envelope[c].empty());
  }
  // A second signal replaces the first.
  const std::vector<double> first = f.corrLgm[1].acf[7];
  std::vector<std::vector<double>> longer(64, testUtil::noise(1000, 8));
  handBank hb2(longer);
  f.computeFeature(&hb2.bank, 1000, 0);
  EXPECT_EQ(f.numFrame, 5);
  EXPECT_EQ(f.corrLgm.size(), 5u);
  EXPECT_NE(f.corrLgm[1].acf[7], first);
  f.deleteFeature();
  EXPECT_EQ(f.memIndiACF, 0);
  EXPECT_TRUE(f.corrLgm.empty());
  f.deleteFeature();
  EXPECT_EQ(f.memIndiACF, 0);
}

}  // namespace
