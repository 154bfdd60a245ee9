// voicedMask: initial contours, iterative refinement, extension and merging.
#include "voicedMask.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "parallel.h"

voicedMask::voicedMask(featurePara x, bool loadNets) : pitchMask(x, loadNets) {
  min_pitch = x.gtP.sf / 400;  // integer division: 50 at 20 kHz
  max_pitch = x.gtP.sf / 70;   // 285 at 20 kHz
  thd_cross = 0.935;
  thd_evCross = 0.94;
}

voicedMask::~voicedMask() {}

void voicedMask::pitchWindow(int v, int* d1, int* d2) const {
  const int dis = static_cast<int>(0.2 * v);  // truncated toward zero
  *d1 = v - dis;
  if (*d1 < min_pitch) *d1 = min_pitch;
  *d2 = v + dis;
  if (*d2 > max_pitch) *d2 = max_pitch;
}

// ---------------------------------------------------------------------------
// Consistency tests.

int voicedMask::checkPitchCon(double p1, double p2) const {
  const double d = std::fabs(p1 - p2);
  return (d < 0.2 * p1 && d < 0.2 * p2) ? 1 : 0;
}

int voicedMask::checkMaskCon(const double* mask1, const double* mask2, int) const {
  int a = 0, b = 0, s = 0;
  for (int chan = 0; chan < numberChannel; chan++) {
    const bool in1 = mask1[chan] > 0, in2 = mask2[chan] > 0;
    a += in1;
    b += in2;
    s += in1 && in2;
  }
  return (2 * s > a && 2 * s > b) ? 1 : 0;
}

int voicedMask::checkMaskCon2(const double* mask1, const double* mask2, int frame) const {
  return checkMaskCon(mask1, mask2, frame);
}

// ---------------------------------------------------------------------------
// Initial estimate.

void voicedMask::computeSingleUnitProbs() { computeSingleUnitRange(min_pitch, max_pitch); }

bool voicedMask::singleUnitsReady() const {
  return sUnitFirst <= min_pitch && sUnitLast >= max_pitch;
}

void voicedMask::initPitchEst() {
  std::vector<int> p1(numFrame, 0), p2(numFrame, 0);
  std::vector<mask> m1(numFrame, mask{std::vector<double>(numberChannel, 0.0)});
  std::vector<mask> m2 = m1;

  // Every value of lags min_pitch..max_pitch is computed before the frames'
  // estimates; each frame's candidates depend on that frame alone.
  if (!singleUnitsReady()) computeSingleUnitProbs();
  parallelFor(10, numFrame, [&](int frame, int) {
    const acfFeature& A = corrLgm[frame];
    const probRows& sp = Prob[frame].sProb;

    // First selection: units correlated with the channel above.
    double* sel1 = m1[frame].value.data();
    int n1 = 0;
    for (int chan = 0; chan < numberChannel; chan++) {
      sel1[chan] = inBand(chan) && (A.cross[chan] > thd_cross || A.crossEv[chan] > thd_evCross) ? 1 : 0;
      n1 += sel1[chan] > 0;
    }
    if (n1 <= 2) return;
    p1[frame] = maskToPitchML2(frame, sel1, min_pitch, max_pitch);

    // Second selection: the selected units that do not support the first
    // pitch. The first mask becomes the probabilities at the first pitch.
    double* sel2 = m2[frame].value.data();
    int n2 = 0;
    for (int chan = 0; chan < numberChannel; chan++) {
      sel2[chan] = (sel1[chan] > 0 && sp[chan][p1[frame]] <= theta_p) ? 1 : 0;
      n2 += sel2[chan] > 0;
      sel1[chan] = sp[chan][p1[frame]];
    }
    if (n2 <= 2) return;
    p2[frame] = maskToPitchML2(frame, sel2, min_pitch, max_pitch);
    for (int chan = 0; chan < numberChannel; chan++) sel2[chan] = sp[chan][p2[frame]];
  });
  convCont(p1.data(), m1.data(), p2.data(), m2.data());
}

