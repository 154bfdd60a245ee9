// Numeric toolkit: FFT against a direct DFT and its own inverse, the kernels
// against their closed forms and numerical derivatives, and the search helpers
// on small hand-checked inputs.
#include "tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "lanes.h"
#include "testUtil.h"

namespace {

const double kPi = 3.141592653589793;

TEST(Fft, ImpulseGivesFlatSpectrumAndRoundTripScalesByLength) {
  std::vector<double> re(8, 0.0), im(8, 0.0);
  re[0] = 1.0;
  fft(re.data(), im.data(), 3, 1.0);
  for (int k = 0; k < 8; ++k) {
    EXPECT_DOUBLE_EQ(re[k], 1.0);
    EXPECT_DOUBLE_EQ(im[k], 0.0);
  }
  fft(re.data(), im.data(), 3, -1.0);
  EXPECT_NEAR(re[0], 8.0, 1e-12);
  for (int k = 1; k < 8; ++k) EXPECT_NEAR(re[k], 0.0, 1e-12);
}

TEST(Fft, ForwardMatchesDirectDftAndInverseRestoresInput) {
  for (int order : {1, 2, 5, 10}) {
    const int len = 1 << order;
    std::vector<double> re = testUtil::noise(len, 11 + order), im = testUtil::noise(len, 97 + order);
    const std::vector<double> re0 = re, im0 = im;
    fft(re.data(), im.data(), order, 1.0);
    for (int k = 0; k < len; k += (len > 64 ? 37 : 1)) {
      std::complex<double> acc(0.0, 0.0);
      for (int n = 0; n < len; ++n)
        acc += std::complex<double>(re0[n], im0[n]) * std::polar(1.0, -2.0 * kPi * k * n / len);
      EXPECT_NEAR(re[k], acc.real(), 1e-9 * len) << "order " << order << " bin " << k;
      EXPECT_NEAR(im[k], acc.imag(), 1e-9 * len) << "order " << order << " bin " << k;
    }
    fft(re.data(), im.data(), order, -1.0);
    for (int n = 0; n < len; ++n) {
      EXPECT_NEAR(re[n] / len, re0[n], 1e-9);
      EXPECT_NEAR(im[n] / len, im0[n], 1e-9);
    }
  }
}

// Whether two values have the same bits (so +0 and -0 differ).
bool sameBits(double a, double b) {
  std::uint64_t x, y;
  std::memcpy(&x, &a, sizeof x);
  std::memcpy(&y, &b, sizeof y);
  return x == y;
}

// The plan against fft() bit for bit, on two lanes, on four and on four in
// 512-bit registers (width 8, where the processor has them), for every order up to the largest block the filters use
// (16384 points): complex noise, and a real signal with exact zeros of
// both signs in it (the filters' blocks, whose imaginary parts are +0),
// through transform(), through butterflies() on input loaded in bit-reversed
// order and through transformInto() (which leaves its source alone).
TEST(Fft, PlanIsBitIdenticalToPlainTransform) {
  for (int width : {2, 4, 8}) {
    lanes::setWidth(width == 2 ? 2 : 4);
    lanes::setUse512(width == 8);
    for (int order = 0; order <= 14; ++order) {
      const int len = 1 << order;
      fftPlan plan(order);
      EXPECT_EQ(plan.length(), len);
      for (int real = 0; real < 2; ++real) {
        std::vector<double> re = testUtil::noise(len, 3 * order + 1), im = testUtil::noise(len, 5 * order + 2);
        if (real) {
          for (int n = 0; n < len; ++n) {
            im[n] = 0.0;
            if (n % 7 == 3 || (n > len / 2 && n < len / 2 + 40)) re[n] = (n % 2) ? -0.0 : 0.0;
          }
        }
        for (double direct : {1.0, -1.0}) {
          std::vector<double> r1 = re, i1 = im, r2 = re, i2 = im, r3(len), i3(len);
          fft(r1.data(), i1.data(), order, direct);
          plan.transform(r2.data(), i2.data(), direct);
          for (int n = 0; n < len; ++n) {
            r3[n] = re[plan.reversed(n)];
            i3[n] = im[plan.reversed(n)];
          }
          plan.butterflies(r3.data(), i3.data(), direct);
          // Out of place, the real signal also without its imaginary parts.
          std::vector<double> r4(len, -1.0), i4(len, -1.0);
          const std::vector<double> srcR = re, srcI = im;
          plan.transformInto(srcR.data(), real ? nullptr : srcI.data(), r4.data(), i4.data(), direct);
          ASSERT_EQ(srcR, re);
          ASSERT_EQ(srcI, im);
          for (int n = 0; n < len; ++n) {
            SCOPED_TRACE("width " + std::to_string(width) + " order " + std::to_string(order) + " real " +
                         std::to_string(real) + " direct " + std::to_string(direct) + " n " + std::to_string(n));
            ASSERT_TRUE(sameBits(r1[n], r2[n]) && sameBits(i1[n], i2[n])) << r1[n] << " " << r2[n];
            ASSERT_TRUE(sameBits(r1[n], r3[n]) && sameBits(i1[n], i3[n])) << r1[n] << " " << r3[n];
            ASSERT_TRUE(sameBits(r1[n], r4[n]) && sameBits(i1[n], i4[n])) << r1[n] << " " << r4[n];
          }
        }
      }
    }
  }
  lanes::setWidth(4);
  lanes::setUse512(true);
}

TEST(Kernels, SincAndDerivatives) {
  EXPECT_DOUBLE_EQ(sinc(0.0, 0.25), 0.25);
  EXPECT_NEAR(sinc(2.0, 0.25), std::sin(kPi * 0.5) / (2.0 * kPi), 1e-15);
  EXPECT_DOUBLE_EQ(sincDiffOne(0.0, 0.3), 0.0);
  // The value at 0 is the limit of the general formula.
  EXPECT_NEAR(sincDiffTwo(1e-3, 0.3), sincDiffTwo(0.0, 0.3), 1e-5);
  // Derivatives against central differences away from 0.
  const double h = 1e-4;
  for (double t : {-7.5, -1.3, 0.6, 2.0, 11.25}) {
    for (double w : {0.02, 0.3, 0.9}) {
      const double d1 = (sinc(t + h, w) - sinc(t - h, w)) / (2 * h);
      const double d2 = (sincDiffOne(t + h, w) - sincDiffOne(t - h, w)) / (2 * h);
      EXPECT_NEAR(sincDiffOne(t, w), d1, 1e-6) << t << " " << w;
      EXPECT_NEAR(sincDiffTwo(t, w), d2, 1e-6) << t << " " << w;
    }
  }
}

TEST(Kernels, HammingAndDerivatives) {
  EXPECT_DOUBLE_EQ(hamming(0.0), 1.0);
  EXPECT_NEAR(hamming(1.0), 0.08, 1e-15);
  EXPECT_NEAR(hamming(-1.0), 0.08, 1e-15);
  const double h = 1e-5;
  for (double x : {-0.9, -0.25, 0.0, 0.4, 0.75}) {
    EXPECT_NEAR(hammingDiffOne(x), (hamming(x + h) - hamming(x - h)) / (2 * h), 1e-8);
    EXPECT_NEAR(hammingDiffTwo(x), (hammingDiffOne(x + h) - hammingDiffOne(x - h)) / (2 * h), 1e-7);
  }
}

TEST(Kernels, BesselFunctionsMatchTabulatedValues) {
  struct Case {
    double x, i0, i1;
  };
  const Case cases[] = {
      {0.0, 1.0, 0.0},
      {1.0, 1.2660658777520082, 0.5651591039924851},
      {3.0, 4.880792585865024, 3.953370217402609},
      {3.75, 9.118945860844565, 7.780015229824416},  // first point of the large-argument branch
      {5.0, 27.239871823604442, 24.335642142450524},
      {10.0, 2815.716628466254, 2670.988303701255},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(bessi0(c.x), c.i0, 1e-6 * c.i0) << c.x;
    EXPECT_NEAR(bessi1(c.x), c.i1, 1e-6 * std::fmax(c.i1, 1.0)) << c.x;
    EXPECT_DOUBLE_EQ(bessi0(-c.x), bessi0(c.x));
    EXPECT_DOUBLE_EQ(bessi1(-c.x), -bessi1(c.x));
  }
}

TEST(Kernels, SigmoidIsHyperbolicTangent) {
  EXPECT_DOUBLE_EQ(sigmoid(0.0), 0.0);
  for (double x : {-3.0, -0.5, 0.1, 1.0, 2.5}) EXPECT_NEAR(sigmoid(x), std::tanh(x), 1e-15);
  EXPECT_DOUBLE_EQ(sigmoid(50.0), 1.0);
  EXPECT_DOUBLE_EQ(sigmoid(-50.0), -1.0);
  EXPECT_DOUBLE_EQ(sigmoid(-1000.0), -1.0);  // exp overflows to infinity: still -1
}

namespace {

// Arguments for exp: a fine grid across the networks' range, random values
// over the whole table range, the points where the nearest multiple of
// ln 2 / 128 changes (where the reduced argument is largest) with their
// neighbours, the ends of the range and the fallback beyond them.
std::vector<double> expArguments() {
  std::vector<double> x;
  for (int i = -70000; i <= 70000; i++) x.push_back(i * 0.01 + i * 1e-9);
  unsigned long long state = 12345;
  for (int i = 0; i < 200000; i++) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    x.push_back(-700.0 + 1400.0 * static_cast<double>(state >> 11) / 9007199254740992.0);
  }
  const double step = std::log(2.0) / 128;
  for (int j = -1500; j <= 1500; j++)
    for (double at : {(j + 0.5) * step, j * step}) {
      x.push_back(at);
      x.push_back(std::nextafter(at, HUGE_VAL));
      x.push_back(std::nextafter(at, -HUGE_VAL));
    }
  for (int k = -20; k <= 20; k++)
    for (double d : {-0.5, 0.5}) x.push_back((k + d) * std::log(2.0));
  for (double v : {0.0, -0.0, 1e-300, -1e-300, 5e-324, 699.99, -699.99, 700.0, -700.0,
                   std::nextafter(700.0, 0.0), std::nextafter(-700.0, 0.0)})
    x.push_back(v);
  const double outside[] = {std::nextafter(700.0, HUGE_VAL), std::nextafter(-700.0, -HUGE_VAL),
                            700.5, -700.5, 710.0, -746.0, 1e308, HUGE_VAL, -HUGE_VAL};
  x.insert(x.end(), std::begin(outside), std::end(outside));
  x.push_back(std::nan(""));
  return x;
}

// |got - want| in units of the last place of the double nearest to want, the
// unit on got's side of it (the smaller one below a power of two).
double ulpsFrom(double got, long double want) {
  const double w = static_cast<double>(want);
  const double unit = got >= w ? std::nextafter(w, HUGE_VAL) - w : w - std::nextafter(w, -HUGE_VAL);
  return static_cast<double>(std::fabs(static_cast<long double>(got) - want) / unit);
}

}  // namespace

