// evalStreams: stream figures of one velmor run on a mixture with a known
// target, for velmorStreams' grouping and for three fixed groupings of the
// same contours.
//
// Usage: evalStreams [--target clean] mixture truth idealMask pitchT simulT streams...
//   clean      the target alone, as mixed (text or sound file, 20 kHz)
//   mixture    the mixture (text or sound file, 20 kHz)
//   truth      the target's pitch lag per frame (samples, 0 = unvoiced)
//   idealMask  the ideal binary mask, one frame of 64 values per line
//   pitchT     velmor's final pitch file, simulT its final mask file
//   streams    files written by velmorStreams for this run
//
// Prints one line of tab-separated figures:
//   voiced snrMix, then for each grouping: covered pitched pure hit fa snrOut streams
// The groupings, in this order: every contour a stream of its own; all
// contours in one stream; the oracle (the contours that mostly follow the
// target, more than half of their pitched frames within 20 % of its lag, in
// one stream, every other contour on its own); then each streams file.
// In each grouping the stream a listener would pick is the one that follows
// the target longest: the most target-voiced frames with a pitch within 5 %
// of the true lag (ties: the fewer frames off the target). For it:
// The frames of a stream are those of its pitch track: the frames of its
// contours that the streams file holds (the fixed groupings hold them all).
// covered: those frames; pitched: its contour frames with a pitch; pure:
// those within 20 % of the true lag (a frame where the target is unvoiced is
// never pure); hit, fa: the share of the ideal mask's units and of the other
// units in the union of its contours' final masks; snrOut (dB): its
// resynthesis against the resynthesis with the ideal mask; snrMix: the
// resynthesis with every unit against the same. streams: the number of
// streams of the grouping (the residual not counted).
// With --target the line goes on with the scale-invariant SDRs (dB) of
// resyntheses against the clean target:
//   siMix siIdeal, then for each grouping: siPick siBest, then siVoiced
// siMix: the mixture itself; siIdeal: the resynthesis with the ideal mask
// (the ceiling of velmor's filterbank and resynthesis); siPick: the picked
// stream's resynthesis (the union of its contours' final masks); siBest: the
// highest of the grouping's streams (the oracle's: its target stream);
// siVoiced: the ideal mask in the target's voiced frames alone, the ceiling
// of a mask that holds only voiced speech.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audioIo.h"
#include "contourFiles.h"
#include "evalUtil.h"
#include "pipeline.h"
#include "resynth.h"

