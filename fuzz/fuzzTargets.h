// The two fuzz entry points, shared by the libFuzzer programs (fuzz/) and by
// the ordinary test build, which replays every kept corpus and crasher input
// through them (tests/fuzzReplayTest.cpp).
//   parseInput: the bytes are an input signal file read by readInput, which
//               must read it as the standard library's formatted input does.
//   wholeRun:   the bytes make a signal of up to 3 s that the velmor program
//               runs on from start to end, with the fixed test weights.
// Each returns "" when every property held, else what broke; a crash, a leak
// or undefined behaviour is caught by the sanitizers instead.
#ifndef VELMOR_FUZZ_FUZZTARGETS_H
#define VELMOR_FUZZ_FUZZTARGETS_H

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "commandLine.h"
#include "resultCheck.h"
#include "signalInput.h"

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

// How the standard library's formatted extraction of doubles reads text,
// the reference for readInput: the values up to the end of the text, or
// where and why it stops.
struct formattedRead {
  std::vector<double> values;
  bool whole = true;      // every token read as a finite double
  bool tooLarge = false;  // else: the failing token is a number beyond a double
  long line = 0;          // else: the line (from 1) where that token starts
};

inline formattedRead readFormatted(const uint8_t* data, size_t size) {
  formattedRead r;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  for (;;) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) break;
    const std::streamoff at = in.tellg();
    double v = 0.0;
    in >> v;
    if (in.fail() || !std::isfinite(v)) {
      r.whole = false;
      // Extraction stores the largest double (with its sign) for a number
      // beyond the range, 0 for a token that is no number.
      r.tooLarge = std::fabs(v) == std::numeric_limits<double>::max();
      r.line = 1 + static_cast<long>(std::count(data, data + at, '\n'));
      return r;
    }
    r.values.push_back(v);
  }
  return r;
}

// Reads data as a signal file in workDir: a file that reads as numbers gives
// those numbers, scaled; any other fails with the line and the reason, and
// leaves the signal untouched.
inline std::string parseInput(const uint8_t* data, size_t size, const fs::path& workDir) {
  const fs::path file = workDir / "parse.txt";
  writeBytes(file, data, size);
  const formattedRead ref = readFormatted(data, size);
  std::vector<double> signal = {42.0};
  int numSample = -7;
  std::string error = "unset";
  const bool ok = readInput(file.string(), signal, &numSample, &error);
  if (!ref.whole) {
    if (ok)
      return "readInput took a file that does not read as numbers (line " +
             std::to_string(ref.line) + ")";
    if (signal.size() != 1 || signal[0] != 42.0 || numSample != -7)
      return "readInput changed the signal of a file it refused";
    const std::string where = "input file " + file.string() + ", line " + std::to_string(ref.line) + ": \"";
    const std::string why = ref.tooLarge ? "\" is too large for a double" : "\" is not a number";
    if (error.compare(0, where.size(), where) != 0 || error.size() < where.size() + why.size() ||
        error.compare(error.size() - why.size(), why.size(), why) != 0)
      return "message '" + error + "', expected '" + where + "...' ending in '" + why + "'";
    return "";
  }
  if (!ok) return "readInput refused a file that reads as " + std::to_string(ref.values.size()) +
                  " numbers: " + error;
  if (!error.empty()) return "message '" + error + "' after a file that reads as numbers";
  if (numSample < 0 || static_cast<size_t>(numSample) != signal.size() ||
      signal.size() != ref.values.size())
    return "sample count " + std::to_string(numSample) + " and " + std::to_string(signal.size()) +
           " samples, the file holds " + std::to_string(ref.values.size());
  // The samples in proportion to the numbers read, finite, and scaled to a
  // root mean square of 1000 unless all are zero (then left as read).
  size_t top = 0;
  for (size_t i = 0; i < ref.values.size(); i++) {
    if (!std::isfinite(signal[i])) return "sample " + std::to_string(i) + " is not finite";
    if (std::fabs(ref.values[i]) > std::fabs(ref.values[top])) top = i;
  }
  if (signal.empty()) return "";
  if (ref.values[top] == 0.0)
    return signal == ref.values ? "" : "an all-zero signal was changed";
  for (size_t i = 0; i < ref.values.size(); i++) {
    const double want = ref.values[i] / ref.values[top], got = signal[i] / signal[top];
    if (!(std::fabs(got - want) <= 1e-12))
      return "sample " + std::to_string(i) + " is " + std::to_string(got) + " of the largest, " +
             "the file says " + std::to_string(want);
  }
  const double peak = std::fabs(signal[top]);
  double e = 0.0;
  for (double v : signal) e += (v / peak) * (v / peak);
  const double rms = peak * std::sqrt(e / static_cast<double>(signal.size()));
  if (!(std::fabs(rms - 1000.0) <= 1e-6 * 1000.0))
    return "root mean square " + std::to_string(rms) + " after scaling";
  return "";
}

