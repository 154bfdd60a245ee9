// The segmentation's fast passes (windowed candidate searches, position
// indexes, deferred deletions, merged-label bookkeeping) against direct,
// step-by-step versions of the same rules: plain scans over every candidate
// and every front, deletions that move the later fronts down one at a time,
// and relabelling over the whole plane. Results must be identical, on random
// front sets that collide often and on a whole multi-scale run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "mScaleInten.h"
#include "parallel.h"
#include "segment.h"

namespace {

// ---------------------------------------------------------------------------
// Direct versions

namespace direct {

// Fronts after j move down one slot, lowest first, so a slot is read before it is overwritten. The
// inner loop runs over the range of front k, the one being moved. Front j afterwards holds the
// next front, so a loop that deletes must look at the same index again instead of stepping on.
void deleteFront(front& f, int j) {
  for (int k = j + 1; k < f.nF; k++) {
    f.sChan[k - 1] = f.sChan[k];
    f.eChan[k - 1] = f.eChan[k];
    for (int c = f.sChan[k]; c <= f.eChan[k]; c++) {
      f.pos[c][k - 1] = f.pos[c][k];
      f.cPos[c][k - 1] = f.cPos[c][k];
      f.cMark[c][k - 1] = f.cMark[c][k];
    }
    f.extendFront1[k - 1] = f.extendFront1[k];
    f.extendFront2[k - 1] = f.extendFront2[k];
  }
  f.nF--;
}

// Gaussian smoothing across channels, one sample at a time. The kernel has its centre at n = 4 *
// sigma: sigma 3 gives 25 weights, and channel 20 takes input from channels 8 to 32. Weights that
// fall outside the channel range are dropped without rescaling the rest.
void freqSmooth(segment& s, double sigma, std::vector<std::vector<double>>& input) {
  double c1 = 0.3989422804014327 / sigma, c2 = 0.5 / sigma / sigma;
  std::vector<double> h;
  for (int n = 0; n <= 8 * sigma; n++) h.push_back(c1 * std::exp(-(n - 4 * sigma) * (n - 4 * sigma) * c2));
  std::vector<double> temp(s.numberChannel);
  for (int f = 0; f < s.nSample; f++) {
    for (int chan = 0; chan < s.numberChannel; chan++) {
      temp[chan] = 0;
      for (int n = 0; n < static_cast<int>(h.size()); n++) {
        int p = static_cast<int>(4 * sigma + chan - n);
        if (p >= 0 && p < s.numberChannel) temp[chan] += input[p][f] * h[n];
      }
    }
    // Written back after the sample's last channel is done, because neighbouring channels still
    // need the unsmoothed values.
    for (int chan = 0; chan < s.numberChannel; chan++) input[chan][f] = temp[chan];
  }
}

// Links candidates channel by channel, upwards. A front is continued from the channel directly
// below, so it has an entry in all channels from sChan to eChan. With crossTest false a candidate
// can join through the window test alone.
void candToFront(segment& s, const std::vector<chanCandidate>& ofPos, front& F, int label, bool crossTest) {
  F.nF = 0;
  std::vector<int> mark(s.nSample + 2, 0), oldMark(s.nSample + 2, 0);
  for (int chan = 0; chan < s.numberChannel; chan++) {
    // Front numbers of the candidates one channel below, kept apart because mark is overwritten
    // while this channel is being processed.
    oldMark = mark;
    for (int n = 0; n < ofPos[chan].nC; n++) {
      int m = -1, mdis = 8;
      if (chan > 0) {
        double s1, e1, s2, e2;
        s.matchingRange(ofPos[chan], n, label, s1, e1, s2, e2);
        const chanCandidate& B = ofPos[chan - 1];
        for (int k = 0; k < B.nC; k++) {
          int p = B.pos[k], c = B.cPos[k];
          // The window test needs position, counterpart and counterpart kind to agree. The first
          // candidate that passes ends the search and replaces a cross-channel match found
          // earlier, even a nearer one.
          if (s1 < p && p < e1 && s2 < c && c < e2 && B.cMark[k] == ofPos[chan].cMark[n]) {
            m = k;
            break;
          } else if (crossTest && s1 < p && p < e1 && std::abs(p - ofPos[chan].pos[n]) < mdis &&
                     s.matchingCross(ofPos, chan, n, k, label) > 0) {
            // Cross-channel matches compete by distance: mdis starts at 8 and the comparison is
            // strict, so 8 samples is too far and the earlier of two equally near candidates
            // stays.
            m = k;
            mdis = std::abs(p - ofPos[chan].pos[n]);
          }
        }
      }
      int j;
      if (m < 0) {
        // A new front takes the next index. The count is raised first so that reserveFronts makes
        // room for index j before it is written.
        j = F.nF++;
        F.reserveFronts(F.nF);
        F.sChan[j] = chan;
      } else {
        // Two candidates of this channel may match the same one below. Both then carry the same
        // front number, and the later one overwrites the earlier entry in this channel.
        j = oldMark[m];
      }
      mark[n] = j;
      F.pos[chan][j] = ofPos[chan].pos[n];
      F.cPos[chan][j] = ofPos[chan].cPos[n];
      F.cMark[chan][j] = ofPos[chan].cMark[n];
      F.eChan[j] = chan;
    }
  }
}

// Re-anchors the counterparts of the fronts in o. In each round, the front of o2 or f2 that passes
// through the most open counterparts claims all open channels it spans, including those where its
// position differs. Channels left without a match keep their counterpart.
void oFMatch(front& o, const front& o2, const front& f2) {
  for (int n = 0; n < o.nF; n++) {
    int s = o.sChan[n], e = o.eChan[n];
    // Indexed by channel number, which must therefore stay below 128.
    std::vector<int> open(128, 0);
    for (int c = s; c <= e; c++) open[c] = 1;
    // Overlap starts at 1 just to enter the loop. A round with a match closes at least one
    // channel, and a round without one leaves overlap at 0, so the loop ends.
    int overlap = 1, nOpen = e - s + 1;
    while (nOpen >= 1 && overlap >= 1) {
      overlap = 0;
      int best = -1;
      for (int m = 0; m < o2.nF; m++) {
        int count = 0;
        for (int c = s; c <= e; c++)
          if (open[c] && o2.sChan[m] <= c && c <= o2.eChan[m] && o.cPos[c][n] == o2.pos[c][m]) count++;
        // Strictly greater, so the earlier front wins a tie, and o2 fronts win over f2 fronts
        // because they are scanned first.
        if (count > overlap) {
          overlap = count;
          best = m;
        }
      }
      for (int m = 0; m < f2.nF; m++) {
        int count = 0;
        for (int c = s; c <= e; c++)
          if (open[c] && f2.sChan[m] <= c && c <= f2.eChan[m] && o.cPos[c][n] == f2.pos[c][m]) count++;
        if (count > overlap) {
          overlap = count;
          // Fronts of f2 are numbered after those of o2, so one index tells both the set and the
          // front. With 5 fronts in o2, best = 7 is front 2 of f2.
          best = o2.nF + m;
        }
      }
      if (best >= o2.nF) {
        int j = best - o2.nF;
        for (int c = s; c <= e; c++)
          if (open[c] && f2.sChan[j] <= c && c <= f2.eChan[j]) {
            o.cPos[c][n] = f2.pos[c][j];
            o.cMark[c][n] = -1;
            open[c] = 0;
          }
      } else if (best >= 0) {
        for (int c = s; c <= e; c++)
          if (open[c] && o2.sChan[best] <= c && c <= o2.eChan[best]) {
            o.cPos[c][n] = o2.pos[c][best];
            o.cMark[c][n] = 1;
            open[c] = 0;
          }
      }
      nOpen = 0;
      for (int c = s; c <= e; c++) nOpen += open[c];
    }
  }
}

// Index of the nearest candidate less than 8 samples from pos and on pos's side of the midpoint to
// cPos, or -1. For pos 100 and cPos 106 the window is (92, 103), so 102 qualifies and 104 does
// not. Equal distances give the earlier candidate.
int newPos(int pos, int cPos, const chanCandidate& l) {
  double sPos = pos - 8, ePos = pos + 8;
  if (pos < cPos)
    ePos = std::min(ePos, (pos + cPos) / 2.0);
  else
    sPos = std::max(sPos, (pos + cPos) / 2.0);
  int best = -1, mDis = 8;
  for (int m = 0; m < l.nC; m++)
    if (sPos < l.pos[m] && l.pos[m] < ePos && std::abs(l.pos[m] - pos) < mDis) {
      best = m;
      mDis = std::abs(l.pos[m] - pos);
    }
  return best;
}

// Moves carried fronts onto the candidates of the current scale: ofPos has candidates of the
// fronts' own kind, o2 and f2 the fuller onset and offset lists. Index n advances only when the
// front survives.
void accuratePos(front& F, const std::vector<chanCandidate>& ofPos, const std::vector<chanCandidate>& o2,
                 const std::vector<chanCandidate>& f2) {
  for (int n = 0; n < F.nF;) {
    std::vector<int> found(128, 0);
    for (int c = F.sChan[n]; c <= F.eChan[n]; c++) {
      int k = newPos(F.pos[c][n], F.cPos[c][n], ofPos[c]);
      if (k >= 0) {
        F.pos[c][n] = ofPos[c].pos[k];
        found[c] = 1;
      }
      if (F.cMark[c][n] > 0) {
        // The search uses the position just updated above, which shifts the midpoint that bounds
        // the window. The sign of cMark tells whether the counterpart is looked up among onsets or
        // offsets.
        k = newPos(F.cPos[c][n], F.pos[c][n], o2[c]);
        if (k >= 0) F.cPos[c][n] = o2[c].pos[k];
      } else {
        k = newPos(F.cPos[c][n], F.pos[c][n], f2[c]);
        if (k >= 0) F.cPos[c][n] = f2[c].pos[k];
      }
    }
    while (F.sChan[n] <= F.eChan[n] && !found[F.sChan[n]]) F.sChan[n]++;
    while (F.eChan[n] >= F.sChan[n] && !found[F.eChan[n]]) F.eChan[n]--;
    // Trimming works from the two ends inwards, so an unfound channel between found ones stays. A
    // front over channels 2 to 6 found in 3 and 5 becomes 3 to 5, with 4 kept. Nothing found
    // leaves an empty range, and the front goes.
    if (F.eChan[n] < F.sChan[n]) {
      deleteFront(F, n);
      continue;
    }
    // A second search in the fuller lists gives interior channels without a match of their own
    // kind another chance to move. The order of pos and cPos tells an onset front from an offset
    // front.
    for (int c = F.sChan[n]; c <= F.eChan[n]; c++) {
      if (F.pos[c][n] < F.cPos[c][n]) {
        int k = newPos(F.pos[c][n], F.cPos[c][n], o2[c]);
        if (k >= 0) F.pos[c][n] = o2[c].pos[k];
      } else {
        int k = newPos(F.pos[c][n], F.cPos[c][n], f2[c]);
        if (k >= 0) F.pos[c][n] = f2[c].pos[k];
      }
    }
    n++;
  }
}

// Drops the candidates that lie between a front's position and its counterpart, both ends
// included. With label 1 the stretch runs from pos to cPos, otherwise from cPos to pos; a stretch
// in the wrong direction covers nothing. Marking first and rebuilding afterwards keeps the
// survivors in order.
void removeOFSet(segment& s, const front& F, std::vector<chanCandidate>& lists, int label) {
  for (int c = 0; c < s.numberChannel; c++) {
    std::vector<int> marker(lists[c].nC, 0);
    for (int n = 0; n < F.nF; n++) {
      if (c < F.sChan[n] || c > F.eChan[n]) continue;
      for (int k = 0; k < lists[c].nC; k++) {
        int q = lists[c].pos[k];
        if (label > 0 ? (F.pos[c][n] <= q && q <= F.cPos[c][n]) : (F.cPos[c][n] <= q && q <= F.pos[c][n]))
          marker[k] = 1;
      }
    }
    chanCandidate kept;
    for (int k = 0; k < lists[c].nC; k++)
      if (!marker[k]) kept.add(lists[c].pos[k], lists[c].cPos[k], lists[c].cMark[k]);
    lists[c] = kept;
  }
}

bool holds(const chanCandidate& l, int q) {
  for (int k = 0; k < l.nC; k++)
    if (l.pos[k] == q) return true;
  return false;
}

// Lengthens fronts of o along fronts of g that agree with them in position and counterpart at an
// end channel. The walk stops at the first channel whose list no longer holds g's position, so it
// does not jump over a gap.
void enlongFront(front& o, const front& g, const std::vector<chanCandidate>& lists) {
  for (int n = 0; n < o.nF; n++) {
    o.extendFront1[n] = 0;
    o.extendFront2[n] = 0;
    int s = o.sChan[n], e = o.eChan[n];
    for (int m = 0; m < g.nF; m++) {
      if (g.sChan[m] < s && s <= g.eChan[m] && o.pos[s][n] == g.pos[s][m] && o.cPos[s][n] == g.cPos[s][m]) {
        for (int c = s - 1; c >= g.sChan[m] && holds(lists[c], g.pos[c][m]); c--) {
          o.pos[c][n] = g.pos[c][m];
          o.cPos[c][n] = g.cPos[c][m];
          o.cMark[c][n] = g.cMark[c][m];
          // Moving s along with sChan lets a later front of g continue from the new end, which
          // makes the order of the fronts in g matter.
          o.sChan[n] = s = c;
          o.extendFront1[n] = 1;
        }
      }
      if (g.sChan[m] <= e && e < g.eChan[m] && o.pos[e][n] == g.pos[e][m] && o.cPos[e][n] == g.cPos[e][m]) {
        for (int c = e + 1; c <= g.eChan[m] && holds(lists[c], g.pos[c][m]); c++) {
          o.pos[c][n] = g.pos[c][m];
          o.cPos[c][n] = g.cPos[c][m];
          o.cMark[c][n] = g.cMark[c][m];
          o.eChan[n] = e = c;
          o.extendFront2[n] = 1;
        }
      }
    }
  }
}

// Joins front n with the first later front that shares a position with it, provided n grew
// downwards or the other grew upwards. Fronts over channels 0 to 5 and 5 to 10 that meet in
// channel 5 become one over 0 to 10.
void mergeFront(front& f) {
  for (int n = 0; n < f.nF - 1;) {
    int found = -1;
    for (int m = n + 1; m < f.nF && found < 0; m++) {
      for (int c = f.sChan[n]; c <= f.eChan[n]; c++) {
        if (c >= f.sChan[m] && c <= f.eChan[m] && f.pos[c][n] == f.pos[c][m] &&
            (f.extendFront1[n] > 0 || f.extendFront2[m] > 0)) {
          found = m;
          break;
        }
      }
    }
    if (found < 0) {
      n++;
      continue;
    }
    int m = found;
    // Copying comes before the range update because the test relies on n's old range: where both
    // fronts have an entry, n keeps its own. A shared channel exists, so the joined range has no
    // hole. Index n is not advanced, since the longer front may now meet others.
    for (int c = f.sChan[m]; c <= f.eChan[m]; c++) {
      if (c < f.sChan[n] || c > f.eChan[n]) {
        f.pos[c][n] = f.pos[c][m];
        f.cPos[c][n] = f.cPos[c][m];
        f.cMark[c][n] = f.cMark[c][m];
      }
    }
    f.sChan[n] = std::min(f.sChan[n], f.sChan[m]);
    f.eChan[n] = std::max(f.eChan[n], f.eChan[m]);
    deleteFront(f, m);
  }
}

void assignFront(front& t, const front& sF, int m) {
  t.nF = m + sF.nF;
  t.reserveFronts(t.nF);
  for (int i = m; i < t.nF; i++) {
    t.sChan[i] = sF.sChan[i - m];
    t.eChan[i] = sF.eChan[i - m];
    for (int c = t.sChan[i]; c <= t.eChan[i]; c++) {
      t.pos[c][i] = sF.pos[c][i - m];
      t.cPos[c][i] = sF.cPos[c][i - m];
      t.cMark[c][i] = sF.cMark[c][i - m];
    }
    t.extendFront1[i] = 0;
    t.extendFront2[i] = 0;
  }
}

// Recomputes counterparts from the final fronts: positions and counterparts go onto one time line
// per channel, and neighbours on that line become the new pairs.
void adjustPos(segment& s, front& o, front& f) {
  std::vector<std::vector<int>> marks(s.numberChannel, std::vector<int>(s.nSample + 10, 0));
  for (int n = 0; n < o.nF; n++)
    for (int c = o.sChan[n]; c <= o.eChan[n]; c++) {
      marks[c][o.pos[c][n]] = 1;
      marks[c][o.cPos[c][n]] = o.cMark[c][n];
    }
  for (int n = 0; n < f.nF; n++)
    for (int c = f.sChan[n]; c <= f.eChan[n]; c++) {
      // Offset fronts are written second, so where both sets mark the same sample the offset
      // front's mark stands.
      marks[c][f.pos[c][n]] = -1;
      marks[c][f.cPos[c][n]] = f.cMark[c][n];
    }
  for (int c = 0; c < s.numberChannel; c++) {
    chanCandidate t;
    // The entries at 0 and nSample close off the line, so a last onset gets nSample as its
    // counterpart.
    t.add(0, 0, 1);
    for (int i = 1; i <= s.nSample - 2; i++) {
      if (marks[c][i] >= 1) t.add(i, 0, 1);
      if (marks[c][i] < 0) t.add(i, 0, -1);
    }
    t.add(s.nSample, 0, -1);
    s.oS2[c].nC = 0;
    s.fS2[c].nC = 0;
    // Starts at 2, so the earliest real mark enters neither list and a front there keeps its
    // counterpart. With marks onset 10, onset 30 and offset 45, onset 30 is paired with 45 and
    // offset 45 with 30, while 10 is left out.
    for (int k = 2; k < t.nC - 1; k++) {
      if (t.cMark[k] < 1)
        s.fS2[c].add(t.pos[k], t.pos[k - 1], t.cMark[k - 1]);
      else
        s.oS2[c].add(t.pos[k], t.pos[k + 1], t.cMark[k + 1]);
    }
  }
  for (int n = 0; n < o.nF; n++)
    for (int c = o.sChan[n]; c <= o.eChan[n]; c++)
      for (int m = 0; m < s.oS2[c].nC; m++)
        if (s.oS2[c].pos[m] == o.pos[c][n]) {
          o.cPos[c][n] = s.oS2[c].cPos[m];
          o.cMark[c][n] = s.oS2[c].cMark[m];
        }
  for (int n = 0; n < f.nF; n++)
    for (int c = f.sChan[n]; c <= f.eChan[n]; c++)
      for (int m = 0; m < s.fS2[c].nC; m++)
        if (s.fS2[c].pos[m] == f.pos[c][n]) {
          f.cPos[c][n] = s.fS2[c].cPos[m];
          f.cMark[c][n] = s.fS2[c].cMark[m];
        }
}

// Onset fronts write their index plus one, a later front over an earlier one. A stretch covers
// frames (start + 1) / factor to (end + 1) / factor - 1: with factor 4, samples 9 to 22 give
// frames 2 to 4, and 8 to 9 give none.
void frontToSeg(segment& s) {
  int nFrame = s.nSample / s.factor;
  for (int c = 0; c < s.numberChannel; c++)
    for (int f = 0; f < nFrame; f++) s.seg[c][f] = 0;
  for (int n = 0; n < s.oF.nF; n++)
    for (int c = s.oF.sChan[n]; c <= s.oF.eChan[n]; c++)
      for (int f = (s.oF.pos[c][n] + 1) / s.factor; f <= (s.oF.cPos[c][n] + 1) / s.factor - 1; f++)
        s.seg[c][f] = n + 1;
  int nSeg = s.oF.nF;
  for (int n = 0; n < s.fF.nF; n++) {
    nSeg++;
    int L = nSeg;
    for (int c = s.fF.sChan[n]; c <= s.fF.eChan[n]; c++)
      for (int f = (s.fF.cPos[c][n] + 1) / s.factor; f <= (s.fF.pos[c][n] + 1) / s.factor - 1; f++) {
        int b = s.seg[c][f];
        if (b == 0) {
          s.seg[c][f] = L;
        } else if (b != L) {
          // The higher label is folded into the lower and labels above it drop by one. With five
          // onset labels, an offset front opens 6; meeting 3 turns 6 into 3, then meeting 4 turns
          // 4 into 3 and 5 into 4, leaving four labels.
          int low = std::min(b, L), high = std::max(b, L);
          // Set directly because the sweep below stops at nFrame, while a stretch may reach a
          // frame beyond it.
          s.seg[c][f] = low;
          for (int cc = 0; cc < s.numberChannel; cc++)
            for (int ff = 0; ff < nFrame; ff++) {
              if (s.seg[cc][ff] == high)
                s.seg[cc][ff] = low;
              else if (s.seg[cc][ff] > high)
                s.seg[cc][ff]--;
            }
          nSeg--;
          // The rest of this front must go on with the surviving label; the old one may by now
          // belong to another segment or to none.
          L = low;
        }
      }
  }
}

// Runs the scales in order, carrying oF and fF from one to the next. Thresholds, candidates and
// the matching tests come from segment's own methods, so the comparison concerns the steps built
// on top of them.
void ofFront(segment& t, mScaleInten& scaleInten, segScale sc) {
  for (int i = 0; i < sc.scale; i++) {
    for (int c = 0; c < t.numberChannel; c++)
      for (int n = 0; n < t.nSample; n++)
        t.inten[c][n] = scaleInten.ampScale[sc.timeScale[i] * t.numberChannel + c][n];
    freqSmooth(t, sc.freqScale[i], t.inten);
    for (int c = 0; c < t.numberChannel; c++)
      for (int n = 0; n < t.nSample - 1; n++) t.diffInten[c][n] = t.inten[c][n + 1] - t.inten[c][n];
    t.determineTheta(0, 1.0, 1.0);
    // The thresholds worked out for channel 0 are applied to all channels.
    for (int c = 0; c < t.numberChannel; c++) {
      t.thH[c] = t.thH[0];
      t.thL[c] = t.thL[0];
    }
    for (int c = 0; c < t.numberChannel; c++) t.chanSegment(c);
    // The first scale forms the fronts. Later scales move the carried fronts to the new
    // candidates, extend and merge them, and then add fronts made from the candidates they leave
    // uncovered.
    if (i == 0) {
      candToFront(t, t.oS1, t.oF1, 1, true);
      candToFront(t, t.oS2, t.oF, 1, true);
      candToFront(t, t.fS1, t.fF1, -1, true);
      candToFront(t, t.fS2, t.fF, -1, true);
      oFMatch(t.oF, t.oF1, t.fF1);
      oFMatch(t.fF, t.oF1, t.fF1);
    } else {
      accuratePos(t.oF, t.oS2, t.oS1, t.fS1);
      accuratePos(t.fF, t.fS2, t.oS1, t.fS1);
      candToFront(t, t.oS1, t.oF1, 1, true);
      candToFront(t, t.fS1, t.fF1, -1, true);
      oFMatch(t.oF, t.oF1, t.fF1);
      oFMatch(t.fF, t.oF1, t.fF1);
      candToFront(t, t.oS2, t.oF2, 1, false);
      candToFront(t, t.fS2, t.fF2, -1, false);
      // The second pass is needed because extended and merged fronts cover more candidates than
      // before. Without it, those candidates would form duplicate fronts below.
      for (int pass = 0; pass < 2; pass++) {
        bool all = (pass == 1 || i < 4);  // past the fourth scale the first block has two calls
        removeOFSet(t, t.oF, t.oS2, 1);
        if (all) removeOFSet(t, t.fF, t.oS2, -1);
        if (all) removeOFSet(t, t.oF, t.fS2, 1);
        removeOFSet(t, t.fF, t.fS2, -1);
        if (pass == 0) {
          enlongFront(t.oF, t.oF2, t.oS2);
          mergeFront(t.oF);
          enlongFront(t.fF, t.fF2, t.fS2);
          mergeFront(t.fF);
        }
      }
      candToFront(t, t.oS2, t.oF2, 1, true);
      candToFront(t, t.fS2, t.fF2, -1, true);
      assignFront(t.oF, t.oF2, t.oF.nF);
      assignFront(t.fF, t.fF2, t.fF.nF);
    }
    for (front* F : {&t.oF, &t.fF})
      for (int n = 0; n < F->nF;) {
        // Fronts of five channels or fewer go after each scale: channels 10 to 14 differ by 4 and
        // are dropped, 10 to 15 stay.
        if (F->eChan[n] - F->sChan[n] <= 4)
          deleteFront(*F, n);
        else
          n++;
      }
  }
  adjustPos(t, t.oF, t.fF);
}

}  // namespace direct

// ---------------------------------------------------------------------------
// Fixtures

struct rng {
  std::uint64_t s;
  explicit rng(std::uint64_t seed) : s(seed * 2862933555777941757ULL + 3037000493ULL) {}
  // Returns 0 to n - 1; n must be positive because it is the divisor. The high bits of the state
  // are used since the low bits of such a generator repeat after short cycles.
  int below(int n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s >> 33) % static_cast<std::uint64_t>(n));
  }
  double unit() { return below(1 << 30) / static_cast<double>(1 << 30); }
};

