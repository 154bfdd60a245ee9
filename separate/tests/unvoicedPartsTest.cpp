// The joining of unvoiced segments to the streams they border: the rules on
// plain data (timing, spectrum, level, units other contours hold, the block's
// own stretch, a segment between two streams), and a synthetic talker whose
// fricative and burst join its stream while a distant noise burst stays out,
// with --voiced-only's masks exactly the union of the contours' masks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pipeline.h"
#include "runUtil.h"
#include "separateRun.h"
#include "separation.h"
#include "unvoicedParts.h"

namespace {

const std::string netDir = std::string(VELMOR_SOURCE_DIR) + "/net/";

// A block of 100 frames of 64 channels centred 100, 200, ... Hz (channel 14
// is the first at 1.5 kHz), a faint background everywhere and no segment.
struct plainBlock {
  static constexpr int F = 100, C = 64;
  unvoicedInput in;
  int nextLabel = 1;

  plainBlock() {
    in.numFrame = F;
    in.channels = C;
    in.label.assign(F * C, 0);
    in.energy.assign(F * C, 0.01);
    in.held.assign(F * C, 0);
    for (int c = 0; c < C; c++) in.centreHz.push_back(100.0 * (c + 1));
  }
  // A stream voiced in frames from..to whose mask holds channels lo..hi at
  // unit energy e (held by its contours, as the masks of contours are).
  int addStream(int from, int to, int lo, int hi, double e) {
    in.mask.emplace_back(F * C, 0);
    in.voiced.emplace_back(F, 0);
    for (int f = from; f <= to; f++) {
      in.voiced.back()[f] = 1;
      for (int c = lo; c <= hi; c++) {
        in.mask.back()[f * C + c] = 1;
        in.held[f * C + c] = 1;
        in.energy[f * C + c] = e;
      }
    }
    return static_cast<int>(in.mask.size()) - 1;
  }
  // A segment over frames from..to and channels lo..hi at unit energy e;
  // returns its label.
  int addSegment(int from, int to, int lo, int hi, double e, bool held = false) {
    const int n = nextLabel++;
    for (int f = from; f <= to; f++)
      for (int c = lo; c <= hi; c++) {
        in.label[f * C + c] = n;
        in.energy[f * C + c] = e;
        if (held) in.held[f * C + c] = 1;
      }
    return n;
  }
};

// One talker voiced in frames 30..59 (channels 0..9, 1000 per frame); a
// segment of 21 high channels at 10 per unit (210 per frame, 6.8 dB below)
// unless a case says otherwise.
TEST(UnvoicedJoins, OneSegmentBesideOneStream) {
  struct testCase {
    const char* what;
    int from, to, lo, hi;
    double e;
    bool held, joins;
  } cases[] = {
      {"a fricative leading into the onset", 20, 29, 30, 50, 10, false, true},
      {"a fricative ending two frames before the onset", 18, 27, 30, 50, 10, false, true},
      {"a burst following the offset", 60, 64, 40, 60, 10, false, true},
      {"a burst starting two frames after the offset", 62, 70, 40, 60, 10, false, true},
      {"a noise burst far from any voiced frame", 80, 88, 30, 50, 10, false, false},
      {"a burst after the offset but reaching too far", 60, 75, 40, 60, 10, false, false},
      {"a fricative starting beyond the reach", 12, 29, 30, 50, 10, false, false},
      {"a fricative ending three frames before the onset", 17, 26, 30, 50, 10, false, false},
      {"a low hum before the onset", 20, 29, 0, 9, 10, false, false},
      {"a segment 47 dB below the voice", 20, 29, 30, 50, 0.001, false, false},
      {"a segment louder than the voice", 20, 29, 30, 50, 60, false, false},
      {"a segment some contour's mask holds", 20, 29, 30, 50, 10, true, false},
      {"a high segment inside the voiced run", 32, 40, 30, 50, 10, false, false},
  };
  for (const testCase& t : cases) {
    SCOPED_TRACE(t.what);
    plainBlock b;
    b.addStream(30, 59, 0, 9, 100);
    const int label = b.addSegment(t.from, t.to, t.lo, t.hi, t.e, t.held);
    const std::vector<unvoicedJoin> joins = unvoicedJoins(b.in);
    ASSERT_EQ(joins.size(), t.joins ? 1u : 0u);
    if (!t.joins) continue;
    EXPECT_EQ(joins[0].segment, label);
    EXPECT_EQ(joins[0].stream, 0);
    EXPECT_EQ(joins[0].units.size(), static_cast<size_t>((t.to - t.from + 1) * (t.hi - t.lo + 1)));
    std::vector<std::vector<std::uint8_t>> mask = b.in.mask;
    addUnvoicedJoins(joins, mask);
    for (int f = 0; f < plainBlock::F; f++)
      for (int c = 0; c < plainBlock::C; c++) {
        const bool seg = f >= t.from && f <= t.to && c >= t.lo && c <= t.hi;
        ASSERT_EQ(mask[0][f * plainBlock::C + c], b.in.mask[0][f * plainBlock::C + c] || seg) << f << " " << c;
      }
  }
}

// Only the units no contour holds join; a segment mostly held stays out.
TEST(UnvoicedJoins, OnlyUnitsNoContourHolds) {
  for (int heldChannels : {5, 15}) {
    SCOPED_TRACE(heldChannels);
    plainBlock b;
    b.addStream(30, 59, 0, 9, 100);
    b.addSegment(20, 29, 30, 50, 10);
    for (int f = 20; f <= 29; f++)
      for (int c = 30; c < 30 + heldChannels; c++) b.in.held[f * plainBlock::C + c] = 1;
    const std::vector<unvoicedJoin> joins = unvoicedJoins(b.in);
    if (heldChannels == 15) {  // 15 of 21 channels held: most of its energy
      EXPECT_TRUE(joins.empty());
      continue;
    }
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].units.size(), 10u * (21 - heldChannels));
    for (int u : joins[0].units) EXPECT_FALSE(b.in.held[u]) << u;
  }
}

