// The module's parallelFor: the library's own loop (built here under the name
// parallelForUnchecked, see CMakeLists.txt) with the stop flag of the calling
// thread looked at before each iteration.
#include "stopRequest.h"

#include <functional>

#include "parallel.h"

void parallelForUnchecked(int begin, int end, const std::function<void(int i, int worker)>& body);

namespace {

// The stop flag of the loops started on this thread, or null.
thread_local std::atomic<bool>* currentFlag = nullptr;

std::atomic<long> loopsUntilStop{0};

}  // namespace

stopScope::stopScope(std::atomic<bool>* flag) : outer(currentFlag) { currentFlag = flag; }

stopScope::~stopScope() { currentFlag = outer; }

std::atomic<bool>* currentStopFlag() { return currentFlag; }

void stopAfterLoops(long loops) { loopsUntilStop.store(loops); }

void parallelFor(int begin, int end, const std::function<void(int i, int worker)>& body) {
  std::atomic<bool>* const flag = currentFlag;
  if (flag == nullptr) {
    parallelForUnchecked(begin, end, body);
    return;
  }
  if (loopsUntilStop.load(std::memory_order_relaxed) > 0 && loopsUntilStop.fetch_sub(1) == 1)
    flag->store(true);
  if (flag->load(std::memory_order_relaxed)) throw analysisStopped();
  parallelForUnchecked(begin, end, [flag, &body](int i, int worker) {
    if (flag->load(std::memory_order_relaxed)) throw analysisStopped();
    // A loop inside the iteration (run on this worker) stops with it.
    stopScope inner(flag);
    body(i, worker);
  });
}
