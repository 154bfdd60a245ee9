// Numeric toolkit: FFT, window and sinc kernels, Bessel functions and the
// small search helpers. Everything is in double precision and holds no state.
#include "tool.h"

#include "lanes.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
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

// Two successive stages, of periods p and 2 p, over one group of 4 p
// elements a = [0, p), b = [p, 2 p), c = [2 p, 3 p), d = [3 p, 4 p): the first
// pairs a with b and c with d (twiddle u[k] of period p), the second a with
// c (twiddle v[k]) and b with d (twiddle v[p + k]). Every element goes
// through exactly the butterflies of the two stages run one after the
// other, with the same operations in the same order; only the passes over
// memory are halved. The eight quarters never overlap.
inline __attribute__((always_inline)) void twoStageRun(double* __restrict__ ar, double* __restrict__ ai,
                                                       double* __restrict__ br, double* __restrict__ bi,
                                                       double* __restrict__ cr, double* __restrict__ ci,
                                                       double* __restrict__ dr, double* __restrict__ di,
                                                       const double* __restrict__ ur,
                                                       const double* __restrict__ ui,
                                                       const double* __restrict__ vr,
                                                       const double* __restrict__ vi, int p) {
  for (int k = 0; k < p; ++k) {
    // Stage of period p.
    double tr = ur[k] * br[k] - ui[k] * bi[k];
    double ti = ur[k] * bi[k] + ui[k] * br[k];
    double b0r = ar[k] - tr, b0i = ai[k] - ti;
    double a0r = ar[k] + tr, a0i = ai[k] + ti;
    tr = ur[k] * dr[k] - ui[k] * di[k];
    ti = ur[k] * di[k] + ui[k] * dr[k];
    double d0r = cr[k] - tr, d0i = ci[k] - ti;
    double c0r = cr[k] + tr, c0i = ci[k] + ti;
    // Stage of period 2 p.
    tr = vr[k] * c0r - vi[k] * c0i;
    ti = vr[k] * c0i + vi[k] * c0r;
    cr[k] = a0r - tr;
    ci[k] = a0i - ti;
    ar[k] = a0r + tr;
    ai[k] = a0i + ti;
    tr = vr[p + k] * d0r - vi[p + k] * d0i;
    ti = vr[p + k] * d0i + vi[p + k] * d0r;
    dr[k] = b0r - tr;
    di[k] = b0i - ti;
    br[k] = b0r + tr;
    bi[k] = b0i + ti;
  }
}

// The stages from, from + 1, .. order (from >= 3, periods 4 and wider), two
// at a time where two remain. The plain build and the AVX build of these
// loops do the same operations on every element, in the same order (no
// contraction into fused multiply-adds, no reassociation), so they give the
// same bits.
inline __attribute__((always_inline)) void wideStages(double* r, double* i, const double* twR,
                                                      const double* twI, int order, int from) {
  const int len = 1 << order;
  int s = from;
  for (; s + 1 <= order; s += 2) {
    const int p = 1 << (s - 1);
    const double* ur = twR + p - 1;
    const double* ui = twI + p - 1;
    const double* vr = twR + 2 * p - 1;
    const double* vi = twI + 2 * p - 1;
    for (int base = 0; base < len; base += 4 * p)
      twoStageRun(r + base, i + base, r + base + p, i + base + p, r + base + 2 * p, i + base + 2 * p,
                  r + base + 3 * p, i + base + 3 * p, ur, ui, vr, vi, p);
  }
  if (s <= order) {
    const int period = 1 << (s - 1);
    const double* ur = twR + period - 1;
    const double* ui = twI + period - 1;
    for (int base = 0; base < len; base += 2 * period)
      butterflyRun(r + base, i + base, r + base + period, i + base + period, ur, ui, period);
  }
}

