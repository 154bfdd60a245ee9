// FIR filters: sizes of the filters the system builds, the taps behind the
// stored frequency response, block filtering against a direct convolution
// (zero delay, short and empty signals) and, bit for bit, against the block
// filtering written out plainly (each block transformed on its own by fft(),
// times the response, the inverse, divided by nFFT) for every filter the
// pipeline builds, filtering on several threads through one object, stretches
// of outputs against the whole signal bit for bit, the envelope band-pass
// response, the derivative designs and the Kaiser routines.
#include "filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "lanes.h"
#include "parallel.h"
#include "testUtil.h"
#include "tool.h"

namespace {

const double kPi = 3.141592653589793;

// The taps behind a filter's stored DFT (inverse transform of rValue, iValue).
std::vector<double> tapsOf(const filter& f) {
  std::vector<double> re = f.rValue, im = f.iValue;
  fft(re.data(), im.data(), f.nOrder, -1.0);
  for (double& v : re) v /= f.nFFT;
  return re;
}

// output[t] = sum_k tap[k] x[t + fLength/2 - k], zeros outside the signal.
double directConvolution(const std::vector<double>& taps, int fLength, const std::vector<double>& x, int t) {
  double acc = 0.0;
  for (int k = 0; k <= fLength; ++k) {
    const long i = static_cast<long>(t) + fLength / 2 - k;
    if (i >= 0 && i < static_cast<long>(x.size())) acc += taps[k] * x[i];
  }
  return acc;
}

double gainAt(const std::vector<double>& taps, int fLength, double freq, int fs) {
  std::complex<double> h(0.0, 0.0);
  for (int k = 0; k <= fLength; ++k) h += taps[k] * std::polar(1.0, -2.0 * kPi * freq * k / fs);
  return std::abs(h);
}

TEST(FilterDesign, LengthsOfTheSystemsFilters) {
  struct Case {
    double ws, wn, ts;
    int sampF, fLength, nFFT;
  };
  const Case cases[] = {
      {0.025, 0.02, 0.002, 20000, 1650, 8192},           // envelope band-pass (3.3/0.002 is just below 1650)
      {0.0, 0.004, 0.001, 20000, 3300, 16384},           // intensity low-pass
      {0.0, 18.0 / 400, 10.0 / 400, 400, 132, 1024},     // scale low-pass, t1 = 4, t2 = 14
      {0.0, 29.0 / 400, 9.0 / 400, 400, 148, 1024},      // t1 = 10, t2 = 19: 146.67 -> 147 -> 148
  };
  for (const Case& c : cases) {
    filter f(c.ws, c.wn, c.ts, c.sampF, 0);
    EXPECT_EQ(f.fLength, c.fLength);
    EXPECT_EQ(f.nFFT, c.nFFT);
    EXPECT_EQ(1 << f.nOrder, f.nFFT);
    EXPECT_EQ(f.fs, c.sampF);
    EXPECT_EQ(f.rValue.size(), static_cast<size_t>(c.nFFT));
  }
}

TEST(FilterDesign, DegenerateTransitionWidthsStillGiveAUsableFilter) {
  for (double ts : {100.0, 0.0, -0.5}) {
    filter f(0.0, 0.5, ts, 20000, 0);
    EXPECT_GE(f.fLength, 2) << ts;
    EXPECT_EQ(f.fLength % 2, 0) << ts;
    const std::vector<double> x = testUtil::noise(50, 9);
    std::vector<double> y(50, std::numeric_limits<double>::quiet_NaN());
    f.filtering(x.data(), y.data(), 50);
    for (double v : y) EXPECT_TRUE(std::isfinite(v)) << ts;
  }
}

TEST(FilterDesign, StoredResponseHoldsTheWindowedSincTaps) {
  struct Case {
    double ws, wn, ts;
  };
  const Case cases[] = {{0.0, 0.05, 0.01}, {0.025, 0.02, 0.002}, {0.3, 0.1, 0.02}};
  for (const Case& c : cases) {
    filter f(c.ws, c.wn, c.ts, 20000, 0);
    const std::vector<double> taps = tapsOf(f);
    for (int tim = 0; tim < f.nFFT; ++tim) {
      double expected = 0.0;
      if (tim <= f.fLength) {
        const double tau = tim - f.fLength / 2;
        expected = sinc(tau, c.wn) * hamming(2.0 * tim / f.fLength - 1.0);
        if (c.ws > 0) expected *= 2.0 * std::cos(kPi * c.ws * tau);
      }
      ASSERT_NEAR(taps[tim], expected, 1e-13) << c.ws << " tap " << tim;
    }
    // Linear phase: symmetric about the centre tap.
    for (int d = 1; d <= f.fLength / 2; ++d)
      EXPECT_NEAR(taps[f.fLength / 2 + d], taps[f.fLength / 2 - d], 1e-13);
    // The object keeps the taps themselves too.
    ASSERT_EQ(f.taps.size(), static_cast<size_t>(f.fLength + 1));
    for (int tim = 0; tim <= f.fLength; ++tim) ASSERT_NEAR(f.taps[tim], taps[tim], 1e-13) << tim;
  }
}

TEST(FilterApply, ImpulseReproducesTheTapsCentredOnIt) {
  filter f(0.025, 0.02, 0.002, 20000, 0);
  const std::vector<double> taps = tapsOf(f);
  const int len = 30000, t0 = 15000, half = f.fLength / 2;
  std::vector<double> x(len, 0.0), y(len, std::numeric_limits<double>::quiet_NaN());
  x[t0] = 1.0;
  f.filtering(x.data(), y.data(), len);
  for (int t = 0; t < len; ++t) {
    const int d = t - t0;
    const double expected = (d >= -half && d <= half) ? taps[half + d] : 0.0;
    ASSERT_NEAR(y[t], expected, 1e-14) << t;
  }
}

TEST(FilterApply, MatchesDirectConvolutionForLongShortAndEmptySignals) {
  filter f(0.025, 0.02, 0.002, 20000, 0);
  const std::vector<double> taps = tapsOf(f);
  for (int len : {20000, 100, 1}) {
    const std::vector<double> x = testUtil::noise(len, 77 + len, 1000.0);
    std::vector<double> y(len, std::numeric_limits<double>::quiet_NaN());
    f.filtering(x.data(), y.data(), len);
    const int step = len > 1000 ? 13 : 1;
    for (int t = 0; t < len; t += step)
      ASSERT_NEAR(y[t], directConvolution(taps, f.fLength, x, t), 1e-9) << len << " t " << t;
    // Around the block boundaries (hop 6542) every sample.
    for (int t = 6530; t < 6560 && t < len; ++t)
      ASSERT_NEAR(y[t], directConvolution(taps, f.fLength, x, t), 1e-9) << len << " t " << t;
  }
  // An empty signal writes nothing.
  double guard = -7.0;
  f.filtering(nullptr, &guard, 0);
  EXPECT_EQ(guard, -7.0);
  // The object filters further signals in turn with the same result.
  const std::vector<double> x = testUtil::noise(3000, 4);
  std::vector<double> y1(3000), y2(3000);
  f.filtering(x.data(), y1.data(), 3000);
  f.filtering(x.data(), y2.data(), 3000);
  EXPECT_EQ(y1, y2);
}

// Whether two values have the same bits (so +0 and -0 differ).
bool sameBits(double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The block filtering written out plainly: the response is the fft() of the
// taps; block m holds the samples m hop - fLength .. m hop - fLength + nFFT - 1
// (zeros outside the signal) with imaginary parts 0, and is transformed on
// its own, multiplied bin by bin by the response, transformed back and
// divided by nFFT; its values fLength.. are the outputs from
// m hop - fLength / 2 on.
std::vector<double> byDefinition(const filter& f, const std::vector<double>& x) {
  const int len = static_cast<int>(x.size()), nFFT = f.nFFT, fLength = f.fLength;
  std::vector<double> hr(nFFT, 0.0), hi(nFFT, 0.0);
  for (int k = 0; k <= fLength; ++k) hr[k] = f.taps[k];
  fft(hr.data(), hi.data(), f.nOrder, 1.0);
  const int hop = nFFT - fLength;
  const int nB = static_cast<int>(std::ceil(static_cast<double>(len + fLength) / hop));
  std::vector<double> y(len);
  for (int m = 0; m < nB; ++m) {
    std::vector<double> re(nFFT), im(nFFT, 0.0);
    for (int n = 0; n < nFFT; ++n) {
      const long i = static_cast<long>(m) * hop + n - fLength;
      re[n] = (i >= 0 && i < len) ? x[i] : 0.0;
    }
    fft(re.data(), im.data(), f.nOrder, 1.0);
    for (int n = 0; n < nFFT; ++n) {
      const double r = re[n] * hr[n] - im[n] * hi[n];
      im[n] = re[n] * hi[n] + im[n] * hr[n];
      re[n] = r;
    }
    fft(re.data(), im.data(), f.nOrder, -1.0);
    for (int n = fLength; n < nFFT; ++n) {
      const long t = static_cast<long>(m) * hop + n - (3 * fLength) / 2;
      if (t >= 0 && t < len) y[t] = re[n] / nFFT;
    }
  }
  return y;
}

// Every filter the pipeline builds (the envelope band-pass at 20 kHz, the
// intensity low-pass at 20 kHz, the smoothing low-passes at 400 Hz, of both
// lengths), on signals of no samples, of one, shorter than a block, of
// exactly one and two hops, of several blocks ending inside one, made of
// noise, of a rectified tone (runs of +0) and of noise with stretches of
// exact zeros of both signs: the object's own buffers, the caller's buffers
// and the whole range give the plain block filtering's values bit for bit,
// on two lanes and on the widest the processor has.
TEST(FilterApply, EqualsThePlainBlockFilteringBitForBit) {
  struct Case {
    const char* what;
    double ws, wn, ts;
    int sampF;
  };
  const Case cases[] = {
      {"envelope band-pass", 0.025, 0.02, 0.002, 20000},
      {"intensity low-pass", 0.0, 0.004, 0.001, 20000},
      {"smoothing low-pass 4-14 Hz", 0.0, 18.0 / 400, 10.0 / 400, 400},
      {"smoothing low-pass 10-19 Hz", 0.0, 29.0 / 400, 9.0 / 400, 400},
  };
  for (const Case& c : cases) {
    filter f(c.ws, c.wn, c.ts, c.sampF, 0);
    const int hop = f.nFFT - f.fLength;
    std::vector<double> hr(f.nFFT, 0.0), hi(f.nFFT, 0.0);
    for (int k = 0; k <= f.fLength; ++k) hr[k] = f.taps[k];
    fft(hr.data(), hi.data(), f.nOrder, 1.0);
    for (int n = 0; n < f.nFFT; ++n)
      ASSERT_TRUE(sameBits(f.rValue[n], hr[n]) && sameBits(f.iValue[n], hi[n])) << c.what << " bin " << n;
    const int lengths[] = {0, 1, hop / 3, hop, 2 * hop, 3 * hop + hop / 2 + 17};
    for (int len : lengths) {
      for (int kind = 0; kind < 3; ++kind) {
        std::vector<double> x = testUtil::noise(len, 900 + len + kind, 1000.0);
        for (int i = 0; i < len; ++i) {
          if (kind == 1) x[i] = std::max(0.0, 800.0 * std::sin(0.047 * i) + 0.3 * x[i]);
          if (kind == 2 && (i % 5 == 0 || (i / 300) % 4 == 1)) x[i] = (i % 2) ? -0.0 : 0.0;
        }
        const std::vector<double> want = byDefinition(f, x);
        // Width 8: four lanes with the transforms in 512-bit registers.
        for (int width : {2, 4, 8}) {
          lanes::setWidth(width == 2 ? 2 : 4);
          lanes::setUse512(width == 8);
          std::vector<double> own(len, -1.0), theirs(len, -1.0), range(len, -1.0), work;
          f.filtering(x.data(), own.data(), len);
          f.filtering(x.data(), theirs.data(), len, work);
          f.filterRange(sampleView::whole(x.data(), len), 0, len, range.data(), work);
          for (int t = 0; t < len; ++t) {
            ASSERT_TRUE(sameBits(own[t], want[t]))
                << c.what << ", length " << len << ", kind " << kind << ", width " << width << ", t " << t
                << ": " << own[t] << " against " << want[t];
            ASSERT_TRUE(sameBits(theirs[t], want[t]) && sameBits(range[t], want[t]))
                << c.what << ", length " << len << ", kind " << kind << ", width " << width << ", t " << t;
          }
        }
      }
    }
  }
  lanes::setWidth(4);
  lanes::setUse512(true);
}

// Signals of several blocks, of one block, shorter than the filter, of one
// sample and empty, filtered through one object by several threads at once,
// each with buffers of its own (first too short, then reused): every thread
// gets the bits of the object's own buffers.
TEST(FilterApply, EveryThreadWithItsOwnBuffersGetsTheSameValues) {
  const filter f(0.025, 0.02, 0.002, 20000, 0);
  const int lengths[] = {30000, 6542, 1000, 1, 0, 20000, 7000, 3, 13085};
  std::vector<std::vector<double>> x, want;
  filter g(0.025, 0.02, 0.002, 20000, 0);
  for (int len : lengths) {
    x.push_back(testUtil::noise(len, 500 + len, 1000.0));
    want.emplace_back(len, -1.0);
    g.filtering(x.back().data(), want.back().data(), len);
  }
  const int threadsBefore = threadCount();
  for (int threads : {1, 3, 8}) {
    setThreadCount(threads);
    std::vector<std::vector<double>> work(threads, std::vector<double>(5, 0.0));
    std::vector<std::vector<double>> y(x.size());
    parallelFor(0, static_cast<int>(x.size()), [&](int s, int worker) {
      y[s].assign(x[s].size(), -1.0);
      f.filtering(x[s].data(), y[s].data(), static_cast<int>(x[s].size()), work[worker]);
    });
    for (size_t s = 0; s < x.size(); ++s) EXPECT_EQ(y[s], want[s]) << threads << " threads, length " << lengths[s];
  }
  setThreadCount(threadsBefore);
}

// Any stretch of outputs, from a view holding only the samples rangeNeeds
// names, has the bits of the whole signal's filtering: stretches within one
// block, a whole block, across two and across several blocks, at the
// signal's ends, and the whole. The held samples sit between NaNs, so a read
// outside them shows.
TEST(FilterApply, AnyRangeGivesTheWholeSignalsBits) {
  struct Case {
    const char* what;
    long long from, to;
  };
  filter f(0.025, 0.02, 0.002, 20000, 0);
  const long long hop = f.nFFT - f.fLength, half = f.fLength / 2;  // block m starts at m hop - half
  const int len = 60000;                                             // blocks 0..9
  const Case cases[] = {
      {"first sample", 0, 1},
      {"within block 0", 100, 900},
      {"within block 1", hop - half + 300, hop - half + 700},
      {"block 1 whole", hop - half, 2 * hop - half},
      {"within block 2", 2 * hop - half + 10, 2 * hop - half + 20},
      {"across blocks 0 and 1", hop - half - 3, hop - half + 3},
      {"across blocks 1 and 2", 2 * hop - half - 3, 2 * hop - half + 3},
      {"blocks 3 to 6", 3 * hop - half + 1, 6 * hop},
      {"last block", 9 * hop - half + 1, len},
      {"last sample", len - 1, len},
      {"whole", 0, len},
  };
  const std::vector<double> x = testUtil::noise(len, 31, 1000.0);
  std::vector<double> whole(len);
  f.filtering(x.data(), whole.data(), len);
  std::vector<double> work;
  for (const Case& c : cases) {
    long long first, end;
    f.rangeNeeds(c.from, c.to, &first, &end);
    first = std::max(0LL, first);
    end = std::min<long long>(len, end);
    ASSERT_LE(first, c.from) << c.what;
    ASSERT_GE(end, c.to) << c.what;
    const long long pad = f.nFFT;
    std::vector<double> held(end - first + 2 * pad, std::numeric_limits<double>::quiet_NaN());
    std::copy(x.begin() + first, x.begin() + end, held.begin() + pad);
    std::vector<double> y(c.to - c.from, -1.0);
    f.filterRange(sampleView{held.data() + pad, first, end, len}, c.from, c.to, y.data(), work);
    for (long long t = c.from; t < c.to; ++t)
      ASSERT_EQ(y[t - c.from], whole[t]) << c.what << " t " << t;
  }
}

TEST(FilterDesign, EnvelopeBandPassHasItsHalfAmplitudePointsAt50And450Hz) {
  filter f(0.025, 0.02, 0.002, 20000, 0);
  const std::vector<double> taps = tapsOf(f);
  EXPECT_NEAR(gainAt(taps, f.fLength, 50.0, 20000), 0.5, 0.01);
  EXPECT_NEAR(gainAt(taps, f.fLength, 450.0, 20000), 0.5, 0.01);
  for (double freq : {75.0, 120.0, 250.0, 400.0, 425.0})
    EXPECT_NEAR(gainAt(taps, f.fLength, freq, 20000), 1.0, 0.01) << freq;
  for (double freq : {0.0, 10.0, 25.0, 475.0, 600.0, 2000.0})
    EXPECT_LT(gainAt(taps, f.fLength, freq, 20000), 0.01) << freq;
}

TEST(FilterDesign, DerivativeDesignsDifferentiateInTime) {
  struct Case {
    double ws, wn, freq;
  };
  // A low-pass and a band-pass prototype, each with a tone in its pass band.
  const Case cases[] = {{0.0, 0.05, 100.0}, {0.05, 0.02, 500.0}};
  for (const Case& c : cases) {
    const double omega = 2.0 * kPi * c.freq;
    const std::vector<double> x = testUtil::cosine(c.freq, 20000, 8000, 1.0, -kPi / 2);  // sin
    filter d1(c.ws, c.wn, 0.005, 20000, 1), d2(c.ws, c.wn, 0.005, 20000, 2);
    std::vector<double> y1(8000), y2(8000);
    d1.filtering(x.data(), y1.data(), 8000);
    d2.filtering(x.data(), y2.data(), 8000);
    for (int n = 2000; n < 6000; n += 37) {
      const double ph = omega * n / 20000;
      EXPECT_NEAR(y1[n], omega * std::cos(ph), 0.005 * omega) << c.freq << " " << n;
      EXPECT_NEAR(y2[n], -omega * omega * std::sin(ph), 0.005 * omega * omega) << c.freq << " " << n;
    }
  }
}

TEST(FilterDesign, KaiserParametersAndTaps) {
  struct Case {
    double delta, transBw, beta;
    int fLength;
  };
  const Case cases[] = {
      {0.1, 0.1, 0.0, 10},        // A = 20: no shaping; L = 8.39 -> 9 -> 10
      {0.01, 0.1, 3.395891, 24},   // A = 40; L = 22.32 -> 23 -> 24
      {0.001, 0.05, 5.65326, 74}, // A = 60; L = 72.49 -> 73 -> 74
  };
  filter f(0.0, 0.2, 0.01, 20000, 0);
  for (const Case& c : cases) {
    f.kaiserPara(c.delta, c.transBw);
    EXPECT_NEAR(f.beta, c.beta, 1e-5) << c.delta;
    EXPECT_EQ(f.fLength, c.fLength) << c.delta;

    f.kaiserLowPass(0.2);
    const int half = f.fLength / 2;
    double total = 0.0;
    for (int k = 0; k <= f.fLength; ++k) total += f.rValue[k];
    EXPECT_NEAR(total, 1.0, 1e-12);
    for (int d = 1; d <= half; ++d) {
      EXPECT_NEAR(f.rValue[half + d], f.rValue[half - d], 1e-15);
      EXPECT_LT(f.rValue[half + d], f.rValue[half]);
    }

    // The differentiating low-pass is odd; a long, well tapered one has unit
    // slope gain (a ramp x[n] = n comes out as 1).
    f.diffKaiserLowPass(0.2);
    double slope = 0.0;
    for (int d = -half; d <= half; ++d) {
      EXPECT_NEAR(f.rValue[half + d], -f.rValue[half - d], 1e-12);
      slope += -d * f.rValue[half + d];
    }
    if (f.fLength >= 50) {
      EXPECT_NEAR(slope, 1.0, 0.02) << c.delta;
    }
  }
}

}  // namespace
