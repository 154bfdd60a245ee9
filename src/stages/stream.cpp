#include "stream.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace {

// Cepstral coefficients 1..numCep of a mask's log spectrum describe its shape
// (coefficient 0, the level, is left out: loudness says little about a voice).
const int numCep = 8;

// The talker model: the log-odds that a contour is the voice of a stream,
// a logistic regression on how the contour compares with the stream's model:
// its distance in log lag beyond the stream's spread and in all, its level
// against the stream's in dB, and the distance of its spectral shape (the
// cepstra of its mask). Fitted on the contours of mixtures of recorded
// talkers of the training split by scripts/data/talker.py, which prints this
// table. (Features of the contour alone, such as its mask's share or its
// length, tell a voice from noise but not one voice from another; with them
// the model took the other talker's contours into a stream.)
const int talkerFeatures = 4;
const double talkerWeights[talkerFeatures + 1] = {
    -3.92279,   // beyond
    -2.50006,   // distance
    0.124128,   // levelDiff
    -0.645695,  // cepDistance
    2.91342};   // bias

// The voice model: the log-odds that a contour is a voice rather than a
// musical note, a tone, a siren or noise, from the contour alone. A voice's
// pitch keeps moving and curving, a note holds one lag and then steps, and
// their masks differ in share and spectral shape. (Not in level: a voice is
// a voice at any loudness, and a part of a recording analysed on its own
// would judge its quiet talkers apart from the whole.) Fitted on the
// contours of mixtures of recorded talkers of the training split (a voice:
// the target's; not a voice: the contours of mixtures without one) by
// scripts/data/voice.py, which prints this table.
const int voiceFeatures = 15;
const double voiceWeights[voiceFeatures + 1] = {
    -0.948311,   // logFrames
    3.01551,     // share
    6.14313,     // span
    0.0208147,   // flatness
    -8.25283,    // roughness
    -0.918755,   // runs5
    -1.05962,    // runs8
    -1.37151,    // longestRun
    -8.78408,    // curvature
    1.09787,     // cep1
    -0.623488,   // cep2
    0.60212,     // cep3
    -0.749706,   // cep4
    0.153065,    // cep5
    -0.189625,   // cep6
    0.609647};   // bias

// The stream voice model: the log-odds that a whole stream is a voice rather
// than an instrument, a tone, a siren or a ring. It reads the voice model's
// odds of its contours (their mean and least over their frames, and the share
// of its frames in contours that model finds unlike a voice) beside the shape
// of the stream itself: a voice is many contours whose pitch ranges widely
// and glides, a played melody or a siren a few that hold or repeat their
// pitch; and a voice's mask spans many channels and holds most of its frames'
// energy. (Level is left out, as in the voice model.) Fitted on the streams
// of the same mixtures, grouped with this test off (a voice: a stream that
// follows the target; not a voice: a stream of a mixture without one) by
// scripts/data/streamVoice.py, which prints this table.
const int streamVoiceFeatures = 10;
const double streamVoiceWeights[streamVoiceFeatures + 1] = {
    1.13682,     // meanOdds
    -0.449996,   // minOdds
    -1.90939,    // unlikeShare
    -0.654954,   // logFrames
    0.607577,    // logContours
    7.21034,     // spread
    -0.659354,   // span
    1.89424,     // flatness
    0.0849191,   // channels
    0.624963,    // share
    -0.465338};  // bias

// One contour as the grouping sees it. Lags are taken as natural logarithms
// (log lag = -log f0 + constant), so differences are relative.
struct contourInfo {
  int index = 0;                 // position in the input
  std::vector<int> frames;       // frames with a pitch, ascending
  std::vector<double> logLag;    // log lag of each of them
  int first = 0, last = -1;      // first and last pitched frame
  // The frames the stream's pitch track takes from it: frames[heldFrom] to
  // frames[heldTo - 1], its weak ends left out.
  int heldFrom = 0, heldTo = 0;
  double mean = 0;               // mean log lag
  double head = 0, tail = 0;     // mean log lag of its first and last (up to) 3 held frames
  double roughness = 0;          // mean |log-lag step| between neighbouring frames
  double maskEnergy = 0;         // energy of its mask units in its pitched frames
  double share = 0;              // maskEnergy over all the energy of those frames
  double level = 0;              // dB: its mean frame mask energy against the loudest frame
  double span = 0;               // the range of its log lags, most less least
  // Pitch motion: the share of neighbouring frame pairs at one lag, the
  // shares of its frames in runs of one lag of 5 and of 8 frames or more and
  // in its longest run, and the mean |second difference| of the log lag over
  // three neighbouring frames.
  double flatness = 1, runs5 = 0, runs8 = 0, longestRun = 0, curvature = 0;
  std::vector<double> cep;       // spectral shape of its mask
};

bool inMask(const std::vector<std::vector<int>>& m, int f, int c) {
  return !m[f].empty() && m[f][c] > 0;
}

// The shape of a contour's mask: mean energy per channel over its mask units
// in its pitched frames, on a log scale with a floor 30 dB below the strongest
// channel (channels the mask never reaches sit at the floor), as cepstral
// coefficients.
std::vector<double> maskCepstrum(const std::vector<double>& perChannel) {
  const int C = static_cast<int>(perChannel.size());
  std::vector<double> cep(numCep, 0.0);
  double top = 0;
  for (double v : perChannel) top = std::max(top, v);
  if (top <= 0 || C == 0) return cep;
  std::vector<double> logSpec(C);
  for (int c = 0; c < C; c++) logSpec[c] = std::log(perChannel[c] + 1e-3 * top);
  const double pi = 3.141592653589793;
  for (int j = 1; j <= numCep; j++) {
    double s = 0;
    for (int c = 0; c < C; c++) s += logSpec[c] * std::cos(pi * j * (c + 0.5) / C);
    cep[j - 1] = 2.0 * s / C;
  }
  return cep;
}