// Random fronts over nChan channels with positions from a small set, so that
// fronts often share positions.
void randomFronts(front& f, int count, int nChan, int nPos, rng& r, bool flags) {
  f.nF = 0;
  f.reserveFronts(count);
  for (int j = 0; j < count; j++) {
    // One to six channels, cut off at the last channel. Positions are multiples of 5 starting at
    // 10, so with kPos = 30 the highest is 155, inside kSample.
    int s = r.below(nChan), e = std::min(nChan - 1, s + r.below(6));
    f.sChan[j] = s;
    f.eChan[j] = e;
    for (int c = s; c <= e; c++) {
      f.pos[c][j] = 10 + 5 * r.below(nPos);
      f.cPos[c][j] = 10 + 5 * r.below(nPos);
      f.cMark[c][j] = r.below(2) ? 1 : -1;
    }
    f.extendFront1[j] = flags ? r.below(3) == 0 : 0;
    f.extendFront2[j] = flags ? r.below(3) == 0 : 0;
    f.nF++;
  }
}

void randomLists(std::vector<chanCandidate>& lists, int nChan, int nPos, rng& r) {
  for (int c = 0; c < nChan; c++) {
    lists[c].nC = 0;
    // Positions rise by 1 to 4, so each list is in ascending order without duplicates.
    for (int p = 10; p < 10 + 5 * nPos; p += 1 + r.below(4))
      if (r.below(2)) lists[c].add(p, 10 + 5 * r.below(nPos), r.below(2) ? 1 : -1);
  }
}

