// Correlogram features: per-unit normalised autocorrelations of the gammatone
// responses and their envelopes, zero-crossing measures, and the
// cross-channel correlation of neighbouring autocorrelations.
//
// The autocorrelation of frame n at lag L is the sum, over the samples t of
// its window, of s(t) s(t - L). Frame n's window is made of two blocks of
// half a window each, blocks n and n + 1, and block n + 1 is also the first
// half of frame n + 1's window; so the sums are formed once per block (by
// direct products, four neighbouring blocks side by side, one per vector
// lane) and each frame adds the sums of its two blocks. Channels run on the worker threads; every
// value is formed by the same operations in the same order whatever the
// thread count.
#include "feature.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "lanes.h"
#include "parallel.h"

namespace {

// Smallest power-of-two order whose length is not below n.
int orderFor(int n) {
  return static_cast<int>(std::ceil(std::log(static_cast<double>(n)) / 0.6931471805599453));
}

// Lags of one register tile of lagProducts.
constexpr int kTile = 16;
// Frames whose lag energies are formed side by side.
constexpr int kBatch = 4;

typedef double lanes2 __attribute__((vector_size(16)));
typedef double lanes4 __attribute__((vector_size(32)));

// Every lane of v set to a (by reference: vectors are not passed by value
// between code of different vector widths).
template <class V>
inline __attribute__((always_inline)) void splat(V& v, double a) {
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) v[l] = a;
}

// Square roots of every lane, correctly rounded as std::sqrt.
inline __attribute__((always_inline)) void sqrtLanes(lanes2& v) {
#if defined(__SSE2__)
  v = _mm_sqrt_pd(v);
#else
  for (int l = 0; l < 2; ++l) v[l] = std::sqrt(v[l]);
#endif
}

#if defined(__x86_64__) || defined(__i386__)
#define VELMOR_WIDE 1
// The 4-lane code, for processors with AVX. No fused multiply-add: it
// rounds every product and sum exactly as the 2-lane code does.
#define VELMOR_WIDE_TARGET __attribute__((target("avx,no-fma")))
VELMOR_WIDE_TARGET inline void sqrtLanes(lanes4& v) { v = _mm256_sqrt_pd(v); }
typedef double lanes8 __attribute__((vector_size(64)));
// (The zero-masking form with every lane selected: the plain one trips a
// false uninitialised-value warning of the compiler.)
__attribute__((target("avx512f"))) inline void sqrtLanes(lanes8& v) { v = _mm512_maskz_sqrt_pd(0xff, v); }
#else
#define VELMOR_WIDE 0
#endif

// kTile lags from L0 on: out[L0 + j] = sum over k of seg[k] seg[k + L0 + j].
// Each lane holds one lag and adds its products in k order, so the lane
// width changes nothing in the results.
template <class V>
inline __attribute__((always_inline)) void tileSums(const double* seg, int len, int L0, double* out) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  constexpr int kVec = kTile / kLanes;
  V acc[kVec] = {};
  for (int k = 0; k < len; ++k) {
    V x;
    splat(x, seg[k]);
    const double* p = seg + k + L0;
    for (int v = 0; v < kVec; ++v) {
      V y;
      std::memcpy(&y, p + v * kLanes, sizeof y);
      acc[v] += x * y;
    }
  }
  for (int v = 0; v < kVec; ++v) std::memcpy(out + L0 + v * kLanes, &acc[v], sizeof acc[v]);
}

template <class V>
inline __attribute__((always_inline)) void lagSums(const double* seg, int len, int lags, double* out) {
  int L0 = 0;
  for (; L0 + kTile <= lags; L0 += kTile) tileSums<V>(seg, len, L0, out);
  if (L0 == lags) return;
  // The last tile ends at the last lag and overlaps the one before: its lags
  // are formed again, to the same values.
  if (lags >= kTile) {
    tileSums<V>(seg, len, lags - kTile, out);
    return;
  }
  // Fewer lags than a tile: one by one, with the same additions.
  for (int L = L0; L < lags; ++L) {
    double acc = 0.0;
    for (int k = 0; k < len; ++k) acc += seg[k] * seg[k + L];
    out[L] = acc;
  }
}

// Lags of one tile of lagRows: each lag's four sums stay in one register
// while the block's samples stream past, the compiler keeping the rows of a
// tile's lags in registers from one k to the next.
constexpr int kRowTile = 6;

// G lags from L0 on of four interleaved segments (see lagProducts4), over
// k = 0..len-1: out[4 (L0 + g) + b] = sum over k of rows[4 k + b] x
// rows[4 (k + L0 + g) + b]. Every lane adds its products in k order.
template <class V, int G>
inline __attribute__((always_inline)) void rowTile(const double* rows, int len, int L0, double* out) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  constexpr int kPer = 4 / kLanes;  // vectors per row
  // The accumulators are indexed by constants only (the loops over them
  // unrolled, no address taken), so that they live in registers.
  V acc[G][kPer];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (int h = 0; h < kPer; ++h) acc[g][h] = V{};
  for (int k = 0; k < len; ++k) {
    const double* p = rows + 4 * (k + L0);
#pragma GCC unroll 8
    for (int h = 0; h < kPer; ++h) {
      V x;
      std::memcpy(&x, rows + 4 * k + h * kLanes, sizeof x);
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        V y;
        std::memcpy(&y, p + 4 * g + h * kLanes, sizeof y);
        acc[g][h] += x * y;
      }
    }
  }
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (int h = 0; h < kPer; ++h) {
      const V sum = acc[g][h];
      std::memcpy(out + 4 * (L0 + g) + h * kLanes, &sum, sizeof sum);
    }
}

template <class V, int G>
inline __attribute__((always_inline)) void lagRows(const double* rows, int len, int lags, double* out) {
  int L0 = 0;
  for (; L0 + G <= lags; L0 += G) rowTile<V, G>(rows, len, L0, out);
  if (L0 == lags) return;
  // As in lagSums: an overlapping last tile, or lag by lag.
  if (lags >= G) {
    rowTile<V, G>(rows, len, lags - G, out);
    return;
  }
  for (int L = L0; L < lags; ++L)
    for (int b = 0; b < 4; ++b) {
      double acc = 0.0;
      for (int k = 0; k < len; ++k) acc += rows[4 * k + b] * rows[4 * (k + L) + b];
      out[4 * L + b] = acc;
    }
}

