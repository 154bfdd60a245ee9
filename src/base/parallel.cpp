// parallel: a fixed pool of worker threads for independent loop iterations,
// and the stop requests that its loops honour.
#include "parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <thread>
#include <vector>

int coresAllowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

namespace {

int threadsFromEnvironment() {
  const char* v = std::getenv("VELMOR_THREADS");
  if (v != nullptr) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && n > 0) return n > 1024 ? 1024 : static_cast<int>(n);
  }
  return coresAllowed();
}

std::atomic<int> wanted{0};  // 0: not yet decided

thread_local bool insideLoop = false;

// The stop flag of the loops started on this thread, or null.
thread_local std::atomic<bool>* currentFlag = nullptr;

std::atomic<long> loopsUntilStop{0};

// Iteration i of a loop with the stop flag flag (null for none): with a
// flag, the iteration stops before it starts once the flag is set, and a
// loop inside it (run on the same thread) stops with it.
inline void iteration(const std::function<void(int, int)>& body, int i, int worker,
                      std::atomic<bool>* flag) {
  if (flag == nullptr) {
    body(i, worker);
    return;
  }
  if (flag->load(std::memory_order_relaxed)) throw analysisStopped();
  stopScope inner(flag);
  body(i, worker);
}

// One loop handed to the pool.
struct job {
  int begin = 0, end = 0;
  const std::function<void(int, int)>* body = nullptr;
  std::atomic<bool>* flag = nullptr;  // the stop flag of the loop's caller
  std::atomic<int> next{0};
  std::mutex errorLock;
  std::exception_ptr error;

  void work(int worker) {
    insideLoop = true;
    for (;;) {
      const int i = next.fetch_add(1);
      if (i >= end) break;
      try {
        iteration(*body, i, worker, flag);
      } catch (...) {
        std::lock_guard<std::mutex> g(errorLock);
        if (!error) error = std::current_exception();
      }
    }
    insideLoop = false;
  }
};

class pool {
 public:
  ~pool() { resize(1); }

  // Runs j on n threads (the caller is worker 0).
  void run(job& j, int n) {
    if (n != static_cast<int>(workers.size()) + 1) resize(n);
    {
      std::lock_guard<std::mutex> g(lock);
      current = &j;
      busy = static_cast<int>(workers.size());
      generation++;
    }
    wake.notify_all();
    j.work(0);
    std::unique_lock<std::mutex> g(lock);
    done.wait(g, [this] { return busy == 0; });
    current = nullptr;
  }

  std::mutex callers;  // one loop at a time

 private:
  void resize(int n) {
    {
      std::lock_guard<std::mutex> g(lock);
      stopping = true;
      generation++;
    }
    wake.notify_all();
    for (std::thread& t : workers) t.join();
    workers.clear();
    stopping = false;
    // Each worker starts from the generation of now, so that it cannot miss
    // a loop posted before it first looks.
    const long start = generation;
    // Workers start with every signal blocked (a new thread inherits the
    // mask), so that signals reach the thread that runs the program and its
    // handlers, which block them where it matters.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (int w = 1; w < n; w++) workers.emplace_back([this, w, start] { loop(w, start); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop(int worker, long seen) {
    for (;;) {
      job* j;
      {
        std::unique_lock<std::mutex> g(lock);
        wake.wait(g, [&] { return generation != seen; });
        seen = generation;
        if (stopping) return;
        j = current;
      }
      if (j != nullptr) j->work(worker);
      {
        std::lock_guard<std::mutex> g(lock);
        if (--busy == 0) done.notify_one();
      }
    }
  }

  std::mutex lock;
  std::condition_variable wake, done;
  std::vector<std::thread> workers;
  job* current = nullptr;
  long generation = 0;
  int busy = 0;
  bool stopping = false;
};

pool& thePool() {
  static pool p;
  return p;
}

}  // namespace

int threadCount() {
  int n = wanted.load();
  if (n == 0) {
    n = threadsFromEnvironment();
    int expected = 0;
    if (!wanted.compare_exchange_strong(expected, n)) n = expected;
  }
  return n;
}

void setThreadCount(int n) { wanted.store(n > 0 ? n : 1); }

std::thread signalFreeThread(std::function<void()> fn) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::thread t;
  try {
    t = std::thread(std::move(fn));
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

stopScope::stopScope(std::atomic<bool>* flag) : outer(currentFlag) { currentFlag = flag; }

stopScope::~stopScope() { currentFlag = outer; }

std::atomic<bool>* currentStopFlag() { return currentFlag; }

void stopAfterLoops(long loops) { loopsUntilStop.store(loops); }

void parallelFor(int begin, int end, const std::function<void(int i, int worker)>& body) {
  std::atomic<bool>* const flag = currentFlag;
  if (flag != nullptr) {
    // A loop with a stop request counts towards stopAfterLoops and does not
    // start once its flag is set, even when it has no iteration.
    if (loopsUntilStop.load(std::memory_order_relaxed) > 0 && loopsUntilStop.fetch_sub(1) == 1)
      flag->store(true);
    if (flag->load(std::memory_order_relaxed)) throw analysisStopped();
  }
  if (end <= begin) return;
  const int n = threadCount();
  pool& p = thePool();
  // Serially on this thread: one thread, a loop inside a loop, or the pool
  // busy with another caller's loop.
  std::unique_lock<std::mutex> mine(p.callers, std::defer_lock);
  if (n == 1 || end - begin == 1 || insideLoop || !mine.try_lock()) {
    for (int i = begin; i < end; i++) iteration(body, i, 0, flag);
    return;
  }
  job j;
  j.begin = begin;
  j.end = end;
  j.body = &body;
  j.flag = flag;
  j.next = begin;
  p.run(j, n);
  if (j.error) std::rethrow_exception(j.error);
}
