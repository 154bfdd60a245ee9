// The unvoiced segments next to a stream's voiced runs (see unvoicedParts.h).
#include "unvoicedParts.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "pipeline.h"
#include "separation.h"
#include "stream.h"

namespace {

// What one segment holds: the frames of all its units, and its units that no
// contour holds (its free part) with their energy.
struct segmentInfo {
  int label = 0;
  int first = -1, last = -1;           // frames of all its units
  double energy = 0;                   // of all its units
  int freeFirst = -1, freeLast = -1;   // frames of its free units
  double freeEnergy = 0, highEnergy = 0;
  std::vector<int> free;               // its free units, ascending
};

bool consistent(const unvoicedInput& in) {
  const size_t F = static_cast<size_t>(std::max(0, in.numFrame)), C = static_cast<size_t>(std::max(0, in.channels));
  if (in.numFrame < 0 || in.channels <= 0 || in.label.size() != F * C || in.energy.size() != F * C ||
      in.held.size() != F * C || in.centreHz.size() != C || in.voiced.size() != in.mask.size())
    return false;
  for (size_t k = 0; k < in.mask.size(); k++)
    if (in.mask[k].size() != F * C || in.voiced[k].size() != F) return false;
  return true;
}

// The segments of in, by label, with their middle frame in the own stretch.
std::vector<segmentInfo> segmentsOf(const unvoicedInput& in, const unvoicedRules& rules) {
  const int F = in.numFrame, C = in.channels;
  const int band = in.inBand > 0 ? std::min(in.inBand, C) : C;
  std::map<int, segmentInfo> byLabel;
  for (int f = 0; f < F; f++)
    for (int c = 0; c < C; c++) {
      const int u = f * C + c;
      const int n = in.label[u];
      if (n <= 0) continue;
      segmentInfo& s = byLabel[n];
      s.label = n;
      if (s.first < 0) s.first = f;
      s.last = f;
      const double e = in.energy[u];
      s.energy += e;
      if (in.held[u] || c >= band) continue;
      if (s.freeFirst < 0) s.freeFirst = f;
      s.freeLast = f;
      s.freeEnergy += e;
      if (in.centreHz[c] >= rules.highHz) s.highEnergy += e;
      s.free.push_back(u);
    }
  const int ownTo = in.ownTo < 0 ? F : in.ownTo;
  std::vector<segmentInfo> segments;
  for (auto& kv : byLabel) {
    segmentInfo& s = kv.second;
    const int mid = (s.first + s.last) / 2;
    if (mid < in.ownFrom || mid >= ownTo || s.free.empty()) continue;
    segments.push_back(std::move(s));
  }
  return segments;
}

// Where a segment borders one stream: the frames between them, and the
// stream's level over the run it borders.
struct border {
  bool found = false;
  int distance = 0;
  double level = 0;
};

// The mean energy per frame of stream k's mask over the frames from .. to
// (inclusive) of a voiced run.
double runLevel(const std::vector<double>& frameEnergy, int from, int to) {
  double e = 0;
  for (int f = from; f <= to; f++) e += frameEnergy[f];
  return e / (to - from + 1);
}

// The best border of segment s with stream k (whose mask energy per frame is
// frameEnergy): the closest onset it leads into or offset it follows, where
// its level fits the run's.
border borderOf(const unvoicedInput& in, const unvoicedRules& rules, const segmentInfo& s, size_t k,
                const std::vector<double>& frameEnergy) {
  const int F = in.numFrame;
  const std::vector<std::uint8_t>& v = in.voiced[k];
  const int a = s.freeFirst, b = s.freeLast;
  const double level = s.freeEnergy / (b - a + 1);
  const double below = std::pow(10.0, -rules.levelDb / 10), above = std::pow(10.0, rules.louderDb / 10);
  border best;
  auto consider = [&](int distance, double runE) {
    if (!(runE > 0) || level < runE * below || level > runE * above) return;
    if (!best.found || distance < best.distance || (distance == best.distance && runE > best.level)) {
      best.found = true;
      best.distance = distance;
      best.level = runE;
    }
  };
  // Onsets o the segment leads into: it starts before o, within the reach,
  // and ends within `near` of it.
  for (int o = std::max(0, b + 1 - rules.near); o <= std::min(F - 1, b + 1 + rules.near); o++) {
    if (!v[o] || (o > 0 && v[o - 1])) continue;
    if (a >= o || a < o - rules.reach) continue;
    int end = o;
    while (end + 1 < F && v[end + 1] && end + 1 < o + rules.levelFrames) end++;
    consider(std::abs(b + 1 - o), runLevel(frameEnergy, o, end));
  }
  // Offsets e the segment follows: it ends after e, within the reach, and
  // starts within `near` of it.
  for (int e = std::max(0, a - 1 - rules.near); e <= std::min(F - 1, a - 1 + rules.near); e++) {
    if (!v[e] || (e + 1 < F && v[e + 1])) continue;
    if (b <= e || b > e + rules.reach) continue;
    int from = e;
    while (from > 0 && v[from - 1] && from - 1 > e - rules.levelFrames) from--;
    consider(std::abs(a - 1 - e), runLevel(frameEnergy, from, e));
  }
  return best;
}

}  // namespace

