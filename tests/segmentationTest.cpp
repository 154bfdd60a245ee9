// Onset/offset segmentation: storage, candidates, front formation, front
// refinement and segment labels on small hand-built fixtures.
#include "segment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "gammaTone.h"
#include "mScaleInten.h"
#include "testUtil.h"

namespace {

struct cand {
  int pos, cPos, cMark;
};

void setList(chanCandidate& l, const std::vector<cand>& v) {
  l.nC = 0;
  for (const cand& c : v) l.add(c.pos, c.cPos, c.cMark);
}

std::vector<int> positions(const chanCandidate& l) { return std::vector<int>(l.pos.begin(), l.pos.begin() + l.nC); }

// Front j of f over channels s..s + entries.size() - 1.
void setFront(front& f, int j, int s, const std::vector<cand>& entries) {
  f.reserveFronts(j + 1);
  if (f.nF <= j) f.nF = j + 1;
  f.sChan[j] = s;
  f.eChan[j] = s + static_cast<int>(entries.size()) - 1;
  for (std::size_t i = 0; i < entries.size(); i++) {
    f.pos[s + i][j] = entries[i].pos;
    f.cPos[s + i][j] = entries[i].cPos;
    f.cMark[s + i][j] = entries[i].cMark;
  }
}

// Same entry in channels s..e.
void setFront(front& f, int j, int s, int e, cand c) { setFront(f, j, s, std::vector<cand>(e - s + 1, c)); }

struct segFixture {
  segment s;
  segFixture(int nChan, int nSample) : s(nChan) {
    s.nSample = nSample;
    s.newSegPara();
  }
};

TEST(SegmentStorage, SizedByChannelsAndLatestSampleCount) {
  segment s(64);
  s.deleteSegPara();  // nothing to release
  EXPECT_EQ(s.memIndi, 0);
  EXPECT_EQ(s.factor, 4);
  s.nSample = 401;
  s.newSegPara();
  s.nSample = 803;
  s.newSegPara();
  EXPECT_EQ(s.memIndi, 1);
  ASSERT_EQ(s.seg.size(), 64u);
  EXPECT_EQ(s.seg[63].size(), 803u / 4 + 10);
  EXPECT_EQ(s.cross[0].size(), 803u / 4 + 10);
  EXPECT_EQ(s.crossEv[0].size(), 803u / 4 + 10);
  EXPECT_EQ(s.inten[5].size(), 803u);
  EXPECT_EQ(s.diffInten[5].size(), 803u);
  EXPECT_EQ(s.oS1.size(), 64u);
  EXPECT_EQ(s.oF.pos.size(), 64u);
  EXPECT_GE(s.oF.capacity, 2000);
  s.deleteSegPara();
  EXPECT_EQ(s.memIndi, 0);
  EXPECT_TRUE(s.seg.empty());
}

// A unit impulse in one channel comes out as the Gaussian kernel itself,
// centred on that channel and cut off at the channel range.
TEST(SegmentFreqSmooth, KernelWidthAndLossAtEdgeChannels) {
  struct {
    double sigma;
    int chan;
    int lo, hi;  // channels reached
  } cases[] = {{3.0, 32, 20, 44}, {2.0, 32, 24, 40}, {3.0, 0, 0, 12}, {2.0, 63, 55, 63}};
  for (const auto& tc : cases) {
    segFixture fx(64, 3);
    for (int c = 0; c < 64; c++) fx.s.inten[c] = {0.0, 0.0, 0.0};
    fx.s.inten[tc.chan][1] = 1.0;
    fx.s.freqSmooth(tc.sigma, fx.s.inten);
    double total = 0;
    for (int c = 0; c < 64; c++) {
      double d = c - tc.chan;
      double want = (c >= tc.lo && c <= tc.hi)
                        ? 0.3989422804014327 / tc.sigma * std::exp(-d * d * 0.5 / tc.sigma / tc.sigma)
                        : 0.0;
      EXPECT_NEAR(fx.s.inten[c][1], want, 1e-15) << "sigma " << tc.sigma << " chan " << c;
      EXPECT_EQ(fx.s.inten[c][0], 0.0);
      total += fx.s.inten[c][1];
    }
    // Nothing is rescaled: at an edge channel half of the weight is lost.
    bool edge = tc.chan - 4 * tc.sigma < 0 || tc.chan + 4 * tc.sigma > 63;
    if (edge)
      EXPECT_NEAR(total, 0.5 + 0.5 * 0.3989422804014327 / tc.sigma, 0.01);
    else
      EXPECT_NEAR(total, 1.0, 0.01);
  }
}

TEST(SegmentThresholds, ExactlyFortyOneSamplesUseOnlySampleTwenty) {
  segFixture fx(4, 41);
  double vals[4] = {1.0, 2.0, 3.0, 6.0};
  for (int c = 0; c < 4; c++) {
    for (int n = 0; n < 41; n++) fx.s.diffInten[c][n] = 1000.0;  // outside the statistics
    fx.s.diffInten[c][20] = vals[c];
  }
  fx.s.determineTheta(0, 1.0, 2.0);
  double mean = 3.0, sd = std::sqrt((1 + 4 + 9 + 36) / 4.0 - 9.0);
  EXPECT_NEAR(fx.s.thH[0], mean + sd, 1e-12);
  EXPECT_NEAR(fx.s.thL[0], mean - 2 * sd, 1e-12);
}

// Fewer than 41 intensity samples: no statistics, no candidate, no front, no
// segment, and no division by zero.
TEST(SegmentThresholds, ShortInputHasNoCandidatesAndNoSegments) {
  for (int nSample : {0, 1, 3, 39, 40}) {
    segFixture fx(8, nSample);
    for (int c = 0; c < 8; c++)
      for (int n = 0; n < nSample; n++) fx.s.diffInten[c][n] = (n % 3 == 1) ? 5.0 : -5.0;
    fx.s.determineTheta(0, 1.0, 1.0);
    EXPECT_FALSE(std::isnan(fx.s.thH[0]));
    EXPECT_FALSE(std::isnan(fx.s.thL[0]));
    fx.s.chanSegment(2);
    EXPECT_EQ(fx.s.tmpC1.nC, 0);
    EXPECT_EQ(fx.s.oS1[2].nC + fx.s.fS1[2].nC + fx.s.oS2[2].nC + fx.s.fS2[2].nC, 0);

    scalePara p{{50.0, 8000.0, 8, 20000}, 50, 1, {4.0}, {14.0}, 30.0, 50.0};
    mScaleInten inten(p);
    inten.nSample = nSample;
    inten.newAmpScale();
    for (int c = 0; c < 8; c++)
      for (int n = 0; n < nSample; n++) inten.ampScale[c][n] = (n > nSample / 2) ? 60.0 : 0.0;
    segScale sc{2, {3.0, 2.0}, {0, 0}};
    fx.s.ofFront(&inten, sc);
    EXPECT_EQ(fx.s.oF.nF, 0);
    EXPECT_EQ(fx.s.fF.nF, 0);
    fx.s.frontToSeg();
    for (int c = 0; c < 8; c++)
      for (int f = 0; f < nSample / 4; f++) EXPECT_EQ(fx.s.seg[c][f], 0);
  }
}

// Derivative fixture: 0 everywhere (a plateau gives no candidate) with
// single-sample features.
TEST(SegmentCandidates, AddedFirstOnsetClosingOffsetsAndStrictThresholds) {
  const int nS = 48;
  segFixture fx(3, nS);
  segment& s = fx.s;
  for (int c = 0; c < 3; c++) {
    s.thH[c] = 1.0;
    s.thL[c] = -1.0;
  }
  // Channel 0: rising to a non-positive peak at 5, falling to a strong
  // valley at 10; a strong peak at 20, a weak peak at 30, a weak valley at 35.
  std::vector<double>& d0 = s.diffInten[0];
  double head[] = {-1.0, -0.9, -0.8, -0.7, -0.4, -0.1, -0.2, -0.3, -0.4, -0.5, -5.0};
  for (int n = 0; n <= 10; n++) d0[n] = head[n];
  d0[20] = 5.0;
  d0[30] = 0.5;
  d0[35] = -0.5;
  // Channel 1: one strong peak and nothing after it.
  s.diffInten[1][20] = 5.0;
  // Channel 2: a peak exactly at the onset threshold is not strong.
  s.diffInten[2][20] = 1.0;

  s.findCandidate(0);
  std::vector<int> full0(s.tmpC1.pos.begin(), s.tmpC1.pos.begin() + s.tmpC1.nC);
  std::vector<int> strong0(s.tmpC2.pos.begin(), s.tmpC2.pos.begin() + s.tmpC2.nC);
  EXPECT_EQ(full0, (std::vector<int>{5, 10, 20, 30, 35}));
  // The strong sequence closes at the next valley of any depth.
  EXPECT_EQ(strong0, (std::vector<int>{5, 10, 20, 35}));

  s.chanSegment(0);
  auto check = [](const chanCandidate& l, const std::vector<cand>& want, const char* what) {
    ASSERT_EQ(l.nC, static_cast<int>(want.size())) << what;
    for (int k = 0; k < l.nC; k++) {
      EXPECT_EQ(l.pos[k], want[k].pos) << what << " " << k;
      EXPECT_EQ(l.cPos[k], want[k].cPos) << what << " " << k;
      EXPECT_EQ(l.cMark[k], want[k].cMark) << what << " " << k;
    }
  };
  check(s.oS1[0], {{5, 10, -1}, {20, 30, 1}, {30, 35, -1}}, "oS1");
  check(s.fS1[0], {{10, 5, 1}, {35, 30, 1}}, "fS1");
  check(s.oS2[0], {{5, 10, -1}, {20, 35, -1}}, "oS2");
  check(s.fS2[0], {{10, 5, 1}, {35, 20, 1}}, "fS2");

  // No valley after the last onset: the sequence closes at nSample - 1.
  s.chanSegment(1);
  check(s.oS1[1], {{20, nS - 1, -1}}, "oS1 ch1");
  check(s.fS2[1], {{nS - 1, 20, 1}}, "fS2 ch1");

  s.chanSegment(2);
  EXPECT_EQ(s.oS1[2].nC, 1);
  EXPECT_EQ(s.oS2[2].nC, 0);
  EXPECT_EQ(s.fS2[2].nC, 0);
}

TEST(SegmentFronts, MatchingRangeClampsAndListEnds) {
  struct {
    int label, nSample, n;
    std::vector<cand> list;
    double sPos1, ePos1, sPos2, ePos2;
  } cases[] = {
      // Onset lists: the counterpart lies after the position.
      {1, 200, 0, {{10, 30, -1}, {40, 44, -1}, {60, 100, -1}}, 5, 18, 22, 37},
      {1, 200, 1, {{10, 30, -1}, {40, 44, -1}, {60, 100, -1}}, 32, 42, 42, 52},
      {1, 200, 2, {{10, 30, -1}, {40, 44, -1}, {60, 100, -1}}, 52, 68, 92, 108},
      {1, 105, 2, {{10, 30, -1}, {40, 44, -1}, {60, 100, -1}}, 52, 68, 92, 102.5},
      // Offset lists: the counterpart lies before the position.
      {-1, 200, 0, {{30, 10, 1}, {44, 40, 1}}, 22, 37, 5, 18},
      {-1, 200, 1, {{30, 10, 1}, {44, 40, 1}}, 42, 52, 32, 42},
      {-1, 55, 1, {{30, 10, 1}, {44, 40, 1}}, 42, 49.5, 32, 42},
  };
  for (const auto& tc : cases) {
    segFixture fx(2, tc.nSample);
    chanCandidate l;
    setList(l, tc.list);
    double a, b, c, d;
    fx.s.matchingRange(l, tc.n, tc.label, a, b, c, d);
    EXPECT_DOUBLE_EQ(a, tc.sPos1) << "label " << tc.label << " n " << tc.n;
    EXPECT_DOUBLE_EQ(b, tc.ePos1) << "label " << tc.label << " n " << tc.n;
    EXPECT_DOUBLE_EQ(c, tc.sPos2) << "label " << tc.label << " n " << tc.n;
    EXPECT_DOUBLE_EQ(d, tc.ePos2) << "label " << tc.label << " n " << tc.n;
  }
}

TEST(SegmentFronts, MatchingCrossByCorrelationsThenIntensities) {
  segFixture fx(2, 80);
  segment& s = fx.s;
  // Onsets at 12 with counterparts at 14 (no whole frame between) and at 4
  // with counterpart 30 (frames 1 to 6).
  setList(s.oS1[0], {{4, 30, -1}, {12, 14, -1}});
  setList(s.oS1[1], {{4, 30, -1}, {12, 14, -1}});
  for (int n = 0; n < 80; n++) {
    s.inten[0][n] = n % 5;
    s.inten[1][n] = 2.0 * (n % 5) + 1.0;  // perfectly correlated
  }
  EXPECT_EQ(s.matchingCross(s.oS1, 1, 0, 0, 1), 1);  // intensities correlate
  EXPECT_EQ(s.matchingCross(s.oS1, 1, 1, 1, 1), 1);  // no frame: intensities decide
  for (int n = 0; n < 80; n++) s.inten[1][n] = 7.0;   // a constant channel
  EXPECT_EQ(s.matchingCross(s.oS1, 1, 0, 0, 1), 0);
  EXPECT_EQ(s.matchingCross(s.oS1, 1, 1, 1, 1), 0);
  for (int f = 1; f <= 6; f++) s.cross[0][f] = 0.96;
  EXPECT_EQ(s.matchingCross(s.oS1, 1, 0, 0, 1), 1);
  s.cross[0][6] = 0.5;  // mean now below 0.95
  EXPECT_EQ(s.matchingCross(s.oS1, 1, 0, 0, 1), 0);
  for (int f = 1; f <= 6; f++) s.crossEv[0][f] = 0.99;
  EXPECT_EQ(s.matchingCross(s.oS1, 1, 0, 0, 1), 1);
  // Disjoint stretches never match.
  setList(s.oS1[1], {{31, 40, -1}});
  EXPECT_EQ(s.matchingCross(s.oS1, 1, 0, 0, 1), 0);
}

TEST(SegmentFronts, CandidatesJoinUpwardOnlyWithinStrictWindows) {
  segFixture fx(4, 400);
  segment& s = fx.s;
  // Channel 0 starts a front per candidate.
  setList(s.oS1[0], {{100, 140, -1}, {200, 240, -1}});
  // Channel 1: 105 matches 100 (window test); 208 lies exactly on the bound
  // 200 + 8 and starts a new front.
  setList(s.oS1[1], {{105, 140, -1}, {208, 240, -1}});
  // Channel 2: a counterpart of another kind fails the window test, and the
  // cross-channel test fails on constant intensities.
  setList(s.oS1[2], {{105, 140, 1}, {208, 241, -1}});
  // Channel 3: nothing; every front ends.
  s.candToFront(s.oS1, &s.oF, 1);
  ASSERT_EQ(s.oF.nF, 4);
  EXPECT_EQ(s.oF.sChan[0], 0);
  EXPECT_EQ(s.oF.eChan[0], 1);
  EXPECT_EQ(s.oF.pos[1][0], 105);
  EXPECT_EQ(s.oF.sChan[1], 0);
  EXPECT_EQ(s.oF.eChan[1], 0);
  EXPECT_EQ(s.oF.sChan[2], 1);  // 208 in channel 1
  EXPECT_EQ(s.oF.eChan[2], 2);  // joined by 208 in channel 2
  EXPECT_EQ(s.oF.cPos[2][2], 241);
  EXPECT_EQ(s.oF.sChan[3], 2);  // 105 of another kind in channel 2
  EXPECT_EQ(s.oF.eChan[3], 2);

  // The same lists with a correlating intensity: the cross-channel test now
  // joins 105 of channel 2 to the front below.
  for (int c = 0; c < 4; c++)
    for (int n = 0; n < 400; n++) s.inten[c][n] = (n % 7) * (c + 1);
  s.candToFront(s.oS1, &s.oF, 1);
  ASSERT_EQ(s.oF.nF, 3);
  EXPECT_EQ(s.oF.eChan[0], 2);
  EXPECT_EQ(s.oF.cMark[2][0], 1);
  // The window test alone (candToFront2) does not use the intensities.
  s.candToFront2(s.oS1, &s.oF2, 1);
  EXPECT_EQ(s.oF2.nF, 4);
}

TEST(SegmentFronts, FrontSetsGrowPastTwoThousand) {
  const int nFronts = 2600;
  segFixture fx(6, 20 * nFronts + 40);
  segment& s = fx.s;
  for (int c = 0; c < 6; c++) {
    for (int k = 0; k < nFronts; k++) s.oS1[c].add(20 * k + 20, 20 * k + 30, -1);
  }
  s.candToFront(s.oS1, &s.oF1, 1);
  ASSERT_EQ(s.oF1.nF, nFronts);
  EXPECT_EQ(s.oF1.eChan[nFronts - 1], 5);
  EXPECT_EQ(s.oF1.pos[5][nFronts - 1], 20 * (nFronts - 1) + 20);
  // Appending them twice more after the first 10.
  s.oF.nF = 0;
  for (int j = 0; j < 10; j++) setFront(s.oF, j, 0, 5, {j, j + 1, 1});
  s.assignFront(&s.oF, &s.oF1, s.oF.nF);
  s.assignFront(&s.oF, &s.oF1, s.oF.nF);
  ASSERT_EQ(s.oF.nF, 10 + 2 * nFronts);
  EXPECT_EQ(s.oF.pos[3][9], 9);
  EXPECT_EQ(s.oF.pos[3][10 + nFronts + 7], 20 * 7 + 20);
  EXPECT_EQ(s.oF.cPos[5][10 + 2 * nFronts - 1], 20 * (nFronts - 1) + 30);
}

// Re-anchoring: the largest overlap wins, the earlier front on ties, onset
// fronts before offset fronts, and the winner takes every open channel it spans.
TEST(SegmentRefine, OFMatchClaimsChannelsByOverlap) {
  segFixture fx(12, 400);
  segment& s = fx.s;
  // The front to re-anchor: channels 0..9, counterpart 50 except channel 4 (49).
  std::vector<cand> e(10, {30, 50, -1});
  e[4] = {30, 49, -1};
  setFront(s.oF, 0, 0, e);
  // Onset fronts: A over channels 0..5 at 50 in channels 0..2 only (3 hits);
  // B over 6..11 at 50 (4 hits in 6..9).
  std::vector<cand> a = {{50, 0, 0}, {50, 0, 0}, {50, 0, 0}, {60, 0, 0}, {61, 0, 0}, {62, 0, 0}};
  setFront(s.oF1, 0, 0, a);
  setFront(s.oF1, 1, 6, 11, {50, 0, 0});
  s.oF1.nF = 2;
  // An offset front with 4 hits in channels 2..5 ties with B, so loses.
  s.fF1.nF = 0;
  setFront(s.fF1, 0, 2, 5, {50, 0, 0});
  s.fF1.eChan[0] = 5;
  s.fF1.pos[4][0] = 49;
  s.oFMatch(&s.oF, &s.oF1, &s.fF1);
  // B claims 6..9 first (4 hits), then the offset front (4 hits in 2..5,
  // strictly more than A's 3) claims 2..5, then A claims what is left.
  for (int c = 0; c <= 1; c++) {
    EXPECT_EQ(s.oF.cPos[c][0], 50) << c;
    EXPECT_EQ(s.oF.cMark[c][0], 1) << c;
  }
  for (int c = 2; c <= 5; c++) {
    EXPECT_EQ(s.oF.cPos[c][0], s.fF1.pos[c][0]) << c;
    EXPECT_EQ(s.oF.cMark[c][0], -1) << c;
  }
  for (int c = 6; c <= 9; c++) {
    EXPECT_EQ(s.oF.cPos[c][0], 50) << c;
    EXPECT_EQ(s.oF.cMark[c][0], 1) << c;
  }

  // Two onset fronts with disjoint ranges and 3 hits each: the earlier
  // claims first, the other in the next pass; an unclaimed channel keeps
  // its counterpart.
  s.oF.nF = 0;
  setFront(s.oF, 0, 0, 6, {30, 50, -1});
  s.oF.cPos[6][0] = 77;
  s.oF1.nF = 0;
  setFront(s.oF1, 0, 3, 5, {50, 0, 0});
  setFront(s.oF1, 1, 0, 2, {50, 0, 0});
  s.fF1.nF = 0;
  s.oFMatch(&s.oF, &s.oF1, &s.fF1);
  for (int c = 0; c <= 5; c++) EXPECT_EQ(s.oF.cMark[c][0], 1) << c;
  EXPECT_EQ(s.oF.cPos[6][0], 77);
  EXPECT_EQ(s.oF.cMark[6][0], -1);
}

TEST(SegmentRefine, NewPosSearchWindow) {
  struct {
    int pos, cPos;
    std::vector<int> cands;
    int want;
  } cases[] = {
      {100, 104, {103}, -1},         // beyond the midpoint 102
      {100, 104, {93}, 0},           // window (92, 102)
      {100, 96, {97}, -1},           // before the midpoint 98
      {100, 96, {107}, 0},           // window (98, 108)
      {100, 130, {92, 108}, -1},     // distance 8 is never taken
      {100, 130, {97, 103}, 0},      // equal distances: the earliest
      {100, 130, {90, 96, 98, 103}, 2},
      {100, 100, {99, 101}, 1},      // no room before a counterpart at pos
  };
  segFixture fx(1, 400);
  for (const auto& tc : cases) {
    chanCandidate l;
    for (int p : tc.cands) l.add(p, 0, 1);
    EXPECT_EQ(fx.s.newPos(tc.pos, tc.cPos, l), tc.want) << tc.pos << " " << tc.cPos;
  }
}

TEST(SegmentRefine, AccuratePosTrimsEndsDeletesUnmatchedFrontsFlagsTravel) {
  segFixture fx(8, 400);
  segment& s = fx.s;
  std::vector<chanCandidate>& strong = s.oS2;  // the fronts' own kind
  std::vector<chanCandidate>& onsets = s.oS1;  // full onsets
  std::vector<chanCandidate>& offsets = s.fS1; // full offsets
  // Front 0 (channels 0..1) finds nothing near 50 and goes.
  setFront(s.oF, 0, 0, 1, {50, 80, -1});
  setList(strong[0], {{70, 0, 0}});
  // Front 1 (channels 2..6): found in channels 4 and 6 only.
  setFront(s.oF, 1, 2, 6, {100, 140, 1});
  setList(strong[2], {{120, 0, 0}});
  setList(strong[4], {{103, 0, 0}});
  setList(strong[5], {{92, 0, 0}});       // on the window bound
  setList(strong[6], {{97, 0, 0}, {103, 0, 0}});
  setList(onsets[4], {{103, 0, 0}, {145, 0, 0}});
  setList(onsets[5], {{92, 0, 0}, {105, 0, 0}});
  setList(onsets[6], {{97, 0, 0}});
  setList(offsets[4], {{139, 0, 0}});     // not of the counterpart's kind
  s.oF.extendFront1[0] = 0;
  s.oF.extendFront2[0] = 1;
  s.oF.extendFront1[1] = 1;
  s.oF.extendFront2[1] = 0;
  s.oF.nF = 2;

  s.accuratePos(&s.oF, strong, onsets, offsets);
  ASSERT_EQ(s.oF.nF, 1);
  EXPECT_EQ(s.oF.sChan[0], 4);
  EXPECT_EQ(s.oF.eChan[0], 6);
  EXPECT_EQ(s.oF.extendFront1[0], 1);
  EXPECT_EQ(s.oF.extendFront2[0], 0);
  EXPECT_EQ(s.oF.pos[4][0], 103);
  EXPECT_EQ(s.oF.cPos[4][0], 145);  // the nearest full onset to 140
  EXPECT_EQ(s.oF.pos[5][0], 105);   // not found, then moved to the nearest full onset
  EXPECT_EQ(s.oF.cPos[5][0], 140);
  EXPECT_EQ(s.oF.pos[6][0], 97);
  EXPECT_EQ(s.oF.cPos[6][0], 140);
}

TEST(SegmentRefine, RemoveOFSetBounds) {
  struct {
    int label;
    bool halfOpen;
    cand entry;  // the front's entry in channel 0
    std::vector<int> left;
  } cases[] = {
      {1, false, {10, 20, -1}, {9, 21}},          // both ends inclusive
      {-1, false, {20, 10, 1}, {9, 21}},
      {1, false, {20, 10, -1}, {9, 10, 15, 20, 21}},  // reversed: nothing
      {1, true, {10, 20, -1}, {9, 20, 21}},       // pos <= q < cPos
      {-1, true, {20, 10, 1}, {9, 10, 21}},       // cPos < q <= pos
  };
  for (const auto& tc : cases) {
    segFixture fx(2, 100);
    segment& s = fx.s;
    setList(s.oS2[0], {{9, 1, 1}, {10, 2, -1}, {15, 3, 1}, {20, 4, -1}, {21, 5, 1}});
    setList(s.oS2[1], {{15, 6, 1}});
    setFront(s.oF, 0, 0, {tc.entry});
    if (tc.halfOpen)
      s.removeOFSet2(&s.oF, s.oS2, tc.label);
    else
      s.removeOFSet(&s.oF, s.oS2, tc.label);
    EXPECT_EQ(positions(s.oS2[0]), tc.left) << tc.label << " " << tc.halfOpen;
    EXPECT_EQ(s.oS2[1].nC, 1);  // outside the front's channels
    // The survivors keep their own counterparts.
    for (int k = 0; k < s.oS2[0].nC; k++) {
      int orig = s.oS2[0].pos[k] == 9 ? 1 : s.oS2[0].pos[k] == 10 ? 2 : s.oS2[0].pos[k] == 15 ? 3
                 : s.oS2[0].pos[k] == 20 ? 4 : 5;
      EXPECT_EQ(s.oS2[0].cPos[k], orig);
    }
  }
}

TEST(SegmentRefine, EnlongFrontFollowsUncoveredCandidates) {
  segFixture fx(12, 400);
  segment& s = fx.s;
  // Carried front over channels 4..6 at 100 (counterpart 130).
  setFront(s.oF, 0, 4, 6, {100, 130, -1});
  s.oF.nF = 1;
  // New front over channels 1..10 through the same entries at 4..6.
  std::vector<cand> g(10);
  for (int i = 0; i < 10; i++) g[i] = {100 + i, 130, -1};
  for (int c = 4; c <= 6; c++) g[c - 1] = {100, 130, -1};
  setFront(s.oF2, 0, 1, g);
  s.oF2.nF = 1;
  // Strong candidates still uncovered: channel 2 lost its candidate, 3, 7, 8
  // and 10 keep theirs, 9 lost its.
  for (int c : {1, 3, 7, 8, 10}) setList(s.oS2[c], {{g[c - 1].pos, 0, 0}});
  s.enlongFront(&s.oF, &s.oF2, s.oS2);
  EXPECT_EQ(s.oF.sChan[0], 3);
  EXPECT_EQ(s.oF.eChan[0], 8);
  EXPECT_EQ(s.oF.pos[3][0], g[2].pos);
  EXPECT_EQ(s.oF.pos[8][0], g[7].pos);
  EXPECT_EQ(s.oF.extendFront1[0], 1);
  EXPECT_EQ(s.oF.extendFront2[0], 1);

  // A counterpart that differs at the end channel blocks the extension.
  s.oF.nF = 0;
  setFront(s.oF, 0, 4, 6, {100, 131, -1});
  s.enlongFront(&s.oF, &s.oF2, s.oS2);
  EXPECT_EQ(s.oF.sChan[0], 4);
  EXPECT_EQ(s.oF.eChan[0], 6);
  EXPECT_EQ(s.oF.extendFront1[0], 0);
  EXPECT_EQ(s.oF.extendFront2[0], 0);
}

// Fronts 0 (channels 0..5) and 1 (5..10) share their position in channel 5.
TEST(SegmentRefine, MergeFrontNeedsDownwardGrowthOfFirstOrUpwardOfSecond) {
  struct {
    int ext1n, ext2n, ext1m, ext2m;
    bool merged;
  } cases[] = {
      {1, 0, 0, 0, true}, {0, 0, 0, 1, true}, {0, 1, 1, 0, false}, {0, 0, 0, 0, false}, {1, 1, 1, 1, true},
  };
  for (const auto& tc : cases) {
    segFixture fx(12, 400);
    segment& s = fx.s;
    setFront(s.oF, 0, 0, 5, {100, 130, -1});
    setFront(s.oF, 1, 5, 10, {100, 140, 1});
    setFront(s.oF, 2, 0, 3, {300, 340, 1});  // apart from both
    s.oF.extendFront1 = {tc.ext1n, tc.ext1m, 0};
    s.oF.extendFront2 = {tc.ext2n, tc.ext2m, 1};
    s.oF.extendFront1.resize(s.oF.capacity);
    s.oF.extendFront2.resize(s.oF.capacity);
    s.mergeFront(&s.oF, 1);
    if (tc.merged) {
      ASSERT_EQ(s.oF.nF, 2);
      EXPECT_EQ(s.oF.sChan[0], 0);
      EXPECT_EQ(s.oF.eChan[0], 10);
      EXPECT_EQ(s.oF.cPos[5][0], 130);  // the shared channel keeps the first front's entry
      EXPECT_EQ(s.oF.cPos[6][0], 140);  // the others come from the merged front
      EXPECT_EQ(s.oF.cMark[10][0], 1);
      EXPECT_EQ(s.oF.pos[0][1], 300);   // the third front moved down with its flags
      EXPECT_EQ(s.oF.extendFront2[1], 1);
      EXPECT_EQ(s.oF.extendFront1[1], 0);
    } else {
      EXPECT_EQ(s.oF.nF, 3);
      EXPECT_EQ(s.oF.eChan[0], 5);
    }
  }
}

TEST(SegmentRefine, MergedFrontIsExaminedAgain) {
  segFixture fx(20, 400);
  segment& s = fx.s;
  setFront(s.oF, 0, 0, 5, {100, 130, -1});
  setFront(s.oF, 1, 12, 16, {200, 230, -1});  // meets only the grown front 0
  setFront(s.oF, 2, 5, 12, {100, 130, -1});
  s.oF.pos[12][2] = 200;
  s.oF.extendFront1[0] = 1;
  s.mergeFront(&s.oF, 1);
  ASSERT_EQ(s.oF.nF, 1);
  EXPECT_EQ(s.oF.sChan[0], 0);
  EXPECT_EQ(s.oF.eChan[0], 16);
  EXPECT_EQ(s.oF.pos[12][0], 200);
  EXPECT_EQ(s.oF.pos[16][0], 200);
}

TEST(SegmentRefine, AdjustPosTakesNeighbouringMarks) {
  segFixture fx(1, 100);
  segment& s = fx.s;
  // Channel 0: onset fronts at 10 and 30, offset fronts at 20 and 40. The
  // counterpart 40 of the second onset front is overwritten by the offset
  // front at 40.
  setFront(s.oF, 0, 0, {{10, 15, -1}});
  setFront(s.oF, 1, 0, {{30, 40, 1}});
  setFront(s.fF, 0, 0, {{20, 15, -1}});
  setFront(s.fF, 1, 0, {{40, 35, -1}});
  s.adjustPos(&s.oF, &s.fF);
  // Sequence: 0 (opening), 10, 15(-1), 20(-1), 30, 35(-1), 40(-1), 100
  // (closing); the earliest mark (10) is not in the lists and keeps its
  // counterpart.
  EXPECT_EQ(positions(s.oS2[0]), (std::vector<int>{30}));
  EXPECT_EQ(positions(s.fS2[0]), (std::vector<int>{15, 20, 35, 40}));
  EXPECT_EQ(s.fS2[0].cPos[0], 10);
  EXPECT_EQ(s.fS2[0].cMark[0], 1);
  EXPECT_EQ(s.oF.cPos[0][0], 15);
  EXPECT_EQ(s.oF.cPos[0][1], 35);
  EXPECT_EQ(s.oF.cMark[0][1], -1);
  EXPECT_EQ(s.fF.cPos[0][0], 15);
  EXPECT_EQ(s.fF.cMark[0][0], -1);
  EXPECT_EQ(s.fF.cPos[0][1], 35);

  // A last onset mark extends to one past the last sample.
  s.oF.nF = 0;
  s.fF.nF = 0;
  setFront(s.oF, 0, 0, {{10, 11, -1}});
  setFront(s.oF, 1, 0, {{60, 60, 1}});
  s.adjustPos(&s.oF, &s.fF);
  EXPECT_EQ(s.oF.cPos[0][1], 100);
  EXPECT_EQ(s.oF.cMark[0][1], -1);
}

TEST(SegmentLabels, StretchesToFrames) {
  segFixture fx(3, 200);
  segment& s = fx.s;
  setFront(s.oF, 0, 0, {{5, 12, -1}});  // frames 1 and 2
  setFront(s.oF, 1, 1, {{5, 6, -1}});   // no frame
  setFront(s.oF, 2, 2, {{5, 16, -1}});  // frames 1..3
  setFront(s.oF, 3, 2, {{11, 40, -1}}); // frames 3..9, over front 2 at frame 3
  s.seg[1][2] = 9;                      // cleared
  s.frontToSeg();
  std::vector<int> want0(50, 0), want1(50, 0), want2(50, 0);
  want0[1] = want0[2] = 1;
  want2[1] = want2[2] = 3;
  for (int f = 3; f <= 9; f++) want2[f] = 4;
  EXPECT_EQ(std::vector<int>(s.seg[0].begin(), s.seg[0].begin() + 50), want0);
  EXPECT_EQ(std::vector<int>(s.seg[1].begin(), s.seg[1].begin() + 50), want1);
  EXPECT_EQ(std::vector<int>(s.seg[2].begin(), s.seg[2].begin() + 50), want2);

  s.oF.nF = 0;
  s.frontToSeg();
  for (int c = 0; c < 3; c++)
    for (int f = 0; f < 50; f++) EXPECT_EQ(s.seg[c][f], 0);
}

// Ten onset fronts in channel 0, front k on frame 2k + 1 (label k + 1);
// front 6 also in channel 1. An offset front over frames 4..5 of channel 0
// and frame 13 of channel 1 opens label 11, merges it into 3, then merges
// 7 into 3, and labels 8..10 become 7..9.
TEST(SegmentLabels, OffsetFrontsMergeSegmentsAndCloseLabelGaps) {
  segFixture fx(4, 200);
  segment& s = fx.s;
  for (int k = 0; k < 10; k++) setFront(s.oF, k, 0, {{8 * k + 3, 8 * k + 7, -1}});
  setFront(s.oF, 6, 0, 1, {51, 55, -1});
  setFront(s.fF, 0, 0, {{23, 15, 1}, {55, 51, 1}});
  // A second offset front elsewhere takes the next free label, 10.
  setFront(s.fF, 1, 3, {{127, 119, 1}});
  s.frontToSeg();

  std::vector<int> want0(50, 0);
  int labels[10] = {1, 2, 3, 4, 5, 6, 3, 7, 8, 9};
  for (int k = 0; k < 10; k++) want0[2 * k + 1] = labels[k];
  want0[4] = 3;  // first labelled 11, then merged into 3
  EXPECT_EQ(std::vector<int>(s.seg[0].begin(), s.seg[0].begin() + 50), want0);
  EXPECT_EQ(s.seg[1][13], 3);
  EXPECT_EQ(s.seg[3][30], 10);
  EXPECT_EQ(s.seg[3][31], 10);
}

// Frames from nSample / factor on are neither cleared nor relabelled: an
// onset stretch ending at nSample writes frame 50 of 203 samples, and the
// merge that later renumbers its segment leaves that frame as written.
TEST(SegmentLabels, SpareFramesKeepTheirLabels) {
  segFixture fx(3, 203);
  segment& s = fx.s;
  setFront(s.oF, 0, 0, {{3, 7, -1}});      // label 1, frame 1
  setFront(s.oF, 1, 2, {{195, 203, -1}});  // label 2, frames 49 and 50
  setFront(s.fF, 0, 0, {{7, 3, 1}, {7, 3, 1}, {199, 195, 1}});  // joins both
  s.seg[2][52] = 77;
  s.frontToSeg();
  EXPECT_EQ(s.seg[0][1], 1);
  EXPECT_EQ(s.seg[1][1], 1);
  EXPECT_EQ(s.seg[2][49], 1);
  EXPECT_EQ(s.seg[2][50], 2);
  EXPECT_EQ(s.seg[2][52], 77);
}

// Intensity steps of 60 dB at sample 100 in channels 10..14 (five channels)
// and at sample 200 in channels 30..35 (six). A width of 0.1 channels
// leaves the channels apart. Only the six-channel onset and offset fronts
// survive, at one scale or refined over a second.
TEST(SegmentMultiScale, FrontsOfFiveChannelsAreDroppedSixStay) {
  const int nS = 400;
  scalePara p{{50.0, 8000.0, 64, 20000}, 50, 1, {4.0}, {14.0}, 30.0, 50.0};
  mScaleInten inten(p);
  inten.nSample = nS;
  inten.newAmpScale();
  for (int c = 10; c <= 14; c++)
    for (int n = 100; n < nS; n++) inten.ampScale[c][n] = 60.0;
  for (int c = 30; c <= 35; c++)
    for (int n = 200; n < nS; n++) inten.ampScale[c][n] = 60.0;

  for (int nScale : {1, 2, 4}) {
    segFixture fx(64, nS);
    segment& s = fx.s;
    segScale sc{nScale, {0.1, 0.1, 0.1, 0.1}, {0, 0, 0, 0}};
    s.ofFront(&inten, sc);
    ASSERT_EQ(s.oF.nF, 1) << nScale;
    ASSERT_EQ(s.fF.nF, 1) << nScale;
    EXPECT_EQ(s.oF.sChan[0], 30);
    EXPECT_EQ(s.oF.eChan[0], 35);
    EXPECT_EQ(s.fF.sChan[0], 30);
    EXPECT_EQ(s.fF.eChan[0], 35);
    for (int c = 30; c <= 35; c++) {
      EXPECT_EQ(s.oF.pos[c][0], 199);       // the derivative peaks between 199 and 200
      EXPECT_EQ(s.oF.cPos[c][0], nS - 1);   // closing offset: no valley follows
      EXPECT_EQ(s.fF.pos[c][0], nS - 1);
      EXPECT_EQ(s.fF.cPos[c][0], 199);
    }
    s.frontToSeg();
    for (int c = 0; c < 64; c++)
      for (int f = 0; f < nS / 4; f++)
        EXPECT_EQ(s.seg[c][f], (c >= 30 && c <= 35 && f >= 50) ? 1 : 0) << c << " " << f;
  }
}

// The whole chain from filter responses: 0.5 s of silence, 0.5 s of noise,
// 0.5 s of silence. The onset lies at intensity sample 200 and the offset at
// 400; across most channels one onset front and one offset front mark them,
// and the segment between them covers frames 50 to 99.
TEST(SegmentMultiScale, NoiseBurstGivesOnsetAndOffsetFrontsAtItsEdges) {
  const int sigLength = 30000;
  std::vector<double> x(sigLength, 0.0);
  std::vector<double> burst = testUtil::noise(10000, 3, 1000.0);
  std::copy(burst.begin(), burst.end(), x.begin() + 10000);
  gammaTonePara gp{50.0, 8000.0, 64, 20000};
  gammaToneFilterBank bank(gp);
  for (int c = 0; c < 64; c++) bank.filtering(x.data(), sigLength, c);
  scalePara sp{gp, 50, 6, {4.0, 6.0, 8.0, 10.0, 12.0, 14.0}, {14.0, 16.0, 18.0, 19.0, 22.0, 24.0}, 30.0, 50.0};
  mScaleInten inten(sp);
  inten.nSample = sigLength / 50;
  inten.smooth(&bank, sigLength, 0);
  segFixture fx(64, sigLength / 50);
  segment& s = fx.s;
  s.ofFront(&inten, segScale{4, {3.0, 3.0, 2.0, 2.0}, {0, 2, 5, 5}});

  auto widest = [](const front& f) {
    int best = 0;
    for (int j = 1; j < f.nF; j++)
      if (f.eChan[j] - f.sChan[j] > f.eChan[best] - f.sChan[best]) best = j;
    return best;
  };
  ASSERT_GT(s.oF.nF, 0);
  ASSERT_GT(s.fF.nF, 0);
  int o = widest(s.oF), f = widest(s.fF);
  EXPECT_GE(s.oF.eChan[o] - s.oF.sChan[o], 40);
  EXPECT_GE(s.fF.eChan[f] - s.fF.sChan[f], 40);
  for (int c = s.oF.sChan[o]; c <= s.oF.eChan[o]; c++) {
    EXPECT_NEAR(s.oF.pos[c][o], 200, 6) << c;
    EXPECT_NEAR(s.oF.cPos[c][o], 400, 10) << c;  // the lowest channels ring on for a while
  }
  for (int c = s.fF.sChan[f]; c <= s.fF.eChan[f]; c++) EXPECT_NEAR(s.fF.pos[c][f], 400, 10) << c;

  s.frontToSeg();
  int c = (s.oF.sChan[o] + s.oF.eChan[o]) / 2;
  int label = s.seg[c][75];
  EXPECT_GT(label, 0);
  for (int fr = 52; fr < 98; fr++) EXPECT_EQ(s.seg[c][fr], label) << fr;
}

}  // namespace
