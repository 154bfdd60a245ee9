#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <utility>

#include "mScaleInten.h"
#include "parallel.h"
#include "segment.h"
#include "tool.h"

namespace {

const int kInitialFronts = 2000;  // room for fronts a set starts with
const int kMinThetaSamples = 41;  // intensity samples needed for threshold statistics

// Index of the first candidate of l whose position exceeds x. Candidate
// positions are kept in ascending order, so every candidate inside an open
// window (x, y) is found from here on while its position stays below y.
// Runs the tasks on the worker threads and returns when all are done.
void inParallel(std::initializer_list<std::function<void()>> tasks) {
  const std::function<void()>* first = tasks.begin();
  parallelFor(0, static_cast<int>(tasks.size()), [first](int k, int) { first[k](); });
}

int firstAbove(const chanCandidate& l, double x) {
  const int* b = l.pos.data();
  const int* e = b + l.nC;
  return static_cast<int>(std::upper_bound(b, e, x, [](double v, int p) { return v < p; }) - b);
}

bool hasCandidateAt(const chanCandidate& l, int q) {
  const int* b = l.pos.data();
  return std::binary_search(b, b + l.nC, q);
}

// Fronts of one or two sets by (channel, position): for every channel, the
// pairs (position, id) of the fronts whose range holds the channel, sorted,
// so that the fronts at one position of one channel are found in id order.
class frontIndex {
 public:
  explicit frontIndex(int nChan) : byChan(nChan > 0 ? nChan : 0) {}

  // Adds the fronts of f whose keep flag (when given) is set, as ids
  // offset + j.
  void add(const front& f, int offset, const std::vector<int>* onlyFlagged = nullptr) {
    for (int j = 0; j < f.nF; j++) {
      if (onlyFlagged && (*onlyFlagged)[j] <= 0) continue;
      for (int c = f.sChan[j]; c <= f.eChan[j]; c++) byChan[c].emplace_back(f.pos[c][j], offset + j);
    }
  }
  void finish() {
    for (auto& v : byChan) std::sort(v.begin(), v.end());
  }
  // The ids at position p of channel c, ascending.
  std::pair<const std::pair<int, int>*, const std::pair<int, int>*> at(int c, int p) const {
    const auto& v = byChan[c];
    auto lo = std::lower_bound(v.begin(), v.end(), std::make_pair(p, std::numeric_limits<int>::min()));
    auto hi = std::upper_bound(v.begin(), v.end(), std::make_pair(p, std::numeric_limits<int>::max()));
    return {v.data() + (lo - v.begin()), v.data() + (hi - v.begin())};
  }
  // The smallest id at position p of channel c that is at least minId and
  // passes ok(id), or -1.
  template <class Ok>
  int firstFrom(int c, int p, int minId, Ok ok) const {
    auto r = at(c, p);
    const std::pair<int, int>* it =
        std::lower_bound(r.first, r.second, std::make_pair(p, minId));
    for (; it != r.second; ++it)
      if (ok(it->second)) return it->second;
    return -1;
  }

 private:
  std::vector<std::vector<std::pair<int, int>>> byChan;
};

}  // namespace

// ---------------------------------------------------------------------------
// Candidate lists and front sets

void chanCandidate::add(int p, int cp, int cm) {
  if (nC < static_cast<int>(pos.size())) {
    pos[nC] = p;
    cPos[nC] = cp;
    cMark[nC] = cm;
  } else {
    pos.push_back(p);
    cPos.push_back(cp);
    cMark.push_back(cm);
  }
  nC++;
}

void front::reserveFronts(int n) {
  if (n <= capacity) return;
  int cap = std::max(n, std::max(2 * capacity, kInitialFronts));
  for (auto& v : pos) v.resize(cap, 0);
  for (auto& v : cPos) v.resize(cap, 0);
  for (auto& v : cMark) v.resize(cap, 0);
  sChan.resize(cap, 0);
  eChan.resize(cap, 0);
  extendFront1.resize(cap, 0);
  extendFront2.resize(cap, 0);
  capacity = cap;
}

void front::copyFront(int dst, const front& from, int src) {
  sChan[dst] = from.sChan[src];
  eChan[dst] = from.eChan[src];
  for (int c = sChan[dst]; c <= eChan[dst]; c++) {
    pos[c][dst] = from.pos[c][src];
    cPos[c][dst] = from.cPos[c][src];
    cMark[c][dst] = from.cMark[c][src];
  }
}

void front::compact(const std::vector<char>& keep) {
  int w = 0;
  for (int r = 0; r < nF; r++) {
    if (!keep[r]) continue;
    if (w != r) {
      copyFront(w, *this, r);
      extendFront1[w] = extendFront1[r];
      extendFront2[w] = extendFront2[r];
    }
    w++;
  }
  nF = w;
}

void front::deleteFront(int j) {
  if (j < 0 || j >= nF) return;
  std::vector<char> keep(nF, 1);
  keep[j] = 0;
  compact(keep);
}

// ---------------------------------------------------------------------------
// Storage

segment::segment(int nChan) {
  memIndi = 0;
  factor = 4;
  numberChannel = nChan;
  nSample = 0;
  theta_cross = 0.99;
}

segment::~segment() {
  if (memIndi == 1) deleteSegPara();
  memIndi = 0;
}

void segment::newCandidate(chanCandidate* s) {
  // The arrays grow as candidates arrive, so a list holds only what it uses.
  s->pos.clear();
  s->cPos.clear();
  s->cMark.clear();
  s->nC = 0;
}

void segment::deleteCandidate(chanCandidate* s) {
  s->pos = std::vector<int>();
  s->cPos = std::vector<int>();
  s->cMark = std::vector<int>();
  s->nC = 0;
}

