// Helpers for tests that end a program by a signal while it writes result
// files: the temporaries of result files in a folder and those a process
// holds open, a program started in the background, and a process stopped at
// a moment when a condition holds, so that a signal sent to it then is known
// to reach it in that state.
#ifndef VELMOR_TESTS_SIGNALUTIL_H
#define VELMOR_TESTS_SIGNALUTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace signalUtil {

namespace fs = std::filesystem;

// Whether a file name is that of a temporary of a result file.
inline bool isTemporary(const std::string& name) { return name.rfind(".velmor-", 0) == 0; }

// The temporaries in dir and the folders below it, as paths relative to
// dir, sorted. Files that come and go while the folders are read (the
// program goes on writing) never stop the reading.
inline void addTemporariesBelow(const std::string& dir, const std::string& prefix,
                                std::vector<std::string>& t) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (isTemporary(name)) t.push_back(prefix + name);
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) addTemporariesBelow(dir + "/" + name, prefix + name + "/", t);
  }
  ::closedir(d);
}

inline std::vector<std::string> temporariesBelow(const fs::path& dir) {
  std::vector<std::string> t;
  addTemporariesBelow(dir.string(), "", t);
  std::sort(t.begin(), t.end());
  return t;
}

// The temporaries that process pid holds open and that still have their name,
// as paths.
inline std::vector<std::string> openTemporaries(pid_t pid) {
  std::vector<std::string> t;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (d == nullptr) return t;
  while (const dirent* e = ::readdir(d)) {
    char target[4096];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() >= deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      continue;
    if (isTemporary(fs::path(path).filename().string())) t.push_back(path);
  }
  ::closedir(d);
  std::sort(t.begin(), t.end());
  return t;
}

// Starts program with args in dir, its output going nowhere and the three
// signals at their default action (whatever started the test may ignore them).
// env: "NAME=value" entries added to the environment.
inline pid_t startProgram(const std::string& program, const fs::path& dir,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Watches process pid until ready() holds, then stops it (SIGSTOP) and asks
// ready() again of the stopped process; if it no longer holds, the process
// goes on and the watching too. Returns true with the process stopped in a
// state where ready() holds; false when the process ended first (its wait
// status in *status) or the limit passed (the process is then killed and
// reaped).
inline bool stopWhen(pid_t pid, const std::function<bool()>& ready, int* status,
                     std::chrono::seconds limit = std::chrono::seconds(300)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, status, WNOHANG) == pid) return false;
    if (!ready()) continue;
    ::kill(pid, SIGSTOP);
    if (::waitpid(pid, status, WUNTRACED) != pid) return false;
    if (!WIFSTOPPED(*status)) return false;
    if (ready()) return true;
    ::kill(pid, SIGCONT);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

// Sends sig to the stopped process pid, lets it go on, and returns its wait
// status once it has ended.
inline int signalStopped(pid_t pid, int sig) {
  ::kill(pid, sig);
  ::kill(pid, SIGCONT);
  int status = 0;
  while (::waitpid(pid, &status, 0) == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) {
  }
  return status;
}

inline std::string signalName(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : std::to_string(sig);
}

}  // namespace signalUtil

#endif  // VELMOR_TESTS_SIGNALUTIL_H