TEST(Kernels, PolyExpIsExpWithinAnUlpTheSameInEveryWidth) {
  const std::vector<double> x = expArguments();
  double worstStd = 0, worstExact = 0;
  for (double v : x) {
    const double want = std::exp(v), got = polyExp(v);
    if (std::isnan(v)) {
      EXPECT_TRUE(std::isnan(got));
    } else if (!(std::fabs(v) <= 700.0)) {
      EXPECT_EQ(got, want) << v;
    } else {
      worstStd = std::max(worstStd, ulpsFrom(got, want));
      worstExact = std::max(worstExact, ulpsFrom(got, expl(static_cast<long double>(v))));
    }
  }
  EXPECT_LE(worstStd, 1.0) << "largest distance from std::exp in units of the last place";
  // Against the exact value (long double, 11 more bits, where the platform
  // has them): the final rounding's half unit and a few hundredths.
  if (std::numeric_limits<long double>::digits >= 64) {
    EXPECT_LE(worstExact, 0.52) << "largest error in units of the last place";
  }
  // Many at once: the same bits as one at a time, in both vector widths and
  // for every length (so that every lane and every remainder is used), also
  // when the arguments do not start at a vector's alignment.
  for (int width : {2, 4}) {
    lanes::setWidth(width);
    for (int n : {0, 1, 3, 4, 5, 7, 15, 16, 17, 64, 320, static_cast<int>(x.size()) - 1})
      for (int shift : {0, 1}) {
        const int first = static_cast<int>(x.size()) - n - shift;
        std::vector<double> y(n + 1);
        polyExpMany(x.data() + first, y.data() + shift, n);
        for (int i = 0; i < n; i++) {
          const double one = polyExp(x[first + i]);
          ASSERT_TRUE(std::memcmp(&y[shift + i], &one, sizeof one) == 0)
              << "width " << width << " n " << n << " value " << x[first + i];
        }
      }
    // In place, as the networks call it.
    std::vector<double> y = x;
    polyExpMany(y.data(), y.data(), static_cast<int>(y.size()));
    for (std::size_t i = 0; i < x.size(); i++) {
      const double one = polyExp(x[i]);
      ASSERT_TRUE(std::memcmp(&y[i], &one, sizeof one) == 0) << "in place, width " << width;
    }
  }
  lanes::setWidth(4);
}

