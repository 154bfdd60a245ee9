// batch: several input files processed at once, each on its own thread, with
// the progress shown on standard error.
#ifndef VELMOR_SEPARATE_BATCH_H
#define VELMOR_SEPARATE_BATCH_H

#include <string>
#include <vector>

#include "frontEnd.h"

struct batchOptions {
  int jobs = 1;              // files at once
  bool quiet = false;        // no progress, no per-file lines (failures are still printed)
  bool bar = false;          // a progress bar (standard error is a terminal)
  double memoryBudget = 0;   // bytes the files running at once may need together; 0: no limit
};

// Processes every input; returns 0 when all succeeded, else 1. Each failure
// prints one line "velmor-separate: <reason>" on standard error; without
// quiet, each finished file prints one line too.
int runBatch(const std::vector<std::string>& inputs, const frontOptions& options,
             const batchOptions& batch);

#endif  // VELMOR_SEPARATE_BATCH_H
