// The velmor program: the command line module (commandLine.h) does the whole run.
#include <malloc.h>

#include "commandLine.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // The analysis makes and frees the same large blocks stretch after stretch
  // on every worker thread; handing them back to the system each time makes
  // the threads queue on the kernel's memory map, and taking them again costs
  // a page fault per page. Blocks below 32 MB therefore come from the heap
  // and are reused; the run hands back what it has freed at the end of each
  // stage instead (malloc_trim).
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
  return run(argc, argv);
}
