// cleanExit: the registry of temporaries, the clean-exit signal handler and
// the removal of temporaries left behind (see cleanExit.h).
#include "cleanExit.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// ---- The registry of temporary files ----
// Every temporary file of the process holds a slot of a list that only
// grows: a slot is taken by storing a name in it (reservedName first, before
// the file exists) and freed by storing null, and a new slot is put at the
// head of the list when none is free. Slots are never freed, so that a signal
// handler may walk the list at any moment; the list is as long as the most
// temporaries the process ever had at once.
const char reservedName[] = "";

// The signal handler reads these, so they must be lock-free.
static_assert(std::atomic<const char*>::is_always_lock_free &&
                  std::atomic<temporarySlot*>::is_always_lock_free &&
                  std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the registry of temporaries needs lock-free atomics");

std::atomic<temporarySlot*> temporarySlots{nullptr};

}  // namespace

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

namespace {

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

}  // namespace

temporaryChange::temporaryChange() {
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

temporaryChange::~temporaryChange() {
  changesUnderWay.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

namespace {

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
bool isDigit(int c) { return c >= '0' && c <= '9'; }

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

}  // namespace

void removeStaleTemporariesOnce(const std::string& folder) {
  static std::mutex lock;
  static std::set<std::string> done;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!done.insert(folder).second) return;
  }
  removeStaleTemporaries(folder);
}

mode_t newFileMode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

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