// A segment is the block's whose own stretch holds its middle frame.
TEST(UnvoicedJoins, OwnStretchHoldsTheMiddleFrame) {
  for (int ownTo : {24, 25}) {
    plainBlock b;
    b.addStream(30, 59, 0, 9, 100);
    b.addSegment(20, 29, 30, 50, 10);  // middle frame 24
    b.in.ownTo = ownTo;
    EXPECT_EQ(unvoicedJoins(b.in).size(), ownTo == 25 ? 1u : 0u) << ownTo;
    b.in.ownFrom = 25;
    b.in.ownTo = -1;
    EXPECT_TRUE(unvoicedJoins(b.in).empty());
  }
}

// A segment between the offset of one stream (voiced 20..39, 1000 per frame)
// and the onset of the next (voiced from 50) joins one of them: the closer,
// then the louder.
TEST(UnvoicedJoins, SegmentBetweenTwoStreamsJoinsOne) {
  struct testCase {
    const char* what;
    int from, to;
    double secondEnergy;  // per unit of the second stream's 4 channels
    int stream;
  } cases[] = {
      {"closer to the first's offset", 41, 47, 60, 0},
      {"closer to the second's onset", 42, 48, 60, 1},
      {"as close to both, the first louder", 41, 48, 60, 0},
      {"as close to both, the second louder", 41, 48, 400, 1},
  };
  for (const testCase& t : cases) {
    SCOPED_TRACE(t.what);
    plainBlock b;
    b.addStream(20, 39, 0, 9, 100);
    b.addStream(50, 69, 10, 13, t.secondEnergy);
    b.addSegment(t.from, t.to, 30, 50, 10);
    const std::vector<unvoicedJoin> joins = unvoicedJoins(b.in);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].stream, t.stream);
    std::vector<std::vector<std::uint8_t>> mask = b.in.mask;
    addUnvoicedJoins(joins, mask);
    const int other = 1 - t.stream;
    EXPECT_EQ(mask[other], b.in.mask[other]);
  }
}

TEST(UnvoicedJoins, InconsistentInputJoinsNothing) {
  plainBlock b;
  b.addStream(30, 59, 0, 9, 100);
  b.addSegment(20, 29, 30, 50, 10);
  ASSERT_EQ(unvoicedJoins(b.in).size(), 1u);
  for (int k = 0; k < 4; k++) {
    unvoicedInput in = b.in;
    if (k == 0) in.energy.pop_back();
    if (k == 1) in.voiced[0].pop_back();
    if (k == 2) in.centreHz.pop_back();
    if (k == 3) in.numFrame = 101;
    EXPECT_TRUE(unvoicedJoins(in).empty()) << k;
  }
}