// The normalised autocorrelation of one frame from the lagged-product sums
// of its two blocks (first, second), the lag energies sumS and E0 = sumS[0]
// > 0: out[lag] = r / (sqrt(E0 sumS[lag] + 0.00001 E0) / E0) with r = (first +
// second) / W, and 0 where the radicand is not positive (it underflows for a
// subnormal E0). Lane by lane the same operations as the scalar formula.
template <class V>
inline __attribute__((always_inline)) void normalise(const double* first, const double* second,
                                                     const double* sumS, double E0, int W, int D,
                                                     double* out) {
  constexpr int kLanes = sizeof(V) / sizeof(double);
  const double c = 0.00001 * E0;
  V e0, cv, wv;
  splat(e0, E0);
  splat(cv, c);
  splat(wv, static_cast<double>(W));
  const V zero = {};
  int lag = 0;
  for (; lag + kLanes <= D; lag += kLanes) {
    V a, b, k;
    std::memcpy(&a, first + lag, sizeof a);
    std::memcpy(&b, second + lag, sizeof b);
    std::memcpy(&k, sumS + lag, sizeof k);
    const V r = (a + b) / wv;
    const V radicand = e0 * k + cv;
    V root = radicand;
    sqrtLanes(root);
    const V o = r / (root / e0);
    const V kept = (radicand > zero) ? o : zero;
    std::memcpy(out + lag, &kept, sizeof kept);
  }
  for (; lag < D; ++lag) {
    const double r = (first[lag] + second[lag]) / W;
    const double radicand = E0 * sumS[lag] + c;
    out[lag] = (radicand > 0.0) ? r / (std::sqrt(radicand) / E0) : 0.0;
  }
}

void lagSumsNarrow(const double* seg, int len, int lags, double* out) { lagSums<lanes2>(seg, len, lags, out); }

void normaliseNarrow(const double* first, const double* second, const double* sumS, double E0, int W, int D,
                     double* out) {
  normalise<lanes2>(first, second, sumS, E0, W, D, out);
}

// The 4 x 4 transpose of the rows a, b, c, d: afterwards a = (a0, b0, c0,
// d0), b = (a1, b1, c1, d1) and so on. Only moves: no value changes.
inline __attribute__((always_inline)) void transpose4(lanes4& a, lanes4& b, lanes4& c, lanes4& d) {
  typedef lanes4 V;
  // Lanes are numbered across both operands: 0-3 the first, 4-7 the second.
  const V t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
  const V t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
  const V t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
  const V t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  c = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// rows[4 k + j] = last[j][-k] for k = 0..n-1: four blocks backwards in
// time, interleaved.
inline __attribute__((always_inline)) void gatherRowsPlain(const double* const last[4], int n, double* rows) {
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < n; ++k) rows[4 * k + j] = last[j][-k];
}

// out[j D + L] = sums[4 L + j] for L = 0..D-1, j = 0..count-1.
inline __attribute__((always_inline)) void scatterSumsPlain(const double* sums, int D, int count, double* out) {
  for (int j = 0; j < count; ++j)
    for (int L = 0; L < D; ++L) out[j * D + L] = sums[4 * L + j];
}

void lagRowsNarrow(const double* rows, int len, int lags, double* out) {
  lagRows<lanes2, 3>(rows, len, lags, out);
}

#if VELMOR_WIDE
VELMOR_WIDE_TARGET void lagRowsWide(const double* rows, int len, int lags, double* out) {
  lagRows<lanes4, kRowTile>(rows, len, lags, out);
}

// The 512-bit form of lagRowsWide: a register holds two neighbouring lags
// of the four blocks (rows[4 (k + L) .. 4 (k + L) + 7] are lags L and L + 1
// of step k), and is multiplied by the step's four samples twice over. Each
// lane adds the same products in the same k order as the 4-lane code.
//
// Step k of lag pair g reads the register at rows + 4 (k + L0 + 2 g), the
// one step k + 2 of pair g - 1 reads: so the steps of each parity share a
// window of G registers that moves on by one register a step. The steps
// are taken 2 G at a time with both windows held in registers, each step
// loading only the register that enters its window (about 5 % faster than
// loading all G: featureBench's four blocks' 300 lags in 5.4 instead of
// 5.7 us); the last steps, whose window would reach past the rows, load
// every register.
constexpr int kPairTile = 8;  // lag pairs per tile: 16 lags

__attribute__((target("avx512f"))) void lagRows512(const double* rows, int len, int lags, double* out) {
  constexpr int G = kPairTile;
  auto tile = [&](int L0) __attribute__((always_inline)) {
    lanes8 acc[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) acc[g] = lanes8{};
    const double* const base = rows + 4 * L0;
    int k = 0;
    if (len >= 2 * G + 2) {
      // even[i]: the register of step k + 2 (i - h) for slot i, h steps of
      // its parity taken so far in this turn; odd[] the same for k + 1.
      lanes8 even[G], odd[G];
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        std::memcpy(&even[g], base + 8 * g, sizeof even[g]);
        std::memcpy(&odd[g], base + 4 + 8 * g, sizeof odd[g]);
      }
      // A turn of 2 G steps loads registers up to step k + 4 G - 1 + 1; the
      // rows reach step len - 1 + 2 G - 1 + 1.
      for (; k + 2 * G + 2 <= len; k += 2 * G) {
#pragma GCC unroll 16
        for (int t = 0; t < 2 * G; ++t) {
          lanes4 x4;
          std::memcpy(&x4, rows + 4 * (k + t), sizeof x4);
          const lanes8 x = __builtin_shufflevector(x4, x4, 0, 1, 2, 3, 0, 1, 2, 3);
          lanes8* w = (t % 2 == 0) ? even : odd;
          const int h = t / 2;
#pragma GCC unroll 8
          for (int g = 0; g < G; ++g) acc[g] += x * w[(g + h) % G];
          // The register of pair 0 leaves; the one of step k + t + 2 G enters.
          std::memcpy(&w[h % G], base + 4 * (k + t + 2 * G), sizeof w[h % G]);
        }
      }
    }
    for (; k < len; ++k) {
      lanes4 x4;
      std::memcpy(&x4, rows + 4 * k, sizeof x4);
      const lanes8 x = __builtin_shufflevector(x4, x4, 0, 1, 2, 3, 0, 1, 2, 3);
      const double* p = rows + 4 * (k + L0);
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        lanes8 y;
        std::memcpy(&y, p + 8 * g, sizeof y);
        acc[g] += x * y;
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) std::memcpy(out + 4 * L0 + 8 * g, &acc[g], sizeof acc[g]);
  };
  int L0 = 0;
  for (; L0 + 2 * G <= lags; L0 += 2 * G) tile(L0);
  if (L0 == lags) return;
  // As in lagRows: an overlapping last tile; fewer lags than a tile go to
  // the 4-lane code.
  if (lags >= 2 * G) {
    tile(lags - 2 * G);
    return;
  }
  lagRowsWide(rows, len, lags, out);
}