// Compares the covered channels of the counted fronts; leftovers elsewhere in the arrays may
// differ. A failed ASSERT leaves this helper and not the test that called it, so a caller that
// wants to stop has to check HasFatalFailure.
void expectSameFronts(const front& a, const front& b, const char* what) {
  ASSERT_EQ(a.nF, b.nF) << what;
  for (int j = 0; j < a.nF; j++) {
    ASSERT_EQ(a.sChan[j], b.sChan[j]) << what << " front " << j;
    ASSERT_EQ(a.eChan[j], b.eChan[j]) << what << " front " << j;
    for (int c = a.sChan[j]; c <= a.eChan[j]; c++) {
      ASSERT_EQ(a.pos[c][j], b.pos[c][j]) << what << " front " << j << " chan " << c;
      ASSERT_EQ(a.cPos[c][j], b.cPos[c][j]) << what << " front " << j << " chan " << c;
      ASSERT_EQ(a.cMark[c][j], b.cMark[c][j]) << what << " front " << j << " chan " << c;
    }
  }
}

void expectSameLists(const std::vector<chanCandidate>& a, const std::vector<chanCandidate>& b, int nChan) {
  for (int c = 0; c < nChan; c++) {
    ASSERT_EQ(a[c].nC, b[c].nC) << "chan " << c;
    for (int k = 0; k < a[c].nC; k++) {
      ASSERT_EQ(a[c].pos[k], b[c].pos[k]);
      ASSERT_EQ(a[c].cPos[k], b[c].cPos[k]);
      ASSERT_EQ(a[c].cMark[k], b[c].cMark[k]);
    }
  }
}

