// Numeric toolkit: FFT, window and sinc kernels, Bessel functions and the
// small search helpers. Everything is in double precision and holds no state.
#include "tool.h"

#include "lanes.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace {

const double kPi = 3.141592653589793;

// Bit-reversal reordering with 1-based counters i and j: the pairs it visits
// are the same for every call of a given length.
template <class Swap>
void bitReverse(int len, Swap swap) {
  int j = 1;
  for (int i = 1; i < len; ++i) {
    if (i < j) swap(i - 1, j - 1);
    int k = len / 2;
    while (k < j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
}

// Step factor of a stage: cos(pi / period) + j sin(-pi direct / period).
void stageFactor(int period, double direct, double& wr, double& wi) {
  wr = std::cos(kPi / period);
  wi = std::sin(-kPi * direct / period);
}

// One butterfly: t = u y; y = x - t; x = x + t.
inline void butterfly(double& xr, double& xi, double& yr, double& yi, double ur, double ui) {
  const double tr = ur * yr - ui * yi;
  const double ti = ur * yi + ui * yr;
  yr = xr - tr;
  yi = xi - ti;
  xr += tr;
  xi += ti;
}

// Stage 1 butterfly on elements base, base + 1 with the twiddle 1 + 0j.
inline void firstStage(double* r, double* i, int base) {
  butterfly(r[base], i[base], r[base + 1], i[base + 1], 1.0, 0.0);
}

// A run of butterflies of one stage; the four halves never overlap, which
// lets the compiler process several at once.
inline __attribute__((always_inline)) void butterflyRun(double* __restrict__ xr, double* __restrict__ xi,
                                                        double* __restrict__ yr, double* __restrict__ yi,
                                                        const double* __restrict__ ur,
                                                        const double* __restrict__ ui, int n) {
  for (int k = 0; k < n; ++k) {
    const double tr = ur[k] * yr[k] - ui[k] * yi[k];
    const double ti = ur[k] * yi[k] + ui[k] * yr[k];
    yr[k] = xr[k] - tr;
    yi[k] = xi[k] - ti;
    xr[k] += tr;
    xi[k] += ti;
  }
}

// A run of decimation-in-frequency butterflies of one stage:
// x = x + y; y = (x - y) u, on halves that never overlap.
inline __attribute__((always_inline)) void spreadRun(double* __restrict__ xr, double* __restrict__ xi,
                                                     double* __restrict__ yr, double* __restrict__ yi,
                                                     const double* __restrict__ ur,
                                                     const double* __restrict__ ui, int n) {
  for (int k = 0; k < n; ++k) {
    const double dr = xr[k] - yr[k];
    const double di = xi[k] - yi[k];
    xr[k] += yr[k];
    xi[k] += yi[k];
    yr[k] = dr * ur[k] - di * ui[k];
    yi[k] = dr * ui[k] + di * ur[k];
  }
}

// The stages of period 4 and wider: from the narrowest up for the
// butterflies of decimation in time (spread false), from the widest down for
// those of decimation in frequency (spread true). The plain build and the AVX
// build of these loops do the same operations on every element, in the same
// order, so they give the same bits.
inline __attribute__((always_inline)) void wideStages(double* r, double* i, const double* twR,
                                                      const double* twI, int order, bool spread) {
  const int len = 1 << order;
  for (int k = 3; k <= order; ++k) {
    const int s = spread ? order + 3 - k : k;
    const int period = 1 << (s - 1);
    const double* ur = twR + period - 1;
    const double* ui = twI + period - 1;
    for (int base = 0; base < len; base += 2 * period) {
      if (spread)
        spreadRun(r + base, i + base, r + base + period, i + base + period, ur, ui, period);
      else
        butterflyRun(r + base, i + base, r + base + period, i + base + period, ur, ui, period);
    }
  }
}

void wideStagesTwo(double* r, double* i, const double* twR, const double* twI, int order, bool spread) {
  wideStages(r, i, twR, twI, order, spread);
}

__attribute__((target("avx"))) void wideStagesFour(double* r, double* i, const double* twR,
                                                   const double* twI, int order, bool spread) {
  wideStages(r, i, twR, twI, order, spread);
}

void runWideStages(double* r, double* i, const double* twR, const double* twI, int order, bool spread) {
  if (lanes::width() == 4)
    wideStagesFour(r, i, twR, twI, order, spread);
  else
    wideStagesTwo(r, i, twR, twI, order, spread);
}

}  // namespace

void fft(double* inputR, double* inputI, int N, double direct) {
  const int len = 1 << N;
  bitReverse(len, [&](int a, int b) {
    std::swap(inputR[a], inputR[b]);
    std::swap(inputI[a], inputI[b]);
  });
  for (int s = 1; s <= N; ++s) {
    const int twoPeriod = 1 << s;
    const int period = twoPeriod / 2;
    double wr, wi;
    stageFactor(period, direct, wr, wi);
    double ur = 1.0, ui = 0.0;
    for (int k = 0; k < period; ++k) {
      for (int i = k; i < len; i += twoPeriod) {
        const int ip = i + period;
        const double tr = ur * inputR[ip] - ui * inputI[ip];
        const double ti = ur * inputI[ip] + ui * inputR[ip];
        inputR[ip] = inputR[i] - tr;
        inputI[ip] = inputI[i] - ti;
        inputR[i] += tr;
        inputI[i] += ti;
      }
      const double nr = ur * wr - ui * wi;
      ui = ur * wi + ui * wr;
      ur = nr;
    }
  }
}

fftPlan::fftPlan(int N) { init(N); }

void fftPlan::init(int N) {
  nOrder = N;
  len = 1 << N;
  swapA.clear();
  swapB.clear();
  rev.resize(len);
  for (int n = 0; n < len; ++n) rev[n] = n;
  bitReverse(len, [&](int a, int b) {
    swapA.push_back(a);
    swapB.push_back(b);
    std::swap(rev[a], rev[b]);
  });
  // Twiddles of stage s live at [period - 1 .. 2 period - 2]; they come from
  // the same running product u = u w as in fft(), so every butterfly sees the
  // very same factor and the results agree bit for bit.
  auto fill = [&](double direct, std::vector<double>& tr, std::vector<double>& ti) {
    tr.assign(len > 1 ? len - 1 : 0, 0.0);
    ti.assign(tr.size(), 0.0);
    for (int s = 1; s <= N; ++s) {
      const int period = 1 << (s - 1);
      double wr, wi;
      stageFactor(period, direct, wr, wi);
      double ur = 1.0, ui = 0.0;
      for (int k = 0; k < period; ++k) {
        tr[period - 1 + k] = ur;
        ti[period - 1 + k] = ui;
        const double nr = ur * wr - ui * wi;
        ui = ur * wi + ui * wr;
        ur = nr;
      }
    }
  };
  fill(1.0, fwdR, fwdI);
  fill(-1.0, invR, invI);
  // The pair without reordering: every twiddle exp(-j pi direct k / period)
  // from its own cos and sin.
  auto fillAccurate = [&](double direct, std::vector<double>& tr, std::vector<double>& ti) {
    tr.assign(len > 1 ? len - 1 : 0, 0.0);
    ti.assign(tr.size(), 0.0);
    for (int s = 1; s <= N; ++s) {
      const int period = 1 << (s - 1);
      for (int k = 0; k < period; ++k) {
        const double a = kPi * k / period;
        tr[period - 1 + k] = std::cos(a);
        ti[period - 1 + k] = -direct * std::sin(a);
      }
    }
  };
  fillAccurate(1.0, accFwdR, accFwdI);
  fillAccurate(-1.0, accInvR, accInvI);
}

void fftPlan::transform(double* inputR, double* inputI, double direct) const {
  if (direct != 1.0 && direct != -1.0) {
    fft(inputR, inputI, nOrder, direct);
    return;
  }
  for (std::size_t p = 0; p < swapA.size(); ++p) {
    const int a = swapA[p], b = swapB[p];
    std::swap(inputR[a], inputR[b]);
    std::swap(inputI[a], inputI[b]);
  }
  butterflies(inputR, inputI, direct);
}

void fftPlan::butterflies(double* inputR, double* inputI, double direct) const {
  const double* twR = (direct == 1.0) ? fwdR.data() : invR.data();
  const double* twI = (direct == 1.0) ? fwdI.data() : invI.data();
  if (nOrder == 1) {
    firstStage(inputR, inputI, 0);
    return;
  }
  // Stages 1 and 2 together, four elements at a time: the same butterflies
  // in the same order per element, with fewer passes over memory. The first
  // stage's twiddle is exactly 1 + 0j.
  if (nOrder >= 2) {
    const double u1r = twR[2], u1i = twI[2];
    for (int base = 0; base < len; base += 4) {
      firstStage(inputR, inputI, base);
      firstStage(inputR, inputI, base + 2);
      double* xr = inputR + base;
      double* xi = inputI + base;
      // k = 0: twiddle 1 + 0j.
      butterfly(xr[0], xi[0], xr[2], xi[2], twR[1], twI[1]);
      butterfly(xr[1], xi[1], xr[3], xi[3], u1r, u1i);
    }
  }
  runWideStages(inputR, inputI, twR, twI, nOrder, false);
}

void fftPlan::forwardToReversed(double* inputR, double* inputI) const {
  // The stages of butterflies() in reverse, widest first; stage s uses the
  // twiddles of its period, those of the forward direction.
  runWideStages(inputR, inputI, accFwdR.data(), accFwdI.data(), nOrder, true);
  if (nOrder >= 2) {
    // The last two stages four elements at a time: period 2 with the
    // twiddles 1 and -j, then period 1 with the twiddle 1, all exact.
    for (int base = 0; base < len; base += 4) {
      double* r = inputR + base;
      double* i = inputI + base;
      const double d0r = r[0] - r[2], d0i = i[0] - i[2];
      const double d1r = r[1] - r[3], d1i = i[1] - i[3];
      const double s0r = r[0] + r[2], s0i = i[0] + i[2];
      const double s1r = r[1] + r[3], s1i = i[1] + i[3];
      // (d1r + j d1i) (-j) = d1i - j d1r.
      r[0] = s0r + s1r;
      i[0] = s0i + s1i;
      r[1] = s0r - s1r;
      i[1] = s0i - s1i;
      r[2] = d0r + d1i;
      i[2] = d0i - d1r;
      r[3] = d0r - d1i;
      i[3] = d0i + d1r;
    }
  } else if (nOrder == 1) {
    firstStage(inputR, inputI, 0);
  }
}

void fftPlan::inverseFromReversed(double* inputR, double* inputI) const {
  if (nOrder == 1) {
    firstStage(inputR, inputI, 0);
    return;
  }
  if (nOrder >= 2) {
    // The first two stages four elements at a time: period 1 with the
    // twiddle 1, then period 2 with the twiddles 1 and +j, all exact.
    for (int base = 0; base < len; base += 4) {
      double* r = inputR + base;
      double* i = inputI + base;
      const double s0r = r[0] + r[1], s0i = i[0] + i[1];
      const double d0r = r[0] - r[1], d0i = i[0] - i[1];
      const double s1r = r[2] + r[3], s1i = i[2] + i[3];
      const double d1r = r[2] - r[3], d1i = i[2] - i[3];
      // (d1r + j d1i) j = -d1i + j d1r.
      r[0] = s0r + s1r;
      i[0] = s0i + s1i;
      r[2] = s0r - s1r;
      i[2] = s0i - s1i;
      r[1] = d0r - d1i;
      i[1] = d0i + d1r;
      r[3] = d0r + d1i;
      i[3] = d0i - d1r;
    }
  }
  runWideStages(inputR, inputI, accInvR.data(), accInvI.data(), nOrder, false);
}

double sinc(double tim, double wn) {
  if (tim == 0.0) return wn;
  return std::sin(kPi * wn * tim) / (kPi * tim);
}

double sincDiffOne(double tim, double wn) {
  if (tim == 0.0) return 0.0;
  return wn * std::cos(kPi * wn * tim) / tim - std::sin(kPi * wn * tim) / (kPi * tim * tim);
}

double sincDiffTwo(double tim, double wn) {
  if (tim == 0.0) return -(kPi * kPi) * (wn * wn * wn) / 3.0;
  const double a = kPi * wn * tim;
  return -kPi * (wn * wn) * std::sin(a) / tim - 2.0 * wn * std::cos(a) / (tim * tim) +
         2.0 * std::sin(a) / (kPi * tim * tim * tim);
}

double bessi0(double x) {
  const double ax = std::fabs(x);
  if (ax < 3.75) {
    const double y = (x / 3.75) * (x / 3.75);
    return 1.0 + y * (3.5156229 + y * (3.0899424 + y * (1.2067492 +
                 y * (0.2659732 + y * (0.360768e-1 + y * 0.45813e-2)))));
  }
  const double y = 3.75 / ax;
  return (std::exp(ax) / std::sqrt(ax)) *
         (0.39894228 + y * (0.1328592e-1 + y * (0.225319e-2 + y * (-0.157565e-2 +
          y * (0.916281e-2 + y * (-0.2057706e-1 + y * (0.2635537e-1 +
          y * (-0.1647633e-1 + y * 0.392377e-2))))))));
}

double bessi1(double x) {
  const double ax = std::fabs(x);
  if (ax < 3.75) {
    const double y = (x / 3.75) * (x / 3.75);
    return x * (0.5 + y * (0.87890594 + y * (0.51498869 + y * (0.15084934 +
               y * (0.2658733e-1 + y * (0.301532e-2 + y * 0.32411e-3))))));
  }
  const double y = 3.75 / ax;
  double ans = 0.2282967e-1 + y * (-0.2895312e-1 + y * (0.1787654e-1 - y * 0.420059e-2));
  ans = 0.39894228 + y * (-0.3988024e-1 + y * (-0.362018e-2 + y * (0.163801e-2 +
        y * (-0.1031555e-1 + y * ans))));
  ans *= std::exp(ax) / std::sqrt(ax);
  return x < 0.0 ? -ans : ans;
}

double zeroCross(const double* input, int sLen) {
  // A zero first sample counts as positive; a sample equal to 0 never makes a
  // crossing and leaves the sign state as it was.
  double sign = (sLen > 0 && input[0] < 0.0) ? -1.0 : 1.0;
  int nCross = -1;
  int sp = 0, ep = 0;
  double zC = 2.0 * sLen;
  for (int n = 1; n < sLen; ++n) {
    if (input[n] * sign < 0.0) {
      ++nCross;
      if (nCross == 0)
        sp = n;
      else
        ep = n;
      sign = -sign;
      // An even count of intervals spans whole periods: mean spacing.
      if (nCross > 0 && nCross % 2 == 0) zC = static_cast<double>(ep - sp) / nCross;
    }
  }
  // Two crossings only: assume the first lies a quarter period from lag 0.
  if (nCross == 1) return 2.0 * ep / 3.0;
  return zC;
}

int findLocalPeak(const double* input, int p1, int p2, double theta) {
  int pos = p1;
  double value = theta;
  for (int p = p1 + 1; p < p2; ++p) {
    if (input[p] > input[p - 1] && input[p] > input[p + 1] && input[p] > value) {
      value = input[p];
      pos = p;
    }
  }
  return pos;
}

int findLocalValley(const double* input, int p1, int p2, double theta) {
  int pos = p1;
  double value = theta;
  for (int p = p1 + 1; p < p2; ++p) {
    if (input[p] < input[p - 1] && input[p] < input[p + 1] && input[p] < value) {
      value = input[p];
      pos = p;
    }
  }
  return pos;
}

int maxPos(const double* input, int d1, int d2) {
  int pos = d1;
  for (int d = d1 + 1; d <= d2; ++d)
    if (input[d] > input[pos]) pos = d;
  return pos;
}

int minPos(const double* input, int d1, int d2) {
  int pos = d1;
  for (int d = d1 + 1; d <= d2; ++d)
    if (input[d] < input[pos]) pos = d;
  return pos;
}

// ---------------------------------------------------------------------------
// exp by a polynomial

namespace {

const double kInvLn2 = 1.44269504088896338700e+00;
const double kLn2Hi = 6.93147180369123816490e-01;  // 32 significant bits: k ln2Hi is exact
const double kLn2Lo = 1.90821492927058770002e-10;
const double kRound = 6755399441055744.0;  // 1.5 x 2^52: adding it rounds to an integer
// 1 / n!, n = 13 down to 2.
const double kInvFact[12] = {1.6059043836821613e-10, 2.08767569878681e-09,  2.505210838544172e-08,
                             2.755731922398589e-07,  2.7557319223985893e-06, 2.48015873015873e-05,
                             1.984126984126984e-04,  1.388888888888889e-03, 8.333333333333333e-03,
                             4.1666666666666664e-02, 1.6666666666666666e-01, 0.5};

// The same operations on a plain double or on each lane of a vector, for N
// independent values (or vectors) side by side, so that their long chains of
// dependent multiplies and adds overlap. I is the matching 64-bit integer type.
template <typename V, typename I, int N>
inline __attribute__((always_inline)) void expCore(const V* x, V* out) {
  V k[N], r[N], p[N], t[N];
  for (int v = 0; v < N; v++) {
    t[v] = x[v] * kInvLn2 + kRound;
    k[v] = t[v] - kRound;
    r[v] = (x[v] - k[v] * kLn2Hi) - k[v] * kLn2Lo;
    p[v] = r[v] * kInvFact[0] + kInvFact[1];
  }
#pragma GCC unroll 16
  for (int i = 2; i < 12; i++)
    for (int v = 0; v < N; v++) p[v] = p[v] * r[v] + kInvFact[i];
  for (int v = 0; v < N; v++) p[v] = p[v] * r[v] + 1.0;
  for (int v = 0; v < N; v++) p[v] = p[v] * r[v] + 1.0;
  // 2^k from the integer k held in the low bits of t.
  const double round = kRound;
  std::int64_t roundBits;
  std::memcpy(&roundBits, &round, sizeof roundBits);
  for (int v = 0; v < N; v++) {
    I tb;
    std::memcpy(&tb, &t[v], sizeof tb);
    const I rb = (tb - roundBits + 1023) << 52;
    V scale;
    std::memcpy(&scale, &rb, sizeof scale);
    out[v] = p[v] * scale;
  }
}

bool inRange(double x) { return x >= -700.0 && x <= 700.0; }

// Four vectors of L lanes at a time where all their values lie in the
// polynomial's range, the rest one by one.
template <typename V, typename I, int L>
inline __attribute__((always_inline)) void expLanes(const double* x, double* y, int n) {
  const int block = 4 * L;
  int i = 0;
  for (; i + block <= n; i += block) {
    int outside = 0;
    for (int l = 0; l < block; l++) outside |= !inRange(x[i + l]);
    if (outside) {
      for (int l = 0; l < block; l++) y[i + l] = polyExp(x[i + l]);
      continue;
    }
    V v[4], e[4];
    std::memcpy(v, x + i, sizeof v);
    expCore<V, I, 4>(v, e);
    std::memcpy(y + i, e, sizeof e);
  }
  for (; i < n; i++) y[i] = polyExp(x[i]);
}

typedef std::int64_t int2 __attribute__((vector_size(16)));
typedef std::int64_t int4 __attribute__((vector_size(32)));

__attribute__((target("avx"))) void expFourLanes(const double* x, double* y, int n) {
  expLanes<lanes::four, int4, 4>(x, y, n);
}

void expTwoLanes(const double* x, double* y, int n) { expLanes<lanes::two, int2, 2>(x, y, n); }

}  // namespace

double polyExp(double x) {
  if (!inRange(x)) return std::exp(x);
  double y;
  expCore<double, std::int64_t, 1>(&x, &y);
  return y;
}

void polyExpMany(const double* x, double* y, int n) {
  if (lanes::width() == 4)
    expFourLanes(x, y, n);
  else
    expTwoLanes(x, y, n);
}