// Longest signal of a wholeRun input, in samples: 3 s at 20 kHz, 300 frames.
const int maxRunSamples = 60000;

// The signal of a wholeRun input. Byte 0 chooses the level (10^-320 to
// 10^300); byte 1 the command-line form (b % 3: 2, 4 or 5 arguments) and the
// way the rest describes the signal (b / 3 % 2):
//   raw (0):       every two bytes are one 16-bit little-endian sample;
//   segments (1):  byte 2 bounds the length (200 to 60000 samples, evenly on
//                  a log scale) and every 6 bytes after it are one segment
//                  (see addSegment), so that a few bytes stand for seconds
//                  of signal and the fuzzer's mutations change its shape.
// Samples are the level times values of at most 32768 (raw) or 2^20 (segments).
struct runInput {
  double level;
  int form;  // 2, 4 or 5 arguments
  std::vector<double> samples;
};

// Bytes per segment of a segment input.
const size_t segmentBytes = 6;

// Fundamental frequency of byte b: 50 to 500 Hz, evenly on a log scale.
inline double voiceFrequency(uint8_t b) { return 50.0 * std::pow(10.0, b / 255.0); }

// A frequency that moves evenly on a log scale from f0 at sample 0 to f1 at
// sample n; step(i) returns the phase increment (cycles) at sample i.
struct glide {
  double logF0, logRatio, n;
  glide(double f0, double f1, double n_) : logF0(std::log(f0)), logRatio(std::log(f1 / f0)), n(n_) {}
  double frequency(double i) const { return std::exp(logF0 + logRatio * (i / n)); }
  double step(double i) const { return frequency(i) / 20000.0; }
};

// A small deterministic generator of values in [-1, 1].
struct noiseSource {
  uint32_t state;
  explicit noiseSource(uint32_t seed) : state(seed * 2654435761u + 0x9e3779b9u) {
    if (state == 0) state = 1;
  }
  double next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<double>(state) / 2147483647.5 - 1.0;
  }
};

// One segment r[0..5], added to out from sample start on (mixed with what is
// there) for at most n samples.
//   r[0]: bits 0-2 the kind, bits 3-4 the envelope (flat, rising, falling,
//         rising then falling), bit 6 the polarity, bit 7 set when the segment
//         starts with the one before it instead of after the signal so far;
//   r[1]: the length, 2^(b / 16) samples (1 to about 62000);
//   r[2]: the amplitude, 10^-6 to 1 on a log scale (-120 to 0 dB);
//   r[3..5]: the parameters of the kind:
//     0 silence;
//     1 constant;
//     2 harmonic complex: fundamental gliding from voiceFrequency(r[3]) to
//       voiceFrequency(r[4]), 1 + r[5] % 48 harmonics of amplitude 1/h below
//       10 kHz, in sine phase (cosine phase when r[5] & 64);
//     3 noise: white noise (seeded by r[3], r[4]) through a one-pole low-pass
//       of coefficient r[5] / 256;
//     4 pulses: period 20 + 8 r[3] samples, width 1 + r[4] % 16 samples,
//       alternating in sign when r[5] is odd;
//     5 tone: one sine gliding from 20 * 500^(r[3] / 255) to
//       20 * 500^(r[4] / 255) Hz (20 Hz to 10 kHz), starting at phase r[5] / 256;
//     6 square wave: fundamental gliding as for 2, duty cycle (1 + r[5]) / 257;
//     7 steps: random levels (seeded by r[4], r[5]) held for 1 + 4 r[3] samples.
inline void addSegment(const uint8_t* r, size_t start, size_t n, std::vector<double>& out) {
  const double twoPi = 6.283185307179586;
  const int kind = r[0] & 7, envelope = (r[0] >> 3) & 3;
  const double amp = 32767.0 * std::pow(10.0, -6.0 * (255 - r[2]) / 255.0) * ((r[0] & 64) ? -1.0 : 1.0);
  const double len = static_cast<double>(n);
  const glide voice(voiceFrequency(r[3]), voiceFrequency(r[4]), len);
  const glide tone(20.0 * std::pow(500.0, r[3] / 255.0), 20.0 * std::pow(500.0, r[4] / 255.0), len);
  noiseSource noise(static_cast<uint32_t>(r[3]) << 8 | r[4] | 0x10000u);
  noiseSource steps(static_cast<uint32_t>(r[4]) << 8 | r[5] | 0x20000u);
  const int harmonics = 1 + r[5] % 48;
  const double lowPass = r[5] / 256.0;
  const size_t period = 20 + 8 * static_cast<size_t>(r[3]), width = 1 + r[4] % 16;
  const size_t hold = 1 + 4 * static_cast<size_t>(r[3]);
  double phase = kind == 5 ? r[5] / 256.0 : 0.0;  // cycles
  double state = 0.0;
  for (size_t i = 0; i < n; i++) {
    const double t = static_cast<double>(i);
    double v = 0.0;
    switch (kind) {
      case 0:
        break;
      case 1:
        v = 1.0;
        break;
      case 2: {
        const double f = voice.frequency(t);
        for (int h = 1; h <= harmonics && h * f < 10000.0; h++)
          v += ((r[5] & 64) ? std::cos(twoPi * h * phase) : std::sin(twoPi * h * phase)) / h;
        phase += voice.step(t);
        phase -= std::floor(phase);
        break;
      }
      case 3:
        state = lowPass * state + (1.0 - lowPass) * noise.next();
        v = state;
        break;
      case 4:
        if (i % period < width) v = ((r[5] & 1) && (i / period) % 2 == 1) ? -1.0 : 1.0;
        break;
      case 5:
        v = std::sin(twoPi * phase);
        phase += tone.step(t);
        phase -= std::floor(phase);
        break;
      case 6:
        v = phase < (1.0 + r[5]) / 257.0 ? 1.0 : -1.0;
        phase += voice.step(t);
        phase -= std::floor(phase);
        break;
      default:
        if (i % hold == 0) state = steps.next();
        v = state;
        break;
    }
    double e = 1.0;
    if (envelope == 1) e = t / len;
    if (envelope == 2) e = 1.0 - t / len;
    if (envelope == 3) e = std::sin(3.141592653589793 * t / len) * std::sin(3.141592653589793 * t / len);
    out[start + i] += amp * e * v;
  }
}

