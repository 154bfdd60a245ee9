// grouping: the 0/1 masks, the pieces of a segmentation and the grouping of
// the pieces with the masks (see grouping.h).
#include "grouping.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <iterator>

#include "parallel.h"

std::vector<std::vector<int>> buildMask(const voicedMask& TGroup, int n) {
  const int C = TGroup.numberChannel;
  const int F = TGroup.numFrame;
  std::vector<std::vector<int>> mask(F, std::vector<int>(C, 0));
  const pitchContour& P = TGroup.Pitch[n];
  for (int f = 0; f < F; f++) {
    if (P.value[f] <= 0) continue;  // frames without pitch stay empty
    for (int c = 0; c < C; c++) mask[f][c] = P.mProb[f].value[c] > 0.0 ? 1 : 0;
  }
  return mask;
}

maskRows::maskRows(std::vector<std::vector<int>> all) : nFrame(static_cast<int>(all.size())) {
  int a = 0, b = nFrame;
  while (a < b && all[a].empty()) a++;
  while (b > a && all[b - 1].empty()) b--;
  lo = a;
  rows.assign(std::make_move_iterator(all.begin() + a), std::make_move_iterator(all.begin() + b));
}

const std::vector<int>& maskRows::noRow() {
  static const std::vector<int> none;
  return none;
}

std::vector<int>& maskRows::operator[](int f) {
  assert(f >= 0 && f < nFrame);
  if (rows.empty()) {
    lo = f;
    rows.resize(1);
  } else if (f < lo) {
    rows.insert(rows.begin(), static_cast<size_t>(lo - f), std::vector<int>());
    lo = f;
  } else if (f >= end()) {
    rows.resize(static_cast<size_t>(f - lo + 1));
  }
  return rows[f - lo];
}

std::vector<std::vector<std::vector<int>>> plainMasks(const maskSet& masks) {
  std::vector<std::vector<std::vector<int>>> plain(masks.size());
  // Each contour's rows on a thread of the pool.
  parallelFor(0, static_cast<int>(masks.size()), [&](int n, int) {
    plain[n].resize(static_cast<size_t>(masks[n].size()));
    for (int f = masks[n].first(); f < masks[n].end(); f++) plain[n][f] = masks[n][f];
  });
  return plain;
}

maskSet buildMasks(const voicedMask& TGroup) {
  maskSet allMasks;
  allMasks.reserve(TGroup.numContour);
  for (int n = 0; n < TGroup.numContour; n++) allMasks.push_back(maskRows(buildMask(TGroup, n)));
  return allMasks;
}

segmentPieces::segmentPieces(const voicedMask& TGroup, const segment& TSeg)
    : numFrame(TGroup.numFrame), numberChannel(TGroup.numberChannel) {
  const int C = numberChannel, F = numFrame;
  const size_t units = static_cast<size_t>(F) * static_cast<size_t>(C);
  pieceOf.assign(units, -1);
  energy.assign(units, 0.0);
  for (int f = 0; f < F; f++)
    for (int c = 0; c < C; c++) energy[static_cast<size_t>(f) * C + c] = TGroup.corrLgm[f].acf[c][0];

  // Pieces numbered channel by channel; a label's piece in a channel gets its
  // number where the label is first met.
  std::vector<int> pieceOfLabel;  // [label] piece in the current channel
  std::vector<int> labelChan;     // [label] channel of that entry
  std::vector<int> count;         // [piece] frames
  for (int c = 0; c < C; c++) {
    const std::vector<int>& seg = TSeg.seg[c];
    for (int f = 0; f < F; f++) {
      const int n = seg[f];
      if (n < 1) continue;
      if (n >= static_cast<int>(pieceOfLabel.size())) {
        pieceOfLabel.resize(static_cast<size_t>(n) + 1, -1);
        labelChan.resize(static_cast<size_t>(n) + 1, -1);
      }
      if (labelChan[n] != c) {
        labelChan[n] = c;
        pieceOfLabel[n] = static_cast<int>(chanOf.size());
        chanOf.push_back(c);
        eT.push_back(0.0);
        count.push_back(0);
      }
      const int p = pieceOfLabel[n];
      const size_t u = static_cast<size_t>(f) * C + c;
      pieceOf[u] = p;
      eT[p] += energy[u];  // in frame order
      count[p]++;
    }
  }
  const int P = static_cast<int>(chanOf.size());
  firstFrame.assign(static_cast<size_t>(P) + 1, 0);
  for (int p = 0; p < P; p++) firstFrame[p + 1] = firstFrame[p] + count[p];
  frames.assign(static_cast<size_t>(firstFrame[P]), 0);
  std::vector<int> next(firstFrame.begin(), firstFrame.end() - 1);
  for (int f = 0; f < F; f++)
    for (int c = 0; c < C; c++) {
      const int p = pieceOf[static_cast<size_t>(f) * C + c];
      if (p >= 0) frames[next[p]++] = f;
    }
  eTV.assign(P, 0.0);
  eTVI.assign(P, 0.0);
  met.assign(P, 0);
}

void expandVoicedMask(std::vector<std::vector<int>>& mask, const voicedMask& TGroup,
                      const segment& TSeg) {
  segmentPieces pieces(TGroup, TSeg);
  expandVoicedMask(mask, pieces);
}

