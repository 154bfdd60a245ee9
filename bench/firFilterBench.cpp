// Speed of the FIR filters applied by FFT block convolution (each block
// transformed on its own), on one thread: the envelope band-pass (8192-point
// blocks) over a whole 20-s channel and over the stretches the chunked
// analysis asks for (200 frames and 2 frames of outputs), an intensity
// smoothing low-pass (1024-point blocks) over a 20-s channel at 400 Hz and
// the intensity low-pass (16384-point blocks) over a 20-s channel at 20 kHz.
// Figures: wall time per call and seconds of wall time per second of signal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "filter.h"
#include "lanes.h"
#include "mixture.h"
#include "tool.h"

namespace {

// A half-wave rectified tone with noise on it, at the program's input level.
std::vector<double> rectified(int n) {
  std::vector<double> s(n);
  benchMixture::lcg r(7);
  for (int i = 0; i < n; i++) {
    const double v = 800.0 * std::sin(0.047 * i) + 300.0 * (r.unit() - 0.5);
    s[i] = v > 0.0 ? v : 0.0;
  }
  return s;
}

void perSignalSecond(benchmark::State& state, double seconds) {
  state.counters["s_per_signal_s"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arguments: 0 the envelope band-pass at 20 kHz, 1 a smoothing low-pass at
// 400 Hz, 2 the intensity low-pass at 20 kHz; then 1 for the transforms in
// 512-bit registers where the processor has them, 0 for 256-bit ones.
void BM_WholeSignal(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  lanes::setUse512(state.range(1) != 0);
  const int rate = which == 1 ? 400 : 20000, n = 20 * rate;
  const filter f = which == 0   ? filter(0.025, 0.02, 0.002, 20000, 0)
                   : which == 1 ? filter(0.0, 18.0 / 400, 10.0 / 400, 400, 0)
                                : filter(0.0, 0.004, 0.001, 20000, 0);
  const std::vector<double> x = rectified(n);
  std::vector<double> y(n), work;
  for (auto _ : state) {
    f.filtering(x.data(), y.data(), n, work);
    benchmark::DoNotOptimize(y.data());
  }
  const bool used512 = lanes::use512();
  lanes::setUse512(true);
  const char* labels[] = {"envelope band-pass, nFFT 8192", "scale low-pass, nFFT 1024",
                          "intensity low-pass, nFFT 16384"};
  state.SetLabel(std::string(labels[which]) + (used512 ? ", 512-bit" : ""));
  perSignalSecond(state, 20.0);
}
BENCHMARK(BM_WholeSignal)->ArgsProduct({{0, 1, 2}, {0, 1}})->Unit(benchmark::kMillisecond);

// The envelope band-pass over a 20-s channel in stretches of the given number
// of 10-ms frames of outputs, each stretch filtered on its own as the chunked
// analysis does (the blocks at a stretch's edges are computed again).
void BM_Stretches(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const int n = 400000, step = 200 * frames;
  const filter f(0.025, 0.02, 0.002, 20000, 0);
  const std::vector<double> x = rectified(n);
  std::vector<double> y(step), work;
  for (auto _ : state) {
    for (long long t = 0; t < n; t += step) {
      const long long end = t + step < n ? t + step : n;
      f.filterRange(sampleView::whole(x.data(), n), t, end, y.data(), work);
      benchmark::DoNotOptimize(y.data());
    }
  }
  perSignalSecond(state, 20.0);
}
BENCHMARK(BM_Stretches)->Arg(200)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
