// parallel: the worker threads of a run. Loops whose iterations are
// independent (channels of the filterbank and the features, frames of the
// unit probabilities) run their iterations on a fixed pool of threads. Each
// iteration computes exactly what it would compute alone, and anything summed
// across iterations is summed afterwards in index order, so results never
// depend on the number of threads.
#ifndef VELMOR_PARALLEL_H
#define VELMOR_PARALLEL_H

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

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
// A loop started on a thread with a stop request (stopScope) stops once the
// request's flag is set: see below.
void parallelFor(int begin, int end, const std::function<void(int i, int worker)>& body);

// A new thread running fn, started with every signal blocked, as the pool's
// workers are, so that signals reach the thread that runs the program and
// its handlers. An empty (not joinable) thread when none can be had.
std::thread signalFreeThread(std::function<void()> fn);

// ---- Stop requests ----
// A way to stop an analysis part way (Ctrl-C in the Python module). While a
// stopScope exists on a thread, every parallel loop started there, and every
// iteration of it, first looks at the scope's flag and throws
// analysisStopped once it is set; the loops nested in the iterations, on any
// thread, do the same. The exception leaves the analysis as std::bad_alloc
// does, through its destructors, and the iterations already running finish
// first. A thread without a stop request pays one thread-local read per loop
// and one pointer test per iteration, and computes exactly what it would
// compute otherwise.
struct analysisStopped : std::exception {
  const char* what() const noexcept override { return "the analysis was stopped"; }
};

// While it exists, the parallel loops started on this thread (and the loops
// nested in their iterations, on any thread) stop once *flag is true.
class stopScope {
 public:
  explicit stopScope(std::atomic<bool>* flag);
  ~stopScope();
  stopScope(const stopScope&) = delete;
  stopScope& operator=(const stopScope&) = delete;

 private:
  std::atomic<bool>* outer;
};

// The stop flag of this thread, or null.
std::atomic<bool>* currentStopFlag();

// For tests: the flag is set by the loops themselves, once `loops` loops
// have been started on threads with a stop flag (0: never). Loop starts are
// counted across the process.
void stopAfterLoops(long loops);

#endif  // VELMOR_PARALLEL_H
