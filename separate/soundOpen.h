// soundOpen: opening a sound file with libsndfile from any thread.
//
// libsndfile keeps the error of the last failed opening in one global that
// every opening, on any thread, sets (a successful one to "No Error."). A
// batch opens files on several threads, so each opening and the reading of
// its error are done under one lock: a file's message is its own.
#ifndef VELMOR_SEPARATE_SOUNDOPEN_H
#define VELMOR_SEPARATE_SOUNDOPEN_H

#include <sndfile.h>

#include <string>

// sf_open(path, mode, info); on failure nullptr, and why holds libsndfile's
// reason.
SNDFILE* openSound(const std::string& path, int mode, SF_INFO& info, std::string& why);

// sf_open_fd(fd, mode, info, closeFd) in the same way.
SNDFILE* openSound(int fd, int mode, SF_INFO& info, bool closeFd, std::string& why);

#endif  // VELMOR_SEPARATE_SOUNDOPEN_H
