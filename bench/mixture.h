// The benchmarks' test signal: a synthetic noisy mixture of two talkers,
// the same for every program that measures the whole run, and the random
// numbers the benchmarks draw their made-up inputs from.
#ifndef VELMOR_BENCH_MIXTURE_H
#define VELMOR_BENCH_MIXTURE_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace benchMixture {

struct lcg {
  std::uint64_t s;
  explicit lcg(std::uint64_t seed) : s(seed) {}
  double unit() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
  }
  double gauss() { return std::sqrt(-2.0 * std::log(unit())) * std::cos(2 * M_PI * unit()); }
  int below(int n) { return static_cast<int>(unit() * n); }
};

// Two talkers: harmonic voices whose pitch glides (one around 110 Hz, one
// around 210 Hz), each voiced in syllables of 150 to 400 ms with pauses of up
// to 200 ms, plus white noise about 10 dB below the voices.
inline std::vector<double> mixture(int seconds) {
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

}  // namespace benchMixture

#endif  // VELMOR_BENCH_MIXTURE_H