namespace {

typedef std::vector<std::vector<double>> matrix;

// A grouping: the stream of every contour (-1: none) and the span of the
// contour's frames that its stream's pitch track holds.
struct grouping {
  std::vector<int> of;
  std::vector<long> first, last;
};

// A grouping whose tracks hold every frame of their contours.
grouping whole(const std::vector<int>& of, size_t frames) {
  return grouping{of, std::vector<long>(of.size(), 0),
                  std::vector<long>(of.size(), static_cast<long>(frames) - 1)};
}

// Reads a velmorStreams file: "index stream first last" per contour, K lines
// ("index stream" alone stands for the whole contour).
bool readStreams(const std::string& name, size_t K, size_t frames, grouping& g,
                 std::string& err) {
  std::ifstream in(name);
  if (!in) {
    err = "cannot open " + name;
    return false;
  }
  g = whole(std::vector<int>(K, -1), frames);
  std::vector<char> seen(K, 0);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream row(line);
    long v[4];
    int n = 0;
    while (n < 4 && row >> v[n]) n++;
    std::string rest;
    const bool bad = (n != 2 && n != 4) || (row >> rest) || v[0] < 0 ||
                     static_cast<size_t>(v[0]) >= K || seen[v[0]] || v[1] < -1 ||
                     (n == 4 && v[1] >= 0 && (v[2] < 0 || v[3] < v[2]));
    if (bad) {
      err = name + ": bad line " + std::to_string(lines + 1);
      return false;
    }
    seen[v[0]] = 1;
    g.of[v[0]] = static_cast<int>(v[1]);
    if (n == 4 && v[1] >= 0) g.first[v[0]] = v[2], g.last[v[0]] = v[3];
    lines++;
  }
  if (lines != K) {
    err = name + " does not hold one line for each of the " + std::to_string(K) + " contours";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string err, target;
  if (argc > 1 && std::string(argv[1]) == "--target") {
    if (argc < 3) {
      std::fprintf(stderr, "evalStreams: --target needs a file\n");
      return 1;
    }
    target = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc < 7) {
    std::fprintf(stderr,
                 "Usage: evalStreams [--target clean] mixture truth idealMask pitchT simulT "
                 "streams...\n");
    return 1;
  }
  std::vector<double> x, clean;
  matrix truthM, ibm;
  std::vector<std::vector<double>> lag;
  std::vector<std::vector<std::vector<int>>> mask;
  size_t frames = 0;
  const gammaTonePara gtP = gammaToneConfig();
  const size_t nChan = gtP.nChan;
  if (!readSignal(argv[1], x, err) || !readMatrix(argv[2], truthM, err) ||
      !readMatrix(argv[3], ibm, err) ||
      !readContours(argv[4], argv[5], lag, mask, frames, err, gtP.nChan)) {
    std::fprintf(stderr, "evalStreams: %s\n", err.c_str());
    return 1;
  }
  if (!target.empty()) {
    if (!readSignal(target, clean, err)) {
      std::fprintf(stderr, "evalStreams: %s\n", err.c_str());
      return 1;
    }
    if (clean.size() != x.size()) {
      std::fprintf(stderr, "evalStreams: %s holds %zu samples, the mixture %zu\n",
                   target.c_str(), clean.size(), x.size());
      return 1;
    }
  }
  if (frames != x.size() / 200 || ibm.size() < frames) {
    std::fprintf(stderr, "evalStreams: %s or %s does not fit the mixture's %zu frames\n",
                 argv[4], argv[3], x.size() / 200);
    return 1;
  }
  const size_t K = lag.size();
  std::vector<double> truth(frames, 0.0);
  for (size_t f = 0; f < frames && f < truthM.size(); f++)
    truth[f] = truthM[f].empty() ? 0.0 : truthM[f][0];
  long voiced = 0;
  for (double t : truth) voiced += t > 0;

  // The groupings, each as a stream per contour (-1: none).
  std::vector<grouping> groupings;
  std::vector<int> own(K), one(K, 0), oracle(K);
  for (size_t k = 0; k < K; k++) {
    own[k] = static_cast<int>(k);
    long pitched = 0, follow = 0;
    for (size_t f = 0; f < frames; f++) {
      if (lag[k][f] <= 0) continue;
      pitched++;
      follow += within(lag[k][f], truth[f], 0.2);
    }
    oracle[k] = 2 * follow > pitched ? 0 : static_cast<int>(k) + 1;
  }
  groupings.push_back(whole(own, frames));
  groupings.push_back(whole(one, frames));
  groupings.push_back(whole(oracle, frames));
  for (int a = 6; a < argc; a++) {
    grouping of;
    if (!readStreams(argv[a], K, frames, of, err)) {
      std::fprintf(stderr, "evalStreams: %s\n", err.c_str());
      return 1;
    }
    groupings.push_back(of);
  }

  matrix ideal(frames, std::vector<double>(nChan, 0.0));
  matrix ones(frames, std::vector<double>(nChan, 1.0));
  long on = 0, off = 0;
  for (size_t f = 0; f < frames; f++)
    for (size_t c = 0; c < nChan; c++) {
      const bool t = c < ibm[f].size() && ibm[f][c] > 0;
      ideal[f][c] = t ? 1.0 : 0.0;
      (t ? on : off)++;
    }
  const std::vector<double> ref = resynthesize(x, ideal, gtP);
  std::printf("%ld\t%.3f", voiced, snr(ref, resynthesize(x, ones, gtP)));
  // The union of the final masks of the contours of stream s in a grouping.
  auto streamMask = [&](const std::vector<int>& of, int s) {
    matrix est(frames, std::vector<double>(nChan, 0.0));
    for (size_t k = 0; k < K; k++) {
      if (of[k] != s) continue;
      for (size_t f = 0; f < frames; f++)
        if (!mask[k][f].empty())
          for (size_t c = 0; c < nChan; c++)
            if (mask[k][f][c] > 0) est[f][c] = 1.0;
    }
    return est;
  };
  std::string scaleFree;  // the --target figures, printed after the rest
  char cell[64];
  if (!target.empty()) {
    std::snprintf(cell, sizeof cell, "\t%.3f\t%.3f", siSdr(clean, x), siSdr(clean, ref));
    scaleFree += cell;
  }
  for (size_t g = 0; g < groupings.size(); g++) {
    const std::vector<int>& of = groupings[g].of;
    // A contour's frame in the stream's pitch track.
    auto held = [&](size_t k, size_t f) {
      return lag[k][f] > 0 && static_cast<long>(f) >= groupings[g].first[k] &&
             static_cast<long>(f) <= groupings[g].last[k];
    };
    int numStreams = 0;
    for (int s : of) numStreams = std::max(numStreams, s + 1);
    if (g == 2) numStreams = 0;  // the oracle's other streams are not a grouping
    // Per stream: covered frames and off-target frames.
    int pick = -1;
    long bestCovered = -1, bestOff = 0, bestPitched = 0;
    for (int s = 0; s < std::max(numStreams, 1); s++) {
      long covered = 0, pitched = 0, pure = 0;
      for (size_t f = 0; f < frames; f++) {
        bool c5 = false;
        for (size_t k = 0; k < K; k++) {
          if (of[k] != s || !held(k, f)) continue;
          pitched++;
          pure += within(lag[k][f], truth[f], 0.2);
          c5 = c5 || within(lag[k][f], truth[f], 0.05);
        }
        covered += c5;
      }
      const long offTarget = pitched - pure;
      if (covered > bestCovered || (covered == bestCovered && offTarget < bestOff)) {
        pick = s, bestCovered = covered, bestOff = offTarget, bestPitched = pitched;
      }
    }
    const matrix est = streamMask(of, pick);
    const std::vector<double> out = resynthesize(x, est, gtP);
    if (!target.empty()) {
      const double siPick = siSdr(clean, out);
      double siBest = siPick;
      for (int s = 0; s < numStreams; s++)
        if (s != pick) siBest = std::max(siBest, siSdr(clean, resynthesize(x, streamMask(of, s), gtP)));
      std::snprintf(cell, sizeof cell, "\t%.3f\t%.3f", siPick, siBest);
      scaleFree += cell;
    }
    long hit = 0, fa = 0;
    for (size_t f = 0; f < frames; f++)
      for (size_t c = 0; c < nChan; c++)
        if (est[f][c] > 0) (ideal[f][c] > 0 ? hit : fa)++;
    auto share = [](long a, long b) { return b ? static_cast<double>(a) / b : 0.0; };
    std::printf("\t%ld\t%ld\t%ld\t%.4f\t%.4f\t%.3f\t%d", bestCovered, bestPitched,
                bestPitched - bestOff, share(hit, on), share(fa, off),
                snr(ref, out), g == 2 ? 1 : numStreams);
  }
  if (!target.empty()) {
    matrix voicedIdeal = ideal;
    for (size_t f = 0; f < frames; f++)
      if (!(truth[f] > 0)) std::fill(voicedIdeal[f].begin(), voicedIdeal[f].end(), 0.0);
    std::snprintf(cell, sizeof cell, "\t%.3f", siSdr(clean, resynthesize(x, voicedIdeal, gtP)));
    scaleFree += cell;
  }
  std::printf("%s\n", scaleFree.c_str());
  return 0;
}