const int kChan = 12, kPos = 30, kSample = 200;

struct twins {
  segment fast{kChan}, plain{kChan};
  twins() {
    // The sample count has to be set first, because newSegPara sizes the arrays from it.
    fast.nSample = plain.nSample = kSample;
    fast.newSegPara();
    plain.newSegPara();
  }
};

TEST(SegmentReference, FrontOperationsOnCollidingRandomFronts) {
  for (int trial = 0; trial < 300; trial++) {
    rng r(trial);
    twins p;
    // At least one front, since the enlongFront case draws an index with r.below(oF.nF).
    randomFronts(p.fast.oF, 1 + r.below(40), kChan, kPos, r, true);
    randomFronts(p.fast.oF1, r.below(30), kChan, kPos, r, false);
    randomFronts(p.fast.fF1, r.below(30), kChan, kPos, r, false);
    randomFronts(p.fast.oF2, r.below(30), kChan, kPos, r, false);
    randomLists(p.fast.oS2, kChan, kPos, r);
    randomLists(p.fast.oS1, kChan, kPos, r);
    randomLists(p.fast.fS1, kChan, kPos, r);
    for (front segment::*f : {&segment::oF, &segment::oF1, &segment::fF1, &segment::oF2}) {
      p.plain.*f = p.fast.*f;
    }
    p.plain.oS2 = p.fast.oS2;
    p.plain.oS1 = p.fast.oS1;
    p.plain.fS1 = p.fast.fS1;

    // The trial number picks the operation, which gives 60 trials to each of the five. In the
    // removeOFSet case, trial / 5 alternates the label.
    switch (trial % 5) {
      case 0:
        p.fast.oFMatch(&p.fast.oF, &p.fast.oF1, &p.fast.fF1);
        direct::oFMatch(p.plain.oF, p.plain.oF1, p.plain.fF1);
        break;
      case 1:
        p.fast.accuratePos(&p.fast.oF, p.fast.oS2, p.fast.oS1, p.fast.fS1);
        direct::accuratePos(p.plain.oF, p.plain.oS2, p.plain.oS1, p.plain.fS1);
        break;
      case 2:
        p.fast.removeOFSet(&p.fast.oF, p.fast.oS2, (trial / 5) % 2 ? 1 : -1);
        direct::removeOFSet(p.plain, p.plain.oF, p.plain.oS2, (trial / 5) % 2 ? 1 : -1);
        expectSameLists(p.fast.oS2, p.plain.oS2, kChan);
        break;
      case 3:
        // New fronts that mostly continue a carried front beyond one of its
        // ends, through channels that mostly still hold their candidate.
        for (int m = 0; m < p.fast.oF2.nF; m++) {
          front& g = p.fast.oF2;
          const front& o = p.fast.oF;
          int n = r.below(o.nF);
          if (r.below(4) == 0) continue;
          int lo = std::max(0, o.sChan[n] - r.below(5)), hi = std::min(kChan - 1, o.eChan[n] + r.below(5));
          g.sChan[m] = lo;
          g.eChan[m] = hi;
          for (int c = lo; c <= hi; c++) {
            // Copying position and counterpart in the shared channels makes the end-channel
            // comparison in enlongFront succeed. Beyond the ends, four channels in five also get
            // the matching candidate, so walks of different lengths occur.
            bool shared = c >= o.sChan[n] && c <= o.eChan[n];
            g.pos[c][m] = shared ? o.pos[c][n] : 10 + 5 * r.below(kPos);
            g.cPos[c][m] = shared ? o.cPos[c][n] : 10 + 5 * r.below(kPos);
            g.cMark[c][m] = r.below(2) ? 1 : -1;
            if (!shared && r.below(5) != 0) {
              chanCandidate& l = p.fast.oS2[c];
              l.add(g.pos[c][m], 0, 1);
              std::vector<int> idx(l.nC);
              for (int k = 0; k < l.nC; k++) idx[k] = k;
              // The added candidate sits at the end of the list. Sorting an index array restores
              // position order while keeping position, counterpart and mark together.
              std::stable_sort(idx.begin(), idx.end(), [&l](int a, int b) { return l.pos[a] < l.pos[b]; });
              chanCandidate sorted;
              for (int k : idx) sorted.add(l.pos[k], l.cPos[k], l.cMark[k]);
              l = sorted;
            }
          }
        }
        // Copied again because both were changed after the copies made before the switch.
        p.plain.oF2 = p.fast.oF2;
        p.plain.oS2 = p.fast.oS2;
        p.fast.enlongFront(&p.fast.oF, &p.fast.oF2, p.fast.oS2);
        direct::enlongFront(p.plain.oF, p.plain.oF2, p.plain.oS2);
        for (int j = 0; j < p.fast.oF.nF; j++) {
          ASSERT_EQ(p.fast.oF.extendFront1[j], p.plain.oF.extendFront1[j]) << trial;
          ASSERT_EQ(p.fast.oF.extendFront2[j], p.plain.oF.extendFront2[j]) << trial;
        }
        break;
      case 4:
        p.fast.mergeFront(&p.fast.oF, 1);
        direct::mergeFront(p.plain.oF);
        for (int j = 0; j < p.fast.oF.nF; j++) {
          ASSERT_EQ(p.fast.oF.extendFront1[j], p.plain.oF.extendFront1[j]) << trial;
          ASSERT_EQ(p.fast.oF.extendFront2[j], p.plain.oF.extendFront2[j]) << trial;
        }
        break;
    }
    expectSameFronts(p.fast.oF, p.plain.oF, "oF");
    if (HasFatalFailure()) {
      ADD_FAILURE() << "trial " << trial;
      return;
    }
  }
}