void voicedMask::removeDuplicate(int* p1, int* p2) {
  for (int f = 0; f < numFrame; f++) {
    const double d = std::abs(p1[f] - p2[f]);
    if (p1[f] > 0 && d < 0.05 * p1[f] && d < 0.05 * p2[f]) p2[f] = 0;
  }
}

void voicedMask::switchCandidate(int* p1, mask* m1, int* p2, mask* m2) {
  for (int f = 1; f < numFrame; f++) {
    const bool a = checkPitchCon(p1[f], p2[f - 1]) &&
                   checkMaskCon(m2[f - 1].value.data(), m1[f].value.data(), f);
    const bool b = !a && checkPitchCon(p1[f - 1], p2[f]) &&
                   checkMaskCon(m1[f - 1].value.data(), m2[f].value.data(), f);
    if (a || b) {
      std::swap(p1[f], p2[f]);
      std::swap(m1[f].value, m2[f].value);
    }
  }
}

void voicedMask::findContour(int* p, mask* m) {
  auto linked = [&](int f) {  // frame f continues frame f - 1
    return checkPitchCon(p[f], p[f - 1]) && checkMaskCon(m[f - 1].value.data(), m[f].value.data(), f);
  };
  int f = 1;
  while (f < numFrame - 1) {
    if (!(p[f] > 0 && linked(f) && linked(f + 1))) {
      f++;
      continue;
    }
    const int c = numContour;
    newContour(c);  // a fresh, zeroed entry; the table grows as needed
    pitchContour& C = Pitch[c];
    for (int k = f - 1; k <= f + 1; k++) {
      C.value[k] = p[k];
      C.mProb[k].value = m[k].value;
    }
    C.sFrame = f - 1;
    C.eFrame = f + 1;
    f += 2;
    while (f < numFrame && linked(f)) {
      C.value[f] = p[f];
      C.mProb[f].value = m[f].value;
      C.eFrame = f;
      f++;
    }
    numContour++;
    f++;  // the frame that ended the extension does not start a contour
  }
}

void voicedMask::convCont(int* p1, mask* m1, int* p2, mask* m2) {
  removeDuplicate(p1, p2);
  switchCandidate(p1, m1, p2, m2);
  numContour = 0;
  findContour(p1, m1);
  findContour(p2, m2);
}

// ---------------------------------------------------------------------------
// Refinement.

void voicedMask::reEstimatePitch(int nCon) {
  reEstimateOwn(Pitch[nCon], nullptr);
  reDetermineMask(nCon);
}

void voicedMask::reEstimateOwn(pitchContour& C, memoLog* log) {
  const maskTrack& M = C.mProb;
  C.sFrame = numFrame;
  C.eFrame = 0;
  // A frame whose mask is not stored has no unit in the mask: its estimate is
  // 0 whatever the search window.
  const int f0 = std::max(M.first(), 0), f1 = std::min(M.end(), numFrame);
  C.oldValue = C.value;
  C.value.keepOnly(f0, f1);
  for (int f = f0; f < f1; f++) {
    int d1 = min_pitch, d2 = max_pitch;
    if (C.oldValue[f] != 0) pitchWindow(C.oldValue[f], &d1, &d2);
    C.value[f] = maskToPitchMAP(f, M[f].value.data(), d1, d2, log);
    if (C.value[f] > 0) {
      C.eFrame = f;
      if (f < C.sFrame) C.sFrame = f;
    }
  }
  // New masks from the new pitch, stored at once: each unit sees the new
  // values of earlier frames and lower channels.
  if (C.eFrame >= C.sFrame)
    for (int f = C.sFrame; f <= C.eFrame; f++) multiUnitRow(f, C, nullptr, log);
}

void voicedMask::checkContour(int nCon) { checkFrames(nCon, 1, numFrame - 2); }