TEST(ZeroCross, HandCheckedSequences) {
  struct Case {
    std::vector<double> x;
    double expected;
  };
  const Case cases[] = {
      {{1, 1, -1, -1, 1, 1, -1, -1, 1}, 2.0},  // crossings 2,4,6,8: set at the third
      {{1, 1, -1, -1, 1}, 8.0 / 3.0},          // two crossings: 2 ep / 3
      {{1, 2, 3}, 6.0},                        // none: 2 sLen
      {{0, -1, 1}, 4.0 / 3.0},                 // zero first sample counts positive
      {{1, -1, 1, 1, -1}, 1.5},                // crossings 1,2,4: (4 - 1) / 2
      {{1, 1, 1, -1, -1, -1, 1, 1, 1, 1, -1, -1}, 3.5},  // crossings 3,6,10: a real mean
      {{1, 0, 0, -1, 0, 1, 1}, 10.0 / 3.0},    // zeros never cross nor flip
      {{1, -1, 1, -1, 1, -1, 1, -1, -1, -1, 1}, 1.0},  // 8 crossings, value at the 7th
      {{1, 1, 1, -1, -1, -1, -1, 1, 1, 1, 1, -1, -1}, 4.0},  // (11 - 3) / 2
      {{5.0}, 2.0},                            // one sample
  };
  for (const Case& c : cases)
    EXPECT_NEAR(zeroCross(c.x.data(), static_cast<int>(c.x.size())), c.expected, 1e-12);
}

