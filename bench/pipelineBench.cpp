// Speed and memory of the whole program against the length of the recording:
// run() with all five file arguments, exactly as the command line runs it
// (configuration from featureConfig() and the other configuration functions),
// on a synthetic noisy mixture of two talkers of 5, 20 and 60 seconds. The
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

#include "velmor.h"

namespace fs = std::filesystem;

namespace {

// The weight set of the test data, found from this file's place in the tree.
fs::path weightFolder() {
  return fs::path(__FILE__).parent_path().parent_path() / "tests" / "data" / "conformance" / "net";
}

struct lcg {
  std::uint64_t s;
  explicit lcg(std::uint64_t seed) : s(seed) {}
  double unit() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  }
  double gauss() { return std::sqrt(-2.0 * std::log(unit())) * std::cos(2 * M_PI * unit()); }
};

// Two talkers: harmonic voices whose pitch glides (one around 110 Hz, one
// around 210 Hz), each voiced in syllables of 150 to 400 ms with pauses of up
// to 200 ms, plus white noise about 10 dB below the voices.
std::vector<double> mixture(int seconds) {
  const int fs = 20000, n = seconds * fs;
  std::vector<double> s(n, 0.0);
  lcg r(7);
  const double base[2] = {110.0, 210.0}, level[2] = {1.0, 0.8};
  for (int v = 0; v < 2; v++) {
    double phase = 0;
    int i = static_cast<int>(r.unit() * 0.2 * fs);
    while (i < n) {
      const int len = static_cast<int>((0.15 + 0.25 * r.unit()) * fs);
      const double f0 = base[v] * (0.85 + 0.3 * r.unit()), glide = base[v] * (r.unit() - 0.5) * 0.3;
      for (int k = 0; k < len && i + k < n; k++) {
        const double t = static_cast<double>(k) / len;
        const double env = std::sin(M_PI * t);
        phase += 2 * M_PI * (f0 + glide * t) / fs;
        double x = 0;
        for (int h = 1; h <= 25 && h * (f0 + glide * t) < 8000; h++) x += std::sin(h * phase) / h;
        s[i + k] += level[v] * env * x;
      }
      i += len + static_cast<int>(r.unit() * 0.2 * fs);
    }
  }
  for (double& x : s) x += 0.3 * r.gauss();
  return s;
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

// Standard output of the run goes to /dev/null while it lasts.
class quietStdout {
 public:
  quietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    close(devNull);
  }
  ~quietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }

 private:
  int saved;
};

void BM_Pipeline(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/velmorPipelineBench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("cannot make a scratch folder");
    return;
  }
  const fs::path dir = tmpl;
  std::error_code ec;
  fs::create_directory_symlink(weightFolder(), dir / "net", ec);
  {
    const std::vector<double> sig = mixture(seconds);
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
      quietStdout quiet;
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
  state.counters["frames"] = F;
  state.counters["contours"] = K;
  state.counters["peakMB"] = peak / 1024.0;
  state.counters["MBperSecond"] = peak / 1024.0 / seconds;
  state.counters["perSecond"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Pipeline)->Arg(5)->Arg(20)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
