// Tests of the stream grouping: synthetic talkers whose streams are known
// (distinct and crossing pitch ranges, syllables with gaps, a contour in one
// talker's pause), the rule that a stream holds one pitch per frame (even
// where two contours touch by a single frame), weak end
// frames left out of a stream's track, a single voice among contours that
// follow no source, shadows at multiples of a voice's lag, independence of
// the contour order, a fixed stream count, one voice followed twice, a
// contour off the range in a pause, malformed input, and the
// velmorStreams tool on files (its error paths and one run on the bundled
// duet through velmor).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runUtil.h"
#include "stream.h"

namespace {

const int numChan = 64;

// Synthetic contours on a plane of F frames whose units all have energy 1.
class contourPlane {
 public:
  explicit contourPlane(int F) { in.energy.assign(F, std::vector<double>(numChan, 1.0)); }
  int frames() const { return static_cast<int>(in.energy.size()); }

  // A contour over frames first..last with pitch f0(frame) in Hz, its mask
  // the channels c with c % step == phase (step 2: half the units of a frame).
  template <class F0>
  int add(int first, int last, F0 f0, int step = 2, int phase = 0) {
    std::vector<double> lag(frames(), 0.0);
    std::vector<std::vector<int>> mask(frames());
    for (int f = first; f <= last; f++) {
      lag[f] = std::round(20000.0 / f0(f));
      mask[f].assign(numChan, 0);
      for (int c = phase; c < numChan; c += step) mask[f][c] = 1;
    }
    in.lag.push_back(lag);
    in.mask.push_back(mask);
    return static_cast<int>(in.lag.size()) - 1;
  }
  int addFlat(int first, int last, double hz, int step = 2, int phase = 0) {
    return add(first, last, [hz](int) { return hz; }, step, phase);
  }