// ---- a synthetic talker through the separation ----

const int rate = 20000;

// Deterministic noise in -1..1 from the engine's raw output.
struct noise {
  std::mt19937 gen{7};
  double operator()() { return gen() / 2147483647.5 - 1.0; }
};

// High-passed noise: white noise differenced three times, most of its
// energy above 3 kHz.
std::vector<double> hiss(int n, double rms, noise& r) {
  std::vector<double> x(n + 3);
  for (double& v : x) v = r();
  for (int k = 0; k < 3; k++)
    for (int i = static_cast<int>(x.size()) - 1; i > 0; i--) x[i] -= x[i - 1];
  x.erase(x.begin(), x.begin() + 3);
  double e = 0;
  for (double v : x) e += v * v;
  const double g = rms / std::sqrt(e / n);
  for (double& v : x) v *= g;
  return x;
}

// A vowel gliding from 140 to 150 Hz, as a voice's pitch moves (harmonics up
// to 1.5 kHz falling 6 dB an octave), with 10-ms ramps.
std::vector<double> vowel(int n, double amp) {
  std::vector<double> x(n, 0.0);
  double phase = 0;
  for (int i = 0; i < n; i++) {
    phase += 2 * M_PI * 140.0 * (1.0 + 0.07 * i / n) / rate;
    for (int h = 1; 150.0 * h < 1500; h++) x[i] += amp / h * std::sin(h * phase);
  }
  for (int i = 0; i < 200 && i < n; i++) {
    const double w = i / 200.0;
    x[i] *= w;
    x[n - 1 - i] *= w;
  }
  return x;
}

void place(std::vector<double>& x, const std::vector<double>& part, double at) {
  const int a = static_cast<int>(at * rate);
  for (size_t i = 0; i < part.size() && a + i < x.size(); i++) x[a + i] += part[i];
}

// The share of the stream masks' units over frames from..to-1 and channels
// lo..63 that stream s holds.
double heldShare(const separation& sep, int s, double from, double to, int lo) {
  long held = 0, all = 0;
  for (int f = static_cast<int>(from * 100); f < static_cast<int>(to * 100); f++)
    for (int c = lo; c < unitChannels; c++) {
      all++;
      held += sep.streamMask[s][static_cast<size_t>(f) * unitChannels + c];
    }
  return all ? static_cast<double>(held) / all : 0;
}

// A talker, twice: a fricative of 100 ms, a vowel of 400 ms, a burst of
// 50 ms; a pause; and, a second after the last vowel, a noise burst alone.
std::vector<double> talker() {
  noise r;
  std::vector<double> x(static_cast<size_t>(3.2 * rate), 0.0);
  for (double at : {0.3, 1.2}) {
    place(x, hiss(static_cast<int>(0.1 * rate), 0.05, r), at);
    place(x, vowel(static_cast<int>(0.4 * rate), 0.3), at + 0.1);
    place(x, hiss(static_cast<int>(0.05 * rate), 0.05, r), at + 0.5);
  }
  place(x, hiss(static_cast<int>(0.1 * rate), 0.05, r), 2.8);
  for (double& v : x) v += 1e-4 * r();
  return x;
}

