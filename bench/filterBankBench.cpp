// Speed of the gammatone filterbank on 64 channels: the whole bank through
// filterAll (four channels side by side per pass, the passes on the worker
// threads) against the thread count and the lane count, and channel by
// channel through filtering() as the reference. Every run makes fresh
// response arrays, as a run of the program does. Figures: wall time per run
// and seconds of wall time per second of signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "gammaTone.h"
#include "lanes.h"
#include "mixture.h"
#include "parallel.h"
#include "pipeline.h"

namespace {

// Noise with a slow tone on it, at the program's input level.
std::vector<double> signal(int n) {
  std::vector<double> s(n);
  benchMixture::lcg r(99);
  for (int i = 0; i < n; i++) s[i] = 1000.0 * std::sin(0.031 * i) + 700.0 * (r.unit() - 0.5);
  return s;
}

void perSignalSecond(benchmark::State& state, int seconds) {
  state.counters["s_per_signal_s"] =
      benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// Arguments: seconds of signal, threads, lanes (2 or 4).
void BM_FilterAll(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int n = 20000 * seconds;
  const std::vector<double> s = signal(n);
  gammaToneFilterBank bank(gammaToneConfig());
  const int threadsBefore = threadCount();
  setThreadCount(static_cast<int>(state.range(1)));
  lanes::setWidth(static_cast<int>(state.range(2)));
  state.counters["lanes"] = lanes::width();
  for (auto _ : state) {
    bank.filterAll(s.data(), n);
    benchmark::DoNotOptimize(bank.response[63].data());
  }
  setThreadCount(threadsBefore);
  lanes::setWidth(4);
  perSignalSecond(state, seconds);
}
BENCHMARK(BM_FilterAll)
    ->Args({20, 1, 2})
    ->Args({20, 1, 4})
    ->Args({20, 2, 4})
    ->Args({20, 4, 4})
    ->Unit(benchmark::kMillisecond);

void BM_ChannelByChannel(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int n = 20000 * seconds;
  const std::vector<double> s = signal(n);
  gammaToneFilterBank bank(gammaToneConfig());
  for (auto _ : state) {
    for (int c = 0; c < 64; ++c) bank.filtering(s.data(), n, c);
    benchmark::DoNotOptimize(bank.response[63].data());
  }
  perSignalSecond(state, seconds);
}
BENCHMARK(BM_ChannelByChannel)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
