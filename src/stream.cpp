#include "stream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace {

const double infinite = std::numeric_limits<double>::infinity();

// Cepstral coefficients 1..numCep of a mask's log spectrum describe its shape
// (coefficient 0, the level, is left out: loudness says little about a voice).
const int numCep = 8;

// One contour as the grouping sees it. Lags are taken as natural logarithms
// (log lag = -log f0 + constant), so differences are relative.
struct contourInfo {
  int index = 0;                 // position in the input
  std::vector<int> frames;       // frames with a pitch, ascending
  std::vector<double> logLag;    // log lag of each of them
  int first = 0, last = -1;      // first and last pitched frame
  double mean = 0;               // mean log lag
  double head = 0, tail = 0;     // mean log lag of its first and last (up to) 3 frames
  double roughness = 0;          // mean |log-lag step| between neighbouring frames
  double maskEnergy = 0;         // energy of its mask units in its pitched frames
  double share = 0;              // maskEnergy over all the energy of those frames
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

void check(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("stream grouping: " + what);
}

// Checks the shapes of the input; returns the channel count.
int checkInput(const streamInput& in) {
  const size_t K = in.lag.size(), F = in.energy.size();
  check(in.mask.size() == K, std::to_string(K) + " pitch tracks but " +
                                 std::to_string(in.mask.size()) + " masks");
  const size_t C = F ? in.energy[0].size() : 0;
  for (size_t f = 0; f < F; f++) {
    check(in.energy[f].size() == C, "energy frame " + std::to_string(f) + " holds " +
                                        std::to_string(in.energy[f].size()) + " values, not " +
                                        std::to_string(C));
    for (double e : in.energy[f])
      check(std::isfinite(e) && e >= 0, "energy frame " + std::to_string(f) +
                                            " holds a negative or non-finite value");
  }
  for (size_t k = 0; k < K; k++) {
    check(in.lag[k].size() == F, "contour " + std::to_string(k) + " has " +
                                     std::to_string(in.lag[k].size()) + " frames, not " +
                                     std::to_string(F));
    check(in.mask[k].size() == F, "the mask of contour " + std::to_string(k) + " has " +
                                      std::to_string(in.mask[k].size()) + " frames, not " +
                                      std::to_string(F));
    for (size_t f = 0; f < F; f++) {
      check(std::isfinite(in.lag[k][f]) && in.lag[k][f] >= 0,
            "contour " + std::to_string(k) + " has a negative or non-finite lag in frame " +
                std::to_string(f));
      check(in.mask[k][f].empty() || in.mask[k][f].size() == C,
            "the mask of contour " + std::to_string(k) + ", frame " + std::to_string(f) +
                ", holds " + std::to_string(in.mask[k][f].size()) + " values, not " +
                std::to_string(C));
    }
  }
  return static_cast<int>(C);
}

contourInfo describe(const streamInput& in, int k, int C) {
  contourInfo d;
  d.index = k;
  const std::vector<double>& lag = in.lag[k];
  const std::vector<std::vector<int>>& m = in.mask[k];
  std::vector<double> perChannel(C, 0.0);
  double all = 0;
  for (size_t f = 0; f < lag.size(); f++) {
    if (lag[f] <= 0) continue;
    d.frames.push_back(static_cast<int>(f));
    d.logLag.push_back(std::log(lag[f]));
    for (int c = 0; c < C; c++) {
      const double e = in.energy[f][c];
      all += e;
      if (inMask(m, static_cast<int>(f), c)) perChannel[c] += e;
    }
  }
  const int n = static_cast<int>(d.frames.size());
  if (n == 0) return d;
  d.first = d.frames.front();
  d.last = d.frames.back();
  d.mean = std::accumulate(d.logLag.begin(), d.logLag.end(), 0.0) / n;
  const int ends = std::min(3, n);
  for (int i = 0; i < ends; i++) {
    d.head += d.logLag[i] / ends;
    d.tail += d.logLag[n - 1 - i] / ends;
  }
  double steps = 0;
  int stepCount = 0;
  for (int i = 1; i < n; i++) {
    if (d.frames[i] != d.frames[i - 1] + 1) continue;
    steps += std::fabs(d.logLag[i] - d.logLag[i - 1]);
    stepCount++;
  }
  d.roughness = stepCount ? steps / stepCount : 0.0;
  d.maskEnergy = std::accumulate(perChannel.begin(), perChannel.end(), 0.0);
  d.share = all > 0 ? d.maskEnergy / all : 0.0;
  for (double& v : perChannel) v /= n;
  d.cep = maskCepstrum(perChannel);
  return d;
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
// frames, at a multiple or fraction of b's lag, with less mask energy there?
bool shadows(const contourInfo& a, const contourInfo& b, const streamInput& in, int C,
             double tolerance) {
  if (a.last < b.first || b.last < a.first) return false;
  const std::vector<double>& lb = in.lag[b.index];
  static const double ratios[] = {2.0, 3.0, 0.5, 1.0 / 3.0};
  int overlap = 0;
  int matched[4] = {0, 0, 0, 0};
  double energyA = 0, energyB = 0;
  for (size_t i = 0; i < a.frames.size(); i++) {
    const int f = a.frames[i];
    if (lb[f] <= 0) continue;
    overlap++;
    const double r = in.lag[a.index][f] / lb[f];
    for (int j = 0; j < 4; j++)
      if (std::fabs(r / ratios[j] - 1.0) <= tolerance) matched[j]++;
    for (int c = 0; c < C; c++) {
      const double e = in.energy[f][c];
      if (inMask(in.mask[a.index], f, c)) energyA += e;
      if (inMask(in.mask[b.index], f, c)) energyB += e;
    }
  }
  if (2 * overlap < static_cast<int>(a.frames.size())) return false;
  const int best = *std::max_element(matched, matched + 4);
  return 10 * best >= 6 * overlap && energyA < energyB;
}

}  // namespace

streamSet groupStreams(const streamInput& in, const streamOptions& options) {
  const streamOptions& o = options;
  const int C = checkInput(in);
  const int K = static_cast<int>(in.lag.size());
  const int F = static_cast<int>(in.energy.size());

  std::vector<contourInfo> all;
  all.reserve(K);
  for (int k = 0; k < K; k++) all.push_back(describe(in, k, C));
  std::vector<contourInfo> sorted = all;
  std::sort(sorted.begin(), sorted.end(), [&](const contourInfo& a, const contourInfo& b) {
    return canonicalBefore(a, b, in);
  });

  // Step 2: contours that follow no source. Every test looks at the contours
  // as given, so the verdicts do not depend on the order they are made in.
  std::vector<char> voiced(K, 0);
  for (int i = 0; i < K; i++) {
    const contourInfo& d = sorted[i];
    voiced[i] = static_cast<int>(d.frames.size()) >= o.minFrames && d.share >= o.minShare &&
                d.roughness <= o.maxRoughness;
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
  // found in the pass before: the chain's mean log lag and spread, and its
  // mean spectral shape.
  auto cepDistance = [&](const std::vector<double>& a, const std::vector<double>& b) {
    double d = 0;
    for (int j = 0; j < numCep; j++) d += (a[j] - b[j]) * (a[j] - b[j]);
    return std::sqrt(d) / o.spectrumScale;
  };
  // The cost of the step from contour i to contour j (j starting after i ends).
  auto stepCost = [&](int i, int j) {
    const contourInfo& a = sorted[i];
    const contourInfo& b = sorted[j];
    const double jump = std::fabs(b.head - a.tail) / o.jumpScale;
    const double gap = static_cast<double>(b.first - a.last) / o.gapScale;
    return o.jumpCost * jump * jump / (1.0 + gap) +
           o.stepSpectrumCost * cepDistance(a.cep, b.cep);
  };
  std::vector<char> taken(K, 0);
  std::vector<std::vector<int>> chains;
  std::vector<double> value(K), best(K);
  std::vector<int> from(K);
  while (o.streams == 0 || static_cast<int>(chains.size()) < o.streams) {
    std::vector<int> chain;
    double mean = 0, spread = 0;
    std::vector<double> cep(numCep, 0.0);
    for (int pass = 0; pass < o.passes; pass++) {
      for (int i = 0; i < K; i++) {
        if (!voiced[i] || taken[i]) continue;
        const contourInfo& d = sorted[i];
        double cost = 0;
        if (pass > 0) {
          cost = std::max(0.0, std::fabs(d.mean - mean) - o.spreadShare * spread) / o.pitchScale +
                 o.spectrumWeight * cepDistance(d.cep, cep);
        }
        value[i] = static_cast<double>(d.frames.size()) * (1.0 - cost);
      }
      int end = -1;
      for (int j = 0; j < K; j++) {
        if (!voiced[j] || taken[j]) continue;
        best[j] = value[j];
        from[j] = -1;
        for (int i = 0; i < j; i++) {
          if (!voiced[i] || taken[i] || sorted[i].last >= sorted[j].first || best[i] <= 0)
            continue;
          const double v = best[i] - stepCost(i, j) + value[j];
          if (v > best[j]) best[j] = v, from[j] = i;
        }
        if (best[j] > 0 && (end < 0 || best[j] > best[end])) end = j;
      }
      chain.clear();
      for (int j = end; j >= 0; j = from[j]) chain.push_back(j);
      std::reverse(chain.begin(), chain.end());
      if (chain.empty()) break;
      // The chain's model for the next pass.
      double n = 0, s = 0, s2 = 0;
      std::fill(cep.begin(), cep.end(), 0.0);
      for (int i : chain)
        for (size_t t = 0; t < sorted[i].logLag.size(); t++) {
          const double l = sorted[i].logLag[t];
          n += 1, s += l, s2 += l * l;
        }
      for (int i : chain)
        for (int j = 0; j < numCep; j++)
          cep[j] += sorted[i].cep[j] * static_cast<double>(sorted[i].frames.size()) / n;
      mean = s / n;
      spread = std::sqrt(std::max(0.0, s2 / n - mean * mean));
    }
    int frames = 0;
    for (int i : chain) frames += static_cast<int>(sorted[i].frames.size());
    if (chain.empty() || (o.streams == 0 && frames < o.minStreamFrames)) break;
    for (int i : chain) taken[i] = 1;
    chains.push_back(chain);
  }
  // Streams in the order of their first frame (a chain starts with its first
  // contour), then of their mean lag.
  std::vector<int> kept(chains.size());
  std::iota(kept.begin(), kept.end(), 0);
  auto meanOf = [&](int c) {
    double s = 0, n = 0;
    for (int i : chains[c])
      for (double l : sorted[i].logLag) s += l, n += 1;
    return s / n;
  };
  std::sort(kept.begin(), kept.end(), [&](int a, int b) {
    const int fa = sorted[chains[a][0]].first, fb = sorted[chains[b][0]].first;
    if (fa != fb) return fa < fb;
    const double ma = meanOf(a), mb = meanOf(b);
    if (ma != mb) return ma < mb;
    return a < b;
  });

  streamSet out;
  out.streamOf.assign(K, -1);
  out.numStreams = static_cast<int>(kept.size());
  out.mask.assign(out.numStreams, std::vector<std::vector<int>>(F, std::vector<int>(C, 0)));
  out.lag.assign(out.numStreams, std::vector<double>(F, 0.0));
  for (int s = 0; s < out.numStreams; s++)
    for (int i : chains[kept[s]]) {
      const int k = sorted[i].index;
      out.streamOf[k] = s;
      for (int f = 0; f < F; f++) {
        if (in.lag[k][f] > 0) out.lag[s][f] = in.lag[k][f];
        for (int c = 0; c < C; c++)
          if (inMask(in.mask[k], f, c)) out.mask[s][f][c] = 1;
      }
    }
  return out;
}