VELMOR_WIDE_TARGET void gatherRowsWide(const double* const last[4], int n, double* rows) {
  const double *p0 = last[0], *p1 = last[1], *p2 = last[2], *p3 = last[3];
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    // Each block's steps k+3..k, in time order.
    lanes4 a = _mm256_loadu_pd(p0 - k - 3), b = _mm256_loadu_pd(p1 - k - 3);
    lanes4 c = _mm256_loadu_pd(p2 - k - 3), d = _mm256_loadu_pd(p3 - k - 3);
    transpose4(a, b, c, d);
    _mm256_storeu_pd(rows + 4 * (k + 3), a);
    _mm256_storeu_pd(rows + 4 * (k + 2), b);
    _mm256_storeu_pd(rows + 4 * (k + 1), c);
    _mm256_storeu_pd(rows + 4 * k, d);
  }
  for (; k < n; ++k)
    for (int j = 0; j < 4; ++j) rows[4 * k + j] = last[j][-k];
}

VELMOR_WIDE_TARGET void scatterSumsWide(const double* sums, int D, int count, double* out) {
  if (count < 4) {
    scatterSumsPlain(sums, D, count, out);
    return;
  }
  int L = 0;
  for (; L + 4 <= D; L += 4) {
    // Lags L..L+3 of the four blocks, turned into each block's four lags.
    lanes4 a = _mm256_loadu_pd(sums + 4 * L), b = _mm256_loadu_pd(sums + 4 * L + 4);
    lanes4 c = _mm256_loadu_pd(sums + 4 * L + 8), d = _mm256_loadu_pd(sums + 4 * L + 12);
    transpose4(a, b, c, d);
    _mm256_storeu_pd(out + L, a);
    _mm256_storeu_pd(out + D + L, b);
    _mm256_storeu_pd(out + 2 * D + L, c);
    _mm256_storeu_pd(out + 3 * D + L, d);
  }
  for (; L < D; ++L)
    for (int j = 0; j < 4; ++j) out[j * D + L] = sums[4 * L + j];
}

// lagEnergies' running mean squares for the four interleaved segments xt,
// one frame per lane, into e[4 k + j]: the operations of the 2-lane code.
VELMOR_WIDE_TARGET void energiesWide(const double* xt, int W, int D, double* e) {
  lanes4 acc = {};
  for (int step = 0; step < W; ++step) {
    const lanes4 x = _mm256_loadu_pd(xt + 4 * step);
    acc += x * x;
  }
  lanes4 wv;
  splat(wv, static_cast<double>(W));
  const lanes4 zero = {};
  acc = acc / wv;
  _mm256_storeu_pd(e, acc);
  for (int k = 1; k < D; ++k) {
    const lanes4 a = _mm256_loadu_pd(xt + 4 * (W + k - 1));
    const lanes4 b = _mm256_loadu_pd(xt + 4 * (k - 1));
    acc = acc + (a - b) * (a + b) / wv;
    acc = (acc < zero) ? zero : acc;
    _mm256_storeu_pd(e + 4 * k, acc);
  }
}

VELMOR_WIDE_TARGET void lagSumsWide(const double* seg, int len, int lags, double* out) {
  lagSums<lanes4>(seg, len, lags, out);
}

VELMOR_WIDE_TARGET void normaliseWide(const double* first, const double* second, const double* sumS, double E0,
                                      int W, int D, double* out) {
  normalise<lanes4>(first, second, sumS, E0, W, D, out);
}

// The same eight lags per 512-bit register; every lane still does the
// scalar formula's divisions and square root, each correctly rounded.
__attribute__((target("avx512f"))) void normalise512(const double* first, const double* second,
                                                     const double* sumS, double E0, int W, int D,
                                                     double* out) {
  normalise<lanes8>(first, second, sumS, E0, W, D, out);
}

#endif

void normaliseFrame(const double* first, const double* second, const double* sumS, double E0, int W, int D,
                    double* out) {
#if VELMOR_WIDE
  if (lanes::use512()) {
    normalise512(first, second, sumS, E0, W, D, out);
    return;
  }
  if (lanes::width() == 4) {
    normaliseWide(first, second, sumS, E0, W, D, out);
    return;
  }
#endif
  normaliseNarrow(first, second, sumS, E0, W, D, out);
}

void gatherRows(const double* const last[4], int n, double* rows) {
#if VELMOR_WIDE
  if (lanes::width() == 4) {
    gatherRowsWide(last, n, rows);
    return;
  }
#endif
  gatherRowsPlain(last, n, rows);
}

void scatterSums(const double* sums, int D, int count, double* out) {
#if VELMOR_WIDE
  if (lanes::width() == 4) {
    scatterSumsWide(sums, D, count, out);
    return;
  }
#endif
  scatterSumsPlain(sums, D, count, out);
}

}  // namespace

void lagProducts(const double* seg, int len, int lags, double* out) {
#if VELMOR_WIDE
  if (lanes::width() == 4) {
    lagSumsWide(seg, len, lags, out);
    return;
  }
#endif
  lagSumsNarrow(seg, len, lags, out);
}

void lagProducts4(const double* rows, const int len[4], int lags, double* out) {
  const int common = std::min(std::min(len[0], len[1]), std::min(len[2], len[3]));
#if VELMOR_WIDE
  if (lanes::use512())
    lagRows512(rows, common, lags, out);
  else if (lanes::width() == 4)
    lagRowsWide(rows, common, lags, out);
  else
#endif
    lagRowsNarrow(rows, common, lags, out);
  // The steps past the shortest segment, lane by lane: each sum goes on
  // from where the vectors left it, in the same order.
  for (int b = 0; b < 4; ++b)
    for (int L = 0; L < lags && len[b] > common; ++L) {
      double acc = out[4 * L + b];
      for (int k = common; k < len[b]; ++k) acc += rows[4 * k + b] * rows[4 * (k + L) + b];
      out[4 * L + b] = acc;
    }
}