void segment::newFront(front* f) {
  int nChan = numberChannel > 0 ? numberChannel : 0;
  f->pos.assign(nChan, std::vector<int>());
  f->cPos.assign(nChan, std::vector<int>());
  f->cMark.assign(nChan, std::vector<int>());
  f->sChan.clear();
  f->eChan.clear();
  f->extendFront1.clear();
  f->extendFront2.clear();
  f->capacity = 0;
  f->nF = 0;
  f->reserveFronts(kInitialFronts);
}

void segment::deleteFront(front* f) {
  *f = front();
}

void segment::newSegPara() {
  if (memIndi == 1) deleteSegPara();
  int nChan = numberChannel > 0 ? numberChannel : 0;
  int nS = nSample > 0 ? nSample : 0;
  int nFrame = (factor > 0 ? nS / factor : 0) + 10;

  newCandidate(&tmpC1);
  newCandidate(&tmpC2);
  // The rows of every channel and the front sets are many megabytes of
  // zeros; they are made (and their pages first touched) on the worker
  // threads.
  seg.assign(nChan, std::vector<int>());
  cross.assign(nChan, std::vector<double>());
  crossEv.assign(nChan, std::vector<double>());
  inten.assign(nChan, std::vector<double>());
  diffInten.assign(nChan, std::vector<double>());
  front* const sets[] = {&oF, &oF1, &oF2, &oF3, &fF, &fF1, &fF2, &fF3};
  const int nSets = static_cast<int>(sizeof sets / sizeof sets[0]);
  parallelFor(0, nSets + nChan, [&](int k, int) {
    if (k < nSets) {
      newFront(sets[k]);
      return;
    }
    const int c = k - nSets;
    seg[c].assign(nFrame, 0);
    cross[c].assign(nFrame, 0.0);
    crossEv[c].assign(nFrame, 0.0);
    inten[c].assign(nS, 0.0);
    diffInten[c].assign(nS, 0.0);
  });
  thL.assign(nChan, 0.0);
  thH.assign(nChan, 0.0);
  oS1.assign(nChan, chanCandidate());
  oS2.assign(nChan, chanCandidate());
  fS1.assign(nChan, chanCandidate());
  fS2.assign(nChan, chanCandidate());
  for (int c = 0; c < nChan; c++) {
    newCandidate(&oS1[c]);
    newCandidate(&oS2[c]);
    newCandidate(&fS1[c]);
    newCandidate(&fS2[c]);
  }
  memIndi = 1;
}

void segment::deleteSegPara() {
  if (memIndi == 0) return;
  deleteCandidate(&tmpC1);
  deleteCandidate(&tmpC2);
  seg = std::vector<std::vector<int>>();
  cross = std::vector<std::vector<double>>();
  crossEv = std::vector<std::vector<double>>();
  inten = std::vector<std::vector<double>>();
  diffInten = std::vector<std::vector<double>>();
  thL = std::vector<double>();
  thH = std::vector<double>();
  oS1 = std::vector<chanCandidate>();
  oS2 = std::vector<chanCandidate>();
  fS1 = std::vector<chanCandidate>();
  fS2 = std::vector<chanCandidate>();
  for (front* f : {&oF, &oF1, &oF2, &oF3, &fF, &fF1, &fF2, &fF3}) deleteFront(f);
  memIndi = 0;
}

// ---------------------------------------------------------------------------
// Per-channel candidates

void segment::freqSmooth(double freqScale, std::vector<std::vector<double>>& input) {
  // A non-positive width has no kernel; the intensities stay as they are.
  if (!(freqScale > 0)) return;
  double c1 = 0.3989422804014327 / freqScale;
  double c2 = 0.5 / freqScale / freqScale;
  double centre = 4 * freqScale;
  std::vector<double> h;
  for (int n = 0; n <= 8 * freqScale; n++) h.push_back(c1 * std::exp(-(n - centre) * (n - centre) * c2));

  int nChan = std::min(numberChannel, static_cast<int>(input.size()));
  int nS = nSample;
  for (int c = 0; c < nChan; c++) nS = std::min(nS, static_cast<int>(input[c].size()));
  if (nS <= 0) return;

  // Every output value is the sum of its terms taken in kernel order, as a
  // sample-by-sample evaluation would form it; working row by row keeps the
  // inner loop on contiguous memory.
  // Each output channel is formed on its own worker thread, all of them
  // before any is copied back over the input they read.
  std::vector<std::vector<double>> out(nChan);
  // The samples go a block at a time, so that a block's sums stay in the
  // cache while every term is added to them.
  const int block = 512;
  parallelFor(0, nChan, [&](int chan, int) {
    out[chan].assign(nS, 0.0);
    for (int f0 = 0; f0 < nS; f0 += block) {
      const int f1 = std::min(nS, f0 + block);
      double* o = out[chan].data();
      for (int n = 0; n < static_cast<int>(h.size()); n++) {
        int p = static_cast<int>(centre + chan - n);  // truncated toward zero
        if (p < 0 || p >= nChan) continue;
        const double* x = input[p].data();
        double w = h[n];
        for (int f = f0; f < f1; f++) o[f] += x[f] * w;
      }
    }
  });
  parallelFor(0, nChan, [&](int chan, int) {
    std::copy(out[chan].begin(), out[chan].end(), input[chan].begin());
    std::vector<double>().swap(out[chan]);
  });
}

void segment::determineTheta(int chan, double factor1, double factor2) {
  if (chan < 0 || chan >= static_cast<int>(thH.size())) return;
  const double inf = std::numeric_limits<double>::infinity();
  long long count = static_cast<long long>(numberChannel) * (nSample - 40);
  if (nSample < kMinThetaSamples || count <= 0) {
    // No statistics: no value can pass either threshold.
    thH[chan] = inf;
    thL[chan] = -inf;
    return;
  }
  // The first and last 20 intensity samples (50 ms each) are left out.
  double sumI = 0, sumI2 = 0;
  for (int ch = 0; ch < numberChannel; ch++) {
    const double* d = diffInten[ch].data();
    for (int n = 20; n < nSample - 20; n++) {
      sumI += d[n];
      sumI2 += d[n] * d[n];
    }
  }
  double mean = sumI / count;
  double var = sumI2 / count - mean * mean;
  if (!(var >= 0)) {
    // Rounding can leave a constant derivative with a variance just below 0;
    // its deviation is then undefined and, as with no statistics, nothing
    // passes either threshold.
    thH[chan] = inf;
    thL[chan] = -inf;
    return;
  }
  thH[chan] = mean + std::sqrt(var) * factor1;
  thL[chan] = mean - std::sqrt(var) * factor2;
}

