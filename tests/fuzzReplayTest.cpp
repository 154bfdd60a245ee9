// Replays every kept fuzz input, the corpora and the crashers found so far
// (fuzz/corpus/<target>/, fuzz/crashers/<target>/), through the same entry
// points the fuzz programs use, so that the ordinary and the sanitizer test
// builds keep every input that once broke velmor as a regression case.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

}  // namespace