feature::feature(featurePara x) {
  fs = x.gtP.sf;
  numberChannel = x.gtP.nChan > 0 ? x.gtP.nChan : 0;
  min_delay = fs / 500;
  max_delay = 3 * fs / 200;
  {
    const std::vector<double> zeros(static_cast<std::size_t>(std::max(max_delay, 1)), 0.0);
    zcOfSilence = zeroCross(zeros.data(), max_delay);
  }
  // Envelope band-pass: half-amplitude points at bP1 and bP2, full gain from
  // bP1 + bPTs to bP2 - bPTs.
  bandPass.reset(new filter((x.bP1 + x.bP2) / fs, (x.bP2 - x.bP1) / fs, 2 * x.bPTs / fs, fs, 0));
  memIndiEv.assign(numberChannel, 0);
  memIndiACF = 0;
  envelope.resize(numberChannel);
  sigLength = 0;
  numFrame = 0;
  window = fs / 50;
  acfOrder = orderFor(window + max_delay);
  acfLen = 1 << acfOrder;
  sizeScratch(data);
}

feature::~feature() { deleteFeature(); }

void feature::sizeScratch(acfCompute& s) const {
  const std::size_t D = static_cast<std::size_t>(std::max(max_delay, 0));
  s.sumS.assign(kBatch * D, 0.0);
  s.inputXR.assign(D, 0.0);
  // A block (at most window / 2 + 1 samples) and its lag reach.
  s.segment.assign(static_cast<std::size_t>(std::max(acfLen, window / 2 + 1 + max_delay)), 0.0);
  s.segments.assign(static_cast<std::size_t>(kBatch) * std::max(window + max_delay - 1, 0) + 3, 0.0);
  s.blockSums.assign((kBatch + 1) * D, 0.0);
  // Four blocks of at most window / 2 + 1 samples and their lag reach, and
  // 3 more doubles to start them on a 32-byte boundary.
  s.rows.assign(static_cast<std::size_t>(kBatch) * (window / 2 + 1 + D) + 3, 0.0);
  s.rowSums.assign(kBatch * D, 0.0);
}

void feature::newFeature() {
  newFrameRecords();
  // The records are made on the worker threads: most of the cost is the
  // first touch of fresh memory.
  makeLags(0, numFrame);
}

void feature::zeroLags(acfFeature& rec) const {
  rec.acf.assign(numberChannel, std::vector<double>(max_delay, 0.0));
  rec.acfEv.assign(numberChannel, std::vector<double>(max_delay, 0.0));
  rec.zc.assign(numberChannel, 0.0);
  rec.zcEv.assign(numberChannel, 0.0);
}

void feature::makeLags(int f0, int f1) {
  parallelFor(f0, f1, [&](int n, int) { zeroLags(corrLgm[n]); });
}

void feature::reuseLags(int f0, int f1) {
  if (static_cast<int>(spare.size()) < f1 - f0) spare.resize(static_cast<std::size_t>(f1 - f0));
  parallelFor(f0, f1, [&](int n, int) {
    acfFeature& rec = corrLgm[n];
    acfFeature& old = spare[n - f0];
    if (static_cast<int>(old.acf.size()) != numberChannel) {
      zeroLags(rec);
      return;
    }
    // Every value is written again by computeFrames.
    rec.acf.swap(old.acf);
    rec.acfEv.swap(old.acfEv);
    rec.zc.swap(old.zc);
    rec.zcEv.swap(old.zcEv);
  });
}

void feature::releaseLags(int n, int slot) {
  acfFeature& r = corrLgm[n];
  acfFeature& old = spare[slot];
  // The full records go to the spare slot; the frame keeps its energies.
  old.acf.swap(r.acf);
  r.acf.resize(old.acf.size());
  for (std::size_t c = 0; c < r.acf.size(); ++c) r.acf[c].assign(1, old.acf[c][0]);
  old.acfEv.swap(r.acfEv);
  old.zc.swap(r.zc);
  old.zcEv.swap(r.zcEv);
  std::vector<std::vector<double>>().swap(r.acfEv);
  std::vector<double>().swap(r.zc);
  std::vector<double>().swap(r.zcEv);
}

void feature::releaseSpare() {
  std::vector<acfFeature>().swap(spare);
  std::vector<keptEnvelope>().swap(envKept);
}

void feature::deleteFeature() {
  for (int chan = 0; chan < numberChannel; ++chan) {
    if (memIndiEv[chan] > 0) {
      std::vector<double>().swap(envelope[chan]);
      memIndiEv[chan] = 0;
    }
  }
  if (memIndiACF >= 1) {
    std::vector<acfFeature>().swap(corrLgm);
    memIndiACF = 0;
  }
}

void feature::sizeWorkers(int threads) {
  threads = std::max(1, threads);
  if (static_cast<int>(workers.size()) < threads) workers.resize(static_cast<std::size_t>(threads));
  // The first thread works in the object's own scratch; the others get
  // theirs once, kept for later signals.
  for (int w = 1; w < threads; ++w)
    if (workers[w].acf.sumS.empty()) sizeScratch(workers[w].acf);
}

