// The velmor program ended by a signal while it writes its result files, and
// the temporary files it writes them through: a signal leaves no temporary
// file and no damaged result behind and ends the program by that signal;
// stale temporaries of a killed run never make a later run fail; any final
// name the folder allows works; result files get the usual permissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/resultCheck.h"
#include "runUtil.h"

using runUtil::readFile;
using runUtil::scratchDir;
using runUtil::writeFile;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> resultNames = {"out.64.pitch.dat", "out.64.pitchT.dat",
                                              "out.64.simul.dat", "out.64.simulT.dat",
                                              "cross.64",         "evCross.64",
                                              "eng.64"};
const char* const previousText = "from an earlier run\n";

// Two harmonic voices, numSample samples at 20 kHz, one number per line.
std::string voicesText(int numSample) {
  std::string text;
  char buf[40];
  for (int n = 0; n < numSample; n++) {
    double v = 0.0;
    for (int h = 1; h <= 8; h++) {
      v += std::sin(2.0 * M_PI * 140.0 * h * n / 20000.0) / h;
      v += 0.7 * std::sin(2.0 * M_PI * 230.0 * h * n / 20000.0 + h) / h;
    }
    std::snprintf(buf, sizeof buf, "%.6f\n", v);
    text += buf;
  }
  return text;
}

// Names in dir that are temporaries of a result file.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> t;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".velmor-", 0) == 0) t.push_back(name);
  }
  return t;
}

// Starts velmor in dir with args; its output goes nowhere.
pid_t startVelmor(const fs::path& dir, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The signals may be ignored by whatever started the test.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv = {const_cast<char*>(VELMOR_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(VELMOR_BINARY, argv.data());
    ::_exit(127);
  }
  return pid;
}

class SignalDuringWriting : public ::testing::TestWithParam<int> {};

TEST_P(SignalDuringWriting, LeavesNoTemporaryAndNoDamagedResult) {
  const int sig = GetParam();
  scratchDir dir;
  runUtil::copyNet(dir.path);
  writeFile(dir / "in.txt", voicesText(80000));
  for (const std::string& name : resultNames) writeFile(dir / name, previousText);

  const pid_t pid = startVelmor(dir.path, {"in.txt", "out", "cross", "evCross", "eng"});
  ASSERT_GT(pid, 0);
  // The signal comes while the first result file is being written.
  bool seen = false;
  int raw = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &raw, WNOHANG) == pid) break;
    seen = !temporaries(dir.path).empty();
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (seen) ::kill(pid, sig);
  if (seen || std::chrono::steady_clock::now() >= deadline) {
    if (!seen) ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  }
  ASSERT_TRUE(seen) << "no temporary file was ever seen";
  ASSERT_TRUE(WIFSIGNALED(raw)) << "exit status " << WEXITSTATUS(raw);
  EXPECT_EQ(WTERMSIG(raw), sig);

  EXPECT_EQ(temporaries(dir.path), std::vector<std::string>{});
  // Each result file is the earlier one or a complete new one.
  for (const std::string& name : resultNames) {
    const std::string text = readFile(dir / name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(text.back(), '\n') << name;
  }
  // A new pitch file is a whole one: a header and one line per contour.
  const std::string pitch = readFile(dir / "out.64.pitch.dat");
  if (pitch != previousText) {
    const auto rows = runUtil::tokens(pitch);
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(rows[0][1], "400");
    EXPECT_EQ(rows.size(), std::stoul(rows[0][0]) + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringWriting, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(i.param == SIGINT    ? "SIGINT"
                                              : i.param == SIGTERM ? "SIGTERM"
                                                                   : "SIGHUP");
                         });

TEST(Temporaries, StaleOnesDoNotStopARun) {
  scratchDir dir;
  runUtil::copyNet(dir.path);
  writeFile(dir / "in.txt", voicesText(2400));
  // Left by killed runs: temporaries of today's form and of any other.
  std::vector<std::string> stale = {"out.64.pitch.dat.tmp0", ".velmor-000000", ".velmor-AAAAAA"};
  for (int i = 0; i < 1000; i++) stale.push_back("out.64.simul.dat.tmp" + std::to_string(i));
  for (const std::string& name : stale) writeFile(dir / name, "stale\n");
  const runUtil::runResult r =
      runUtil::runVelmor(dir.path, {"in.txt", "out", "cross", "evCross", "eng"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& name : stale) EXPECT_EQ(readFile(dir / name), "stale\n") << name;
  for (const std::string& name : resultNames) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_EQ(temporaries(dir.path).size(), 2u);
}

TEST(Temporaries, LongestNamesWorkWithTheUsualPermissions) {
  scratchDir dir;
  runUtil::copyNet(dir.path);
  writeFile(dir / "in.txt", voicesText(2400));
  // The longest names the folder takes: 255 bytes with the suffix.
  const std::string out(255 - std::string(".64.simulT.dat").size(), 'o');
  const std::string eng(255 - 3, 'e');
  ::umask(022);
  const runUtil::runResult r =
      runUtil::runVelmor(dir.path, {"in.txt", out, "cross", "evCross", eng});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(resultCheck::checkResults(dir.path, out, 12, "cross", "evCross", eng), "");
  // Files get the permissions a plainly created file gets.
  for (const std::string& name : {out + ".64.simulT.dat", eng + ".64"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }
}

}  // namespace