// Bit reversal out of place with the first three stages, for order >= 6.
// An index n = a 2^(N-3) + b 8 + c (a, c of three bits) goes to
// reversed(n) = r3(c) 2^(N-3) + reversed(8 b) + r3(a): for one b, the 64
// elements of the eight runs a 2^(N-3) + 8 b + (0..7) fill the eight runs
// r 2^(N-3) + reversed(8 b) + (0..7). They are gathered in a buffer laid out
// [place in the run][run], so that the butterflies of stages 1 to 3, which
// join places of one run, work on eight runs side by side (one per lane);
// each run is then written at once.
inline __attribute__((always_inline)) void reverseThreeStages(const double* srcR, const double* srcI,
                                                              double* dstR, double* dstI,
                                                              const double* twR, const double* twI,
                                                              const int* rev, int order) {
  static const int r3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  const int high = order - 3;
  double tr[64], ti[64];
  for (int mid = 0; mid < (1 << high); mid += 8) {
    for (int a = 0; a < 8; ++a) {
      const int from = (a << high) | mid;
      for (int c = 0; c < 8; ++c) {
        tr[8 * r3[a] + r3[c]] = srcR[from | c];
        ti[8 * r3[a] + r3[c]] = srcI ? srcI[from | c] : 0.0;
      }
    }
    for (int s = 1; s <= 3; ++s) {
      const int p = 1 << (s - 1);
      for (int base = 0; base < 8; base += 2 * p) {
        for (int k = 0; k < p; ++k) {
          const double ur = twR[p - 1 + k], ui = twI[p - 1 + k];
          double* xr = tr + 8 * (base + k);
          double* xi = ti + 8 * (base + k);
          double* yr = tr + 8 * (base + k + p);
          double* yi = ti + 8 * (base + k + p);
          for (int run = 0; run < 8; ++run) {
            const double t0 = ur * yr[run] - ui * yi[run];
            const double t1 = ur * yi[run] + ui * yr[run];
            yr[run] = xr[run] - t0;
            yi[run] = xi[run] - t1;
            xr[run] += t0;
            xi[run] += t1;
          }
        }
      }
    }
    const int midRev = rev[mid];
    for (int run = 0; run < 8; ++run) {
      const int to = (run << high) | midRev;
      for (int k = 0; k < 8; ++k) {
        dstR[to + k] = tr[8 * k + run];
        dstI[to + k] = ti[8 * k + run];
      }
    }
  }
}

typedef double eightLanes __attribute__((vector_size(64)));


