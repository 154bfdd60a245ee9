// resynth: the waveform of one mask of a velmor result, or of any 0/1 mask.
// Usage: resynth mixture mask out [contour|all]
// mixture: the signal (text or sound file, 20 kHz); mask: a text file of rows
// of 64 values, frame by frame; velmor's mask files hold one block of F rows
// per contour (F = samples / 200), and contour n (default 0) takes block n,
// "all" the union of every block. out: text or sound file; the result keeps
// the scale of the mixture.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audioIo.h"
#include "pipeline.h"
#include "resynth.h"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "Usage: resynth mixture mask out [contour|all]\n");
    return 1;
  }
  std::string err;
  std::vector<double> x;
  std::vector<std::vector<double>> rows;
  if (!readSignal(argv[1], x, err) || !readMatrix(argv[2], rows, err)) {
    std::fprintf(stderr, "resynth: %s\n", err.c_str());
    return 1;
  }
  const gammaTonePara gtP = gammaToneConfig();
  const size_t frames = x.size() / 200;
  bool all = argc == 5 && std::string(argv[4]) == "all";
  long contour = 0;
  if (argc == 5 && !all) {
    char* end = nullptr;
    contour = std::strtol(argv[4], &end, 10);
    if (*argv[4] == '\0' || *end != '\0' || contour < 0) {
      std::fprintf(stderr, "resynth: bad contour number '%s'\n", argv[4]);
      return 1;
    }
  }
  for (size_t r = 0; r < rows.size(); r++) {
    if (rows[r].size() != static_cast<size_t>(gtP.nChan)) {
      std::fprintf(stderr, "resynth: %s line %zu holds %zu values, expected %d\n", argv[2],
                   r + 1, rows[r].size(), gtP.nChan);
      return 1;
    }
  }
  size_t blocks = frames ? rows.size() / frames : 0;
  if (frames && rows.size() % frames != 0) {
    std::fprintf(stderr, "resynth: %s holds %zu rows, not a multiple of the %zu frames\n",
                 argv[2], rows.size(), frames);
    return 1;
  }
  if (frames && !all && static_cast<size_t>(contour) >= blocks) {
    std::fprintf(stderr, "resynth: %s holds %zu contours, no contour %ld\n", argv[2], blocks,
                 contour);
    return 1;
  }
  std::vector<std::vector<double>> m(frames, std::vector<double>(gtP.nChan, 0.0));
  for (size_t b = 0; b < blocks; b++) {
    if (!all && b != static_cast<size_t>(contour)) continue;
    for (size_t f = 0; f < frames; f++)
      for (int c = 0; c < gtP.nChan; c++)
        if (rows[b * frames + f][c] > 0) m[f][c] = 1.0;
  }
  if (!writeSignal(argv[3], resynthesize(x, m, gtP), err)) {
    std::fprintf(stderr, "resynth: %s\n", err.c_str());
    return 1;
  }
  return 0;
}
