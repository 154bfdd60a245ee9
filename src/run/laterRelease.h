// laterRelease: memory released on a thread of its own while the program
// goes on. Handing back a large block to the system (the probability table
// of a minute of audio is about 700 MB) takes the kernel a tenth of a second
// per minute of audio on one core, and several threads freeing at once are
// no faster; done on the thread that runs the stages, it holds up every
// worker. Nothing the stages compute depends on it.
#ifndef VELMOR_LATERRELEASE_H
#define VELMOR_LATERRELEASE_H

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "pitch.h"

class laterRelease {
 public:
  laterRelease() = default;
  ~laterRelease() { wait(); }
  laterRelease(const laterRelease&) = delete;
  laterRelease& operator=(const laterRelease&) = delete;

  // Takes table (left empty) and releases it on a thread of its own, which
  // then hands the pages freed inside the heap back to the system; with no
  // thread to be had, the table goes here and now. A table handed over while
  // an earlier one is still being released waits for that one first.
  void release(std::vector<pitchPara>& table);
  // Returns once everything handed over is released.
  void wait();

 private:
  std::thread worker;
};

#endif  // VELMOR_LATERRELEASE_H
