// Files at once, bounded by a job count and by memory, and progress output.
#include "batch.h"

#include <malloc.h>
#include <sys/stat.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "parallel.h"
#include "report.h"
#include "runLimits.h"
#include "text.h"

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

// Whether a file's error says that memory ran short: the line of a memory
// check (the front end's or the analysis's), or an allocation that failed.
bool memoryShort(const std::string& error) {
  const std::string oom = "out of memory";
  return (error.find("-minute input needs about ") != std::string::npos &&
          error.find(" of memory, and ") != std::string::npos) ||
         (error.size() >= oom.size() && error.compare(error.size() - oom.size(), oom.size(), oom) == 0);
}

}  // namespace

void fitMallocToAddressLimit() {
#ifdef __GLIBC__
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 64 << 10);
#endif
}

namespace {

// For each input, the line that fails it when its output folder is that of
// an earlier input ("" for the others): two inputs never write into one
// folder.
std::vector<std::string> folderClashes(const std::vector<std::string>& inputs, const std::string& outDir) {
  std::map<std::string, size_t> folderOwner;
  std::vector<std::string> clash(inputs.size());
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string f = outputFolder(inputs[i], outDir);
    auto it = folderOwner.find(f);
    if (it == folderOwner.end()) folderOwner[f] = i;
    else
      clash[i] = printable(inputs[i]) + ": its output folder " + printable(f) + " is that of " +
                 printable(inputs[it->second]) + " too; give them different names or run them apart";
  }
  return clash;
}

// The room every file is fitted into: the batch's own, else what the
// process can get before any file runs, once the analysis's thread pool
// stands (its stacks count against an address-space limit).
double roomOf(const batchOptions& batch) {
  double room = batch.memoryRoom;
  if (room <= 0) {
    try {
      parallelFor(0, 2, [](int, int) {});
    } catch (const std::exception&) {
      // No thread to spare: the loops run on the calling thread.
    }
    room = static_cast<double>(memoryRoomBytes());
  }
  return room;
}

// The lines of a file that is done: its warnings, then its error or, unless
// quiet, what it gave and where.
void reportFile(progressBoard& board, const fileReport& rep, double took, bool quiet) {
  for (const std::string& w : rep.warnings) board.line("velmor-separate: warning: " + w);
  if (!rep.ok) {
    board.line("velmor-separate: " + rep.error);
  } else if (!quiet) {
    char buf[256];
    std::snprintf(buf, sizeof buf, ": %.1f s of audio, %d stream%s, %d contours, %d block%s, in %.1f s -> ",
                  rep.duration, rep.streams, rep.streams == 1 ? "" : "s", rep.contours, rep.blocks,
                  rep.blocks == 1 ? "" : "s", took);
    board.line(printable(rep.input) + buf + printable(rep.folder));
  }
}

// A file admitted and not yet taken by a worker.
struct admitted {
  size_t index;
  double need;
  bool last;  // no further attempt
};

// The files of a batch on their way through the workers, shared by them and
// the thread that admits the files; m guards what follows it. A file whose
// run found too little memory while others ran (its own checks measure what
// is left at the moment) is run once more on its own when the others are
// done; only a file short of memory alone fails for it.
struct batchQueue {
  batchQueue(const std::vector<std::string>& inputs, const frontOptions& options, const batchOptions& batch,
             progressBoard& board, double room)
      : inputs(inputs), options(options), batch(batch), board(board), room(room),
        needOf(inputs.size(), 0.0), outcome(inputs.size()), jobs(std::max(1, batch.jobs)) {}

  const std::vector<std::string>& inputs;
  const frontOptions& options;
  const batchOptions& batch;
  progressBoard& board;
  const double room;
  std::mutex m;
  std::condition_variable cv;
  std::deque<admitted> ready;
  std::vector<size_t> again;
  std::vector<double> needOf;
  std::vector<fileReport> outcome;  // each input's, once it is done
  std::vector<std::thread> threads;
  bool closing = false;
  double memoryInUse = 0;
  int running = 0, idle = 0, mostAtOnce = 0;
  long admissions = 0;
  int status = 0;
  int jobs;

  // Counts a file as done; the caller holds m.
  void finished(bool ok) {
    std::lock_guard<std::mutex> lock(board.m);
    board.finished++;
    if (!ok) status = 1;
  }

  // Counts file i as failed before it ran, for why; the caller holds m.
  void failedAtOnce(size_t i, const std::string& why) {
    outcome[i].input = inputs[i];
    outcome[i].error = why;
    finished(false);
  }

  // Processes file i with its progress on the board; took is set to the
  // seconds it took.
  fileReport runFile(size_t i, double& took) {
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = printable(inputs[i]);
    const fileReport rep = processFile(inputs[i], options, [&](const std::string& stage, double f) {
      const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      board.update(shown, stage, f, t);
    });
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#ifdef __GLIBC__
    malloc_trim(0);  // what the file freed goes back to the system
#endif
    return rep;
  }

