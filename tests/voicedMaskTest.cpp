// Pitch tracking: consistency tests, initial contours, extension, merging,
// shared units, refinement rules, the final range check, a whole run on a
// synthetic mixture of two harmonic sources, and the same run with any number
// of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gammaTone.h"
#include "parallel.h"
#include "pitchFixture.h"

using pitchFixture::make;
using pitchFixture::setContour;

namespace {

std::vector<double> unitsRange(int c0, int c1, double val = 0.5) {
  std::vector<double> m(64, 0.0);
  for (int c = c0; c <= c1; c++) m[c] = val;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Consistency tests and the search window

TEST(voicedMaskConsistency, PitchWithinTwentyPercentBothWays) {
  auto v = make(1);
  struct row {
    double p1, p2;
    int expect;
  };
  const row rows[] = {
      {100, 80, 0},   // 20 is not below 16
      {100, 85, 1},   // 15 < 17 and 15 < 20
      {85, 100, 1},   {100, 120, 0},  // 20 is not below 20
      {100, 119, 1},  {100, 100, 1},
      {0, 0, 0},      {100, 0, 0},     {0, 100, 0},
  };
  for (const row& r : rows) EXPECT_EQ(v->checkPitchCon(r.p1, r.p2), r.expect) << r.p1 << " " << r.p2;
}

TEST(voicedMaskConsistency, MasksShareMoreThanHalfOfEach) {
  auto v = make(1);
  struct row {
    std::vector<double> a, b;
    int expect;
  };
  const std::vector<row> rows = {
      {unitsRange(0, 9), unitsRange(7, 10), 0},       // 10 and 4 units sharing 3
      {unitsRange(0, 3), unitsRange(1, 4), 1},        // 4 and 4 sharing 3
      {unitsRange(0, 3), unitsRange(2, 5), 0},        // 4 and 4 sharing 2: not more than half
      {std::vector<double>(64, 0.0), std::vector<double>(64, 0.0), 0},  // both empty
      {unitsRange(0, 3), unitsRange(0, 3, -1.0), 0},  // given-up units do not count
      {unitsRange(0, 3, 0.01), unitsRange(1, 4, 0.9), 1},  // any value above 0 counts
  };
  for (size_t k = 0; k < rows.size(); k++) {
    EXPECT_EQ(v->checkMaskCon(rows[k].a.data(), rows[k].b.data(), 0), rows[k].expect) << k;
    EXPECT_EQ(v->checkMaskCon(rows[k].b.data(), rows[k].a.data(), 0), rows[k].expect) << k;
    EXPECT_EQ(v->checkMaskCon2(rows[k].a.data(), rows[k].b.data(), 0), rows[k].expect) << k;
  }
}

TEST(voicedMaskConsistency, TwentyPercentWindowWithinTheSearchRange) {
  auto v = make(1);
  EXPECT_EQ(v->min_pitch, 50);
  EXPECT_EQ(v->max_pitch, 285);
  struct row {
    int v, d1, d2;
  };
  for (const row& r : {row{100, 80, 120}, row{57, 50, 68}, row{250, 200, 285}, row{64, 52, 76}}) {
    int d1, d2;
    v->pitchWindow(r.v, &d1, &d2);
    EXPECT_EQ(d1, r.d1) << r.v;
    EXPECT_EQ(d2, r.d2) << r.v;
  }
}

// ---------------------------------------------------------------------------
// Initial contours

namespace {

// Candidate lists over n frames with one mask for every frame with a lag.
struct candidates {
  std::vector<int> p1, p2;
  std::vector<mask> m1, m2;
  explicit candidates(int n)
      : p1(n, 0), p2(n, 0), m1(n, mask{std::vector<double>(64, 0.0)}), m2(m1) {}
  void track(std::vector<int>& p, std::vector<mask>& m, int f0, int f1, int lag,
             const std::vector<double>& units) {
    for (int f = f0; f <= f1; f++) {
      p[f] = lag;
      m[f].value = units;
    }
  }
};

}  // namespace

TEST(voicedMaskInitial, ContoursNeedThreeConsistentFrames) {
  auto v = make(40);
  candidates c(40);
  c.track(c.p1, c.m1, 2, 4, 100, unitsRange(0, 9));    // three frames: a contour
  c.track(c.p1, c.m1, 8, 9, 100, unitsRange(0, 9));    // two frames: none
  c.track(c.p1, c.m1, 14, 18, 100, unitsRange(0, 9));  // ended by frame 19 ...
  c.track(c.p1, c.m1, 19, 22, 200, unitsRange(0, 9));  // ... which still begins the next one
  c.track(c.p1, c.m1, 30, 34, 100, unitsRange(0, 9));
  c.m1[32].value = unitsRange(20, 29);  // a mask jump breaks the run
  v->findContour(c.p1.data(), c.m1.data());
  ASSERT_EQ(v->numContour, 3);
  EXPECT_EQ(v->Pitch[0].sFrame, 2);
  EXPECT_EQ(v->Pitch[0].eFrame, 4);
  EXPECT_EQ(v->Pitch[1].sFrame, 14);
  EXPECT_EQ(v->Pitch[1].eFrame, 18);
  EXPECT_EQ(v->Pitch[2].sFrame, 19);
  EXPECT_EQ(v->Pitch[2].eFrame, 22);
  for (int f = 0; f < 40; f++) {
    EXPECT_EQ(v->Pitch[1].value[f], f >= 14 && f <= 18 ? 100 : 0) << f;
    EXPECT_EQ(v->Pitch[1].mProb[f].value[3], f >= 14 && f <= 18 ? 0.5 : 0.0) << f;
  }
}

TEST(voicedMaskInitial, TheTableGrowsBeyondAHundredContours) {
  const int nFrames = 150 * 4 + 2;
  auto v = make(nFrames);
  candidates c(nFrames);
  for (int k = 0; k < 150; k++) c.track(c.p1, c.m1, 4 * k + 1, 4 * k + 3, 100 + (k % 2) * 50, unitsRange(0, 9));
  v->convCont(c.p1.data(), c.m1.data(), c.p2.data(), c.m2.data());
  ASSERT_EQ(v->numContour, 150);
  EXPECT_EQ(v->Pitch[149].sFrame, 4 * 149 + 1);
  EXPECT_EQ(v->Pitch[149].value[4 * 149 + 2], 150);
  // Extension uses the entry after the last contour as scratch.
  pitchFixture::setProb(*v, 0.0);
  v->expandMask();
  EXPECT_GE(v->Pitch.size(), 151u);
  EXPECT_EQ(v->numContour, 150);
}

TEST(voicedMaskInitial, DuplicatesDroppedAndCrossingTracksKeptApart) {
  auto v = make(20);
  candidates c(20);
  // Track A at lag 100 on channels 0..9, track B at lag 150 on 20..29; from
  // frame 8 on, the candidate lists carry them the other way round.
  c.track(c.p1, c.m1, 2, 7, 100, unitsRange(0, 9));
  c.track(c.p2, c.m2, 2, 7, 150, unitsRange(20, 29));
  c.track(c.p1, c.m1, 8, 14, 150, unitsRange(20, 29));
  c.track(c.p2, c.m2, 8, 14, 100, unitsRange(0, 9));
  c.p2[16] = 104;  // within 5 % of the first candidate: dropped
  c.p1[16] = 100;
  c.p2[17] = 106;  // 6 is not below 5: kept
  c.p1[17] = 100;
  v->removeDuplicate(c.p1.data(), c.p2.data());
  EXPECT_EQ(c.p2[16], 0);
  EXPECT_EQ(c.p2[17], 106);
  c.p1[16] = c.p1[17] = c.p2[17] = 0;
  v->convCont(c.p1.data(), c.m1.data(), c.p2.data(), c.m2.data());
  ASSERT_EQ(v->numContour, 2);
  for (int n = 0; n < 2; n++) {
    EXPECT_EQ(v->Pitch[n].sFrame, 2);
    EXPECT_EQ(v->Pitch[n].eFrame, 14);
    for (int f = 2; f <= 14; f++) EXPECT_EQ(v->Pitch[n].value[f], n == 0 ? 100 : 150) << f;
  }
}

TEST(voicedMaskInitial, FramesWithAtMostTwoCorrelatedUnitsHaveNoCandidate) {
  auto v = make(30);
  pitchFixture::setProb(*v, -0.5);
  for (int f = 10; f <= 22; f++) {
    for (int c = 0; c < 3; c++) {
      v->corrLgm[f].cross[c] = 0.95;
      for (int chan = 0; chan < 64; chan++) v->Prob[f].sProb[chan][120] = chan < 3 ? 0.9 : -0.5;
    }
  }
  v->corrLgm[16].cross[2] = 0.935;     // not above the threshold: two units left
  v->corrLgm[20].crossEv[2] = 0.9401;  // the envelope threshold alone selects
  v->corrLgm[20].cross[2] = 0;
  v->initPitchEst();
  ASSERT_EQ(v->numContour, 2);
  EXPECT_EQ(v->Pitch[0].sFrame, 10);
  EXPECT_EQ(v->Pitch[0].eFrame, 15);
  EXPECT_EQ(v->Pitch[1].sFrame, 17);
  EXPECT_EQ(v->Pitch[1].eFrame, 22);
  // The mask holds the single-unit values at the frame's lag.
  EXPECT_EQ(v->Pitch[1].mProb[18].value[1], 0.9);
  EXPECT_EQ(v->Pitch[1].mProb[18].value[40], -0.5);
  EXPECT_EQ(v->Pitch[1].value[18], 120);
}

TEST(voicedMaskInitial, ContoursReachBothEndsOfTheRecording) {
  struct row {
    int f0, f1;  // consistent run of candidates
  };
  // A run may start at frame 0 and end at the last frame (19).
  for (const row& r : {row{0, 2}, row{17, 19}, row{0, 19}}) {
    auto v = make(20);
    candidates c(20);
    c.track(c.p1, c.m1, r.f0, r.f1, 100, unitsRange(0, 9));
    v->findContour(c.p1.data(), c.m1.data());
    ASSERT_EQ(v->numContour, 1) << r.f0 << ".." << r.f1;
    EXPECT_EQ(v->Pitch[0].sFrame, r.f0) << r.f0 << ".." << r.f1;
    EXPECT_EQ(v->Pitch[0].eFrame, r.f1) << r.f0 << ".." << r.f1;
    EXPECT_EQ(v->Pitch[0].value[r.f1], 100);
  }
}

namespace {

// Units 0..2 of frames f0..f1 strongly correlated with the channel above, and
// supporting lag 120 (single-unit value 0.9) in every frame; every other
// single-unit value is -0.5. So each selected frame has one candidate, 120.
std::unique_ptr<voicedMask> correlatedUnits(int nFrames, int f0, int f1) {
  auto v = make(nFrames);
  pitchFixture::setProb(*v, -0.5);
  for (int f = 0; f < nFrames; f++)
    for (int c = 0; c < 3; c++) v->Prob[f].sProb[c][120] = 0.9;
  for (int f = f0; f <= f1; f++)
    for (int c = 0; c < 3; c++) v->corrLgm[f].cross[c] = 0.99;
  return v;
}

}  // namespace

TEST(voicedMaskInitial, CandidatesStartAtFrameTen) {
  auto v = correlatedUnits(16, 0, 15);  // every frame would qualify
  v->initPitchEst();
  ASSERT_EQ(v->numContour, 1);
  EXPECT_EQ(v->Pitch[0].sFrame, 10);
  EXPECT_EQ(v->Pitch[0].eFrame, 15);
  for (int f = 0; f < 16; f++) EXPECT_EQ(v->Pitch[0].value[f], f >= 10 ? 120 : 0) << f;
}

TEST(voicedMaskInitial, CorrelationThresholdsSelectStrictlyAboveEach) {
  // Units 0 and 1 are selected in frames 10..13; unit 2 makes the third unit
  // a frame needs for a candidate only when one of its correlations passes:
  // the response one above 0.935 or the envelope one above 0.94.
  struct row {
    double cross, crossEv;
    bool selected;
  };
  const row rows[] = {
      {0.9351, 0, true},   {0.935, 0, false},   // response: strictly above 0.935
      {0.9399, 0, true},                        // ... not above 0.94
      {0, 0.9401, true},   {0, 0.94, false},    // envelope: strictly above 0.94
      {0, 0.9399, false},                       // ... not above 0.935
      {0.935, 0.94, false}, {0.935, 0.9401, true}, {0.9351, 0.94, true},
  };
  for (const row& r : rows) {
    auto v = correlatedUnits(14, 10, 13);
    for (int f = 10; f <= 13; f++) {
      v->corrLgm[f].cross[2] = r.cross;
      v->corrLgm[f].crossEv[2] = r.crossEv;
    }
    v->initPitchEst();
    EXPECT_EQ(v->numContour, r.selected ? 1 : 0) << r.cross << " " << r.crossEv;
  }
}

// ---------------------------------------------------------------------------
// Extension by one frame

namespace {

// Contour 0 on frames f0..f1 at lag 100, channels 0..15; single-unit values
// 0 everywhere except est at the given frame (0.9 on channels 0..15).
std::unique_ptr<voicedMask> extensionCase(int nFrames, int f0, int f1, int frame, int est) {
  auto v = make(nFrames);
  pitchFixture::setProb(*v, 0.0);
  pitchFixture::setCentreMNet(*v);
  setContour(*v, 0, f0, f1, 100, 0.5);
  v->numContour = 1;
  if (frame >= 0)
    for (int c = 0; c <= 15; c++) v->Prob[frame].sProb[c][est] = 0.9;
  return v;
}

}  // namespace

TEST(voicedMaskExtension, NewLagMustBeConsistentWithTheEndFrame) {
  // Window 80..120 around 100; the estimate is the lag given the high values.
  struct row {
    int est;
    bool extended;
  };
  for (const row& r : {row{80, false}, row{83, false}, row{84, true}, row{100, true},
                       row{119, true}, row{120, false}}) {
    auto v = extensionCase(40, 20, 24, 19, r.est);
    v->expandMask();
    const pitchContour& C = v->Pitch[0];
    EXPECT_EQ(C.sFrame, r.extended ? 19 : 20) << r.est;
    EXPECT_EQ(C.value[19], r.extended ? r.est : 0) << r.est;
    EXPECT_EQ(C.eFrame, 24) << "forward estimate is 80: no extension";
    if (r.extended) {
      EXPECT_GT(C.mProb[19].value[15], 0);
      EXPECT_EQ(C.mProb[19].value[16], 0) << "only units of the end frame";
    }
  }
}

TEST(voicedMaskExtension, NeitherIntoTheFirstFiveFramesNorPastTheLast) {
  struct row {
    int f0, f1;
    int frame;  // frame given a high value at lag 100
    int s, e;   // range afterwards
  };
  for (const row& r : {row{5, 10, 4, 5, 10}, row{6, 10, 5, 5, 10}, row{20, 29, 30, 20, 30},
                       row{20, 38, 39, 20, 39},  // into the last frame
                       row{20, 39, -1, 20, 39}}) {
    auto v = extensionCase(40, r.f0, r.f1, r.frame, 100);
    if (r.frame < 0) pitchFixture::setProb(*v, 0.9, 0, 39);
    v->expandMask();
    EXPECT_EQ(v->Pitch[0].sFrame, r.s) << r.f0;
    EXPECT_EQ(v->Pitch[0].eFrame, r.e) << r.f1;
  }
}

TEST(voicedMaskExtension, LeftoversInTheScratchEntryDoNotMatter) {
  auto clean = extensionCase(40, 20, 24, 19, 100);
  auto dirty = extensionCase(40, 20, 24, 19, 100);
  // What a removal can leave in the scratch entry: given-up units at the
  // frame that is about to be tested.
  setContour(*dirty, 1, 15, 22, 140, -1.0, 0, 63);
  dirty->expandMask();
  clean->expandMask();
  EXPECT_EQ(clean->Pitch[0].sFrame, 19);
  EXPECT_EQ(dirty->Pitch[0].sFrame, 19);
  EXPECT_EQ(dirty->Pitch[0].mProb[19].value, clean->Pitch[0].mProb[19].value);
}

// ---------------------------------------------------------------------------
// Merging

TEST(voicedMaskMerge, SameLagAtASharedFrameMerges) {
  struct row {
    int otherLag;
    int contours;
  };
  for (const row& r : {row{100, 1}, row{101, 2}}) {
    auto v = make(40);
    setContour(*v, 0, 10, 20, 100, 0.5, 0, 9);
    setContour(*v, 1, 18, 30, 130, 0.5, 2, 11);
    v->Pitch[1].value[19] = r.otherLag;  // one shared frame at the same lag
    v->numContour = 2;
    v->mergeContour();
    ASSERT_EQ(v->numContour, r.contours) << r.otherLag;
    if (r.contours == 1) {
      // The absorbed contour overwrites its whole range; the recorded range stays.
      EXPECT_EQ(v->Pitch[0].value[18], 130);
      EXPECT_EQ(v->Pitch[0].value[30], 130);
      EXPECT_EQ(v->Pitch[0].value[12], 100);
      EXPECT_EQ(v->Pitch[0].mProb[25].value[11], 0.5);
      EXPECT_EQ(v->Pitch[0].eFrame, 20);
    }
  }
}

TEST(voicedMaskMerge, AbsorbedRangeIsCopiedWholeGapsIncluded) {
  auto v = make(40);
  setContour(*v, 0, 10, 25, 100, 0.5, 0, 9);
  setContour(*v, 1, 18, 30, 130, 0.4, 2, 11);
  v->Pitch[1].value[19] = 100;  // shared lag: the two merge through overlap
  // A frame of contour 1 without pitch inside its range, where contour 0 is
  // voiced: the merge overwrites it with no pitch and an empty mask.
  v->Pitch[1].value[22] = 0;
  v->Pitch[1].mProb[22].value.assign(64, 0.0);
  v->numContour = 2;
  v->mergeContour();
  ASSERT_EQ(v->numContour, 1);
  const pitchContour& C = v->Pitch[0];
  for (int f = 10; f <= 30; f++) {
    const int lag = f < 18 || f == 19 ? 100 : f == 22 ? 0 : 130;
    const double low = f < 18 ? 0.5 : 0.0;                  // channel 0: contour 0 only
    const double mid = f < 18 ? 0.5 : f == 22 ? 0.0 : 0.4;  // channel 5: both
    EXPECT_EQ(C.value[f], lag) << f;
    EXPECT_EQ(C.mProb[f].value[0], low) << f;
    EXPECT_EQ(C.mProb[f].value[5], mid) << f;
  }
  EXPECT_EQ(C.mProb[22].value, std::vector<double>(64, 0.0));
}

TEST(voicedMaskMerge, ContoursMeetingEndToStartMergeWhenConsistent) {
  struct row {
    int laterLag;
    bool laterFirst;  // the higher index comes first in time
    int contours;
  };
  for (const row& r : {row{110, false, 1}, row{130, false, 2}, row{110, true, 1}, row{130, true, 2}}) {
    auto v = make(60);
    if (!r.laterFirst) {
      setContour(*v, 0, 20, 30, 100, 0.5, 0, 9);
      setContour(*v, 1, 31, 40, r.laterLag, 0.5, 2, 11);
    } else {
      setContour(*v, 0, 31, 40, r.laterLag, 0.5, 2, 11);
      setContour(*v, 1, 20, 30, 100, 0.5, 0, 9);
    }
    v->numContour = 2;
    v->mergeContour();
    EXPECT_EQ(v->numContour, r.contours) << r.laterLag << r.laterFirst;
  }
}

TEST(voicedMaskMerge, OneMergePerContourAndCall) {
  auto v = make(60);
  setContour(*v, 0, 10, 20, 100, 0.5);
  setContour(*v, 1, 21, 30, 105, 0.5);
  setContour(*v, 2, 31, 40, 110, 0.5);
  v->numContour = 3;
  v->mergeContour();
  ASSERT_EQ(v->numContour, 2);
  EXPECT_EQ(v->Pitch[0].value[25], 105);
  EXPECT_EQ(v->Pitch[1].sFrame, 31);
  v->mergeContour();  // the survivor's range still ends at 20: not connected
  EXPECT_EQ(v->numContour, 2);
}

// ---------------------------------------------------------------------------
// Shared units, development, range check and termination

TEST(voicedMaskRefine, SharedUnitsGoToTheHigherValue) {
  // Contour by contour, and all contours side by side: the same.
  for (const bool together : {false, true}) {
  SCOPED_TRACE(together ? "reDetermineAll" : "one by one");
  auto v = make(10);
  setContour(*v, 0, 2, 6, 100, 0.5, 0, 9);
  setContour(*v, 1, 4, 8, 150, 0.5, 0, 9);
  setContour(*v, 2, 5, 5, 200, 0.6, 4, 6);
  v->Pitch[1].mProb[5].value[1] = 0.7;   // higher: unit 1 leaves contour 0
  v->Pitch[1].mProb[5].value[2] = -1;    // the other gave it up: stays
  v->Pitch[1].mProb[5].value[3] = 0.4;   // lower: stays in both
  // Unit 5 of frame 5: 0.5, 0.9, 0.6; the strongest, in the middle, keeps it
  // alone, although contour 0 gives it up before contour 2 is looked at.
  v->Pitch[1].mProb[5].value[5] = 0.9;
  v->numContour = 3;
  if (together) {
    v->reDetermineAll();
  } else {
    for (int n = 0; n < 3; n++) v->reDetermineMask(n);
  }
  EXPECT_EQ(v->Pitch[0].mProb[5].value[5], -1);
  EXPECT_EQ(v->Pitch[1].mProb[5].value[5], 0.9);
  EXPECT_EQ(v->Pitch[2].mProb[5].value[5], -1);
  EXPECT_EQ(v->Pitch[2].mProb[5].value[4], 0.6) << "0.6 against 0.5 and 0.5";
  EXPECT_EQ(v->Pitch[0].mProb[5].value[4], -1);
  EXPECT_EQ(v->Pitch[1].mProb[5].value[4], -1);
  const auto& a = v->Pitch[0].mProb[5].value;
  const auto& b = v->Pitch[1].mProb[5].value;
  EXPECT_EQ(a[0], 0.5);
  EXPECT_EQ(b[0], 0.5) << "ties stay in both";
  EXPECT_EQ(a[1], -1);
  EXPECT_EQ(b[1], 0.7);
  EXPECT_EQ(a[2], 0.5);
  EXPECT_EQ(a[3], 0.5);
  EXPECT_EQ(b[3], -1);
  EXPECT_EQ(v->Pitch[0].mProb[3].value[1], 0.5) << "frame voiced by one contour only";
  }
}

TEST(voicedMaskRefine, DevelopmentDoesNotMakeAFrameWithoutPitchReliable) {
  auto v = make(30);
  pitchFixture::setProb(*v, 0.0);
  for (int f = 0; f < 30; f++)
    for (int c = 0; c <= 9; c++) v->Prob[f].sProb[c][100] = 0.9;
  setContour(*v, 0, 10, 16, 100, 0.5, 0, 9);
  v->numContour = 1;
  pitchContour& C = v->Pitch[0];
  C.mProb[15].value.assign(64, 0.0);  // no unit left: the estimate is 0
  v->checkContour(0);
  ASSERT_EQ(C.indicate[14 + 1], 1);
  ASSERT_EQ(C.indicate[15 + 1], 0);
  ASSERT_EQ(C.indicate[16 + 1], 0);
  v->developeContour(0);
  EXPECT_EQ(C.value[15], 0);
  EXPECT_EQ(C.indicate[15 + 1], 0);
  EXPECT_EQ(C.indicate[16 + 1], 0) << "nor its successor through it";
}

TEST(voicedMaskRefine, FinalRangeCheckOnTheRecordedRange) {
  struct row {
    int lag;
    bool kept;
  };
  for (const row& r : {row{55, false}, row{56, true}, row{256, true}, row{257, false}}) {
    auto v = make(40);
    setContour(*v, 0, 5, 30, 100, 0.5);
    setContour(*v, 1, 5, 10, 120, 0.5);
    v->Pitch[0].value[17] = r.lag;  // one frame inside the range
    v->Pitch[1].value[20] = 300;    // outside contour 1's recorded range
    v->numContour = 2;
    v->removeOutOfRange();
    ASSERT_EQ(v->numContour, r.kept ? 2 : 1) << r.lag;
    EXPECT_EQ(v->Pitch[0].value[10], r.kept ? 100 : 120) << r.lag;
  }
}

TEST(voicedMaskRefine, IterationStopsWhenSettled) {
  struct row {
    int judge, increase, count, more;
  };
  const row rows[] = {
      {1, 10, 0, 1},  {0, 10, 5, 0},  // no pitch changed
      {1, 0, 19, 1},  {1, -3, 19, 1}, // before the 20th iteration only change counts
      {1, 0, 20, 0},  {1, 1, 20, 1},  {1, 5, 49, 1},  {1, 5, 50, 0},
  };
  for (const row& r : rows)
    EXPECT_EQ(voicedMask::keepIterating(r.judge, r.increase, r.count), r.more)
        << r.judge << " " << r.increase << " " << r.count;
}

TEST(voicedMaskRefine, WithoutContoursOneIterationIsPrinted) {
  auto v = make(30);
  testing::internal::CaptureStdout();
  v->dtmPitchMask();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 \n");
  EXPECT_EQ(v->numContour, 0);
}

TEST(voicedMaskRefine, RecordingsOfAtMostTenFramesHaveNoContour) {
  for (int frames : {0, 1, 2, 3, 10, 11}) {
    auto v = make(frames);
    pitchFixture::setProb(*v, 0.9);
    for (auto& rec : v->corrLgm) std::fill(rec.cross.begin(), rec.cross.end(), 1.0);
    testing::internal::CaptureStdout();
    v->dtmPitchMask();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "1 \n") << frames;
    EXPECT_EQ(v->numContour, 0) << frames;
  }
}

TEST(voicedMaskRefine, TrimKeepsReliableFramesOnBothSidesOfAGap) {
  auto v = make(40);
  pitchFixture::setProb(*v, 0.0);
  pitchFixture::setCentreMNet(*v);
  for (int f = 0; f < 40; f++)
    for (int c = 0; c <= 9; c++) v->Prob[f].sProb[c][100] = 0.9;
  for (int c = 0; c <= 9; c++) v->Prob[20].sProb[c][100] = -0.9;  // frame 20 loses its units
  setContour(*v, 0, 10, 30, 100, 0.5, 0, 9);
  v->numContour = 1;
  v->maskToPitch(0);
  const pitchContour& C = v->Pitch[0];
  EXPECT_EQ(C.sFrame, 10);
  EXPECT_EQ(C.eFrame, 30);
  EXPECT_EQ(C.value[19], 100);
  EXPECT_EQ(C.value[20], 0);
  EXPECT_EQ(C.value[21], 100);
  for (int c = 0; c < 64; c++) EXPECT_EQ(C.mProb[20].value[c], 0.0);
  EXPECT_GT(C.mProb[21].value[5], 0);
}

// ---------------------------------------------------------------------------
// A whole pitch stage on two harmonic sources

TEST(voicedMaskRun, TwoHarmonicSourcesGiveTwoContoursAtTheirLags) {
  // 100 Hz (lag 200) with 30 harmonics and 250 Hz (lag 80) with 15, 1.2 s.
  const int fs = 20000, n = 24000;
  std::vector<double> sig(n);
  for (int i = 0; i < n; i++) {
    double x = 0;
    for (int k = 1; k <= 30; k++) x += std::sin(2 * M_PI * 100.0 * k * i / fs + 0.37 * k * k) / k;
    for (int k = 1; k <= 15; k++) x += 0.7 * std::sin(2 * M_PI * 250.0 * k * i / fs + 0.71 * k * k) / k;
    sig[i] = x;
  }
  double sumE = 0;
  for (double x : sig) sumE += x * x;
  for (double& x : sig) x *= 1000 / std::sqrt(sumE / n);  // the program's input level
  gammaToneFilterBank bank(pitchFixture::para().gtP);
  bank.sigLength = n;
  for (int c = 0; c < 64; c++) bank.filtering(sig.data(), n, c);
  voicedMask v(pitchFixture::para());
  // Hand-made weights: a unit supports a lag when its response and envelope
  // autocorrelations are high there and the lag spans few of its periods;
  // the mask keeps the units that support the contour's lag.
  for (pitchSUnitNet& s : v.sNet) {
    s = pitchSUnitNet{};
    s.IW[0][0] = 4;
    s.IW[1][0] = 2;
    s.IW[4][0] = -2;
    s.b1[0] = -4;
    s.LW[0] = 3;
  }
  pitchFixture::setCentreMNet(v);
  v.pNet = maskPitchNet{};
  v.numFrame = n / 200;
  v.newPitchPara();
  v.computeFeature(&bank, n, 0);
  testing::internal::CaptureStdout();
  v.dtmPitchMask();
  testing::internal::GetCapturedStdout();

  // Each source has a contour covering most frames from 10 on, at its lag.
  for (int lag : {200, 80}) {
    int best = 0;
    for (int k = 0; k < v.numContour; k++) {
      int near = 0;
      for (int f = 0; f < v.numFrame; f++) near += std::abs(v.Pitch[k].value[f] - lag) <= 1;
      best = std::max(best, near);
    }
    EXPECT_GE(best, (v.numFrame - 10) * 9 / 10) << "lag " << lag;
  }
  EXPECT_EQ(v.numContour, 2);
  for (int k = 0; k < v.numContour; k++)
    for (int f = 0; f < v.numFrame; f++) {
      const pitchContour& C = v.Pitch[k];
      if (C.value[f] == 0) {
        for (int c = 0; c < 64; c++) EXPECT_EQ(C.mProb[f].value[c], 0.0);
      }
      for (int c = 0; c < 64; c++) ASSERT_TRUE(std::isfinite(C.mProb[f].value[c]));
    }
}

// ---------------------------------------------------------------------------
// The same contours whatever the number of threads

namespace {

// Two talkers whose pitch glides (around 110 Hz and 210 Hz), each voiced in
// syllables, over a little noise; 2 s at the program's input level. With the
// weights of the conformance data this gives a dozen contours, with contours
// removed and merged during the refinement.
std::vector<double> twoTalkers() {
  const int fs = 20000, n = 2 * fs;
  std::vector<double> sig(n);
  unsigned long long seed = 12345;
  double sumE = 0;
  for (int i = 0; i < n; i++) {
    const double t = static_cast<double>(i) / fs;
    const double ph1 = 2 * M_PI * (110 * t - 110 * 0.15 / (2 * M_PI * 0.7) * std::cos(2 * M_PI * 0.7 * t));
    const double ph2 = 2 * M_PI * (210 * t + 210 * 0.1 / (2 * M_PI * 0.45) * std::sin(2 * M_PI * 0.45 * t));
    const double on1 = std::sin(2 * M_PI * 2.3 * t) > -0.3 ? 1 : 0;
    const double on2 = std::sin(2 * M_PI * 1.7 * t + 1.0) > -0.2 ? 1 : 0;
    double x = 0;
    for (int k = 1; k < 25; k++) x += on1 * std::sin(k * ph1 + 0.37 * k * k) / k;
    for (int k = 1; k < 15; k++) x += 0.8 * on2 * std::sin(k * ph2 + 0.71 * k * k) / k;
    seed = (seed * 1103515245 + 12345) % 2147483648ull;
    x += 0.3 * (static_cast<double>(seed) / 2147483648.0 - 0.5);
    sig[i] = x;
    sumE += x * x;
  }
  for (double& x : sig) x *= 1000 / std::sqrt(sumE / n);
  return sig;
}

// The estimator with the features of twoTalkers, made once.
voicedMask& twoTalkerFeatures() {
  static std::unique_ptr<voicedMask> v;
  if (!v) {
    const std::vector<double> sig = twoTalkers();
    const int n = static_cast<int>(sig.size());
    gammaToneFilterBank bank(pitchFixture::para().gtP);
    bank.sigLength = n;
    for (int c = 0; c < 64; c++) bank.filtering(sig.data(), n, c);
    v.reset(new voicedMask(pitchFixture::para()));
    EXPECT_EQ(v->readNetDir(std::string(VELMOR_TEST_DATA) + "/conformance/net"), "");
    v->numFrame = n / 200;
    v->computeFeature(&bank, n, 0);
  }
  return *v;
}

// All that the pitch stage leaves behind.
struct stageResult {
  std::string console;
  std::vector<int> ranges;        // sFrame, eFrame of each contour
  std::vector<int> lags;          // every contour's lag at every frame
  std::vector<double> unitValues;  // every contour's mask at every frame

