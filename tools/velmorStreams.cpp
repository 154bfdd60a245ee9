// velmorStreams: groups the contours of a velmor run into streams, one per
// periodic source, from its result files.
//
// Usage: velmorStreams [--set NAME=VALUE]... OUT ENG STREAMS [COUNT]
//   --set   one of the grouping's decision values (streamOptions, by its
//           name: minShare, talkerBias, ...) for this run, for trying other
//           settings on a benchmark
//   OUT     the result base name given to velmor: OUT.64.pitchT.dat and
//           OUT.64.simulT.dat are read
//   ENG     the energy base name given to velmor (its fifth argument):
//           ENG.64 is read
//   STREAMS the file written: one line per contour, "INDEX STREAM FIRST LAST":
//           the contour's index (0 for the first contour of the pitch file),
//           its stream (0, 1, ...; -1 for a contour that joins no stream) and
//           the first and last frame of it that the stream's pitch track
//           holds (its weak end frames left out; -1 -1 in the residual)
//   COUNT   the number of voiced streams wanted (default: found from the
//           recording)
// The streams are numbered in the order of their first pitched frame.
// Prints "N contours, S streams, R residual" on standard output. A bad
// argument or input file prints one line on standard error and exits with
// status 1; STREAMS is then left as it was (it is written under a temporary
// name and renamed once complete).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "audioIo.h"
#include "contourFiles.h"
#include "stream.h"

namespace {

// Sets the decision value named in "NAME=VALUE"; false for an unknown name or
// a value that is not a finite number.
bool setOption(const std::string& item, streamOptions& o) {
  std::map<std::string, double*> reals = {
      {"minShare", &o.minShare},           {"maxRoughness", &o.maxRoughness},
      {"shadowTolerance", &o.shadowTolerance}, {"jumpScale", &o.jumpScale},
      {"jumpCost", &o.jumpCost},           {"gapScale", &o.gapScale},
      {"pitchScale", &o.pitchScale},       {"spreadShare", &o.spreadShare},
      {"spectrumScale", &o.spectrumScale}, {"spectrumWeight", &o.spectrumWeight},
      {"shareRef", &o.shareRef},           {"margin", &o.margin},
      {"fillRange", &o.fillRange},         {"fillJump", &o.fillJump},
      {"weakFrame", &o.weakFrame},         {"endLevel", &o.endLevel},
      {"copyTolerance", &o.copyTolerance}, {"copyShare", &o.copyShare},
      {"talkerScale", &o.talkerScale},     {"talkerBias", &o.talkerBias},
      {"mergeOdds", &o.mergeOdds},         {"voiceOdds", &o.voiceOdds},
      {"shortOdds", &o.shortOdds},         {"toneSpan", &o.toneSpan}};
  std::map<std::string, int*> counts = {
      {"minFrames", &o.minFrames},         {"rounds", &o.rounds},
      {"passes", &o.passes},               {"minStreamFrames", &o.minStreamFrames},
      {"firstStreamFrames", &o.firstStreamFrames}, {"sweeps", &o.sweeps},
      {"toneFrames", &o.toneFrames},       {"mergeOverlap", &o.mergeOverlap},
      {"mergeAgree", &o.mergeAgree},       {"octaveCopies", &o.octaveCopies}};
  const size_t eq = item.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = item.substr(0, eq), text = item.substr(eq + 1);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !std::isfinite(v)) return false;
  if (reals.count(name)) {
    *reals[name] = v;
    return true;
  }
  if (counts.count(name) && v == std::floor(v) && std::fabs(v) < 1e6) {
    *counts[name] = static_cast<int>(v);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  streamOptions options;
  std::vector<char*> args(argv, argv + argc);
  while (args.size() > 2 && std::string(args[1]) == "--set") {
    if (!setOption(args[2], options)) {
      std::fprintf(stderr, "velmorStreams: --set takes NAME=VALUE, a decision value of the "
                           "grouping and a number, not '%s'\n", args[2]);
      return 1;
    }
    args.erase(args.begin() + 1, args.begin() + 3);
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "Usage: velmorStreams [--set NAME=VALUE]... OUT ENG STREAMS [COUNT]\n");
    return 1;
  }
  if (argc == 5) {
    char* end = nullptr;
    const long n = std::strtol(argv[4], &end, 10);
    if (*argv[4] == '\0' || *end != '\0' || n < 1 || n > 1000) {
      std::fprintf(stderr, "velmorStreams: the stream count must be a whole number from 1 to "
                           "1000, not '%s'\n", argv[4]);
      return 1;
    }
    options.streams = static_cast<int>(n);
  }
  streamInput in;
  std::string err;
  if (!readStreamInput(argv[1], argv[2], in, err)) {
    std::fprintf(stderr, "velmorStreams: %s\n", err.c_str());
    return 1;
  }
  streamSet s;
  try {
    s = groupStreams(in, options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmorStreams: %s\n", e.what());
    return 1;
  }
  std::string text;
  int residual = 0;
  for (size_t k = 0; k < s.streamOf.size(); k++) {
    text += std::to_string(k) + " " + std::to_string(s.streamOf[k]) + " " +
            std::to_string(s.heldFirst[k]) + " " + std::to_string(s.heldLast[k]) + "\n";
    residual += s.streamOf[k] < 0;
  }
  if (!writeText(argv[3], text, err)) {
    std::fprintf(stderr, "velmorStreams: %s\n", err.c_str());
    return 1;
  }
  std::printf("%zu contours, %d streams, %d residual\n", s.streamOf.size(), s.numStreams,
              residual);
  return 0;
}
