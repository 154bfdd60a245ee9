// cleanExit: what keeps a run that ends by a signal from leaving temporary
// files behind. It owns the registry of the temporaries of open result files
// (a list a signal handler may walk at any moment), the handlers of SIGINT,
// SIGTERM and SIGHUP that remove them before the process ends by the signal,
// and the removal of temporaries that processes ended without cleaning up.
// resultFile (resultFile.h) makes, renames and removes its temporaries here.
#ifndef VELMOR_CLEANEXIT_H
#define VELMOR_CLEANEXIT_H

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <string>

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of open result
// files, however many there are, before the process ends by the signal.
void installCleanExit();

// The registry entry of one temporary file. Slots are never freed, so that a
// signal handler may walk the list at any moment.
struct temporarySlot {
  std::atomic<const char*> name{nullptr};  // the file's path, a reserved mark, or null: free
  temporarySlot* next = nullptr;           // set once, before the slot is in the list
};

// A free slot, reserved for a temporary about to be made. It may allocate,
// so it is called before any signal is blocked. Storing a path in its name
// registers the temporary; storing null frees the slot.
temporarySlot* takeSlot();

// While it exists, the thread may make, rename or remove a temporary and
// change its slot: the clean-exit signals are blocked on the thread, and a
// handler running elsewhere waits for the change before it removes the
// registered files. Once a handler has started, a new change waits for the
// end of the process instead.
class temporaryChange {
 public:
  temporaryChange();
  ~temporaryChange();
  temporaryChange(const temporaryChange&) = delete;
  temporaryChange& operator=(const temporaryChange&) = delete;

 private:
  sigset_t old;
};

// Removes from folder, once per folder and process, the temporaries that
// processes ended without removing (SIGKILL, a crash): those whose process
// no longer exists and that no process holds locked.
void removeStaleTemporariesOnce(const std::string& folder);

// The permissions a plainly created file gets (0666 less the umask).
mode_t newFileMode();

// Flushes a folder's entries (a rename) to disk.
void syncFolder(const std::string& folder);

#endif  // VELMOR_CLEANEXIT_H