TEST(SegmentReference, LabelsOfRandomOverlappingFronts) {
  for (int trial = 0; trial < 200; trial++) {
    rng r(1000 + trial);
    twins p;
    // Stretches in the right direction, some reaching nSample.
    for (front* f : {&p.fast.oF, &p.fast.fF}) {
      bool onset = (f == &p.fast.oF);
      randomFronts(*f, r.below(25), kChan, kPos, r, false);
      for (int j = 0; j < f->nF; j++)
        for (int c = f->sChan[j]; c <= f->eChan[j]; c++) {
          // A stretch starts at a and is at most 29 samples long; it may be empty. Onset fronts
          // have the earlier sample as position, offset fronts the later one.
          int a = r.below(kSample), b = std::min(kSample - 1, a + r.below(30));
          if (onset) {
            f->pos[c][j] = a;
            f->cPos[c][j] = (r.below(10) == 0) ? kSample : b;
          } else {
            f->pos[c][j] = b;
            f->cPos[c][j] = a;
          }
        }
    }
    p.plain.oF = p.fast.oF;
    p.plain.fF = p.fast.fF;
    p.fast.frontToSeg();
    direct::frontToSeg(p.plain);
    for (int c = 0; c < kChan; c++) ASSERT_EQ(p.fast.seg[c], p.plain.seg[c]) << "trial " << trial << " chan " << c;
  }
}