void voicedMask::checkFrames(int nCon, int f0, int f1) {
  pitchContour& C = Pitch[nCon];
  const maskTrack& M = C.mProb;
  C.indicate.clear();
  f0 = std::max(f0, 1);
  f1 = std::min(f1, numFrame - 2);
  for (int f = f0; f <= f1; f++) {
    if (C.value[f] <= 0) continue;  // no lag is consistent with 0
    if (checkPitchCon(C.value[f], C.value[f - 1]) &&
        checkMaskCon2(M[f - 1].value.data(), M[f].value.data(), f) &&
        checkPitchCon(C.value[f], C.value[f + 1]) &&
        checkMaskCon2(M[f].value.data(), M[f + 1].value.data(), f)) {
      C.indicate[f] = 1;  // frame f - 1
      C.indicate[f + 1] = 1;
      C.indicate[f + 2] = 1;  // frame f + 1
    }
  }
}

void voicedMask::developeContour(int nCon, memoLog* log, const std::vector<int>* others) {
  pitchContour& C = Pitch[nCon];
  for (int f = C.sFrame; f <= C.eFrame; f++) {
    if (C.indicate[f + 1]) continue;
    int ref;
    if (C.indicate[f])  // previous frame reliable
      ref = C.value[f - 1];
    else if (C.indicate[f + 2])  // next frame reliable
      ref = C.value[f + 1];
    else
      continue;
    int d1, d2;
    pitchWindow(ref, &d1, &d2);
    const maskTrack& M = C.mProb;
    C.value[f] = maskToPitchMAP(f, M[f].value.data(), d1, d2, log);
    // A frame whose mask yields no pitch does not become reliable.
    if (C.value[f] > 0) C.indicate[f + 1] = 1;
  }
  for (int f = C.sFrame; f <= C.eFrame; f++) multiUnitRow(f, C, nullptr, log);
  reDetermineMask(nCon, others);
}

void voicedMask::reDetermineMask(int nCon) { reDetermineMask(nCon, nullptr); }

std::vector<std::pair<int, int>> voicedMask::unitsGivenUp(int nCon,
                                                          const std::vector<int>* others) const {
  const pitchContour& C = Pitch[nCon];
  const int sF = std::max(C.sFrame, 0), eF = std::min(C.eFrame, numFrame - 1);
  // A unit is given up when any other contour holds more; each other contour
  // is passed over the frames it shares with this one. Frames where the other
  // stores no mask hold no value above 0 and change nothing.
  std::vector<std::pair<int, int>> lost;
  const int count = others ? static_cast<int>(others->size()) : numContour;
  for (int k = 0; k < count; k++) {
    const int m = others ? (*others)[k] : k;
    const pitchContour& O = Pitch[m];
    if (m == nCon) continue;
    const int f0 = std::max(sF, O.mProb.first()), f1 = std::min(eF, O.mProb.end() - 1);
    for (int f = f0; f <= f1; f++) {
      if (C.value[f] <= 0 || O.value[f] <= 0) continue;
      const double* own = C.mProb[f].value.data();
      const double* other = O.mProb[f].value.data();
      for (int chan = 0; chan < numberChannel; chan++)
        if (own[chan] > 0 && other[chan] > own[chan]) lost.emplace_back(f, chan);
    }
  }
  return lost;
}

void voicedMask::giveUp(int nCon, const std::vector<std::pair<int, int>>& lost) {
  for (const std::pair<int, int>& u : lost) Pitch[nCon].mProb[u.first].value[u.second] = -1;
}

void voicedMask::reDetermineMask(int nCon, const std::vector<int>* others) {
  giveUp(nCon, unitsGivenUp(nCon, others));
}

void voicedMask::reDetermineAll() {
  std::vector<std::vector<std::pair<int, int>>> lost(static_cast<size_t>(numContour));
  parallelFor(0, numContour, [&](int n, int) { lost[n] = unitsGivenUp(n, nullptr); });
  parallelFor(0, numContour, [&](int n, int) { giveUp(n, lost[n]); });
}