void segment::findCandidate(int chan) { findCandidate(chan, tmpC1, tmpC2); }

void segment::findCandidate(int chan, chanCandidate& full, chanCandidate& strong) const {
  strong.nC = 0;
  full.nC = 0;
  if (nSample < kMinThetaSamples) return;  // too short for thresholds: no candidates
  const double* d = diffInten[chan].data();

  for (int n = 1; n < nSample - 2; n++) {
    if (d[n] > d[n - 1] && d[n] > d[n + 1] && d[n] > 0) {
      full.add(n, 0, 1);
      if (d[n] > thH[chan]) strong.add(n, 0, 1);
    } else if (d[n] < d[n - 1] && d[n] < d[n + 1] && d[n] < 0) {
      // A sequence opens with an onset: before a first valley, the highest
      // local peak before it (or sample 1) stands in for one.
      if (full.nC == 0) full.add(findLocalPeak(d, 1, n - 1, -1000), 0, 1);
      full.add(n, 0, -1);
      if (d[n] < thL[chan]) {
        if (strong.nC == 0) strong.add(findLocalPeak(d, 1, n - 1, -1000), 0, 1);
        strong.add(n, 0, -1);
      }
    }
  }
  // A sequence closes with an offset: after a last onset, the lowest local
  // valley after it, or the last sample.
  for (chanCandidate* l : {&full, &strong}) {
    if (l->nC == 0 || l->cMark[l->nC - 1] != 1) continue;
    int p = l->pos[l->nC - 1];
    int v = findLocalValley(d, p + 1, nSample - 3, 1000);
    if (v == p + 1) v = nSample - 1;
    l->add(v, 0, -1);
  }
}

void segment::chanSegment(int chan) { chanSegment(chan, tmpC1, tmpC2); }

void segment::chanSegment(int chan, chanCandidate& full, chanCandidate& strong) {
  findCandidate(chan, full, strong);
  fS2[chan].nC = 0;
  fS1[chan].nC = 0;
  oS2[chan].nC = 0;
  oS1[chan].nC = 0;
  // Onsets take the next entry of their sequence as counterpart, offsets the
  // previous one; a sequence starts with an onset and ends with an offset.
  auto split = [](const chanCandidate& t, chanCandidate& on, chanCandidate& off) {
    for (int i = 0; i < t.nC; i++) {
      if (t.cMark[i] < 1)
        off.add(t.pos[i], t.pos[i - 1], t.cMark[i - 1]);
      else
        on.add(t.pos[i], t.pos[i + 1], t.cMark[i + 1]);
    }
  };
  split(full, oS1[chan], fS1[chan]);
  split(strong, oS2[chan], fS2[chan]);
}

// ---------------------------------------------------------------------------
// Front formation

void segment::matchingRange(const chanCandidate& ofPos, int n, int label, double& sPos1, double& ePos1,
                            double& sPos2, double& ePos2) {
  int p = ofPos.pos[n];
  int c = ofPos.cPos[n];
  bool last = (n == ofPos.nC - 1);
  if (label > 0) {
    sPos1 = (n == 0) ? p / 2.0 : (ofPos.pos[n - 1] + p) / 2.0;
    sPos1 = std::max(sPos1, static_cast<double>(p - 8));
    ePos1 = std::min((p + c) / 2.0, static_cast<double>(p + 8));
    sPos2 = std::max((p + c) / 2.0, static_cast<double>(c - 8));
    ePos2 = last ? (c + nSample) / 2.0 : (c + ofPos.cPos[n + 1]) / 2.0;
    ePos2 = std::min(ePos2, static_cast<double>(c + 8));
  } else {
    sPos2 = (n == 0) ? c / 2.0 : (ofPos.cPos[n - 1] + c) / 2.0;
    sPos2 = std::max(sPos2, static_cast<double>(c - 8));
    ePos2 = std::min((p + c) / 2.0, static_cast<double>(c + 8));
    sPos1 = std::max((p + c) / 2.0, static_cast<double>(p - 8));
    ePos1 = last ? (p + nSample) / 2.0 : (p + ofPos.pos[n + 1]) / 2.0;
    ePos1 = std::min(ePos1, static_cast<double>(p + 8));
  }
}

