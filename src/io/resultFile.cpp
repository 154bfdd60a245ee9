// resultFile: temporaries, commit, formatting and the parallel writing of
// result files (see resultFile.h).
#include "resultFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cleanExit.h"
#include "parallel.h"
#include "text.h"

resultFile::resultFile(std::string finalName_)
    : fp(nullptr), finalName(std::move(finalName_)), closed(false) {}

resultFile::~resultFile() {
  if (fp != nullptr) std::fclose(fp);
  if (fp != nullptr || closed) dropTemporary();
}

void resultFile::releaseTemporary() {
  slot->name.store(nullptr);
  slot = nullptr;
}

void resultFile::dropTemporary() {
  if (slot != nullptr) {
    temporaryChange change;
    ::unlink(tmpName.c_str());
    releaseTemporary();
  }
  if (lockFd >= 0) ::close(lockFd);
  lockFd = -1;
}

bool resultFile::open() {
  // A file opened again starts afresh.
  if (fp != nullptr) std::fclose(fp);
  if (fp != nullptr || closed) dropTemporary();
  fp = nullptr;
  closed = false;
  // A fresh, short name in the same folder, so that the final rename stays
  // within one file system and any final name that fits the folder's name
  // limit works; mkstemp never reuses an existing file. The process id in
  // the name tells a later run whether the temporary is left over.
  const std::string folder = folderOf(finalName);
  removeStaleTemporariesOnce(folder);
  tmpName = folder + "/.velmor-" + std::to_string(::getpid()) + "-XXXXXX";
  temporarySlot* const reserved = takeSlot();
  int fd;
  {
    temporaryChange change;
    fd = ::mkstemp(&tmpName[0]);
    const int saved = errno;
    if (fd >= 0) {
      // A file just made is nobody else's: the lock is always had.
      ::flock(fd, LOCK_EX | LOCK_NB);
      reserved->name.store(tmpName.c_str());
    } else {
      reserved->name.store(nullptr);
    }
    errno = saved;
  }
  if (fd < 0) return false;
  slot = reserved;
  fault.clear();
  writeFailed = false;
  line = 1;
  column = 0;
  if (::fchmod(fd, newFileMode()) != 0 || (fp = ::fdopen(fd, "w")) == nullptr) {
    const int saved = errno;
    ::close(fd);
    dropTemporary();
    errno = saved;
    return false;
  }
  return true;
}

bool resultFile::finish() {
  if (fp == nullptr) return false;
  bool ok = fault.empty() && !writeFailed && std::ferror(fp) == 0;
  // On disk before it may replace the final name.
  ok = std::fflush(fp) == 0 && ::fsync(fileno(fp)) == 0 && ok;
  // The lock stays, on a second descriptor, until the file is renamed.
  if (ok) lockFd = ::fcntl(fileno(fp), F_DUPFD_CLOEXEC, 0);
  ok = (std::fclose(fp) == 0) && ok;
  fp = nullptr;
  closed = ok;
  if (!ok) dropTemporary();
  return ok;
}

