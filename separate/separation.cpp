// Block-wise analysis and the joining of streams across blocks.
#include "separation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <numeric>

#include "parallel.h"
#include "signalInput.h"
#include "stream.h"
#include "unvoicedParts.h"

namespace {

// Margin analysed beyond each cut, and the window before a block's nominal
// end in which its cut is sought, for blocks of blockFrames frames.
int marginOf(int blockFrames) { return std::min(500, blockFrames / 10); }
// For blocks of 6000 frames the margin is 500 and the search window 1500.
int searchOf(int blockFrames) { return std::min(2000, blockFrames / 4); }

// Works over frames from..to-1, clipped to the vector, and skips unpitched ones. Logs turn lag
// ratios into differences. An even count takes the upper middle value: lags 0, 100, 200 give log
// 200. With nothing pitched the result is 0.
double medianLogLag(const std::vector<double>& lag, int from, int to) {
  std::vector<double> v;
  for (int f = std::max(from, 0); f < std::min<int>(to, lag.size()); f++)
    if (lag[f] > 0) v.push_back(std::log(lag[f]));
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// A stream of the whole recording while blocks are joined: what the next
// block's streams are compared with, and what orders the streams at the end.
struct globalStream : joinedStream {
  int firstVoiced = std::numeric_limits<int>::max();
  double lagSum = 0;
  long voiced = 0;
};

}  // namespace

std::vector<int> joinBlockStreams(const std::vector<const joinedStream*>& earlier,
                                  const std::vector<std::vector<double>>& lag, int block,
                                  int start, bool fixedCount) {
  struct pair {
    double cost;
    int g, k;
  };
  const int S = static_cast<int>(lag.size());
  std::vector<pair> pairs;
  std::vector<double> blockLog(S);
  for (int k = 0; k < S; k++)
    blockLog[k] = medianLogLag(lag[k], 0, static_cast<int>(lag[k].size()));
  for (int g = 0; g < static_cast<int>(earlier.size()); g++) {
    const joinedStream& G = *earlier[g];
    for (int k = 0; k < S; k++) {
      const int Fb = static_cast<int>(lag[k].size());
      int agree = 0;
      if (G.lastBlock == block - 1) {
        for (size_t i = 0; i < G.tail.size(); i++) {
          const int f = G.tailFrom + static_cast<int>(i) - start;
          if (f < 0 || f >= Fb) continue;
          const double p = G.tail[i], q = lag[k][f];
          if (p > 0 && q > 0 && std::fabs(std::log(p / q)) < 0.05) agree++;
        }
      }
      const double dist = std::fabs(G.logLag - blockLog[k]);
      if (agree >= 3) pairs.push_back({-static_cast<double>(agree), g, k});
      else if (dist < 0.25 || fixedCount) pairs.push_back({dist, g, k});
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const pair& p, const pair& q) {
    return p.cost != q.cost ? p.cost < q.cost : p.g != q.g ? p.g < q.g : p.k < q.k;
  });
  // The closest pairs first; a stream of the recording takes one block stream.
  std::vector<int> toGlobal(S, -1);
  std::vector<char> taken(earlier.size(), 0);
  for (const pair& p : pairs)
    if (!taken[p.g] && toGlobal[p.k] < 0) {
      taken[p.g] = 1;
      toGlobal[p.k] = p.g;
    }
  return toGlobal;
}

// The own ranges cover 0..F-1 without gap or overlap, while the analysed ranges around them
// overlap and are at most blockFrames long. An empty recording still gives one block, of length 0.
std::vector<blockSpan> planBlocks(const std::vector<double>& e, int blockFrames) {
  const int F = static_cast<int>(e.size());
  std::vector<blockSpan> blocks;
  if (F <= blockFrames) {
    blocks.push_back({0, F, 0, F});
    return blocks;
  }
  const int M = marginOf(blockFrames), W = searchOf(blockFrames);
  // Quietness of a frame: its energy summed over 11 frames around it.
  std::vector<double> prefix(F + 1, 0.0);
  // Running sums make each 11-frame total a single subtraction; near the ends the total covers
  // fewer frames.
  for (int f = 0; f < F; f++) prefix[f + 1] = prefix[f] + e[f];
  auto around = [&](int f) { return prefix[std::min(F, f + 6)] - prefix[std::max(0, f - 5)]; };
  int own = 0;
  for (;;) {
    const int start = std::max(0, own - M);
    if (start + blockFrames >= F) {
      blocks.push_back({start, F, own, F});
      break;
    }
    // With 6000-frame blocks and own = 0, the cut is sought in 4000..5500. A cut at 5000 ends this
    // block at 5500 and starts the next at 4500, an overlap of 1000 frames. Keeping lo above own
    // makes every block advance.
    const int hi = start + blockFrames - M, lo = std::max(own + 1, hi - W);
    int cut = hi;
    double best = std::numeric_limits<double>::infinity();
    for (int f = hi; f >= lo; f--) {  // ties go to the latest frame
      const double q = around(f);
      if (q < best) {
        best = q;
        cut = f;
      }
    }
    blocks.push_back({start, cut + M, own, cut});
    own = cut;
  }
  return blocks;
}

namespace {

// The energy of each frame's window of the signal, for choosing the cuts.
std::vector<double> frameEnergies(const std::vector<double>& signal, int F) {
  const std::int64_t N = static_cast<std::int64_t>(signal.size());
  std::vector<double> frameEnergy(F, 0.0);
  for (int f = 0; f < F; f++) {
    double s = 0;
    const std::int64_t a = static_cast<std::int64_t>(f) * frameStep,
                       b = std::min<std::int64_t>(N, a + frameWindow);
    for (std::int64_t k = a; k < b; k++) s += signal[k] * signal[k];
    frameEnergy[f] = s;
  }
  return frameEnergy;
}

// The level every block is analysed at: the whole recording's, as the
// program scales its input. Either a factor for the samples, or the whole
// recording scaled as the program scales it: for a single block, and for
// levels the plain sum cannot measure.
struct analysisLevel {
  double scale = 1.0;
  std::vector<double> scaledWhole;
};

analysisLevel levelOf(const std::vector<double>& signal, bool single) {
  analysisLevel level;
  if (single) {
    level.scaledWhole = signal;
    scaleSignal(level.scaledWhole);
    return level;
  }
  const std::int64_t N = static_cast<std::int64_t>(signal.size());
  double sumE = 0.0;
  for (double s : signal) sumE += s * s;
  const double meanE = N > 0 ? sumE / static_cast<double>(N) : 0.0;
  if (std::isfinite(meanE) && meanE >= std::numeric_limits<double>::min()) {
    level.scale = 1000.0 / std::sqrt(meanE);
  } else {
    level.scaledWhole = signal;
    scaleSignal(level.scaledWhole);
  }
  return level;
}

// Samples a .. z-1 of the recording at the analysis level. A single block
// takes the scaled recording itself.
std::vector<double> blockSamples(const std::vector<double>& signal, analysisLevel& level, bool single,
                                 std::int64_t a, std::int64_t z) {
  std::vector<double> x;
  if (!level.scaledWhole.empty()) {
    if (single) x.swap(level.scaledWhole);
    else x.assign(level.scaledWhole.begin() + a, level.scaledWhole.begin() + z);
  } else {
    x.resize(static_cast<size_t>(z - a));
    for (std::int64_t k = a; k < z; k++) x[k - a] = signal[k] * level.scale;
  }
  return x;
}

// What the grouping takes of a block's analysis: the contours' lags, their
// final masks and the unit energies.
streamInput groupingInput(const analysisRun& r) {
  const voicedMask& T = *r.TGroup;
  const int Fb = T.numFrame, K = T.numContour;
  streamInput in;
  // Copies, contour by contour and frame by frame, side by side.
  in.lag.resize(static_cast<size_t>(K));
  parallelFor(0, K, [&](int n, int) {
    in.lag[n].assign(static_cast<size_t>(Fb), 0.0);
    for (int f = 0; f < Fb; f++) in.lag[n][f] = T.Pitch[n].value[f];
  });
  in.mask = plainMasks(r.masks);
  in.energy.resize(static_cast<size_t>(Fb));
  parallelFor(0, Fb, [&](int f, int) {
    in.energy[f].assign(unitChannels, 0.0);
    for (int c = 0; c < unitChannels; c++) in.energy[f][c] = T.corrLgm[f].acf[c][0];
  });
  return in;
}

// Analyses block b of out.blocks and hands its run to options.onBlock; in
// receives what the grouping needs, and the run itself is let go.
bool analyseBlock(const std::vector<double>& signal, analysisLevel& level, separation& out, size_t b,
                  const separationOptions& options, streamInput& in, blockSegments& segs, std::string& err) {
  const blockSpan& span = out.blocks[b];
  const int blocks = static_cast<int>(out.blocks.size());
  const std::int64_t N = static_cast<std::int64_t>(signal.size());
  const std::int64_t a = static_cast<std::int64_t>(span.start) * frameStep;
  const std::int64_t z = span.end == out.numFrame ? N : static_cast<std::int64_t>(span.end) * frameStep;
  analysisRun r;
  if (!runAnalysis(blockSamples(signal, level, blocks == 1, a, z), r, &err, options.netDir,
                   options.bandHz)) return false;
  if (options.onBlock && !options.onBlock(static_cast<int>(b), blocks, span.start, r, err)) return false;
  // The frames of dropped contours in the block's own stretch.
  const voicedMask& V = *r.TGroup;
  for (int f = std::max(span.ownFrom, span.start); f < std::min({span.ownTo, span.end, out.numFrame}); f++) {
    const size_t k = static_cast<size_t>(f - span.start);
    if (k < V.droppedAbove.size()) out.droppedAbove[f] = V.droppedAbove[k];
    if (k < V.droppedBelow.size()) out.droppedBelow[f] = V.droppedBelow[k];
  }
  in = groupingInput(r);
  if (options.unvoicedParts) segs = blockSegmentsOf(r);
  return true;
}

// The unit energies of the block's own stretch, into the recording's.
void keepOwnEnergies(const streamInput& in, const blockSpan& span, std::vector<float>& energy) {
  const int Fb = static_cast<int>(in.energy.size());
  for (int f = std::max(0, span.ownFrom - span.start); f < std::min(Fb, span.ownTo - span.start); f++)
    for (int c = 0; c < unitChannels; c++)
      energy[static_cast<size_t>(span.start + f) * unitChannels + c] = static_cast<float>(in.energy[f][c]);
}

bool groupBlock(const streamInput& in, const streamOptions& options, streamSet& s, std::string& err) {
  try {
    s = groupStreams(in, options);
  } catch (const std::exception& e) {
    err = std::string("grouping the contours: ") + e.what();
    return false;
  }
  return true;
}

// The stream of the recording that each stream of block b (of Fb frames)
// joins, a new one for each that joins none; the streams of a single block
// are the recording's.
std::vector<int> joinToRecording(const streamSet& s, int b, const blockSpan& span, int Fb, bool single,
                                 bool fixedCount, std::vector<globalStream>& global) {
  std::vector<int> toGlobal(s.numStreams, -1);
  if (single) {
    global.resize(s.numStreams);
    for (int k = 0; k < s.numStreams; k++) toGlobal[k] = k;
    return toGlobal;
  }
  std::vector<const joinedStream*> earlier;
  for (const globalStream& G : global) earlier.push_back(&G);
  toGlobal = joinBlockStreams(earlier, s.lag, b, span.start, fixedCount);
  for (int k = 0; k < s.numStreams; k++)
    if (toGlobal[k] < 0) {
      toGlobal[k] = static_cast<int>(global.size());
      global.emplace_back();
    }
  for (int k = 0; k < s.numStreams; k++) global[toGlobal[k]].logLag = medianLogLag(s.lag[k], 0, Fb);
  return toGlobal;
}

// What the next block, from frame next on, compares with: each stream's lags
// over the overlap.
void keepTails(const streamSet& s, const std::vector<int>& toGlobal, int b, const blockSpan& span, int Fb,
               int next, std::vector<globalStream>& global) {
  for (int k = 0; k < s.numStreams; k++) {
    globalStream& G = global[toGlobal[k]];
    G.lastBlock = b;
    G.tailFrom = next;
    G.tail.assign(s.lag[k].begin() + std::min(Fb, std::max(0, next - span.start)), s.lag[k].end());
  }
}

// The pitched frames of a contour's lags over its block: the first and the
// last (-1 for none) and their count.
struct voicedFrames {
  int first = -1, last = -1, count = 0;
};

voicedFrames voicedOf(const std::vector<double>& lag) {
  voicedFrames v;
  for (int f = 0; f < static_cast<int>(lag.size()); f++)
    if (lag[f] > 0) {
      if (v.first < 0) v.first = f;
      v.last = f;
      v.count++;
    }
  return v;
}

// A contour of a block that starts at frame start: its lags and its F0 over
// its pitched frames (its stream and mask energy are left to the caller).
contourInfo contourOf(const std::vector<double>& lag, const voicedFrames& v, int start, int block) {
  contourInfo c;
  c.block = block;
  c.voiced = v.count;
  if (v.first < 0) {
    c.first = c.firstVoiced = c.lastVoiced = start;
    return c;
  }
  c.first = start + v.first;
  c.firstVoiced = start + v.first;
  c.lastVoiced = start + v.last;
  c.lag.assign(lag.begin() + v.first, lag.begin() + v.last + 1);
  double sum = 0;
  c.minF0 = std::numeric_limits<double>::infinity();
  c.maxF0 = 0;
  for (int l : c.lag)
    if (l > 0) {
      const double hz = analysisRate / static_cast<double>(l);
      sum += hz;
      c.minF0 = std::min(c.minF0, hz);
      c.maxF0 = std::max(c.maxF0, hz);
    }
  c.meanF0 = sum / v.count;
  return c;
}

// Adds the energy of the units in a contour's mask to c.maskEnergy and the
// units to its stream's mask sm (none for a contour in no stream).
void addMask(const std::vector<std::vector<int>>& mask, const std::vector<std::vector<double>>& energy,
             int start, contourInfo& c, std::vector<std::uint8_t>* sm) {
  for (int f = 0; f < static_cast<int>(mask.size()); f++) {
    if (mask[f].empty()) continue;
    for (int ch = 0; ch < unitChannels; ch++)
      if (mask[f][ch] > 0) {
        c.maskEnergy += energy[f][ch];
        if (sm) (*sm)[static_cast<size_t>(start + f) * unitChannels + ch] = 1;
      }
  }
}

// The contours block b keeps (of several blocks, those whose middle frame
// lies in its own stretch), each with its stream of the recording, its mask
// added to the stream's and its pitch counted in the stream's.
void keepContours(const streamInput& in, const streamSet& s, const std::vector<int>& toGlobal, int b,
                  const blockSpan& span, bool single, std::vector<globalStream>& global, separation& out) {
  for (size_t n = 0; n < in.lag.size(); n++) {
    const voicedFrames v = voicedOf(in.lag[n]);
    if (!single) {
      const int mid = v.first < 0 ? 0 : span.start + (v.first + v.last) / 2;
      if (mid < span.ownFrom || mid >= span.ownTo) continue;
    }
    // A contour of a stream brings the frames its stream's track holds: its
    // faded ends stay out of the voice's pitch.
    std::vector<double> held;
    if (s.streamOf[n] >= 0) {
      held.assign(in.lag[n].size(), 0.0);
      for (int f = s.heldFirst[n]; f <= s.heldLast[n]; f++) held[f] = in.lag[n][f];
    }
    contourInfo c = held.empty() ? contourOf(in.lag[n], v, span.start, b)
                                 : contourOf(held, voicedOf(held), span.start, b);
    c.stream = s.streamOf[n] < 0 ? -1 : toGlobal[s.streamOf[n]];
    addMask(in.mask[n], in.energy, span.start, c, c.stream >= 0 ? &out.streamMask[c.stream] : nullptr);
    if (c.stream >= 0) {
      globalStream& G = global[c.stream];
      G.firstVoiced = std::min(G.firstVoiced, c.firstVoiced);
      for (int l : c.lag)
        if (l > 0) {
          G.lagSum += l;
          G.voiced++;
        }
    }
    out.contours.push_back(std::move(c));
  }
}

// Streams numbered by their first pitched frame, then by their mean lag;
// a block stream whose contours were all kept by a neighbour is dropped.
// A single block keeps the grouping's own numbering (the same rule).
void numberStreams(const std::vector<globalStream>& global, bool single, separation& out) {
  std::vector<int> order;
  for (int g = 0; g < static_cast<int>(global.size()); g++)
    if (single || global[g].voiced > 0) order.push_back(g);
  if (!single)
    std::sort(order.begin(), order.end(), [&](int p, int q) {
      const globalStream &P = global[p], &Q = global[q];
      if (P.firstVoiced != Q.firstVoiced) return P.firstVoiced < Q.firstVoiced;
      const double mp = P.lagSum / P.voiced, mq = Q.lagSum / Q.voiced;
      return mp != mq ? mp < mq : p < q;
    });
  std::vector<int> renumber(global.size(), -1);
  std::vector<std::vector<std::uint8_t>> masks;
  for (size_t i = 0; i < order.size(); i++) {
    renumber[order[i]] = static_cast<int>(i);
    masks.push_back(std::move(out.streamMask[order[i]]));
  }
  out.streamMask.swap(masks);
  out.numStreams = static_cast<int>(order.size());
  for (contourInfo& c : out.contours)
    if (c.stream >= 0) c.stream = renumber[c.stream];
}

}  // namespace

std::vector<streamPitch> streamPitches(const separation& sep) {
  std::vector<streamPitch> pitch(sep.numStreams);
  for (const contourInfo& c : sep.contours) {
    if (c.stream < 0) continue;
    streamPitch& t = pitch[c.stream];
    t.contours++;
    for (size_t i = 0; i < c.lag.size(); i++)
      if (c.lag[i] > 0) {
        const int f = c.first + static_cast<int>(i);
        const double hz = analysisRate / static_cast<double>(c.lag[i]);
        t.voiced++;
        t.sum += hz;
        t.lo = std::min(t.lo, hz);
        t.hi = std::max(t.hi, hz);
        if (t.first < 0 || f < t.first) t.first = f;
        t.last = std::max(t.last, f);
      }
  }
  return pitch;
}

bool separate(const std::vector<double>& signal, const separationOptions& options,
              separation& out, std::string& err) {
  out = separation();
  const int F = static_cast<int>(static_cast<std::int64_t>(signal.size()) / frameStep);
  out.numFrame = F;
  out.energy.assign(static_cast<size_t>(F) * unitChannels, 0.0f);
  out.droppedAbove.assign(F, 0);
  out.droppedBelow.assign(F, 0);
  const int blockFrames = std::max(100, static_cast<int>(std::lround(options.blockSeconds * 100)));
  out.blocks = planBlocks(frameEnergies(signal, F), blockFrames);
  const bool single = out.blocks.size() == 1;
  analysisLevel level = levelOf(signal, single);

  std::vector<globalStream> global;
  streamOptions sOpt;
  sOpt.streams = options.streams;
  // The reference of the grouping's levels: the loudest frame of the blocks
  // analysed so far, kept from block to block (for a single block, its own).
  double loudest = 0;
  for (size_t b = 0; b < out.blocks.size(); b++) {
    const blockSpan& span = out.blocks[b];
    streamInput in;
    blockSegments segs;
    if (!analyseBlock(signal, level, out, b, options, in, segs, err)) return false;
    keepOwnEnergies(in, span, out.energy);
    for (const std::vector<double>& row : in.energy)
      loudest = std::max(loudest, std::accumulate(row.begin(), row.end(), 0.0));
    sOpt.loudest = loudest;
    streamSet s;
    if (!groupBlock(in, sOpt, s, err)) return false;
    const int block = static_cast<int>(b), Fb = static_cast<int>(in.energy.size());
    const std::vector<int> toGlobal =
        joinToRecording(s, block, span, Fb, single, options.streams > 0, global);
    if (b + 1 < out.blocks.size()) keepTails(s, toGlobal, block, span, Fb, out.blocks[b + 1].start, global);
    while (out.streamMask.size() < global.size())
      out.streamMask.emplace_back(static_cast<size_t>(F) * unitChannels, 0);
    keepContours(in, s, toGlobal, block, span, single, global, out);
    if (options.unvoicedParts) joinUnvoiced(segs, in, s, toGlobal, span, single, options.bandHz, out);
    if (options.progress) options.progress(static_cast<double>(b + 1) / out.blocks.size());
  }
  numberStreams(global, single, out);
  out.totalEnergy = 0;
  for (float v : out.energy) out.totalEnergy += v;
  return true;
}
