// The velmor program ended by a signal while it writes its result files, and
// the temporary files it writes them through: a signal leaves no temporary
// file and no damaged result behind and ends the program by that signal,
// whenever it comes and however many temporaries there are, while threads
// make and rename them; temporaries of a killed process go with the next run
// in their folder, and other names never make a run fail; any final name the
// folder allows works; result files get the usual permissions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../fuzz/resultCheck.h"
#include "cleanExit.h"
#include "resultFile.h"
#include "runUtil.h"
#include "signalUtil.h"

using runUtil::readFile;
using runUtil::scratchDir;
using runUtil::writeFile;
using signalUtil::openTemporaries;
using signalUtil::temporariesBelow;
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

const char* const velmorArgs[] = {"in.txt", "out", "cross", "evCross", "eng"};
const int cleanExitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A folder for a run of velmor: the networks, an input of numSample samples
// and the results of an earlier run.
void prepareRun(const fs::path& dir, int numSample) {
  runUtil::copyNet(dir);
  writeFile(dir / "in.txt", voicesText(numSample));
  for (const std::string& name : resultNames) writeFile(dir / name, previousText);
}

pid_t startVelmor(const fs::path& dir) {
  return signalUtil::startProgram(VELMOR_BINARY, dir, {std::begin(velmorArgs), std::end(velmorArgs)});
}

// After a run that a signal ended: no temporary is left, and each result
// file is the earlier one or a complete new one.
void expectNoTemporaryAndNoDamage(const fs::path& dir) {
  EXPECT_EQ(temporariesBelow(dir), std::vector<std::string>{});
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

class SignalDuringWriting : public ::testing::TestWithParam<int> {};

// The program is stopped at a moment when it holds a temporary open (checked
// on the stopped process), so the signal reaches it while that file is being
// written, every time. A run that the watching missed (a loaded machine)
// completes and is tried again.
TEST_P(SignalDuringWriting, LeavesNoTemporaryAndNoDamagedResult) {
  const int sig = GetParam();
  for (int attempt = 0;; attempt++) {
    scratchDir dir;
    prepareRun(dir.path, 80000);
    const pid_t pid = startVelmor(dir.path);
    ASSERT_GT(pid, 0);
    int status = 0;
    if (!signalUtil::stopWhen(pid, [&] { return !openTemporaries(pid).empty(); }, &status)) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
      EXPECT_EQ(temporariesBelow(dir.path), std::vector<std::string>{});
      ASSERT_LT(attempt, 4) << "no temporary was ever seen open";
      continue;
    }
    status = signalUtil::signalStopped(pid, sig);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
    expectNoTemporaryAndNoDamage(dir.path);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringWriting, ::testing::ValuesIn(cleanExitSignals),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return signalUtil::signalName(i.param);
                         });

// Signals at moments spread over the time the program writes (from its
// first temporary to its end, measured on a run without a signal): each run
// ends by its signal, or completes when the signal comes after the last
// rename, and leaves no temporary and no damaged result either way.
TEST(SignalStress, SignalsSpreadOverTheWritingLeaveNoTemporary) {
  const int numSample = 80000;
  // Whether a temporary appears before the program ends.
  auto firstTemporary = [](pid_t pid, const fs::path& dir, int* status) {
    for (;;) {
      if (::waitpid(pid, status, WNOHANG) == pid) return false;
      if (!temporariesBelow(dir).empty()) return true;
    }
  };
  double span = 0.0;
  for (int attempt = 0; span == 0.0; attempt++) {
    ASSERT_LT(attempt, 5) << "no temporary was ever seen";
    scratchDir dir;
    prepareRun(dir.path, numSample);
    const pid_t pid = startVelmor(dir.path);
    int status = 0;
    if (!firstTemporary(pid, dir.path, &status)) continue;
    const auto from = std::chrono::steady_clock::now();
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    span = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(temporariesBelow(dir.path), std::vector<std::string>{});
  }
  const int runs = 15;
  int signalled = 0;
  for (int k = 0; k < runs; k++) {
    const int sig = cleanExitSignals[k % 3];
    scratchDir dir;
    prepareRun(dir.path, numSample);
    const pid_t pid = startVelmor(dir.path);
    int status = 0;
    // A run that ends before its first temporary is seen is only checked.
    if (firstTemporary(pid, dir.path, &status)) {
      std::this_thread::sleep_for(std::chrono::duration<double>(0.8 * span * k / runs));
      ::kill(pid, sig);
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig) << "run " << k;
      signalled++;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << k;
    }
    SCOPED_TRACE("run " + std::to_string(k) + ", " + signalUtil::signalName(sig));
    expectNoTemporaryAndNoDamage(dir.path);
  }
  EXPECT_GE(signalled, runs / 3) << "most signals came after the program had ended";
}

