// The velmor program against a table of awkward and broken inputs, the way a
// batch over thousands of files meets them. Every input that reads as
// numbers, whatever it holds, completes with status 0 and well-formed result
// files free of NaN and infinity; everything else stops with status 1 and one
// line on standard error naming what failed, and leaves the result files of an
// earlier run exactly as they were. No run may leave a temporary file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/resultCheck.h"
#include "runUtil.h"
#include "signalInput.h"

using runUtil::readFile;
using runUtil::scratchDir;
using runUtil::shellQuote;
using runUtil::writeFile;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Inputs

std::string numbersText(const std::vector<double>& x) {
  std::string text;
  char buf[40];
  for (double v : x) {
    std::snprintf(buf, sizeof buf, "%.17g\n", v);
    text += buf;
  }
  return text;
}

// Two voices (harmonic complexes of 140 Hz and 230 Hz, eight harmonics each),
// the second entering after a quarter of the signal, times amplitude.
std::vector<double> voices(int numSample, double amplitude = 1.0) {
  std::vector<double> x(static_cast<size_t>(numSample));
  for (int n = 0; n < numSample; n++) {
    double v = 0.0;
    for (int h = 1; h <= 8; h++) {
      v += std::sin(2.0 * M_PI * 140.0 * h * n / 20000.0) / h;
      if (4 * n >= numSample) v += 0.7 * std::sin(2.0 * M_PI * 230.0 * h * n / 20000.0 + h) / h;
    }
    x[n] = amplitude * v;
  }
  return x;
}

// Deterministic uniform noise in [-1, 1).
std::vector<double> whiteNoise(int numSample) {
  std::vector<double> x(static_cast<size_t>(numSample));
  unsigned long long s = 88172645463325252ULL;
  for (double& v : x) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    v = static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
  }
  return x;
}

std::vector<double> constant(int numSample, double v) {
  return std::vector<double>(static_cast<size_t>(numSample), v);
}

// ---------------------------------------------------------------------------
// Running the program

// Result files of a run with base names out, cross, evCross and eng.
const std::vector<std::string> resultNames = {"out.64.pitch.dat", "out.64.pitchT.dat",
                                              "out.64.simul.dat", "out.64.simulT.dat",
                                              "cross.64",         "evCross.64",
                                              "eng.64"};
const char* const previousText = "from an earlier run\n";

using runUtil::runResult;

// Runs velmor in dir with args; a run that does not end within the limit is a
// hang and fails (status 124 from timeout). Privileges are dropped for a run
// as root when asked, so that file permissions hold.
// shellPrefix: shell commands run before the program (limits).
runResult runVelmor(const fs::path& dir, const std::vector<std::string>& args,
                    bool dropPrivileges = false, const std::string& shellPrefix = "") {
  std::string prefix = shellPrefix + "timeout -k 10 600 ";
  if (dropPrivileges) prefix += runUtil::unprivilegedPrefix();
  return runUtil::runVelmor(dir, args, prefix);
}

using runUtil::unprivilegedRunsWork;

// ---------------------------------------------------------------------------
// Inputs that read as numbers: a completed run

struct numberCase {
  const char* name;
  std::function<std::string()> text;  // the input file
  int numSample;                      // samples the reader takes from it
};

