// velmor: the driver operations (configuration, signal input, the stages in
// order, the 0/1 masks and their grouping with segments, the result files).
#include "velmor.h"

#include <dirent.h>
#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <poll.h>
#include <pthread.h>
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
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "parallel.h"
#include "runLimits.h"

// ---------------------------------------------------------------------------
// Fixed configuration

gammaTonePara gammaToneConfig() {
  gammaTonePara gtP;
  gtP.lCF = 50.0;    // Hz, centre frequency of the lowest channel
  gtP.rCF = 8000.0;  // Hz, centre frequency of the highest channel
  gtP.nChan = 64;    // channels, evenly spaced on the ERB-rate scale
  gtP.sf = 20000;    // samples per second of the input
  return gtP;
}

featurePara featureConfig() {
  featurePara fP;
  fP.gtP = gammaToneConfig();  // the filterbank's parameters
  fP.bP1 = 50.0;     // Hz, lower cut-off of the envelope band-pass
  fP.bP2 = 450.0;    // Hz, upper cut-off of the envelope band-pass
  fP.bPTs = 20.0;    // Hz, half transition width at each cut-off of the band-pass
  fP.theta_p = 0.5;  // unit-probability threshold of the pitch labelling
  return fP;
}

scalePara scaleConfig() {
  scalePara sP;
  sP.gtP = gammaToneConfig();  // the filterbank's parameters
  sP.downRate = 50;  // input samples per intensity sample (2.5 ms at 20 kHz)
  sP.scale = 6;      // number of time scales of smoothing
  // Hz, pass-band edges of the six smoothing low-passes (most strongly
  // smoothed first); the fourth upper edge is 19, not 20.
  const double ts1[6] = {4.0, 6.0, 8.0, 10.0, 12.0, 14.0};
  const double ts2[6] = {14.0, 16.0, 18.0, 19.0, 22.0, 24.0};
  for (int i = 0; i < 6; i++) {
    sP.timeScale1[i] = ts1[i];  // Hz, lower edge of the transition band
    sP.timeScale2[i] = ts2[i];  // Hz, upper edge of the transition band
  }
  sP.lP1 = 30.0;  // Hz, lower edge of the intensity low-pass transition band
  sP.lP2 = 50.0;  // Hz, upper edge of the intensity low-pass transition band
  return sP;
}

segScale segScaleConfig() {
  segScale sS;
  sS.scale = 4;  // scales of the segmentation, coarse to fine
  // freqScale: channels, width of the smoothing across channels;
  // timeScale: index of the intensity scale used (0 = most strongly smoothed).
  const double fs[4] = {3.0, 3.0, 2.0, 2.0};
  const int ts[4] = {0, 2, 5, 5};
  for (int i = 0; i < 4; i++) {
    sS.freqScale[i] = fs[i];
    sS.timeScale[i] = ts[i];
  }
  return sS;
}

// ---------------------------------------------------------------------------
// Command line

const char* const usageText =
    "Usage: velmor in out\n"
    "       velmor in out cross evCross \n"
    "       velmor in out cross evCross eng\n";

// ---------------------------------------------------------------------------
// Signal input

std::string printable(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// White space as formatted input skips it.
bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// first..end (not empty, no white space) as a plain finite decimal number
// into v, the value strtod gives it; false for anything else (text, an
// exponent out of range), which is left to the careful reading that gives
// the messages.
bool plainToken(const char* first, const char* end, double* v) {
  // A plus sign is accepted before digits or a point, as strtod does.
  if (*first == '+' && end - first > 1 && (isDigit(first[1]) || first[1] == '.')) ++first;
  const std::from_chars_result r = std::from_chars(first, end, *v, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(*v);
}

// The input file read byte by byte through a block buffer, counting lines.
class inputScanner {
 public:
  explicit inputScanner(std::FILE* fp) : fp(fp), buf(1 << 16) {}
  // The next byte, or -1 at the end of the file or after a read error.
  int peek() {
    if (pos == len && !refill()) return -1;
    return static_cast<unsigned char>(buf[pos]);
  }
  void advance() {
    if (buf[pos] == '\n') line++;
    pos++;
  }
  bool readError() const { return std::ferror(fp) != 0; }
  // The common case at buffer speed: a whole token in the buffer (ended by
  // white space) that is a plain finite decimal number. Then it is taken and
  // its value stored in v. Anything else (a token across the buffer's end,
  // an exponent out of range, text that is not a number) is left unread for
  // the careful path, which gives the same values and the messages.
  bool plainNumber(double* v) {
    const char* first = buf.data() + pos;
    const char* last = buf.data() + len;
    const char* end = first;
    while (end != last && !isSpace(*end)) ++end;
    if (end == last || end == first || !plainToken(first, end, v)) return false;
    pos += static_cast<size_t>(end - first);
    return true;
  }
  long line = 1;

 private:
  bool refill() {
    if (std::feof(fp) || std::ferror(fp)) return false;
    len = std::fread(buf.data(), 1, buf.size(), fp);
    pos = 0;
    return len > 0;
  }
  std::FILE* fp;
  std::vector<char> buf;
  size_t pos = 0, len = 0;
};

// The longest start of a token kept for a message.
constexpr size_t tokenKept = 64;
// Significant digits kept of a longer mantissa. Every point where the
// rounding to a double changes (halfway between two doubles, the overflow
// threshold) has at most 767 significant digits, so a mantissa cut after 800
// digits, with one more digit 1 standing for any non-zero digit cut off,
// rounds as the whole one does.
constexpr size_t digitsKept = 800;

// One number as scanNumber took it.
struct scannedNumber {
  std::string raw;      // the first tokenKept bytes taken, as they were
  std::string compact;  // sign, significant digits and exponent, for strtod
  bool whole = false;   // digits in the mantissa, and in the exponent if there is one
};

// Gathers the characters of one number the way formatted extraction of a
// double does: an optional sign, digits with at most one decimal point, and
// after at least one digit an optional exponent with its own optional sign.
// The first character that does not fit ends the number and stays unread.
// However long the number, only a bounded amount is kept: its value as at
// most digitsKept + 1 significant digits and a decimal exponent, which
// strtod rounds as it rounds the whole text.
scannedNumber scanNumber(inputScanner& in) {
  scannedNumber n;
  auto take = [&] {
    const int c = in.peek();
    if (n.raw.size() < tokenKept) n.raw += static_cast<char>(c);
    in.advance();
    return c;
  };
  int c = in.peek();
  if (c == '+' || c == '-') n.compact += static_cast<char>(take());
  std::string digits;        // significant digits (from the first non-zero one)
  bool cutNonZero = false;   // a non-zero digit beyond digitsKept
  long long shift = 0;       // value = digits x 10^(shift + exponent)
  bool mantissa = false, point = false, exponent = false, exponentDigits = false;
  bool negativeExponent = false;
  long long exponentValue = 0;  // saturates far beyond any double's range
  for (;;) {
    c = in.peek();
    if (isDigit(c) && !exponent) {
      take();
      mantissa = true;
      if (digits.empty() && c == '0') {
        if (point) shift--;
      } else if (digits.size() < digitsKept) {
        digits += static_cast<char>(c);
        if (point) shift--;
      } else {
        cutNonZero |= c != '0';
        if (!point) shift++;
      }
    } else if (isDigit(c)) {
      take();
      exponentDigits = true;
      if (exponentValue < 1000000000000000LL) exponentValue = 10 * exponentValue + (c - '0');
    } else if (c == '.' && !point && !exponent) {
      take();
      point = true;
    } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
      take();
      exponent = true;
      c = in.peek();
      if (c == '+' || c == '-') negativeExponent = take() == '-';
    } else {
      break;
    }
  }
  n.whole = mantissa && (!exponent || exponentDigits);
  if (cutNonZero) {
    digits += '1';
    shift--;
  }
  // Beyond 10^7 either way the value is 0 or beyond a double for any digits
  // kept, so a larger exponent changes nothing.
  const long long limit = 10000000;
  long long e = shift + (negativeExponent ? -exponentValue : exponentValue);
  e = std::max(-limit, std::min(limit, e));
  n.compact += (digits.empty() ? "0" : digits) + "e" + std::to_string(e);
  return n;
}

// Where and why reading stopped before the end of the file.
std::string notASignal(const std::string& filename, long line, const std::string& token,
                       const char* why) {
  const size_t shown = 24;
  std::string t = printable(token.size() > shown ? token.substr(0, shown) : token);
  if (token.size() > shown) t += "...";
  return "input file " + printable(filename) + ", line " + std::to_string(line) + ": \"" + t +
         "\" " + why;
}

}  // namespace