// A child process with the clean exit installed that runs body, reports
// through a pipe once body has returned and then waits, so that the test can
// end it. Returns its process id once it has reported, -1 when it could not.
pid_t childWith(const std::function<void()>& body) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    for (int sig : cleanExitSignals) ::signal(sig, SIG_DFL);
    installCleanExit();
    body();
    // Ready: the pipe is written and the child waits for its end.
    if (::write(ready[1], "R", 1) != 1) ::_exit(2);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  const bool ok = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Kills and reaps the children it was given when it goes, however the test
// ends.
struct childReaper {
  std::vector<pid_t> pids;
  ~childReaper() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Makes open + finished result files r0, r1, ... in dir, the last finished
// ones complete but not renamed; the objects are never destroyed.
void holdTemporaries(const fs::path& dir, int open, int finished) {
  for (int k = 0; k < open + finished; k++) {
    resultFile* f = new resultFile((dir / ("r" + std::to_string(k))).string());
    if (!f->open()) ::_exit(3);
    f->text("a result being written\n");
    if (k >= open && !f->finish()) ::_exit(4);
  }
}

// Far more temporaries at once than a fixed table would hold, open ones and
// finished ones waiting for their rename: a signal removes every one.
TEST(Temporaries, ASignalRemovesEveryOneThereIs) {
  for (int sig : cleanExitSignals) {
    SCOPED_TRACE(signalUtil::signalName(sig));
    scratchDir dir;
    const pid_t pid = childWith([&] { holdTemporaries(dir.path, 40, 20); });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(temporariesBelow(dir.path).size(), 60u);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(temporariesBelow(dir.path), std::vector<std::string>{});
  }
}

// A result file opened a second time before it was committed starts afresh:
// its first temporary goes, and once committed nothing of either is left.
TEST(Temporaries, AFileOpenedAgainKeepsOneTemporary) {
  scratchDir dir;
  {
    resultFile f((dir / "result").string());
    ASSERT_TRUE(f.open());
    f.text("first\n");
    ASSERT_TRUE(f.open());
    EXPECT_EQ(temporariesBelow(dir.path).size(), 1u);
    f.text("second\n");
    ASSERT_TRUE(f.commit());
  }
  EXPECT_EQ(temporariesBelow(dir.path), std::vector<std::string>{});
  EXPECT_EQ(readFile(dir / "result"), "second\n");
}

// Threads that make, remove and rename temporaries as fast as they can, half
// of them with the signals blocked (as the program's worker and writer
// threads have them), so that a signal handled on one thread comes while
// others are in the middle of making or renaming a temporary. Rounds with
// the signal at different moments; in none may a temporary be left.
TEST(Temporaries, NoneEscapesASignalWhileThreadsMakeAndRenameThem) {
  const int rounds = 150, threads = 8;
  int leaking = 0;
  for (int round = 0; round < rounds; round++) {
    const int sig = cleanExitSignals[round % 3];
    scratchDir dir;
    const pid_t pid = childWith([&] {
      std::atomic<long>& made = *new std::atomic<long>(0);
      for (int t = 0; t < threads; t++) {
        std::thread([&, t] {
          if (t % 2 == 1) {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, nullptr);
          }
          const std::string name = (dir / ("r" + std::to_string(t))).string();
          for (long i = 0;; i++) {
            resultFile f(name);
            if (!f.open()) ::_exit(3);
            f.text("x\n");
            // Most are removed uncommitted; some are renamed into place.
            if (i % 8 == 0 && !f.commit()) ::_exit(4);
            made++;
          }
        }).detach();
      }
      while (made.load() < 50 * threads) std::this_thread::yield();
    });
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 20)));
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    EXPECT_EQ(WTERMSIG(status), sig) << "round " << round;
    const std::vector<std::string> left = temporariesBelow(dir.path);
    if (!left.empty()) {
      leaking++;
      ADD_FAILURE() << "round " << round << ", " << signalUtil::signalName(sig) << ": "
                    << left.size() << " temporaries left, " << left[0];
    }
  }
  EXPECT_EQ(leaking, 0) << "of " << rounds << " rounds";
}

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
  EXPECT_EQ(temporariesBelow(dir.path).size(), 2u);
}

