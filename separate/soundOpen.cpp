// Sound files opened one at a time, each with its own error.
#include "soundOpen.h"

#include <mutex>

namespace {

std::mutex& openLock() {
  static std::mutex m;
  return m;
}

}  // namespace

SNDFILE* openSound(const std::string& path, int mode, SF_INFO& info, std::string& why) {
  std::lock_guard<std::mutex> lock(openLock());
  SNDFILE* sf = sf_open(path.c_str(), mode, &info);
  if (!sf) why = sf_strerror(nullptr);
  return sf;
}

SNDFILE* openSound(int fd, int mode, SF_INFO& info, bool closeFd, std::string& why) {
  std::lock_guard<std::mutex> lock(openLock());
  SNDFILE* sf = sf_open_fd(fd, mode, &info, closeFd ? SF_TRUE : SF_FALSE);
  if (!sf) why = sf_strerror(nullptr);
  return sf;
}