void scaleSignal(std::vector<double>& x) {
  const size_t N = x.size();
  // Root mean square. The plain sum of squares serves whenever its mean is a
  // normal, finite number; otherwise (squares overflowing or underflowing)
  // the values are divided by the largest magnitude first.
  double sumE = 0.0;
  for (double s : x) sumE += s * s;
  // Empty and all-zero input stay as read.
  if (N > 0) {
    const double meanE = sumE / static_cast<double>(N);
    if (std::isfinite(meanE) && meanE >= std::numeric_limits<double>::min()) {
      const double scale = 1000.0 / std::sqrt(meanE);
      for (double& s : x) s *= scale;
    } else {
      double peak = 0.0;
      for (double s : x) peak = std::max(peak, std::fabs(s));
      if (peak > 0.0) {
        double sumN = 0.0;
        for (double& s : x) {
          s /= peak;
          sumN += s * s;
        }
        const double rmsN = std::sqrt(sumN / static_cast<double>(N));  // in [1/sqrt(N), 1]
        for (double& s : x) s *= 1000.0 / rmsN;
      }
    }
  }

}

bool readTextSignal(const std::string& filename, std::vector<double>& samples,
                    textSignalFault* fault) {
  textSignalFault unused;
  textSignalFault& why = fault != nullptr ? *fault : unused;
  why = textSignalFault();
  std::FILE* fp = std::fopen(filename.c_str(), "rb");
  if (fp == nullptr) {
    why.kind = textSignalFault::cannotOpen;
    why.sysError = errno;
    return false;
  }
  struct closer {
    std::FILE* fp;
    ~closer() { std::fclose(fp); }
  } closeAtExit{fp};
  auto readFailed = [&] {
    why.kind = textSignalFault::cannotRead;
    why.sysError = errno;
    return false;
  };

  // Every sample is a finite double; the count stays within an int. Reading
  // that ends anywhere but at the end of the file is an error: the file is
  // not a signal (a word, a header line, a comma, nan, binary data).
  inputScanner in(fp);
  std::vector<double> x;
  for (;;) {
    int c;
    while (isSpace(c = in.peek())) in.advance();
    if (c < 0) break;
    if (x.size() >= static_cast<size_t>(INT_MAX)) {
      why.kind = textSignalFault::tooManySamples;
      return false;
    }
    double plain;
    if (in.plainNumber(&plain)) {
      x.push_back(plain);
      continue;
    }
    const long line = in.line;
    scannedNumber n = scanNumber(in);
    char* end = nullptr;
    const double v = n.whole ? std::strtod(n.compact.c_str(), &end) : 0.0;
    if (!n.whole || !std::isfinite(v)) {
      // The rest of the token, for the message.
      while (n.raw.size() < tokenKept && (c = in.peek()) >= 0 && !isSpace(c)) {
        n.raw += static_cast<char>(c);
        in.advance();
      }
      if (in.readError()) return readFailed();
      why.kind = n.whole ? textSignalFault::tooLarge : textSignalFault::notANumber;
      why.line = line;
      why.token = std::move(n.raw);
      return false;
    }
    x.push_back(v);
  }
  // A read error (a folder, a failing device) is not the end of the numbers.
  if (in.readError()) return readFailed();
  samples = std::move(x);
  return true;
}

bool readInput(const std::string& filename, std::vector<double>& signal, int* numSample,
               std::string* error) {
  std::string unused;
  std::string& err = error != nullptr ? *error : unused;
  std::vector<double> x;
  textSignalFault why;
  if (!readTextSignal(filename, x, &why)) {
    switch (why.kind) {
      case textSignalFault::notANumber:
      case textSignalFault::tooLarge:
        err = notASignal(filename, why.line, why.token,
                         why.kind == textSignalFault::tooLarge ? "is too large for a double"
                                                               : "is not a number");
        break;
      case textSignalFault::tooManySamples:
        err = "input file " + printable(filename) + " holds more than " +
              std::to_string(INT_MAX) + " samples";
        break;
      default:
        err = "cannot read input file " + printable(filename);
    }
    return false;
  }
  err.clear();

  const size_t N = x.size();
  scaleSignal(x);

  std::cout << "Processing " << static_cast<unsigned long>(N) << " samples...";
  *numSample = static_cast<int>(N);
  signal = std::move(x);
  return true;
}

// ---------------------------------------------------------------------------
// Result files

namespace {

// ---- The registry of temporary files ----
// Every temporary file of the process holds a slot of a list that only
// grows: a slot is taken by storing a name in it (reservedName first, before
// the file exists) and freed by storing null, and a new slot is put at the
// head of the list when none is free. Slots are never freed, so that a signal
// handler may walk the list at any moment; the list is as long as the most
// temporaries the process ever had at once.
const char reservedName[] = "";

}  // namespace

struct temporarySlot {
  std::atomic<const char*> name{nullptr};  // the file's path, reservedName, or null: free
  temporarySlot* next = nullptr;           // set once, before the slot is in the list
};