std::vector<numberCase> numberCases() {
  std::vector<numberCase> c = {
      {"EmptyFile", [] { return std::string(); }, 0},
      {"OnlyWhiteSpace", [] { return std::string(" \t\r\n\n  \t \r\n"); }, 0},
      {"SignsFractionsExponents", [] { return std::string("1.5 -2 3e2 +4 .5 6. 1-2\n"); }, 8},
      {"MixedSpacesTabsAndCrlf",
       [] { return std::string("1 2\t3\r\n4 \t 5\r\n\t6\r\n7\t\t8\r\n9"); }, 9},
      {"AllZeros", [] { return numbersText(constant(2400, 0.0)); }, 2400},
      {"SingleSpike",
       [] {
         std::vector<double> x = constant(2400, 0.0);
         x[1199] = 1.0;
         return numbersText(x);
       },
       2400},
      {"DcOffset", [] { return numbersText(constant(2400, 7.25)); }, 2400},
      {"FullScaleSquareWave",
       [] {
         std::vector<double> x(2400);
         for (int n = 0; n < 2400; n++) x[n] = (n / 80) % 2 ? 32767.0 : -32768.0;
         return numbersText(x);
       },
       2400},
      {"WhiteNoise", [] { return numbersText(whiteNoise(2400)); }, 2400},
      {"Voices", [] { return numbersText(voices(2400)); }, 2400},
      {"AlternatingMaxDouble",
       [] {
         std::vector<double> x(2400);
         for (int n = 0; n < 2400; n++) x[n] = (n % 2 ? -1.0 : 1.0) * 1.7976931348623157e308;
         return numbersText(x);
       },
       2400},
  };
  // Around the frame (200 samples), the two-frame analysis window (400) and
  // the length below which the segmentation has no thresholds (41 intensity
  // samples of 50 = 2050).
  static const struct { const char* name; int n; } lengths[] = {
      {"Samples1", 1},     {"Samples199", 199},   {"Samples200", 200},   {"Samples201", 201},
      {"Samples399", 399}, {"Samples400", 400},   {"Samples2049", 2049}, {"Samples2050", 2050}};
  for (const auto& l : lengths) {
    const int n = l.n;
    c.push_back({l.name, [n] { return numbersText(voices(n)); }, n});
  }
  return c;
}

class NumberInput : public ::testing::TestWithParam<numberCase> {};

