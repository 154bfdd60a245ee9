// separation: the analysis of a whole recording and the grouping of its
// contours into streams, block by block for long recordings.
//
// A recording no longer than one block is analysed in one run, exactly as
// the program analyses it. A longer one is cut into blocks that overlap by a
// margin on each side; each cut lies in the quietest frames of a search
// window before the block's nominal end, where few contours and segments
// cross. Each block is analysed on its own (the whole recording scaled
// once, so every block sees the same level) and its contours grouped into
// streams; a block keeps the contours whose middle frame lies in its own
// stretch (between its cuts), so a contour found in the overlap by both
// neighbours is kept once. The streams of neighbouring blocks are joined
// where their pitch tracks agree in the overlap, else where their pitch
// ranges are close; only one block's analysis is held at a time.
#ifndef VELMOR_SEPARATE_SEPARATION_H
#define VELMOR_SEPARATE_SEPARATION_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audioFile.h"  // analysisRate
#include "pipeline.h"

const int unitChannels = 64;      // filterbank channels
const int frameStep = 200;        // samples per frame at 20 kHz (10 ms)
const int frameWindow = 400;      // samples per frame window (20 ms)

struct separationOptions {
  int streams = 0;                // voiced streams wanted; 0 finds the count
  double blockSeconds = 120;      // longest stretch analysed in one run
  std::string netDir;             // network folder ending in '/', "" for the default search
  double bandHz = 0;              // highest frequency the recording holds; 0: no limit
  // The unvoiced segments next to a stream's voiced frames join its mask
  // (unvoicedParts.h); false keeps each mask the union of its contours'.
  bool unvoicedParts = true;
  // Called after each block's analysis, before its contours are grouped
  // (block index, block count, first frame of the block, the run); returning
  // false with err set stops the separation.
  std::function<bool(int, int, int, const analysisRun&, std::string&)> onBlock;
  std::function<void(double)> progress;  // share of the analysis done, 0..1
};

struct contourInfo {
  int stream = -1;                // -1: in no voiced stream
  int block = 0;                  // the block it was found in
  int first = 0;                  // frame of lag[0]
  std::vector<int> lag;           // lags over frames first.., 0 where it has no pitch
  int voiced = 0;                 // frames with a pitch
  int firstVoiced = 0, lastVoiced = 0;  // frames
  double meanF0 = 0, minF0 = 0, maxF0 = 0;  // Hz over its voiced frames
  double maskEnergy = 0;          // unit energy within its final mask
};

struct blockSpan {
  int start, end;                 // frames analysed: start .. end-1
  int ownFrom, ownTo;             // its own stretch: contours whose middle lies here
};

struct separation {
  int numFrame = 0;
  int numStreams = 0;
  std::vector<contourInfo> contours;              // in block order, each block's in run order
  std::vector<std::vector<std::uint8_t>> streamMask;  // [stream][frame * 64 + chan], 0/1
  std::vector<float> energy;                      // [frame * 64 + chan] unit energy (scaled input)
  double totalEnergy = 0;
  std::vector<blockSpan> blocks;
  // [frame] 1 where the pitch stage found a contour with a pitch there but
  // dropped it for going above (below) the tracked range.
  std::vector<std::uint8_t> droppedAbove, droppedBelow;
};

// The pitch of a stream over the pitched frames of its contours (a frame
// counts once for each contour that holds a pitch in it).
struct streamPitch {
  int contours = 0;               // its contours
  int voiced = 0;                 // pitched frames
  int first = -1, last = -1;      // its first and last pitched frame; -1 for none
  double sum = 0, lo = 1e300, hi = 0;  // the sum, least and most of their F0 in Hz
};

// The pitch of each stream of sep.
std::vector<streamPitch> streamPitches(const separation& sep);

// The blocks of a recording of numFrame frames, frame energies e (numFrame
// values), for blocks of at most blockFrames frames. One block when the
// recording fits.
std::vector<blockSpan> planBlocks(const std::vector<double>& e, int blockFrames);

// A stream of the recording as the streams of the next block are joined to it.
struct joinedStream {
  double logLag = 0;            // median log lag in the latest block it appeared in
  int lastBlock = -1;           // that block
  int tailFrom = 0;             // frame of tail[0]
  std::vector<double> tail;     // its lags over the overlap with the next block
};

// The stream of the recording each stream of block `block` joins, or -1 where
// it joins none (and starts a new one). lag: the block's pitch tracks,
// [stream][frame], the block starting at frame `start`. A pair whose tracks
// agree (within 5 %) in at least 3 frames of the overlap (the recording's
// stream having been in the block before) ranks by that count,
// most first, ahead of every other; otherwise a pair ranks by the distance of
// their median log lags, and only below 0.25 unless the stream count is fixed.
// The best-ranked pairs are joined first, and each stream of the recording
// takes at most one stream of the block.
std::vector<int> joinBlockStreams(const std::vector<const joinedStream*>& earlier,
                                  const std::vector<std::vector<double>>& lag, int block,
                                  int start, bool fixedCount);

// Separates signal (samples at 20 kHz at any level). Returns false with one
// line in err when the analysis cannot run.
bool separate(const std::vector<double>& signal, const separationOptions& options,
              separation& out, std::string& err);

#endif  // VELMOR_SEPARATE_SEPARATION_H
