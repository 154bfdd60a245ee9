// The tracked pitch range and the warnings of voices at its edges.
#include "pitchRange.h"

#include <cmath>
#include <cstdio>

namespace {

// The shares and counts from which a voice counts as running at an edge.
const double edgeShare = 0.2;
const int edgeFrames = 10;

std::string hz(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f Hz", v);
  return buf;
}

std::string percent(int part, int whole) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f %%", 100.0 * part / whole);
  return buf;
}

bool atEdge(int part, int whole) { return part >= edgeFrames && part >= edgeShare * whole; }

}  // namespace

trackedPitch trackedPitchRange() {
  // As voicedMask sets its search range (integer division) and checks it.
  const int minPitch = analysisRate / 400, maxPitch = analysisRate / 70;
  const double lo = 1.1 * minPitch, hi = 0.9 * maxPitch;
  trackedPitch t;
  t.shortestLag = static_cast<int>(std::ceil(lo));
  if (t.shortestLag < lo) t.shortestLag++;
  t.longestLag = static_cast<int>(std::floor(hi));
  t.highestHz = analysisRate / static_cast<double>(t.shortestLag);
  t.lowestHz = analysisRate / static_cast<double>(t.longestLag);
  t.topEdgeLag = static_cast<int>(std::floor(t.shortestLag / 0.95));
  t.bottomEdgeLag = static_cast<int>(std::ceil(t.longestLag / 1.05));
  return t;
}

std::vector<std::string> pitchRangeWarnings(const separation& sep, const std::vector<std::vector<int>>& tracks) {
  const trackedPitch r = trackedPitchRange();
  const std::string above = "pitch above the range: voices over " + hz(r.highestHz) + " are not tracked";
  const std::string below = "pitch below the range: voices under " + hz(r.lowestHz) + " are not tracked";
  std::vector<std::string> out;
  for (size_t s = 0; s < tracks.size(); s++) {
    int voiced = 0, top = 0, bottom = 0;
    for (int lag : tracks[s]) {
      if (lag <= 0) continue;
      voiced++;
      if (lag <= r.topEdgeLag) top++;
      if (lag >= r.bottomEdgeLag) bottom++;
    }
    const std::string name = "stream " + std::to_string(s) + ": ";
    if (atEdge(top, voiced))
      out.push_back(name + above + " (" + percent(top, voiced) + " of its voiced frames lie within 5 % of " +
                    hz(r.highestHz) + ")");
    if (atEdge(bottom, voiced))
      out.push_back(name + below + " (" + percent(bottom, voiced) + " of its voiced frames lie within 5 % of " +
                    hz(r.lowestHz) + ")");
  }
  // Every frame with a pitch: of a contour kept (in a stream or not) or dropped.
  const int F = sep.numFrame;
  std::vector<unsigned char> pitched(F, 0);
  for (const contourInfo& c : sep.contours)
    for (size_t i = 0; i < c.lag.size(); i++) {
      const int f = c.first + static_cast<int>(i);
      if (c.lag[i] > 0 && f >= 0 && f < F) pitched[f] = 1;
    }
  int any = 0, droppedTop = 0, droppedBottom = 0;
  for (int f = 0; f < F; f++) {
    const bool a = f < static_cast<int>(sep.droppedAbove.size()) && sep.droppedAbove[f];
    const bool b = f < static_cast<int>(sep.droppedBelow.size()) && sep.droppedBelow[f];
    // Beyond both limits in one frame: a low voice, whose single harmonics
    // give contours at short lags too. Above the range only where no kept
    // contour has a pitch: a tracked voice's harmonics and octave errors
    // give short-lag contours beside it all the time, and those are no voice
    // of their own.
    droppedTop += a && !b && !pitched[f];
    droppedBottom += b;
    any += pitched[f] || a || b;
  }
  // Beside the voices it tracks, the analysis drops contours beyond the range
  // all the time (octave errors of a voice, tones and sirens of the
  // background), so only a recording in which no voice was found at all is
  // taken for one whose voice lies beyond the range.
  if (!tracks.empty()) return out;
  if (atEdge(droppedTop, any))
    out.push_back(above + " (contours over " + hz(r.highestHz) + " were dropped in " + percent(droppedTop, any) +
                  " of the frames with a pitch)");
  if (atEdge(droppedBottom, any))
    out.push_back(below + " (contours under " + hz(r.lowestHz) + " were dropped in " +
                  percent(droppedBottom, any) + " of the frames with a pitch)");
  return out;
}