void voicedMask::maskToPitch(int nCon) {
  reEstimatePitch(nCon);
  settleContour(nCon);
}

void voicedMask::settleContour(int nCon, memoLog* log, const std::vector<int>* others) {
  pitchContour& C = Pitch[nCon];
  auto unreliable = [&]() {  // voiced frames outside every consistent window
    int n = 0;
    for (int f = C.sFrame; f <= C.eFrame; f++) n += C.value[f] > 0 && C.indicate[f + 1] == 0;
    return n;
  };
  // From the re-estimation on, every voiced frame lies in sFrame..eFrame
  // (development changes frames inside the range only), so only those frames
  // can be reliable, and frames whose mask is not stored have neither pitch
  // nor unit values.
  checkFrames(nCon, C.sFrame, C.eFrame);
  int oldjudge = C.eFrame;
  int judge = unreliable();
  while (judge < oldjudge && judge > 0) {
    oldjudge = judge;
    developeContour(nCon, log, others);
    checkFrames(nCon, C.sFrame, C.eFrame);
    judge = unreliable();
  }
  // Keep the reliable frames only.
  C.sFrame = numFrame;
  C.eFrame = 0;
  const int m0 = std::max(C.mProb.first(), 0), m1 = std::min(C.mProb.end(), numFrame);
  for (int f = m0; f < m1; f++) {
    if (C.indicate[f + 1]) {
      C.eFrame = f;
      if (f < C.sFrame) C.sFrame = f;
    } else {
      C.value[f] = 0;
      std::fill(C.mProb[f].value.begin(), C.mProb[f].value.end(), 0.0);
    }
  }
}

void voicedMask::iterativePitchEst() {
  int judge = 1, increase = 10, count = 0;
  // The single-unit values and the networks stay fixed from here to the end.
  if (useMemos) {
    muMemo.start(numFrame, numberChannel);
    mapMemo.start(numFrame);
  }
  // The first step of each contour's refinement (new pitch from its mask,
  // new mask from the pitch) depends on that contour alone, and no contour
  // changes another before its own refinement, so the first steps of all
  // contours can be taken at once, on copies, before the contours are
  // refined one after the other. That needs every single-unit value they can
  // read to be computed already, as nothing may be written to the table then.
  const bool ahead = singleUnitsReady();
  std::vector<pitchContour> next;
  std::vector<memoLog> logs;
  reDetermineAll();
  while (keepIterating(judge, increase, count)) {
    count++;
    increase = 0;
    judge = 0;
    if (echo) std::printf("%d ", count);
    expandMask();
    if (ahead) {
      next.resize(numContour);
      logs.resize(numContour);
      // Longest contours first, so that no long one is left for the end.
      std::vector<int> order(numContour);
      for (int n = 0; n < numContour; n++) order[n] = n;
      auto length = [&](int n) { return Pitch[n].mProb.end() - Pitch[n].mProb.first(); };
      std::stable_sort(order.begin(), order.end(),
                       [&](int a, int b) { return length(a) > length(b); });
      parallelFor(0, numContour, [&](int k, int) {
        const int n = order[k];
        next[n] = Pitch[n];
        reEstimateOwn(next[n], &logs[n]);
      });
      for (int n = 0; n < numContour; n++) remember(logs[n]);
      settleAhead(next);
    }
    for (int n = 0; n < numContour;) {
      if (!ahead) maskToPitch(n);
      // Outside the frames either stores, both are 0.
      const frameInts& value = Pitch[n].value;
      const frameInts& oldValue = Pitch[n].oldValue;
      const int from = std::max(0, std::min(value.first(), oldValue.first()));
      const int to = std::min(numFrame, std::max(value.end(), oldValue.end()));
      int count1 = 0, count2 = 0, changed = 0;
      for (int f = from; f < to; f++) {
        count1 += value[f] > 0;
        count2 += oldValue[f] > 0;
        changed |= value[f] != oldValue[f];
      }
      if (changed) judge = 1;
      increase += count1 - count2;
      if (count1 == 0) {
        removeContour(n);
        if (ahead) next.erase(next.begin() + n);
      } else {
        n++;
      }
    }
    reDetermineAll();
    mergeContour();
  }
  muMemo.stop();
  mapMemo.stop();
  if (echo) {
    std::printf("\n");
    std::fflush(stdout);
  }
}

