// Speed of exp as the single-unit networks use it: polyExpMany over n values
// of the spread the hidden and output sums give (-2 s for |s| up to about
// 12), against the degree-13 Taylor polynomial it replaced (kept here as a
// yardstick, with its four-lane loop) and against std::exp one value at a
// time. n = 64 is the block the networks use, n = 45 that block's remainder
// for the 237 lags of a unit, n = 4096 a long run. Figures: ns per value
// (the "ns/value" counter), in both vector widths.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lanes.h"
#include "tool.h"

namespace {

// The previous method: x = k ln 2 + r, |r| <= ln 2 / 2, exp(r) by its Taylor
// polynomial to r^13, then the scaling by 2^k.
namespace taylor {

const double kInvLn2 = 1.44269504088896338700e+00;
const double kLn2Hi = 6.93147180369123816490e-01;
const double kLn2Lo = 1.90821492927058770002e-10;
const double kRound = 6755399441055744.0;
const double kInvFact[12] = {1.6059043836821613e-10, 2.08767569878681e-09,  2.505210838544172e-08,
                             2.755731922398589e-07,  2.7557319223985893e-06, 2.48015873015873e-05,
                             1.984126984126984e-04,  1.388888888888889e-03, 8.333333333333333e-03,
                             4.1666666666666664e-02, 1.6666666666666666e-01, 0.5};

template <typename V, typename I, int N>
inline __attribute__((always_inline)) void core(const V* x, V* out) {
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

double one(double x) {
  if (!inRange(x)) return std::exp(x);
  double y;
  core<double, std::int64_t, 1>(&x, &y);
  return y;
}

template <typename V, typename I, int L>
inline __attribute__((always_inline)) void lanesOf(const double* x, double* y, int n) {
  const int block = 4 * L;
  int i = 0;
  for (; i + block <= n; i += block) {
    int outside = 0;
    for (int l = 0; l < block; l++) outside |= !inRange(x[i + l]);
    if (outside) {
      for (int l = 0; l < block; l++) y[i + l] = one(x[i + l]);
      continue;
    }
    V v[4], e[4];
    std::memcpy(v, x + i, sizeof v);
    core<V, I, 4>(v, e);
    std::memcpy(y + i, e, sizeof e);
  }
  for (; i < n; i++) y[i] = one(x[i]);
}

typedef std::int64_t int2 __attribute__((vector_size(16)));
typedef std::int64_t int4 __attribute__((vector_size(32)));

__attribute__((target("avx"))) void fourLanes(const double* x, double* y, int n) {
  lanesOf<lanes::four, int4, 4>(x, y, n);
}
void twoLanes(const double* x, double* y, int n) { lanesOf<lanes::two, int2, 2>(x, y, n); }

void many(const double* x, double* y, int n) {
  if (lanes::width() == 4)
    fourLanes(x, y, n);
  else
    twoLanes(x, y, n);
}

}  // namespace taylor

std::vector<double> arguments(int n) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-24.0, 24.0);
  std::vector<double> x(n);
  for (double& v : x) v = u(gen);
  return x;
}

// range(0): values per call; range(1): vector width (2 or 4).
template <void (*Exp)(const double*, double*, int)>
void BM_exp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  lanes::setWidth(static_cast<int>(state.range(1)));
  const std::vector<double> x = arguments(n);
  std::vector<double> y(n);
  for (auto _ : state) {
    Exp(x.data(), y.data(), n);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  lanes::setWidth(4);
  state.counters["ns/value"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * n,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void stdExp(const double* x, double* y, int n) {
  for (int i = 0; i < n; i++) y[i] = std::exp(x[i]);
}

void tableArgs(benchmark::internal::Benchmark* b) {
  for (int width : {4, 2})
    for (int n : {64, 45, 4096}) b->Args({n, width});
}

}  // namespace

BENCHMARK(BM_exp<polyExpMany>)->Name("polyExpMany")->Apply(tableArgs);
BENCHMARK(BM_exp<taylor::many>)->Name("taylor13")->Apply(tableArgs);
BENCHMARK(BM_exp<stdExp>)->Name("stdExp")->Args({64, 4})->Args({4096, 4});
