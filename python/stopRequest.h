// stopRequest: a way to stop an analysis of the library part way, for the
// Python module (Ctrl-C during velmor.analyse or velmor.separate).
//
// The library's heavy stages are parallel loops (parallelFor). The module is
// linked with its own parallelFor, defined in stopRequest.cpp, which runs the
// library's loop unchanged unless the calling thread has a stop flag: then
// every iteration, and every loop started, first looks at the flag and
// throws analysisStopped once it is set. The exception leaves the library
// the way std::bad_alloc does, through its destructors, and the iterations
// already running finish first; nothing else changes, so a run that is not
// stopped computes exactly what the library computes.
#ifndef VELMOR_PYTHON_STOPREQUEST_H
#define VELMOR_PYTHON_STOPREQUEST_H

#include <atomic>
#include <exception>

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

// For the tests of the module: the flag is set by the library's own loops,
// once `loops` loops have been started on threads with a stop flag (0: never).
// Loop starts are counted across the process.
void stopAfterLoops(long loops);

#endif  // VELMOR_PYTHON_STOPREQUEST_H