// The median of v (the mean of the middle two for an even count); v is reordered.
double median(std::vector<double>& v) {
  const size_t h = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + h, v.end());
  const double upper = v[h];
  if (v.size() % 2) return upper;
  return 0.5 * (upper + *std::max_element(v.begin(), v.begin() + h));
}

[[noreturn]] void refuse(const std::string& what) {
  throw std::invalid_argument("stream grouping: " + what);
}

std::string num(size_t v) { return std::to_string(v); }

// Checks the shapes of the input; returns the channel count.
int checkInput(const streamInput& in) {
  const size_t K = in.lag.size(), F = in.energy.size();
  if (in.mask.size() != K) refuse(num(K) + " pitch tracks but " + num(in.mask.size()) + " masks");
  const size_t C = F ? in.energy[0].size() : 0;
  for (size_t f = 0; f < F; f++) {
    if (in.energy[f].size() != C)
      refuse("energy frame " + num(f) + " holds " + num(in.energy[f].size()) + " values, not " +
             num(C));
    for (double e : in.energy[f])
      if (!(std::isfinite(e) && e >= 0))
        refuse("energy frame " + num(f) + " holds a negative or non-finite value");
  }
  for (size_t k = 0; k < K; k++) {
    if (in.lag[k].size() != F)
      refuse("contour " + num(k) + " has " + num(in.lag[k].size()) + " frames, not " + num(F));
    if (in.mask[k].size() != F)
      refuse("the mask of contour " + num(k) + " has " + num(in.mask[k].size()) +
             " frames, not " + num(F));
    for (size_t f = 0; f < F; f++) {
      if (!(std::isfinite(in.lag[k][f]) && in.lag[k][f] >= 0))
        refuse("contour " + num(k) + " has a negative or non-finite lag in frame " + num(f));
      if (!in.mask[k][f].empty() && in.mask[k][f].size() != C)
        refuse("the mask of contour " + num(k) + ", frame " + num(f) + ", holds " +
               num(in.mask[k][f].size()) + " values, not " + num(C));
    }
  }
  return static_cast<int>(C);
}

// weakFrame: the share of the contour's median frame mask energy below which
// an end frame is weak evidence and is left out of the stream's track; an end
// frame whose mask energy lies under endBelow (an energy, from the loudest
// frame) is left out too: the voice has faded there.
contourInfo describe(const streamInput& in, int k, int C, double weakFrame, double loudest,
                     double endBelow) {
  contourInfo d;
  d.index = k;
  const std::vector<double>& lag = in.lag[k];
  const std::vector<std::vector<int>>& m = in.mask[k];
  std::vector<double> perChannel(C, 0.0), frameEnergy;
  double all = 0;
  for (size_t f = 0; f < lag.size(); f++) {
    if (lag[f] <= 0) continue;
    d.frames.push_back(static_cast<int>(f));
    d.logLag.push_back(std::log(lag[f]));
    double inMaskEnergy = 0;
    for (int c = 0; c < C; c++) {
      const double e = in.energy[f][c];
      all += e;
      if (inMask(m, static_cast<int>(f), c)) perChannel[c] += e, inMaskEnergy += e;
    }
    frameEnergy.push_back(inMaskEnergy);
  }
  const int n = static_cast<int>(d.frames.size());
  if (n == 0) return d;
  d.first = d.frames.front();
  d.last = d.frames.back();
  // The weak ends: at an onset or offset the mask holds few units and little
  // energy, and the pitch there often follows the other source or the noise.
  // They stay in the contour (its frames and mask) but not in the track.
  std::vector<double> sortedEnergy = frameEnergy;
  const double weakBelow = std::max(weakFrame * median(sortedEnergy), endBelow);
  d.heldFrom = 0;
  d.heldTo = n;
  while (d.heldFrom < n && frameEnergy[d.heldFrom] < weakBelow) d.heldFrom++;
  while (d.heldTo > d.heldFrom && frameEnergy[d.heldTo - 1] < weakBelow) d.heldTo--;
  if (d.heldFrom == d.heldTo) d.heldFrom = 0, d.heldTo = n;  // no frame stands out: keep all
  d.mean = std::accumulate(d.logLag.begin(), d.logLag.end(), 0.0) / n;
  const int held = d.heldTo - d.heldFrom;
  const int ends = std::min(3, held);
  for (int i = 0; i < ends; i++) {
    d.head += d.logLag[d.heldFrom + i] / ends;
    d.tail += d.logLag[d.heldTo - 1 - i] / ends;
  }
  double steps = 0;
  int stepCount = 0;
  for (int i = 1; i < n; i++) {
    if (d.frames[i] != d.frames[i - 1] + 1) continue;
    steps += std::fabs(d.logLag[i] - d.logLag[i - 1]);
    stepCount++;
  }
  d.roughness = stepCount ? steps / stepCount : 0.0;
  // Runs of one lag over neighbouring frames (a gap ends a run).
  int same = 0, run = 1, runs5 = 0, runs8 = 0, longest = 0;
  for (int i = 1; i <= n; i++) {
    if (i < n && d.frames[i] == d.frames[i - 1] + 1 && lag[d.frames[i]] == lag[d.frames[i - 1]]) {
      same++;
      run++;
      continue;
    }
    if (run >= 5) runs5 += run;
    if (run >= 8) runs8 += run;
    longest = std::max(longest, run);
    run = 1;
  }
  double bends = 0;
  int bendCount = 0;
  for (int i = 2; i < n; i++) {
    if (d.frames[i] != d.frames[i - 1] + 1 || d.frames[i - 1] != d.frames[i - 2] + 1) continue;
    bends += std::fabs(d.logLag[i] - 2.0 * d.logLag[i - 1] + d.logLag[i - 2]);
    bendCount++;
  }
  d.flatness = stepCount ? static_cast<double>(same) / stepCount : 1.0;
  d.runs5 = static_cast<double>(runs5) / n;
  d.runs8 = static_cast<double>(runs8) / n;
  d.longestRun = static_cast<double>(longest) / n;
  d.curvature = bendCount ? bends / bendCount : 0.0;
  const auto range = std::minmax_element(d.logLag.begin(), d.logLag.end());
  d.span = *range.second - *range.first;
  d.maskEnergy = std::accumulate(perChannel.begin(), perChannel.end(), 0.0);
  d.level = loudest > 0 && d.maskEnergy > 0 ? 10.0 * std::log10(d.maskEnergy / n / loudest) : -300.0;
  d.share = all > 0 ? d.maskEnergy / all : 0.0;
  for (double& v : perChannel) v /= n;
  d.cep = maskCepstrum(perChannel);
  return d;
}

