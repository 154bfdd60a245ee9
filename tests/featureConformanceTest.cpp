// Correlogram features of the three conformance mixtures against the
// cross-channel and energy files of a separately written implementation
// (data/conformance/expected/{cross,evCross,eng}_cN.64: one line per frame,
// one "%6.4f " value per channel of cross, crossEv and acf[chan][0]).
// Reals are printed to four decimals, so one unit in the last digit is
// allowed; energies are compared relatively; cross values that involve a
// unit more than 90 dB below the loudest unit hold rounding noise and are
// not compared. The expected files change only when the reference results
// are deliberately regenerated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "feature.h"
#include "gammaTone.h"
#include "testUtil.h"

namespace {

featurePara conformancePara() {
  featurePara p;
  p.gtP.lCF = 50.0;     // Hz, lowest centre frequency
  p.gtP.rCF = 8000.0;   // Hz, highest centre frequency
  p.gtP.nChan = 64;     // channels
  p.gtP.sf = 20000;     // samples per second
  p.bP1 = 50.0;         // Hz, lower envelope cut-off
  p.bP2 = 450.0;        // Hz, upper envelope cut-off
  p.bPTs = 20.0;        // Hz, half transition width
  p.theta_p = 0.5;
  return p;
}

// The value as the result writer prints it ("%6.4f").
double printed(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6.4f", v);
  return std::stod(buf);
}

class FeatureConformance : public ::testing::TestWithParam<std::string> {};

TEST_P(FeatureConformance, CrossChannelAndEnergyFilesAgree) {
  const std::string name = GetParam();
  std::vector<double> input = testUtil::readNumbers(testUtil::dataPath("conformance/" + name + ".txt"));
  ASSERT_FALSE(input.empty());
  testUtil::scaleToRms(input, 1000.0);
  const int sigLength = static_cast<int>(input.size());

  const featurePara para = conformancePara();
  gammaToneFilterBank bank(para.gtP);
  bank.sigLength = sigLength;
  for (int chan = 0; chan < bank.numberChannel; ++chan) bank.filtering(input.data(), sigLength, chan);
  feature feat(para);
  feat.computeFeature(&bank, sigLength, 0);

  const auto cross = testUtil::readRows(testUtil::dataPath("conformance/expected/cross_" + name + ".64"));
  const auto evCross = testUtil::readRows(testUtil::dataPath("conformance/expected/evCross_" + name + ".64"));
  const auto eng = testUtil::readRows(testUtil::dataPath("conformance/expected/eng_" + name + ".64"));
  ASSERT_EQ(static_cast<int>(cross.size()), feat.numFrame);
  ASSERT_EQ(static_cast<int>(evCross.size()), feat.numFrame);
  ASSERT_EQ(static_cast<int>(eng.size()), feat.numFrame);

  const int C = feat.numberChannel;
  double loudest = 0.0;
  for (int f = 0; f < feat.numFrame; ++f)
    for (int c = 0; c < C; ++c) loudest = std::max(loudest, feat.corrLgm[f].acf[c][0]);
  const double quiet = loudest * 1e-9;  // 90 dB below the loudest unit

  double maxCross = 0.0, maxEvCross = 0.0, maxEngRel = 0.0;
  int skipped = 0;
  for (int f = 0; f < feat.numFrame; ++f) {
    ASSERT_EQ(static_cast<int>(cross[f].size()), C);
    ASSERT_EQ(static_cast<int>(evCross[f].size()), C);
    ASSERT_EQ(static_cast<int>(eng[f].size()), C);
    const acfFeature& rec = feat.corrLgm[f];
    for (int c = 0; c < C; ++c) {
      const double e = rec.acf[c][0];
      ASSERT_TRUE(std::isfinite(e) && std::isfinite(rec.cross[c]) && std::isfinite(rec.crossEv[c]));
      // Energies: relative, with the print resolution as the floor.
      const double engDiff = std::fabs(printed(e) - eng[f][c]);
      EXPECT_LE(engDiff, 1e-4 + 1e-7 * eng[f][c]) << name << " frame " << f << " chan " << c;
      if (eng[f][c] > 1.0) maxEngRel = std::max(maxEngRel, std::fabs(e - eng[f][c]) / eng[f][c]);

      const bool nearSilent = e < quiet || (c + 1 < C && rec.acf[c + 1][0] < quiet);
      if (nearSilent) {
        ++skipped;
        continue;
      }
      const double dc = std::fabs(printed(rec.cross[c]) - cross[f][c]);
      const double de = std::fabs(printed(rec.crossEv[c]) - evCross[f][c]);
      maxCross = std::max(maxCross, dc);
      maxEvCross = std::max(maxEvCross, de);
      EXPECT_LE(dc, 1e-4 + 1e-9) << name << " cross frame " << f << " chan " << c;
      EXPECT_LE(de, 1e-4 + 1e-9) << name << " evCross frame " << f << " chan " << c;
    }
  }
  std::printf("%s: %d frames, max |cross diff| %.2g, max |evCross diff| %.2g, "
              "max energy rel diff %.2g, %d near-silent units skipped\n",
              name.c_str(), feat.numFrame, maxCross, maxEvCross, maxEngRel, skipped);
}

INSTANTIATE_TEST_SUITE_P(Cases, FeatureConformance, ::testing::Values("c1", "c2", "c3"));

}  // namespace
