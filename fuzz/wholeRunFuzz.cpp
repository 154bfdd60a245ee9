// libFuzzer target: the bytes make a short signal (see fuzzTargets.h) that the
// velmor program runs on from start to end with the fixed test weights.
#include "fuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzTargets::fuzzerWorkDir("wholeRunFuzz", VELMOR_FUZZ_NET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = fuzzTargets::fuzzerWorkDir("wholeRunFuzz", VELMOR_FUZZ_NET);
  return fuzzTargets::fuzzerVerdict("wholeRunFuzz", fuzzTargets::wholeRun(data, size, dir));
}