// The voice model's log-odds for a contour.
double voiceOdds(const contourInfo& d) {
  const double x[voiceFeatures] = {std::log(static_cast<double>(d.frames.size())),
                                   d.share, d.span, d.flatness, d.roughness, d.runs5, d.runs8,
                                   d.longestRun, d.curvature, d.cep[0], d.cep[1],
                                   d.cep[2], d.cep[3], d.cep[4], d.cep[5]};
  double z = voiceWeights[voiceFeatures];
  for (int j = 0; j < voiceFeatures; j++) z += voiceWeights[j] * x[j];
  return z;
}

// The value at share q of the sorted values v, read between neighbours.
double quantile(const std::vector<double>& v, double q) {
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  if (lo + 1 >= v.size()) return v.back();
  return v[lo] + (at - static_cast<double>(lo)) * (v[lo + 1] - v[lo]);
}

// The stream voice model's log-odds for a stream of the given contours
// (members[j] with its voice odds odds[j]), over its pitch track and the
// union of their masks.
double streamVoiceOdds(const std::vector<const contourInfo*>& members,
                       const std::vector<double>& odds, const std::vector<double>& track,
                       const streamInput& in, int C) {
  const size_t F = in.energy.size();
  std::vector<std::vector<char>> held(F, std::vector<char>(C, 0));
  for (const contourInfo* d : members)
    for (size_t f = 0; f < F; f++)
      for (int c = 0; c < C; c++)
        if (inMask(in.mask[d->index], static_cast<int>(f), c)) held[f][c] = 1;
  std::vector<double> logs;
  double inMaskEnergy = 0, all = 0, channels = 0;
  int pairs = 0, same = 0;
  for (size_t f = 0; f < F; f++) {
    if (track[f] <= 0) continue;
    logs.push_back(std::log(track[f]));
    for (int c = 0; c < C; c++) {
      all += in.energy[f][c];
      if (held[f][c]) inMaskEnergy += in.energy[f][c], channels += 1;
    }
    if (f > 0 && track[f - 1] > 0) pairs++, same += track[f] == track[f - 1];
  }
  const double n = static_cast<double>(logs.size());
  if (logs.empty()) return -1e9;
  double weight = 0, sum = 0, unlike = 0, least = odds[0];
  for (size_t j = 0; j < members.size(); j++) {
    const double w = static_cast<double>(members[j]->frames.size());
    weight += w;
    sum += w * odds[j];
    if (odds[j] < 0) unlike += w;
    least = std::min(least, odds[j]);
  }
  std::vector<double> sortedLogs = logs;
  std::sort(sortedLogs.begin(), sortedLogs.end());
  const double mid = median(logs);
  std::vector<double> deviation;
  for (double l : sortedLogs) deviation.push_back(std::fabs(l - mid));
  const double x[streamVoiceFeatures] = {
      sum / weight, least, unlike / weight, std::log(n),
      std::log(static_cast<double>(members.size())), 1.4826 * median(deviation),
      quantile(sortedLogs, 0.95) - quantile(sortedLogs, 0.05),
      pairs ? static_cast<double>(same) / pairs : 1.0, channels / n,
      all > 0 ? inMaskEnergy / all : 0.0};
  double z = streamVoiceWeights[streamVoiceFeatures];
  for (int j = 0; j < streamVoiceFeatures; j++) z += streamVoiceWeights[j] * x[j];
  return z;
}

// A canonical order of the contours that does not depend on their input order:
// by first frame, last frame, then the lag track and the mask energy.
bool canonicalBefore(const contourInfo& a, const contourInfo& b, const streamInput& in) {
  if (a.first != b.first) return a.first < b.first;
  if (a.last != b.last) return a.last < b.last;
  const std::vector<double>& la = in.lag[a.index];
  const std::vector<double>& lb = in.lag[b.index];
  if (la != lb) return std::lexicographical_compare(la.begin(), la.end(), lb.begin(), lb.end());
  if (a.maskEnergy != b.maskEnergy) return a.maskEnergy < b.maskEnergy;
  return a.index < b.index;
}