int segment::matchingCross(const std::vector<chanCandidate>& ofPos, int chan, int n, int k, int label) {
  const chanCandidate& A = ofPos[chan];
  const chanCandidate& B = ofPos[chan - 1];
  int sPos, ePos;
  if (label > 0) {
    sPos = std::max(A.pos[n], B.pos[k]);
    ePos = std::min(A.cPos[n], B.cPos[k]);
  } else {
    sPos = std::max(A.cPos[n], B.cPos[k]);
    ePos = std::min(A.pos[n], B.pos[k]);
  }
  if (sPos >= ePos) return 0;

  // Frames f with sPos <= 4f + 3 <= ePos: the 10-ms frames inside the stretch.
  const std::vector<double>& cr = cross[chan - 1];
  const std::vector<double>& crEv = crossEv[chan - 1];
  double sumC = 0, sumEv = 0;
  int count = 0;
  for (double frame = std::ceil((sPos + 1) / static_cast<double>(factor) - 1);
       frame <= std::floor((ePos + 1) / static_cast<double>(factor) - 1); frame++) {
    count++;
    long long f = static_cast<long long>(frame);
    if (f >= 0 && f < static_cast<long long>(cr.size())) {
      sumC += cr[f];
      sumEv += crEv[f];
    }
  }
  if (count > 0) {
    if (sumC / count > 0.95) return 1;
    if (sumEv / count > 0.95) return 1;
  }

  // Otherwise the two channels' intensities must rise or fall together.
  int lo = std::max(sPos, 0);
  int hi = std::min(ePos, nSample - 1);
  if (lo > hi) return 0;
  const double* a = inten[chan - 1].data();
  const double* b = inten[chan].data();
  double cnt = hi - lo + 1;
  double s1 = 0, s2 = 0;
  for (int i = lo; i <= hi; i++) {
    s1 += a[i];
    s2 += b[i];
  }
  double m1 = s1 / cnt, m2 = s2 / cnt;
  double sab = 0, saa = 0, sbb = 0;
  for (int i = lo; i <= hi; i++) {
    sab += (a[i] - m1) * (b[i] - m2);
    saa += (a[i] - m1) * (a[i] - m1);
    sbb += (b[i] - m2) * (b[i] - m2);
  }
  double den = std::sqrt(saa * sbb);
  if (!(den > 0)) return 0;  // a constant channel has no correlation
  return (sab / den > 0.999) ? 1 : 0;
}

void segment::buildFronts(const std::vector<chanCandidate>& ofPos, front* Front, int label, bool crossTest) {
  Front->nF = 0;
  int nChan = std::min(numberChannel, static_cast<int>(ofPos.size()));
  int maxC = 0;
  for (int c = 0; c < nChan; c++) maxC = std::max(maxC, ofPos[c].nC);
  // mark[n]: the front given to candidate n of this channel; oldMark the same
  // for the channel below.
  std::vector<int> mark(maxC, 0), oldMark(maxC, 0);

  for (int chan = 0; chan < nChan; chan++) {
    std::swap(mark, oldMark);
    const chanCandidate& A = ofPos[chan];
    for (int n = 0; n < A.nC; n++) {
      int m = -1;
      int mdis = 8;
      if (chan > 0) {
        double sPos1, ePos1, sPos2, ePos2;
        matchingRange(A, n, label, sPos1, ePos1, sPos2, ePos2);
        const chanCandidate& B = ofPos[chan - 1];
        // Only candidates strictly inside the position window can match.
        for (int k = firstAbove(B, sPos1); k < B.nC && B.pos[k] < ePos1; k++) {
          int cp = B.cPos[k];
          if (sPos2 < cp && cp < ePos2 && B.cMark[k] == A.cMark[n]) {
            m = k;  // the window test wins over any cross-channel match
            break;
          }
          if (crossTest) {
            int dis = std::abs(B.pos[k] - A.pos[n]);
            if (dis < mdis && matchingCross(ofPos, chan, n, k, label) > 0) {
              m = k;
              mdis = dis;
            }
          }
        }
      }
      int j;
      if (m < 0) {
        j = Front->nF;
        Front->reserveFronts(j + 1);
        Front->nF++;
        Front->sChan[j] = chan;
      } else {
        j = oldMark[m];
      }
      mark[n] = j;
      Front->pos[chan][j] = A.pos[n];
      Front->cPos[chan][j] = A.cPos[n];
      Front->cMark[chan][j] = A.cMark[n];
      Front->eChan[j] = chan;
    }
  }
}

void segment::candToFront(const std::vector<chanCandidate>& ofPos, front* Front, int label) {
  buildFronts(ofPos, Front, label, true);
}

void segment::candToFront2(const std::vector<chanCandidate>& ofPos, front* Front, int label) {
  buildFronts(ofPos, Front, label, false);
}

// ---------------------------------------------------------------------------
// Front matching and refinement

void segment::matchFronts(front* oFront, front* oFront2, front* fFront2, bool ownPos) {
  int nO2 = oFront2->nF;
  int nF2 = fFront2 ? fFront2->nF : 0;
  frontIndex index(numberChannel);
  index.add(*oFront2, 0);
  if (fFront2) index.add(*fFront2, nO2);
  index.finish();

  std::vector<int> counts(nO2 + nF2, 0);
  std::vector<int> touched;
  std::vector<char> open(numberChannel > 0 ? numberChannel : 0, 0);

  for (int n = 0; n < oFront->nF; n++) {
    int s = oFront->sChan[n], e = oFront->eChan[n];
    for (int c = s; c <= e; c++) open[c] = 1;
    int overlap = 1;
    int nOpen = e - s + 1;
    while (nOpen >= 1 && overlap >= 1) {
      overlap = 0;
      int best = -1;
      // Count, per front of the two sets, the open channels where it sits on
      // this front's reference position; the largest count wins and the
      // earliest front (onset fronts before offset fronts) on ties.
      touched.clear();
      for (int c = s; c <= e; c++) {
        if (!open[c]) continue;
        int v = ownPos ? oFront->pos[c][n] : oFront->cPos[c][n];
        auto r = index.at(c, v);
        for (auto it = r.first; it != r.second; ++it) {
          if (counts[it->second]++ == 0) touched.push_back(it->second);
        }
      }
      for (int id : touched) {
        if (counts[id] > overlap || (counts[id] == overlap && id < best)) {
          overlap = counts[id];
          best = id;
        }
      }
      for (int id : touched) counts[id] = 0;

      if (best >= 0) {
        const front* w = (best >= nO2) ? fFront2 : oFront2;
        int j = (best >= nO2) ? best - nO2 : best;
        int kind = (best >= nO2) ? -1 : 1;
        for (int c = std::max(s, w->sChan[j]); c <= std::min(e, w->eChan[j]); c++) {
          if (!open[c]) continue;
          if (ownPos) {
            oFront->pos[c][n] = w->pos[c][j];
          } else {
            oFront->cPos[c][n] = w->pos[c][j];
            oFront->cMark[c][n] = kind;
          }
          open[c] = 0;
        }
      }
      nOpen = 0;
      for (int c = s; c <= e; c++) nOpen += open[c];
    }
    for (int c = s; c <= e; c++) open[c] = 0;
  }
}

