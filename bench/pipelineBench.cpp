// Speed and memory of the whole program against the length of the recording:
// run() with all five file arguments, exactly as the command line runs it
// (configuration from featureConfig() and the other configuration functions),
// on a synthetic noisy mixture of two talkers of 5, 20 and 60 seconds, with
// 1, 2, 4 and all threads (threads = 0: every core the process may use). The
// run takes place in a scratch folder whose net/ holds the small weight set
// of the test data, which finds many contours in such a mixture.
// Figures per length: wall time, seconds of compute per second of audio
// (perSecond; flat when the cost is linear in the length), contours, the peak
// resident memory of the run (peakMB, from the kernel's high-water mark
// reset before the run) and that peak per second of audio (MBperSecond).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "commandLine.h"
#include "mixture.h"
#include "parallel.h"
#include "quietStdout.h"

namespace fs = std::filesystem;

namespace {

// The weight set of the test data, found from this file's place in the tree.
fs::path weightFolder() {
  return fs::path(__FILE__).parent_path().parent_path() / "tests" / "data" / "conformance" / "net";
}

// Peak resident memory of the process in kB since the last resetPeak(), from
// /proc/self/status (VmHWM); 0 where it cannot be read.
long peakKB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmHWM:") {
      in >> v;
      return v;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

void resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5\n";
}


void BM_Pipeline(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  // Threads: the given count, or 0 for every core the process may use.
  const int threads = static_cast<int>(state.range(1));
  setThreadCount(threads > 0 ? threads : coresAllowed());
  char tmpl[] = "/tmp/velmorPipelineBench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("cannot make a scratch folder");
    return;
  }
  const fs::path dir = tmpl;
  std::error_code ec;
  fs::create_directory_symlink(weightFolder(), dir / "net", ec);
  {
    const std::vector<double> sig = benchMixture::mixture(seconds);
    std::ofstream in(dir / "in.txt");
    for (double x : sig) in << x << '\n';
  }
  const fs::path old = fs::current_path();
  fs::current_path(dir);

  int status = 0;
  long peak = 0;
  for (auto _ : state) {
    resetPeak();
    {
      benchQuiet::quietStdout quiet;
      const char* argv[] = {"velmor", "in.txt", "out", "cross", "evCross", "eng"};
      status = run(6, const_cast<char**>(argv));
    }
    peak = peakKB();
  }

  int K = 0, F = 0;
  std::ifstream pitch("out.64.pitch.dat");
  pitch >> K >> F;
  fs::current_path(old);
  fs::remove_all(dir, ec);
  if (status != 0) {
    state.SkipWithError("the run failed");
    return;
  }
  state.counters["threads"] = threadCount();
  state.counters["frames"] = F;
  state.counters["contours"] = K;
  state.counters["peakMB"] = peak / 1024.0;
  state.counters["MBperSecond"] = peak / 1024.0 / seconds;
  state.counters["perSecond"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Pipeline)
    ->ArgsProduct({{5, 20, 60}, {1, 2, 4, 0}})
    ->ArgNames({"seconds", "threads"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