TEST_P(NumberInput, CompletesWithWellFormedResults) {
  const numberCase& t = GetParam();
  scratchDir dir;
  runUtil::copyNet(dir.path);
  writeFile(dir / "in.txt", t.text());
  // Results of an earlier run are replaced whole.
  for (const std::string& name : resultNames) writeFile(dir / name, previousText);

  const runResult r = runVelmor(dir.path, {"in.txt", "out", "cross", "evCross", "eng"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const int F = t.numSample / 200;
  EXPECT_EQ(r.out.rfind("Processing " + std::to_string(t.numSample) + " samples..." +
                            std::to_string(F) + " frames\n", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("Saving outputs...\n"), std::string::npos) << r.out;
  long K = -1;
  EXPECT_EQ(resultCheck::checkResults(dir.path, "out", F, "cross", "evCross", "eng", &K), "");
  if (F == 0) {
    EXPECT_EQ(K, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(FaultTable, NumberInput, ::testing::ValuesIn(numberCases()),
                         [](const ::testing::TestParamInfo<numberCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(FaultTable, ExtremeLevelsGiveTheContoursOfTheNormalLevel) {
  // Every input is scaled to the same loudness, also where the squares of the
  // samples overflow or fall below the smallest normal double.
  std::map<double, std::string> pitch;
  for (double amplitude : {1.0, 1e300, 1e-300, 1e-316}) {
    scratchDir dir;
    runUtil::copyNet(dir.path);
    writeFile(dir / "in.txt", numbersText(voices(4000, amplitude)));
    const runResult r = runVelmor(dir.path, {"in.txt", "out", "cross", "evCross", "eng"});
    ASSERT_EQ(r.status, 0) << amplitude << ": " << r.err;
    EXPECT_EQ(resultCheck::checkResults(dir.path, "out", 20, "cross", "evCross", "eng"), "")
        << "amplitude " << amplitude;
    pitch[amplitude] = readFile(dir / "out.64.pitchT.dat");
  }
  EXPECT_NE(pitch[1.0].rfind("0 ", 0), 0u) << "no contour at the normal level";
  for (const auto& p : pitch) EXPECT_EQ(p.second, pitch[1.0]) << "amplitude " << p.first;
}

// ---------------------------------------------------------------------------
// Failures: status 1, one line naming the cause, earlier results untouched

struct failureCase {
  const char* name;
  // Prepares the folder (which already holds net/, in.txt and the earlier
  // results); returns false to skip the case here.
  std::function<bool(const fs::path& dir)> setup;
  std::vector<std::string> args;
  const char* message;  // text the error line must contain
  bool dropPrivileges;  // run without root privileges
  // Result files the failed run completes before it stops; all others must
  // keep the earlier content.
  std::vector<std::string> written;
  bool readsInput;      // whether the input is read before the failure
  const char* shellPrefix = "";  // shell commands run before the program
};

bool nothing(const fs::path&) { return true; }

// Writes the input file (name in the folder) for a case.
bool writeInput(const fs::path& dir, const std::string& text, const std::string& name = "in.txt") {
  writeFile(dir / name, text);
  return true;
}

// Memory limits cannot be set for a sanitizer build, which reserves vast
// address space.
#if defined(__SANITIZE_ADDRESS__)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif

// Replaces weight file name of dir/net by bytes.
void writeWeights(const fs::path& dir, const std::string& name, const std::string& bytes) {
  writeFile(dir / "net" / name, bytes);
}

std::string weightBytes(const fs::path& dir, const std::string& name) {
  return readFile(dir / "net" / name);
}

// The float at byte offset at of a weight file replaced by v.
bool poisonWeight(const fs::path& dir, const std::string& name, size_t at, float v) {
  std::string b = weightBytes(dir, name);
  if (b.size() < at + 4) return false;
  unsigned char le[4];
  unsigned u;
  std::memcpy(&u, &v, 4);
  for (int k = 0; k < 4; k++) le[k] = static_cast<unsigned char>((u >> (8 * k)) & 0xff);
  b.replace(at, 4, reinterpret_cast<const char*>(le), 4);
  writeWeights(dir, name, b);
  return true;
}

const std::vector<std::string> maskNames = {"out.64.pitch.dat", "out.64.pitchT.dat",
                                            "out.64.simul.dat", "out.64.simulT.dat"};
const std::vector<std::string> all5 = {"in.txt", "out", "cross", "evCross", "eng"};
const std::string name300(300, 'n');

std::vector<failureCase> failureCases() {
  return {
      {"NonexistentInput", nothing, {"missing.txt", "out", "cross", "evCross", "eng"},
       "missing.txt", false, {}, false},
      {"DirectoryAsInput", [](const fs::path& d) { return fs::create_directory(d / "folder"); },
       {"folder", "out", "cross", "evCross", "eng"}, "folder", false, {}, false},
      {"InputWithoutReadPermission",
       [](const fs::path& d) {
         fs::permissions(d / "in.txt", fs::perms::none);
         return unprivilegedRunsWork();
       },
       all5, "in.txt", true, {}, false},
      {"OutputFolderMissing", nothing, {"in.txt", "none/out", "cross", "evCross", "eng"},
       "none/out.64.pitch.dat", false, {}, true},
      {"OutputFolderNotWritable",
       [](const fs::path& d) {
         fs::create_directory(d / "ro");
         writeFile(d / "ro" / "out.64.pitch.dat", previousText);
         fs::permissions(d / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                       fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
         return unprivilegedRunsWork();
       },
       {"in.txt", "ro/out", "cross", "evCross", "eng"}, "ro/out.64.pitch.dat", true, {}, true},
      {"CrossFolderMissing", nothing, {"in.txt", "out", "none/cross", "evCross", "eng"},
       "none/cross.64", false, maskNames, true},
      {"BaseName300Characters", nothing, {"in.txt", name300, "cross", "evCross", "eng"},
       ".64.pitch.dat", false, {}, true},
      {"EnergyBaseName300Characters", nothing, {"in.txt", "out", "cross", "evCross", name300},
       ".64", false,
       {"out.64.pitch.dat", "out.64.pitchT.dat", "out.64.simul.dat", "out.64.simulT.dat",
        "cross.64", "evCross.64"},
       true},
      {"EnergyFileNameHeldByAFolder",
       [](const fs::path& d) {
         fs::remove(d / "eng.64");
         return fs::create_directories(d / "eng.64" / "inside");
       },
       all5, "eng.64", false,
       {"out.64.pitch.dat", "out.64.pitchT.dat", "out.64.simul.dat", "out.64.simulT.dat",
        "cross.64", "evCross.64"},
       true},
      {"WeightFileMissing", [](const fs::path& d) { return fs::remove(d / "net" / "MLP2.64.dat"); },
       all5, "weight folder net// holds MLP1.64.dat and MLP3.64.dat but not MLP2.64.dat", false, {},
       false},
      {"WeightFileIsAFolder",
       [](const fs::path& d) {
         fs::remove(d / "net" / "MLP1.64.dat");
         return fs::create_directory(d / "net" / "MLP1.64.dat");
       },
       all5, "MLP1.64.dat", false, {}, false},
      {"WeightFileEmpty",
       [](const fs::path& d) {
         writeWeights(d, "MLP1.64.dat", "");
         return true;
       },
       all5, "MLP1.64.dat", false, {}, false},
      {"WeightFileShort",
       [](const fs::path& d) {
         const std::string b = weightBytes(d, "MLP2.64.dat");
         writeWeights(d, "MLP2.64.dat", b.substr(0, b.size() - 4));
         return true;
       },
       all5, "MLP2.64.dat", false, {}, false},
      {"WeightFileOversized",
       [](const fs::path& d) {
         writeWeights(d, "MLP3.64.dat", weightBytes(d, "MLP3.64.dat") + std::string(4, '\0'));
         return true;
       },
       all5, "MLP3.64.dat", false, {}, false},
      {"WeightFileHoldingNaN",
       [](const fs::path& d) { return poisonWeight(d, "MLP1.64.dat", 4 * 100, std::nanf("")); },
       all5, "MLP1.64.dat", false, {}, false},
      {"WeightFileHoldingInfinity",
       [](const fs::path& d) { return poisonWeight(d, "MLP3.64.dat", 0, -INFINITY); }, all5,
       "MLP3.64.dat", false, {}, false},
      // Input that is not a signal: reading stops before the end of the file.
      {"HeaderLine", [](const fs::path& d) { return writeInput(d, "time value\n0 1\n"); }, all5,
       "input file in.txt, line 1: \"time\" is not a number", false, {}, false},
      {"CommaSeparated", [](const fs::path& d) { return writeInput(d, "1,2,3\n"); }, all5,
       "line 1: \",2,3\" is not a number", false, {}, false},
      {"NumberRunningIntoText", [](const fs::path& d) { return writeInput(d, "1\n2\n3abc 4\n"); },
       all5, "line 3: \"abc\" is not a number", false, {}, false},
      {"NanToken", [](const fs::path& d) { return writeInput(d, "1 2 3 nan 4 5\n"); }, all5,
       "\"nan\" is not a number", false, {}, false},
      {"InfToken", [](const fs::path& d) { return writeInput(d, "1 -2 3\n-inf\n"); }, all5,
       "line 2: \"-inf\" is not a number", false, {}, false},
      {"OverflowingNumber", [](const fs::path& d) { return writeInput(d, "1 2\n\n1e400 3\n"); },
       all5, "line 3: \"1e400\" is too large for a double", false, {}, false},
      // Input without an end in sight, or with one token that fills the file:
      // reading stops within a token's first bytes when it is not a number,
      // and takes a number of any length in bounded memory.
      {"EndlessZerosOfADevice", [](const fs::path&) { return !sanitized; },
       {"/dev/zero", "out", "cross", "evCross", "eng"},
       "input file /dev/zero, line 1: \"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", false, {}, false,
       "ulimit -v 40000 && "},
      {"NulFilledFile", [](const fs::path& d) { return writeInput(d, std::string(1 << 22, '\0')); },
       all5, "line 1: \"\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00", false, {}, false},
      {"OneHugeWord",
       [](const fs::path& d) { return !sanitized && writeInput(d, "0.5 1\n" + std::string(32 << 20, 'x')); },
       all5, "line 2: \"xxxxxxxxxxxxxxxxxxxxxxxx...\" is not a number", false, {}, false,
       "ulimit -v 40000 && "},
      {"OneHugeNumber",
       [](const fs::path& d) {
         return !sanitized && writeInput(d, "0.5\n" + std::string(32 << 20, '1') + "\n2\n");
       },
       all5, "line 2: \"111111111111111111111111...\" is too large for a double", false, {}, false,
       "ulimit -v 40000 && "},
      {"WavFile",
       [](const fs::path& d) {
         return writeInput(d, std::string("RIFF\x24\x08\0\0WAVEfmt \x10\0\0\0\x01\0", 22) +
                                  std::string(2000, '\0'));
       },
       all5, "line 1: \"RIFF$\\x08\\x00\\x00WAVEfmt\" is not a number", false, {}, false},
      // Result names that would overwrite each other or the input.
      {"CrossAndEvCrossSameName", nothing, {"in.txt", "out", "cross", "cross", "eng"},
       "result files cross.64 and cross.64 are the same file", false, {}, false},
      {"SameFileByTwoPaths", nothing, {"in.txt", "out", "./cross", "cross", "eng"},
       "result files ./cross.64 and cross.64 are the same file", false, {}, false},
      {"ResultNameIsTheInput",
       [](const fs::path& d) { return writeInput(d, readFile(d / "in.txt"), "data.64"); },
       {"data.64", "out", "cross", "evCross", "data"},
       "result file data.64 would replace the input file data.64", false, {}, false},
      {"ControlCharactersInNames", nothing, {"in\nput\x1b", "out", "cross", "evCross", "eng"},
       "cannot read input file in\\x0aput\\x1b", false, {}, false},
      // A run that cannot fit: refused after reading, before the filterbank.
      {"NotEnoughMemory",
       [](const fs::path& d) { return !sanitized && writeInput(d, numbersText(voices(900000))); },
       all5, "a 0.8-minute input needs about", false, {}, true, "ulimit -v 300000 && "},
      {"OutOfMemoryWhileReading",
       [](const fs::path& d) {
         std::string text;
         for (int k = 0; k < 12000000; k++) text += "1\n";
         return !sanitized && writeInput(d, text);
       },
       all5, "velmor: out of memory", false, {}, false, "ulimit -v 150000 && "},
      {"ResultFilesDoNotFitTheDisk",
       [](const fs::path& d) {
         return fs::create_directory(d / "small") &&
                std::system("unshare -rm true >/dev/null 2>&1") == 0;
       },
       {"in.txt", "small/out", "small/cross", "small/evCross", "small/eng"},
       "in folder small, which has 4 kB free", false, {}, true,
       "unshare -rm sh -c 'mount -t tmpfs -o size=4k none small && exec \"$0\" \"$@\"' "},
      // The file size limit stands in for a full disk: the mask files of a
      // signal without contours (a few bytes) are completed, the first
      // cross-correlation file (kilobytes) cannot be. The limit's signal is
      // ignored, so writing just fails.
      {"DiskFullWhileWriting", nothing, all5, "cross.64", false, maskNames,
       true, "trap '' XFSZ && ulimit -f 2 && "},
  };
}

class Failure : public ::testing::TestWithParam<failureCase> {};

// Names of the regular files below dir, relative to it (net/ left out).
std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (rel == "net" || rel.rfind("net/", 0) == 0 || !e.is_regular_file()) continue;
    names.push_back(rel);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(Failure, StopsWithOneLineAndKeepsEarlierResults) {
  const failureCase& t = GetParam();
  scratchDir dir;
  runUtil::copyNet(dir.path);
  writeFile(dir / "in.txt", numbersText(voices(2400)));
  for (const std::string& name : resultNames) writeFile(dir / name, previousText);
  if (t.dropPrivileges)
    fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec);
  if (!t.setup(dir.path)) GTEST_SKIP() << "this case cannot be set up here";
  const std::vector<std::string> before = filesBelow(dir.path);
  std::map<std::string, std::string> contentBefore;
  for (const std::string& name : before) contentBefore[name] = readFile(dir / name);

  const runResult r = runVelmor(dir.path, t.args, t.dropPrivileges, t.shellPrefix);
  // Restore access so that the folder can be inspected and removed.
  std::error_code ec;
  fs::permissions(dir / "in.txt", fs::perms::owner_read | fs::perms::owner_write, ec);
  fs::permissions(dir / "ro", fs::perms::owner_all, ec);

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("velmor: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_NE(r.err.find(t.message), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Processing") != std::string::npos, t.readsInput) << r.out;

  // Nothing new appears (no temporary file, no partial result); the files the
  // run completed before its failure are whole, all others are unchanged.
  EXPECT_EQ(filesBelow(dir.path), before);
  for (const std::string& name : before) {
    const bool written = std::find(t.written.begin(), t.written.end(), name) != t.written.end();
    if (!written) {
      EXPECT_EQ(readFile(dir / name), contentBefore[name]) << name;
    }
  }
  if (t.written.size() >= maskNames.size()) {
    const bool cross = std::find(t.written.begin(), t.written.end(), "cross.64") != t.written.end();
    EXPECT_EQ(resultCheck::checkResults(dir.path, "out", 12, cross ? "cross" : "",
                                        cross ? "evCross" : ""),
              "");
  } else {
    for (const std::string& name : t.written) {
      const std::string text = readFile(dir / name);
      EXPECT_TRUE(!text.empty() && text.back() == '\n' && text != previousText) << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(FaultTable, Failure, ::testing::ValuesIn(failureCases()),
                         [](const ::testing::TestParamInfo<failureCase>& i) {
                           return std::string(i.param.name);
                         });

TEST(FaultTable, UnusualBaseNamesAreWrittenAsGiven) {
  scratchDir dir;
  runUtil::copyNet(dir.path);
  writeFile(dir / "in.txt", numbersText(voices(2400)));
  // A base name of 300 characters made of folders whose names fit the file
  // system's limit is an ordinary name.
  std::string folder;
  for (int i = 0; i < 4; i++) folder += std::string(70, static_cast<char>('a' + i)) + "/";
  fs::create_directories(dir / folder);
  const std::string base = folder + std::string(300 - folder.size(), 'o');
  ASSERT_EQ(base.size(), 300u);
  // Format directives, spaces and a leading dash are only characters.
  const std::vector<std::vector<std::string>> names = {
      {base, base + "c", base + "v", base + "e"}, {"%s%n%d", "a b", " %x", "-e"}};
  for (const auto& n : names) {
    const runResult r = runVelmor(dir.path, {"in.txt", n[0], n[1], n[2], n[3]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(resultCheck::checkResults(dir.path, n[0], 12, n[1], n[2], n[3]), "") << n[0];
  }
}

// ---------------------------------------------------------------------------
// The reader on its own: numbers of any length, input without an end

// The exact decimal digits of a non-negative integer-valued double.
std::string integerDigits(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// a + b for decimal digit strings.
std::string addDigits(const std::string& a, const std::string& b) {
  std::string sum;
  int carry = 0;
  for (size_t k = 0; k < std::max(a.size(), b.size()) || carry; k++) {
    const int d = carry + (k < a.size() ? a[a.size() - 1 - k] - '0' : 0) +
                  (k < b.size() ? b[b.size() - 1 - k] - '0' : 0);
    sum.insert(sum.begin(), static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  return sum;
}

// Tokens longer than the reader's buffer (64 kB), whose rounding depends on
// digits far past the 800 that the reader keeps of a mantissa, and exponents
// of any length: each is read as formatted input of a double reads it, to
// the same bits, or refused for the same reason.
TEST(TextReader, NumbersOfAnyLengthReadAsFormattedInputReadsThem) {
  const std::string zeros(70000, '0');
  // 1 + 2^-53, halfway between 1 and the next double.
  const std::string tie = "1.00000000000000011102230246251565404236316680908203125";
  // 2^1024 - 2^970, halfway between the largest double and the next power
  // of two: from there on a number is beyond a double.
  const std::string overflow =
      addDigits(integerDigits(std::numeric_limits<double>::max()), integerDigits(std::ldexp(1.0, 970)));
  std::string belowOverflow = overflow;
  belowOverflow.back()--;  // it ends in 2
  const std::vector<std::string> tokens = {
      tie,                                            // a tie: to even, 1
      tie + zeros + "1",                              // just above: the next double
      "-" + tie + zeros + "1",
      "0." + zeros + "1e70001",                       // 0.1
      "1" + zeros + "e-70000",                        // 1
      "0." + zeros + zeros + "1",                     // 1e-140001: 0
      "1." + zeros + zeros,                           // 1
      "1e" + zeros + "7",                             // 1e7
      "1e-" + zeros + "99999999999999999999999",      // 0
      "1e+99999999999999999999999",                   // beyond a double
      "0.000" + zeros + "e99999999999999999999",      // no significant digit: 0
      "-0." + zeros,                                  // -0
      std::string(70000, '9') + "e-69999",            // 10 - 1e-69999: 10
      overflow,                                       // beyond a double
      overflow + "." + zeros,                         // beyond a double
      belowOverflow + "." + std::string(70000, '9'),  // the largest double
      std::string(70000, '1') + "." + zeros + "e-69692",  // digits cut before the point: 1.1e307
      zeros + "1.5",                                  // leading zeros: 1.5
      "-" + zeros + "." + zeros + "e",                // no exponent digit: not a number
      "1" + zeros + "e+",                             // the same
  };
  scratchDir dir;
  for (size_t k = 0; k < tokens.size(); k++) {
    const std::string& token = tokens[k];
    SCOPED_TRACE("token " + std::to_string(k) + ": " + token.substr(0, 40) + "... (" +
                 std::to_string(token.size()) + " bytes)");
    writeFile(dir / "in.txt", "0.25\n" + token + "\n");
    std::istringstream reference(token);
    double want = 0.0;
    reference >> want;
    const bool readable = !reference.fail() && std::isfinite(want) && reference.peek() == EOF;
    std::vector<double> got;
    textSignalFault why;
    const bool ok = readTextSignal((dir / "in.txt").string(), got, &why);
    ASSERT_EQ(ok, readable) << "reason " << why.kind;
    if (ok) {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(std::memcmp(&got[1], &want, sizeof want), 0) << got[1] << " against " << want;
    } else {
      const bool large = std::fabs(want) == std::numeric_limits<double>::max();
      EXPECT_EQ(why.kind, large ? textSignalFault::tooLarge : textSignalFault::notANumber);
      EXPECT_EQ(why.line, 2);
      EXPECT_EQ(why.token, token.substr(0, 64));
      EXPECT_TRUE(got.empty());
    }
  }
}

// Endless input through a named pipe that is not a signal: the reader fails
// having taken no more than its buffer holds, and names the token.
TEST(TextReader, EndlessInputThatIsNotANumberFailsWithinItsFirstBytes) {
  struct endlessCase {
    const char* name;
    std::string head;  // written first
    char fill;         // then this byte without end
    long line;
    std::string token;
  };
  const std::vector<endlessCase> cases = {
      {"Zeros", "", '\0', 1, std::string(64, '\0')},
      {"OneWord", "1 2\n", 'x', 2, std::string(64, 'x')},
      {"NumberRunningIntoText", "1\n\n2", 'z', 3, std::string(64, 'z')},
      {"SignsAfterANumber", "1\n-", '-', 2, std::string(64, '-')},
  };
  for (const endlessCase& t : cases) {
    SCOPED_TRACE(t.name);
    scratchDir dir;
    const std::string fifo = (dir / "endless").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer stops when the reader has gone, or after far more than a
    // bounded reader takes.
    const long cap = 256L << 20;
    long written = 0;
    std::thread writer([&] {
      // A write after the reader has gone fails instead of ending the test.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      std::string block = t.head;
      block.resize(block.size() + (1 << 16), t.fill);
      while (written < cap) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0) break;
        written += n;
        block.assign(1 << 16, t.fill);
      }
      ::close(fd);
    });
    std::vector<double> got;
    textSignalFault why;
    const bool ok = readTextSignal(fifo, got, &why);
    writer.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(why.kind, textSignalFault::notANumber);
    EXPECT_EQ(why.line, t.line);
    EXPECT_EQ(why.token, t.token);
    EXPECT_LT(written, 1L << 20) << "the reader went on reading";
  }
}

}  // namespace
