// Speed of the stream grouping against the length of the recording, on
// synthetic contours at the density velmor finds in noisy two-talker speech
// (about 6 contours per second: two talkers' syllables, their overlapping
// duplicates and short stray contours), each with a mask over half the
// channels of its frames. Figures: time per run, streams found, and the time
// per second of audio, to set beside a velmor run's 0.1-0.3 s per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mixture.h"
#include "stream.h"

namespace {

using benchMixture::lcg;

streamInput contours(int seconds) {
  const int F = 100 * seconds, C = 64;
  streamInput in;
  in.energy.assign(F, std::vector<double>(C, 1.0));
  lcg r(7);
  auto add = [&](int first, int length, double hz, int phase) {
    std::vector<double> lag(F, 0.0);
    std::vector<std::vector<int>> mask(F);
    for (int f = first; f < first + length && f < F; f++) {
      lag[f] = std::round(20000.0 / (hz * (1.0 + 0.05 * std::sin(f / 9.0))));
      mask[f].assign(C, 0);
      for (int c = phase; c < C; c += 2) mask[f][c] = 1;
    }
    in.lag.push_back(lag);
    in.mask.push_back(mask);
  };
  for (int t = 0; t < F; t += 50) {
    add(t, 15 + static_cast<int>(25 * r.unit()), 110 + 20 * r.unit(), 0);
    add(t + 20, 15 + static_cast<int>(25 * r.unit()), 210 + 30 * r.unit(), 1);
    add(t + 5, 4 + static_cast<int>(8 * r.unit()), 80 + 250 * r.unit(), 1);
  }
  return in;
}

void BM_groupStreams(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const streamInput in = contours(seconds);
  int streams = 0;
  for (auto _ : state) {
    streamSet s = groupStreams(in);
    streams = s.numStreams;
    benchmark::DoNotOptimize(s);
  }
  state.counters["contours"] = static_cast<double>(in.lag.size());
  state.counters["streams"] = streams;
  state.counters["s_per_audio_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * seconds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_groupStreams)->Arg(5)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
