// The two fuzz entry points, shared by the libFuzzer programs (fuzz/) and by
// the ordinary test build, which replays every kept corpus and crasher input
// through them (tests/fuzzReplayTest.cpp).
//   parseInput: the bytes are an input signal file read by readInput.
//   wholeRun:   the bytes make a short signal that the velmor program runs on
//               from start to end, with the fixed test weights.
// Each returns "" when every property held, else what broke; a crash, a leak
// or undefined behaviour is caught by the sanitizers instead.
#ifndef VELMOR_FUZZ_FUZZTARGETS_H
#define VELMOR_FUZZ_FUZZTARGETS_H

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "resultCheck.h"
#include "velmor.h"

namespace fuzzTargets {

namespace fs = std::filesystem;

// A fresh folder for one fuzzing process, holding net/ copied from netDir.
inline fs::path makeWorkDir(const fs::path& netDir) {
  std::string templ = (fs::temp_directory_path() / "velmor-fuzz-XXXXXX").string();
  if (::mkdtemp(&templ[0]) == nullptr) return fs::path();
  const fs::path dir(templ);
  std::error_code ec;
  fs::copy(netDir, dir / "net", fs::copy_options::recursive, ec);
  if (ec) return fs::path();
  return dir;
}

// The work folder of a libFuzzer program, made from netDir on the first call
// (the program stops when it cannot be made) and removed when the program ends.
inline const fs::path& fuzzerWorkDir(const char* program, const fs::path& netDir) {
  static const fs::path dir = [&] {
    fs::path d = makeWorkDir(netDir);
    if (d.empty()) {
      std::fprintf(stderr, "%s: cannot make a work folder\n", program);
      std::exit(1);
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fuzzerWorkDir("", fs::path()), ec);
    });
    return d;
  }();
  return dir;
}

// A libFuzzer verdict: a non-empty reason is a failure, reported and aborted on.
inline int fuzzerVerdict(const char* program, const std::string& why) {
  if (!why.empty()) {
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    std::abort();
  }
  return 0;
}

inline void writeBytes(const fs::path& p, const uint8_t* data, size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Reads data as a signal file in workDir.
inline std::string parseInput(const uint8_t* data, size_t size, const fs::path& workDir) {
  const fs::path file = workDir / "parse.txt";
  writeBytes(file, data, size);
  std::vector<double> signal = {42.0};
  int numSample = -7;
  if (!readInput(file.string(), signal, &numSample)) return "readInput failed on a readable file";
  if (numSample < 0 || static_cast<size_t>(numSample) != signal.size())
    return "sample count " + std::to_string(numSample) + " but " + std::to_string(signal.size()) +
           " samples";
  // Every sample needs a digit of its own ("0-0" is two samples, "1e5" one).
  size_t digitRuns = 0;
  for (size_t i = 0; i < size; i++)
    if (data[i] >= '0' && data[i] <= '9' && (i == 0 || data[i - 1] < '0' || data[i - 1] > '9'))
      digitRuns++;
  if (signal.size() > digitRuns)
    return std::to_string(signal.size()) + " samples from " + std::to_string(digitRuns) +
           " runs of digits";
  // Finite, and scaled to a root mean square of 1000 unless all are zero.
  double peak = 0.0;
  for (double v : signal) {
    if (!std::isfinite(v)) return "a sample is not finite";
    peak = std::fmax(peak, std::fabs(v));
  }
  if (peak > 0.0) {
    double e = 0.0;
    for (double v : signal) e += (v / peak) * (v / peak);
    const double rms = peak * std::sqrt(e / static_cast<double>(signal.size()));
    if (!(std::fabs(rms - 1000.0) <= 1e-6 * 1000.0))
      return "root mean square " + std::to_string(rms) + " after scaling";
  }
  return "";
}

// Longest signal of a wholeRun input, in samples (20 frames, so that the
// pitch tracking, which starts at frame 10, has ten frames to work on).
const int maxRunSamples = 4000;

// The signal of a wholeRun input: byte 0 chooses the level (10^-320 to
// 10^300), byte 1 the command-line form (2, 4 or 5 arguments), and every two
// bytes after them are one 16-bit little-endian sample.
struct runInput {
  double level;
  int form;  // 2, 4 or 5 arguments
  std::vector<double> samples;
};

inline runInput decodeRun(const uint8_t* data, size_t size) {
  runInput r;
  const int e = size > 0 ? static_cast<int>(data[0]) * 620 / 255 - 320 : 0;
  r.level = std::pow(10.0, e);
  r.form = size > 1 ? 2 + (data[1] % 3 == 0 ? 0 : data[1] % 3 == 1 ? 2 : 3) : 5;
  for (size_t i = 2; i + 1 < size && r.samples.size() < static_cast<size_t>(maxRunSamples); i += 2) {
    const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)));
    r.samples.push_back(r.level * s);
  }
  return r;
}

// Runs the velmor program on the signal of data in workDir (which holds net/)
// and checks the result files.
inline std::string wholeRun(const uint8_t* data, size_t size, const fs::path& workDir) {
  const runInput in = decodeRun(data, size);
  {
    std::FILE* f = std::fopen((workDir / "in.txt").c_str(), "w");
    if (f == nullptr) return "cannot write the input file";
    for (double v : in.samples) std::fprintf(f, "%.17g\n", v);
    std::fclose(f);
  }
  const char* names[] = {"out.64.pitch.dat", "out.64.pitchT.dat", "out.64.simul.dat",
                         "out.64.simulT.dat", "cross.64", "evCross.64", "eng.64"};
  std::error_code ec;
  for (const char* n : names) fs::remove(workDir / n, ec);

  const fs::path home = fs::current_path(ec);
  fs::current_path(workDir, ec);
  if (ec) return "cannot enter the work folder";
  std::string args[] = {"velmor", "in.txt", "out", "cross", "evCross", "eng"};
  char* argv[6];
  for (int k = 0; k < 6; k++) argv[k] = &args[k][0];
  const int status = run(in.form + 1, argv);
  std::fflush(stdout);
  fs::current_path(home, ec);

  if (status != 0) return "exit status " + std::to_string(status);
  const bool cross = in.form >= 4, eng = in.form == 5;
  const std::string why = resultCheck::checkResults(
      workDir, "out", static_cast<long>(in.samples.size()) / 200, cross ? "cross" : "",
      cross ? "evCross" : "", eng ? "eng" : "");
  if (!why.empty()) return why;
  if (!cross && fs::exists(workDir / "cross.64")) return "cross file written with 2 arguments";
  if (!eng && fs::exists(workDir / "eng.64")) return "energy file written without its argument";
  return "";
}

}  // namespace fuzzTargets

#endif  // VELMOR_FUZZ_FUZZTARGETS_H