// The 8 x 8 matrix of rows v[0..7] transposed in place: lane j of row k
// becomes lane k of row j.
inline __attribute__((always_inline)) void transposeEight(eightLanes* v) {
  eightLanes t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shufflevector(v[i], v[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
    t[i + 1] = __builtin_shufflevector(v[i], v[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
  }
  for (int base = 0; base < 8; base += 4)
    for (int o = 0; o < 2; ++o) {
      u[base + o] = __builtin_shufflevector(t[base + o], t[base + o + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[base + o + 2] =
          __builtin_shufflevector(t[base + o], t[base + o + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  for (int o = 0; o < 4; ++o) {
    v[o] = __builtin_shufflevector(u[o], u[o + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    v[o + 4] = __builtin_shufflevector(u[o], u[o + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The same for 512-bit registers, the tile of each step held in sixteen of
// them: the same butterflies on the same elements, so the same bits.
inline __attribute__((always_inline)) void reverseThreeStagesTile(const double* srcR, const double* srcI,
                                                              double* dstR, double* dstI,
                                                              const double* twR, const double* twI,
                                                              const int* rev, int order) {
  static const int r3[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  typedef eightLanes eight;
  const int high = order - 3;
  // Row q of the tile, R[q] + j I[q], holds place q of the eight runs, one
  // run per lane; the three stages join rows, so every lane does exactly
  // the butterflies of its own run, in vector registers.
  eight R[8], I[8];
  for (int mid = 0; mid < (1 << high); mid += 8) {
    for (int a = 0; a < 8; ++a) {
      const int from = (a << high) | mid;
      eight v;
      std::memcpy(&v, srcR + from, sizeof v);
      R[r3[a]] = __builtin_shufflevector(v, v, 0, 4, 2, 6, 1, 5, 3, 7);
      if (srcI) {
        std::memcpy(&v, srcI + from, sizeof v);
        I[r3[a]] = __builtin_shufflevector(v, v, 0, 4, 2, 6, 1, 5, 3, 7);
      } else {
        I[r3[a]] = eight{};
      }
    }
#pragma GCC unroll 4
    for (int s = 1; s <= 3; ++s) {
      const int p = 1 << (s - 1);
#pragma GCC unroll 4
      for (int base = 0; base < 8; base += 2 * p) {
#pragma GCC unroll 4
        for (int k = 0; k < p; ++k) {
          const double urs = twR[p - 1 + k], uis = twI[p - 1 + k];
          const eight ur = urs - eight{}, ui = uis - eight{};
          eight& xr = R[base + k];
          eight& xi = I[base + k];
          eight& yr = R[base + k + p];
          eight& yi = I[base + k + p];
          const eight t0 = ur * yr - ui * yi;
          const eight t1 = ur * yi + ui * yr;
          yr = xr - t0;
          yi = xi - t1;
          xr += t0;
          xi += t1;
        }
      }
    }
    // Run r's eight places are lane r of the rows: the tile transposed
    // (moves only), each run then written at once.
    transposeEight(R);
    transposeEight(I);
    const int midRev = rev[mid];
    for (int run = 0; run < 8; ++run) {
      const int to = (run << high) | midRev;
      std::memcpy(dstR + to, &R[run], sizeof R[run]);
      std::memcpy(dstI + to, &I[run], sizeof I[run]);
    }
  }
}

void wideStagesTwo(double* r, double* i, const double* twR, const double* twI, int order) {
  wideStages(r, i, twR, twI, order, 3);
}

__attribute__((target("avx"))) void wideStagesFour(double* r, double* i, const double* twR,
                                                   const double* twI, int order) {
  wideStages(r, i, twR, twI, order, 3);
}

// The same loops in 512-bit registers: eight elements side by side, each
// with the operations of the plain build.
__attribute__((target("avx512f"))) void wideStages512(double* r, double* i, const double* twR,
                                                      const double* twI, int order) {
  wideStages(r, i, twR, twI, order, 3);
}

void runWideStages(double* r, double* i, const double* twR, const double* twI, int order) {
  if (lanes::use512())
    wideStages512(r, i, twR, twI, order);
  else if (lanes::width() == 4)
    wideStagesFour(r, i, twR, twI, order);
  else
    wideStagesTwo(r, i, twR, twI, order);
}

void intoTwo(const double* srcR, const double* srcI, double* dstR, double* dstI, const double* twR,
             const double* twI, const int* rev, int order) {
  reverseThreeStages(srcR, srcI, dstR, dstI, twR, twI, rev, order);
  wideStages(dstR, dstI, twR, twI, order, 4);
}

__attribute__((target("avx"))) void intoFour(const double* srcR, const double* srcI, double* dstR,
                                              double* dstI, const double* twR, const double* twI,
                                              const int* rev, int order) {
  reverseThreeStages(srcR, srcI, dstR, dstI, twR, twI, rev, order);
  wideStages(dstR, dstI, twR, twI, order, 4);
}

__attribute__((target("avx512f"))) void into512(const double* srcR, const double* srcI, double* dstR,
                                                double* dstI, const double* twR, const double* twI,
                                                const int* rev, int order) {
  reverseThreeStagesTile(srcR, srcI, dstR, dstI, twR, twI, rev, order);
  wideStages(dstR, dstI, twR, twI, order, 4);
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
  runWideStages(inputR, inputI, twR, twI, nOrder);
}

void fftPlan::transformInto(const double* srcR, const double* srcI, double* dstR, double* dstI,
                            double direct) const {
  if (nOrder < 6 || (direct != 1.0 && direct != -1.0)) {
    for (int n = 0; n < len; ++n) {
      dstR[n] = srcR[n];
      dstI[n] = srcI ? srcI[n] : 0.0;
    }
    transform(dstR, dstI, direct);
    return;
  }
  const double* twR = (direct == 1.0) ? fwdR.data() : invR.data();
  const double* twI = (direct == 1.0) ? fwdI.data() : invI.data();
  if (lanes::use512())
    into512(srcR, srcI, dstR, dstI, twR, twI, rev.data(), nOrder);
  else if (lanes::width() == 4)
    intoFour(srcR, srcI, dstR, dstI, twR, twI, rev.data(), nOrder);
  else
    intoTwo(srcR, srcI, dstR, dstI, twR, twI, rev.data(), nOrder);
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

namespace {

// zeroCross as the definition reads: the samples one after the other, a
// sign state that a sample equal to 0 (or NaN) leaves as it was.
double zeroCrossInOrder(const double* input, int sLen) {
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

// zeroCross where the processor has AVX: see below.
typedef long long fourBits __attribute__((vector_size(32)));
__attribute__((target("avx,popcnt"))) double zeroCrossFour(const double* input, int sLen) {
  // The samples whose sign bit is set, one bit each (bit n % 64 of word
  // n / 64), four samples per compare, and whether any sample is 0 or NaN.
  constexpr int most = 1024;
  std::uint64_t neg[most / 64];
  const lanes::four zero = {0.0, 0.0, 0.0, 0.0};
  fourBits flat = {0, 0, 0, 0};
  const int words = (sLen + 63) / 64;
  for (int w = 0; w < words; ++w) {
    const int from = 64 * w, to = std::min(sLen, from + 64);
    std::uint64_t bits = 0;
    int n = from;
    for (; n + 4 <= to; n += 4) {
      lanes::four v;
      std::memcpy(&v, input + n, sizeof v);
      flat |= (v == zero) | (v != v);
      bits |= static_cast<std::uint64_t>(__builtin_ia32_movmskpd256(v)) << (n - from);
    }
    for (; n < to; ++n) {
      const double v = input[n];
      if (v == 0.0 || v != v) flat[0] = -1;
      bits |= static_cast<std::uint64_t>(std::signbit(v) ? 1 : 0) << (n - from);
    }
    neg[w] = bits;
  }
  if ((flat[0] | flat[1] | flat[2] | flat[3]) != 0) return zeroCrossInOrder(input, sLen);
  // Crossing bits: sample n's sign against sample n - 1's, for n >= 1; m
  // crossings in all.
  std::uint64_t cross[most / 64] = {};
  int m = 0;
  for (int w = 0; w < words; ++w) {
    const std::uint64_t before = (neg[w] << 1) | (w > 0 ? neg[w - 1] >> 63 : 0);
    cross[w] = neg[w] ^ before;
  }
  cross[0] &= ~std::uint64_t{1};
  if (sLen % 64 != 0) cross[words - 1] &= (std::uint64_t{1} << (sLen % 64)) - 1;
  for (int w = 0; w < words; ++w) m += __builtin_popcountll(cross[w]);
  // The position of the crossing of rank k (0 for the first), k < m: the
  // word that holds it, then halves of the word by their counts.
  auto crossing = [&](int k) {
    int w = 0;
    for (int here; k >= (here = __builtin_popcountll(cross[w])); ++w) k -= here;
    std::uint64_t b = cross[w];
    int at = 64 * w;
    for (int half = 32; half > 0; half /= 2) {
      const std::uint64_t low = b & ((std::uint64_t{1} << half) - 1);
      const int inLow = __builtin_popcountll(low);
      if (k >= inLow) {
        k -= inLow;
        b >>= half;
        at += half;
      } else {
        b = low;
      }
    }
    return at;
  };
  // The definition's count of intervals, nCross, ends at m - 1.
  if (m < 2) return 2.0 * sLen;
  if (m == 2) return 2.0 * crossing(1) / 3.0;
  // The last even count of intervals: the mean spacing up to that crossing.
  const int j = (m - 1) & ~1;
  return static_cast<double>(crossing(j) - crossing(0)) / j;
}

}  // namespace

double zeroCross(const double* input, int sLen) {
  // Wherever no sample is 0 or NaN, the sign state before sample n is the
  // sign of sample n - 1, so the crossings are the places where the sign
  // bit changes: found for all samples at once, they give the same counts
  // and positions, and so the same value, as the samples taken one after
  // the other.
  if (sLen < 2 || sLen > 1024 || lanes::width() != 4) return zeroCrossInOrder(input, sLen);
  return zeroCrossFour(input, sLen);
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
// exp by a table and a short polynomial

namespace {

// x = (k / 128) ln 2 + r with the integer k nearest to x 128 / ln 2, so that
// |r| <= ln 2 / 256 (up to the rounding of that product); then
// exp(x) = 2^(k >> 7) 2^(j / 128) exp(r) with j = k & 127.
const int kTableBits = 7;
const double kInvLn2N = 0x1.71547652b82fep+7;   // 128 / ln 2
// ln 2 / 128 in two parts: the high part has 32 significant bits, so that
// k ln2HiN is exact for every |k| < 2^21 (|x| <= 700 gives |k| < 2^17) and
// x - k ln2HiN is exact too (the two are within a factor 2 of each other).
const double kLn2HiN = 0x1.62e42feep-8;
const double kLn2LoN = 0x1.a39ef35793c76p-40;
const double kRound = 0x1.8p52;  // 1.5 x 2^52: adding it rounds to an integer
// exp(r) - 1 to r^5: on |r| <= ln 2 / 256 the first omitted term is below
// 2^-60, an error of under 1/100 of a unit in the last place.
const double kC2 = 0.5, kC3 = 1.0 / 6, kC4 = 1.0 / 24, kC5 = 1.0 / 120;

// For j = 0..127: 2^(j/128) = s (1 + tail), s = 2^(j/128) rounded to the
// nearest double and tail the remaining relative part, also rounded (it is
// below 2^-53 in size). bits holds the bit pattern of s less j << 45, so that
// adding k << 45 to it puts k >> 7 into the exponent of s and cancels j.
// Values worked out to 60 digits and rounded once each.
struct expEntry {
  std::uint64_t bits;
  double tail;
};
const expEntry kExpTable[1 << kTableBits] = {
    {0x3ff0000000000000ull, 0x0.0p+0},
    {0x3feff63da9fb3335ull, 0x1.b3b4f1a88bf6ep-54},
    {0x3fefec9a3e778061ull, -0x1.160139cd8dc5dp-56},
    {0x3fefe315e86e7f85ull, -0x1.05e7a108766d1p-54},
    {0x3fefd9b0d3158574ull, 0x1.cd2523567f613p-55},
    {0x3fefd06b29ddf6deull, -0x1.bce8023f98efap-55},
    {0x3fefc74518759bc8ull, 0x1.0f74e61e6c861p-57},
    {0x3fefbe3ecac6f383ull, 0x1.0a3e45b33d399p-54},
    {0x3fefb5586cf9890full, 0x1.79aa65d837b6dp-54},
    {0x3fefac922b7247f7ull, 0x1.eb51a92fdeffcp-55},
    {0x3fefa3ec32d3d1a2ull, 0x1.ebe3d702f9cd1p-60},
    {0x3fef9b66affed31bull, -0x1.a033489906e0bp-57},
    {0x3fef9301d0125b51ull, -0x1.556522a2fbd0ep-54},
    {0x3fef8abdc06c31ccull, -0x1.080ef8c4eea55p-58},
    {0x3fef829aaea92de0ull, -0x1.1c923b9d5f416p-54},
    {0x3fef7a98c8a58e51ull, 0x1.0d3e3e95c55afp-55},
    {0x3fef72b83c7d517bull, -0x1.01b15eaa59348p-55},
    {0x3fef6af9388c8deaull, -0x1.f1ff055de323dp-55},
    {0x3fef635beb6fcb75ull, 0x1.b898c3f1353bfp-55},
    {0x3fef5be084045cd4ull, -0x1.6d99c7611eb26p-54},
    {0x3fef54873168b9aaull, 0x1.aecf73e3a2f60p-54},
    {0x3fef4d5022fcd91dull, -0x1.fe782cb86389dp-55},
    {0x3fef463b88628cd6ull, 0x1.a6f4144a6c38dp-55},
    {0x3fef3f49917ddc96ull, 0x1.07a05b0e4047dp-55},
    {0x3fef387a6e756238ull, 0x1.68efde3a8a894p-54},
    {0x3fef31ce4fb2a63full, 0x1.75e18f274487dp-55},
    {0x3fef2b4565e27cddull, 0x1.0472b981fe7f2p-55},
    {0x3fef24dfe1f56381ull, -0x1.6b87b3f71085ep-54},
    {0x3fef1e9df51fdee1ull, 0x1.2f7e16d09ab31p-55},
    {0x3fef187fd0dad990ull, -0x1.d219b1a6fbffap-60},
    {0x3fef1285a6e4030bull, 0x1.b3782720c0ab4p-55},
    {0x3fef0cafa93e2f56ull, 0x1.e149289cecb8fp-57},
    {0x3fef06fe0a31b715ull, 0x1.34d754db0abb6p-55},
    {0x3fef0170fc4cd831ull, 0x1.64201e2ac744cp-55},
    {0x3feefc08b26416ffull, 0x1.fdd395dd3f84ap-55},
    {0x3feef6c55f929ff1ull, -0x1.6a3803b8e5b04p-55},
    {0x3feef1a7373aa9cbull, -0x1.24aedcc4b5068p-54},
    {0x3feeecae6d05d866ull, -0x1.907f81b512d8ep-54},
    {0x3feee7db34e59ff7ull, -0x1.1d1e83e9436d2p-56},
    {0x3feee32dc313a8e5ull, -0x1.91919b3ce1b15p-54},
    {0x3feedea64c123422ull, 0x1.59f48a72a4c6dp-55},
    {0x3feeda4504ac801cull, -0x1.312607a28698ap-54},
    {0x3feed60a21f72e2aull, -0x1.8a78f4817895bp-58},
    {0x3feed1f5d950a897ull, -0x1.c2c9b67499a1bp-56},
    {0x3feece086061892dull, 0x1.363ed60c2ac11p-59},
    {0x3feeca41ed1d0057ull, 0x1.666093b0664efp-54},
    {0x3feec6a2b5c13cd0ull, 0x1.ecce1daa10379p-57},
    {0x3feec32af0d7d3deull, 0x1.3ff8e3f0f1230p-54},
    {0x3feebfdad5362a27ull, 0x1.690cebb7aafb0p-56},
    {0x3feebcb299fddd0dull, 0x1.31dbdeb54e077p-54},
    {0x3feeb9b2769d2ca7ull, -0x1.f94340071a38ep-55},
    {0x3feeb6daa2cf6642ull, -0x1.7deccdc93a349p-55},
    {0x3feeb42b569d4f82ull, -0x1.8dec6bd0f385fp-56},
    {0x3feeb1a4ca5d920full, -0x1.61246ec7b5cf6p-55},
    {0x3feeaf4736b527daull, 0x1.3350518fdd78ep-54},
    {0x3feead12d497c7fdull, 0x1.b98b72f8a9b05p-56},
    {0x3feeab07dd485429ull, 0x1.063e1e21c5409p-54},
    {0x3feea9268a5946b7ull, 0x1.4c7855019c6eap-60},
    {0x3feea76f15ad2148ull, 0x1.432e62b64c035p-54},
    {0x3feea5e1b976dc09ull, -0x1.ce44a6199769fp-55},
    {0x3feea47eb03a5585ull, -0x1.c33c53bef4da8p-55},
    {0x3feea34634ccc320ull, -0x1.45378892be9aep-55},
    {0x3feea23882552225ull, -0x1.3cedd78565858p-54},
    {0x3feea155d44ca973ull, 0x1.710aa807e1964p-58},
    {0x3feea09e667f3bcdull, -0x1.3b3efbf5e2228p-54},
    {0x3feea012750bdabfull, -0x1.a12ad8734b982p-57},
    {0x3fee9fb23c651a2full, -0x1.367efb86da9eep-57},
    {0x3fee9f7df9519484ull, -0x1.0dc3d54e08851p-55},
    {0x3fee9f75e8ec5f74ull, -0x1.81f647e5a3ecfp-56},
    {0x3fee9f9a48a58174ull, -0x1.6ee4ac08b7db0p-55},
    {0x3fee9feb564267c9ull, -0x1.619321e55e68ap-55},
    {0x3feea0694fde5d3full, 0x1.09ccb5e09d4d3p-54},
    {0x3feea11473eb0187ull, -0x1.b32dcb94da51dp-56},
    {0x3feea1ed0130c132ull, 0x1.4ecfd5467c06bp-54},
    {0x3feea2f336cf4e62ull, 0x1.5ebe1abd66c55p-57},
    {0x3feea427543e1a12ull, -0x1.8a1c52fb3cf42p-55},
    {0x3feea589994cce13ull, -0x1.369b6f13b3734p-54},
    {0x3feea71a4623c7adull, -0x1.05e843a19ff1ep-55},
    {0x3feea8d99b4492edull, -0x1.4d450d872576ep-54},
    {0x3feeaac7d98a6699ull, 0x1.0ad675b0e8a00p-54},
    {0x3feeace5422aa0dbull, 0x1.db72fc1f0eab4p-55},
    {0x3feeaf3216b5448cull, -0x1.5b6609cc5e7ffp-57},
    {0x3feeb1ae99157736ull, 0x1.bf68359f35f44p-56},
    {0x3feeb45b0b91ffc6ull, -0x1.3091fa71e3d83p-54},
    {0x3feeb737b0cdc5e5ull, -0x1.da9b88b6c1e29p-58},
    {0x3feeba44cbc8520full, -0x1.c23f97c90b959p-57},
    {0x3feebd829fde4e50ull, -0x1.2434322f4f9aap-54},
    {0x3feec0f170ca07baull, -0x1.5ca6cd7668e4bp-55},
    {0x3feec49182a3f090ull, 0x1.1affc2b91ce27p-56},
    {0x3feec86319e32323ull, 0x1.dd235e10a73bbp-57},
    {0x3feecc667b5de565ull, -0x1.7c50422622263p-55},
    {0x3feed09bec4a2d33ull, 0x1.b1c86e3e231d5p-55},
    {0x3feed503b23e255dull, -0x1.1bbd1d3bcbb15p-54},
    {0x3feed99e1330b358ull, 0x1.0cc319cee31d2p-54},
    {0x3feede6b5579fdbfull, 0x1.469846e735ab3p-55},
    {0x3feee36bbfd3f37aull, -0x1.2dfcd978e9db4p-55},
    {0x3feee89f995ad3adull, 0x1.c1a7792cb3387p-55},
    {0x3feeee07298db666ull, -0x1.07b8f4ad1d9fap-54},
    {0x3feef3a2b84f15fbull, -0x1.5c3d956dcaebap-58},
    {0x3feef9728de5593aull, -0x1.0a40e3da6f640p-54},
    {0x3feeff76f2fb5e47ull, -0x1.8d6f438ad9334p-57},
    {0x3fef05b030a1064aull, -0x1.1eee26b588a35p-54},
    {0x3fef0c1e904bc1d2ull, 0x1.4ffd70a5fddcdp-56},
    {0x3fef12c25bd71e09ull, -0x1.1bdfbfa9298acp-54},
    {0x3fef199bdd85529cull, 0x1.36eae30af0cb3p-56},
    {0x3fef20ab5fffd07aull, 0x1.ee3325c9ffd94p-55},
    {0x3fef27f12e57d14bull, 0x1.4e08fd10959acp-55},
    {0x3fef2f6d9406e7b5ull, 0x1.3cdaf384e1a67p-57},
    {0x3fef3720dcef9069ull, 0x1.76b2c6c921968p-57},
    {0x3fef3f0b555dc3faull, -0x1.08a1883ccb5d2p-55},
    {0x3fef472d4a07897cull, -0x1.fad5d3ffffa6fp-55},
    {0x3fef4f87080d89f2ull, -0x1.00dae3875a949p-54},
    {0x3fef5818dcfba487ull, 0x1.4a385a63d07a7p-56},
    {0x3fef60e316c98398ull, -0x1.2919e2040220fp-55},
    {0x3fef69e603db3285ull, 0x1.e5a50d5c192acp-55},
    {0x3fef7321f301b460ull, 0x1.43a59ac016b4bp-55},
    {0x3fef7c97337b9b5full, -0x1.2d52107b43e1fp-55},
    {0x3fef864614f5a129ull, -0x1.92ab93b470dc9p-55},
    {0x3fef902ee78b3ff6ull, 0x1.4b604603a88d3p-56},
    {0x3fef9a51fbc74c83ull, 0x1.3c5ec519d7271p-55},
    {0x3fefa4afa2a490daull, -0x1.ff7128fd391f0p-55},
    {0x3fefaf482d8e67f1ull, -0x1.dae98e223747dp-55},
    {0x3fefba1bee615a27ull, 0x1.ec3bc41aa2008p-55},
    {0x3fefc52b376bba97ull, 0x1.42b94c3a9eb32p-55},
    {0x3fefd0765b6e4540ull, 0x1.a64a931d185eep-55},
    {0x3fefdbfdad9cbe14ull, -0x1.e37bae43be3edp-55},
    {0x3fefe7c1819e90d8ull, 0x1.7893b4d91cd9dp-56},
    {0x3feff3c22b8f71f1ull, 0x1.305c14160cc89p-58},
};

typedef std::uint64_t uint2 __attribute__((vector_size(16)));
typedef std::uint64_t uint4 __attribute__((vector_size(32)));
// A vector as it may lie in memory: at any double's address, and read or
// written through a pointer to double.
template <typename V>
struct __attribute__((packed, may_alias)) unaligned {
  V v;
};

// The table entries of the indices j, one lane at a time.
inline void lookUp(std::uint64_t j, std::uint64_t& bits, double& tail) {
  bits = kExpTable[j].bits;
  tail = kExpTable[j].tail;
}
template <typename V, typename U>
inline __attribute__((always_inline)) void lookUp(const U& j, U& bits, V& tail) {
  for (int l = 0; l < static_cast<int>(sizeof(U) / sizeof(std::uint64_t)); l++) {
    std::uint64_t b;
    double t;
    lookUp(j[l], b, t);
    bits[l] = b;
    tail[l] = t;
  }
}

// The bits of a double or of a vector's lanes as integers of the same size,
// and back; for vectors a cast, which keeps the values in registers.
template <typename From, typename To>
inline __attribute__((always_inline)) void sameBits(const From& x, To& y) {
  static_assert(sizeof(To) == sizeof(From), "same size");
  if constexpr (std::is_arithmetic<From>::value)
    std::memcpy(&y, &x, sizeof y);
  else
    y = (To)x;
}

// The same operations on a plain double or on each lane of a vector, for M
// independent values (or vectors) side by side. U is the matching unsigned
// 64-bit integer type. Every value must lie in [-700, 700].
template <typename V, typename U, int M>
inline __attribute__((always_inline)) void expCore(const V* x, V* out) {
  V k[M], r[M], t[M];
  U kb[M];
  for (int v = 0; v < M; v++) {
    t[v] = x[v] * kInvLn2N + kRound;
    sameBits(t[v], kb[v]);  // k in the low bits
    k[v] = t[v] - kRound;
    r[v] = (x[v] - k[v] * kLn2HiN) - k[v] * kLn2LoN;
  }
  for (int v = 0; v < M; v++) {
    U j = kb[v] & static_cast<std::uint64_t>((1 << kTableBits) - 1), bits;
    V tail;
    lookUp(j, bits, tail);
    // s 2^(k >> 7): the low 19 bits of kb are those of k, and k >> 7 is at
    // most 1010 in size, which keeps the exponent in the normal range.
    bits += kb[v] << (52 - kTableBits);
    V scale;
    sameBits(bits, scale);
    const V r2 = r[v] * r[v];
    // exp(x) = s (1 + tail)(1 + p(r)); the tail p(r) product (below 2^-61)
    // is left out.
    const V p = tail + r[v] + r2 * (kC2 + r[v] * kC3) + r2 * r2 * (kC4 + r[v] * kC5);
    out[v] = scale + scale * p;
  }
}

bool inRange(double x) { return x >= -700.0 && x <= 700.0; }

// Four vectors of L lanes: vector by vector where all the values lie in the
// table's range (none is NaN), else one by one.
template <typename V, typename U, int L>
inline __attribute__((always_inline)) void expBlock(const double* x, double* y) {
  V v[4], e[4];
  for (int w = 0; w < 4; w++) v[w] = reinterpret_cast<const unaligned<V>*>(x + w * L)->v;
  auto in = v[0] >= -700.0 && v[0] <= 700.0;
  for (int w = 1; w < 4; w++) in &= v[w] >= -700.0 && v[w] <= 700.0;
  bool all = true;
  for (int l = 0; l < L; l++) all &= in[l] != 0;
  if (!all) {
    for (int l = 0; l < 4 * L; l++) y[l] = polyExp(x[l]);
    return;
  }
  expCore<V, U, 4>(v, e);
  for (int w = 0; w < 4; w++) reinterpret_cast<unaligned<V>*>(y + w * L)->v = e[w];
}

// Whole blocks of four vectors; the last values, fewer than a block, padded
// with zeros. Every lane is computed on its own, so the padding leaves the
// bits of the others as one-by-one evaluation gives them.
template <typename V, typename U, int L>
inline __attribute__((always_inline)) void expLanes(const double* x, double* y, int n) {
  constexpr int block = 4 * L;
  int i = 0;
  for (; i + block <= n; i += block) expBlock<V, U, L>(x + i, y + i);
  if (i < n) {
    double in[block] = {}, out[block];
    std::memcpy(in, x + i, (n - i) * sizeof(double));
    expBlock<V, U, L>(in, out);
    std::memcpy(y + i, out, (n - i) * sizeof(double));
  }
}

__attribute__((target("avx"))) void expFourLanes(const double* x, double* y, int n) {
  expLanes<lanes::four, uint4, 4>(x, y, n);
}

void expTwoLanes(const double* x, double* y, int n) { expLanes<lanes::two, uint2, 2>(x, y, n); }

}  // namespace

double polyExp(double x) {
  if (!inRange(x)) return std::exp(x);
  double y;
  expCore<double, std::uint64_t, 1>(&x, &y);
  return y;
}

void polyExpMany(const double* x, double* y, int n) {
  if (lanes::width() == 4)
    expFourLanes(x, y, n);
  else
    expTwoLanes(x, y, n);
}