  // A worker: takes the admitted files in turn until the batch closes.
  void work() {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      idle++;
      cv.wait(lock, [&] { return !ready.empty() || closing; });
      idle--;
      if (ready.empty()) return;
      const admitted a = ready.front();
      ready.pop_front();
      const bool aloneAtStart = running == 1;
      const long admittedBefore = admissions;
      lock.unlock();
      double took = 0;
      const fileReport rep = runFile(a.index, took);
      lock.lock();
      const bool alone = aloneAtStart && admissions == admittedBefore;
      memoryInUse -= a.need;
      running--;
      if (!rep.ok && !a.last && !alone && memoryShort(rep.error)) {
        again.push_back(a.index);
      } else {
        lock.unlock();
        reportFile(board, rep, took, batch.quiet);
        lock.lock();
        outcome[a.index] = rep;
        finished(rep.ok);
      }
      cv.notify_all();
    }
  }

  // Hands file i to a worker once it fits beside those running, or, alone,
  // once nothing runs; the caller holds lock.
  void admit(std::unique_lock<std::mutex>& lock, size_t i, bool alone) {
    const double need = needOf[i];
    cv.wait(lock, [&] {
      return alone ? running == 0 : running < jobs && (running == 0 || memoryInUse + need <= room);
    });
    memoryInUse += need;
    running++;
    admissions++;
    mostAtOnce = std::max(mostAtOnce, running);
    ready.push_back({i, need, alone});
    if (idle < static_cast<int>(ready.size())) {
      try {
        threads.emplace_back(&batchQueue::work, this);
      } catch (const std::system_error& e) {
        // No thread to be had: the workers there are take the files in turn.
        jobs = std::max(1, static_cast<int>(threads.size()));
        if (threads.empty()) {
          ready.pop_back();
          memoryInUse -= need;
          running--;
          lock.unlock();
          const std::string why = printable(inputs[i]) + ": cannot start a thread: " + e.what();
          board.line("velmor-separate: " + why);
          lock.lock();
          failedAtOnce(i, why);
        }
      }
    }
    cv.notify_all();
  }

  // Admits file i, or fails it at once with its line: clash (its output
  // folder is an earlier input's), or a memory need beyond the whole room.
  // Any other file waits until it fits beside those running; alone, it
  // always fits.
  void offer(size_t i, const std::string& clash) {
    if (!clash.empty()) {
      board.line("velmor-separate: " + clash);
      std::lock_guard<std::mutex> lock(m);
      failedAtOnce(i, clash);
      return;
    }
    const memoryFigure need = memoryEstimate(inputs[i], options);
    if (need.bytes > room) {
      const std::string why = memoryVerdictOf(inputs[i], need, options, room);
      board.line("velmor-separate: " + why);
      std::lock_guard<std::mutex> lock(m);
      failedAtOnce(i, why);
      return;
    }
    needOf[i] = need.bytes;
    std::unique_lock<std::mutex> lock(m);
    admit(lock, i, false);
  }

  // Once every file offered has run: those to be run again alone, one at a
  // time in the order given; then the workers are let go and joined.
  void drain() {
    {
      std::unique_lock<std::mutex> lock(m);
      for (;;) {
        cv.wait(lock, [&] { return running == 0; });
        if (again.empty()) break;
        std::sort(again.begin(), again.end());
        const size_t i = again.front();
        again.erase(again.begin());
        admit(lock, i, true);
      }
      closing = true;
    }
    cv.notify_all();
    for (std::thread& t : threads) t.join();
  }
};

}  // namespace

int runBatch(const std::vector<std::string>& inputs, const frontOptions& options,
             const batchOptions& batch, batchStats* stats) {
  progressBoard board;
  board.bar = batch.bar && !batch.quiet;
  board.total = inputs.size();
  const std::vector<std::string> clash = folderClashes(inputs, options.outDir);
  batchQueue queue(inputs, options, batch, board, roomOf(batch));
  for (size_t i = 0; i < inputs.size(); i++) queue.offer(i, clash[i]);
  queue.drain();
  {
    std::lock_guard<std::mutex> lock(board.m);
    board.clearBar();
  }
  if (options.report && inputs.size() > 1) {
    // The index of the batch, once every file is done; its folder exists
    // unless no file could make one below it.
    const std::string folder = indexFolder(inputs, options.outDir);
    std::vector<indexEntry> entries;
    for (const fileReport& r : queue.outcome) {
      indexEntry e;
      e.input = r.input;
      e.ok = r.ok;
      e.error = r.error;
      e.page = r.ok ? r.page : "";
      e.duration = r.duration;
      e.voices = r.streams;
      e.voiceShare = r.voiceShare;
      e.warnings = static_cast<int>(r.warnings.size());
      entries.push_back(e);
    }
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
      const std::string err = writeIndex(folder, batchIndex(entries, folder));
      if (!err.empty()) {
        std::fprintf(stderr, "velmor-separate: %s\n", err.c_str());
        queue.status = 1;
      }
    }
  }
  if (stats) {
    stats->memoryRoom = queue.room;
    stats->mostAtOnce = queue.mostAtOnce;
  }
  return queue.status;
}