std::vector<unvoicedJoin> unvoicedJoins(const unvoicedInput& in, const unvoicedRules& rules) {
  std::vector<unvoicedJoin> joins;
  if (!consistent(in) || in.mask.empty()) return joins;
  const int F = in.numFrame, C = in.channels;
  const size_t S = in.mask.size();
  // Each stream's mask energy per frame.
  std::vector<std::vector<double>> frameEnergy(S, std::vector<double>(F, 0.0));
  for (size_t k = 0; k < S; k++)
    for (int f = 0; f < F; f++) {
      double e = 0;
      for (int c = 0; c < C; c++)
        if (in.mask[k][f * C + c]) e += in.energy[f * C + c];
      frameEnergy[k][f] = e;
    }
  for (const segmentInfo& s : segmentsOf(in, rules)) {
    if (!(s.freeEnergy > 0) || s.freeEnergy < rules.freeShare * s.energy ||
        s.highEnergy < rules.highShare * s.freeEnergy)
      continue;
    int pick = -1;
    border chosen;
    for (size_t k = 0; k < S; k++) {
      const border d = borderOf(in, rules, s, k, frameEnergy[k]);
      if (!d.found) continue;
      // Most of its free energy where the stream has no pitch.
      double unvoicedE = 0;
      for (int u : s.free)
        if (!in.voiced[k][u / C]) unvoicedE += in.energy[u];
      if (unvoicedE < rules.unvoicedShare * s.freeEnergy) continue;
      if (pick < 0 || d.distance < chosen.distance || (d.distance == chosen.distance && d.level > chosen.level)) {
        pick = static_cast<int>(k);
        chosen = d;
      }
    }
    if (pick < 0) continue;
    const double level = s.freeEnergy / (s.freeLast - s.freeFirst + 1);
    joins.push_back({s.label, pick, chosen.distance, level, chosen.level, s.highEnergy / s.freeEnergy, s.free});
  }
  return joins;
}

void addUnvoicedJoins(const std::vector<unvoicedJoin>& joins, std::vector<std::vector<std::uint8_t>>& mask) {
  for (const unvoicedJoin& j : joins) {
    if (j.stream < 0 || static_cast<size_t>(j.stream) >= mask.size()) continue;
    std::vector<std::uint8_t>& m = mask[j.stream];
    for (int u : j.units)
      if (u >= 0 && static_cast<size_t>(u) < m.size()) m[u] = 1;
  }
}

unvoicedInput blockUnvoicedInput(const std::vector<std::vector<int>>& labels, const streamInput& in,
                                 const streamSet& s, const std::vector<double>& centreHz, int inBand,
                                 int ownFrom, int ownTo) {
  unvoicedInput u;
  const int F = static_cast<int>(in.energy.size()), C = static_cast<int>(centreHz.size());
  u.numFrame = F;
  u.channels = C;
  u.inBand = inBand;
  u.centreHz = centreHz;
  u.ownFrom = ownFrom;
  u.ownTo = ownTo;
  const size_t units = static_cast<size_t>(F) * C;
  u.label.assign(units, 0);
  u.energy.assign(units, 0.0);
  u.held.assign(units, 0);
  for (int f = 0; f < F; f++)
    for (int c = 0; c < C; c++) {
      const size_t i = static_cast<size_t>(f) * C + c;
      if (c < static_cast<int>(labels.size()) && f < static_cast<int>(labels[c].size())) u.label[i] = labels[c][f];
      if (c < static_cast<int>(in.energy[f].size())) u.energy[i] = in.energy[f][c];
    }
  for (const auto& m : in.mask)
    for (int f = 0; f < std::min<int>(F, static_cast<int>(m.size())); f++)
      for (int c = 0; c < std::min<int>(C, static_cast<int>(m[f].size())); c++)
        if (m[f][c] > 0) u.held[static_cast<size_t>(f) * C + c] = 1;
  u.mask.assign(s.numStreams, std::vector<std::uint8_t>(units, 0));
  u.voiced.assign(s.numStreams, std::vector<std::uint8_t>(F, 0));
  for (int k = 0; k < s.numStreams; k++) {
    for (int f = 0; f < std::min<int>(F, static_cast<int>(s.mask[k].size())); f++)
      for (int c = 0; c < std::min<int>(C, static_cast<int>(s.mask[k][f].size())); c++)
        if (s.mask[k][f][c] > 0) u.mask[k][static_cast<size_t>(f) * C + c] = 1;
    for (int f = 0; f < std::min<int>(F, static_cast<int>(s.lag[k].size())); f++)
      if (s.lag[k][f] > 0) u.voiced[k][f] = 1;
  }
  return u;
}

blockSegments blockSegmentsOf(const analysisRun& r) {
  blockSegments segs;
  segs.labels = r.TSeg->seg;
  for (int c = 0; c < unitChannels; c++) segs.centreHz.push_back(r.bank->gf[c]->cf);
  return segs;
}

void joinUnvoiced(const blockSegments& segs, const streamInput& in, const streamSet& s,
                  const std::vector<int>& toGlobal, const blockSpan& span, bool single, double bandHz,
                  separation& out) {
  const unvoicedInput u = blockUnvoicedInput(segs.labels, in, s, segs.centreHz, bandChannels(bandHz),
                                             single ? 0 : span.ownFrom - span.start,
                                             single ? -1 : span.ownTo - span.start);
  const size_t base = static_cast<size_t>(span.start) * unitChannels;
  for (const unvoicedJoin& j : unvoicedJoins(u)) {
    std::vector<std::uint8_t>& m = out.streamMask[toGlobal[j.stream]];
    for (int unit : j.units)
      if (base + unit < m.size()) m[base + unit] = 1;
  }
}