void voicedMask::settleAhead(std::vector<pitchContour>& next) {
  const int K = numContour;
  // The frames a contour's step reads or writes lie in its stored windows,
  // old or new.
  std::vector<int> from(K), to(K);
  for (int n = 0; n < K; n++) {
    const pitchContour &A = Pitch[n], &B = next[n];
    from[n] = std::min({A.mProb.first(), B.mProb.first(), A.value.first(), B.value.first()});
    to[n] = std::max({A.mProb.end(), B.mProb.end(), A.value.end(), B.value.end()});
  }
  // Contour n goes in the wave after the last earlier contour it meets, and
  // looks only at the contours it meets, which no other thread touches then.
  std::vector<int> wave(K, 0);
  std::vector<std::vector<int>> meets(K);
  int waves = 0;
  for (int n = 0; n < K; n++) {
    for (int m = 0; m < n; m++)
      if (from[m] < to[n] && from[n] < to[m]) {
        wave[n] = std::max(wave[n], wave[m] + 1);
        meets[n].push_back(m);
        meets[m].push_back(n);
      }
    waves = std::max(waves, wave[n] + 1);
  }
  std::vector<std::vector<int>> members(waves);
  for (int n = 0; n < K; n++) members[wave[n]].push_back(n);
  std::vector<memoLog> logs(K);
  for (const std::vector<int>& w : members) {
    parallelFor(0, static_cast<int>(w.size()), [&](int k, int) {
      const int n = w[k];
      std::swap(Pitch[n], next[n]);
      reDetermineMask(n, &meets[n]);
      settleContour(n, &logs[n], &meets[n]);
    });
    for (int n : w) remember(logs[n]);
  }
}

int voicedMask::keepIterating(int judge, int increase, int count) {
  return (judge > 0 && (count < 20 || increase > 0) && count < 50) ? 1 : 0;
}

void voicedMask::removeOutOfRange() {
  // Compared as doubles: 55.00000000000001 and 256.5 with the 20-kHz limits.
  const double lo = 1.1 * min_pitch, hi = 0.9 * max_pitch;
  droppedAbove.assign(std::max(numFrame, 0), 0);
  droppedBelow.assign(std::max(numFrame, 0), 0);
  for (int n = 0; n < numContour;) {
    const pitchContour& C = Pitch[n];
    bool above = false, below = false;
    const int sF = std::max(C.sFrame, 0), eF = std::min(C.eFrame, numFrame - 1);
    for (int f = sF; f <= eF; f++) {
      const int v = C.value[f];
      above = above || (v > 0 && v < lo);
      below = below || (v > 0 && v > hi);
    }
    if (above || below) {
      for (int f = sF; f <= eF; f++)
        if (C.value[f] > 0) {
          if (above) droppedAbove[f] = 1;
          if (below) droppedBelow[f] = 1;
        }
      removeContour(n);  // the next contour moves into index n
    } else {
      n++;
    }
  }
}

void voicedMask::dtmPitchMask() {
  if (!singleUnitsReady()) computeSingleUnitProbs();
  initPitchEst();
  iterativePitchEst();
  removeOutOfRange();
}

// ---------------------------------------------------------------------------
// Extension and merging.

