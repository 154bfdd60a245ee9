// Small helpers shared by the test programs: test-data paths, reading numeric
// text files, test signals and tolerant comparisons.
#ifndef VELMOR_TEST_UTIL_H
#define VELMOR_TEST_UTIL_H

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testUtil {

// Absolute path of a file below tests/data.
inline std::string dataPath(const std::string& rel) { return std::string(VELMOR_TEST_DATA) + "/" + rel; }

// Every number of a white-space separated text file, up to the first token
// that is not a number.
inline std::vector<double> readNumbers(const std::string& path) {
  std::vector<double> v;
  std::ifstream in(path);
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// One row of numbers per non-empty line.
inline std::vector<std::vector<double>> readRows(const std::string& path) {
  std::vector<std::vector<double>> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    double x;
    while (ls >> x) row.push_back(x);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

// Scales a signal in place to the given root-mean-square value (as the input
// reader does with 1000); an all-zero signal is left alone.
inline void scaleToRms(std::vector<double>& x, double rms) {
  double e = 0.0;
  for (double v : x) e += v * v;
  if (x.empty() || e == 0.0) return;
  const double s = rms / std::sqrt(e / static_cast<double>(x.size()));
  for (double& v : x) v *= s;
}

// amp cos(2 pi freq n / fs + phase) for n = 0..len-1.
inline std::vector<double> cosine(double freq, int fs, int len, double amp = 1.0, double phase = 0.0) {
  std::vector<double> x(static_cast<std::size_t>(len));
  for (int n = 0; n < len; ++n) x[n] = amp * std::cos(2.0 * 3.141592653589793 * freq * n / fs + phase);
  return x;
}

// Deterministic uniform noise in [-amp, amp) (64-bit linear congruential).
inline std::vector<double> noise(int len, std::uint64_t seed, double amp = 1.0) {
  std::vector<double> x(static_cast<std::size_t>(len));
  std::uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  for (int n = 0; n < len; ++n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x[n] = amp * (static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0);
  }
  return x;
}

// Largest absolute value.
inline double maxAbs(const std::vector<double>& x) {
  double m = 0.0;
  for (double v : x) m = std::fmax(m, std::fabs(v));
  return m;
}

}  // namespace testUtil

#endif  // VELMOR_TEST_UTIL_H