// Is contour a a shadow of contour b: running beside it, in most of its own
// frames, at a multiple or fraction of b's lag (or at b's lag: a duplicate),
// with less mask energy there and a mask made at least half of b's units? (A
// second voice an octave away holds units of its own.)
bool shadows(const contourInfo& a, const contourInfo& b, const streamInput& in, int C,
             double tolerance) {
  if (a.last < b.first || b.last < a.first) return false;
  const std::vector<double>& lb = in.lag[b.index];
  static const double ratios[] = {2.0, 3.0, 0.5, 1.0 / 3.0, 1.0};
  int overlap = 0;
  int matched[5] = {0, 0, 0, 0, 0};
  double energyA = 0, energyB = 0;
  long unitsA = 0, sharedUnits = 0;
  for (size_t i = 0; i < a.frames.size(); i++) {
    const int f = a.frames[i];
    if (lb[f] <= 0) continue;
    overlap++;
    const double r = in.lag[a.index][f] / lb[f];
    for (int j = 0; j < 5; j++)
      if (std::fabs(r / ratios[j] - 1.0) <= tolerance) matched[j]++;
    for (int c = 0; c < C; c++) {
      const double e = in.energy[f][c];
      const bool inA = inMask(in.mask[a.index], f, c), inB = inMask(in.mask[b.index], f, c);
      if (inA) energyA += e, unitsA++;
      if (inB) energyB += e;
      sharedUnits += inA && inB;
    }
  }
  if (2 * overlap < static_cast<int>(a.frames.size())) return false;
  const int best = *std::max_element(matched, matched + 5);
  return 10 * best >= 6 * overlap && energyA < energyB && 2 * sharedUnits >= unitsA;
}

}  // namespace

