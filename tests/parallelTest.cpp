// Parallel loops: every iteration runs once whatever the thread count, each
// worker index is that of one thread at a time, errors come back to the
// caller, and loops inside loops run on the calling thread.
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

TEST(ParallelFor, EveryIterationOnceForAnyThreadCount) {
  for (int threads : {1, 2, 3, 8}) {
    setThreadCount(threads);
    ASSERT_EQ(threadCount(), threads);
    // The counts cover an empty range, where the body must not run, and ranges of 1 and 5 that are
    // shorter than the 8 threads of the last round.
    for (int n : {0, 1, 5, 1000}) {
      std::vector<int> hits(n, 0);
      std::vector<std::atomic<int>> inUse(threads);
      std::atomic<bool> shared{false};
      parallelFor(0, n, [&](int i, int worker) {
        // A failed ASSERT leaves only this lambda call, before the index reaches inUse; the
        // iteration then stays at 0 hits and fails below too.
        ASSERT_GE(worker, 0);
        ASSERT_LT(worker, threads);
        // fetch_add returns the count before the increment, so a nonzero result means another body
        // still holds this worker index.
        if (inUse[worker].fetch_add(1) != 0) shared = true;
        hits[i]++;
        inUse[worker].fetch_sub(1);
      });
      for (int i = 0; i < n; i++) EXPECT_EQ(hits[i], 1) << threads << " threads, " << i;
      EXPECT_FALSE(shared) << "a worker index ran on two threads at once";
    }
  }
}

TEST(ParallelFor, ErrorsReachTheCallerAfterTheOtherIterations) {
  setThreadCount(4);
  std::atomic<int> ran{0};
  EXPECT_THROW(parallelFor(0, 100,
                           [&](int i, int) {
                             // Counted before the throw, so the failing iteration is included in
                             // the 100 expected below.
                             ran++;
                             if (i == 37) throw std::runtime_error("iteration 37");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 100);
  // The pool still works afterwards.
  std::atomic<int> again{0};
  parallelFor(0, 10, [&](int, int) { again++; });
  EXPECT_EQ(again.load(), 10);
}

TEST(ParallelFor, NestedLoopsRunOnTheCallingThread) {
  setThreadCount(4);
  std::vector<int> sums(8, 0);
  parallelFor(0, 8, [&](int i, int worker) {
    const std::thread::id outer = std::this_thread::get_id();
    parallelFor(0, 10, [&](int k, int innerWorker) {
      EXPECT_EQ(std::this_thread::get_id(), outer);
      EXPECT_EQ(innerWorker, 0);
      // Needs no lock, because the inner loop stays on the thread that runs outer iteration i.
      sums[i] += k;
    });
    (void)worker;
  });
  for (int s : sums) EXPECT_EQ(s, 45);
}

TEST(ParallelFor, CallersOnSeveralThreadsAtOnce) {
  setThreadCount(3);
  std::vector<std::thread> callers;
  std::vector<long> totals(4, 0);
  for (int c = 0; c < 4; c++)
    callers.emplace_back([&, c] {
      std::vector<long> part(200, 0);
      for (int round = 0; round < 20; round++)
        parallelFor(0, 200, [&](int i, int) { part[i] += i; });
      // Each caller writes only its own element, and the main thread reads totals after the joins.
      for (long v : part) totals[c] += v;
    });
  for (std::thread& t : callers) t.join();
  // One round adds 0 + ... + 199 = 19900, so 20 rounds give 398000.
  for (long t : totals) EXPECT_EQ(t, 20L * 199 * 200 / 2);
}

}  // namespace
