// Long recordings: more than 99 pitch contours and more than 2000 onset and
// offset fronts are all kept. The contour table and the front sets start
// with room for 100 contours and 2000 fronts and must grow past that without
// dropping or overwriting anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../fuzz/resultCheck.h"
#include "grouping.h"
#include "pipeline.h"
#include "resultFormats.h"
#include "runUtil.h"

namespace {

// One stretch of a many-talker recording: 15 frames of silence, then twelve
// bursts in which two voices talk at once (harmonic complexes of f0 and
// 1.55 f0, 40 to 60 ms each, 20 ms apart), then silence to a whole frame and
// 3 frames more.
std::vector<double> talkerStretch() {
  std::vector<double> x(3000, 0.0);
  for (int b = 0; b < 12; b++) {
    const double f0 = 90.0 + (b * 37) % 150, f1 = 1.55 * f0;
    const int d = 800 + (b % 3) * 200;
    for (int i = 0; i < d; i++) {
      double v = 0.0;
      for (int k = 1; k <= 6; k++)
        v += (std::sin(2 * M_PI * f0 * k * i / 20000.0 + k) +
              std::sin(2 * M_PI * f1 * k * i / 20000.0 + 2 * k)) / k;
      x.push_back(1000.0 * v * std::sin(M_PI * i / d));
    }
    x.insert(x.end(), 400, 0.0);
  }
  while (x.size() % 200 != 0) x.push_back(0.0);
  x.insert(x.end(), 600, 0.0);
  return x;
}

// A contour as the frames it covers in one stretch: its lags and the units of
// its mask, relative to the stretch's first frame.
struct contourShape {
  int stretch;
  std::vector<int> value;
  std::vector<std::vector<bool>> inMask;
  bool operator<(const contourShape& o) const {
    if (stretch != o.stretch) return stretch < o.stretch;
    if (value != o.value) return value < o.value;
    return inMask < o.inMask;
  }
  bool operator==(const contourShape& o) const {
    return stretch == o.stretch && value == o.value && inMask == o.inMask;
  }
};

// The contours of TGroup cut into stretches of frames frames; a contour that
// reaches over a stretch boundary gets stretch -1.
std::vector<contourShape> shapes(const voicedMask& TGroup, int frames) {
  std::vector<contourShape> out;
  for (int n = 0; n < TGroup.numContour; n++) {
    const pitchContour& P = TGroup.Pitch[n];
    int first = -1, last = -1;
    for (int f = 0; f < TGroup.numFrame; f++)
      if (P.value[f] > 0) {
        if (first < 0) first = f;
        last = f;
      }
    contourShape s;
    s.stretch = first < 0 ? -2 : first / frames;
    if (first >= 0 && last / frames != s.stretch) s.stretch = -1;
    const int base = std::max(s.stretch, 0) * frames;
    for (int f = base; f < base + frames && f < TGroup.numFrame; f++) {
      s.value.push_back(P.value[f]);
      std::vector<bool> m(TGroup.numberChannel);
      if (P.value[f] > 0)
        for (int c = 0; c < TGroup.numberChannel; c++) m[c] = P.mProb[f].value[c] > 0.0;
      s.inMask.push_back(m);
    }
    out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Capacity, ManyTalkersKeepEveryContour) {
  // The features of one stretch, computed through the filterbank.
  const std::vector<double> x = talkerStretch();
  const int n = static_cast<int>(x.size());
  std::unique_ptr<gammaToneFilterBank> AudiPery;
  std::unique_ptr<voicedMask> one;
  initVoicedMask(AudiPery, one);
  ASSERT_EQ(one->readNetDir((runUtil::dataDir() / "conformance" / "net").string()), "");
  const int frames = n / 200;
  one->numFrame = frames;
  one->newPitchPara();
  AudiPery->sigLength = n;
  for (int c = 0; c < one->numberChannel; c++) AudiPery->filtering(x.data(), n, c);
  one->computeFeature(AudiPery.get(), n, 0);
  AudiPery.reset();
  const std::vector<acfFeature> stretchFeatures = one->corrLgm;
  testing::internal::CaptureStdout();
  one->dtmPitchMask();
  testing::internal::GetCapturedStdout();
  const int perStretch = one->numContour;
  const int stretches = 100 / std::max(perStretch, 1) + 1;
  ASSERT_GE(perStretch, 10) << "the stretch should hold many contours";

  // A recording of the same stretch over and over has the features of the
  // stretch over and over; the silence between the repeats keeps their
  // contours apart, so it must have the contours of one stretch in each.
  std::unique_ptr<voicedMask> TGroup(new voicedMask(featureConfig()));
  TGroup->sNet = one->sNet;
  TGroup->mNet = one->mNet;
  TGroup->pNet = one->pNet;
  TGroup->sigLength = n * stretches;
  TGroup->numFrame = frames * stretches;
  TGroup->newPitchPara();
  TGroup->corrLgm.clear();
  for (int s = 0; s < stretches; s++)
    TGroup->corrLgm.insert(TGroup->corrLgm.end(), stretchFeatures.begin(), stretchFeatures.end());
  testing::internal::CaptureStdout();
  TGroup->dtmPitchMask();
  testing::internal::GetCapturedStdout();

  ASSERT_GT(TGroup->numContour, 99);
  EXPECT_EQ(TGroup->numContour, perStretch * stretches);
  std::vector<contourShape> want;
  const std::vector<contourShape> single = shapes(*one, frames);
  for (int s = 0; s < stretches; s++)
    for (contourShape c : single) {
      c.stretch = s;
      want.push_back(c);
    }
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(shapes(*TGroup, frames) == want) << "the contours differ from repeats of one stretch";

  // The result files hold every contour.
  runUtil::scratchDir dir;
  ASSERT_TRUE(SaveMasks((dir.path / "out").string(), *TGroup));
  const maskSet allMasks = buildMasks(*TGroup);
  ASSERT_EQ(static_cast<int>(allMasks.size()), TGroup->numContour);
  ASSERT_TRUE(SaveMasks((dir.path / "out").string(), *TGroup, allMasks));
  long K = 0;
  EXPECT_EQ(resultCheck::checkResults(dir.path, "out", TGroup->numFrame, "", "", "", &K), "");
  EXPECT_EQ(K, TGroup->numContour);
}

TEST(Capacity, LongPulseTrainKeepsEveryFront) {
  // 2100 intensity pulses of 4 to 7 intensity samples (10 to 17.5 ms), 3 to 6
  // samples apart, in every channel at once: each gives one onset front and
  // one offset front across all 64 channels, and one segment.
  const int pulses = 2100;
  std::vector<int> onset, offset;  // first sample of each pulse, first sample after it
  int p0 = 40;
  for (int p = 0; p < pulses; p++) {
    const int on = 4 + p % 4, off = 3 + (p * 7) % 4;
    onset.push_back(p0);
    offset.push_back(p0 + on);
    p0 += on + off;
  }
  const int nSample = p0 + 40;

  std::unique_ptr<segment> TSeg;
  std::unique_ptr<mScaleInten> scaleInten;
  segScale sScale;
  initOnOff(TSeg, scaleInten, sScale);
  scaleInten->nSample = nSample;
  scaleInten->newAmpScale();
  // The same intensities (dB) at every time scale: 40 in a pulse, 0 between.
  for (std::vector<double>& row : scaleInten->ampScale)
    for (int p = 0; p < pulses; p++)
      std::fill(row.begin() + onset[p], row.begin() + offset[p], 40.0);
  TSeg->nSample = nSample;
  TSeg->newSegPara();
  TSeg->ofFront(scaleInten.get(), sScale);
  TSeg->frontToSeg();

  // The derivative peaks one sample before the intensity rises or falls.
  ASSERT_EQ(TSeg->oF.nF, pulses);
  ASSERT_EQ(TSeg->fF.nF, pulses);
  int wrongOnsets = 0, wrongOffsets = 0;
  for (int j = 0; j < pulses; j++) {
    bool ok = TSeg->oF.sChan[j] == 0 && TSeg->oF.eChan[j] == 63;
    for (int c = 0; ok && c < 64; c++)
      ok = TSeg->oF.pos[c][j] == onset[j] - 1 && TSeg->oF.cPos[c][j] == offset[j] - 1;
    wrongOnsets += ok ? 0 : 1;
    ok = TSeg->fF.sChan[j] == 0 && TSeg->fF.eChan[j] == 63;
    for (int c = 0; ok && c < 64; c++)
      ok = TSeg->fF.pos[c][j] == offset[j] - 1 && TSeg->fF.cPos[c][j] == onset[j] - 1;
    wrongOffsets += ok ? 0 : 1;
  }
  EXPECT_EQ(wrongOnsets, 0);
  EXPECT_EQ(wrongOffsets, 0);

  std::set<int> labels;
  for (const std::vector<int>& row : TSeg->seg)
    for (int v : row)
      if (v != 0) labels.insert(v);
  EXPECT_EQ(static_cast<int>(labels.size()), pulses);
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(*labels.begin(), 1);
  EXPECT_EQ(*labels.rbegin(), pulses);
}

}  // namespace