namespace {

// The signal handler reads these, so they must be lock-free.
static_assert(std::atomic<const char*>::is_always_lock_free &&
                  std::atomic<temporarySlot*>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the registry of temporaries needs lock-free atomics");

std::atomic<temporarySlot*> temporarySlots{nullptr};

// A free slot, reserved for a temporary about to be made. It may allocate,
// so it is called before any signal is blocked.
temporarySlot* takeSlot() {
  for (temporarySlot* s = temporarySlots.load(); s != nullptr; s = s->next) {
    const char* free = nullptr;
    if (s->name.compare_exchange_strong(free, reservedName)) return s;
  }
  temporarySlot* s = new temporarySlot;
  s->name.store(reservedName);
  s->next = temporarySlots.load();
  while (!temporarySlots.compare_exchange_weak(s->next, s)) {
  }
  return s;
}

// Every change of the temporaries (one made and named in its slot, one
// renamed or removed and its slot freed) is made with the signals below
// blocked on its thread and counted in changesUnderWay. The handler may run
// on any other thread while the rest of the process goes on: it first sets
// ending, so that no change starts any more (a thread about to start one
// waits for the end instead), then waits for the changes under way, and only
// then removes the files the slots name. So no temporary is made after the
// handler has looked, and no slot changes while it reads them. A change
// makes only system calls (no allocation, no lock), so it ends whatever the
// thread the handler interrupted was doing; only a file system that does not
// answer at all could hold it, and the handler waits for it two seconds at
// most, so that the signal still ends the process.
std::atomic<int> changesUnderWay{0};
std::atomic<bool> ending{false};

const int cleanExitSignals[] = {SIGINT, SIGTERM, SIGHUP};

class temporaryChange {
 public:
  temporaryChange() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanExitSignals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    changesUnderWay.fetch_add(1);
    if (ending.load()) {
      // The process is ending by a signal: nothing is made or renamed any
      // more; the handler's thread ends the process.
      changesUnderWay.fetch_sub(1);
      for (;;) ::pause();
    }
  }
  ~temporaryChange() {
    changesUnderWay.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  temporaryChange(const temporaryChange&) = delete;
  temporaryChange& operator=(const temporaryChange&) = delete;

 private:
  sigset_t old;
};

extern "C" void removeTemporariesAndReraise(int sig) {
  const int saved = errno;
  ending.store(true);
  for (int waited = 0; changesUnderWay.load() != 0 && waited < 2000; waited++)
    ::poll(nullptr, 0, 1);
  for (temporarySlot* s = temporarySlots.load(); s != nullptr; s = s->next) {
    const char* name = s->name.load();
    if (name != nullptr && name != reservedName) ::unlink(name);
  }
  errno = saved;
  // The default action then ends the process by the same signal, so that
  // its parent sees the usual status (128 + signal in a shell). The signal
  // stays blocked until the handler returns, and then ends the process.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// ---- Temporaries left behind ----
// Whether name is that of a temporary: ".velmor-", a process id (decimal,
// no leading zero), "-" and six letters or digits. The id goes to *pid.
bool temporaryName(const char* name, long* pid) {
  const char prefix[] = ".velmor-";
  if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
  const char* p = name + sizeof prefix - 1;
  if (*p < '1' || *p > '9') return false;
  long id = 0;
  for (; isDigit(*p); p++) {
    id = 10 * id + (*p - '0');
    if (id > INT_MAX) return false;
  }
  if (*p++ != '-') return false;
  for (int k = 0; k < 6; k++, p++) {
    const bool alnum = isDigit(*p) || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    if (!alnum) return false;
  }
  if (*p != '\0') return false;
  *pid = id;
  return true;
}

// Removes from folder the temporaries of processes that ended without
// removing them (SIGKILL, a crash, a power cut): those of a process id that
// names no process, that are regular files no process holds locked. The
// temporaries of this process and of live ones stay, and so does every
// other name, older temporaries without a process id included. The lock
// keeps the temporaries of a live run whose process id means nothing here
// (a run in another container writing to the same folder).
void removeStaleTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int dfd = ::dirfd(dir);
  const long self = static_cast<long>(::getpid());
  while (const dirent* e = ::readdir(dir)) {
    long pid;
    if (!temporaryName(e->d_name, &pid) || pid == self) continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const int fd =
        ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      ::unlinkat(dfd, e->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// removeStaleTemporaries once per folder and process, before the first
// temporary of the process is made there.
void removeStaleTemporariesOnce(const std::string& folder) {
  static std::mutex lock;
  static std::set<std::string> done;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!done.insert(folder).second) return;
  }
  removeStaleTemporaries(folder);
}

// The permissions a plainly created file gets (0666 less the umask).
mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// Flushes a folder's entries (a rename) to disk.
void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void installCleanExit() {
  newFileMode();  // read the umask before any file is written
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = removeTemporariesAndReraise;
  sigemptyset(&sa.sa_mask);
  for (int sig : cleanExitSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : cleanExitSignals) {
    // A signal ignored by the parent (nohup) stays ignored.
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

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
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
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

namespace {

// Set on a thread that writes result files while a parallel stage runs on
// the worker threads: its writePieces formats and writes every piece
// itself, leaving the workers to the stage.
thread_local bool writeWithoutWorkers = false;

}  // namespace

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

namespace {

// "<base>.<C><suffix>", e.g. out.64.pitch.dat; any length of base.
std::string composeName(const std::string& base, int C, const char* suffix) {
  return base + "." + std::to_string(C) + suffix;
}

bool fail(const resultFile& f, std::string* error) {
  if (error != nullptr) *error = f.error();
  return false;
}

bool openBoth(resultFile& a, resultFile& b, std::string* error) {
  if (!a.open()) return fail(a, error);
  if (!b.open()) return fail(b, error);
  return true;
}

// Both files are completed before either replaces its final name, so a write
// error in the second leaves the old pair in place.
bool commitBoth(resultFile& a, resultFile& b, std::string* error) {
  if (!a.finish()) return fail(a, error);
  if (!b.finish()) return fail(b, error);
  if (!a.install()) return fail(a, error);
  if (!b.install()) return fail(b, error);
  return true;
}

// Frames per piece of a result file formatted on a worker thread.
const int framesPerPiece = 128;

// Both forms of SaveMasks: the pitch-type file (header "K F", then one line of
// lags per contour) and the mask-type file (one line per contour and frame),
// written in step. allMasks == nullptr writes the soft masks.
bool saveMasksTo(const std::string& pitchName, const std::string& maskName,
                 const voicedMask& TGroup, const maskSet* allMasks, std::string* error) {
  const int C = TGroup.numberChannel;
  const int F = TGroup.numFrame;
  const int K = TGroup.numContour;
  resultFile pf(pitchName), mf(maskName);
  if (!openBoth(pf, mf, error)) return false;
  pf.text(std::to_string(K) + " " + std::to_string(F) + "\n");
  // A mask line of C units, "0 " or "1 " each; the line of a frame without
  // units is the same every time.
  std::string zeroLine(2 * static_cast<size_t>(C) + 1, ' ');
  zeroLine.back() = '\n';
  for (int c = 0; c < C; c++) zeroLine[2 * c] = '0';
  // A piece is a run of frames of one contour (at least one piece per
  // contour, which ends its line of the pitch-type file).
  const int perContour = F > 0 ? (F + framesPerPiece - 1) / framesPerPiece : 1;
  resultFile* files[2] = {&pf, &mf};
  resultFile::writePieces(files, 2, K * perContour, [&](int piece, resultFile::part* parts) {
    const int n = piece / perContour;
    const int f0 = (piece % perContour) * framesPerPiece;
    const int f1 = f0 + framesPerPiece < F ? f0 + framesPerPiece : F;
    const pitchContour& P = TGroup.Pitch[n];
    std::string line = zeroLine;
    for (int f = f0; f < f1; f++) {
      parts[0].integer(P.value[f]);
      if (allMasks != nullptr) {
        const std::vector<int>& row = (*allMasks)[n][f];
        if (row.empty()) {
          parts[1].text(zeroLine);
          continue;
        }
        for (int c = 0; c < C; c++) line[2 * c] = row[c] > 0 ? '1' : '0';
        parts[1].text(line);
      } else if (P.value[f] > 0) {
        // A score of -1..1 becomes a soft value of 0..1.
        const std::vector<double>& score = P.mProb[f].value;
        for (int c = 0; c < C; c++) parts[1].real(score[c] / 2.0 + 0.5);
        parts[1].text("\n", 1);
      } else {
        parts[1].text(zeroLine);
      }
    }
    if (f1 == F) parts[0].text("\n", 1);
  });
  return commitBoth(pf, mf, error);
}

}  // namespace

bool SaveMasks(const std::string& outfn, const voicedMask& TGroup, std::string* error) {
  const int C = TGroup.numberChannel;
  return saveMasksTo(composeName(outfn, C, ".pitch.dat"), composeName(outfn, C, ".simul.dat"),
                     TGroup, nullptr, error);
}

bool SaveMasks(const std::string& outfn, const voicedMask& TGroup, const maskSet& allMasks,
               std::string* error) {
  const int C = TGroup.numberChannel;
  return saveMasksTo(composeName(outfn, C, ".pitchT.dat"), composeName(outfn, C, ".simulT.dat"),
                     TGroup, &allMasks, error);
}

namespace {

// The writing of SaveCross and SaveEng up to the renaming: the files are
// formatted into their temporaries and finished, and install (installBoth
// for the pair) then puts them in place; a file not installed is dropped
// with its object.
bool writeCrossFiles(resultFile& xf, resultFile& ef, const voicedMask& TGroup,
                     std::string* error) {
  const int C = TGroup.numberChannel;
  const int F = TGroup.numFrame;
  if (!openBoth(xf, ef, error)) return false;
  resultFile* files[2] = {&xf, &ef};
  resultFile::writePieces(files, 2, (F + framesPerPiece - 1) / framesPerPiece,
                          [&](int piece, resultFile::part* parts) {
                            const int f0 = piece * framesPerPiece;
                            const int f1 = f0 + framesPerPiece < F ? f0 + framesPerPiece : F;
                            for (int f = f0; f < f1; f++) {
                              const acfFeature& r = TGroup.corrLgm[f];
                              for (int c = 0; c < C; c++) {
                                parts[0].real(r.cross[c]);
                                parts[1].real(r.crossEv[c]);
                              }
                              parts[0].text("\n", 1);
                              parts[1].text("\n", 1);
                            }
                          });
  if (!xf.finish()) return fail(xf, error);
  if (!ef.finish()) return fail(ef, error);
  return true;
}

bool writeEngFile(resultFile& gf, const voicedMask& TGroup, std::string* error) {
  const int C = TGroup.numberChannel;
  const int F = TGroup.numFrame;
  if (!gf.open()) return fail(gf, error);
  resultFile* files[1] = {&gf};
  resultFile::writePieces(files, 1, (F + framesPerPiece - 1) / framesPerPiece,
                          [&](int piece, resultFile::part* parts) {
                            const int f0 = piece * framesPerPiece;
                            const int f1 = f0 + framesPerPiece < F ? f0 + framesPerPiece : F;
                            for (int f = f0; f < f1; f++) {
                              const std::vector<std::vector<double>>& acf = TGroup.corrLgm[f].acf;
                              for (int c = 0; c < C; c++) parts[0].real(acf[c][0]);
                              parts[0].text("\n", 1);
                            }
                          });
  if (!gf.finish()) return fail(gf, error);
  return true;
}

bool installBoth(resultFile& a, resultFile& b, std::string* error) {
  if (!a.install()) return fail(a, error);
  if (!b.install()) return fail(b, error);
  return true;
}

}  // namespace

bool SaveCross(const std::string& fn_cross, const std::string& fn_evCross,
               const voicedMask& TGroup, std::string* error) {
  const int C = TGroup.numberChannel;
  resultFile xf(composeName(fn_cross, C, "")), ef(composeName(fn_evCross, C, ""));
  return writeCrossFiles(xf, ef, TGroup, error) && installBoth(xf, ef, error);
}

bool SaveEng(const std::string& fn_eng, const voicedMask& TGroup, std::string* error) {
  resultFile gf(composeName(fn_eng, TGroup.numberChannel, ""));
  if (!writeEngFile(gf, TGroup, error)) return false;
  if (!gf.install()) return fail(gf, error);
  return true;
}

namespace {

// Characters the writers print for a real (a non-finite one is written as
// 0.0000 by a failing writer) and for an integer.
std::uint64_t fixedWidth(double v) {
  char buf[resultFile::realChars];
  return static_cast<std::uint64_t>(resultFile::formatReal(std::isfinite(v) ? v : 0.0, buf));
}

std::uint64_t intWidth(int v) {
  char buf[16];
  return static_cast<std::uint64_t>(resultFile::formatInteger(v, buf));
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> resultSizes(const voicedMask& TGroup,
                                                               const std::string& outfn,
                                                               const std::string& fn_cross,
                                                               const std::string& fn_evCross,
                                                               const std::string& fn_eng) {
  const int C = TGroup.numberChannel, F = TGroup.numFrame, K = TGroup.numContour;
  const std::uint64_t maskLine = 2 * static_cast<std::uint64_t>(C) + 1;
  // Each contour's pitch and soft mask characters, and each frame's
  // characters of the three feature files, counted on the worker threads;
  // the sums are of integers, so their order does not matter.
  std::vector<std::uint64_t> pitchOf(static_cast<size_t>(K), 0), softOf(static_cast<size_t>(K), 0);
  parallelFor(0, K, [&](int n, int) {
    const pitchContour& P = TGroup.Pitch[n];
    std::uint64_t pitch = 1, soft = 0;  // the line end of the contour's lags
    for (int f = 0; f < F; f++) {
      pitch += intWidth(P.value[f]);
      if (P.value[f] > 0) {
        const std::vector<double>& score = P.mProb[f].value;
        for (int c = 0; c < C; c++) soft += fixedWidth(score[c] / 2.0 + 0.5);
        soft += 1;
      } else {
        soft += maskLine;
      }
    }
    pitchOf[n] = pitch;
    softOf[n] = soft;
  });
  std::uint64_t pitch = intWidth(K) + intWidth(F);  // "K F\n"
  std::uint64_t soft = 0;
  for (int n = 0; n < K; n++) {
    pitch += pitchOf[n];
    soft += softOf[n];
  }
  const std::uint64_t hard = static_cast<std::uint64_t>(K) * static_cast<std::uint64_t>(F) * maskLine;
  std::vector<std::pair<std::string, std::uint64_t>> sizes = {
      {composeName(outfn, C, ".pitch.dat"), pitch},
      {composeName(outfn, C, ".simul.dat"), soft},
      {composeName(outfn, C, ".pitchT.dat"), pitch},
      {composeName(outfn, C, ".simulT.dat"), hard}};
  const bool cross = !fn_cross.empty(), eng = !fn_eng.empty();
  if (cross || eng) {
    // [frame][file]: cross, evCross, eng.
    std::vector<std::uint64_t> perFrame(3 * static_cast<size_t>(F), 0);
    parallelFor(0, F, [&](int f, int) {
      const acfFeature& r = TGroup.corrLgm[f];
      std::uint64_t x = 1, e = 1, g = 1;  // line ends
      for (int c = 0; c < C; c++) {
        if (cross) {
          x += fixedWidth(r.cross[c]);
          e += fixedWidth(r.crossEv[c]);
        }
        if (eng) g += fixedWidth(r.acf[c][0]);
      }
      perFrame[3 * static_cast<size_t>(f)] = x;
      perFrame[3 * static_cast<size_t>(f) + 1] = e;
      perFrame[3 * static_cast<size_t>(f) + 2] = g;
    });
    std::uint64_t x = 0, e = 0, g = 0;
    for (int f = 0; f < F; f++) {
      x += perFrame[3 * static_cast<size_t>(f)];
      e += perFrame[3 * static_cast<size_t>(f) + 1];
      g += perFrame[3 * static_cast<size_t>(f) + 2];
    }
    if (cross) {
      sizes.push_back({composeName(fn_cross, C, ""), x});
      sizes.push_back({composeName(fn_evCross, C, ""), e});
    }
    if (eng) sizes.push_back({composeName(fn_eng, C, ""), g});
  }
  return sizes;
}

// ---------------------------------------------------------------------------
// Masks and grouping

std::vector<std::vector<int>> buildMask(const voicedMask& TGroup, int n) {
  const int C = TGroup.numberChannel;
  const int F = TGroup.numFrame;
  std::vector<std::vector<int>> mask(F, std::vector<int>(C, 0));
  const pitchContour& P = TGroup.Pitch[n];
  for (int f = 0; f < F; f++) {
    if (P.value[f] <= 0) continue;  // frames without pitch stay empty
    for (int c = 0; c < C; c++) mask[f][c] = P.mProb[f].value[c] > 0.0 ? 1 : 0;
  }
  return mask;
}

maskRows::maskRows(std::vector<std::vector<int>> all) : nFrame(static_cast<int>(all.size())) {
  int a = 0, b = nFrame;
  while (a < b && all[a].empty()) a++;
  while (b > a && all[b - 1].empty()) b--;
  lo = a;
  rows.assign(std::make_move_iterator(all.begin() + a), std::make_move_iterator(all.begin() + b));
}

const std::vector<int>& maskRows::noRow() {
  static const std::vector<int> none;
  return none;
}

std::vector<int>& maskRows::operator[](int f) {
  assert(f >= 0 && f < nFrame);
  if (rows.empty()) {
    lo = f;
    rows.resize(1);
  } else if (f < lo) {
    rows.insert(rows.begin(), static_cast<size_t>(lo - f), std::vector<int>());
    lo = f;
  } else if (f >= end()) {
    rows.resize(static_cast<size_t>(f - lo + 1));
  }
  return rows[f - lo];
}

std::vector<std::vector<std::vector<int>>> plainMasks(const maskSet& masks) {
  std::vector<std::vector<std::vector<int>>> plain(masks.size());
  for (size_t n = 0; n < masks.size(); n++) {
    plain[n].resize(static_cast<size_t>(masks[n].size()));
    for (int f = masks[n].first(); f < masks[n].end(); f++) plain[n][f] = masks[n][f];
  }
  return plain;
}

maskSet buildMasks(const voicedMask& TGroup) {
  maskSet allMasks;
  allMasks.reserve(TGroup.numContour);
  for (int n = 0; n < TGroup.numContour; n++) allMasks.push_back(maskRows(buildMask(TGroup, n)));
  return allMasks;
}

segmentPieces::segmentPieces(const voicedMask& TGroup, const segment& TSeg)
    : numFrame(TGroup.numFrame), numberChannel(TGroup.numberChannel) {
  const int C = numberChannel, F = numFrame;
  const size_t units = static_cast<size_t>(F) * static_cast<size_t>(C);
  pieceOf.assign(units, -1);
  energy.assign(units, 0.0);
  for (int f = 0; f < F; f++)
    for (int c = 0; c < C; c++) energy[static_cast<size_t>(f) * C + c] = TGroup.corrLgm[f].acf[c][0];

  // Pieces numbered channel by channel; a label's piece in a channel gets its
  // number where the label is first met.
  std::vector<int> pieceOfLabel;  // [label] piece in the current channel
  std::vector<int> labelChan;     // [label] channel of that entry
  std::vector<int> count;         // [piece] frames
  for (int c = 0; c < C; c++) {
    const std::vector<int>& seg = TSeg.seg[c];
    for (int f = 0; f < F; f++) {
      const int n = seg[f];
      if (n < 1) continue;
      if (n >= static_cast<int>(pieceOfLabel.size())) {
        pieceOfLabel.resize(static_cast<size_t>(n) + 1, -1);
        labelChan.resize(static_cast<size_t>(n) + 1, -1);
      }
      if (labelChan[n] != c) {
        labelChan[n] = c;
        pieceOfLabel[n] = static_cast<int>(chanOf.size());
        chanOf.push_back(c);
        eT.push_back(0.0);
        count.push_back(0);
      }
      const int p = pieceOfLabel[n];
      const size_t u = static_cast<size_t>(f) * C + c;
      pieceOf[u] = p;
      eT[p] += energy[u];  // in frame order
      count[p]++;
    }
  }
  const int P = static_cast<int>(chanOf.size());
  firstFrame.assign(static_cast<size_t>(P) + 1, 0);
  for (int p = 0; p < P; p++) firstFrame[p + 1] = firstFrame[p] + count[p];
  frames.assign(static_cast<size_t>(firstFrame[P]), 0);
  std::vector<int> next(firstFrame.begin(), firstFrame.end() - 1);
  for (int f = 0; f < F; f++)
    for (int c = 0; c < C; c++) {
      const int p = pieceOf[static_cast<size_t>(f) * C + c];
      if (p >= 0) frames[next[p]++] = f;
    }
  eTV.assign(P, 0.0);
  eTVI.assign(P, 0.0);
  met.assign(P, 0);
}

void expandVoicedMask(std::vector<std::vector<int>>& mask, const voicedMask& TGroup,
                      const segment& TSeg) {
  segmentPieces pieces(TGroup, TSeg);
  expandVoicedMask(mask, pieces);
}

namespace {

// The pieces of a segmentation that one contour's mask dominates, added to
// the mask: row(f) gives frame f's row of C units (every row full). Only
// frames where the mask is not empty (counted once, before any piece is
// added) add to a piece's eTV and eTVI. They are passed in frame order, so
// each piece's sums are formed in frame order; a piece never met there
// cannot join. A piece changes the mask only at its own units, which no
// other piece reads, so all pieces are decided before any is added. eTV,
// eTVI and met ([piece], met all 0) are the caller's scratch, left as found.
template <class rowOf>
void addDominatedPieces(rowOf row, const segmentPieces& pieces, double* eTV, double* eTVI,
                        char* met, std::vector<int>& metPieces, std::vector<int>& joining) {
  const int C = pieces.numberChannel;
  const int F = pieces.numFrame;
  metPieces.clear();
  for (int f = 0; f < F; f++) {
    const int* r = row(f);
    int sumM = 0;
    for (int c = 0; c < C; c++) sumM += r[c];
    if (sumM < 1) continue;
    const size_t u0 = static_cast<size_t>(f) * C;
    for (int c = 0; c < C; c++) {
      const int p = pieces.pieceOf[u0 + c];
      if (p < 0) continue;
      if (!met[p]) {
        met[p] = 1;
        eTV[p] = eTVI[p] = 0.0;
        metPieces.push_back(p);
      }
      const double e = pieces.energy[u0 + c];
      eTV[p] += e;
      if (r[c] > 0) eTVI[p] += e;
    }
  }
  joining.clear();
  for (int p : metPieces) {
    met[p] = 0;
    // Both halves strictly: exactly half of the energy does not suffice.
    if (2.0 * eTV[p] > pieces.eT[p] && 2.0 * eTVI[p] > eTV[p]) joining.push_back(p);
  }
  for (int p : joining) {
    const int c = pieces.chanOf[p];
    for (int k = pieces.firstFrame[p]; k < pieces.firstFrame[p + 1]; k++) row(pieces.frames[k])[c] += 1;
  }
}

// What groupSegments needs for one contour at a time on one thread: the
// mask as one array, [frame * C + chan], and the scratch of
// addDominatedPieces. The array is all 0 between contours.
struct groupingScratch {
  std::vector<int> mask;
  std::vector<double> eTV, eTVI;
  std::vector<char> met;
  std::vector<int> metPieces, joining;
};

// Contour n's final mask, built, grouped and stored with its empty rows left out.
maskRows groupedMask(const voicedMask& TGroup, int n, const segmentPieces& pieces,
                     groupingScratch& s) {
  const int C = pieces.numberChannel;
  const int F = pieces.numFrame;
  const size_t P = pieces.chanOf.size();
  if (s.mask.size() != static_cast<size_t>(F) * C) s.mask.assign(static_cast<size_t>(F) * C, 0);
  if (s.eTV.size() != P) {
    s.eTV.assign(P, 0.0);
    s.eTVI.assign(P, 0.0);
    s.met.assign(P, 0);
  }
  int* mask = s.mask.data();
  auto row = [mask, C](int f) { return mask + static_cast<size_t>(f) * C; };
  const pitchContour& P0 = TGroup.Pitch[n];
  for (int f = 0; f < F; f++) {
    if (P0.value[f] <= 0) continue;  // frames without pitch stay empty
    const std::vector<double>& score = P0.mProb[f].value;
    int* r = row(f);
    for (int c = 0; c < C; c++) r[c] = score[c] > 0.0 ? 1 : 0;
  }
  addDominatedPieces(row, pieces, s.eTV.data(), s.eTVI.data(), s.met.data(), s.metPieces, s.joining);
  std::vector<std::vector<int>> rows(static_cast<size_t>(F));
  for (int f = 0; f < F; f++) {
    int* r = row(f);
    if (std::none_of(r, r + C, [](int v) { return v != 0; })) continue;
    rows[f].assign(r, r + C);
    std::fill(r, r + C, 0);
  }
  return maskRows(std::move(rows));
}

}  // namespace

void expandVoicedMask(std::vector<std::vector<int>>& mask, segmentPieces& pieces) {
  auto row = [&mask](int f) { return mask[f].data(); };
  std::vector<int> metPieces, joining;
  addDominatedPieces(row, pieces, pieces.eTV.data(), pieces.eTVI.data(), pieces.met.data(),
                     metPieces, joining);
}

// ---------------------------------------------------------------------------
// Stages

void initVoicedMask(std::unique_ptr<gammaToneFilterBank>& AudiPery,
                    std::unique_ptr<voicedMask>& TGroup) {
  AudiPery.reset(new gammaToneFilterBank(gammaToneConfig()));
  TGroup.reset(new voicedMask(featureConfig()));
}

namespace {

// Hands pages freed inside the heap back to the system, where the C library
// can (many small blocks freed together stay mapped otherwise).
void returnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Once the single-unit probabilities exist, the features are read only for
// the unit energies (lag 0 of acf) and the cross-channel correlations: the
// rest, most of the memory of a run, is released, and the freed pages are
// handed back to the system.
void releaseFeatureLags(voicedMask& TGroup) {
  parallelFor(0, static_cast<int>(TGroup.corrLgm.size()), [&](int f, int) { TGroup.releaseLags(f); });
  returnFreedMemory();
}

}  // namespace

namespace {

// One pass of analyseSignal. With exactFloors, the silence floors of the
// recording are known beforehand (floors[0] for the responses, floors[1]
// for the envelopes); else each stretch is judged against the loudest unit
// so far. Returns false when a unit left as it was turns out, by the
// recording's loudest unit, to be silent: then the pass must be made again
// with the floors it leaves in floors.
bool analysisPass(const double* input, int sigLength, gammaToneFilterBank& bank,
                  voicedMask& TGroup, mScaleInten& inten, int echo, int chunkFrames,
                  bool exactFloors, double floors[2]) {
  const int C = TGroup.numberChannel;
  TGroup.sigLength = sigLength;
  TGroup.deleteFeature();
  TGroup.newFrameRecords();
  TGroup.newCompactTable(TGroup.min_pitch, TGroup.max_pitch);
  inten.startIntensity(sigLength);
  const int numFrame = TGroup.numFrame, nS = inten.nSample;
  const int frameStep = TGroup.fs / 100;
  if (chunkFrames < 1) chunkFrames = 1;

  for (int c = 0; c < C; ++c) bank.gf[c]->streamStart(input, sigLength);
  // The responses of one stretch: samples bufFirst..bufEnd-1 of every channel.
  std::vector<std::vector<double>> buf(static_cast<std::size_t>(C));
  long long bufFirst = 0, bufEnd = 0;
  std::vector<sampleView> views(static_cast<std::size_t>(C));
  std::vector<std::vector<double>> intenScratch(static_cast<std::size_t>(std::max(1, threadCount())));
  std::vector<double> evEnergy(static_cast<std::size_t>(numFrame) * C, 0.0);
  double loudest = 0.0, loudestEv = 0.0;

  const int chunks = std::max(1, (numFrame + chunkFrames - 1) / chunkFrames);
  int dots = 0;
  for (int k = 0; k < chunks; ++k) {
    const int f0 = k * chunkFrames, f1 = std::min(numFrame, f0 + chunkFrames);
    const int i0 = static_cast<int>(static_cast<long long>(f0) * frameStep / inten.downRate);
    const int i1 = k == chunks - 1 ? nS
                                   : static_cast<int>(static_cast<long long>(f1) * frameStep /
                                                      inten.downRate);
    // The samples this stretch reads.
    long long lo = sigLength, hi = 0, a, b;
    if (f0 < f1) {
      TGroup.envelopeReach(f0, f1, &a, &b);
      if (a < b) lo = std::min(lo, a), hi = std::max(hi, b);
    }
    if (i0 < i1) {
      inten.intensityReach(i0, i1, &a, &b);
      a = std::max(0LL, a);
      b = std::min<long long>(sigLength, b);
      if (a < b) lo = std::min(lo, a), hi = std::max(hi, b);
    }
    if (lo < bufFirst) lo = bufFirst;
    // The samples before lo are no longer read; each channel drops them on
    // the thread that extends it.
    const long long newEnd = std::max(bufEnd, hi);
    const std::size_t drop = static_cast<std::size_t>(std::max(0LL, std::min(lo, newEnd) - bufFirst));
    auto dropOld = [&](std::vector<double>& v) {
      if (drop > 0) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
    };
    if (hi > bufEnd) {
      // The filterbank runs on from where it stopped, four channels a pass.
      const long long from = bufEnd, n = hi - bufEnd;
      parallelFor(0, (C + 3) / 4, [&](int group, int) {
        const int first = 4 * group, count = std::min(4, C - first);
        gammaToneFilter* g[4];
        double* out[4];
        for (int l = 0; l < count; ++l) {
          std::vector<double>& v = buf[first + l];
          dropOld(v);
          v.resize(v.size() + static_cast<std::size_t>(n));
          g[l] = bank.gf[first + l].get();
          out[l] = v.data() + (v.size() - static_cast<std::size_t>(n));
        }
        gammaToneFilter::streamGroup(g, count, input, sigLength, from, hi, out);
      });
      bufEnd = hi;
    } else if (drop > 0) {
      parallelFor(0, C, [&](int c, int) { dropOld(buf[c]); });
    }
    bufFirst += static_cast<long long>(drop);
    for (int c = 0; c < C; ++c) views[c] = sampleView{buf[c].data(), bufFirst, bufEnd, sigLength};

    // The stretch's autocorrelations and, in the same parallel loop, its
    // intensities.
    TGroup.computeFrames(views, f0, f1, C, [&](int c, int w) {
      inten.intensityRange(c, views[c], i0, i1, intenScratch[w]);
    });

    // Digital silence: units far below the loudest unit so far are certainly
    // silent; the floors of the whole recording are checked at the end.
    if (!exactFloors) {
      for (int n = f0; n < f1; ++n)
        for (int c = 0; c < C; ++c) {
          loudest = std::max(loudest, TGroup.corrLgm[n].acf[c][0]);
          loudestEv = std::max(loudestEv, TGroup.corrLgm[n].acfEv[c][0]);
        }
      floors[0] = feature::silenceFloor(loudest);
      floors[1] = feature::silenceFloor(loudestEv);
    }
    parallelFor(f0, f1, [&](int n, int) {
      TGroup.clearSilentUnits(n, floors[0], floors[1]);
      for (int c = 0; c < C; ++c) evEnergy[static_cast<std::size_t>(n) * C + c] = TGroup.corrLgm[n].acfEv[c][0];
      TGroup.computeCross(n);
      TGroup.singleUnitFrame(n, TGroup.min_pitch, TGroup.max_pitch);
      TGroup.releaseLags(n, n - f0);
    });

    if (echo) {
      // The progress line of the whole-signal stages: four dots for the
      // envelopes, four for the autocorrelations.
      const int want = static_cast<int>(8LL * (k + 1) / chunks);
      for (; dots < want; ++dots) {
        if (dots == 4) std::printf("\nAuto-correlation");
        std::printf(".");
      }
      std::fflush(stdout);
    }
  }
  TGroup.singleUnitRangeDone(TGroup.min_pitch, TGroup.max_pitch);
  TGroup.releaseSpare();
  if (exactFloors) return true;

  floors[0] = feature::silenceFloor(loudest);
  floors[1] = feature::silenceFloor(loudestEv);
  bool settled = true;
  for (int n = 0; n < numFrame && settled; ++n)
    for (int c = 0; c < C; ++c) {
      const double e = TGroup.corrLgm[n].acf[c][0], eEv = evEnergy[static_cast<std::size_t>(n) * C + c];
      if ((e > 0.0 && e <= floors[0]) || (eEv > 0.0 && eEv <= floors[1])) {
        settled = false;
        break;
      }
    }
  return settled;
}

}  // namespace

void analyseSignal(const double* input, int sigLength, gammaToneFilterBank& AudiPery,
                   voicedMask& TGroup, mScaleInten& scaleInten, int echo, int chunkFrames) {
  if (sigLength < 0) sigLength = 0;
  if (echo) {
    std::printf("Computing Envelope");
    std::fflush(stdout);
  }
  double floors[2] = {0.0, 0.0};
  if (!analysisPass(input, sigLength, AudiPery, TGroup, scaleInten, echo, chunkFrames, false, floors))
    analysisPass(input, sigLength, AudiPery, TGroup, scaleInten, 0, chunkFrames, true, floors);
  if (echo) {
    std::printf("\n");
    std::fflush(stdout);
  }
}

bool voicedMaskEst(const std::string& filename, gammaToneFilterBank& AudiPery,
                   voicedMask& TGroup, mScaleInten* scaleInten, std::string* error) {
  std::vector<double> Input;
  int sigLength = 0;
  if (!readInput(filename, Input, &sigLength, error)) return false;
  // A run that cannot fit stops here, before the heavy work, rather than
  // being killed for want of memory part way through.
  const std::string verdict = memoryVerdict(sigLength, TGroup.fs, readMemoryRoom());
  if (!verdict.empty()) {
    std::cout.flush();
    if (error != nullptr) *error = verdict;
    return false;
  }

  // One frame per 10 ms; a trailing partial frame is dropped.
  const int64_t numFrame = static_cast<int64_t>(sigLength) / (TGroup.fs / 100);
  std::printf("%d frames\n", static_cast<int>(numFrame));
  TGroup.numFrame = static_cast<int>(numFrame);
  AudiPery.sigLength = sigLength;

  if (scaleInten != nullptr) {
    // Everything up to the probability table a stretch of frames at a time:
    // the responses are never all held, and neither are the
    // autocorrelations.
    analyseSignal(Input.data(), sigLength, AudiPery, TGroup, *scaleInten, 1);
    std::vector<double>().swap(Input);
  } else {
    // The responses are kept for the intensities of onOffSeg.
    AudiPery.filterAll(Input.data(), sigLength);
    std::vector<double>().swap(Input);
    TGroup.computeFeature(&AudiPery, sigLength, 1);
    TGroup.newPitchPara();
    TGroup.computeSingleUnitProbs();
    releaseFeatureLags(TGroup);
  }
  returnFreedMemory();
  TGroup.dtmPitchMask();
  // Later stages do not read the probability table.
  std::vector<pitchPara>().swap(TGroup.Prob);
  returnFreedMemory();
  return true;
}

void initOnOff(std::unique_ptr<segment>& TSeg, std::unique_ptr<mScaleInten>& scaleInten,
               segScale& sScale) {
  TSeg.reset(new segment(64));
  if (!scaleInten) scaleInten.reset(new mScaleInten(scaleConfig()));
  sScale = segScaleConfig();
}

void onOffSeg(gammaToneFilterBank& AudiPery, const voicedMask& TGroup, segment& TSeg,
              mScaleInten& scaleInten, const segScale& sScale, int echo) {
  const int64_t nSample = static_cast<int64_t>(AudiPery.sigLength) / scaleInten.downRate;
  scaleInten.nSample = static_cast<int>(nSample);
  TSeg.nSample = static_cast<int>(nSample);
  if (!scaleInten.inten.empty())
    scaleInten.smoothIntensity(echo);
  else
    scaleInten.smooth(&AudiPery, AudiPery.sigLength, echo);
  TSeg.newSegPara();

  // Frame-major features into the segment's channel-major arrays.
  for (int m = 0; m < TGroup.numFrame; m++)
    for (int c = 0; c < TGroup.numberChannel; c++) TSeg.cross[c][m] = TGroup.corrLgm[m].cross[c];
  for (int m = 0; m < TGroup.numFrame; m++)
    for (int c = 0; c < TGroup.numberChannel; c++)
      TSeg.crossEv[c][m] = TGroup.corrLgm[m].crossEv[c];

  TSeg.ofFront(&scaleInten, sScale);
  TSeg.frontToSeg();
}

maskSet groupSegments(const voicedMask& TGroup, const segment& TSeg) {
  // Each contour's 0/1 mask is made, grouped and kept with its empty frames
  // left out, so that only one full mask per thread exists at a time. The
  // contours are independent, so they are grouped on the worker threads.
  maskSet allMasks(TGroup.numContour);
  segmentPieces pieces(TGroup, TSeg);
  std::vector<groupingScratch> scratch(static_cast<size_t>(std::max(1, threadCount())));
  parallelFor(0, TGroup.numContour, [&](int n, int worker) {
    allMasks[n] = groupedMask(TGroup, n, pieces, scratch[worker]);
  });
  return allMasks;
}

namespace {

// The networks of each folder runAnalysis has used, read once per process.
struct networkSet {
  std::vector<pitchSUnitNet> sNet;
  std::vector<pitchMUnitNet> mNet;
  maskPitchNet pNet;
};

// Fills TGroup's networks from netDir ("" for the program's own search),
// reading the files only the first time a folder is asked for; returns ""
// or the line that says why they cannot be loaded (a failure is not kept,
// so a folder mended later is read again).
std::string networksFor(const std::string& netDir, voicedMask& TGroup) {
  static std::mutex lock;
  static std::map<std::string, networkSet> loaded;
  std::lock_guard<std::mutex> hold(lock);
  auto it = loaded.find(netDir);
  if (it == loaded.end()) {
    const std::string failed = netDir.empty() ? TGroup.readDefaultNets() : TGroup.readNetDir(netDir);
    if (!failed.empty()) return failed;
    it = loaded.emplace(netDir, networkSet{TGroup.sNet, TGroup.mNet, TGroup.pNet}).first;
  }
  TGroup.sNet = it->second.sNet;
  TGroup.mNet = it->second.mNet;
  TGroup.pNet = it->second.pNet;
  return "";
}

}  // namespace

bool runAnalysis(const std::vector<double>& signal, analysisRun& r, std::string* error,
                 const std::string& netDir) {
  auto ok = [&]() {
    if (signal.size() >= static_cast<size_t>(INT_MAX)) {
      if (error) *error = "the signal holds more than " + std::to_string(INT_MAX) + " samples";
      return false;
    }
    for (double v : signal)
      if (!std::isfinite(v)) {
        if (error) *error = "the signal holds a value that is not a finite number";
        return false;
      }
    r.bank.reset(new gammaToneFilterBank(gammaToneConfig()));
    r.TGroup.reset(new voicedMask(featureConfig(), false));
    r.TGroup->netError = networksFor(netDir, *r.TGroup);
    if (!r.TGroup->netError.empty()) {
      if (error) *error = r.TGroup->netError;
      return false;
    }
    r.TGroup->echo = false;
    const int sigLength = static_cast<int>(signal.size());
    const std::string verdict = memoryVerdict(sigLength, r.TGroup->fs, readMemoryRoom());
    if (!verdict.empty()) {
      if (error) *error = verdict;
      return false;
    }
    r.TGroup->numFrame = static_cast<int>(static_cast<int64_t>(sigLength) / (r.TGroup->fs / 100));
    r.bank->sigLength = sigLength;
    r.inten.reset(new mScaleInten(scaleConfig()));
    analyseSignal(signal.data(), sigLength, *r.bank, *r.TGroup, *r.inten, 0);
    returnFreedMemory();
    r.TGroup->dtmPitchMask();
    std::vector<pitchPara>().swap(r.TGroup->Prob);
    segScale sScale;
    initOnOff(r.TSeg, r.inten, sScale);
    onOffSeg(*r.bank, *r.TGroup, *r.TSeg, *r.inten, sScale, 0);
    r.masks = groupSegments(*r.TGroup, *r.TSeg);
    returnFreedMemory();
    return true;
  };
  try {
    return ok();
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory";
    return false;
  }
}

// ---------------------------------------------------------------------------
// The run

namespace {

// The identity of a file name: its device and inode where it exists, else
// its folder's real path and its own name.
std::string fileIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0)
    return "inode " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const size_t slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char* real = ::realpath(folderOf(path).c_str(), nullptr);
  if (real == nullptr) return "name " + path;
  const std::string id = "name " + std::string(real) + "/" + base;
  std::free(real);
  return id;
}

// "" when the result files of the command line are distinct files, none of
// them the input; else the line that says which collide.
std::string nameCollision(int argc, char** argv) {
  const int C = gammaToneConfig().nChan;
  const std::string outfn = argv[2];
  std::vector<std::string> names = {
      composeName(outfn, C, ".pitch.dat"), composeName(outfn, C, ".simul.dat"),
      composeName(outfn, C, ".pitchT.dat"), composeName(outfn, C, ".simulT.dat")};
  for (int a = 3; a < argc; a++) names.push_back(composeName(argv[a], C, ""));
  const std::string input = fileIdentity(argv[1]);
  std::vector<std::string> ids;
  for (const std::string& n : names) {
    const std::string id = fileIdentity(n);
    if (id == input)
      return "result file " + printable(n) + " would replace the input file " +
             printable(argv[1]);
    for (size_t k = 0; k < ids.size(); k++)
      if (ids[k] == id)
        return "result files " + printable(names[k]) + " and " + printable(n) +
               " are the same file";
    ids.push_back(id);
  }
  return "";
}

// The result files that do not depend on the segmentation written on a
// thread of their own, so that the segmentation and the grouping, which do
// not change what the files are made from, go on at the same time on the
// worker threads: the first results (SaveMasks with the soft masks) are
// completed, and then the files of SaveCross and SaveEng (for the names
// that are not empty) are written to their temporaries and finished; they
// are renamed into place by installCross and installEng, after the final
// masks, as SaveCross and SaveEng would do then. Each of these files is
// written only if everything the program writes before it was written. The
// thread is joined before the object goes, so the first results are
// complete (or their temporaries gone) by then whatever happens meanwhile,
// and the temporaries of files not installed go with the object.
class earlyResults {
 public:
  earlyResults(const std::string& outfn, const std::string& fn_cross,
               const std::string& fn_evCross, const std::string& fn_eng,
               const voicedMask& TGroup) {
    const int C = TGroup.numberChannel;
    if (!fn_cross.empty()) {
      xf.reset(new resultFile(composeName(fn_cross, C, "")));
      ef.reset(new resultFile(composeName(fn_evCross, C, "")));
    }
    if (!fn_eng.empty()) gf.reset(new resultFile(composeName(fn_eng, C, "")));
    auto save = [this, outfn, &TGroup] {
      writeWithoutWorkers = true;
      try {
        first.ok = SaveMasks(outfn, TGroup, &first.error);
      } catch (...) {
        first.failure = std::current_exception();
      }
      if (first.ok && xf) {
        try {
          cross.ok = writeCrossFiles(*xf, *ef, TGroup, &cross.error);
        } catch (...) {
          cross.failure = std::current_exception();
        }
      }
      if (first.ok && (!xf || cross.ok) && gf) {
        try {
          eng.ok = writeEngFile(*gf, TGroup, &eng.error);
        } catch (...) {
          eng.failure = std::current_exception();
        }
      }
      writeWithoutWorkers = false;
    };
    // The thread starts with every signal blocked, as the workers do, so
    // that the handlers run on the thread that runs the program.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      writer = std::thread(save);
    } catch (const std::system_error&) {
      // No thread to be had: the files are written here and now.
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      save();
      return;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~earlyResults() {
    if (writer.joinable()) writer.join();
  }
  earlyResults(const earlyResults&) = delete;
  earlyResults& operator=(const earlyResults&) = delete;

  // Waits for the writing; false, with the line that says why in *why, when
  // the first results could not be written. An exception of their writing
  // is thrown again.
  bool wait(std::string* why) {
    if (writer.joinable()) writer.join();
    return first.result(why);
  }
  // After wait(): puts the files of SaveCross in place, or fails as it
  // would have.
  bool installCross(std::string* why) {
    if (!cross.result(why)) return false;
    return installBoth(*xf, *ef, why);
  }
  // After installCross() (when there are cross files): the same for SaveEng.
  bool installEng(std::string* why) {
    if (!eng.result(why)) return false;
    if (!gf->install()) return fail(*gf, why);
    return true;
  }

 private:
  struct outcome {
    bool ok = false;
    std::string error;
    std::exception_ptr failure;
    bool result(std::string* why) const {
      if (failure) std::rethrow_exception(failure);
      if (!ok) *why = error;
      return ok;
    }
  };
  std::unique_ptr<resultFile> xf, ef, gf;
  outcome first, cross, eng;
  std::thread writer;
};

int runStages(int argc, char** argv) {
  const std::string filename = argv[1];
  const std::string outfn = argv[2];
  std::string failed;

  const std::string collision = nameCollision(argc, argv);
  if (!collision.empty()) {
    std::fprintf(stderr, "velmor: %s\n", collision.c_str());
    return 1;
  }

  // Filterbank and pitch/mask estimator; the weight files are read here.
  std::unique_ptr<gammaToneFilterBank> AudiPery;
  std::unique_ptr<voicedMask> TGroup;
  initVoicedMask(AudiPery, TGroup);
  if (!TGroup->netError.empty()) {
    std::fprintf(stderr, "velmor: %s\n", printable(TGroup->netError).c_str());
    return 1;
  }

  // Signal, filterbank responses, features, intensities, pitch contours and
  // their masks.
  std::unique_ptr<mScaleInten> scaleInten(new mScaleInten(scaleConfig()));
  if (!voicedMaskEst(filename, *AudiPery, *TGroup, scaleInten.get(), &failed)) {
    std::fprintf(stderr, "velmor: %s\n", failed.c_str());
    return 1;
  }

  // Every result file's size is known now; all of them must fit before the
  // first is written.
  const std::string disk =
      diskVerdict(resultSizes(*TGroup, outfn, argc >= 5 ? argv[3] : "",
                              argc >= 5 ? argv[4] : "", argc == 6 ? argv[5] : ""));
  if (!disk.empty()) {
    std::cout.flush();
    std::fprintf(stderr, "velmor: %s\n", disk.c_str());
    return 1;
  }

  // The first results and the feature files are written while the
  // intensities are smoothed and the onset/offset segments found and
  // grouped with the masks. The lines these stages print wait until the
  // first results are in place, so that the output reads as if the stages
  // ran one after the other, and a failure to write the first results is
  // reported with nothing of the later stages.
  earlyResults early(outfn, argc >= 5 ? argv[3] : "", argc >= 5 ? argv[4] : "",
                     argc == 6 ? argv[5] : "", *TGroup);
  // Intensities and onset/offset segmentation.
  std::unique_ptr<segment> TSeg;
  segScale sScale;
  initOnOff(TSeg, scaleInten, sScale);
  onOffSeg(*AudiPery, *TGroup, *TSeg, *scaleInten, sScale, 0);
  // Segment pieces join the masks that dominate them. Each contour's 0/1
  // mask is made, grouped and kept with its empty frames left out, so that
  // only one full mask per thread exists at a time.
  const maskSet allMasks = groupSegments(*TGroup, *TSeg);
  if (!early.wait(&failed)) {
    std::cout.flush();
    std::fprintf(stderr, "velmor: %s\n", failed.c_str());
    return 1;
  }
  std::cout << "Onset/offset segmentation..." << std::endl;
  std::cout << mScaleInten::smoothingLine(scaleInten->numberChannel);
  std::cout << "Grouping T-segments..." << std::endl;
  std::cout << "Saving outputs..." << std::endl;
  // Final results: the grouped masks, then the feature files, written
  // beforehand, put in place.
  bool ok = SaveMasks(outfn, *TGroup, allMasks, &failed);
  if (ok && argc >= 5) ok = early.installCross(&failed);
  if (ok && argc == 6) ok = early.installEng(&failed);
  if (!ok) {
    std::cout.flush();
    std::fprintf(stderr, "velmor: %s\n", failed.c_str());
    return 1;
  }

  // The contours' masks and the frames' features are many small blocks,
  // handed back on the worker threads; then the objects are released in the
  // order they were built.
  {
    voicedMask& g = *TGroup;
    const int K = static_cast<int>(g.Pitch.size()), F = static_cast<int>(g.corrLgm.size());
    parallelFor(0, K + F, [&](int i, int) {
      if (i < K)
        g.deleteContour(i);
      else
        g.corrLgm[i - K] = acfFeature();
    });
  }
  AudiPery.reset();
  TGroup.reset();
  TSeg.reset();
  scaleInten.reset();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 3 && argc != 5 && argc != 6) {
    std::fputs(usageText, stdout);
    return 1;
  }
  installCleanExit();
  try {
    return runStages(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::fprintf(stderr, "velmor: out of memory\n");
    return 1;
  }
}
