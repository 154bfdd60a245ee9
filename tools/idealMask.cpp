// idealMask: the ideal binary mask of a mixture from its two parts.
// Usage: idealMask target interference out
// target and interference are the two parts of the mixture at the scale they
// have in it (text or sound files, 20 kHz). Each is passed through velmor's
// filterbank and correlogram front end; a unit (frame, channel) is 1 where the
// target's unit energy (the lag-0 autocorrelation) exceeds the interference's,
// else 0. out: one line per frame (samples / 200 frames) of 64 values "0 "/"1 ".
#include <cstdio>
#include <string>
#include <vector>

#include "audioIo.h"
#include "unitEnergy.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "Usage: idealMask target interference out\n");
    return 1;
  }
  std::string err;
  std::vector<double> t, v;
  if (!readSignal(argv[1], t, err) || !readSignal(argv[2], v, err)) {
    std::fprintf(stderr, "idealMask: %s\n", err.c_str());
    return 1;
  }
  if (t.size() != v.size()) {
    std::fprintf(stderr, "idealMask: target has %zu samples, interference %zu\n", t.size(),
                 v.size());
    return 1;
  }
  std::vector<std::vector<double>> et = unitEnergy(t), ev = unitEnergy(v);
  std::string out;
  for (size_t f = 0; f < et.size(); f++) {
    for (size_t c = 0; c < et[f].size(); c++) out += et[f][c] > ev[f][c] ? "1 " : "0 ";
    out += "\n";
  }
  if (!writeText(argv[3], out, err)) {
    std::fprintf(stderr, "idealMask: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
