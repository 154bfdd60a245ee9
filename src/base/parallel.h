// parallel: the worker threads of a run. Loops whose iterations are
// independent (channels of the filterbank and the features, frames of the
// unit probabilities) run their iterations on a fixed pool of threads. Each
// iteration computes exactly what it would compute alone, and anything summed
// across iterations is summed afterwards in index order, so results never
// depend on the number of threads.
#ifndef VELMOR_PARALLEL_H
#define VELMOR_PARALLEL_H

#include <functional>

// Threads used for parallel loops: VELMOR_THREADS when it holds a positive
// number, else the cores this process may run on (its CPU affinity).
int threadCount();
// The cores this process may run on (its CPU affinity).
int coresAllowed();
// Sets the thread count (at least 1) for the loops that follow; tests and
// benchmarks use it.
void setThreadCount(int n);

// Runs body(i, worker) for every i in [begin, end), on up to threadCount()
// threads; worker (0 .. threadCount()-1) names the thread, for scratch space
// of its own. Returns when all iterations are done. An exception thrown by an
// iteration is thrown again here, after the others have finished. Loops nest:
// a parallel loop inside an iteration runs on the calling thread.
void parallelFor(int begin, int end, const std::function<void(int i, int worker)>& body);

#endif  // VELMOR_PARALLEL_H