  streamInput in;
};

// Syllables of one talker: runs of `length` frames every `period` frames from
// `start`, with pitch f0(frame) and a rise and fall of 5 % within each (as a
// voice moves within a syllable).
template <class F0>
std::vector<int> talker(contourPlane& p, int start, int period, int length, F0 f0, int phase) {
  std::vector<int> ids;
  for (int s = start; s + length <= p.frames(); s += period) {
    const int mid = s + length / 2;
    ids.push_back(p.add(
        s, s + length - 1,
        [&](int f) { return f0(f) * (1.0 + 0.05 * std::cos(3.14159 * (f - mid) / length)); }, 2,
        phase));
  }
  return ids;
}

bool shareFrame(const streamInput& in, int a, int b) {
  for (size_t f = 0; f < in.lag[a].size(); f++)
    if (in.lag[a][f] > 0 && in.lag[b][f] > 0) return true;
  return false;
}

// Do contours a and b run at one lag (within 6 %) in 70 % of their shared
// frames: a voice followed twice?
bool sameVoice(const streamInput& in, int a, int b) {
  int shared = 0, same = 0;
  for (size_t f = 0; f < in.lag[a].size(); f++)
    if (in.lag[a][f] > 0 && in.lag[b][f] > 0) {
      shared++;
      same += std::fabs(in.lag[a][f] / in.lag[b][f] - 1.0) <= 0.06;
    }
  return 10 * same >= 7 * shared;
}

// The grouping by pitch range alone, as it was before the talker and voice
// models and the rules for tones and copies: for the tests of the chains,
// exchanges and fill search on contours of steady pitch (to the voice model,
// contours that hold one lag are notes, not voices).
streamOptions pitchAlone() {
  streamOptions o;
  o.talkerScale = 0;
  o.toneSpan = 0;
  o.copyShare = 0;
  o.voiceOdds = -1000;
  return o;
}

// Every stream holds one pitch per frame: two of its contours share a frame
// only when they follow one voice. Its lag track takes each frame from one
// of its contours that holds it (between their held frames), and its mask is
// the union of theirs.
void expectWellFormed(const streamInput& in, const streamSet& s) {
  const int K = static_cast<int>(in.lag.size());
  ASSERT_EQ(static_cast<int>(s.streamOf.size()), K);
  ASSERT_EQ(static_cast<int>(s.lag.size()), s.numStreams);
  ASSERT_EQ(static_cast<int>(s.mask.size()), s.numStreams);
  for (int a = 0; a < K; a++) {
    EXPECT_GE(s.streamOf[a], -1);
    EXPECT_LT(s.streamOf[a], s.numStreams);
    for (int b = a + 1; b < K; b++) {
      if (s.streamOf[a] >= 0 && s.streamOf[a] == s.streamOf[b] && shareFrame(in, a, b)) {
        EXPECT_TRUE(sameVoice(in, a, b)) << "contours " << a << " and " << b;
      }
    }
  }
  ASSERT_EQ(static_cast<int>(s.heldFirst.size()), K);
  ASSERT_EQ(static_cast<int>(s.heldLast.size()), K);
  for (int k = 0; k < K; k++) {
    if (s.streamOf[k] < 0) {
      EXPECT_EQ(s.heldFirst[k], -1);
      EXPECT_EQ(s.heldLast[k], -1);
      continue;
    }
    ASSERT_GE(s.heldFirst[k], 0);
    ASSERT_LE(s.heldFirst[k], s.heldLast[k]);
    EXPECT_GT(in.lag[k][s.heldFirst[k]], 0);
    EXPECT_GT(in.lag[k][s.heldLast[k]], 0);
  }
  for (int st = 0; st < s.numStreams; st++)
    for (size_t f = 0; f < in.energy.size(); f++) {
      std::set<double> lags;
      std::vector<int> mask(numChan, 0);
      for (int k = 0; k < K; k++) {
        if (s.streamOf[k] != st) continue;
        const int at = static_cast<int>(f);
        if (in.lag[k][f] > 0 && at >= s.heldFirst[k] && at <= s.heldLast[k]) lags.insert(in.lag[k][f]);
        for (int c = 0; c < numChan; c++)
          if (!in.mask[k][f].empty() && in.mask[k][f][c] > 0) mask[c] = 1;
      }
      if (lags.empty()) EXPECT_EQ(s.lag[st][f], 0.0);
      else EXPECT_EQ(lags.count(s.lag[st][f]), 1u) << "stream " << st << ", frame " << f;
      EXPECT_EQ(s.mask[st][f], mask);
    }
}

// The streams of a set of contours, as sets of contour indices.
std::set<std::set<int>> partition(const streamSet& s) {
  std::map<int, std::set<int>> m;
  for (size_t k = 0; k < s.streamOf.size(); k++)
    if (s.streamOf[k] >= 0) m[s.streamOf[k]].insert(static_cast<int>(k));
  std::set<std::set<int>> out;
  for (auto& e : m) out.insert(e.second);
  return out;
}

struct twoVoiceCase {
  const char* name;
  double (*low)(int f);   // pitch of the first talker (Hz) at a frame
  double (*high)(int f);  // pitch of the second
};

double lowFlat(int f) { return 105.0 + 10.0 * std::sin(f / 40.0); }
double highFlat(int f) { return 215.0 + 15.0 * std::sin(f / 50.0); }
// Gliding through each other: the first falls from 200 to 120 Hz over the
// recording, the second rises from 120 to 200 Hz.
double falling(int f) { return 200.0 * std::pow(120.0 / 200.0, f / 300.0); }
double rising(int f) { return 120.0 * std::pow(200.0 / 120.0, f / 300.0); }

class twoVoices : public ::testing::TestWithParam<twoVoiceCase> {};

// Two talkers whose syllables overlap in time (each of the second talker's
// overlaps two of the first's), with gaps between syllables: each talker's
// contours form one stream, and there are no others.
TEST_P(twoVoices, eachTalkerIsOneStream) {
  contourPlane p(300);
  const std::vector<int> a = talker(p, 2, 24, 18, GetParam().low, 0);
  const std::vector<int> b = talker(p, 14, 24, 18, GetParam().high, 1);
  const streamSet s = groupStreams(p.in);
  expectWellFormed(p.in, s);
  EXPECT_EQ(s.numStreams, 2);
  const std::set<std::set<int>> want = {std::set<int>(a.begin(), a.end()),
                                        std::set<int>(b.begin(), b.end())};
  EXPECT_EQ(partition(s), want);
  // Streams are numbered by their first frame.
  EXPECT_EQ(s.streamOf[a[0]], 0);
  EXPECT_EQ(s.streamOf[b[0]], 1);
}

INSTANTIATE_TEST_SUITE_P(streams, twoVoices,
                         ::testing::Values(twoVoiceCase{"distinctRanges", lowFlat, highFlat},
                                           twoVoiceCase{"crossingRanges", falling, rising}),
                         [](const ::testing::TestParamInfo<twoVoiceCase>& i) {
                           return std::string(i.param.name);
                         });

// One talker among contours that follow no source: short ones, weak ones
// (their masks hold a few units of frames full of energy), erratic ones, and
// a shadow at twice the talker's lag. One voiced stream holds the talker's
// contours; all the others join the residual.
TEST(streams, singleVoiceInNoiseIsOneStream) {
  contourPlane p(300);
  const std::vector<int> voice = talker(p, 5, 30, 22, lowFlat, 0);
  std::vector<int> noise;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> hz(80.0, 350.0);
  for (int f = 20; f < 290; f += 37) noise.push_back(p.addFlat(f, f + 3, hz(rng), 2, 1));
  for (int f = 10; f < 280; f += 45) noise.push_back(p.addFlat(f, f + 14, hz(rng), 21, 1));
  for (int f = 15; f < 280; f += 60)
    noise.push_back(p.add(f, f + 15, [](int g) { return g % 2 ? 120.0 : 170.0; }, 2, 1));
  // Beside the second syllable, at twice its lag, on the same units.
  noise.push_back(p.add(35, 56, [](int f) { return lowFlat(f) / 2; }, 4, 0));
  // A steady, strong contour on its own, too short to be a source.
  noise.push_back(p.addFlat(100, 114, 300.0, 2, 1));
  const streamSet s = groupStreams(p.in);
  expectWellFormed(p.in, s);
  ASSERT_EQ(s.numStreams, 1);
  for (int k : voice) EXPECT_EQ(s.streamOf[k], 0) << "voice contour " << k;
  for (int k : noise) EXPECT_EQ(s.streamOf[k], -1) << "noise contour " << k;
}

// A contour beside a voice at twice or half its lag, on units of the voice's
// mask and weaker, is a shadow and joins the residual (together the shadows
// are long enough to make a stream); a second talker exactly an octave away
// with units of its own is a voice.
TEST(streams, shadowsJoinTheResidualOctaveVoicesDoNot) {
  struct octaveCase {
    const char* what;
    double ratio;  // f0 of the contours beside the voice over the voice's
    int phase;     // their mask: every sixth channel from this one (0: on the voice's units)
    bool voice;    // whether they form a stream of their own
  };
  const octaveCase cases[] = {
      {"subharmonic shadow", 0.5, 0, false},
      {"harmonic shadow", 2.0, 0, false},
      {"voice an octave above", 2.0, 1, true},
      {"voice an octave below", 0.5, 1, true},
  };
  for (const octaveCase& c : cases) {
    contourPlane p(300);
    const std::vector<int> voice = talker(p, 2, 70, 60, [](int) { return 140.0; }, 0);
    std::vector<int> beside;
    for (int s = 2; s + 60 <= 300; s += 70)
      beside.push_back(p.addFlat(s, s + 59, 140.0 * c.ratio, 6, c.phase));
    const streamSet s = groupStreams(p.in, pitchAlone());
    expectWellFormed(p.in, s);
    ASSERT_EQ(s.numStreams, c.voice ? 2 : 1) << c.what;
    for (int k : voice) EXPECT_GE(s.streamOf[k], 0) << c.what;
    for (int k : beside)
      EXPECT_EQ(s.streamOf[k] >= 0, c.voice) << c.what << ", contour " << k;
  }
}

// A contour far from a voice's pitch range, in a long pause of the voice,
// does not join the voice's stream even though no frame holds both: neither
// one that jumps away from the voice's pitch nor an arch whose ends meet it
// smoothly.
TEST(streams, contourOutsideThePitchRangeStaysOut) {
  struct outsideCase {
    const char* what;
    double (*f0)(int f);
  };
  const outsideCase cases[] = {
      {"steady at 165 Hz", [](int) { return 165.0; }},
      {"arch from 116 Hz to 200 Hz and back",
       [](int f) { return 116.0 * std::pow(200.0 / 116.0, std::sin(3.14159 * (f - 125) / 49)); }},
  };
  for (const outsideCase& c : cases) {
    contourPlane p(300);
    std::vector<int> voice;
    for (int s = 0; s < 300; s += 30) {
      if (s >= 120 && s < 180) continue;
      voice.push_back(p.add(s, s + 21, [](int f) { return 110.0 + 0.05 * f; }, 2, 0));
    }
    const int odd = p.add(125, 174, c.f0, 2, 1);
    const streamSet s = groupStreams(p.in, pitchAlone());
    expectWellFormed(p.in, s);
    for (int k : voice) EXPECT_EQ(s.streamOf[k], s.streamOf[voice[0]]) << c.what;
    EXPECT_GE(s.streamOf[voice[0]], 0) << c.what;
    EXPECT_NE(s.streamOf[odd], s.streamOf[voice[0]]) << c.what;
  }
}

// A contour in a pause of the stronger talker, closer to the weaker talker's
// pitch range: strongest first alone, the stronger talker's stream, found
// first, takes it to fill its pause; the exchanges between the streams, and
// the second round, give it to the weaker talker's stream.
TEST(streams, aContourInAPauseGoesToTheTalkerItFits) {
  contourPlane p(300);
  std::vector<int> strong, weak;
  for (int s = 0; s + 22 <= 300; s += 25)
    if (s < 100 || s >= 140) strong.push_back(p.addFlat(s, s + 21, 120.0, 2, 0));
  for (int s = 8; s + 14 <= 300; s += 25) {
    const bool inPause = s >= 100 && s < 140;
    weak.push_back(p.addFlat(s, s + 13, inPause ? 134.0 : 138.0, 2, 1));
  }
  const int pauseContour = weak[4];
  ASSERT_EQ(p.in.lag[pauseContour][112], std::round(20000.0 / 134.0));
  streamOptions greedy = pitchAlone();
  greedy.sweeps = 0;
  const streamSet first = groupStreams(p.in, greedy);
  EXPECT_EQ(first.streamOf[pauseContour], first.streamOf[strong[0]]);
  struct joinCase {
    const char* what;
    int sweeps, rounds;
  };
  const joinCase cases[] = {{"exchanges", streamOptions().sweeps, 1}, {"second round", 0, 2}};
  for (const joinCase& c : cases) {
    streamOptions o = pitchAlone();
    o.sweeps = c.sweeps;
    o.rounds = c.rounds;
    const streamSet s = groupStreams(p.in, o);
    expectWellFormed(p.in, s);
    ASSERT_EQ(s.numStreams, 2) << c.what;
    for (int k : strong) EXPECT_EQ(s.streamOf[k], s.streamOf[strong[0]]) << c.what;
    for (int k : weak) EXPECT_EQ(s.streamOf[k], s.streamOf[weak[0]]) << c.what << ", contour " << k;
    EXPECT_NE(s.streamOf[strong[0]], s.streamOf[weak[0]]) << c.what;
  }
}

// One voice followed twice: a second set of contours at the same lag, each
// overlapping two of the first set's and on units of its own (as the pitch
// stage leaves them when every shared unit goes to the stronger contour). The
// copies do not make a stream of their own: two talkers, two streams, the
// copies in the stream of the voice they follow (its mask holds their units)
// or, with copies not taken, in the residual. With the count fixed at 2, the
// two streams are still the two talkers, never a talker and its copy.
TEST(streams, aVoiceFollowedTwiceIsOneStream) {
  struct copyCase {
    const char* what;
    double copyShare;
    int streams;
    bool join;  // whether the copies join the voice's stream
  };
  const copyCase cases[] = {
      {"copies join", streamOptions().copyShare, 0, true},
      {"copies left out", 0, 0, false},
      {"two streams asked for", streamOptions().copyShare, 2, true},
      {"two streams asked for, copies left out", 0, 2, false},
  };
  for (const copyCase& c : cases) {
    contourPlane p(300);
    const std::vector<int> low = talker(p, 2, 40, 30, lowFlat, 0);
    std::vector<int> copies;
    for (int s = 17; s + 30 <= 300; s += 40)
      copies.push_back(p.add(s, s + 29, [](int f) { return lowFlat(f); }, 4, 1));
    // The second talker is the quieter one, so that a copy of the first
    // would be found before it.
    const std::vector<int> high = talker(p, 10, 40, 25, highFlat, 3);
    for (int k : high)
      for (auto& row : p.in.mask[k])
        if (!row.empty()) std::fill(row.begin() + 16, row.end(), 0);
    streamOptions o;
    o.copyShare = c.copyShare;
    o.streams = c.streams;
    // The quieter talker's mask, cut to a few low channels, holds too little
    // of its frames' energy for the stream voice test; copies are the point here.
    o.voiceOdds = -1000;
    const streamSet s = groupStreams(p.in, o);
    expectWellFormed(p.in, s);
    ASSERT_EQ(s.numStreams, 2) << c.what;
    for (int k : high) EXPECT_EQ(s.streamOf[k], s.streamOf[high[0]]) << c.what << ", contour " << k;
    for (int k : low) EXPECT_EQ(s.streamOf[k], s.streamOf[low[0]]) << c.what << ", contour " << k;
    EXPECT_NE(s.streamOf[low[0]], s.streamOf[high[0]]) << c.what;
    EXPECT_GE(s.streamOf[high[0]], 0) << c.what;
    for (int k : copies)
      EXPECT_EQ(s.streamOf[k], c.join ? s.streamOf[low[0]] : -1) << c.what << ", copy " << k;
    if (c.join) {
      EXPECT_EQ(s.mask[s.streamOf[low[0]]][20][1], 1) << c.what;  // a copy's unit
    }
  }
}

// A short utterance is a voice: the first stream needs firstStreamFrames of
// pitch, every later one minStreamFrames, and a short first stream must
// sound clearly like a voice to the voice model (shortOdds): a glide whose
// mask holds all of its frames' energy does, one on half of the units
// (as a low voice's harmonic leaves it) does not.
TEST(streams, aShortUtteranceIsOneStream) {
  struct shortCase {
    const char* what;
    bool longVoice;  // a long talker sounds beside the short one
    int step;        // the utterance's mask: every step-th channel
    int firstStreamFrames;
    double shortOdds;
    int streams;
  };
  const streamOptions d;
  const shortCase cases[] = {
      {"a short utterance alone", false, 1, d.firstStreamFrames, d.shortOdds, 1},
      {"a short utterance alone, 40 frames needed", false, 1, 40, d.shortOdds, 0},
      {"a short stretch on half the units", false, 2, d.firstStreamFrames, d.shortOdds, 0},
      {"a short stretch on half the units, any odds", false, 2, d.firstStreamFrames, -1000, 1},
      {"a short utterance beside a long one", true, 1, d.firstStreamFrames, d.shortOdds, 1},
  };
  for (const shortCase& c : cases) {
    contourPlane p(300);
    const int utterance = p.add(200, 229, [](int f) { return 220.0 + 2.0 * (f - 200); }, c.step, 1 % c.step);
    std::vector<int> talk;
    if (c.longVoice) talk = talker(p, 5, 30, 22, lowFlat, 0);
    streamOptions o = pitchAlone();
    o.firstStreamFrames = c.firstStreamFrames;
    o.shortOdds = c.shortOdds;
    const streamSet s = groupStreams(p.in, o);
    expectWellFormed(p.in, s);
    ASSERT_EQ(s.numStreams, c.streams) << c.what;
    EXPECT_EQ(s.streamOf[utterance], c.streams == 1 && !c.longVoice ? 0 : -1) << c.what;
    for (int k : talk) EXPECT_EQ(s.streamOf[k], 0) << c.what;
  }
}

// One talker in two streams that meet where both follow it: the second set
// of contours fills the first one's pauses and overlaps each of its phrases
// for a few frames at its pitch. The two join as one voice; counting every
// shared frame as a conflict (mergeAgree 0) keeps them apart, and so does a
// pitch off by more than the copy tolerance in the shared frames.
TEST(streams, oneTalkersStreamsThatMeetAtItsPitchJoin) {
  struct meetCase {
    const char* what;
    int mergeAgree;
    double offset;  // the second set's pitch over the first's where they meet
    int streams;
  };
  const meetCase cases[] = {
      {"agreeing where they meet", 1, 1.0, 1},
      {"every shared frame a conflict", 0, 1.0, 2},
      {"12 % apart where they meet", 1, 1.12, 2},
  };
  for (const meetCase& c : cases) {
    contourPlane p(300);
    auto voice = [](int f) { return lowFlat(f) * (1.0 + 0.04 * std::sin(f / 6.0)); };
    std::vector<int> first, second;
    for (int s = 0; s + 30 <= 300; s += 50) first.push_back(p.add(s, s + 29, voice, 2, 0));
    for (int s = 26; s + 22 <= 300; s += 50)
      second.push_back(p.add(s, s + 21, [&](int f) { return voice(f) * (f < s + 4 ? c.offset : 1.0); }, 2, 1));
    streamOptions o;
    o.mergeAgree = c.mergeAgree;
    o.voiceOdds = -1000;  // steady synthetic contours: the voice test is not what is tried here
    const streamSet s = groupStreams(p.in, o);
    expectWellFormed(p.in, s);
    ASSERT_EQ(s.numStreams, c.streams) << c.what;
    for (int k : first) EXPECT_EQ(s.streamOf[k], s.streamOf[first[0]]) << c.what;
    for (int k : second) EXPECT_EQ(s.streamOf[k], s.streamOf[second[0]]) << c.what;
    EXPECT_EQ(s.streamOf[first[0]] == s.streamOf[second[0]], c.streams == 1) << c.what;
  }
}

// A pitched contour in a long pause of a talker, in the talker's pitch
// range: when it is quieter (15 dB) and of another spectral shape (its mask
// leaves out the lowest 24 channels), the talker model keeps it out of the
// talker's stream, where the pitch range alone lets it in; when it sounds
// like the talker, it is the talker's next phrase and joins.
TEST(streams, aQuietSourceInTheTalkersPauseStaysOut) {
  struct pauseCase {
    const char* what;
    double energy;     // of the units in the pause (the talker's are 1)
    int lowCut;        // channels below this are out of the contour's mask
    bool pitchAlone;   // the grouping without the talker model
    bool joins;
  };
  const pauseCase cases[] = {
      {"quieter, another spectrum", 0.03, 24, false, false},
      {"quieter, another spectrum, pitch range alone", 0.03, 24, true, true},
      {"as loud, the talker's spectrum", 1.0, 0, false, true},
  };
  for (const pauseCase& c : cases) {
    contourPlane p(300);
    std::vector<int> voice;
    for (int s = 0; s + 22 <= 300; s += 30)
      if (s < 120 || s >= 180) voice.push_back(talker(p, s, 300, 22, lowFlat, 0)[0]);
    for (int f = 120; f < 180; f++) std::fill(p.in.energy[f].begin(), p.in.energy[f].end(), c.energy);
    const int odd = talker(p, 128, 300, 45, [](int) { return 112.0; }, 1)[0];
    for (auto& row : p.in.mask[odd])
      if (!row.empty()) std::fill(row.begin(), row.begin() + c.lowCut, 0);
    const streamSet s = groupStreams(p.in, c.pitchAlone ? pitchAlone() : streamOptions());
    expectWellFormed(p.in, s);
    const int own = s.streamOf[voice[0]];
    ASSERT_GE(own, 0) << c.what;
    for (int k : voice) EXPECT_EQ(s.streamOf[k], own) << c.what;
    EXPECT_EQ(s.streamOf[odd] == own, c.joins) << c.what;
  }
}

// A weaker stream that meets a stronger one at half its lag, on units of its
// own, is the stronger voice's second harmonic followed for a while: with
// octave copies it goes to the residual. One at twice the stronger one's lag
// is a voice an octave below it, and stays with them or without.
TEST(streams, octaveCopiesOnlyAtHalfTheLag) {
  struct octaveCase {
    const char* what;
    double weakerRatio;  // the weaker stream's f0 over the stronger one's
    int octaveCopies;
    bool weakerStays;
  };
  const octaveCase cases[] = {
      {"second harmonic, octave copies off", 2.0, 0, true},
      {"second harmonic, octave copies on", 2.0, 1, false},
      {"voice an octave below, octave copies on", 0.5, 1, true},
  };
  for (const octaveCase& c : cases) {
    contourPlane p(300);
    // The lower of the two voices runs at lowFlat, the other an octave up.
    const double strongUp = c.weakerRatio < 1 ? 2.0 : 1.0, weakUp = c.weakerRatio < 1 ? 1.0 : 2.0;
    const std::vector<int> strong =
        talker(p, 2, 40, 30, [strongUp](int f) { return strongUp * lowFlat(f); }, 0);
    const std::vector<int> weak = talker(p, 12, 40, 30, [weakUp](int f) { return weakUp * lowFlat(f); }, 1);
    for (int k : weak)
      for (auto& row : p.in.mask[k])
        if (!row.empty()) std::fill(row.begin() + 20, row.end(), 0);
    streamOptions o;
    o.octaveCopies = c.octaveCopies;
    o.voiceOdds = -1000;  // the weaker voice's thin mask would tell the voice model it is noise
    const streamSet s = groupStreams(p.in, o);
    expectWellFormed(p.in, s);
    ASSERT_EQ(s.numStreams, c.weakerStays ? 2 : 1) << c.what;
    for (int k : strong) EXPECT_EQ(s.streamOf[k], s.streamOf[strong[0]]) << c.what;
    EXPECT_GE(s.streamOf[strong[0]], 0) << c.what;
    for (int k : weak) EXPECT_EQ(s.streamOf[k] >= 0, c.weakerStays) << c.what << ", contour " << k;
  }
}

// A voice's pitch moves further between phrases than within one: a strong
// contour in a pause of the only stream, a third of an octave above its
// range, joins it in the looser fill search (and stays out without it);
// one an octave above stays out either way.
TEST(streams, aContourOffTheRangeInAPauseOfTheOnlyStream) {
  struct fillCase {
    const char* what;
    double hz;         // pitch of the contour in the pause
    double fillRange;  // of the fill search (0: none)
    bool joins;
  };
  const fillCase cases[] = {
      {"a third of an octave up", 139.0, streamOptions().fillRange, true},
      {"a third of an octave up, no fill search", 139.0, 0, false},
      {"an octave up", 220.0, streamOptions().fillRange, false},
  };
  for (const fillCase& c : cases) {
    contourPlane p(300);
    std::vector<int> voice;
    for (int s = 0; s + 22 <= 300; s += 30)
      if (s < 120 || s >= 160) voice.push_back(p.addFlat(s, s + 21, 110.0 + 0.02 * s, 2, 0));
    const int phrase = p.addFlat(128, 152, c.hz, 2, 0);
    streamOptions o = pitchAlone();
    o.fillRange = c.fillRange;
    const streamSet s = groupStreams(p.in, o);
    expectWellFormed(p.in, s);
    ASSERT_EQ(s.numStreams, 1) << c.what;
    for (int k : voice) EXPECT_EQ(s.streamOf[k], 0) << c.what;
    EXPECT_EQ(s.streamOf[phrase], c.joins ? 0 : -1) << c.what;
  }
}

// Streams that are no voice of their own. A steady tone long enough to be a
// source, beside a talker, holds its pitch as no voice does and stays out
// (with the tone rule off it is a stream); so do an instrument's notes and a
// siren's sweeps (with the voice test off they are a stream). One talker's two contours of a
// moving pitch, the second starting in the frame where the first ends, may
// not chain, but the talker model finds the two streams alike and joins
// them (by pitch range alone they stay two).
TEST(streams, aToneIsNoVoiceAndOneTalkerIsOneStream) {
  enum source { tone, longTone, melody, siren, touching };
  struct oneCase {
    const char* what;
    source beside;  // what sounds with the talker (touching: the talker alone, in two contours)
    streamOptions options;
    int streams;
  };
  streamOptions noTones, noVoices, noModel;
  noTones.toneSpan = 0;
  noVoices = noTones;
  noVoices.voiceOdds = -1000;
  noModel.talkerScale = 0;
  noModel.voiceOdds = -1000;
  const oneCase cases[] = {
      {"a tone beside a talker", tone, streamOptions(), 1},
      {"a tone beside a talker, by the voice model alone", tone, noTones, 1},
      {"a tone beside a talker, neither test", tone, noVoices, 2},
      {"a tone longer than the talker, by the voice model alone", longTone, noTones, 1},
      {"a melody beside a talker", melody, streamOptions(), 1},
      {"a melody beside a talker, no voice model", melody, noVoices, 2},
      {"a siren beside a talker", siren, streamOptions(), 1},
      {"a siren beside a talker, no voice model", siren, noVoices, 2},
      {"one talker, two touching contours", touching, streamOptions(), 1},
      {"one talker, two touching contours, pitch range alone", touching, noModel, 2},
  };
  for (const oneCase& c : cases) {
    contourPlane p(300);
    std::vector<int> voice, other;
    if (c.beside == touching) {
      voice.push_back(p.add(10, 80, [](int f) { return 120.0 + 0.4 * f; }, 2, 0));
      voice.push_back(p.add(80, 150, [](int f) { return 152.0 - 0.3 * (f - 80); }, 2, 1));
    } else {
      voice = talker(p, 5, 30, 22, lowFlat, 0);
      if (c.beside == tone) other.push_back(p.addFlat(40, 240, 300.0, 2, 1));
      // The longest stream, not the most like a voice: the voice test spares the talker.
      if (c.beside == longTone) other.push_back(p.addFlat(0, 299, 300.0, 2, 1));
      // Notes of an instrument as recordings show them beside a voice: on
      // weaker units of their own (a fifth of the voice's energy), 40 frames
      // each with a slow vibrato of 2.5 % (a wider pitch span than a tone's),
      // most frames at the lag of the frame before and none of a voice's
      // glides.
      if (c.beside == melody) {
        for (std::vector<double>& row : p.in.energy)
          for (int ch = 1; ch < numChan; ch += 2) row[ch] = 0.2;
        static const double notes[] = {262, 330, 349, 392};
        for (int n = 0; n < 4; n++)
          other.push_back(p.add(40 + 44 * n, 79 + 44 * n, [n](int f) {
            return notes[n] * (1.0 + 0.025 * std::sin(6.2832 * f / 16.0));
          }, 2, 1));
      }
      // A siren: three long contours sweeping 10 % up and down every 20
      // frames. Each glides enough to pass as a voice on its own about as
      // well as the talker's syllables do; a stream of three sweeps, each
      // the same pitch range over and over, does not.
      if (c.beside == siren)
        for (int n = 0; n < 3; n++)
          other.push_back(p.add(10 + 93 * n, 92 + 93 * n, [](int f) {
            return 600.0 * (1.0 + 0.1 * std::sin(6.2832 * f / 20.0));
          }, 2, 1));
    }
    const streamSet s = groupStreams(p.in, c.options);
    expectWellFormed(p.in, s);
    EXPECT_EQ(s.numStreams, c.streams) << c.what;
    if (c.streams == 1) {
      for (int k : voice) EXPECT_EQ(s.streamOf[k], 0) << c.what << ", contour " << k;
      for (int k : other) EXPECT_EQ(s.streamOf[k], -1) << c.what << ", contour " << k;
    }
  }
}

// A stream's contours share no frame, not even one: two contours of one
// pitch on units of their own, the second starting in the frame where the
// first ends, are two streams (each long enough to be a source); starting one
// frame later, they chain into one stream. A third contour that starts where
// the second ends follows the first of them when the second is taken apart.
TEST(streams, contoursTouchingByOneFrameAreNotChained) {
  struct touchCase {
    const char* what;
    std::vector<std::pair<int, int>> spans;  // first and last frame of each contour
    std::vector<int> streamOf;               // the stream each contour must join
  };
  const touchCase cases[] = {
      {"the second starts where the first ends", {{10, 50}, {50, 90}}, {0, 1}},
      {"the second starts a frame later", {{10, 50}, {51, 90}}, {0, 0}},
      {"a chain of three, each starting where the one before ends",
       {{10, 50}, {50, 90}, {90, 130}}, {0, 1, 0}},
  };
  for (const touchCase& c : cases) {
    contourPlane p(150);
    for (size_t k = 0; k < c.spans.size(); k++)
      p.addFlat(c.spans[k].first, c.spans[k].second, 140.0, 2, static_cast<int>(k % 2));
    const streamSet s = groupStreams(p.in, pitchAlone());
    expectWellFormed(p.in, s);
    EXPECT_EQ(s.streamOf, c.streamOf) << c.what;
  }
}

// A contour's weak end frames, whose mask holds little of the energy of its
// median frame, or little against the loudest frame (the voice has faded
// there), stay out of its stream's pitch track but not out of its mask; a
// weak frame inside the contour stays in the track.
TEST(streams, weakEndFramesStayOutOfTheTrack) {
  // One voice over frames 10..60, 32 of 64 units per frame (the loudest
  // frame holds 64), except: frames 10..12 and 60 hold `endUnits` units,
  // frame 35 one unit.
  struct weakCase {
    const char* what;
    int endUnits;
    double weakFrame, endLevel;
    int heldFirst, heldLast;
  };
  const weakCase cases[] = {
      {"one unit in 32 (3 %)", 1, 0.05, -26, 13, 59},
      {"two units in 32 (6 %), above the 5 % line", 2, 0.05, -26, 10, 60},
      {"one unit in 32, nothing left out", 1, 0.0, 0, 10, 60},
      {"one unit (-18 dB from the loudest frame), under an end level of -16 dB", 1, 0.0, -16, 13, 59},
      {"two units (-15 dB), above it", 2, 0.0, -16, 10, 60},
  };
  for (const weakCase& c : cases) {
    contourPlane p(80);
    const int v = p.add(10, 60, [](int f) { return 130.0 + f; });
    auto thin = [&](int f, int units) {
      for (int ch = 0, kept = 0; ch < numChan; ch++)
        if (p.in.mask[v][f][ch] > 0) p.in.mask[v][f][ch] = kept++ < units ? 1 : 0;
    };
    for (int f : {10, 11, 12, 60}) thin(f, c.endUnits);
    thin(35, 1);
    streamOptions o;
    o.weakFrame = c.weakFrame;
    o.endLevel = c.endLevel;
    const streamSet s = groupStreams(p.in, o);
    expectWellFormed(p.in, s);
    ASSERT_EQ(s.numStreams, 1) << c.what;
    EXPECT_EQ(s.heldFirst[v], c.heldFirst) << c.what;
    EXPECT_EQ(s.heldLast[v], c.heldLast) << c.what;
    for (int f = 0; f < 80; f++) {
      const bool held = f >= c.heldFirst && f <= c.heldLast;
      EXPECT_EQ(s.lag[0][f] > 0, held) << c.what << ", frame " << f;
    }
    EXPECT_EQ(s.mask[0][10][0], 1) << c.what;  // the weak end keeps its mask
  }
}

// The reference of the end level may come from the caller: against a louder
// frame elsewhere in the recording (a block analysed on its own), the same
// end frames fall under it.
TEST(streams, endLevelAgainstTheCallersLoudestFrame) {
  contourPlane p(80);
  const int v = p.add(10, 60, [](int f) { return 130.0 + f; });
  for (int f : {10, 60})
    for (int ch = 0, kept = 0; ch < numChan; ch++)
      if (p.in.mask[v][f][ch] > 0) p.in.mask[v][f][ch] = kept++ < 8 ? 1 : 0;
  streamOptions o;
  o.weakFrame = 0;
  o.endLevel = -16;  // 8 units of a 64-unit frame: -9 dB, kept
  EXPECT_EQ(groupStreams(p.in, o).heldFirst[v], 10);
  o.loudest = 64.0 * 10;  // a frame ten times louder: -19 dB, left out
  const streamSet s = groupStreams(p.in, o);
  EXPECT_EQ(s.heldFirst[v], 11);
  EXPECT_EQ(s.heldLast[v], 59);
}

// The grouping depends on the contours, not on their order: reversed,
// rotated and shuffled inputs give every contour the same stream and the
// streams the same masks and tracks.
TEST(streams, independentOfContourOrder) {
  contourPlane p(300);
  talker(p, 2, 24, 18, falling, 0);
  talker(p, 14, 24, 18, rising, 1);
  for (int f = 20; f < 290; f += 37) p.addFlat(f, f + 3, 90.0 + f, 2, 1);
  p.add(40, 60, [](int g) { return g % 2 ? 130.0 : 190.0; }, 2, 1);
  const streamSet base = groupStreams(p.in);
  const int K = static_cast<int>(p.in.lag.size());
  std::vector<int> reversed(K), rotated(K), shuffled(K);
  std::iota(reversed.rbegin(), reversed.rend(), 0);
  for (int k = 0; k < K; k++) rotated[k] = (k + 5) % K;
  std::iota(shuffled.begin(), shuffled.end(), 0);
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
  for (const std::vector<int>& order : {reversed, rotated, shuffled}) {
    streamInput q;
    q.energy = p.in.energy;
    for (int k : order) {
      q.lag.push_back(p.in.lag[k]);
      q.mask.push_back(p.in.mask[k]);
    }
    const streamSet s = groupStreams(q);
    ASSERT_EQ(s.numStreams, base.numStreams);
    for (int i = 0; i < K; i++) EXPECT_EQ(s.streamOf[i], base.streamOf[order[i]]);
    EXPECT_EQ(s.lag, base.lag);
    EXPECT_EQ(s.mask, base.mask);
  }
}

// A fixed count: one stream asked of two talkers takes the stronger one
// (more frames) and leaves the other in the residual; three asked of two
// talkers still give two.
TEST(streams, fixedStreamCount) {
  contourPlane p(300);
  const std::vector<int> a = talker(p, 2, 24, 20, lowFlat, 0);
  const std::vector<int> b = talker(p, 14, 24, 14, highFlat, 1);
  streamOptions one;
  one.streams = 1;
  const streamSet s1 = groupStreams(p.in, one);
  expectWellFormed(p.in, s1);
  ASSERT_EQ(s1.numStreams, 1);
  for (int k : a) EXPECT_EQ(s1.streamOf[k], 0);
  for (int k : b) EXPECT_EQ(s1.streamOf[k], -1);
  streamOptions three;
  three.streams = 3;
  EXPECT_EQ(groupStreams(p.in, three).numStreams, 2);
}

// No contours, or contours that all follow no source: no stream, and every
// mask row of the input may be empty.
TEST(streams, nothingToGroup) {
  contourPlane empty(50);
  const streamSet s0 = groupStreams(empty.in);
  EXPECT_EQ(s0.numStreams, 0);
  EXPECT_TRUE(s0.streamOf.empty());
  contourPlane p(50);
  p.addFlat(3, 5, 150.0);
  p.addFlat(10, 30, 150.0);
  for (auto& row : p.in.mask[1]) row.clear();  // a mask without units: no energy share
  const streamSet s = groupStreams(p.in);
  EXPECT_EQ(s.numStreams, 0);
  EXPECT_EQ(s.streamOf, std::vector<int>({-1, -1}));
}

// Input whose shapes disagree is refused with a line that says what is wrong.
TEST(streams, malformedInputIsRefused) {
  struct badCase {
    const char* what;
    void (*spoil)(streamInput&);
    const char* message;
  };
  const badCase cases[] = {
      {"a missing mask", [](streamInput& in) { in.mask.pop_back(); }, "masks"},
      {"a short lag track", [](streamInput& in) { in.lag[0].pop_back(); }, "frames, not"},
      {"a short mask", [](streamInput& in) { in.mask[1].pop_back(); }, "mask of contour 1"},
      {"a narrow mask row", [](streamInput& in) { in.mask[0][12].resize(10); }, "holds 10 values"},
      {"a ragged energy row", [](streamInput& in) { in.energy[3].push_back(1); }, "energy frame 3"},
      {"a negative lag", [](streamInput& in) { in.lag[1][12] = -5; }, "negative"},
      {"a non-finite energy", [](streamInput& in) { in.energy[7][2] = NAN; }, "non-finite"},
  };
  for (const badCase& c : cases) {
    contourPlane p(40);
    p.addFlat(10, 30, 150.0);
    p.addFlat(5, 25, 220.0, 2, 1);
    c.spoil(p.in);
    try {
      groupStreams(p.in);
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

// ---- The tool ----

using runUtil::readFile;
using runUtil::scratchDir;
using runUtil::shellQuote;
using runUtil::writeFile;

// Writes the result files velmor would write for in: BASE.64.pitchT.dat,
// BASE.64.simulT.dat and ENG.64.
void writeResults(const streamInput& in, const std::string& base, const std::string& eng) {
  const size_t K = in.lag.size(), F = in.energy.size();
  std::string pitch = std::to_string(K) + " " + std::to_string(F) + "\n", mask, energy;
  for (size_t k = 0; k < K; k++) {
    for (size_t f = 0; f < F; f++) {
      pitch += std::to_string(static_cast<int>(in.lag[k][f])) + " ";
      for (int c = 0; c < numChan; c++)
        mask += (!in.mask[k][f].empty() && in.mask[k][f][c] > 0) ? "1 " : "0 ";
      mask += "\n";
    }
    pitch += "\n";
  }
  for (size_t f = 0; f < F; f++) {
    for (double e : in.energy[f]) energy += std::to_string(e) + " ";
    energy += "\n";
  }
  writeFile(base + ".64.pitchT.dat", pitch);
  writeFile(base + ".64.simulT.dat", mask);
  writeFile(eng + ".64", energy);
}

#ifdef VELMORSTREAMS
struct toolRun {
  int status;
  std::string out, err;
};

toolRun runTool(const scratchDir& d, const std::string& args) {
  const std::string cmd = "cd " + shellQuote(d.path.string()) + " && " +
                          shellQuote(VELMORSTREAMS) + " " + args + " >.out 2>.err";
  const int raw = std::system(cmd.c_str());
  toolRun r{(raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1, readFile(d / ".out"),
            readFile(d / ".err")};
  std::remove((d / ".out").c_str());
  std::remove((d / ".err").c_str());
  return r;
}

// The "index stream first last" lines of a streams file: the stream of every
// contour, and (when held is given) the first and last frame of its track.
std::vector<int> streamsOf(const std::string& text, std::vector<int>* held = nullptr) {
  std::vector<int> of;
  int expect = 0;
  for (const std::vector<std::string>& row : runUtil::tokens(text)) {
    if (row.size() != 4 || std::stoi(row[0]) != expect++) return {};
    of.push_back(std::stoi(row[1]));
    if (held) held->insert(held->end(), {std::stoi(row[2]), std::stoi(row[3])});
  }
  return of;
}

// The tool reads the files back to the same contours, masks and energies:
// its streams and tracks are the library's for two talkers among weak and
// short contours (which only their masks and energies tell apart), with
// louder units in some channels and a contour whose first frames are weak.
TEST(velmorStreams, writesTheStreamOfEveryContour) {
  contourPlane p(300);
  const int first = talker(p, 2, 24, 18, lowFlat, 0)[0];
  talker(p, 14, 24, 18, highFlat, 1);
  for (int f = 2; f < 4; f++) p.in.mask[first][f].assign(numChan, 0);
  for (int f = 2; f < 4; f++) p.in.mask[first][f][0] = 1;
  for (int f = 10; f < 280; f += 45) p.addFlat(f, f + 14, 90.0 + f, 21, 1);
  for (int f = 20; f < 290; f += 37) p.addFlat(f, f + 3, 300.0, 2, 1);
  for (int f = 0; f < 300; f++)
    for (int c = 40; c < 64; c++) p.in.energy[f][c] = 0.25 + 0.5 * ((f + c) % 3);
  scratchDir d;
  writeResults(p.in, (d / "run").string(), (d / "run.eng").string());
  const toolRun r = runTool(d, "run run.eng run.streams");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const streamSet s = groupStreams(p.in);
  std::vector<int> held, expectHeld;
  EXPECT_EQ(streamsOf(readFile(d / "run.streams"), &held), s.streamOf);
  for (size_t k = 0; k < s.streamOf.size(); k++)
    expectHeld.insert(expectHeld.end(), {s.heldFirst[k], s.heldLast[k]});
  EXPECT_EQ(held, expectHeld);
  ASSERT_GE(s.streamOf[first], 0);
  EXPECT_EQ(s.heldFirst[first], 4);
  int residual = 0;
  for (int k : s.streamOf) residual += k < 0;
  ASSERT_GT(residual, 0);
  EXPECT_EQ(r.out, std::to_string(p.in.lag.size()) + " contours, 2 streams, " +
                       std::to_string(residual) + " residual\n");
  // A fixed count.
  ASSERT_EQ(runTool(d, "run run.eng one.streams 1").status, 0);
  const std::vector<int> one = streamsOf(readFile(d / "one.streams"));
  ASSERT_EQ(one.size(), p.in.lag.size());
  EXPECT_EQ(*std::max_element(one.begin(), one.end()), 0);
}

// Bad arguments and bad files: one line on standard error, status 1, and the
// streams file left as it was, with no temporary file beside it.
TEST(velmorStreams, refusesBadInputLeavingTheOutputAlone) {
  struct badCase {
    const char* what;
    const char* args;
    void (*spoil)(const scratchDir&);
    const char* message;
  };
  const badCase cases[] = {
      {"too few arguments", "run run.eng", nullptr, "Usage: velmorStreams"},
      {"a zero count", "run run.eng old.streams 0", nullptr, "stream count"},
      {"a count that is not a number", "run run.eng old.streams two", nullptr, "stream count"},
      {"a missing pitch file", "nothing run.eng old.streams", nullptr,
       "cannot open nothing.64.pitchT.dat"},
      {"a missing energy file", "run nothing old.streams", nullptr, "cannot open nothing.64"},
      {"a pitch file without its header", "run run.eng old.streams",
       [](const scratchDir& d) { writeFile(d / "run.64.pitchT.dat", "x\n"); }, "not a pitch file"},
      {"a pitch file with more contours than its header", "run run.eng old.streams",
       [](const scratchDir& d) {
         writeFile(d / "run.64.pitchT.dat", readFile(d / "run.64.pitchT.dat") + "0 0\n");
       },
       "more contour lines than the 1 of its first line"},
      {"a short mask file", "run run.eng old.streams",
       [](const scratchDir& d) {
         std::string m = readFile(d / "run.64.simulT.dat");
         writeFile(d / "run.64.simulT.dat", m.substr(0, m.size() / 2));
       },
       "run.64.simulT.dat ends after"},
      {"a word in the mask file", "run run.eng old.streams",
       [](const scratchDir& d) {
         std::string m = readFile(d / "run.64.simulT.dat");
         writeFile(d / "run.64.simulT.dat", m.replace(0, 1, "x"));
       },
       "run.64.simulT.dat line 1"},
      {"an energy file of other length", "run run.eng old.streams",
       [](const scratchDir& d) {
         std::string e = readFile(d / "run.eng.64");
         writeFile(d / "run.eng.64", e.substr(0, e.find('\n') + 1));
       },
       "frames but"},
      {"a missing output folder", "run run.eng nowhere/out.streams", nullptr, "nowhere/out"},
  };
  for (const badCase& c : cases) {
    contourPlane p(40);
    p.addFlat(10, 30, 150.0);
    scratchDir d;
    writeResults(p.in, (d / "run").string(), (d / "run.eng").string());
    writeFile(d / "old.streams", "earlier\n");
    if (c.spoil) c.spoil(d);
    const std::vector<std::string> before = d.list();
    const toolRun r = runTool(d, c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(readFile(d / "old.streams"), "earlier\n") << c.what;
    EXPECT_EQ(d.list(), before) << c.what;
  }
}

// The bundled duet of two synthetic talkers, through velmor and the tool:
// one line per contour, no stream with two pitches in a frame, and two
// streams an octave-like distance apart in mean pitch (the talkers speak near
// 110 and 220 Hz; the low one is followed by two overlapping sets of contours
// at its pitch, which must not make a third stream).
TEST(velmorStreams, duetThroughVelmor) {
  scratchDir d;
  runUtil::copyNet(d.path);
  const std::string duet = (runUtil::dataDir() / ".." / ".." / "examples" / "duet.txt").string();
  const runUtil::runResult v = runUtil::runVelmor(d.path, {duet, "duet", "c", "e", "eng"});
  ASSERT_EQ(v.status, 0) << v.err;
  const toolRun r = runTool(d, "duet eng duet.streams");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::vector<std::string>> pitch =
      runUtil::tokens(readFile(d / "duet.64.pitchT.dat"));
  const size_t K = std::stoul(pitch[0][0]);
  const std::vector<int> of = streamsOf(readFile(d / "duet.streams"));
  ASSERT_EQ(of.size(), K);
  std::map<int, std::pair<double, int>> logSum;  // stream: sum of log f0, frames
  std::vector<std::vector<double>> lag(K);
  for (size_t k = 0; k < K; k++)
    for (const std::string& t : pitch[k + 1]) lag[k].push_back(std::stod(t));
  for (size_t a = 0; a < K; a++) {
    for (size_t b = a + 1; b < K; b++) {
      if (of[a] < 0 || of[a] != of[b]) continue;
      // Two contours of a stream share frames only as copies of one voice
      // (a copy follows the stream's track, so each of two contours at least
      // mostly).
      int shared = 0, same = 0;
      for (size_t f = 0; f < lag[a].size(); f++)
        if (lag[a][f] > 0 && lag[b][f] > 0) {
          shared++;
          same += std::fabs(lag[a][f] / lag[b][f] - 1.0) <= 0.06;
        }
      EXPECT_GE(2 * same, shared) << "contours " << a << ", " << b;
    }
    if (of[a] < 0) continue;
    for (double l : lag[a])
      if (l > 0) logSum[of[a]].first += std::log(20000.0 / l), logSum[of[a]].second++;
  }
  ASSERT_EQ(logSum.size(), 2u);
  std::vector<std::pair<int, double>> bySize;  // frames, mean log f0
  for (auto& e : logSum) bySize.push_back({e.second.second, e.second.first / e.second.second});
  std::sort(bySize.rbegin(), bySize.rend());
  EXPECT_GT(std::fabs(bySize[0].second - bySize[1].second), std::log(1.5));
}
#endif

}  // namespace