namespace {

// The pieces of a segmentation that one contour's mask dominates, added to
// the mask: row(f) gives frame f's row of C units (every row full). Only
// frames where the mask is not empty (counted once, before any piece is
// added) add to a piece's eTV and eTVI. They are passed in frame order, so
// each piece's sums are formed in frame order; a piece never met there
// cannot join. A piece changes the mask only at its own units, which no
// other piece reads, so all pieces are decided before any is added. eTV,
// eTVI and met ([piece], met all 0) are the caller's scratch, left as found.
template <class rowOf>
void addDominatedPieces(rowOf row, const segmentPieces& pieces, double* eTV, double* eTVI,
                        char* met, std::vector<int>& metPieces, std::vector<int>& joining) {
  const int C = pieces.numberChannel;
  const int F = pieces.numFrame;
  metPieces.clear();
  for (int f = 0; f < F; f++) {
    const int* r = row(f);
    int sumM = 0;
    for (int c = 0; c < C; c++) sumM += r[c];
    if (sumM < 1) continue;
    const size_t u0 = static_cast<size_t>(f) * C;
    for (int c = 0; c < C; c++) {
      const int p = pieces.pieceOf[u0 + c];
      if (p < 0) continue;
      if (!met[p]) {
        met[p] = 1;
        eTV[p] = eTVI[p] = 0.0;
        metPieces.push_back(p);
      }
      const double e = pieces.energy[u0 + c];
      eTV[p] += e;
      if (r[c] > 0) eTVI[p] += e;
    }
  }
  joining.clear();
  for (int p : metPieces) {
    met[p] = 0;
    // Both halves strictly: exactly half of the energy does not suffice.
    if (2.0 * eTV[p] > pieces.eT[p] && 2.0 * eTVI[p] > eTV[p]) joining.push_back(p);
  }
  for (int p : joining) {
    const int c = pieces.chanOf[p];
    for (int k = pieces.firstFrame[p]; k < pieces.firstFrame[p + 1]; k++) row(pieces.frames[k])[c] += 1;
  }
}

// What groupSegments needs for one contour at a time on one thread: the
// mask as one array, [frame * C + chan], and the scratch of
// addDominatedPieces. The array is all 0 between contours.
struct groupingScratch {
  std::vector<int> mask;
  std::vector<double> eTV, eTVI;
  std::vector<char> met;
  std::vector<int> metPieces, joining;
};

// Contour n's final mask, built, grouped and stored with its empty rows left out.
maskRows groupedMask(const voicedMask& TGroup, int n, const segmentPieces& pieces,
                     groupingScratch& s) {
  const int C = pieces.numberChannel;
  const int F = pieces.numFrame;
  const size_t P = pieces.chanOf.size();
  if (s.mask.size() != static_cast<size_t>(F) * C) s.mask.assign(static_cast<size_t>(F) * C, 0);
  if (s.eTV.size() != P) {
    s.eTV.assign(P, 0.0);
    s.eTVI.assign(P, 0.0);
    s.met.assign(P, 0);
  }
  int* mask = s.mask.data();
  auto row = [mask, C](int f) { return mask + static_cast<size_t>(f) * C; };
  const pitchContour& P0 = TGroup.Pitch[n];
  for (int f = 0; f < F; f++) {
    if (P0.value[f] <= 0) continue;  // frames without pitch stay empty
    const std::vector<double>& score = P0.mProb[f].value;
    int* r = row(f);
    for (int c = 0; c < C; c++) r[c] = score[c] > 0.0 ? 1 : 0;
  }
  addDominatedPieces(row, pieces, s.eTV.data(), s.eTVI.data(), s.met.data(), s.metPieces, s.joining);
  std::vector<std::vector<int>> rows(static_cast<size_t>(F));
  for (int f = 0; f < F; f++) {
    int* r = row(f);
    if (std::none_of(r, r + C, [](int v) { return v != 0; })) continue;
    rows[f].assign(r, r + C);
    std::fill(r, r + C, 0);
  }
  return maskRows(std::move(rows));
}

}  // namespace

void expandVoicedMask(std::vector<std::vector<int>>& mask, segmentPieces& pieces) {
  auto row = [&mask](int f) { return mask[f].data(); };
  std::vector<int> metPieces, joining;
  addDominatedPieces(row, pieces, pieces.eTV.data(), pieces.eTVI.data(), pieces.met.data(),
                     metPieces, joining);
}

maskSet groupSegments(const voicedMask& TGroup, const segment& TSeg) {
  // Each contour's 0/1 mask is made, grouped and kept with its empty frames
  // left out, so that only one full mask per thread exists at a time. The
  // contours are independent, so they are grouped on the worker threads.
  maskSet allMasks(TGroup.numContour);
  segmentPieces pieces(TGroup, TSeg);
  std::vector<groupingScratch> scratch(static_cast<size_t>(std::max(1, threadCount())));
  parallelFor(0, TGroup.numContour, [&](int n, int worker) {
    allMasks[n] = groupedMask(TGroup, n, pieces, scratch[worker]);
  });
  return allMasks;
}
