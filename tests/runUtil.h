// Helpers for tests that run the velmor program or write files: a scratch
// folder removed at the end of the test, whole-file reading and writing, and
// one run of the program in a folder with its standard output, standard error
// and exit status.
#ifndef VELMOR_TESTS_RUNUTIL_H
#define VELMOR_TESTS_RUNUTIL_H

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Runs the velmor program with args in folder dir. prefix is shell text put
// before the program (limits, a timeout, a change of user).
inline runResult runVelmor(const fs::path& dir, const std::vector<std::string>& args,
                           const std::string& prefix = "") {
  const fs::path outFile = dir / ".stdout", errFile = dir / ".stderr";
  std::string cmd = "cd " + shellQuote(dir.string()) + " && " + prefix + shellQuote(VELMOR_BINARY);
  for (const std::string& a : args) cmd += " " + shellQuote(a);
  cmd += " >" + shellQuote(outFile.string()) + " 2>" + shellQuote(errFile.string());
  const int raw = std::system(cmd.c_str());
  runResult r;
  r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
  r.out = readFile(outFile);
  r.err = readFile(errFile);
  std::error_code ec;
  fs::remove(outFile, ec);
  fs::remove(errFile, ec);
  return r;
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
