// libFuzzer target: the bytes are an input signal file, read by readInput.
#include "fuzzTargets.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzTargets::fuzzerWorkDir("parseInputFuzz", VELMOR_FUZZ_NET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = fuzzTargets::fuzzerWorkDir("parseInputFuzz", VELMOR_FUZZ_NET);
  return fuzzTargets::fuzzerVerdict("parseInputFuzz", fuzzTargets::parseInput(data, size, dir));
}
