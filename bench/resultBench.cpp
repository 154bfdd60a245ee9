// Speed of writing the result files: one "%6.4f " value by the program's own
// formatting and by the C library's, and the soft mask file of a 20-s
// recording with 20 or 100 contours voiced throughout (2.56 or 12.8 million
// values, about 18 or 90 MB) by SaveMasks against the thread count, and by
// plain fprintf value by value as the reference. Both file figures include
// flushing the file to disk. Figures: time per value, time per file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "parallel.h"
#include "pipeline.h"
#include "resultFile.h"
#include "resultFormats.h"

namespace {

std::vector<double> softValues(int n) {
  std::vector<double> v(n);
  unsigned long long s = 5;
  for (double& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<double>(s >> 11) / 9007199254740992.0;
  }
  return v;
}

void BM_FormatReal(benchmark::State& state) {
  const std::vector<double> v = softValues(1 << 16);
  char buf[resultFile::realChars];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(resultFile::formatReal(v[i++ & 0xffff], buf));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FormatReal);

void BM_SnprintfReal(benchmark::State& state) {
  const std::vector<double> v = softValues(1 << 16);
  char buf[resultFile::realChars];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%6.4f ", v[i++ & 0xffff]));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SnprintfReal);

const int C = 64, F = 2000;

struct folder {
  std::filesystem::path path;
  folder() {
    path = std::filesystem::temp_directory_path() / ("velmor-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Arguments: contours, threads.
void BM_SaveSoftMasks(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0));
  voicedMask TGroup(featureConfig());
  TGroup.numFrame = F;
  TGroup.newPitchPara();
  for (int n = 0; n < K; n++) TGroup.newContour(n);
  TGroup.numContour = K;
  const std::vector<double> v = softValues(C * F);
  for (int n = 0; n < K; n++)
    for (int f = 0; f < F; f++) {
      TGroup.Pitch[n].value[f] = 100;
      for (int c = 0; c < C; c++) TGroup.Pitch[n].mProb[f].value[c] = 2.0 * v[(f * C + c + n) % (C * F)] - 1.0;
    }
  folder dir;
  const int threadsBefore = threadCount();
  setThreadCount(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    if (!SaveMasks((dir.path / "out").string(), TGroup)) state.SkipWithError("cannot write");
  }
  setThreadCount(threadsBefore);
  state.counters["MB"] = static_cast<double>(std::filesystem::file_size(dir.path / "out.64.simul.dat")) / 1e6;
}
BENCHMARK(BM_SaveSoftMasks)
    ->Args({20, 1})
    ->Args({20, 2})
    ->Args({20, 4})
    ->Args({100, 1})
    ->Args({100, 2})
    ->Args({100, 4})
    ->Unit(benchmark::kMillisecond);

// Arguments: contours.
void BM_SoftMasksByFprintf(benchmark::State& state) {
  const int K = static_cast<int>(state.range(0));
  const std::vector<double> v = softValues(C * F);
  folder dir;
  const std::string name = (dir.path / "plain.dat").string();
  for (auto _ : state) {
    std::FILE* fp = std::fopen(name.c_str(), "w");
    for (int n = 0; n < K; n++)
      for (int f = 0; f < F; f++) {
        for (int c = 0; c < C; c++) std::fprintf(fp, "%6.4f ", v[(f * C + c + n) % (C * F)]);
        std::fputs("\n", fp);
      }
    std::fflush(fp);
    ::fsync(fileno(fp));
    std::fclose(fp);
  }
}
BENCHMARK(BM_SoftMasksByFprintf)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