void segment::oFMatch(front* oFront, front* oFront2, front* fFront2) {
  matchFronts(oFront, oFront2, fFront2, false);
}

void segment::oFMatch2(front* oFront, front* oFront2) {
  matchFronts(oFront, oFront2, nullptr, true);
}

int segment::newPos(int pos, int cPos, const chanCandidate& ofPos) {
  double sPos = pos - 8, ePos = pos + 8;
  // Never beyond the midpoint towards the counterpart.
  if (pos < cPos)
    ePos = std::min(ePos, (pos + cPos) / 2.0);
  else
    sPos = std::max(sPos, (pos + cPos) / 2.0);
  int best = -1;
  int mDis = 8;
  for (int m = firstAbove(ofPos, sPos); m < ofPos.nC && ofPos.pos[m] < ePos; m++) {
    int dis = std::abs(ofPos.pos[m] - pos);
    if (dis < mDis) {
      best = m;
      mDis = dis;
    }
  }
  return best;
}

void segment::accuratePos(front* Front, const std::vector<chanCandidate>& ofPos,
                          const std::vector<chanCandidate>& oPos2, const std::vector<chanCandidate>& fPos2) {
  std::vector<char> keep(Front->nF, 1);
  std::vector<char> found(numberChannel > 0 ? numberChannel : 0, 0);
  for (int n = 0; n < Front->nF; n++) {
    int s = Front->sChan[n], e = Front->eChan[n];
    for (int c = s; c <= e; c++) {
      int& p = Front->pos[c][n];
      int& cp = Front->cPos[c][n];
      int k = newPos(p, cp, ofPos[c]);
      found[c] = (k >= 0);
      if (k >= 0) p = ofPos[c].pos[k];
      const chanCandidate& other = (Front->cMark[c][n] > 0) ? oPos2[c] : fPos2[c];
      k = newPos(cp, p, other);
      if (k >= 0) cp = other.pos[k];
    }
    // Unmatched end channels go; unmatched interior channels stay.
    while (s <= e && !found[s]) s++;
    while (e >= s && !found[e]) e--;
    Front->sChan[n] = s;
    Front->eChan[n] = e;
    if (e < s) {
      keep[n] = 0;
      continue;
    }
    for (int c = s; c <= e; c++) {
      int& p = Front->pos[c][n];
      const chanCandidate& l = (p < Front->cPos[c][n]) ? oPos2[c] : fPos2[c];
      int k = newPos(p, Front->cPos[c][n], l);
      if (k >= 0) p = l.pos[k];
    }
  }
  // Each front is moved on its own, so the deletions can wait until all are done.
  Front->compact(keep);
}

void segment::accuratePos2(front* Front, const std::vector<chanCandidate>& ofPos,
                           const std::vector<chanCandidate>& oPos2, const std::vector<chanCandidate>& fPos2) {
  for (int n = 0; n < Front->nF; n++) {
    for (int c = Front->sChan[n]; c <= Front->eChan[n]; c++) {
      int& p = Front->pos[c][n];
      int& cp = Front->cPos[c][n];
      int k = newPos(p, cp, ofPos[c]);
      if (k >= 0) p = ofPos[c].pos[k];
      const chanCandidate& other = (Front->cMark[c][n] > 0) ? oPos2[c] : fPos2[c];
      k = newPos(cp, p, other);
      if (k >= 0) cp = other.pos[k];
    }
  }
}

void segment::removeCovered(front* oFront, std::vector<chanCandidate>& oPos, int label, bool halfOpen) {
  int nChan = std::min(numberChannel, static_cast<int>(oPos.size()));
  // The stretches of every channel, as inclusive integer intervals.
  std::vector<std::vector<std::pair<int, int>>> stretch(nChan);
  for (int n = 0; n < oFront->nF; n++) {
    for (int c = oFront->sChan[n]; c <= oFront->eChan[n] && c < nChan; c++) {
      int p = oFront->pos[c][n], cp = oFront->cPos[c][n];
      int lo, hi;
      if (label > 0) {
        lo = p;
        hi = halfOpen ? cp - 1 : cp;
      } else {
        lo = halfOpen ? cp + 1 : cp;
        hi = p;
      }
      if (lo <= hi) stretch[c].emplace_back(lo, hi);  // a reversed stretch covers nothing
    }
  }
  std::vector<int> reach;
  for (int c = 0; c < nChan; c++) {
    auto& st = stretch[c];
    chanCandidate& l = oPos[c];
    if (st.empty() || l.nC == 0) continue;
    std::sort(st.begin(), st.end());
    // reach[i]: the farthest end among the first i + 1 stretches by start.
    reach.resize(st.size());
    int far = std::numeric_limits<int>::min();
    for (std::size_t i = 0; i < st.size(); i++) reach[i] = far = std::max(far, st[i].second);
    int w = 0;
    for (int k = 0; k < l.nC; k++) {
      int q = l.pos[k];
      auto it = std::upper_bound(st.begin(), st.end(), std::make_pair(q, std::numeric_limits<int>::max()));
      bool covered = (it != st.begin()) && reach[(it - st.begin()) - 1] >= q;
      if (covered) continue;
      l.pos[w] = l.pos[k];
      l.cPos[w] = l.cPos[k];
      l.cMark[w] = l.cMark[k];
      w++;
    }
    l.nC = w;
  }
}

void segment::removeOFSet(front* oFront, std::vector<chanCandidate>& oPos, int label) {
  removeCovered(oFront, oPos, label, false);
}

