// libFuzzer target: the bytes make a short signal (see fuzzTargets.h) that the
// velmor program runs on from start to end with the fixed test weights.
#include <cstdio>
#include <cstdlib>

#include "fuzzTargets.h"

namespace {
std::filesystem::path workDir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workDir = fuzzTargets::makeWorkDir(VELMOR_FUZZ_NET);
  if (workDir.empty()) {
    std::fprintf(stderr, "wholeRunFuzz: cannot make a work folder\n");
    std::exit(1);
  }
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string why = fuzzTargets::wholeRun(data, size, workDir);
  if (!why.empty()) {
    std::fprintf(stderr, "wholeRunFuzz: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
