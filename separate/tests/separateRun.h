// Runs the velmor-separate program of this build from the tests.
#ifndef VELMOR_SEPARATE_TESTS_SEPARATERUN_H
#define VELMOR_SEPARATE_TESTS_SEPARATERUN_H

#include <sstream>
#include <string>
#include <vector>

#include "runUtil.h"

namespace separateRun {

// The networks the tests give the program unless a test says otherwise.
inline std::string shippedNet() { return std::string(VELMOR_SOURCE_DIR) + "/net/"; }

// velmor-separate with args in folder dir; prefix is shell text put before it
// (limits, the environment).
inline runUtil::runResult runSeparateIn(const runUtil::fs::path& dir, const std::vector<std::string>& args,
                                        const std::string& prefix) {
  return runUtil::runProgram(SEPARATE_BINARY, dir, args, prefix);
}

// velmor-separate with args in the current folder, its networks from net.
inline runUtil::runResult runSeparate(const std::vector<std::string>& args, const std::string& net = shippedNet()) {
  return runSeparateIn(runUtil::fs::current_path(), args, "VELMOR_NET=" + runUtil::shellQuote(net) + " ");
}

// The lines of a program's output, without their line feeds.
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace separateRun

#endif  // VELMOR_SEPARATE_TESTS_SEPARATERUN_H