// The definition taken sample by sample: the sign state flips at each
// sample of the other strict sign; 0 and NaN leave it as it was.
double zeroCrossDefinition(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  double sign = (n > 0 && x[0] < 0.0) ? -1.0 : 1.0;
  int nCross = -1, sp = 0, ep = 0;
  double zC = 2.0 * n;
  for (int i = 1; i < n; ++i)
    if (x[i] * sign < 0.0) {
      ++nCross;
      (nCross == 0 ? sp : ep) = i;
      sign = -sign;
      if (nCross > 0 && nCross % 2 == 0) zC = static_cast<double>(ep - sp) / nCross;
    }
  return nCross == 1 ? 2.0 * ep / 3.0 : zC;
}

// The crossings found by sign bits, four samples at a time, against the
// definition, bit for bit, at both widths: lengths around the 64-sample
// words and the four-sample steps, autocorrelation-like cosines of short
// and long periods, random signs, and the samples that must send the
// computation back to the definition (0, -0, NaN) or that only look alike
// (-0 first, infinities).
TEST(ZeroCross, SignBitsGiveTheDefinitionsValue) {
  std::uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0;
  };
  std::vector<std::vector<double>> inputs;
  const int lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 63, 64, 65, 66, 127, 128, 129, 300, 1024, 1025};
  for (int n : lengths) {
    for (double period : {2.3, 5.0, 37.0, 140.0, 900.0}) {
      std::vector<double> x(n);
      for (int i = 0; i < n; ++i) x[i] = std::cos(2.0 * kPi * i / period) * std::exp(-0.002 * i);
      inputs.push_back(x);
    }
    std::vector<double> r(n);
    for (double& v : r) v = next() - 0.5;
    inputs.push_back(r);
    if (n >= 2) {
      // Exactly two crossings, and one, placed on a word's edge when it has one.
      std::vector<double> two(n, 1.0), one(n, 1.0);
      const int a = std::min(n - 1, 63), b = std::min(n - 1, 64);
      for (int i = a; i < b; ++i) two[i] = -1.0;
      if (a == b) two[a] = -1.0;
      for (int i = a; i < n; ++i) one[i] = -1.0;
      inputs.push_back(two);
      inputs.push_back(one);
    }
  }
  // Special samples at chosen places in a 300-sample cosine.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Special {
    int at;
    double value;
  };
  const Special specials[] = {{0, 0.0},   {0, -0.0},  {0, -1.0}, {0, nan},  {1, 0.0},
                              {63, -0.0}, {64, 0.0},  {65, nan}, {150, inf}, {151, -inf},
                              {299, 0.0}, {299, -0.0}, {3, -nan}};
  for (const Special& sp : specials) {
    std::vector<double> x(300);
    for (int i = 0; i < 300; ++i) x[i] = std::cos(2.0 * kPi * i / 11.0);
    x[sp.at] = sp.value;
    inputs.push_back(x);
  }
  // A silent unit's autocorrelation.
  inputs.push_back(std::vector<double>(300, 0.0));
  for (int width : {2, 4}) {
    lanes::setWidth(width);
    for (size_t k = 0; k < inputs.size(); ++k) {
      const std::vector<double>& x = inputs[k];
      const double want = zeroCrossDefinition(x);
      const double got = zeroCross(x.data(), static_cast<int>(x.size()));
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "input " << k << ", " << x.size() << " samples, width "
                                       << width << ": " << got << " instead of " << want;
    }
  }
  lanes::setWidth(4);
}