void feature::computeFeature(const gammaToneFilterBank* AudiPery, int sLen, int echo) {
  sigLength = sLen > 0 ? sLen : 0;
  deleteFeature();
  newFeature();
  const int threads = std::max(1, threadCount());
  sizeWorkers(threads);
  // The signal-long buffers are reserved here, on this thread, and released
  // here after the envelopes: made together, they are given back together
  // when freed instead of staying with the memory pools of the threads. The
  // threads write them first, each its own.
  for (int w = 0; w < threads; ++w) {
    workers[w].rectified.reserve(static_cast<std::size_t>(sigLength));
    workers[w].envelope.reserve(static_cast<std::size_t>(sigLength));
  }
  auto progress = [&](int chan) {
    if (echo && chan % 16 == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
  };

  // The envelopes, each followed at once by its autocorrelations, so that
  // only one envelope per thread exists at a time.
  if (echo) {
    std::printf("Computing Envelope");
    std::fflush(stdout);
  }
  parallelFor(0, numberChannel, [&](int chan, int w) {
    progress(chan);
    worker& me = workers[w];
    me.rectified.resize(static_cast<std::size_t>(sigLength));
    me.envelope.resize(static_cast<std::size_t>(sigLength));
    const std::vector<double>& resp = AudiPery->response[chan];
    assert(static_cast<int>(resp.size()) >= sigLength);
    // Half-wave rectification, then the 50-450 Hz band of it.
    for (int n = 0; n < sigLength; ++n) me.rectified[n] = resp[n] > 0.0 ? resp[n] : 0.0;
    envelope[chan].swap(me.envelope);
    memIndiEv[chan] = 1;
    // One band-pass serves every thread, each with its own block buffers.
    bandPass->filtering(me.rectified.data(), envelope[chan].data(), sigLength, me.filterWork);
    channelAcf(sampleView::whole(envelope[chan].data(), sigLength), chan, 0, numFrame,
               &acfFeature::acfEv, &acfFeature::zcEv, scratchOf(w));
    envelope[chan].swap(me.envelope);
    memIndiEv[chan] = 0;
  });
  // The envelopes are needed only for the autocorrelations above.
  for (worker& w : workers) {
    std::vector<double>().swap(w.rectified);
    std::vector<double>().swap(w.envelope);
  }

  if (echo) {
    std::printf("\nAuto-correlation");
    std::fflush(stdout);
  }
  parallelFor(0, numberChannel, [&](int chan, int w) {
    progress(chan);
    channelAcf(sampleView::whole(AudiPery->response[chan].data(), sigLength), chan, 0, numFrame,
               &acfFeature::acf, &acfFeature::zc, scratchOf(w));
  });
  clearDigitalSilence();
  parallelFor(0, numFrame, [&](int n, int) { computeCross(n); });

  if (echo) {
    std::printf("\n");
    std::fflush(stdout);
  }
}

void feature::newFrameRecords() {
  // Formed in 64 bits: sigLength x 100 overflows an int past 18 minutes.
  numFrame = static_cast<int>(static_cast<std::int64_t>(sigLength) * 100 / fs);
  window = fs / 50;
  const int order = orderFor(window + max_delay);
  if (order != acfOrder) {
    acfOrder = order;
    acfLen = 1 << acfOrder;
  }
  sizeScratch(data);
  std::vector<acfFeature>().swap(corrLgm);
  corrLgm.resize(static_cast<std::size_t>(numFrame));
  memIndiACF = 1;
  envKept.assign(static_cast<std::size_t>(numberChannel), keptEnvelope());
  parallelFor(0, numFrame, [&](int n, int) {
    acfFeature& rec = corrLgm[n];
    rec.cross.assign(numberChannel, 0.0);
    rec.crossEv.assign(numberChannel, 0.0);
  });
}

int feature::stretchEnd(int f0, int most) const {
  const long long last = std::min<long long>(numFrame, static_cast<long long>(f0) + std::max(1, most));
  if (last >= numFrame) return numFrame;
  // The stretch's envelope samples end at b = blockStart(f1 + 1); one more
  // frame would take them to blockStart(f1 + 2).
  for (long long f1 = last; f1 > f0; --f1) {
    const long long b = blockStart(f1 + 1);
    if (bandPass->blockOutputEnd(b - 1) < blockStart(f1 + 2)) return static_cast<int>(f1);
  }
  return static_cast<int>(last);
}

void feature::framesReach(int f0, int f1, long long* first, long long* end) const {
  // Frame n reads blocks n and n + 1 and the max_delay - 1 samples before
  // them that the lags reach.
  *first = std::max<long long>(0, blockStart(f0) - (max_delay - 1));
  *end = std::min<long long>(sigLength, blockStart(f1 + 1));
  if (*end < *first) *end = *first;
}

void feature::envelopeReach(int f0, int f1, long long* first, long long* end) const {
  long long a, b;
  framesReach(f0, f1, &a, &b);
  bandPass->rangeNeeds(a, b, first, end);
  *first = std::max<long long>(0, std::min<long long>(*first, a));
  *end = std::min<long long>(sigLength, std::max<long long>(*end, b));
  if (*end < *first) *end = *first;
}

void feature::computeFrames(const std::vector<sampleView>& resp, int f0, int f1) {
  computeFrames(resp, f0, f1, 0, nullptr);
}

void feature::computeFrames(const std::vector<sampleView>& resp, int f0, int f1, int moreTasks,
                            const std::function<void(int, int)>& more) {
  if (f1 > numFrame) f1 = numFrame;
  if (f0 >= f1) {
    parallelFor(0, moreTasks, more);
    return;
  }
  sizeWorkers(threadCount());
  long long a, b, ia, ib;
  framesReach(f0, f1, &a, &b);
  envelopeReach(f0, f1, &ia, &ib);
  reuseLags(f0, f1);
  if (envKept.size() != static_cast<std::size_t>(numberChannel))
    envKept.assign(static_cast<std::size_t>(numberChannel), keptEnvelope());
  // Two tasks per channel, the envelope's (filter and autocorrelations, the
  // longer) first, then the response's, so that the threads finish together.
  parallelFor(0, 2 * numberChannel + moreTasks, [&](int task, int w) {
    if (task >= 2 * numberChannel) {
      more(task - 2 * numberChannel, w);
      return;
    }
    const int chan = task % numberChannel;
    const sampleView& r = resp[chan];
    if (task >= numberChannel) {
      channelAcf(r, chan, f0, f1, &acfFeature::acf, &acfFeature::zc, scratchOf(w));
      return;
    }
    worker& me = workers[w];
    // The envelope over the stretch the frames read, samples a..b-1: those
    // the stretch before has kept, then the 50-450 Hz band of the half-wave
    // rectified response from there up to the end of the block that sample
    // b - 1 comes from.
    keptEnvelope& kept = envKept[chan];
    const long long keptEnd = kept.first + static_cast<long long>(kept.v.size());
    const long long done = (kept.first <= a && keptEnd > a) ? std::min(b, keptEnd) : a;
    const long long upTo = std::min<long long>(sigLength, std::max(b, bandPass->blockOutputEnd(b - 1)));
    me.envelope.resize(static_cast<std::size_t>(upTo - a));
    if (done > a) std::memcpy(me.envelope.data(), kept.v.data() + (a - kept.first),
                              static_cast<std::size_t>(done - a) * sizeof(double));
    if (done < b) {
      long long ra, rb;
      bandPass->rangeNeeds(done, upTo, &ra, &rb);
      ra = std::max(ra, ia);
      rb = std::min(rb, ib);
      assert(r.holds(ra, rb));
      me.rectified.resize(static_cast<std::size_t>(rb - ra));
      const double* x = r.at(ra);
      for (long long i = 0; i < rb - ra; ++i) me.rectified[i] = x[i] > 0.0 ? x[i] : 0.0;
      bandPass->filterRange(sampleView{me.rectified.data(), ra, rb, sigLength}, done, upTo,
                            me.envelope.data() + (done - a), me.filterWork);
      // What the next stretch reads again: from its first frame's reach on.
      long long nextFirst, nextEnd;
      framesReach(f1, f1 + 1, &nextFirst, &nextEnd);
      nextFirst = std::max(nextFirst, a);
      if (nextFirst < upTo) {
        kept.first = nextFirst;
        kept.v.assign(me.envelope.begin() + (nextFirst - a), me.envelope.end());
      } else {
        kept.v.clear();
      }
    }
    channelAcf(sampleView{me.envelope.data(), a, b, sigLength}, chan, f0, f1, &acfFeature::acfEv,
               &acfFeature::zcEv, scratchOf(w));
  });
}

void feature::releaseLags(int n) {
  acfFeature& r = corrLgm[n];
  for (std::vector<double>& a : r.acf) {
    a.resize(1);
    a.shrink_to_fit();
  }
  std::vector<std::vector<double>>().swap(r.acfEv);
  std::vector<double>().swap(r.zc);
  std::vector<double>().swap(r.zcEv);
}

long long feature::blockStart(long long m) const {
  // Frame n's window ends at ((n + 2) W) / 2 - 1 and starts at block n's
  // first sample ((n + 2) W) / 2 - W; block n + 2 starts exactly W later.
  return (m + 2) * window / 2 - window;
}

void feature::blockSums(const sampleView& s, int m, acfCompute& scratch, double* out) const {
  const long long first = blockStart(m), end = blockStart(m + 1);
  const int len = static_cast<int>(end - first);
  const int D = max_delay;
  // seg[k] = s(end - 1 - k): the block backwards in time, then the D - 1
  // samples before it that the lags reach. Samples outside the signal are 0.
  double* seg = scratch.segment.data();
  const int n = len + D - 1;
  if (s.holds(end - n, end)) {
    const double* last = s.at(end - 1);
    for (int k = 0; k < n; ++k) seg[k] = last[-k];
  } else {
    for (int k = 0; k < n; ++k) seg[k] = s(end - 1 - k);
  }
  lagProducts(seg, len, D, out);
}

void feature::blockSums4(const sampleView& s, int m, int count, acfCompute& scratch, double* out) const {
  static_assert(kBatch == 4, "four blocks side by side");
  const int D = max_delay;
  long long ends[4];
  int len[4];
  for (int j = 0; j < count; ++j) {
    ends[j] = blockStart(m + j + 1);
    len[j] = static_cast<int>(ends[j] - blockStart(m + j));
  }
  // Lanes without a block repeat the last one's length over zeros; their
  // sums are not used.
  for (int j = count; j < 4; ++j) len[j] = len[count - 1];
  int longest = 0;
  for (int j = 0; j < 4; ++j) longest = std::max(longest, len[j]);
  const int n = longest + D - 1;
  double* rows = scratch.rows.data();
  rows += (32 - reinterpret_cast<std::uintptr_t>(rows) % 32) % 32 / sizeof(double);
  // rows[4 k + j] = s(ends[j] - 1 - k), as blockSums lays out one block; a
  // shorter block's rows end in zeros.
  bool held = count == 4;
  for (int j = 0; j < 4 && held; ++j) held = len[j] == longest && s.holds(ends[j] - n, ends[j]);
  if (held) {
    // The usual case: four whole blocks of one length within the stretch.
    const double* last[4];
    for (int j = 0; j < 4; ++j) last[j] = s.at(ends[j] - 1);
    gatherRows(last, n, rows);
  } else {
    for (int j = 0; j < 4; ++j) {
      const int own = j < count ? len[j] + D - 1 : 0;
      for (int k = 0; k < own; ++k) rows[4 * k + j] = s(ends[j] - 1 - k);
      for (int k = own; k < n; ++k) rows[4 * k + j] = 0.0;
    }
  }
  double* sums = scratch.rowSums.data();
  lagProducts4(rows, len, D, sums);
  scatterSums(sums, D, count, out);
}

void feature::lagEnergies(const sampleView& s, int n0, int count, acfCompute& scratch) const {
  const int W = window, D = max_delay, S = W + D - 1;
  // Frame n's segment runs backwards in time from its window's last sample
  // T: x[step] = s(T - step); its first W samples are the window, the rest
  // the lag extension. Samples outside the signal count as 0. The segments
  // of the frames are interleaved, xt[kBatch step + j] for frame n0 + j, so
  // that the frames are worked on side by side, one per lane.
  double* xt = scratch.segments.data();
  xt += (32 - reinterpret_cast<std::uintptr_t>(xt) % 32) % 32 / sizeof(double);
  bool held = count == kBatch;
  const double* last[kBatch];
  for (int j = 0; j < kBatch && held; ++j) {
    const std::int64_t T = (static_cast<std::int64_t>(n0) + j + 2) * W / 2 - 1;
    held = s.holds(T - (S - 1), T + 1);
    if (held) last[j] = s.at(T);
  }
  // The usual case, four whole segments within the stretch: transposed four
  // samples at a time.
  if (held) gatherRows(last, S, xt);
  for (int j = 0; j < kBatch && !held; ++j) {
    const std::int64_t T = (static_cast<std::int64_t>(n0) + j + 2) * W / 2 - 1;
    if (j >= count) {
      for (int step = 0; step < S; ++step) xt[kBatch * step + j] = 0.0;
    } else if (s.holds(T - (S - 1), T + 1)) {
      const double* last = s.at(T);
      for (int step = 0; step < S; ++step) xt[kBatch * step + j] = last[-step];
    } else {
      for (int step = 0; step < S; ++step) xt[kBatch * step + j] = s(T - step);
    }
  }
  // Mean square of the window delayed by k samples, updated one sample in and
  // one out per lag; rounding may not drive it below 0. Each lane does what
  // the scalar loop would do for its frame: frames n0, n0 + 1 in lo, the
  // other two in hi.
  static_assert(kBatch == 4, "two 2-lane halves");
  double* sumS = scratch.sumS.data();
#if VELMOR_WIDE
  if (lanes::width() == 4) {
    // The four frames in one 4-lane vector, their energies interleaved in
    // the block sums' scratch (free again here), then laid out per frame.
    double* e = scratch.rowSums.data();
    energiesWide(xt, W, D, e);
    scatterSums(e, D, kBatch, sumS);
    return;
  }
#endif
  auto load = [xt](lanes2& lo, lanes2& hi, int step) {
    std::memcpy(&lo, xt + kBatch * step, sizeof lo);
    std::memcpy(&hi, xt + kBatch * step + 2, sizeof hi);
  };
  auto store = [sumS, D](const lanes2& lo, const lanes2& hi, int k) {
    sumS[k] = lo[0];
    sumS[D + k] = lo[1];
    sumS[2 * D + k] = hi[0];
    sumS[3 * D + k] = hi[1];
  };
  lanes2 eLo = {}, eHi = {};
  for (int step = 0; step < W; ++step) {
    lanes2 lo, hi;
    load(lo, hi, step);
    eLo += lo * lo;
    eHi += hi * hi;
  }
  lanes2 wv;
  splat(wv, static_cast<double>(W));
  const lanes2 zero = {};
  eLo = eLo / wv;
  eHi = eHi / wv;
  store(eLo, eHi, 0);
  for (int k = 1; k < D; ++k) {
    lanes2 aLo, aHi, bLo, bHi;
    load(aLo, aHi, W + k - 1);
    load(bLo, bHi, k - 1);
    eLo = eLo + (aLo - bLo) * (aLo + bLo) / wv;
    eHi = eHi + (aHi - bHi) * (aHi + bHi) / wv;
    eLo = (eLo < zero) ? zero : eLo;
    eHi = (eHi < zero) ? zero : eHi;
    store(eLo, eHi, k);
  }
}

void feature::frameAcf(const double* first, const double* second, const double* sumS, double* out) const {
  const int D = max_delay;
  const double E0 = sumS[0];
  // A silent window (also one whose squares underflow) has a zero normaliser
  // at every lag; its autocorrelation is 0 rather than 0 / 0.
  if (E0 == 0.0) {
    for (int lag = 0; lag < D; ++lag) out[lag] = 0.0;
    return;
  }
  normaliseFrame(first, second, sumS, E0, window, D, out);
}

void feature::channelAcf(const sampleView& s, int chan, int f0, int f1,
                         std::vector<std::vector<double>> acfFeature::*acfOf,
                         std::vector<double> acfFeature::*zcOf, acfCompute& scratch) {
  if (f1 > numFrame) f1 = numFrame;
  if (f0 >= f1) return;
  const int D = max_delay;
  // sums + j D: block n0 + j; frame n0 + j adds slots j and j + 1.
  double* sums = scratch.blockSums.data();
  blockSums(s, f0, scratch, sums);
  for (int n0 = f0; n0 < f1; n0 += kBatch) {
    const int count = std::min(kBatch, f1 - n0);
    blockSums4(s, n0 + 1, count, scratch, sums + D);
    lagEnergies(s, n0, count, scratch);
    for (int j = 0; j < count; ++j) {
      acfFeature& rec = corrLgm[n0 + j];
      double* out = (rec.*acfOf)[chan].data();
      frameAcf(sums + j * D, sums + (j + 1) * D, scratch.sumS.data() + j * D, out);
      (rec.*zcOf)[chan] = zeroCross(out, D);
    }
    std::copy(sums + count * D, sums + (count + 1) * D, sums);
  }
}

void feature::fftACF(const double* response, int frame) {
  const int D = max_delay;
  double* first = data.blockSums.data();
  double* second = first + D;
  const sampleView s = sampleView::whole(response, sigLength);
  blockSums(s, frame, data, first);
  blockSums(s, frame + 1, data, second);
  lagEnergies(s, frame, 1, data);
  frameAcf(first, second, data.sumS.data(), data.inputXR.data());
}

namespace {
// A unit whose energy lies 250 dB or more below the loudest unit of the
// recording holds no signal, only the rounding noise of the transforms:
// ratios far outside [-1, 1] and even negative energies. Such a unit is taken
// as silent, the same as one with no energy at all.
const double relativeFloor = 1e-25;
}  // namespace

double feature::silenceFloor(double loudest) { return relativeFloor * loudest; }

void feature::clearSilentUnits(int n, double floorAcf, double floorEv) {
  acfFeature& rec = corrLgm[n];
  const double zcSilent = zcOfSilence;
  auto clear = [&](std::vector<std::vector<double>>& acfs, std::vector<double>& zcs, double floor) {
    for (int chan = 0; chan < numberChannel; ++chan) {
      std::vector<double>& a = acfs[chan];
      if (a[0] > floor) continue;
      std::fill(a.begin(), a.end(), 0.0);
      zcs[chan] = zcSilent;
    }
  };
  clear(rec.acf, rec.zc, floorAcf);
  clear(rec.acfEv, rec.zcEv, floorEv);
}

void feature::clearDigitalSilence() {
  // The response and the envelope are judged each against their own loudest
  // unit.
  double loudest = 0.0, loudestEv = 0.0;
  for (const acfFeature& rec : corrLgm)
    for (int chan = 0; chan < numberChannel; ++chan) {
      loudest = std::max(loudest, rec.acf[chan][0]);
      loudestEv = std::max(loudestEv, rec.acfEv[chan][0]);
    }
  const double floor = silenceFloor(loudest), floorEv = silenceFloor(loudestEv);
  for (int n = 0; n < numFrame; ++n) clearSilentUnits(n, floor, floorEv);
}

namespace {

// The correlation of two lag vectors of length L from their sums.
double correlationOf(double sa, double sb, double sab, double saa, double sbb, int L) {
  const double m1 = sa / L, m2 = sb / L;
  // Only the means are divided by L, not the sums of products.
  return (sab - m1 * m2) / std::sqrt((sbb - m2 * m2) * (saa - m1 * m1) + 1e-100);
}

double correlate(const double* a, const double* b, int L) {
  double sa = 0.0, sb = 0.0, sab = 0.0, saa = 0.0, sbb = 0.0;
  for (int l = 0; l < L; ++l) {
    sa += a[l];
    sb += b[l];
    sab += a[l] * b[l];
    saa += a[l] * a[l];
    sbb += b[l] * b[l];
  }
  return correlationOf(sa, sb, sab, saa, sbb, L);
}

#if VELMOR_WIDE
// The sums of correlate for the four pairs (x[i], x[i + 1]), i = 0..3, one
// pair per lane, each adding in lag order as correlate does; sums[5 i + s]
// is pair i's s-th sum (sa, sb, sab, saa, sbb).
VELMOR_WIDE_TARGET void crossSumsFour(const double* const x[5], int L, double* sums) {
  lanes4 sa = {}, sb = {}, sab = {}, saa = {}, sbb = {};
  auto add = [&](const lanes4& a, const lanes4& b) {
    sa += a;
    sb += b;
    sab += a * b;
    saa += a * a;
    sbb += b * b;
  };
  int l = 0;
  for (; l + 4 <= L; l += 4) {
    // Four lags of the five rows, turned into four lags of the pairs.
    lanes4 a0 = _mm256_loadu_pd(x[0] + l), a1 = _mm256_loadu_pd(x[1] + l);
    lanes4 a2 = _mm256_loadu_pd(x[2] + l), a3 = _mm256_loadu_pd(x[3] + l);
    lanes4 b0 = a1, b1 = a2, b2 = a3, b3 = _mm256_loadu_pd(x[4] + l);
    transpose4(a0, a1, a2, a3);
    transpose4(b0, b1, b2, b3);
    add(a0, b0);
    add(a1, b1);
    add(a2, b2);
    add(a3, b3);
  }
  for (; l < L; ++l) {
    const lanes4 a = {x[0][l], x[1][l], x[2][l], x[3][l]};
    const lanes4 b = {x[1][l], x[2][l], x[3][l], x[4][l]};
    add(a, b);
  }
  for (int i = 0; i < 4; ++i) {
    sums[5 * i] = sa[i];
    sums[5 * i + 1] = sb[i];
    sums[5 * i + 2] = sab[i];
    sums[5 * i + 3] = saa[i];
    sums[5 * i + 4] = sbb[i];
  }
}

// The same for the eight pairs (x[i], x[i + 1]), i = 0..7, in 512-bit
// registers: sums[5 i + s]. Eight lags of the nine rows are turned into the
// eight lags of the pairs' first rows by an 8 x 8 transpose; each lag's
// second rows are its first rows moved down one lane, with row 8's value
// in the top lane. Only moves: every lane adds what the 4-lane code adds,
// in lag order.
__attribute__((target("avx512f"))) void crossSums512(const double* const x[9], int L, double* sums) {
  typedef lanes8 V;
  V sa = {}, sb = {}, sab = {}, saa = {}, sbb = {};
  auto add = [&](const V& a, const V& b) __attribute__((always_inline)) {
    sa += a;
    sb += b;
    sab += a * b;
    saa += a * a;
    sbb += b * b;
  };
  int l = 0;
  for (; l + 8 <= L; l += 8) {
    V r[9];
#pragma GCC unroll 9
    for (int i = 0; i < 9; ++i) std::memcpy(&r[i], x[i] + l, sizeof r[i]);
    // Lanes are numbered across both operands: 0-7 the first, 8-15 the second.
    const V t0 = __builtin_shufflevector(r[0], r[1], 0, 8, 2, 10, 4, 12, 6, 14);
    const V t1 = __builtin_shufflevector(r[0], r[1], 1, 9, 3, 11, 5, 13, 7, 15);
    const V t2 = __builtin_shufflevector(r[2], r[3], 0, 8, 2, 10, 4, 12, 6, 14);
    const V t3 = __builtin_shufflevector(r[2], r[3], 1, 9, 3, 11, 5, 13, 7, 15);
    const V t4 = __builtin_shufflevector(r[4], r[5], 0, 8, 2, 10, 4, 12, 6, 14);
    const V t5 = __builtin_shufflevector(r[4], r[5], 1, 9, 3, 11, 5, 13, 7, 15);
    const V t6 = __builtin_shufflevector(r[6], r[7], 0, 8, 2, 10, 4, 12, 6, 14);
    const V t7 = __builtin_shufflevector(r[6], r[7], 1, 9, 3, 11, 5, 13, 7, 15);
    // Rows 0-3 and 4-7 at lags (0, 4), (1, 5), (2, 6), (3, 7).
    const V u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const V u2 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const V u1 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const V u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const V u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    const V u6 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    const V u5 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    const V u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
    // a[j]: rows 0-7 at lag l + j.
    const V a[8] = {__builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11),
                    __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11),
                    __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11),
                    __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11),
                    __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15),
                    __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15),
                    __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15),
                    __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15)};
    add(a[0], __builtin_shufflevector(a[0], r[8], 1, 2, 3, 4, 5, 6, 7, 8));
    add(a[1], __builtin_shufflevector(a[1], r[8], 1, 2, 3, 4, 5, 6, 7, 9));
    add(a[2], __builtin_shufflevector(a[2], r[8], 1, 2, 3, 4, 5, 6, 7, 10));
    add(a[3], __builtin_shufflevector(a[3], r[8], 1, 2, 3, 4, 5, 6, 7, 11));
    add(a[4], __builtin_shufflevector(a[4], r[8], 1, 2, 3, 4, 5, 6, 7, 12));
    add(a[5], __builtin_shufflevector(a[5], r[8], 1, 2, 3, 4, 5, 6, 7, 13));
    add(a[6], __builtin_shufflevector(a[6], r[8], 1, 2, 3, 4, 5, 6, 7, 14));
    add(a[7], __builtin_shufflevector(a[7], r[8], 1, 2, 3, 4, 5, 6, 7, 15));
  }
  for (; l < L; ++l) {
    const V a = {x[0][l], x[1][l], x[2][l], x[3][l], x[4][l], x[5][l], x[6][l], x[7][l]};
    const V b = {x[1][l], x[2][l], x[3][l], x[4][l], x[5][l], x[6][l], x[7][l], x[8][l]};
    add(a, b);
  }
  for (int i = 0; i < 8; ++i) {
    sums[5 * i] = sa[i];
    sums[5 * i + 1] = sb[i];
    sums[5 * i + 2] = sab[i];
    sums[5 * i + 3] = saa[i];
    sums[5 * i + 4] = sbb[i];
  }
}
#endif

