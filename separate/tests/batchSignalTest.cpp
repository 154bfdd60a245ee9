// velmor-separate ended by SIGINT, SIGTERM or SIGHUP in the middle of a batch:
// fifteen files at once, each with several result files under temporary
// names, more at once than a table of sixteen would hold. The program is
// stopped at a moment when more than sixteen temporaries exist (counted on
// the stopped process), so the signal comes then, every time; it must end
// the program by that signal and leave no temporary anywhere.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "runUtil.h"
#include "signalUtil.h"

namespace {

namespace fs = std::filesystem;
using runUtil::scratchDir;
using signalUtil::temporariesBelow;

const std::string sourceDir = VELMOR_SOURCE_DIR;

class BatchSignal : public ::testing::TestWithParam<int> {};

TEST_P(BatchSignal, ManyTemporariesAtOnceAndNoneLeft) {
  const int sig = GetParam();
  scratchDir dir;
  const int files = 15;
  std::vector<std::string> args;
  fs::create_directory(dir / "in");
  for (int k = 0; k < files; k++) {
    const fs::path input = dir / "in" / ("take" + std::to_string(k) + ".txt");
    fs::copy_file(sourceDir + "/examples/duet.txt", input);
    args.push_back(input.string());
  }
  const fs::path out = dir / "out";
  args.insert(args.end(), {"-o", out.string(), "--jobs", std::to_string(files), "-q"});
  const pid_t pid = signalUtil::startProgram(SEPARATE_BINARY, dir.path, args,
                                             {"VELMOR_NET=" + sourceDir + "/net/"});
  ASSERT_GT(pid, 0);
  int status = 0;
  size_t most = 0;
  const bool stopped = signalUtil::stopWhen(
      pid,
      [&] {
        const size_t n = temporariesBelow(out).size();
        most = std::max(most, n);
        return n > 16;
      },
      &status);
  ASSERT_TRUE(stopped) << "never more than " << most << " temporaries at once; wait status "
                       << status;
  const size_t atSignal = temporariesBelow(out).size();
  status = signalUtil::signalStopped(pid, sig);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), sig);
  EXPECT_EQ(temporariesBelow(dir.path), std::vector<std::string>{})
      << atSignal << " temporaries when the signal came";
}

INSTANTIATE_TEST_SUITE_P(Signals, BatchSignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return signalUtil::signalName(i.param);
                         });

}  // namespace
