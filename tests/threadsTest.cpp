// The output of a run is the same, byte for byte, whatever the number of
// threads: the conformance cases and two longer mixtures, each run with one
// thread and with four, every result file and the console output compared.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "runUtil.h"

using runUtil::readFile;
using runUtil::scratchDir;
namespace fs = std::filesystem;

namespace {

// A noisy mixture of two gliding harmonic voices, seconds long.
std::string mixtureText(int seconds) {
  const int n = seconds * 20000;
  std::string text;
  char buf[40];
  unsigned long long s = 88172645463325252ULL;
  double phase[2] = {0, 0};
  for (int k = 0; k < n; k++) {
    const double t = k / 20000.0;
    double v = 0.0;
    for (int i = 0; i < 2; i++) {
      const double f0 = (i == 0 ? 120.0 : 205.0) * (1.0 + 0.1 * std::sin(2 * M_PI * (0.3 + 0.2 * i) * t));
      phase[i] += 2 * M_PI * f0 / 20000.0;
      // Syllables: on for about 0.3 s, off for 0.1 s.
      if (std::fmod(t + 0.17 * i, 0.4) > 0.3) continue;
      for (int h = 1; h <= 12; h++) v += std::sin(h * phase[i]) / h;
    }
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v += 0.3 * (static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0);
    std::snprintf(buf, sizeof buf, "%.6f\n", v);
    text += buf;
  }
  return text;
}

struct inputCase {
  const char* name;
  std::string (*text)();
};

class ThreadCount : public ::testing::TestWithParam<inputCase> {};

TEST_P(ThreadCount, SameFilesWithOneAndFourThreads) {
  const inputCase& c = GetParam();
  const std::string text = c.text();
  const std::vector<std::string> files = {"out.64.pitch.dat", "out.64.simul.dat",
                                          "out.64.pitchT.dat", "out.64.simulT.dat",
                                          "cross.64", "evCross.64", "eng.64"};
  std::string got[2][8];
  for (int k = 0; k < 2; k++) {
    scratchDir dir;
    runUtil::copyNet(dir.path);
    runUtil::writeFile(dir / "in.txt", text);
    const runUtil::runResult r =
        runUtil::runVelmor(dir.path, {"in.txt", "out", "cross", "evCross", "eng"},
                           k == 0 ? "VELMOR_THREADS=1 " : "VELMOR_THREADS=4 ");
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t f = 0; f < files.size(); f++) got[k][f] = readFile(dir / files[f]);
    got[k][7] = r.out;
  }
  for (size_t f = 0; f < files.size(); f++) {
    EXPECT_FALSE(got[0][f].empty()) << files[f];
    EXPECT_TRUE(got[0][f] == got[1][f]) << files[f] << " differs between 1 and 4 threads";
  }
  EXPECT_EQ(got[0][7], got[1][7]) << "console output";
}

std::string conformance(const char* c) {
  return readFile(runUtil::dataDir() / "conformance" / (std::string(c) + ".txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, ThreadCount,
    ::testing::Values(inputCase{"c1", [] { return conformance("c1"); }},
                      inputCase{"c2", [] { return conformance("c2"); }},
                      inputCase{"c3", [] { return conformance("c3"); }},
                      inputCase{"mixture3s", [] { return mixtureText(3); }},
                      inputCase{"mixture6s", [] { return mixtureText(6); }}),
    [](const ::testing::TestParamInfo<inputCase>& i) { return std::string(i.param.name); });

}  // namespace
