// Files at once, bounded by a job count and by memory, and progress output.
#include "batch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "velmor.h"

namespace {

// Shared by all workers. m guards finished, lastLine and the writing to stderr; bar and total are
// set before the threads start and do not change after, so they are read without it.
struct progressBoard {
  std::mutex m;
  bool bar;
  size_t total, finished = 0;
  std::string lastLine;

  // The caller must hold m. Blanks as many columns as the last bar took and returns the cursor to
  // the start of the line.
  void clearBar() {
    if (bar && !lastLine.empty()) {
      std::fprintf(stderr, "\r%*s\r", static_cast<int>(lastLine.size()), "");
      lastLine.clear();
    }
  }
  // A message line, printed above the bar.
  void line(const std::string& s) {
    std::lock_guard<std::mutex> lock(m);
    clearBar();
    std::fprintf(stderr, "%s\n", s.c_str());
    std::fflush(stderr);
  }
  void update(const std::string& file, const std::string& stage, double fraction, double elapsed) {
    if (!bar) return;
    std::lock_guard<std::mutex> lock(m);
    // Expects a fraction of 0 to 1. Adding 0.5 rounds to the nearest mark, so 0.5 fills 12 of the
    // 24.
    const int width = 24, filled = static_cast<int>(fraction * width + 0.5);
    std::string b(static_cast<size_t>(filled), '#');
    b.resize(width, '.');
    char left[32] = "";
    // No time is shown at the very start, where dividing by a tiny fraction would give wild
    // values. After 30 s at 0.25, the rest is 30 * 0.75 / 0.25 = 90 s, shown as "1:30 left".
    if (fraction > 0.03 && fraction < 1) {
      const double rest = elapsed * (1 - fraction) / fraction;
      std::snprintf(left, sizeof left, ", %d:%02d left", static_cast<int>(rest) / 60,
                    static_cast<int>(rest) % 60);
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "[%zu/%zu] %.40s %-11s [%s] %3.0f%%%s", finished, total,
                  file.c_str(), stage.c_str(), b.c_str(), 100 * fraction, left);
    clearBar();
    lastLine = buf;
    std::fprintf(stderr, "%s", buf);
    std::fflush(stderr);
  }
};

}  // namespace

// Returns 0 if every file succeeded and 1 if any failed; a failed file does not stop the others.
int runBatch(const std::vector<std::string>& inputs, const frontOptions& options,
             const batchOptions& batch) {
  progressBoard board;
  board.bar = batch.bar && !batch.quiet;
  board.total = inputs.size();
  // Two inputs that would write into one folder: the later one fails.
  std::map<std::string, size_t> folderOwner;
  // Worked out before any thread starts, so which input keeps the folder depends on the order
  // given and not on timing. An empty string means that the input may run.
  std::vector<std::string> clash(inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string f = outputFolder(inputs[i], options.outDir);
    auto it = folderOwner.find(f);
    if (it == folderOwner.end()) folderOwner[f] = i;
    else
      clash[i] = printable(inputs[i]) + ": its output folder " + printable(f) + " is that of " +
                 printable(inputs[it->second]) + " too; give them different names or run them apart";
  }

  // Guards the counters below, which the workers share.
  std::mutex m;
  std::condition_variable cv;
  size_t next = 0;
  double memoryInUse = 0;
  int running = 0;
  int status = 0;
  auto worker = [&]() {
    for (;;) {
      size_t i;
      double need = 0;
      {
        std::unique_lock<std::mutex> lock(m);
        if (next >= inputs.size()) return;
        // Taken under the lock, so no two workers get the same input.
        i = next++;
        if (clash[i].empty()) need = memoryEstimate(inputs[i], options);
        // Wait until the file fits beside those running (one always runs).
        cv.wait(lock, [&] {
          // A budget of 0 or less sets no limit. Testing running == 0 lets a file larger than the
          // whole budget run alone instead of waiting forever. With a budget of 8 and 5 in use, a
          // file needing 4 waits.
          return batch.memoryBudget <= 0 || running == 0 || memoryInUse + need <= batch.memoryBudget;
        });
        // The lock is held again after the wait, so no other worker can claim the same room in
        // between.
        memoryInUse += need;
        running++;
      }
      fileReport rep;
      const auto start = std::chrono::steady_clock::now();
      if (!clash[i].empty()) {
        rep.input = inputs[i];
        rep.error = clash[i];
      } else {
        const std::string shown = printable(inputs[i]);
        rep = processFile(inputs[i], options, [&](const std::string& stage, double f) {
          const double t =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          board.update(shown, stage, f, t);
        });
      }
      const double took =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (const std::string& w : rep.warnings) board.line("velmor-separate: warning: " + w);
      if (!rep.ok) {
        board.line("velmor-separate: " + rep.error);
      } else if (!batch.quiet) {
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      ": %.1f s of audio, %d stream%s, %d contours, %d block%s, in %.1f s -> ",
                      rep.duration, rep.streams, rep.streams == 1 ? "" : "s", rep.contours,
                      rep.blocks, rep.blocks == 1 ? "" : "s", took);
        board.line(printable(rep.input) + buf + printable(rep.folder));
      }
      {
        std::lock_guard<std::mutex> lock(m);
        memoryInUse -= need;
        running--;
        if (!rep.ok) status = 1;
        // Taken while m is held; no code here takes them in the opposite order, which could
        // deadlock.
        std::lock_guard<std::mutex> lock2(board.m);
        board.finished++;
      }
      // Wakes all waiters, because their needs differ and a single one woken might still not fit.
      cv.notify_all();
    }
  };
  // At least one thread even for an empty list; it finds nothing to do and returns.
  const int jobs = std::max(1, std::min<int>(batch.jobs, static_cast<int>(inputs.size())));
  std::vector<std::thread> threads;
  for (int k = 0; k < jobs; k++) threads.emplace_back(worker);
  // The workers use this function's locals by reference, so all must end before it returns. After
  // that, status can be read without the lock.
  for (std::thread& t : threads) t.join();
  {
    std::lock_guard<std::mutex> lock(board.m);
    board.clearBar();
  }
  return status;
}
