// Speed of the multi-scale intensity and of the onset/offset segmentation
// against the length of the recording. The intensity stage runs on 64
// channels of noise responses, whole (smooth) and in its two steps against
// the thread count: the intensities (the input-rate low-pass at the kept
// samples, on the 2-lane and the 4-lane code) and their smoothing; the
// intensities by FFT filtering at every sample are the reference. The
// segmentation runs on synthetic intensities with a fixed number of onset
// events per second, so that the number of fronts grows with the length.
// Figures: time per run, fronts found, and the time per second of signal
// (which stays flat when the cost is linear).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gammaTone.h"
#include "lanes.h"
#include "mixture.h"
#include "mScaleInten.h"
#include "parallel.h"
#include "pipeline.h"
#include "segment.h"

namespace {

using benchMixture::lcg;

void noiseResponses(gammaToneFilterBank& bank, int sigLength) {
  bank.response.assign(64, std::vector<double>(sigLength));
  lcg r(1);
  for (auto& row : bank.response)
    for (double& v : row) v = 2000.0 * (r.unit() - 0.5);
}

void perSignalSecond(benchmark::State& state, int seconds) {
  state.counters["s_per_signal_s"] =
      benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void BM_Smooth(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int sigLength = 20000 * seconds;
  gammaToneFilterBank bank({50.0, 8000.0, 64, 20000});
  noiseResponses(bank, sigLength);
  mScaleInten m(scaleConfig());
  for (auto _ : state) {
    m.smooth(&bank, sigLength, 0);
    benchmark::DoNotOptimize(m.ampScale[0][0]);
  }
  perSignalSecond(state, seconds);
}
BENCHMARK(BM_Smooth)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond);

// Arguments: seconds of signal, threads, lanes (2 or 4).
void BM_Intensity(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int sigLength = 20000 * seconds;
  gammaToneFilterBank bank({50.0, 8000.0, 64, 20000});
  noiseResponses(bank, sigLength);
  mScaleInten m(scaleConfig());
  const int threadsBefore = threadCount();
  setThreadCount(static_cast<int>(state.range(1)));
  lanes::setWidth(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    m.intensity(&bank, sigLength);
    benchmark::DoNotOptimize(m.inten[0][0]);
  }
  setThreadCount(threadsBefore);
  lanes::setWidth(4);
  state.counters["lanes"] = lanes::width() == 4 ? static_cast<double>(state.range(2)) : 2.0;
  perSignalSecond(state, seconds);
}
BENCHMARK(BM_Intensity)
    ->Args({20, 1, 2})
    ->Args({20, 1, 4})
    ->Args({20, 2, 4})
    ->Args({20, 4, 4})
    ->Unit(benchmark::kMillisecond);

// The reference: every channel rectified and filtered at every sample by
// FFT, one channel at a time, then decimated.
void BM_IntensityByFiltering(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int sigLength = 20000 * seconds;
  gammaToneFilterBank bank({50.0, 8000.0, 64, 20000});
  noiseResponses(bank, sigLength);
  mScaleInten m(scaleConfig());
  std::vector<double> rect(sigLength), low(sigLength), out(sigLength / 50);
  for (auto _ : state) {
    for (int c = 0; c < 64; c++) {
      for (int n = 0; n < sigLength; n++) rect[n] = std::max(bank.response[c][n], 0.0);
      m.lowPass->filtering(rect.data(), low.data(), sigLength);
      for (int n = 0; n < sigLength / 50; n++) out[n] = 20.0 * std::log10(std::fabs(low[n * 50]) + 1.0);
    }
    benchmark::DoNotOptimize(out[0]);
  }
  perSignalSecond(state, seconds);
}
BENCHMARK(BM_IntensityByFiltering)->Arg(20)->Unit(benchmark::kMillisecond);

// Arguments: seconds of signal, threads.
void BM_SmoothIntensity(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int sigLength = 20000 * seconds;
  gammaToneFilterBank bank({50.0, 8000.0, 64, 20000});
  noiseResponses(bank, sigLength);
  mScaleInten m(scaleConfig());
  m.intensity(&bank, sigLength);
  const std::vector<std::vector<double>> inten = m.inten;
  const int threadsBefore = threadCount();
  setThreadCount(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    m.inten = inten;
    state.ResumeTiming();
    m.smoothIntensity(0);
    benchmark::DoNotOptimize(m.ampScale[0][0]);
  }
  setThreadCount(threadsBefore);
  perSignalSecond(state, seconds);
}
BENCHMARK(BM_SmoothIntensity)->Args({20, 1})->Args({20, 2})->Args({20, 4})->Unit(benchmark::kMillisecond);

// Intensities at six scales: 25 events per second, each over a random band
// of channels, on a noise floor; the scales differ by their smoothing.
void fillIntensities(mScaleInten& m, int nS) {
  lcg r(7);
  const int nChan = m.numberChannel;
  std::vector<std::vector<double>> base(nChan, std::vector<double>(nS, 0.0));
  const int events = nS / 16;
  for (int ev = 0; ev < events; ev++) {
    int c0 = r.below(nChan), c1 = std::min(nChan - 1, c0 + 4 + r.below(30));
    int t0 = r.below(nS), t1 = std::min(nS, t0 + 20 + r.below(120));
    double level = 10 + 40 * r.unit();
    for (int c = c0; c <= c1; c++)
      for (int n = t0; n < t1; n++) base[c][n] += level * std::min(1.0, (n - t0 + 1) / 6.0);
  }
  for (auto& row : base)
    for (double& v : row) v += 2 * r.unit();
  m.nSample = nS;
  m.newAmpScale();
  for (int step = 0; step < m.scale; step++) {
    int w = 2 * (m.scale - step) - 1;
    for (int c = 0; c < nChan; c++) {
      double sum = 0;
      std::vector<double>& out = m.ampScale[step * nChan + c];
      // Running mean of w samples.
      for (int n = 0; n < nS + w / 2; n++) {
        if (n < nS) sum += base[c][n];
        if (n - w >= 0) sum -= base[c][n - w];
        int centre = n - w / 2;
        if (centre >= 0 && centre < nS) out[centre] = sum / w;
      }
    }
  }
}

void BM_Segmentation(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int nS = 400 * seconds;
  mScaleInten m(scaleConfig());
  fillIntensities(m, nS);
  segment s(64);
  s.nSample = nS;
  s.newSegPara();
  for (int c = 0; c < 64; c++)
    for (int f = 0; f < nS / 4; f++) {
      s.cross[c][f] = 0.5;
      s.crossEv[c][f] = 0.5;
    }
  for (auto _ : state) {
    s.ofFront(&m, segScaleConfig());
    s.frontToSeg();
    benchmark::DoNotOptimize(s.seg[0][0]);
  }
  state.counters["onsetFronts"] = s.oF.nF;
  state.counters["offsetFronts"] = s.fF.nF;
  perSignalSecond(state, seconds);
}
BENCHMARK(BM_Segmentation)->Arg(3)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