void segment::removeOFSet2(front* oFront, std::vector<chanCandidate>& oPos, int label) {
  removeCovered(oFront, oPos, label, true);
}

void segment::enlongFront(front* oFront, front* oFront2, const std::vector<chanCandidate>& oPos) {
  frontIndex index(numberChannel);
  index.add(*oFront2, 0);
  index.finish();
  auto any = [](int) { return true; };
  const front& g = *oFront2;

  for (int n = 0; n < oFront->nF; n++) {
    oFront->extendFront1[n] = 0;
    oFront->extendFront2[n] = 0;
    int s = oFront->sChan[n], e = oFront->eChan[n];
    // The fronts of oFront2 are visited in order; only those sitting on this
    // front's position at its current lowest or highest channel can extend it.
    int next = 0;
    while (true) {
      int mDown = index.firstFrom(s, oFront->pos[s][n], next, any);
      int mUp = index.firstFrom(e, oFront->pos[e][n], next, any);
      int m = (mDown < 0) ? mUp : (mUp < 0 ? mDown : std::min(mDown, mUp));
      if (m < 0) break;
      // Downward along m.
      if (g.sChan[m] < s && s <= g.eChan[m] && oFront->pos[s][n] == g.pos[s][m] &&
          oFront->cPos[s][n] == g.cPos[s][m]) {
        for (int c = s - 1; c >= g.sChan[m]; c--) {
          if (!hasCandidateAt(oPos[c], g.pos[c][m])) break;
          oFront->pos[c][n] = g.pos[c][m];
          oFront->cPos[c][n] = g.cPos[c][m];
          oFront->cMark[c][n] = g.cMark[c][m];
          oFront->sChan[n] = c;
          s = c;
          oFront->extendFront1[n] = 1;
        }
      }
      // Upward along m.
      if (g.sChan[m] <= e && e < g.eChan[m] && oFront->pos[e][n] == g.pos[e][m] &&
          oFront->cPos[e][n] == g.cPos[e][m]) {
        for (int c = e + 1; c <= g.eChan[m]; c++) {
          if (!hasCandidateAt(oPos[c], g.pos[c][m])) break;
          oFront->pos[c][n] = g.pos[c][m];
          oFront->cPos[c][n] = g.cPos[c][m];
          oFront->cMark[c][n] = g.cMark[c][m];
          oFront->eChan[n] = c;
          e = c;
          oFront->extendFront2[n] = 1;
        }
      }
      next = m + 1;
    }
  }
}

void segment::mergeFront(front* oFront, int /*label*/) {
  front& f = *oFront;
  int nF = f.nF;
  // Fronts after the one being examined are not changed until they are
  // merged away, so an index of the initial positions finds them; merged
  // fronts are only marked and removed together at the end.
  frontIndex all(numberChannel), grownUp(numberChannel);
  all.add(f, 0);
  all.finish();
  grownUp.add(f, 0, &f.extendFront2);
  grownUp.finish();
  std::vector<char> alive(nF, 1);
  auto isAlive = [&alive](int id) { return alive[id] != 0; };

  int n = 0;
  while (n < nF) {
    // The first later front sharing a position with n in one of n's
    // channels, where n grew downward or that front grew upward.
    const frontIndex& idx = (f.extendFront1[n] > 0) ? all : grownUp;
    int m = -1;
    for (int c = f.sChan[n]; c <= f.eChan[n]; c++) {
      int cand = idx.firstFrom(c, f.pos[c][n], n + 1, isAlive);
      if (cand >= 0 && (m < 0 || cand < m)) m = cand;
    }
    if (m < 0) {
      do n++; while (n < nF && !alive[n]);
      continue;
    }
    for (int c = f.sChan[m]; c <= f.eChan[m]; c++) {
      if (c >= f.sChan[n] && c <= f.eChan[n]) continue;
      f.pos[c][n] = f.pos[c][m];
      f.cPos[c][n] = f.cPos[c][m];
      f.cMark[c][n] = f.cMark[c][m];
    }
    f.sChan[n] = std::min(f.sChan[n], f.sChan[m]);
    f.eChan[n] = std::max(f.eChan[n], f.eChan[m]);
    alive[m] = 0;
  }
  f.compact(alive);
}

void segment::assignFront(front* tF, front* sF, int m) {
  if (m < 0) m = 0;
  int total = m + sF->nF;
  tF->reserveFronts(total);
  for (int i = m; i < total; i++) {
    tF->copyFront(i, *sF, i - m);
    // An appended front has not been extended yet.
    tF->extendFront1[i] = 0;
    tF->extendFront2[i] = 0;
  }
  tF->nF = total;
}

void segment::candidatesFromMarks(int chan, const std::vector<int>& marks) {
  tmpC2.nC = 0;
  tmpC2.add(0, 0, 1);  // opening onset
  for (int s = 1; s <= nSample - 2; s++) {
    if (marks[s] >= 1)
      tmpC2.add(s, 0, 1);
    else if (marks[s] < 0)
      tmpC2.add(s, 0, -1);
  }
  tmpC2.add(nSample, 0, -1);  // closing offset, one past the last sample
  chanCandidate& on = oS2[chan];
  chanCandidate& off = fS2[chan];
  on.nC = 0;
  off.nC = 0;
  // The opening onset and the channel's earliest mark give no entry.
  for (int k = 2; k <= tmpC2.nC - 2; k++) {
    if (tmpC2.cMark[k] < 1)
      off.add(tmpC2.pos[k], tmpC2.pos[k - 1], tmpC2.cMark[k - 1]);
    else
      on.add(tmpC2.pos[k], tmpC2.pos[k + 1], tmpC2.cMark[k + 1]);
  }
}

