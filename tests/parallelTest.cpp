// Parallel loops: every iteration runs once whatever the thread count, each
// worker index is that of one thread at a time, errors come back to the
// caller, loops inside loops run on the calling thread, and a stop request
// stops the loops of its thread and the loops nested in them.
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// A stop request, for one thread and for several: the loops of the
// requesting thread run whole while the flag is clear, do not start once it
// is set (not even an empty loop), and stop part way when an iteration sets
// it; a loop nested in an iteration, on whichever worker runs it, sees the
// same flag; loops of threads without a request are never stopped.
TEST(StopRequest, LoopsOfTheRequestingThreadStopOnceTheFlagIsSet) {
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    setThreadCount(threads);
    std::atomic<bool> flag{false};
    std::atomic<int> ran{0};
    auto count = [&](int, int) { ran++; };

    EXPECT_EQ(currentStopFlag(), nullptr);
    {
      stopScope scope(&flag);
      EXPECT_EQ(currentStopFlag(), &flag);
      // Clear: every iteration, and every nested one, with the flag seen on
      // every worker.
      std::atomic<int> nestedSeen{0};
      parallelFor(0, 64, [&](int, int) {
        // Long enough for the workers to take iterations too.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (currentStopFlag() == &flag) nestedSeen++;
        parallelFor(0, 3, count);
      });
      EXPECT_EQ(ran.load(), 64 * 3);
      EXPECT_EQ(nestedSeen.load(), 64);

      // Set by an iteration: the loop stops with analysisStopped; on one
      // thread no iteration after it runs.
      ran = 0;
      EXPECT_THROW(parallelFor(0, 1000, [&](int i, int) {
                     ran++;
                     if (i == 0) flag.store(true);
                   }),
                   analysisStopped);
      if (threads == 1) {
        EXPECT_EQ(ran.load(), 1);
      }
      EXPECT_LT(ran.load(), 1000);

      // Set: no loop starts, an empty one included.
      ran = 0;
      EXPECT_THROW(parallelFor(0, 10, count), analysisStopped);
      EXPECT_THROW(parallelFor(5, 5, count), analysisStopped);
      EXPECT_EQ(ran.load(), 0);

      // A nested loop stops with its iteration, whichever thread runs it.
      flag.store(false);
      EXPECT_THROW(parallelFor(0, 8, [&](int i, int) {
                     if (i == 3) flag.store(true);
                     parallelFor(0, 4, count);
                   }),
                   analysisStopped);
      flag.store(true);
    }
    EXPECT_EQ(currentStopFlag(), nullptr);
    // Without a request the set flag means nothing, on this thread or another.
    ran = 0;
    parallelFor(0, 50, count);
    std::thread other([&] { parallelFor(0, 50, count); });
    other.join();
    EXPECT_EQ(ran.load(), 100);
  }
}

// The test hook stops the Nth loop started with a request (nested ones
// counted), and loops started without one are not counted.
TEST(StopRequest, StopAfterLoopsStopsTheNthLoopWithARequest) {
  setThreadCount(2);
  std::atomic<bool> flag{false};
  std::atomic<int> ran{0};
  stopAfterLoops(3);
  parallelFor(0, 10, [&](int, int) { ran++; });  // no request: not counted
  {
    stopScope scope(&flag);
    parallelFor(0, 10, [&](int, int) { ran++; });  // loop 1
    EXPECT_FALSE(flag.load());
    EXPECT_THROW(parallelFor(0, 2, [&](int, int) {  // loop 2, its nested loops 3 and 4
                   parallelFor(0, 10, [&](int, int) { ran++; });
                 }),
                 analysisStopped);
    EXPECT_TRUE(flag.load());
  }
  stopAfterLoops(0);
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
