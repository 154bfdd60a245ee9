// Helpers for tests that run the velmor program or write files: a scratch
// folder removed at the end of the test, whole-file reading and writing, one
// run of the program in a folder with its standard output, standard error and
// exit status, and runs without root privileges for the cases that need file
// permissions to hold.
#ifndef VELMOR_TESTS_RUNUTIL_H
#define VELMOR_TESTS_RUNUTIL_H

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace runUtil {

namespace fs = std::filesystem;

// A fresh, empty folder below the system's temporary folder.
class scratchDir {
 public:
  scratchDir() {
    static std::atomic<int> counter{0};
    for (;;) {
      path = fs::temp_directory_path() /
             ("velmor-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
      std::error_code ec;
      if (fs::create_directory(path, ec)) break;
    }
  }
  ~scratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  fs::path operator/(const std::string& name) const { return path / name; }
  // File names in the folder, sorted.
  std::vector<std::string> list() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path path;
};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The test data folder.
inline fs::path dataDir() { return fs::path(VELMOR_TEST_DATA); }

// Copies the network weight files used by the tests into dir/net.
inline void copyNet(const fs::path& dir) {
  fs::copy(dataDir() / "conformance" / "net", dir / "net", fs::copy_options::recursive);
}

struct runResult {
  int status;       // exit status, -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

// Runs program with args in folder dir, its standard input empty and its
// output and error captured. prefix is shell text put before the program
// (limits, a timeout, a change of user, the environment).
inline runResult runProgram(const std::string& program, const fs::path& dir,
                            const std::vector<std::string>& args, const std::string& prefix = "") {
  scratchDir io;
  const fs::path outFile = io / "out", errFile = io / "err";
  std::string cmd = "cd " + shellQuote(dir.string()) + " && " + prefix + shellQuote(program);
  for (const std::string& a : args) cmd += " " + shellQuote(a);
  cmd += " >" + shellQuote(outFile.string()) + " 2>" + shellQuote(errFile.string()) + " </dev/null";
  const int raw = std::system(cmd.c_str());
  runResult r;
  r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
  r.out = readFile(outFile);
  r.err = readFile(errFile);
  return r;
}

// Runs the velmor program with args in folder dir.
inline runResult runVelmor(const fs::path& dir, const std::vector<std::string>& args,
                           const std::string& prefix = "") {
  return runProgram(VELMOR_BINARY, dir, args, prefix);
}

// Root reads and writes whatever the permission bits say, so a test of a
// missing permission run as root makes its run as this unprivileged user and
// group (nobody and nogroup) instead.
const unsigned unprivilegedId = 65534;

// Shell text put before a program to run it as the unprivileged user when the
// test runs as root; empty otherwise.
inline std::string unprivilegedPrefix() {
  if (::geteuid() != 0) return "";
  const std::string id = std::to_string(unprivilegedId);
  return "setpriv --reuid=" + id + " --regid=" + id + " --clear-groups -- ";
}

// Can the program be run without root privileges here? Always, when not root;
// as root, when setpriv works and the unprivileged user reaches the program and
// a scratch folder. Folders that such a run uses must be open to that user.
inline bool unprivilegedRunsWork() {
  if (::geteuid() != 0) return true;
  static int works = -1;
  if (works < 0) {
    scratchDir d;
    fs::permissions(d.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    // Without arguments the program prints its usage text and exits with 1.
    const runResult r = runVelmor(d.path, {}, unprivilegedPrefix());
    works = (r.status == 1 && r.out.rfind("Usage: velmor", 0) == 0) ? 1 : 0;
  }
  return works == 1;
}

// Runs body in a child process, as the unprivileged user when the test runs as
// root, and returns the value body returned (0 to 254), or -1 when the child
// could not drop its privileges or did not exit normally. For library calls
// whose failure on a missing permission is tested.
inline int runUnprivileged(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const unsigned id = unprivilegedId;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
                             ::setresuid(id, id, id) != 0 || ::geteuid() == 0))
      ::_exit(255);
    ::_exit(body() & 0xff);
  }
  int raw = 0;
  if (::waitpid(pid, &raw, 0) != pid || !WIFEXITED(raw) || WEXITSTATUS(raw) == 255) return -1;
  return WEXITSTATUS(raw);
}

// Whitespace-separated tokens of each line.
inline std::vector<std::vector<std::string>> tokens(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> row;
    std::string t;
    while (ls >> t) row.push_back(t);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace runUtil

#endif  // VELMOR_TESTS_RUNUTIL_H
