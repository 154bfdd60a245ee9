// Streams joined across blocks: the pairing of one block's streams with the
// streams of the recording found so far.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "separation.h"

namespace {

const std::string netDir = std::string(VELMOR_SOURCE_DIR) + "/net/";

// Frames from..to-1 of a track of n frames voiced at hz, 0 elsewhere.
struct voicedRun {
  double hz;
  int from, to;
};

std::vector<double> track(int n, const voicedRun& run) {
  std::vector<double> lag(n, 0.0);
  for (int f = std::max(0, run.from); f < std::min(n, run.to); f++) lag[f] = 20000.0 / run.hz;
  return lag;
}

// The pairing of a block's streams with the recording's. The block starts at
// frame 1000 and is 400 frames long; the recording's streams end their tails
// (their lags over the overlap, frames 1000..1079) as given.
TEST(blockJoin, eachStreamOfTheRecordingTakesOneStreamOfTheBlock) {
  const int start = 1000, blockFrames = 400, overlap = 80;
  struct earlierStream {
    double hz;      // its median pitch in the latest block it appeared in
    int lastBlock;  // that block
    voicedRun tail;  // its tail over the overlap, frames relative to the block's start
  };
  struct joinCase {
    const char* what;
    int block;
    bool fixedCount;
    std::vector<earlierStream> earlier;
    std::vector<voicedRun> streams;  // the block's streams
    std::vector<int> want;           // the stream of the recording each one joins
  };
  const joinCase cases[] = {
      {"two block streams continue one stream: the longer agreement joins it, the other is new",
       1, false,
       {{100, 0, {100, 0, 80}}},
       {{100, 0, 400}, {103, 60, 400}},
       {0, -1}},
      {"the second falls back to the stream of the recording closest in range",
       1, false,
       {{100, 0, {100, 0, 80}}, {110, 0, {110, 0, 0}}},
       {{100, 0, 400}, {104, 40, 400}},
       {0, 1}},
      {"a stream missing from the block before is joined by range, the closest only",
       2, false,
       {{120, 0, {118, 0, 80}}},
       {{118, 0, 400}, {121, 0, 400}},
       {-1, 0}},
      {"agreement in the overlap outranks a closer range",
       1, false,
       {{100, 0, {100, 0, 80}}, {104, 0, {104, 0, 0}}},
       {{103, 0, 400}},
       {0}},
      {"a stream far from every range is new", 1, false, {{100, 0, {100, 0, 0}}}, {{200, 0, 400}}, {-1}},
      {"with a fixed stream count it joins the one there is", 1, true,
       {{100, 0, {100, 0, 0}}}, {{200, 0, 400}}, {0}},
      {"with a fixed count, two far streams still share no stream of the recording", 1, true,
       {{100, 0, {100, 0, 0}}}, {{200, 0, 400}, {190, 0, 400}}, {-1, 0}},
  };
  for (const joinCase& c : cases) {
    std::vector<joinedStream> earlier;
    for (const earlierStream& e : c.earlier) {
      joinedStream j;
      j.logLag = std::log(20000.0 / e.hz);
      j.lastBlock = e.lastBlock;
      j.tailFrom = start;
      j.tail = track(overlap, e.tail);
      earlier.push_back(j);
    }
    std::vector<const joinedStream*> pointers;
    for (const joinedStream& j : earlier) pointers.push_back(&j);
    std::vector<std::vector<double>> lag;
    for (const voicedRun& r : c.streams) lag.push_back(track(blockFrames, r));
    EXPECT_EQ(joinBlockStreams(pointers, lag, c.block, start, c.fixedCount), c.want) << c.what;
  }
}

}  // namespace
