// Standard output goes to /dev/null while a quietStdout lives, so that a
// benchmark's progress text does not mix with its figures.
#ifndef VELMOR_BENCH_QUIETSTDOUT_H
#define VELMOR_BENCH_QUIETSTDOUT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace benchQuiet {

class quietStdout {
 public:
  quietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    close(devNull);
  }
  ~quietStdout() {
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  quietStdout(const quietStdout&) = delete;
  quietStdout& operator=(const quietStdout&) = delete;

 private:
  int saved;
};

}  // namespace benchQuiet

#endif  // VELMOR_BENCH_QUIETSTDOUT_H
