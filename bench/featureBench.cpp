// Speed of the front end and the correlogram features: the 64-channel
// gammatone filtering, the whole computeFeature (envelopes, the
// autocorrelations of every unit from block sums, cross-channel
// correlations) against the length of the recording and the thread count,
// one unit's fftACF, one block's lagged-product sums on the 2-lane and the
// 4-lane code (alone and four blocks side by side), and one 1024-point transform by the plain fft() and by
// fftPlan (the envelope filter's transform). Figures: wall time per run and
// seconds of wall time per second of signal (flat when the cost is linear in
// the length).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "feature.h"
#include "gammaTone.h"
#include "lanes.h"
#include "parallel.h"
#include "pipeline.h"
#include "tool.h"

namespace {

// A 130-Hz harmonic source with light noise at the program's input level.
std::vector<double> voice(int n) {
  std::vector<double> s(n);
  unsigned long long state = 12345;
  double sumE = 0;
  for (int i = 0; i < n; i++) {
    double x = 0;
    for (int k = 1; k <= 20; k++) x += std::sin(2 * 3.141592653589793 * 130.0 * k * i / 20000 + 0.3 * k) / k;
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    x += 0.05 * (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5);
    s[i] = x;
    sumE += x * x;
  }
  for (double& x : s) x *= 1000 / std::sqrt(sumE / n);
  return s;
}

void BM_gammaToneBank(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)) * 20000;
  const std::vector<double> s = voice(n);
  gammaToneFilterBank bank(gammaToneConfig());
  for (auto _ : state) {
    for (int c = 0; c < 64; ++c) bank.filtering(s.data(), n, c);
    benchmark::DoNotOptimize(bank.response[63].data());
  }
  state.counters["s_per_s_audio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0), benchmark::Counter::kIsRate |
                                                                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_gammaToneBank)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);

// Arguments: seconds of signal, threads.
void BM_computeFeature(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)) * 20000;
  const std::vector<double> s = voice(n);
  gammaToneFilterBank bank(gammaToneConfig());
  bank.sigLength = n;
  for (int c = 0; c < 64; ++c) bank.filtering(s.data(), n, c);
  const int threadsBefore = threadCount();
  setThreadCount(static_cast<int>(state.range(1)));
  feature f(featureConfig());
  for (auto _ : state) {
    f.computeFeature(&bank, n, 0);
    benchmark::DoNotOptimize(f.corrLgm.data());
  }
  setThreadCount(threadsBefore);
  state.counters["frames"] = f.numFrame;
  state.counters["s_per_s_audio"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * state.range(0), benchmark::Counter::kIsRate |
                                                                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_computeFeature)
    ->ArgsProduct({{2, 8}, {1, 2, 4}})
    ->ArgNames({"s", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_fftACF(benchmark::State& state) {
  const std::vector<double> s = voice(20000);
  feature f(featureConfig());
  f.sigLength = 20000;
  int frame = 10;
  for (auto _ : state) {
    f.fftACF(s.data(), frame);
    benchmark::DoNotOptimize(f.data.inputXR[100]);
    frame = frame < 90 ? frame + 1 : 10;
  }
}
BENCHMARK(BM_fftACF)->Unit(benchmark::kMicrosecond);

// One 200-sample block against 300 lags (the work of one unit), on the
// 2-lane (0) or the 4-lane (1) code.
void BM_lagProducts(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  if (wide && lanes::widest() != 4) {
    state.SkipWithError("no 4-lane vector arithmetic on this processor");
    return;
  }
  const std::vector<double> seg = voice(200 + 300);
  std::vector<double> out(300);
  lanes::setWidth(wide ? 4 : 2);
  for (auto _ : state) {
    lagProducts(seg.data(), 200, 300, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  lanes::setWidth(4);
  state.SetLabel(wide ? "4 lanes" : "2 lanes");
}
BENCHMARK(BM_lagProducts)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same work for four blocks side by side (lagProducts4, as the frames
// use it), on the 2-lane (0), the 4-lane (1) or the 4-lane code in 512-bit
// registers (2); the time is per block, to set against BM_lagProducts.
void BM_lagProducts4(benchmark::State& state) {
  const bool wide = state.range(0) != 0, use512 = state.range(0) == 2;
  if (wide && lanes::widest() != 4) {
    state.SkipWithError("no 4-lane vector arithmetic on this processor");
    return;
  }
  if (use512 && !lanes::widest512()) {
    state.SkipWithError("no 512-bit vector arithmetic on this processor");
    return;
  }
  const std::vector<double> s = voice(4 * (200 + 300));
  // 32-byte aligned rows, as the feature scratch lays them out.
  std::vector<double> store(4 * (200 + 300) + 3);
  double* rows = store.data();
  rows += (32 - reinterpret_cast<std::uintptr_t>(rows) % 32) % 32 / sizeof(double);
  for (int k = 0; k < 200 + 300; ++k)
    for (int b = 0; b < 4; ++b) rows[4 * k + b] = s[b * (200 + 300) + k];
  const int len[4] = {200, 200, 200, 200};
  std::vector<double> out(4 * 300);
  lanes::setWidth(wide ? 4 : 2);
  lanes::setUse512(use512);
  for (auto _ : state) {
    lagProducts4(rows, len, 300, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  lanes::setWidth(4);
  lanes::setUse512(true);
  // Inverted rate of 1e-9 blocks per count: nanoseconds per block.
  state.counters["ns_per_block"] = benchmark::Counter(4e-9 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(use512 ? "512-bit" : wide ? "4 lanes" : "2 lanes");
}
BENCHMARK(BM_lagProducts4)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_fft1024(benchmark::State& state) {
  std::vector<double> r = voice(1024), i(1024, 0.0);
  fftPlan plan(10);
  const bool planned = state.range(0) != 0;
  // 1: fftPlan in 256-bit registers; 2: in 512-bit ones (where there are).
  if (state.range(0) == 2 && !lanes::widest512()) {
    state.SkipWithError("no 512-bit vector arithmetic on this processor");
    return;
  }
  lanes::setUse512(state.range(0) == 2);
  for (auto _ : state) {
    if (planned)
      plan.transform(r.data(), i.data(), 1.0);
    else
      fft(r.data(), i.data(), 10, 1.0);
    for (int n = 0; n < 1024; ++n) {
      r[n] *= 1.0 / 32;
      i[n] *= 1.0 / 32;
    }
    benchmark::DoNotOptimize(r.data());
  }
  lanes::setUse512(true);
  state.SetLabel(state.range(0) == 2 ? "fftPlan, 512-bit" : planned ? "fftPlan" : "fft");
}
BENCHMARK(BM_fft1024)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
