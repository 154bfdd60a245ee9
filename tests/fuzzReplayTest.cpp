// Replays every kept fuzz input, the corpora and the crashers found so far
// (fuzz/corpus/<target>/, fuzz/crashers/<target>/), through the same entry
// points the fuzz programs use, so that the ordinary and the sanitizer test
// builds keep every input that once broke velmor as a regression case.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../fuzz/fuzzTargets.h"
#include "runUtil.h"

namespace fs = std::filesystem;

namespace {

struct fuzzInput {
  std::string target;  // parseInput or wholeRun
  fs::path file;
  std::string name;    // test name: kind, target and file name
};

fs::path fuzzDir() { return runUtil::dataDir().parent_path().parent_path() / "fuzz"; }

std::vector<fuzzInput> keptInputs() {
  std::vector<fuzzInput> inputs;
  for (const char* target : {"parseInput", "wholeRun"})
    for (const char* kind : {"corpus", "crashers"}) {
      const fs::path dir = fuzzDir() / kind / target;
      std::error_code ec;
      std::vector<fs::path> files;
      for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const fs::path& f : files) {
        std::string name = std::string(kind) + "_" + target + "_" + f.filename().string();
        for (char& c : name)
          if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        inputs.push_back({target, f, name});
      }
    }
  return inputs;
}

// The program's progress messages go to /dev/null while an input runs.
class quietStdout {
 public:
  quietStdout() {
    std::fflush(stdout);
    saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~quietStdout() {
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
  }

 private:
  int saved;
};

class FuzzReplay : public ::testing::TestWithParam<fuzzInput> {
 protected:
  static void SetUpTestSuite() {
    workDir = new fs::path(fuzzTargets::makeWorkDir(runUtil::dataDir() / "conformance" / "net"));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*workDir, ec);
    delete workDir;
    workDir = nullptr;
  }
  static fs::path* workDir;
};

fs::path* FuzzReplay::workDir = nullptr;

TEST_P(FuzzReplay, HoldsItsProperties) {
  ASSERT_FALSE(workDir->empty()) << "no work folder";
  const fuzzInput& in = GetParam();
  const std::string bytes = runUtil::readFile(in.file);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string why;
  {
    quietStdout quiet;
    why = in.target == "parseInput" ? fuzzTargets::parseInput(data, bytes.size(), *workDir)
                                    : fuzzTargets::wholeRun(data, bytes.size(), *workDir);
  }
  EXPECT_EQ(why, "") << in.file;
}

INSTANTIATE_TEST_SUITE_P(Kept, FuzzReplay, ::testing::ValuesIn(keptInputs()),
                         [](const ::testing::TestParamInfo<fuzzInput>& i) { return i.param.name; });

TEST(FuzzReplayInputs, EveryTargetHasACorpus) {
  for (const char* target : {"parseInput", "wholeRun"}) {
    const auto all = keptInputs();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(),
                            [&](const fuzzInput& f) { return f.target == target; }))
        << "no kept input for " << target << " below " << fuzzDir();
  }
}

// The whole-run inputs decode to the same finite signal every time, within
// the longest signal, and some of them reach past the 20 frames that the raw
// form of the largest input (4000 samples) gives.
TEST(FuzzReplayInputs, WholeRunSignalsAreDeterministicAndBounded) {
  size_t longer = 0;
  for (const fuzzInput& in : keptInputs()) {
    if (in.target != "wholeRun") continue;
    const std::string bytes = runUtil::readFile(in.file);
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const fuzzTargets::runInput a = fuzzTargets::decodeRun(data, bytes.size());
    const fuzzTargets::runInput b = fuzzTargets::decodeRun(data, bytes.size());
    EXPECT_EQ(a.samples, b.samples) << in.file;
    EXPECT_LE(a.samples.size(), static_cast<size_t>(fuzzTargets::maxRunSamples)) << in.file;
    EXPECT_TRUE(std::all_of(a.samples.begin(), a.samples.end(), [](double v) { return std::isfinite(v); }))
        << in.file;
    if (a.samples.size() > 4000) longer++;
  }
  EXPECT_GE(longer, 1u);
}

// Signal lengths of the two input forms: raw samples, and segments bounded by
// the length byte, placed after the signal so far or with the segment before.
TEST(FuzzReplayInputs, WholeRunInputForms) {
  const uint8_t level1 = 132, raw5 = 2, seg5 = 5;  // level 10^0; 5 arguments
  const uint8_t constant = 1, overlay = 128;
  struct formCase {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t samples;
    int form;
  };
  std::vector<uint8_t> rawLong = {level1, raw5};
  rawLong.resize(2 + 2 * 61000, 1);
  const std::vector<formCase> cases = {
      {"empty", {}, 0, 5},
      {"raw, two samples and a stray byte", {level1, 0, 1, 0, 0xff, 0xff, 7}, 2, 2},
      {"raw, cut at the longest signal", rawLong, 60000, 5},
      {"segments, no record", {level1, seg5, 255}, 0, 5},
      // 2^(128/16) = 256 and 2^(64/16) = 16 samples, one after the other.
      {"segments in a row", {level1, seg5, 255, constant, 128, 255, 0, 0, 0, constant, 64, 255, 0, 0, 0}, 272, 5},
      {"segment with the one before",
       {level1, seg5, 255, constant, 128, 255, 0, 0, 0, constant | overlay, 64, 255, 0, 0, 0}, 256, 5},
      {"partial record ignored", {level1, 4, 255, constant, 128, 255, 0, 0, 0, constant, 64}, 256, 4},
      {"length byte 0: at most 200 samples", {level1, seg5, 0, constant, 255, 255, 0, 0, 0}, 200, 5},
      {"length byte 255: at most 60000 samples",
       {level1, 3, 255, constant, 255, 255, 0, 0, 0, constant, 255, 255, 0, 0, 0}, 60000, 2},
  };
  for (const formCase& c : cases) {
    const fuzzTargets::runInput in = fuzzTargets::decodeRun(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(in.samples.size(), c.samples) << c.name;
    EXPECT_EQ(in.form, c.form) << c.name;
  }
  // Raw samples are the level times the 16-bit values; a constant segment of
  // full amplitude is 32767 times the level.
  const fuzzTargets::runInput raw = fuzzTargets::decodeRun(cases[1].bytes.data(), cases[1].bytes.size());
  EXPECT_EQ(raw.samples, (std::vector<double>{1.0, -1.0}));
  const fuzzTargets::runInput seg = fuzzTargets::decodeRun(cases[4].bytes.data(), cases[4].bytes.size());
  EXPECT_EQ(seg.samples.front(), 32767.0);
  EXPECT_EQ(seg.samples.back(), 32767.0);
  const fuzzTargets::runInput mixed = fuzzTargets::decodeRun(cases[5].bytes.data(), cases[5].bytes.size());
  EXPECT_EQ(mixed.samples.front(), 2.0 * 32767.0);
  EXPECT_EQ(mixed.samples.back(), 32767.0);
}

}  // namespace
