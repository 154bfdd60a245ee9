// Speed of the multi-scale intensity and of the onset/offset segmentation
// against the length of the recording. The intensity stage runs on 64
// channels of noise responses; the segmentation on synthetic intensities
// with a fixed number of onset events per second, so that the number of
// fronts grows with the length. Figures: time per run, fronts found, and the
// time per second of signal (which stays flat when the cost is linear).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "gammaTone.h"
#include "mScaleInten.h"
#include "segment.h"
#include "velmor.h"

namespace {

struct lcg {
  std::uint64_t s;
  explicit lcg(std::uint64_t seed) : s(seed) {}
  double unit() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  int below(int n) { return static_cast<int>(unit() * n); }
};

void BM_Smooth(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int sigLength = 20000 * seconds;
  gammaToneFilterBank bank({50.0, 8000.0, 64, 20000});
  bank.response.assign(64, std::vector<double>(sigLength));
  lcg r(1);
  for (auto& row : bank.response)
    for (double& v : row) v = 2000.0 * (r.unit() - 0.5);
  mScaleInten m(scaleConfig());
  for (auto _ : state) {
    m.smooth(&bank, sigLength, 0);
    benchmark::DoNotOptimize(m.ampScale[0][0]);
  }
  state.counters["s_per_signal_s"] =
      benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_Smooth)->Arg(3)->Arg(30)->Unit(benchmark::kMillisecond);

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
  state.counters["s_per_signal_s"] =
      benchmark::Counter(static_cast<double>(seconds), benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_Segmentation)->Arg(3)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
