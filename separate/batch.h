// batch: several input files processed at once, each on its own thread, with
// the progress shown on standard error.
#ifndef VELMOR_SEPARATE_BATCH_H
#define VELMOR_SEPARATE_BATCH_H

#include <string>
#include <vector>

#include "frontEnd.h"

struct batchOptions {
  int jobs = 1;              // files at once at most
  bool quiet = false;        // no progress, no per-file lines (failures are still printed)
  bool bar = false;          // a progress bar (standard error is a terminal)
  // Bytes the files running at once may need together. 0: the memory the
  // process can get when the batch starts, before any file runs (the
  // machine's available memory, its control group's limit, its address-space
  // limit).
  double memoryRoom = 0;
};

// What a batch did besides its files.
struct batchStats {
  double memoryRoom = 0;     // the room the files were fitted into, in bytes
  int mostAtOnce = 0;        // the most files that ran at the same time
};

// Processes every input; returns 0 when all succeeded, else 1. Files start
// in the order given, each once it fits beside those running (its memory
// need, memoryEstimate, added to theirs is within the room) and fewer than
// jobs run; a file whose need exceeds the whole room fails at once. Each
// failure prints one line "velmor-separate: <reason>" on standard error;
// without quiet, each finished file prints one line too.
int runBatch(const std::vector<std::string>& inputs, const frontOptions& options,
             const batchOptions& batch, batchStats* stats = nullptr);

// Under an address-space limit (ulimit -v), sets the allocator up so that
// the addresses a file used are handed back when it is done: one arena shared
// by the threads (each arena of its own would reserve 64 MB of addresses) and
// every block above 1 MB mapped on its own and unmapped when freed. Without
// such a limit it changes nothing. Called before any thread starts.
void fitMallocToAddressLimit();

#endif  // VELMOR_SEPARATE_BATCH_H
