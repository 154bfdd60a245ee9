// wavText: converts a signal between velmor's text format and sound files.
// Usage: wavText in out
// A sound-file input is mixed to one channel and resampled to 20 kHz (full
// scale becomes 32768); a sound-file output is 16-bit at 20 kHz. The type of
// each side follows its extension (.wav, .flac, .aiff, .ogg; anything else is
// text).
#include <cstdio>
#include <string>
#include <vector>

#include "audioIo.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "Usage: wavText in out\n");
    return 1;
  }
  std::vector<double> x;
  std::string err;
  if (!readSignal(argv[1], x, err) || !writeSignal(argv[2], x, err)) {
    std::fprintf(stderr, "wavText: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
