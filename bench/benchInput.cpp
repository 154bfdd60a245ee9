// Writes the benchmarks' test mixture of the given length in seconds as a
// velmor input file (one sample per line) on standard output, for runs of the
// program itself (bench/compare.sh).
#include <cstdio>
#include <cstdlib>

#include "mixture.h"

int main(int argc, char** argv) {
  const int seconds = argc == 2 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: benchInput SECONDS > input.txt\n");
    return 1;
  }
  // The same text as the pipeline benchmark's input.
  for (double x : benchMixture::mixture(seconds)) std::printf("%g\n", x);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