inline runInput decodeRun(const uint8_t* data, size_t size) {
  runInput r;
  const int e = size > 0 ? static_cast<int>(data[0]) * 620 / 255 - 320 : 0;
  r.level = std::pow(10.0, e);
  r.form = size > 1 ? 2 + (data[1] % 3 == 0 ? 0 : data[1] % 3 == 1 ? 2 : 3) : 5;
  const bool segments = size > 1 && (data[1] / 3) % 2 == 1;
  if (!segments) {
    for (size_t i = 2; i + 1 < size && r.samples.size() < static_cast<size_t>(maxRunSamples); i += 2) {
      const int16_t s = static_cast<int16_t>(static_cast<uint16_t>(data[i] | (data[i + 1] << 8)));
      r.samples.push_back(r.level * s);
    }
    return r;
  }
  const size_t cap = size > 2 ? static_cast<size_t>(std::lround(200.0 * std::pow(300.0, data[2] / 255.0)))
                              : 0;
  std::vector<double> signal(cap, 0.0);
  size_t end = 0, lastStart = 0;
  for (size_t k = 3; k + segmentBytes <= size; k += segmentBytes) {
    const uint8_t* seg = data + k;
    const size_t start = (seg[0] & 128) ? lastStart : end;
    if (start >= cap) break;
    const size_t n = std::min(static_cast<size_t>(std::lround(std::pow(2.0, seg[1] / 16.0))), cap - start);
    addSegment(seg, start, n, signal);
    lastStart = start;
    end = std::max(end, start + n);
  }
  // Mixtures are clipped at 2^20, so that no sample overflows at the top level.
  signal.resize(end);
  for (double& v : signal) v = r.level * std::fmax(-1048576.0, std::fmin(1048576.0, v));
  r.samples = std::move(signal);
  return r;
}

// Runs the velmor program on the signal of data in workDir (which holds net/)
// and checks its exit status and result files.
inline std::string wholeRun(const uint8_t* data, size_t size, const fs::path& workDir) {
  const runInput in = decodeRun(data, size);
  {
    std::FILE* f = std::fopen((workDir / "in.txt").c_str(), "w");
    if (f == nullptr) return "cannot write the input file";
    for (double v : in.samples) std::fprintf(f, "%.17g\n", v);
    if (std::fclose(f) != 0) return "cannot write the input file";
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

  // The input always reads as numbers, so the run must complete: a status of
  // 1 (with its "velmor: ..." line on standard error just before this
  // report) is a failure like a crash.
  if (status != 0)
    return "exit status " + std::to_string(status) + " on " + std::to_string(in.samples.size()) +
           " samples that read as numbers";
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