TEST(UnvoicedSeparation, TalkerKeepsItsConsonants) {
  const std::vector<double> x = talker();

  separation withJoin, voicedOnly;
  separationOptions o;
  o.netDir = netDir;
  // The contours' own masks, from the analysis (one block: its contours in run order).
  maskSet contourMasks;
  o.onBlock = [&](int, int, int, const analysisRun& run, std::string&) {
    contourMasks = run.masks;
    return true;
  };
  std::string err;
  ASSERT_TRUE(separate(x, o, withJoin, err)) << err;
  o.unvoicedParts = false;
  ASSERT_TRUE(separate(x, o, voicedOnly, err)) << err;
  ASSERT_EQ(withJoin.numStreams, voicedOnly.numStreams);
  ASSERT_GE(withJoin.numStreams, 1);
  ASSERT_EQ(contourMasks.size(), voicedOnly.contours.size());

  // --voiced-only: each stream's mask is exactly the union of its contours'.
  const size_t units = static_cast<size_t>(voicedOnly.numFrame) * unitChannels;
  std::vector<std::vector<std::uint8_t>> unionOf(voicedOnly.numStreams, std::vector<std::uint8_t>(units, 0));
  std::vector<std::uint8_t> anyContour(units, 0);
  for (size_t n = 0; n < contourMasks.size(); n++)
    for (int f = contourMasks[n].first(); f < contourMasks[n].end(); f++)
      for (int c = 0; c < unitChannels && c < static_cast<int>(contourMasks[n][f].size()); c++)
        if (contourMasks[n][f][c] > 0) {
          anyContour[static_cast<size_t>(f) * unitChannels + c] = 1;
          if (voicedOnly.contours[n].stream >= 0)
            unionOf[voicedOnly.contours[n].stream][static_cast<size_t>(f) * unitChannels + c] = 1;
        }
  for (int s = 0; s < voicedOnly.numStreams; s++) EXPECT_EQ(voicedOnly.streamMask[s], unionOf[s]) << s;

  // The join only adds units, and none that a contour holds.
  for (int s = 0; s < withJoin.numStreams; s++)
    for (size_t u = 0; u < units; u++) {
      if (voicedOnly.streamMask[s][u]) {
        ASSERT_TRUE(withJoin.streamMask[s][u]) << s << " " << u;
      } else if (withJoin.streamMask[s][u]) {
        ASSERT_FALSE(anyContour[u]) << u;
      }
    }

  // The talker's stream: the one holding the first vowel.
  int talker = 0;
  for (int s = 1; s < withJoin.numStreams; s++)
    if (heldShare(voicedOnly, s, 0.45, 0.8, 0) > heldShare(voicedOnly, talker, 0.45, 0.8, 0)) talker = s;
  const int high = 30;  // channels from about 1.6 kHz up
  for (double at : {0.3, 1.2}) {
    SCOPED_TRACE(at);
    // The fricative's and the burst's high units: few without the join, most with it.
    EXPECT_LT(heldShare(voicedOnly, talker, at + 0.01, at + 0.08, high), 0.2);
    EXPECT_GT(heldShare(withJoin, talker, at + 0.01, at + 0.08, high), 0.5);
    EXPECT_LT(heldShare(voicedOnly, talker, at + 0.51, at + 0.54, high), 0.2);
    EXPECT_GT(heldShare(withJoin, talker, at + 0.51, at + 0.54, high), 0.5);
  }
  // The lone noise burst stays out of every stream.
  for (int s = 0; s < withJoin.numStreams; s++) EXPECT_EQ(heldShare(withJoin, s, 2.8, 2.9, 0), 0.0) << s;
}

// The command line: --voiced-only is offered, recorded in the summary, and
// gives masks that the default run's hold with more besides.
TEST(UnvoicedSeparation, VoicedOnlyOnTheCommandLine) {
  const runUtil::runResult help = separateRun::runSeparate({"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--voiced-only"), std::string::npos) << help.out;

  runUtil::scratchDir dir;
  std::string text;
  char line[40];
  for (double v : talker()) {
    std::snprintf(line, sizeof line, "%.9g\n", v);
    text += line;
  }
  runUtil::writeFile(dir / "talk.txt", text);
  std::vector<std::string> masks;
  for (bool voicedOnly : {false, true}) {
    SCOPED_TRACE(voicedOnly);
    const std::string out = (dir / (voicedOnly ? "voiced" : "joined")).string();
    std::vector<std::string> args = {(dir / "talk.txt").string(), "-q", "--no-pictures", "--no-report", "-o", out};
    if (voicedOnly) args.push_back("--voiced-only");
    const runUtil::runResult r = separateRun::runSeparate(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json summary = nlohmann::json::parse(runUtil::readFile(out + "/talk/talk.summary.json"));
    EXPECT_EQ(summary["settings"]["unvoiced_parts"], !voicedOnly);
    masks.push_back(runUtil::readFile(out + "/talk/talk.masks.npy"));
  }
  ASSERT_EQ(masks[0].size(), masks[1].size());
  ASSERT_GT(masks[0].size(), 10u);
  // The values follow the header, whose length the bytes 8 and 9 give.
  const size_t values = 10 + static_cast<unsigned char>(masks[0][8]) + 256 * static_cast<unsigned char>(masks[0][9]);
  long joined = 0, voiced = 0;
  for (size_t i = values; i < masks[0].size(); i++) {
    ASSERT_TRUE(masks[0][i] || !masks[1][i]) << i;
    joined += masks[0][i];
    voiced += masks[1][i];
  }
  EXPECT_GT(joined, voiced);
}

}  // namespace
