// Speed of the pitch stage against the length of the recording: the whole
// dtmPitchMask (single-unit values, initial candidates, refinement,
// extension, merging) on a mixture of two harmonic sources, with the
// correlogram features computed once outside the timing; the same on the
// benchmarks' noisy two-talker mixture with the weights of the test data
// (many contours) for 1, 2 and 4 threads, split into the single-unit values
// and the rest; and the cost of one single-unit and one multi-unit network
// evaluation. Figures: time per run, frames, contours, single-unit values
// computed, the two parts in milliseconds, and time per second of signal
// (flat when the cost is linear in the length).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "gammaTone.h"
#include "mixture.h"
#include "parallel.h"
#include "pipeline.h"
#include "quietStdout.h"
#include "voicedMask.h"

namespace {

// Two harmonic sources (100 Hz and 250 Hz) at the program's input level.
std::vector<double> mixture(int n) {
  std::vector<double> s(n);
  double sumE = 0;
  for (int i = 0; i < n; i++) {
    double x = 0;
    for (int k = 1; k <= 30; k++) x += std::sin(2 * M_PI * 100.0 * k * i / 20000 + 0.37 * k * k) / k;
    for (int k = 1; k <= 15; k++) x += 0.7 * std::sin(2 * M_PI * 250.0 * k * i / 20000 + 0.71 * k * k) / k;
    s[i] = x;
    sumE += x * x;
  }
  for (double& x : s) x *= 1000 / std::sqrt(sumE / n);
  return s;
}

// Weights that find both sources (see the pitch-tracking tests).
void handWeights(voicedMask& v) {
  for (pitchSUnitNet& s : v.sNet) {
    s = pitchSUnitNet{};
    s.IW[0][0] = 4;
    s.IW[1][0] = 2;
    s.IW[4][0] = -2;
    s.b1[0] = -4;
    s.LW[0] = 3;
  }
  for (pitchMUnitNet& m : v.mNet) {
    m = pitchMUnitNet{};
    m.IW[22][0] = 4;
    m.LW[0] = 1;
  }
  v.pNet = maskPitchNet{};
}

struct prepared {
  std::unique_ptr<gammaToneFilterBank> bank;
  std::unique_ptr<voicedMask> v;
};

prepared prepare(int seconds) {
  prepared p;
  const int n = seconds * 20000;
  const std::vector<double> sig = mixture(n);
  p.bank.reset(new gammaToneFilterBank(gammaToneConfig()));
  p.bank->sigLength = n;
  for (int c = 0; c < 64; c++) p.bank->filtering(sig.data(), n, c);
  p.v.reset(new voicedMask(featureConfig()));
  handWeights(*p.v);
  p.v->numFrame = n / 200;
  p.v->newPitchPara();
  p.v->computeFeature(p.bank.get(), n, 0);
  return p;
}

long computedValues(const voicedMask& v) {
  long k = 0;
  for (const pitchPara& p : v.Prob)
    for (int c = 0; c < p.sProb.rows(); c++)
      for (int lag = 0; lag < p.sProb.cols(); lag++) k += p.sProb[c][lag] >= -1;
  return k;
}

void BM_PitchStage(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  prepared p = prepare(seconds);
  long values = 0;
  for (auto _ : state) {
    state.PauseTiming();
    p.v->newPitchPara();
    // The iteration line goes to /dev/null; it is not part of the figure.
    std::fflush(stdout);
    const int saved = dup(1), devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    state.ResumeTiming();
    p.v->dtmPitchMask();
    state.PauseTiming();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(devNull);
    values = computedValues(*p.v);
    state.ResumeTiming();
  }
  state.counters["frames"] = p.v->numFrame;
  state.counters["contours"] = p.v->numContour;
  state.counters["sUnitValues"] = static_cast<double>(values);
  state.counters["perSecond"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_PitchStage)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);


// The features of the two-talker mixture of the given length with the
// weights of the test data, made once per length.
voicedMask& talkerFeatures(int seconds) {
  static std::map<int, prepared> made;
  prepared& p = made[seconds];
  if (!p.v) {
    std::vector<double> sig = benchMixture::mixture(seconds);
    double sumE = 0;
    for (double x : sig) sumE += x * x;
    for (double& x : sig) x *= 1000 / std::sqrt(sumE / sig.size());  // the program's input level
    const int n = static_cast<int>(sig.size());
    p.bank.reset(new gammaToneFilterBank(gammaToneConfig()));
    p.bank->sigLength = n;
    for (int c = 0; c < 64; c++) p.bank->filtering(sig.data(), n, c);
    p.v.reset(new voicedMask(featureConfig()));
    const std::filesystem::path net = std::filesystem::path(__FILE__).parent_path().parent_path() /
                                      "tests" / "data" / "conformance" / "net";
    p.v->readNetDir(net.string());
    p.v->numFrame = n / 200;
    p.v->computeFeature(p.bank.get(), n, 0);
  }
  return *p.v;
}

void BM_PitchStageTalkers(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const int saved = threadCount();
  setThreadCount(static_cast<int>(state.range(1)));
  voicedMask& v = talkerFeatures(seconds);
  using clock = std::chrono::steady_clock;
  double valuesMs = 0, restMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    v.newPitchPara();
    state.ResumeTiming();
    const clock::time_point t0 = clock::now();
    v.computeSingleUnitProbs();
    const clock::time_point t1 = clock::now();
    {
      benchQuiet::quietStdout quiet;
      v.dtmPitchMask();
    }
    const clock::time_point t2 = clock::now();
    valuesMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    restMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  setThreadCount(saved);
  const double runs = static_cast<double>(state.iterations());
  state.counters["threads"] = static_cast<double>(state.range(1));
  state.counters["frames"] = v.numFrame;
  state.counters["contours"] = v.numContour;
  state.counters["singleUnitMs"] = valuesMs / runs;
  state.counters["refineMs"] = restMs / runs;
  state.counters["perSecond"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate |
                                                               benchmark::Counter::kInvert);
}
BENCHMARK(BM_PitchStageTalkers)
    ->ArgsProduct({{5, 20}, {1, 2, 4}})
    ->ArgNames({"seconds", "threads"})
    ->Unit(benchmark::kMillisecond);

void BM_SingleUnitProb(benchmark::State& state) {
  prepared p = prepare(1);
  voicedMask& v = *p.v;
  int f = 10, c = 0, lag = 50;
  for (auto _ : state) {
    v.singleUnitProb(f, c, lag);
    benchmark::DoNotOptimize(v.Prob[f].sProb[c][lag]);
    if (++lag > 285) {
      lag = 50;
      c = (c + 1) % 64;
    }
  }
}
BENCHMARK(BM_SingleUnitProb);

void BM_MultiUnitProb(benchmark::State& state) {
  prepared p = prepare(1);
  voicedMask& v = *p.v;
  v.newContour(0);
  pitchContour& C = v.Pitch[0];
  for (int f = 0; f < v.numFrame; f++) C.value[f] = 200;
  C.sFrame = 0;
  C.eFrame = v.numFrame - 1;
  v.numContour = 1;
  for (int f = 0; f < v.numFrame; f++) v.pitchProb(f, 200);  // values computed beforehand
  int f = 2, c = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(v.multiUnitProb(f, c, 0));
    if (++c == 64) {
      c = 0;
      f = f + 1 < v.numFrame - 2 ? f + 1 : 2;
    }
  }
}
BENCHMARK(BM_MultiUnitProb);

}  // namespace

BENCHMARK_MAIN();