// Temporaries of a process killed by SIGKILL (open ones and a finished one)
// go with the next run that writes into their folder. That run keeps the
// temporaries of a live process, a dead process's temporary that a live
// process holds locked (as a run whose process id means nothing here would),
// and every name that is not exactly a temporary's name of a process id,
// the older names without one included.
TEST(Temporaries, LeftByAKilledProcessGoWithTheNextRunInTheirFolder) {
  scratchDir dir;
  runUtil::copyNet(dir.path);
  writeFile(dir / "in.txt", voicesText(2400));
  childReaper children;
  const pid_t killed = childWith([&] { holdTemporaries(dir.path, 2, 1); });
  ASSERT_GT(killed, 0);
  const pid_t live = childWith([&] { holdTemporaries(dir.path, 1, 1); });
  ASSERT_GT(live, 0);
  children.pids.push_back(live);
  const std::string dead = std::to_string(killed);
  const std::string locked = ".velmor-" + dead + "-LOCKED";
  const pid_t locker = childWith([&] {
    const int fd = ::open((dir / locked).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
  });
  ASSERT_GT(locker, 0);
  children.pids.push_back(locker);
  ::kill(killed, SIGKILL);
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);

  auto ofProcess = [&](pid_t pid) {
    std::vector<std::string> t;
    for (const std::string& name : temporariesBelow(dir.path))
      if (name.rfind(".velmor-" + std::to_string(pid) + "-", 0) == 0 && name != locked)
        t.push_back(name);
    return t;
  };
  const std::vector<std::string> left = ofProcess(killed), liveOnes = ofProcess(live);
  ASSERT_EQ(left.size(), 3u);
  ASSERT_EQ(liveOnes.size(), 2u);
  for (const std::string& name : left) EXPECT_EQ(name.size(), (".velmor-" + dead + "-XXXXXX").size());
  const std::vector<std::string> alike = {
      ".velmor-1-ABCDEF",  // process 1 lives
      ".velmor-" + dead + "-ABCDE", ".velmor-" + dead + "-ABCDEFG", ".velmor-0" + dead + "-ABCDEF",
      ".velmor-" + dead + "-ABC.EF", ".velmor-" + dead + "-ABCDEF.dat", ".velmor--ABCDEF",
      ".velmor-" + dead + "ABCDEF", ".velmor-ABCDEF", "x.velmor-" + dead + "-ABCDEF",
      ".velmor-99999999999999999999-ABCDEF"};
  for (const std::string& name : alike) writeFile(dir / name, "kept\n");
  fs::create_directory(dir / (".velmor-" + dead + "-FOLDER"));
  fs::create_symlink("in.txt", dir / (".velmor-" + dead + "-LINKED"));
  const std::string input = readFile(dir / "in.txt");

  const runUtil::runResult r = runUtil::runVelmor(dir.path, {"in.txt", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : liveOnes) EXPECT_TRUE(fs::exists(dir / name)) << name;
  for (const std::string& name : alike) EXPECT_EQ(readFile(dir / name), "kept\n") << name;
  EXPECT_TRUE(fs::is_directory(dir / (".velmor-" + dead + "-FOLDER")));
  EXPECT_TRUE(fs::is_symlink(dir / (".velmor-" + dead + "-LINKED")));
  EXPECT_TRUE(fs::exists(dir / locked));
  EXPECT_EQ(readFile(dir / "in.txt"), input);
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