void segment::frontToCandidate(front* oFront, front* fFront) {
  int nS = nSample > 0 ? nSample : 0;
  std::vector<int> marks(nS + 10, 0);
  auto put = [&marks](int idx, int v) {
    if (idx >= 0 && idx < static_cast<int>(marks.size())) marks[idx] = v;
  };
  // Channels are independent, so each is rebuilt from the fronts crossing it
  // in the order of the fronts (later writes win).
  for (int c = 0; c < numberChannel; c++) {
    std::fill(marks.begin(), marks.end(), 0);
    for (int n = 0; n < oFront->nF; n++) {
      if (c < oFront->sChan[n] || c > oFront->eChan[n]) continue;
      put(oFront->pos[c][n], 1);
      put(oFront->cPos[c][n], oFront->cMark[c][n]);
    }
    for (int n = 0; n < fFront->nF; n++) {
      if (c < fFront->sChan[n] || c > fFront->eChan[n]) continue;
      put(fFront->pos[c][n], -1);
      put(fFront->cPos[c][n], fFront->cMark[c][n]);
    }
    candidatesFromMarks(c, marks);
  }
}

void segment::adjustPos(front* oFront, front* fFront) {
  frontToCandidate(oFront, fFront);
  auto adjust = [](front* F, const std::vector<chanCandidate>& lists) {
    for (int n = 0; n < F->nF; n++) {
      for (int c = F->sChan[n]; c <= F->eChan[n]; c++) {
        const chanCandidate& l = lists[c];
        const int* b = l.pos.data();
        // The positions of a rebuilt list are distinct and ascending.
        const int* it = std::lower_bound(b, b + l.nC, F->pos[c][n]);
        if (it != b + l.nC && *it == F->pos[c][n]) {
          F->cPos[c][n] = l.cPos[it - b];
          F->cMark[c][n] = l.cMark[it - b];
        }
      }
    }
  };
  adjust(oFront, oS2);
  adjust(fFront, fS2);
}

// ---------------------------------------------------------------------------
// The multi-scale procedure

void segment::ofFront(mScaleInten* scaleInten, segScale s) {
  oF.nF = 0;
  fF.nF = 0;
  if (memIndi != 1 || !scaleInten) return;
  int nScale = std::max(0, std::min(s.scale, 10));
  // Every scale must name existing intensity rows of full length.
  for (int i = 0; i < nScale; i++) {
    int t = s.timeScale[i];
    if (t < 0 || static_cast<std::size_t>(t + 1) * numberChannel > scaleInten->ampScale.size()) return;
    for (int c = 0; c < numberChannel; c++)
      if (scaleInten->ampScale[t * numberChannel + c].size() < static_cast<std::size_t>(nSample)) return;
  }

  // Candidate scratch of each worker thread: full and strong sequences.
  workCand.assign(2 * static_cast<size_t>(std::max(1, threadCount())), chanCandidate());
  for (int i = 0; i < nScale; i++) {
    theta_cross = (s.freqScale[i] == 6.0) ? 0.999 : 0.99;
    // The channels' intensities, derivatives and candidates are each made
    // from the channel's own rows, so they are made on the worker threads;
    // the thresholds sum over all channels in channel order, on one thread.
    parallelFor(0, numberChannel, [&](int c, int) {
      const std::vector<double>& row = scaleInten->ampScale[s.timeScale[i] * numberChannel + c];
      std::copy(row.begin(), row.begin() + nSample, inten[c].begin());
    });
    freqSmooth(s.freqScale[i], inten);
    parallelFor(0, numberChannel, [&](int c, int) {
      for (int n = 0; n < nSample - 1; n++) diffInten[c][n] = inten[c][n + 1] - inten[c][n];
    });
    determineTheta(0, 1.0, 1.0);
    for (int c = 0; c < numberChannel; c++) {
      thH[c] = thH[0];
      thL[c] = thL[0];
    }
    parallelFor(0, numberChannel, [&](int c, int worker) {
      chanCandidate* scratch = &workCand[2 * static_cast<size_t>(worker)];
      chanSegment(c, scratch[0], scratch[1]);
    });

    // The onset and the offset fronts are made side by side: each step
    // below lists tasks that touch disjoint fronts and candidate lists (a
    // task writes one set and reads only sets no other task of its step
    // writes), so they may run on different threads in any order.
    if (i == 0) {
      // Fronts from scratch; the counterparts of the strong fronts are
      // anchored on the fronts of the full candidates.
      inParallel({[&] { candToFront(oS1, &oF1, 1); }, [&] { candToFront(oS2, &oF, 1); },
                  [&] { candToFront(fS1, &fF1, -1); }, [&] { candToFront(fS2, &fF, -1); }});
      inParallel({[&] { oFMatch(&oF, &oF1, &fF1); }, [&] { oFMatch(&fF, &oF1, &fF1); }});
    } else {
      // Carried fronts move onto this scale's candidates.
      inParallel({[&] { accuratePos(&oF, oS2, oS1, fS1); }, [&] { accuratePos(&fF, fS2, oS1, fS1); },
                  [&] { candToFront(oS1, &oF1, 1); }, [&] { candToFront(fS1, &fF1, -1); }});
      inParallel({[&] { oFMatch(&oF, &oF1, &fF1); }, [&] { oFMatch(&fF, &oF1, &fF1); },
                  [&] { candToFront2(oS2, &oF2, 1); }, [&] { candToFront2(fS2, &fF2, -1); }});
      // Strong candidates already covered by a carried front leave the
      // lists; each list is thinned by the onset fronts, then the offset
      // fronts.
      inParallel({[&] {
                    removeOFSet(&oF, oS2, 1);
                    if (i < 4) removeOFSet(&fF, oS2, -1);
                  },
                  [&] {
                    if (i < 4) removeOFSet(&oF, fS2, 1);
                    removeOFSet(&fF, fS2, -1);
                  }});
      // Carried fronts continue along new fronts and merge where they meet.
      inParallel({[&] {
                    enlongFront(&oF, &oF2, oS2);
                    mergeFront(&oF, 1);
                  },
                  [&] {
                    enlongFront(&fF, &fF2, fS2);
                    mergeFront(&fF, -1);
                  }});
      inParallel({[&] {
                    removeOFSet(&oF, oS2, 1);
                    removeOFSet(&fF, oS2, -1);
                  },
                  [&] {
                    removeOFSet(&oF, fS2, 1);
                    removeOFSet(&fF, fS2, -1);
                  }});
      // What is left forms the new fronts of this scale.
      inParallel({[&] {
                    candToFront(oS2, &oF2, 1);
                    assignFront(&oF, &oF2, oF.nF);
                  },
                  [&] {
                    candToFront(fS2, &fF2, -1);
                    assignFront(&fF, &fF2, fF.nF);
                  }});
    }

    // Fronts of five channels or fewer are dropped.
    for (front* F : {&oF, &fF}) {
      std::vector<char> keep(F->nF);
      for (int n = 0; n < F->nF; n++) keep[n] = (F->eChan[n] - F->sChan[n] > 4);
      F->compact(keep);
    }
  }
  adjustPos(&oF, &fF);
  std::vector<chanCandidate>().swap(workCand);
}

