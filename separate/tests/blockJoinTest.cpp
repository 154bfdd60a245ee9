// Streams joined across blocks: the pairing of one block's streams with the
// streams of the recording found so far, and a recording of two steady
// voices cut into short blocks, whose two streams keep their voices from the
// first block to the last.
#include <gtest/gtest.h>

#include <algorithm>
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

// Two steady voices, harmonic complexes at about 110 and 220 Hz, each in
// syllables of its own rhythm, over 12 s (the high one twice as loud, since
// its harmonics fall among the low one's): with 4-s blocks forced, the
// recording is analysed in several blocks, and the joined streams are two,
// each holding one voice from the first block to the last (no swap at a
// join). A stream's pitched frames lie in its voice's range in every block.
TEST(blockJoin, twoSteadyVoicesKeepTheirStreamsAcrossTheJoins) {
  const double rate = 20000, pi = 3.141592653589793;
  const int n = static_cast<int>(12 * rate);
  struct voice {
    double hz, drift;      // its pitch, drifting by 4 % at `drift` Hz (a voice's pitch moves)
    double gain;           // amplitude of its first harmonic (harmonic h: gain / h)
    double on, off, lead;  // seconds on and off in each syllable, first onset
    double low, high;      // the range its stream's pitch must stay in (Hz)
  };
  // Distinct drifts keep the high voice from being the low one's even harmonics.
  const voice voices[2] = {{110, 0.25, 1, 0.55, 0.2, 0.1, 95, 128},
                           {220, -0.4, 2, 0.4, 0.25, 0.35, 190, 255}};
  std::vector<double> x(n, 0.0);
  for (const voice& v : voices) {
    double phase = 0;
    for (int i = 0; i < n; i++) {
      const double t = i / rate;
      const double f0 = v.hz * (1 + 0.04 * std::sin(2 * pi * v.drift * t));
      phase += 2 * pi * f0 / rate;
      // A raised-cosine onset and offset of 20 ms in each syllable.
      const double in = std::fmod(t - v.lead + 100 * (v.on + v.off), v.on + v.off);
      if (t < v.lead || in >= v.on) continue;
      const double ramp = std::min({1.0, in / 0.02, (v.on - in) / 0.02});
      const double env = 0.5 - 0.5 * std::cos(pi * ramp);
      double s = 0;
      for (int h = 1; h * v.hz < 4000; h++) s += std::sin(h * phase) / h;
      x[i] += v.gain * env * s;
    }
  }
  separationOptions o;
  o.netDir = netDir;
  o.blockSeconds = 4;
  separation out;
  std::string err;
  ASSERT_TRUE(separate(x, o, out, err)) << err;
  const int B = static_cast<int>(out.blocks.size());
  ASSERT_GE(B, 3);
  ASSERT_EQ(out.numStreams, 2);
  // [stream][block][voice]: pitched frames of the stream in that voice's range;
  // [stream][block]: all its pitched frames.
  std::vector<std::vector<std::vector<int>>> inRange(2, std::vector<std::vector<int>>(B, {0, 0}));
  std::vector<std::vector<int>> pitched(2, std::vector<int>(B, 0));
  for (const contourInfo& c : out.contours) {
    if (c.stream < 0) continue;
    for (int lag : c.lag) {
      if (lag <= 0) continue;
      const double hz = rate / lag;
      pitched[c.stream][c.block]++;
      for (int v = 0; v < 2; v++)
        inRange[c.stream][c.block][v] += hz >= voices[v].low && hz <= voices[v].high;
    }
  }
  // Each stream's voice: the one whose range holds most of its frames.
  int voiceOf[2];
  for (int s = 0; s < 2; s++) {
    int a = 0, b = 0;
    for (int k = 0; k < B; k++) a += inRange[s][k][0], b += inRange[s][k][1];
    voiceOf[s] = a >= b ? 0 : 1;
  }
  EXPECT_EQ(voiceOf[0], 0) << "streams are numbered by their first frame: the low voice leads";
  EXPECT_EQ(voiceOf[1], 1) << "both streams follow one voice";
  for (int s = 0; s < 2; s++)
    for (int k = 0; k < B; k++) {
      std::printf("stream %d, block %d: %d pitched frames, %d near 110 Hz, %d near 220 Hz\n", s, k,
                  pitched[s][k], inRange[s][k][0], inRange[s][k][1]);
      EXPECT_GT(pitched[s][k], 50) << "stream " << s << " is missing from block " << k;
      EXPECT_GE(inRange[s][k][voiceOf[s]], 0.95 * pitched[s][k])
          << "stream " << s << " leaves its voice in block " << k;
    }
}

}  // namespace