streamSet groupStreams(const streamInput& in, const streamOptions& options) {
  const streamOptions& o = options;
  const int C = checkInput(in);
  const int K = static_cast<int>(in.lag.size());
  const int F = static_cast<int>(in.energy.size());

  std::vector<contourInfo> all;
  all.reserve(K);
  // The loudest frame: the reference of every level (the caller's, when it
  // analyses a recording in pieces, so that every piece is measured alike).
  double loudest = o.loudest;
  if (!(loudest > 0))
    for (const std::vector<double>& row : in.energy)
      loudest = std::max(loudest, std::accumulate(row.begin(), row.end(), 0.0));
  const double endBelow = o.endLevel < 0 ? loudest * std::pow(10.0, o.endLevel / 10.0) : 0.0;
  for (int k = 0; k < K; k++) all.push_back(describe(in, k, C, o.weakFrame, loudest, endBelow));
  std::vector<contourInfo> sorted = all;
  std::sort(sorted.begin(), sorted.end(), [&](const contourInfo& a, const contourInfo& b) {
    return canonicalBefore(a, b, in);
  });

  // Step 2: contours that follow no source. Every test looks at the contours
  // as given, so the verdicts do not depend on the order they are made in.
  std::vector<char> voiced(K, 0);
  for (int i = 0; i < K; i++) {
    const contourInfo& d = sorted[i];
    const int n = static_cast<int>(d.frames.size());
    const bool tone = n >= o.toneFrames && d.span < o.toneSpan;
    voiced[i] = n >= o.minFrames && d.share >= o.minShare && d.roughness <= o.maxRoughness && !tone;
  }
  std::vector<char> shadow(K, 0);
  for (int i = 0; i < K; i++) {
    if (!voiced[i]) continue;
    for (int j = 0; j < K && !shadow[i]; j++)
      if (j != i && sorted[j].maskEnergy > 0 &&
          shadows(sorted[i], sorted[j], in, C, o.shadowTolerance))
        shadow[i] = 1;
  }
  for (int i = 0; i < K; i++)
    if (shadow[i]) voiced[i] = 0;

  // Step 3: streams as chains of contours, the best chain first. A chain is a
  // sequence of contours each starting after the one before it ends; its
  // value is the sum of its contours' values less the cost of each step from
  // one contour to the next. The best chain of the contours not yet taken is
  // found by dynamic programming over the canonical order (a contour's
  // predecessors all start before it); it becomes a stream, and the search
  // runs again on the rest. A contour's value is its frame count, reduced
  // (from the second pass on) by its distance from the model of the chain
  // found in the pass before: the chain's median log lag and spread, and its
  // mean spectral shape (weighted by spectrumWeight).
  auto cepDistance = [&](const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0;
    for (int j = 0; j < numCep; j++) d += (a[j] - b[j]) * (a[j] - b[j]);
    return std::sqrt(d) / o.spectrumScale;
  };
  // The cost of the step from contour i to contour j (j starting after i ends).
  double jumpWeight = 1.0;  // of the jump cost; lighter in the fill search
  auto stepCost = [&](int i, int j) {
    const contourInfo& a = sorted[i];
    const contourInfo& b = sorted[j];
    const double jump = std::fabs(b.head - a.tail) / o.jumpScale;
    const double gap = static_cast<double>(b.first - a.last) / o.gapScale;
    return jumpWeight * o.jumpCost * jump * jump / (1.0 + gap);
  };
  // A stream's model: the median log lag of its frames, their spread (the
  // median distance from it, scaled to a standard deviation), which a stray
  // contour in the chain moves little, and its mean spectral shape.
  struct model {
    double mean = 0, spread = 0;
    double level = 0;  // dB, the median over its frames of its contours' levels
    std::vector<double> cep = std::vector<double>(numCep, 0.0);
  };
  auto fit = [&](const std::vector<int>& chain) {
    model m;
    std::vector<double> logs;
    for (int i : chain) logs.insert(logs.end(), sorted[i].logLag.begin(), sorted[i].logLag.end());
    const double n = static_cast<double>(logs.size());
    for (int i : chain)
      for (int j = 0; j < numCep; j++)
        m.cep[j] += sorted[i].cep[j] * static_cast<double>(sorted[i].frames.size()) / n;
    m.mean = median(logs);
    for (double& l : logs) l = std::fabs(l - m.mean);
    m.spread = 1.4826 * median(logs);
    std::vector<double> levels;
    for (int i : chain) levels.insert(levels.end(), sorted[i].frames.size(), sorted[i].level);
    m.level = median(levels);
    return m;
  };
  // How far contour i lies from a stream's model, 1 voiding its value.
  double rangeWeight = 1.0;  // of the pitch scale; looser in the fill search
  auto talkerOdds = [&](int i, const model& m) {
    const contourInfo& d = sorted[i];
    const double apart = std::fabs(d.mean - m.mean);
    double cep = 0;
    for (int j = 0; j < numCep; j++) cep += (d.cep[j] - m.cep[j]) * (d.cep[j] - m.cep[j]);
    const double x[talkerFeatures] = {std::max(0.0, apart - m.spread), apart, d.level - m.level,
                                      std::sqrt(cep)};
    double z = talkerWeights[talkerFeatures];
    for (int j = 0; j < talkerFeatures; j++) z += talkerWeights[j] * x[j];
    return z;
  };
  // How far contour i lies from a stream's model, 1 voiding its value: by
  // the talker model, its log-odds below talkerBias over talkerScale; without
  // it, its distance in pitch beyond the stream's spread over pitchScale.
  auto distance = [&](int i, const model& m) {
    const contourInfo& d = sorted[i];
    const double spectrum = o.spectrumWeight * cepDistance(d.cep, m.cep);
    if (o.talkerScale > 0)
      return std::max(0.0, o.talkerBias - talkerOdds(i, m)) / (o.talkerScale * rangeWeight) + spectrum;
    const double beyond = std::max(0.0, std::fabs(d.mean - m.mean) - o.spreadShare * m.spread);
    return beyond / (o.pitchScale * rangeWeight) + spectrum;
  };
  std::vector<double> value(K), best(K);
  std::vector<int> from(K);
  // What contour i is worth to a stream of model m (no distance when m is null).
  auto worth = [&](int i, const model* m) {
    const contourInfo& d = sorted[i];
    const double cost = m ? distance(i, *m) : 0.0;
    const double strength = o.shareRef > 0 ? std::min(1.0, d.share / o.shareRef) : 1.0;
    return static_cast<double>(d.frames.size()) * (strength - cost);
  };
  // The best chain of the contours open to it, each worth worth(i, m) less
  // its price (what taking it costs another stream; none when price is null).
  auto bestChain = [&](const std::vector<char>& open, const model* m,
                       const std::vector<double>* price = nullptr) {
    for (int i = 0; i < K; i++)
      if (open[i]) value[i] = worth(i, m) - (price ? (*price)[i] : 0.0);
    int end = -1;
    for (int j = 0; j < K; j++) {
      if (!open[j]) continue;
      best[j] = value[j];
      from[j] = -1;
      for (int i = 0; i < j; i++) {
        if (!open[i] || sorted[i].last >= sorted[j].first || best[i] <= 0) continue;
        const double v = best[i] - stepCost(i, j) + value[j];
        if (v > best[j]) best[j] = v, from[j] = i;
      }
      if (best[j] > 0 && (end < 0 || best[j] > best[end])) end = j;
    }
    std::vector<int> chain;
    for (int j = end; j >= 0; j = from[j]) chain.push_back(j);
    std::reverse(chain.begin(), chain.end());
    return chain;
  };
  auto framesOf = [&](const std::vector<int>& chain) {
    int n = 0;
    for (int i : chain) n += static_cast<int>(sorted[i].frames.size());
    return n;
  };
  // The mean of odds(i) over a chain's contours, each weighted by its frames.
  auto meanOdds = [&](const std::vector<int>& chain, const auto& odds) {
    double sum = 0, frames = 0;
    for (int i : chain) {
      const double n = static_cast<double>(sorted[i].frames.size());
      sum += n * odds(i);
      frames += n;
    }
    return frames > 0 ? sum / frames : 0.0;
  };
  // The voice model's log-odds of each contour, and their mean over a chain.
  std::vector<double> voice(K);
  for (int i = 0; i < K; i++) voice[i] = voiceOdds(sorted[i]);
  auto chainOdds = [&](const std::vector<int>& chain) {
    return meanOdds(chain, [&](int i) { return voice[i]; });
  };
  // Is a chain long enough to be a source? The first stream may be shorter
  // when it sounds clearly like a voice: a short utterance is a voice, and a
  // short stretch of a low voice's harmonic is not.
  auto longEnough = [&](const std::vector<int>& chain, bool first) {
    const int n = framesOf(chain);
    return n >= o.minStreamFrames ||
           (first && n >= o.firstStreamFrames && chainOdds(chain) >= o.shortOdds);
  };
  // First round: chains one after the other, each refined over the passes
  // with the model of the pass before.
  std::vector<char> open = voiced;
  std::vector<std::vector<int>> chains;
  std::vector<model> models;
  // Duplicate streams: the pitch stage may follow one voice with two sets of
  // contours at the same lag, offset in time, and the second set forms a
  // stream of its own. A stream that shares a fifth of its frames or more
  // with a stronger one (taken earlier) and runs at that one's lag in 70 % of
  // the shared frames is such a copy (the copies drift apart near their ends,
  // so not all of them agree); its contours join the residual, where the
  // searches below may give the stronger stream those that fill its pauses.
  // Two talkers of one pitch range meet at one lag now and then, not
  // throughout.
  auto trackOf = [&](const std::vector<int>& chain) {
    std::vector<double> track(F, 0.0);
    for (int i : chain) {
      const std::vector<double>& l = in.lag[sorted[i].index];
      for (int f : sorted[i].frames) track[f] = l[f];
    }
    return track;
  };
  // Is the chain of track t (own pitched frames) a copy of the one of track s:
  // at its lag, or, with octaves, at half of it (the pitch stage followed the
  // voice's second harmonic for a while)? A weaker source at twice the lag
  // is no such error: a voice an octave below a tone is a voice.
  auto isCopy = [&](const std::vector<double>& t, int own, const std::vector<double>& s, bool octaves) {
    int shared = 0, same = 0, half = 0;
    for (int f = 0; f < F; f++) {
      if (t[f] <= 0 || s[f] <= 0) continue;
      shared++;
      same += std::fabs(t[f] / s[f] - 1.0) <= o.shadowTolerance;
      half += std::fabs(2.0 * t[f] / s[f] - 1.0) <= o.shadowTolerance;
    }
    const int most = octaves ? std::max(same, half) : same;
    return shared > 0 && 10 * shared >= 2 * own && 10 * most >= 7 * shared;
  };
  while (o.streams == 0 || static_cast<int>(chains.size()) < o.streams) {
    std::vector<int> chain;
    model m;
    for (int pass = 0; pass < o.passes; pass++) {
      chain = bestChain(open, pass > 0 ? &m : nullptr);
      if (chain.empty()) break;
      m = fit(chain);
    }
    if (chain.empty() || (o.streams == 0 && !longEnough(chain, chains.empty()))) break;
    for (int i : chain) open[i] = 0;
    // With the count fixed, a copy of a stream taken before is not one of
    // the streams wanted (they are that many sources): its contours stay in
    // the residual and the search goes on.
    if (o.streams > 0) {
      const std::vector<double> track = trackOf(chain);
      bool copied = false;
      for (const std::vector<int>& earlier : chains)
        copied = copied || isCopy(track, framesOf(chain), trackOf(earlier), false);
      if (copied) continue;
    }
    chains.push_back(chain);
    models.push_back(m);
  }
  // Keeps the streams t for which keep(t) holds, with their models; the
  // contours of the others join the residual. Returns whether any went.
  auto keepStreams = [&](const auto& keep) {
    std::vector<std::vector<int>> left;
    std::vector<model> leftModels;
    for (size_t t = 0; t < chains.size(); t++)
      if (keep(t)) {
        left.push_back(chains[t]);
        leftModels.push_back(models[t]);
      }
    const bool dropped = left.size() < chains.size();
    chains.swap(left);
    models.swap(leftModels);
    return dropped;
  };
  auto dropDuplicates = [&](bool octaves) {
    std::vector<std::vector<double>> tracks;
    for (const std::vector<int>& chain : chains) tracks.push_back(trackOf(chain));
    std::vector<char> gone(chains.size(), 0);
    for (size_t t = 1; t < chains.size(); t++) {
      const int own = framesOf(chains[t]);
      for (size_t s = 0; s < t && !gone[t]; s++) {
        if (gone[s]) continue;
        if (isCopy(tracks[t], own, tracks[s], octaves)) gone[t] = 1;
      }
    }
    return keepStreams([&](size_t t) { return !gone[t]; });
  };
  if (o.streams == 0) dropDuplicates(false);
  // Exchanges: the streams, taken strongest first, are settled jointly. Each
  // stream in turn searches its chain again over its own contours, the
  // residual's and those of the streams of distinct range, a contour of
  // another stream priced at what it is worth there; the contours it takes
  // leave their streams, those it drops join the residual, and every model
  // is fitted again. A voice that filled another's pauses early on gives
  // those contours back to the stream they fit. Sweeps run until nothing
  // moves (at most o.sweeps).
  for (int sweep = 0; sweep < o.sweeps && chains.size() > 1; sweep++) {
    const int S = static_cast<int>(chains.size());
    std::vector<int> owner(K, -1);
    for (int s = 0; s < S; s++)
      for (int i : chains[s]) owner[i] = s;
    bool moved = false;
    for (int s = 0; s < S; s++) {
      // A contour of another stream is priced at what it is worth there, and
      // open only when that stream's range is distinct from this one's (their
      // medians further apart than the wider spread): two streams of one
      // range are one voice's overlapping contours, or voices that pitch
      // cannot tell apart, and trading contours between them gains nothing.
      std::vector<double> price(K, 0.0);
      open = voiced;
      for (int i = 0; i < K; i++) {
        const int t = owner[i];
        if (t < 0 || t == s) continue;
        price[i] = std::max(0.0, worth(i, &models[t]));
        const double apart = std::fabs(models[t].mean - models[s].mean);
        if (apart <= std::max(models[s].spread, models[t].spread)) open[i] = 0;
      }
      const std::vector<int> chain = bestChain(open, &models[s], &price);
      if (chain == chains[s]) continue;
      moved = true;
      for (int i : chains[s]) owner[i] = -1;
      for (int i : chain) owner[i] = s;
      for (int t = 0; t < S; t++) {
        std::vector<int> rest;
        for (int i : chains[t])
          if (owner[i] == t) rest.push_back(i);
        chains[t] = t == s ? chain : rest;
      }
      for (int t = 0; t < S; t++)
        if (!chains[t].empty()) models[t] = fit(chains[t]);
    }
    // Streams left too short to be a source go to the residual.
    keepStreams([&](size_t t) {
      return !chains[t].empty() && (o.streams > 0 || longEnough(chains[t], t == 0));
    });
    if (o.streams == 0 && dropDuplicates(false)) moved = true;
    if (!moved) break;
  }
  // Filling: after the exchanges, each stream, strongest first, searches its
  // chain once more over its own contours and the residual's voiced ones,
  // with a looser pitch
  // range and lighter jumps. A voice's pitch moves further between phrases
  // than within one, and a contour that no other stream claims, in a pause
  // of this one, is most likely this voice.
  if (o.fillRange > 0 && !chains.empty()) {
    rangeWeight = o.fillRange;
    jumpWeight = o.fillJump;
    const int S = static_cast<int>(chains.size());
    std::vector<int> owner(K, -1);
    for (int s = 0; s < S; s++)
      for (int i : chains[s]) owner[i] = s;
    for (int s = 0; s < S; s++) {
      for (int i = 0; i < K; i++) open[i] = voiced[i] && (owner[i] < 0 || owner[i] == s);
      const std::vector<int> chain = bestChain(open, &models[s]);
      if (chain.empty()) continue;
      for (int i : chains[s]) owner[i] = -1;
      for (int i : chain) owner[i] = s;
      chains[s] = chain;
    }
    rangeWeight = jumpWeight = 1.0;
  }
  // Second round: with every stream's model known, each contour is open only
  // to the streams it fits about as well as the one it fits best, so that a
  // stream taken early does not keep a contour of a later one.
  if (o.rounds > 1 && chains.size() > 1) {
    const int S = static_cast<int>(chains.size());
    std::vector<double> nearest(K, 0.0);
    for (int i = 0; i < K; i++) {
      if (!voiced[i]) continue;
      nearest[i] = distance(i, models[0]);
      for (int s = 1; s < S; s++) nearest[i] = std::min(nearest[i], distance(i, models[s]));
    }
    std::vector<char> taken(K, 0);
    std::vector<std::vector<int>> again;
    for (int s = 0; s < S; s++) {
      for (int i = 0; i < K; i++)
        open[i] = voiced[i] && !taken[i] && distance(i, models[s]) <= nearest[i] + o.margin;
      const std::vector<int> chain = bestChain(open, &models[s]);
      if (chain.empty() || (o.streams == 0 && framesOf(chain) < o.minStreamFrames)) continue;
      for (int i : chain) taken[i] = 1;
      again.push_back(chain);
    }
    chains.swap(again);
  }
  // Once the streams are settled, a stream that met a stronger one mostly
  // at half or twice its lag followed that voice's second harmonic or its
  // subharmonic: it goes to the residual, and no search takes its contours.
  if (o.streams == 0 && o.octaveCopies) dropDuplicates(true);
  // One talker in two streams: a stream that shares at most mergeOverlap
  // frames with a stronger one (or more, where they agree in pitch: one
  // voice followed twice) and whose contours the talker model finds
  // like that one's (their log-odds against its model, over their frames, at
  // mergeOdds or more) is the same voice, split where two of its contours
  // touch or where its pitch jumped between phrases; it joins the stronger
  // one, taking the frames the other's track leaves free.
  std::vector<char> copy(K, 0);
  if (o.streams == 0 && o.talkerScale > 0 && chains.size() > 1) {
    std::vector<std::vector<double>> tracks;
    for (const std::vector<int>& chain : chains) tracks.push_back(trackOf(chain));
    std::vector<char> gone(chains.size(), 0);
    for (size_t t = 1; t < chains.size(); t++)
      for (size_t u = 0; u < t && !gone[t]; u++) {
        if (gone[u]) continue;
        // The streams may share frames where they follow one voice twice:
        // at one pitch (within copyTolerance) in copyShare of them.
        int shared = 0, agree = 0;
        for (int f = 0; f < F; f++)
          if (tracks[t][f] > 0 && tracks[u][f] > 0) {
            shared++;
            agree += std::fabs(tracks[t][f] / tracks[u][f] - 1.0) <= o.copyTolerance;
          }
        const bool copies = o.mergeAgree && o.copyShare > 0 && agree >= o.copyShare * shared;
        if (shared > o.mergeOverlap && !copies) continue;
        if (meanOdds(chains[t], [&](int i) { return talkerOdds(i, models[u]); }) < o.mergeOdds)
          continue;
        for (int i : chains[t]) {
          chains[u].push_back(i);
          copy[i] = 1;
        }
        for (int f = 0; f < F; f++)
          if (tracks[u][f] == 0) tracks[u][f] = tracks[t][f];
        gone[t] = 1;
      }
    keepStreams([&](size_t t) { return !gone[t]; });
  }
  // Copies: the pitch stage may follow one voice with two contours at once,
  // offset in time. A contour left in the residual that overlaps a stream's
  // track and runs at its lag (within copyTolerance) in copyShare of the
  // shared frames or more is such a copy and joins that stream (the one it
  // follows in the most frames): the stream's mask takes its units and its
  // track its frames where the track holds none. Short and erratic contours
  // stay out. (The join runs again once the voice test below has sent
  // streams to the residual: their contours may be copies of a voice kept.)
  // A chain's pitch track as its stream holds it: its contours' held frames,
  // a copy's only where the others hold none.
  auto heldTrackOf = [&](const std::vector<int>& chain) {
    std::vector<double> track(F, 0.0);
    for (int pass = 0; pass < 2; pass++)
      for (int i : chain) {
        if (copy[i] != pass) continue;
        const contourInfo& d = sorted[i];
        for (int h = d.heldFrom; h < d.heldTo; h++) {
          double& l = track[d.frames[h]];
          if (l == 0) l = in.lag[d.index][d.frames[h]];
        }
      }
    return track;
  };
  auto joinCopies = [&]() {
    if (o.copyShare <= 0 || chains.empty()) return;
    const int S = static_cast<int>(chains.size());
    std::vector<char> owned(K, 0);
    std::vector<std::vector<double>> tracks;
    for (int t = 0; t < S; t++) {
      for (int i : chains[t]) owned[i] = 1;
      tracks.push_back(heldTrackOf(chains[t]));
    }
    std::vector<int> joins(K, -1);
    for (int i = 0; i < K; i++) {
      const contourInfo& d = sorted[i];
      if (owned[i] || static_cast<int>(d.frames.size()) < o.minFrames || d.roughness > o.maxRoughness)
        continue;
      int bestSame = 0;
      for (int t = 0; t < S; t++) {
        int shared = 0, same = 0;
        for (int f : d.frames) {
          if (tracks[t][f] <= 0) continue;
          shared++;
          same += std::fabs(in.lag[d.index][f] / tracks[t][f] - 1.0) <= o.copyTolerance;
        }
        if (shared >= 3 && same >= o.copyShare * shared && same > bestSame) bestSame = same, joins[i] = t;
      }
    }
    for (int i = 0; i < K; i++)
      if (joins[i] >= 0) {
        chains[joins[i]].push_back(i);
        copy[i] = 1;
      }
  };
  joinCopies();
  // Streams that are no voice: a musical instrument, a tone, a siren or a
  // ring can form a stream as long as a voice's. A stream that the stream
  // voice model finds unlike a voice (log-odds under voiceOdds) joins the
  // residual with its copies, unless it is the stream most like a voice: a
  // recording keeps one stream at least.
  if (o.streams == 0 && chains.size() > 1) {
    std::vector<double> odds(chains.size(), 0.0);
    for (size_t t = 0; t < chains.size(); t++) {
      std::vector<const contourInfo*> members;
      std::vector<double> memberOdds;
      for (int i : chains[t]) {
        members.push_back(&sorted[i]);
        memberOdds.push_back(voice[i]);
      }
      odds[t] = streamVoiceOdds(members, memberOdds, heldTrackOf(chains[t]), in, C);
    }
    const size_t likest = std::max_element(odds.begin(), odds.end()) - odds.begin();
    if (keepStreams([&](size_t t) { return t == likest || odds[t] >= o.voiceOdds; })) joinCopies();
  }
  // Streams in the order of their first frame (a chain starts with its first
  // contour; copies come after it), then of their mean lag.
  std::vector<int> kept(chains.size());
  std::iota(kept.begin(), kept.end(), 0);
  auto meanOf = [&](int c) {
    double s = 0, n = 0;
    for (int i : chains[c])
      for (double l : sorted[i].logLag) s += l, n += 1;
    return s / n;
  };
  std::sort(kept.begin(), kept.end(), [&](int a, int b) {
    auto firstOf = [&](int c) {
      int f = sorted[chains[c][0]].first;
      for (int i : chains[c]) f = std::min(f, sorted[i].first);
      return f;
    };
    const int fa = firstOf(a), fb = firstOf(b);
    if (fa != fb) return fa < fb;
    const double ma = meanOf(a), mb = meanOf(b);
    if (ma != mb) return ma < mb;
    return a < b;
  });

  streamSet out;
  out.streamOf.assign(K, -1);
  out.heldFirst.assign(K, -1);
  out.heldLast.assign(K, -1);
  out.numStreams = static_cast<int>(kept.size());
  out.mask.assign(out.numStreams, std::vector<std::vector<int>>(F, std::vector<int>(C, 0)));
  out.lag.assign(out.numStreams, std::vector<double>(F, 0.0));
  for (int s = 0; s < out.numStreams; s++)
    for (int i : chains[kept[s]]) {
      const contourInfo& d = sorted[i];
      const int k = d.index;
      out.streamOf[k] = s;
      out.heldFirst[k] = d.frames[d.heldFrom];
      out.heldLast[k] = d.frames[d.heldTo - 1];
      for (int h = d.heldFrom; h < d.heldTo; h++) {
        double& l = out.lag[s][d.frames[h]];
        if (!copy[i] || l == 0) l = in.lag[k][d.frames[h]];
      }
      for (int f = 0; f < F; f++) {
        const std::vector<int>& row = in.mask[k][f];
        if (row.empty()) continue;
        for (int c = 0; c < C; c++)
          if (row[c] > 0) out.mask[s][f][c] = 1;
      }
    }
  return out;
}
