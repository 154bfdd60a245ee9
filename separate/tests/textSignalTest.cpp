// velmor-separate on files that no sound format takes, read as text signals
// by the program's own reader: endless input (a device) and files of one huge
// token fail at once in bounded memory, and every refusal names the line and
// the token where reading stopped, and why (not a number, or too large for a
// double), as velmor does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runUtil.h"

namespace {

namespace fs = std::filesystem;
using runUtil::readFile;
using runUtil::scratchDir;

const std::string netDir = std::string(VELMOR_SOURCE_DIR) + "/net/";

struct textCase {
  const char* name;
  // Writes the input into the folder and returns its path.
  std::function<std::string(const fs::path& dir)> input;
  // What the one line on standard error says after "PATH: not a sound file
  // (...) nor a text signal (".
  std::string reason;
};

std::string written(const fs::path& dir, const std::string& text) {
  runUtil::writeFile(dir / "in.txt", text);
  return (dir / "in.txt").string();
}

const std::string twentyNuls = [] {
  std::string s;
  for (int k = 0; k < 20; k++) s += "\\x00";
  return s;
}();

std::vector<textCase> textCases() {
  return {
      {"EndlessZerosOfADevice", [](const fs::path&) { return std::string("/dev/zero"); },
       "line 1: \"" + twentyNuls + "...\" is not a number)"},
      {"NulFilledFile", [](const fs::path& d) { return written(d, std::string(1 << 22, '\0')); },
       "line 1: \"" + twentyNuls + "...\" is not a number)"},
      {"OverflowNamesItself", [](const fs::path& d) { return written(d, "1 2 1e400 4\n"); },
       "line 1: \"1e400\" is too large for a double)"},
      {"OverflowOnALaterLine", [](const fs::path& d) { return written(d, "1 2\n\n-1e400 3\n"); },
       "line 3: \"-1e400\" is too large for a double)"},
      {"OneHugeNumber",
       [](const fs::path& d) { return written(d, "0.5\n" + std::string(32 << 20, '1') + "\n2\n"); },
       "line 2: \"11111111111111111111...\" is too large for a double)"},
      {"OneHugeWord",
       [](const fs::path& d) { return written(d, "0.5 1\n" + std::string(32 << 20, 'x')); },
       "line 2: \"xxxxxxxxxxxxxxxxxxxx...\" is not a number)"},
      {"NumberRunningIntoText", [](const fs::path& d) { return written(d, "1\n2\n3abc 4\n"); },
       "line 3: \"abc\" is not a number)"},
      {"CommaSeparated", [](const fs::path& d) { return written(d, "1,2,3\n"); },
       "line 1: \",2,3\" is not a number)"},
  };
}

// A sanitizer build reserves vast address space and shadow memory: no limit
// and no measure of memory there.
#if defined(__SANITIZE_ADDRESS__)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif

// One run of velmor-separate with an address-space limit far below what
// reading an endless or huge input whole would take: its status, standard
// error, and the most memory it held.
struct limitedRun {
  int status = -1;  // wait status
  std::string err;
  long maxRssKb = 0;
};

limitedRun runLimited(const fs::path& dir, const std::vector<std::string>& args) {
  limitedRun r;
  const std::string errFile = (dir / "stderr").string();
  const std::string netEnv = "VELMOR_NET=" + netDir;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit room = {800L << 20, 800L << 20};
    if (!sanitized) ::setrlimit(RLIMIT_AS, &room);
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::putenv(const_cast<char*>(netEnv.c_str()));
    std::vector<char*> argv = {const_cast<char*>(SEPARATE_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(SEPARATE_BINARY, argv.data());
    ::_exit(127);
  }
  if (pid < 0) return r;
  // A run that reads without end is stopped after a minute.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  rusage use{};
  while (::wait4(pid, &r.status, WNOHANG, &use) == 0) {
    if (std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.maxRssKb = use.ru_maxrss;
  r.err = readFile(errFile);
  return r;
}

class TextSignal : public ::testing::TestWithParam<textCase> {};

// One line, status 1, nothing written, and no more memory than the program
// holds for any short file.
TEST_P(TextSignal, RefusalNamesTheLineAndTheToken) {
  const textCase& t = GetParam();
  scratchDir dir;
  const std::string input = t.input(dir.path);
  const fs::path out = dir / "out";
  const limitedRun r = runLimited(dir.path, {input, "-o", out.string(), "-q"});
  ASSERT_TRUE(WIFEXITED(r.status)) << "wait status " << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  const std::string start = "velmor-separate: " + input + ": not a sound file (";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(") nor a text signal (" + t.reason + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  if (!sanitized) {
    EXPECT_LT(r.maxRssKb, 100 * 1024) << "kB held while reading";
  }
  std::error_code ec;
  for (auto e = fs::recursive_directory_iterator(out, ec); !ec && e != fs::recursive_directory_iterator();
       e.increment(ec))
    EXPECT_FALSE(e->is_regular_file()) << "written: " << e->path();
}

INSTANTIATE_TEST_SUITE_P(ReadAsText, TextSignal, ::testing::ValuesIn(textCases()),
                         [](const ::testing::TestParamInfo<textCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