TEST(LocalExtrema, PeakAndValleySearch) {
  const std::vector<double> x = {0, 3, 1, 5, 2, 5, 0};
  EXPECT_EQ(findLocalPeak(x.data(), 0, 6, 1.0), 3);  // the equal peak at 5 does not replace it
  EXPECT_EQ(findLocalPeak(x.data(), 0, 6, 6.0), 0);  // none above theta
  EXPECT_EQ(findLocalPeak(x.data(), 1, 6, 1.0), 3);  // p1 itself is not a candidate
  EXPECT_EQ(findLocalPeak(x.data(), 0, 3, 1.0), 1);  // p2 is read but not a candidate
  EXPECT_EQ(findLocalPeak(x.data(), 0, 6, 5.0), 0);  // strictly above theta
  const std::vector<double> plateau = {0, 2, 2, 0};
  EXPECT_EQ(findLocalPeak(plateau.data(), 0, 3, -1.0), 0);  // a plateau is no strict peak

  const std::vector<double> y = {0, -3, -1, -5, -2, -5, 0};
  EXPECT_EQ(findLocalValley(y.data(), 0, 6, -1.0), 3);
  EXPECT_EQ(findLocalValley(y.data(), 0, 6, -6.0), 0);
  EXPECT_EQ(findLocalValley(y.data(), 0, 6, 10.0), 3);
  EXPECT_EQ(findLocalValley(y.data(), 0, 3, 0.0), 1);
}

TEST(LocalExtrema, MaxPosAndMinPosIncludeBothEnds) {
  const std::vector<double> x = {4, 1, 7, 7, -2, 9};
  EXPECT_EQ(maxPos(x.data(), 0, 4), 2);  // first of equal maxima
  EXPECT_EQ(maxPos(x.data(), 0, 5), 5);  // last element included
  EXPECT_EQ(minPos(x.data(), 0, 3), 1);
  EXPECT_EQ(minPos(x.data(), 2, 5), 4);
  EXPECT_EQ(minPos(x.data(), 3, 3), 3);
}

TEST(MatrixHelpers, SumMaxAndEquality) {
  const std::vector<std::vector<int>> v = {{1, 0, 1}, {0, 0, 0}};
  EXPECT_EQ(sum(v, 2), (std::vector<int>{2, 0}));
  EXPECT_EQ(sum(v, 1), (std::vector<int>{1, 0, 1}));
  EXPECT_TRUE(sum(v, 3).empty());
  EXPECT_TRUE(sum(std::vector<std::vector<int>>{}, 1).empty());
  EXPECT_EQ(max(v), 1);
  EXPECT_EQ(max(std::vector<std::vector<int>>{{-4, -2}, {-7}, {-3, -9}}), -2);
  EXPECT_EQ((std::vector<int>{3, 1, 3, 0} == 3), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_TRUE((std::vector<int>{} == 1).empty());
}

}  // namespace
