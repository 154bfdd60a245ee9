// laterRelease: the release thread (see laterRelease.h).
#include "laterRelease.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "parallel.h"

void laterRelease::release(std::vector<pitchPara>& table) {
  wait();
  // Owned by the thread's function from here on (by nothing else), so the
  // thread frees it; when no thread starts, the function goes at once, and
  // the table with it. The caller's vector is left empty.
  std::shared_ptr<std::vector<pitchPara>> held = std::make_shared<std::vector<pitchPara>>();
  held->swap(table);
  worker = signalFreeThread([held = std::move(held)]() mutable {
    held.reset();
    // And the pages freed inside the heap before, handed back to the
    // system here too (many small blocks freed together stay mapped
    // otherwise).
#ifdef __GLIBC__
    malloc_trim(0);
#endif
  });
}

void laterRelease::wait() {
  if (worker.joinable()) worker.join();
}