  bool operator==(const stageResult& o) const {
    return console == o.console && ranges == o.ranges && lags == o.lags &&
           unitValues.size() == o.unitValues.size() &&
           std::memcmp(unitValues.data(), o.unitValues.data(), unitValues.size() * sizeof(double)) == 0;
  }
};

enum class stageWay { whole, oneAfterTheOther, releasedFeatures, nothingRemembered };

stageResult runStage(voicedMask& v, int threads, stageWay way) {
  const int saved = threadCount();
  setThreadCount(threads);
  v.newPitchPara();
  v.useMemos = way != stageWay::nothingRemembered;
  std::vector<acfFeature> kept;
  testing::internal::CaptureStdout();
  if (way == stageWay::whole || way == stageWay::nothingRemembered) {
    v.dtmPitchMask();
  } else if (way == stageWay::oneAfterTheOther) {
    // Without the mark that every value is computed, the refinement takes
    // one contour after the other, as it must when values are still missing.
    v.computeSingleUnitProbs();
    v.initPitchEst();
    v.sUnitFirst = 1;
    v.sUnitLast = 0;
    v.iterativePitchEst();
    v.removeOutOfRange();
  } else {
    // What the driver may release once the values are computed.
    v.computeSingleUnitProbs();
    kept = v.corrLgm;
    for (acfFeature& r : v.corrLgm) {
      for (std::vector<double>& a : r.acf) a.resize(1);
      std::vector<std::vector<double>>().swap(r.acfEv);
      std::vector<double>().swap(r.zc);
      std::vector<double>().swap(r.zcEv);
    }
    v.dtmPitchMask();
  }
  stageResult r;
  r.console = testing::internal::GetCapturedStdout();
  if (!kept.empty()) v.corrLgm = kept;
  v.useMemos = true;
  setThreadCount(saved);
  for (int n = 0; n < v.numContour; n++) {
    const pitchContour& C = v.Pitch[n];
    r.ranges.push_back(C.sFrame);
    r.ranges.push_back(C.eFrame);
    const std::vector<int> lags = C.value.all();
    r.lags.insert(r.lags.end(), lags.begin(), lags.end());
    for (int f = 0; f < v.numFrame; f++)
      r.unitValues.insert(r.unitValues.end(), C.mProb[f].value.begin(), C.mProb[f].value.end());
  }
  return r;
}

}  // namespace

TEST(voicedMaskRun, SameContoursAndMasksWithAnyNumberOfThreads) {
  voicedMask& v = twoTalkerFeatures();
  const stageResult one = runStage(v, 1, stageWay::whole);
  ASSERT_GE(v.numContour, 5) << "the case needs several contours";
  struct row {
    const char* name;
    int threads;
    stageWay way;
  };
  for (const row& r : {row{"two threads", 2, stageWay::whole}, row{"four threads", 4, stageWay::whole},
                       row{"one contour after the other", 4, stageWay::oneAfterTheOther},
                       row{"features released after the values", 4, stageWay::releasedFeatures},
                       row{"no network output remembered", 4, stageWay::nothingRemembered}}) {
    const stageResult got = runStage(v, r.threads, r.way);
    EXPECT_TRUE(got == one) << r.name;
  }
}