void voicedMask::expandMask() {
  // The table keeps an entry after the last contour (see removeContour).
  if (static_cast<int>(Pitch.size()) <= numContour) newContour(numContour);
  // Each contour's extension reads and changes that contour alone, so the
  // contours can be extended at the same time when nothing needs to be
  // written to the probability table.
  auto extend = [&](int n, memoLog* log) {
    std::vector<double> row(numberChannel);
    for (int step = 0; step < 2; step++) {
      const bool backward = step == 0;
      const pitchContour& C = Pitch[n];
      const int f = backward ? C.sFrame - 1 : C.eFrame + 1;
      const int ref = backward ? f + 1 : f - 1;  // the contour's end frame
      if (backward ? !(f > 4 && f < numFrame - 1) : !(f < numFrame && f >= 1)) continue;
      const double* end = C.mProb[ref].value.data();
      int d1, d2;
      pitchWindow(C.value[ref], &d1, &d2);
      // The tested frame as a contour of its own, and its mask: the end
      // frame's mask with units removed.
      const int lag = maskToPitchMAP(f, end, d1, d2, log);
      std::fill(row.begin(), row.end(), 0.0);
      multiUnitRowAlone(f, lag, row.data(), end, log);
      if (checkPitchCon(lag, C.value[ref]) && checkMaskCon(row.data(), end, f)) {
        pitchContour& T = Pitch[n];
        T.value[f] = lag;
        T.mProb[f].value = row;
        if (backward)
          T.sFrame = f;
        else
          T.eFrame = f;
      }
    }
  };
  if (singleUnitsReady()) {
    std::vector<memoLog> logs(numContour);
    parallelFor(0, numContour, [&](int n, int) { extend(n, &logs[n]); });
    for (memoLog& log : logs) remember(log);
  } else {
    for (int n = 0; n < numContour; n++) extend(n, nullptr);
  }
}

int voicedMask::isOverlap(int m, int n) {
  const pitchContour& N = Pitch[n];
  const pitchContour& M = Pitch[m];
  // Only frames where both store a mask can hold consistent masks.
  const int sF = std::max({N.sFrame, 0, N.mProb.first(), M.mProb.first()});
  const int eF = std::min({N.eFrame, numFrame - 1, N.mProb.end() - 1, M.mProb.end() - 1});
  for (int f = sF; f <= eF; f++)
    if (N.value[f] == M.value[f] && N.value[f] > 0 &&
        checkMaskCon(N.mProb[f].value.data(), M.mProb[f].value.data(), f))
      return 1;
  return 0;
}

int voicedMask::isConnected(int m, int n) {
  const pitchContour& N = Pitch[n];
  const pitchContour& M = Pitch[m];
  auto inRange = [&](int f) { return f >= 0 && f < numFrame; };
  if (N.sFrame == M.eFrame + 1) {
    if (!inRange(N.sFrame) || !inRange(M.eFrame)) return 0;
    return checkPitchCon(N.value[N.sFrame], M.value[M.eFrame]) &&
                   checkMaskCon(M.mProb[M.eFrame].value.data(), N.mProb[N.sFrame].value.data(),
                                N.sFrame)
               ? 1
               : 0;
  }
  if (N.eFrame == M.sFrame - 1) {
    if (!inRange(N.eFrame) || !inRange(M.sFrame)) return 0;
    return checkPitchCon(N.value[N.eFrame], M.value[M.sFrame]) &&
                   checkMaskCon(N.mProb[N.eFrame].value.data(), M.mProb[M.sFrame].value.data(),
                                M.sFrame)
               ? 1
               : 0;
  }
  return 0;
}

void voicedMask::mergeContour() {
  for (int n = 0; n < numContour - 1; n++) {
    for (int m = n + 1; m < numContour; m++) {
      if (!isOverlap(m, n) && !isConnected(m, n)) continue;
      pitchContour& N = Pitch[n];
      const pitchContour& M = Pitch[m];
      const int sF = std::max(M.sFrame, 0), eF = std::min(M.eFrame, numFrame - 1);
      for (int f = sF; f <= eF; f++) {
        N.value[f] = M.value[f];
        N.mProb[f].value = M.mProb[f].value;
      }
      removeContour(m);
      break;
    }
  }
}