namespace {

// A large regular file about to be replaced is held open while the rename
// puts the new one in its place, and let go on a thread of its own: the
// file system then frees its storage there, not in the rename. Returns the
// descriptor, or -1 when there is no such file.
int holdReplaced(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_size < (1 << 20))
    return -1;
  const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat held;
  if (::fstat(fd, &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void letGo(int fd) {
  if (fd < 0) return;
  std::thread t = signalFreeThread([fd] { ::close(fd); });
  if (t.joinable())
    t.detach();
  else
    ::close(fd);
}

}  // namespace

bool resultFile::install() {
  if (!closed) return false;
  closed = false;
  bool ok;
  const int replaced = holdReplaced(finalName);
  {
    temporaryChange change;
    ok = std::rename(tmpName.c_str(), finalName.c_str()) == 0;
    if (!ok) ::unlink(tmpName.c_str());
    releaseTemporary();
  }
  if (lockFd >= 0) ::close(lockFd);
  lockFd = -1;
  letGo(replaced);
  if (ok) syncFolder(folderOf(finalName));
  return ok;
}

bool resultFile::commit() { return finish() && install(); }

std::string resultFile::error() const {
  if (!fault.empty()) return fault;
  return "cannot write result file " + printable(finalName);
}

void resultFile::nonFinite(long atLine, long atColumn) {
  if (fault.empty())
    fault = "internal fault: a non-finite value reached result file " + printable(finalName) +
            " (line " + std::to_string(atLine) + ", value " + std::to_string(atColumn) + ")";
}

void resultFile::real(double v) {
  // Every value written comes from finite samples; one that is not finite is
  // a fault of the analysis, and the file is not completed.
  column++;
  if (!std::isfinite(v)) {
    nonFinite(line, column);
    v = 0.0;
  }
  char buf[realChars];
  std::fwrite(buf, 1, static_cast<size_t>(formatReal(v, buf)), fp);
}

void resultFile::integer(int v) {
  column++;
  char buf[16];
  std::fwrite(buf, 1, static_cast<size_t>(formatInteger(v, buf)), fp);
}

void resultFile::text(const char* s) {
  countLines(s, std::strlen(s));
  std::fputs(s, fp);
}

void resultFile::text(const std::string& s) {
  countLines(s.data(), s.size());
  std::fwrite(s.data(), 1, s.size(), fp);
}

void resultFile::countLines(const char* s, size_t n) {
  for (size_t k = 0; k < n; k++)
    if (s[k] == '\n') {
      line++;
      column = 0;
    }
}

void resultFile::append(const part& p) {
  if (p.faultLine >= 0)
    nonFinite(line + p.faultLine, p.faultLine == 0 ? column + p.faultColumn : p.faultColumn);
  if (p.lines > 0) {
    line += p.lines;
    column = p.column;
  } else {
    column += p.column;
  }
  putBlock(p.out.data(), p.used);
}

void resultFile::putBlock(const char* s, size_t n) {
  // Small blocks go through the stream's buffer. A large one would be split
  // by it into a write that fills the buffer and one of the rest; instead
  // the buffer is emptied and the block written as it is.
  const size_t direct = 16384;
  if (n < direct) {
    std::fwrite(s, 1, n, fp);
    return;
  }
  if (std::fflush(fp) != 0) return;  // the stream's error state holds the failure
  const int fd = fileno(fp);
  while (n > 0) {
    const ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      writeFailed = true;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void resultFile::part::real(double v) {
  column++;
  if (!std::isfinite(v)) {
    if (faultLine < 0) {
      faultLine = lines;
      faultColumn = column;
    }
    v = 0.0;
  }
  used += static_cast<size_t>(formatReal(v, room(realChars)));
}

void resultFile::part::integer(int v) {
  column++;
  used += static_cast<size_t>(formatInteger(v, room(16)));
}

void resultFile::part::text(const char* s, size_t n) {
  const char* end = s + n;
  for (const char* c = s; c < end;) {
    const char* feed = static_cast<const char*>(std::memchr(c, '\n', static_cast<size_t>(end - c)));
    if (feed == nullptr) break;
    lines++;
    column = 0;
    c = feed + 1;
  }
  std::memcpy(room(n), s, n);
  used += n;
}

void resultFile::part::clear() {
  used = 0;
  lines = column = 0;
  faultLine = -1;
  faultColumn = 0;
}

thread_local bool writeWithoutWorkers = false;

void resultFile::writePieces(resultFile* const* files, int nFiles, int pieces,
                             const std::function<void(int piece, part* parts)>& format) {
  if (pieces <= 0) return;
  // The pieces are grouped into shares of consecutive pieces, handed out in
  // order and each formatted by one thread into a slot of a ring of parts.
  // A thread that has formatted a share writes every share that is next in
  // file order and formatted, unless another thread is doing so (then that
  // one writes it); so the writing goes on while other shares are formatted,
  // and no thread waits for its turn. A share waits only for its slot, held
  // by the share as many places before it as the ring is long, to be
  // written; the ring holds two shares per thread, so memory stays bounded.
  const int threads = writeWithoutWorkers ? 1 : std::max(1, threadCount());
  const int slots = 2 * threads;
  const int perShare = std::max(1, std::min(maxPiecesPerShare, (pieces + 2 * slots - 1) / (2 * slots)));
  const int shares = (pieces + perShare - 1) / perShare;

  // A slot's share (-1 for none), whether it is formatted, and the exception
  // of its first piece whose formatting threw (the parts then holding just
  // the pieces before it); freed is signalled when the share is written.
  struct slot {
    int share = -1;
    bool formatted = false;
    std::exception_ptr failure;
    std::condition_variable freed;
  };
  std::vector<part> parts(static_cast<size_t>(slots) * nFiles);
  std::vector<slot> ring(static_cast<size_t>(slots));
  std::mutex lock;                   // guards ring, next, stop
  std::mutex writing;                // held by the thread that writes
  int next = 0;                      // the next share to be written
  std::exception_ptr stop;           // the exception that ended the writing

  // Writes the formatted shares that are next in order; called with
  // `writing` held.
  auto drain = [&] {
    for (;;) {
      slot* sl;
      {
        std::lock_guard<std::mutex> g(lock);
        sl = &ring[static_cast<size_t>(next % slots)];
        if (next >= shares || sl->share != next || !sl->formatted) return;
      }
      std::exception_ptr failed = sl->failure;
      if (!stop) {
        try {
          const part* mine = &parts[static_cast<size_t>(next % slots) * nFiles];
          for (int k = 0; k < nFiles; k++) files[k]->append(mine[k]);
        } catch (...) {
          failed = std::current_exception();
        }
      }
      {
        std::lock_guard<std::mutex> g(lock);
        if (failed && !stop) stop = failed;
        sl->share = -1;
        sl->formatted = false;
        sl->failure = nullptr;
        next++;
      }
      // Only the share that takes this slot next can be waiting for it.
      sl->freed.notify_all();
    }
  };
  // Writes what is ready unless another thread is writing. The check after
  // letting go catches a share made ready while this thread was finishing.
  auto tryDrain = [&] {
    while (writing.try_lock()) {
      drain();
      writing.unlock();
      std::lock_guard<std::mutex> g(lock);
      const slot& sl = ring[static_cast<size_t>(next % slots)];
      if (next >= shares || sl.share != next || !sl.formatted) return;
    }
  };

  auto work = [&](int s, int) {
    slot& sl = ring[static_cast<size_t>(s % slots)];
    {
      std::unique_lock<std::mutex> g(lock);
      // The slot is free once the share before it in the ring is written;
      // that share is being formatted or written meanwhile, by threads
      // that never wait here for it.
      sl.freed.wait(g, [&] { return next >= s - slots + 1; });
      sl.share = s;
      sl.formatted = false;
      sl.failure = nullptr;
    }
    part* mine = &parts[static_cast<size_t>(s % slots) * nFiles];
    for (int k = 0; k < nFiles; k++) mine[k].clear();
    bool skip;
    {
      std::lock_guard<std::mutex> g(lock);
      skip = static_cast<bool>(stop);
    }
    // Whatever fails here, the share is marked formatted, so that the
    // writing passes it and no later share waits for its slot forever.
    std::exception_ptr failure;
    if (!skip) {
      try {
        std::vector<part::mark> before(static_cast<size_t>(nFiles));
        const int end = std::min(pieces, (s + 1) * perShare);
        for (int i = s * perShare; i < end; i++) {
          for (int k = 0; k < nFiles; k++) before[k] = mine[k].where();
          try {
            format(i, mine);
          } catch (...) {
            // Nothing of the failing piece is kept.
            for (int k = 0; k < nFiles; k++) mine[k].backTo(before[k]);
            throw;
          }
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> g(lock);
      sl.failure = failure;
      sl.formatted = true;
    }
    tryDrain();
  };
  if (writeWithoutWorkers) {
    for (int s = 0; s < shares; s++) work(s, 0);
  } else {
    parallelFor(0, shares, work);
  }
  if (stop) std::rethrow_exception(stop);
}

int resultFile::formatReal(double v, char* out) {
  // The fast way: the product x = |v| 10^4 rounded to an integer, printed
  // as its integer part, the point and four decimals (never shorter than
  // "0.0000", so the width of 6 never pads). p, the double nearest x, stands
  // in for x: below 2^52 every half-integer is a double, and rounding to the
  // nearest double keeps order, so x and p lie on the same side of every
  // half-integer unless p is one. Then x may be one too, an exact half that
  // goes to the even neighbour, and like larger products (and non-finite
  // values) it is left to the C library.
  const double p = std::fabs(v) * 10000.0;
  if (p < 4503599627370496.0) {  // 2^52
    const double whole = std::floor(p);
    const double fraction = p - whole;  // exact
    if (fraction != 0.5) {
      const std::uint64_t r = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
      static const char pairs[] =
          "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
          "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
          "8081828384858687888990919293949596979899";
      char* c = out;
      if (std::signbit(v)) *c++ = '-';
      std::uint64_t whole10k = r / 10000;
      const unsigned decimals = static_cast<unsigned>(r - whole10k * 10000);
      if (whole10k < 10) {
        *c++ = static_cast<char>('0' + whole10k);
      } else {
        char digits[20];
        int n = 0;
        while (whole10k > 0) {
          digits[n++] = static_cast<char>('0' + whole10k % 10);
          whole10k /= 10;
        }
        while (n > 0) *c++ = digits[--n];
      }
      *c++ = '.';
      std::memcpy(c, pairs + 2 * (decimals / 100), 2);
      std::memcpy(c + 2, pairs + 2 * (decimals % 100), 2);
      c[4] = ' ';
      return static_cast<int>(c + 5 - out);
    }
  }
  const int n = std::snprintf(out, realChars, "%6.4f ", v);
  return n < 0 ? 0 : (n < realChars ? n : realChars - 1);
}

int resultFile::formatInteger(int v, char* out) {
  char* c = out;
  std::uint32_t u = static_cast<std::uint32_t>(v);
  if (v < 0) {
    *c++ = '-';
    u = 0u - u;
  }
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  while (n > 0) *c++ = digits[--n];
  *c++ = ' ';
  return static_cast<int>(c - out);
}