// ---------------------------------------------------------------------------
// Segments from fronts

namespace {

// Segments as sets of labels merged over time. A segment is represented by
// its earliest label; labels are handed out in increasing order and a merge
// keeps the smaller label, so the final number of a segment is its rank
// among the representatives still standing.
class labelSets {
 public:
  explicit labelSets(int n) : parent(n) {
    for (int i = 0; i < n; i++) parent[i] = i;
  }
  int find(int x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void merge(int low, int high) { parent[high] = low; }
  bool isRoot(int x) const { return parent[x] == x; }
  int size() const { return static_cast<int>(parent.size()); }

 private:
  std::vector<int> parent;
};

}  // namespace

void segment::frontToSeg() {
  if (memIndi != 1 || factor <= 0) return;
  int nFrame = nSample / factor;
  int nChan = std::min(numberChannel, static_cast<int>(seg.size()));
  for (int c = 0; c < nChan; c++) std::fill(seg[c].begin(), seg[c].begin() + nFrame, 0);

  // Onset front n labels its stretches n + 1; later fronts overwrite.
  for (int n = 0; n < oF.nF; n++) {
    for (int c = oF.sChan[n]; c <= oF.eChan[n] && c < nChan; c++) {
      int f0 = std::max(0, (oF.pos[c][n] + 1) / factor);
      int f1 = std::min((oF.cPos[c][n] + 1) / factor - 1, static_cast<int>(seg[c].size()) - 1);
      for (int f = f0; f <= f1; f++) seg[c][f] = n + 1;
    }
  }

  // Offset fronts: front n opens label oF.nF + n + 1 and merges with every
  // segment its stretches touch. Inside the analysis frames a unit holds
  // label id + 1 during this pass and its final number at the end; merging
  // two segments keeps the smaller label and closes the gap above the
  // larger one, which the ranks of the remaining representatives give.
  // Offset stretches end at an offset position, a sample below nSample, so
  // they stay within the analysis frames.
  labelSets sets(oF.nF + fF.nF);
  for (int n = 0; n < fF.nF; n++) {
    int L = oF.nF + n;
    for (int c = fF.sChan[n]; c <= fF.eChan[n] && c < nChan; c++) {
      int f0 = std::max(0, (fF.cPos[c][n] + 1) / factor);
      int f1 = std::min((fF.pos[c][n] + 1) / factor - 1, nFrame - 1);
      for (int f = f0; f <= f1; f++) {
        int v = seg[c][f];
        if (v == 0) {
          seg[c][f] = L + 1;
          continue;
        }
        int b = sets.find(v - 1);
        if (b == L) continue;
        int low = std::min(b, L), high = std::max(b, L);
        sets.merge(low, high);
        seg[c][f] = low + 1;
        L = low;
      }
    }
  }
  std::vector<int> number(sets.size(), 0);
  int rank = 0;
  for (int id = 0; id < sets.size(); id++)
    if (sets.isRoot(id)) number[id] = ++rank;
  for (int c = 0; c < nChan; c++)
    for (int f = 0; f < nFrame; f++)
      if (seg[c][f] > 0) seg[c][f] = number[sets.find(seg[c][f] - 1)];
}

void segment::backGroundSet(front* oFront, front* fFront) {
  int nS = nSample > 0 ? nSample : 0;
  std::vector<int> depth(nS + 2, 0);
  std::vector<int> marks(nS + 10, 0);
  auto cover = [&depth, nS](int lo, int hi) {
    lo = std::max(lo, 0);
    hi = std::min(hi, nS - 1);
    if (lo > hi) return;
    depth[lo]++;
    depth[hi + 1]--;
  };
  for (int c = 0; c < numberChannel; c++) {
    std::fill(depth.begin(), depth.end(), 0);
    for (int n = 0; n < oFront->nF; n++)
      if (c >= oFront->sChan[n] && c <= oFront->eChan[n]) cover(oFront->pos[c][n], oFront->cPos[c][n]);
    for (int n = 0; n < fFront->nF; n++)
      if (c >= fFront->sChan[n] && c <= fFront->eChan[n]) cover(fFront->cPos[c][n], fFront->pos[c][n]);
    std::vector<char> covered(nS, 0);
    int run = 0;
    for (int i = 0; i < nS; i++) covered[i] = (run += depth[i]) > 0;
    // Onsets where a covered stretch ends, offsets where one begins.
    std::fill(marks.begin(), marks.end(), 0);
    for (int i = 1; i <= nS - 2; i++) {
      if (covered[i - 1] && !covered[i] && !covered[i + 1])
        marks[i] = 1;
      else if (!covered[i - 1] && !covered[i] && covered[i + 1])
        marks[i] = -1;
    }
    candidatesFromMarks(c, marks);
  }
}