// out[c] = correlate(rows[c], rows[c + 1]) for c = 0..count-2.
void crossOfRows(const std::vector<std::vector<double>>& rows, int count, int L, std::vector<double>& out) {
  int c = 0;
#if VELMOR_WIDE
  if (lanes::use512()) {
    double sums[40];
    for (; c + 8 < count; c += 8) {
      const double* x[9];
      for (int i = 0; i < 9; ++i) x[i] = rows[c + i].data();
      crossSums512(x, L, sums);
      for (int i = 0; i < 8; ++i)
        out[c + i] = correlationOf(sums[5 * i], sums[5 * i + 1], sums[5 * i + 2], sums[5 * i + 3],
                                   sums[5 * i + 4], L);
    }
  }
  if (lanes::width() == 4) {
    double sums[20];
    for (; c + 4 < count; c += 4) {
      const double* x[5];
      for (int i = 0; i < 5; ++i) x[i] = rows[c + i].data();
      crossSumsFour(x, L, sums);
      for (int i = 0; i < 4; ++i)
        out[c + i] = correlationOf(sums[5 * i], sums[5 * i + 1], sums[5 * i + 2], sums[5 * i + 3],
                                   sums[5 * i + 4], L);
    }
  }
#endif
  for (; c + 1 < count; ++c) out[c] = correlate(rows[c].data(), rows[c + 1].data(), L);
}

}  // namespace

void feature::computeCross(int n) {
  acfFeature& rec = corrLgm[n];
  const int L = max_delay;
  crossOfRows(rec.acf, numberChannel, L, rec.cross);
  crossOfRows(rec.acfEv, numberChannel, L, rec.crossEv);
  if (numberChannel > 0) {
    rec.cross[numberChannel - 1] = 0.0;
    rec.crossEv[numberChannel - 1] = 0.0;
  }
}
