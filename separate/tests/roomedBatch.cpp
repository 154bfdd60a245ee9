// A batch run as velmor-separate runs it, but fitted into a given room
// instead of the one the process measures, for the tests of what happens
// when the files let in together find less memory than the room promised.
// Usage: roomedBatch BYTES JOBS OUTDIR FILE...; prints "most at once N".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "batch.h"
#include "frontEnd.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: roomedBatch BYTES JOBS OUTDIR FILE...\n");
    return 2;
  }
  fitMallocToAddressLimit();
  batchOptions b;
  b.memoryRoom = std::strtod(argv[1], nullptr);
  b.jobs = std::atoi(argv[2]);
  b.quiet = true;
  frontOptions o;
  o.outDir = argv[3];
  o.pictures = false;
  const std::vector<std::string> inputs(argv + 4, argv + argc);
  batchStats stats;
  const int status = runBatch(inputs, o, b, &stats);
  std::printf("most at once %d\n", stats.mostAtOnce);
  return status;
}