// A whole run on six seconds of intensities with many overlapping events.
TEST(SegmentReference, WholeMultiScaleRun) {
  const int nChan = 64, nS = 2400;
  scalePara sp{{50.0, 8000.0, nChan, 20000}, 50, 3, {4.0, 8.0, 14.0}, {14.0, 18.0, 24.0}, 30.0, 50.0};
  mScaleInten inten(sp);
  inten.nSample = nS;
  inten.newAmpScale();
  rng r(7);
  std::vector<std::vector<double>> base(nChan, std::vector<double>(nS, 0.0));
  // Each event spans up to 32 channels and 20 to 319 samples, unless cut off at the edge. Its
  // level climbs in six equal steps, and overlapping events add up.
  for (int ev = 0; ev < 240; ev++) {
    int c0 = r.below(nChan), c1 = std::min(nChan - 1, c0 + 2 + r.below(30));
    int t0 = r.below(nS), t1 = std::min(nS, t0 + 20 + r.below(300));
    double level = 10 + 40 * r.unit();
    for (int c = c0; c <= c1; c++)
      for (int n = t0; n < t1; n++) base[c][n] += level * std::min(1.0, (n - t0 + 1) / 6.0);
  }
  for (int c = 0; c < nChan; c++)
    for (int n = 0; n < nS; n++) base[c][n] += 2 * r.unit();
  // Three time scales: moving averages of 9, 5 and 1 samples.
  int widths[3] = {9, 5, 1};
  for (int step = 0; step < 3; step++)
    for (int c = 0; c < nChan; c++)
      for (int n = 0; n < nS; n++) {
        double sum = 0;
        int cnt = 0;
        // At the ends the average is taken over the samples that exist: width 9 at sample 0 uses
        // samples 0 to 4 and divides by 5.
        for (int k = n - widths[step] / 2; k <= n + widths[step] / 2; k++)
          if (k >= 0 && k < nS) {
            sum += base[c][k];
            cnt++;
          }
        inten.ampScale[step * nChan + c][n] = sum / cnt;
      }

  segment fast(nChan), plain(nChan);
  for (segment* s : {&fast, &plain}) {
    s->nSample = nS;
    s->newSegPara();
    for (int c = 0; c < nChan; c++)
      for (int f = 0; f < nS / 4; f++) {
        // 0.97 lies above the mean of 0.95 that the cross-channel test asks for and 0.5 below it,
        // so the channels differ in how easily they join.
        s->cross[c][f] = (c % 3 == 0) ? 0.97 : 0.5;
        s->crossEv[c][f] = (f % 5 == 0) ? 0.99 : 0.2;
      }
  }
  // Five scales, so that the last one (i = 4) takes the shorter first removal pass.
  segScale sc{5, {3.0, 3.0, 2.0, 2.0, 2.0}, {0, 1, 2, 2, 2}};
  direct::ofFront(plain, inten, sc);
  direct::frontToSeg(plain);
  // The channels and the onset and offset fronts are handled on the worker
  // threads: any number of them gives the step-by-step result.
  const int threadsBefore = threadCount();
  for (int threads : {1, 2, 5}) {
    setThreadCount(threads);
    // The same segment is used for all three thread counts, so the later runs also show that the
    // result does not depend on what an earlier run left behind.
    fast.ofFront(&inten, sc);
    // Two empty front sets would compare equal, so a minimum count makes sure the comparison has
    // something to work on.
    EXPECT_GT(fast.oF.nF, 50);
    EXPECT_GT(fast.fF.nF, 50);
    expectSameFronts(fast.oF, plain.oF, "oF");
    expectSameFronts(fast.fF, plain.fF, "fF");
    fast.frontToSeg();
    for (int c = 0; c < nChan; c++) ASSERT_EQ(fast.seg[c], plain.seg[c]) << "chan " << c << ", " << threads << " threads";
  }
  setThreadCount(threadsBefore);
}

}  // namespace
