// Networks, weight files, unit probabilities, the contour table and the
// mask-to-pitch estimators.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lanes.h"
#include "pitchFixture.h"

namespace fs = std::filesystem;
using pitchFixture::make;

namespace {

const int sRecord = 41, mRecord = 95, pRecord = 31;  // floats per record

// Writes three weight files for 64 channels whose k-th float is k.
void writeSequential(const std::string& dir) {
  auto seq = [](int n) {
    std::vector<float> w(n);
    for (int k = 0; k < n; k++) w[k] = static_cast<float>(k);
    return w;
  };
  pitchFixture::writeFloats(dir + "/MLP1.64.dat", seq(64 * sRecord));
  pitchFixture::writeFloats(dir + "/MLP2.64.dat", seq(64 * mRecord));
  pitchFixture::writeFloats(dir + "/MLP3.64.dat", seq(pRecord));
}

}  // namespace

// ---------------------------------------------------------------------------
// Weight files

TEST(pitchNetFile, RecordLayoutIsInputRowsThenHiddenBiasThenOutputWeights) {
  pitchFixture::tempDir dir;
  writeSequential(dir.str());
  auto v = make(1);
  ASSERT_EQ(v->readNetDir(dir.str()), "");
  for (int c : {0, 1, 63}) {
    const pitchSUnitNet& s = v->sNet[c];
    EXPECT_EQ(s.IW[0][0], c * sRecord);
    EXPECT_EQ(s.IW[0][4], c * sRecord + 4);
    EXPECT_EQ(s.IW[5][4], c * sRecord + 29);
    EXPECT_EQ(s.b1[0], c * sRecord + 30);
    EXPECT_EQ(s.LW[0], c * sRecord + 35);
    EXPECT_EQ(s.b2, c * sRecord + 40);
    const pitchMUnitNet& m = v->mNet[c];
    EXPECT_EQ(m.IW[0][1], c * mRecord + 1);
    EXPECT_EQ(m.IW[44][1], c * mRecord + 89);
    EXPECT_EQ(m.b1[1], c * mRecord + 91);
    EXPECT_EQ(m.LW[1], c * mRecord + 93);
    EXPECT_EQ(m.b2, c * mRecord + 94);
  }
  EXPECT_EQ(v->pNet.IW[3][4], 19);
  EXPECT_EQ(v->pNet.b1[0], 20);
  EXPECT_EQ(v->pNet.LW[4], 29);
  EXPECT_EQ(v->pNet.b2, 30);
}

TEST(pitchNetFile, WrittenFilesReadBackUnchanged) {
  pitchFixture::tempDir dir;
  auto a = make(1);
  for (int c = 0; c < 64; c++) {
    a->sNet[c].IW[2][3] = 0.25f * c;
    a->sNet[c].b2 = -1.5f;
    a->mNet[c].IW[40][1] = 3.0f + c;
    a->mNet[c].LW[0] = 0.125f;
  }
  a->pNet.IW[1][2] = 7.5f;
  a->pNet.b2 = -0.0625f;
  ASSERT_EQ(a->writeNetDir(dir.str()), "");
  EXPECT_EQ(fs::file_size(dir.path / "MLP1.64.dat"), 10496u);
  EXPECT_EQ(fs::file_size(dir.path / "MLP2.64.dat"), 24320u);
  EXPECT_EQ(fs::file_size(dir.path / "MLP3.64.dat"), 124u);
  auto b = make(1);
  ASSERT_EQ(b->readNetDir(dir.str()), "");
  EXPECT_EQ(0, std::memcmp(a->sNet.data(), b->sNet.data(), 64 * sizeof(pitchSUnitNet)));
  EXPECT_EQ(0, std::memcmp(a->mNet.data(), b->mNet.data(), 64 * sizeof(pitchMUnitNet)));
  EXPECT_EQ(0, std::memcmp(&a->pNet, &b->pNet, sizeof(maskPitchNet)));
}

TEST(pitchNetFile, BadFilesAreRejectedWithTheirNameAndTheExpectedSize) {
  struct bad {
    int file;          // 0, 1, 2: MLP1, MLP2, MLP3
    const char* kind;  // missing, short, long, nan, inf
    const char* says;  // part of the message
  };
  const bad cases[] = {
      {0, "missing", "cannot open weight file"}, {1, "missing", "cannot open weight file"},
      {2, "missing", "cannot open weight file"}, {0, "short", "expected 10496 (64 records of 164"},
      {1, "short", "expected 24320 (64 records of 380"}, {2, "short", "expected 124 (1 record of 124"},
      {0, "long", "holds 10500 bytes"},          {2, "long", "holds 128 bytes"},
      {1, "nan", "non-finite weight at byte 400"}, {2, "inf", "non-finite weight at byte 40"},
  };
  const char* names[3] = {"MLP1.64.dat", "MLP2.64.dat", "MLP3.64.dat"};
  const int sizes[3] = {64 * sRecord, 64 * mRecord, pRecord};
  for (const bad& c : cases) {
    SCOPED_TRACE(std::string(names[c.file]) + " " + c.kind);
    pitchFixture::tempDir dir;
    writeSequential(dir.str());
    const std::string path = dir.str() + "/" + names[c.file];
    std::vector<float> w(sizes[c.file], 0.5f);
    const std::string kind = c.kind;
    if (kind == "missing") fs::remove(path);
    if (kind == "short") w.pop_back();
    if (kind == "long") w.push_back(1.0f);
    const int at = c.file == 2 ? 10 : 100;
    if (kind == "nan") w[at] = std::nanf("");
    if (kind == "inf") w[at] = INFINITY;
    if (kind != "missing") pitchFixture::writeFloats(path, w);

    auto v = make(1);
    v->sNet[5].b2 = 9.0f;
    const std::string msg = v->readNetDir(dir.str());
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_NE(msg.find("expected"), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos);
    EXPECT_EQ(v->sNet[5].b2, 9.0f) << "networks must stay as they were";
  }
}

TEST(pitchNetFile, AllThreeFilesComeFromOneFolder) {
  // The first folder holding any of the files decides; the networks are
  // never mixed from two sets.
  pitchFixture::tempDir none, partial, onlyThird, whole;
  writeSequential(partial.str());
  std::filesystem::remove(partial.path / "MLP3.64.dat");
  writeSequential(onlyThird.str());
  std::filesystem::remove(onlyThird.path / "MLP1.64.dat");
  std::filesystem::remove(onlyThird.path / "MLP2.64.dat");
  writeSequential(whole.str());
  const std::string n = none.str() + "/", p = partial.str() + "/", t = onlyThird.str() + "/",
                    w = whole.str() + "/";
  struct {
    std::vector<std::string> folders;
    std::string error;  // "" when the files load
  } cases[] = {
      {{n, w}, ""},
      {{w, p}, ""},
      {{p, w}, "weight folder " + p + " holds MLP1.64.dat and MLP2.64.dat but not MLP3.64.dat"},
      {{n, t, w}, "weight folder " + t + " holds MLP3.64.dat but not MLP1.64.dat and MLP2.64.dat"},
  };
  for (const auto& c : cases) {
    voicedMask v(pitchFixture::para());
    v.sNet[1].IW[0][0] = -1.0f;
    EXPECT_EQ(v.readNetFolders(c.folders), c.error) << c.folders[0];
    // Loaded networks replace the old ones; a refused folder changes nothing.
    EXPECT_EQ(v.sNet[1].IW[0][0], c.error.empty() ? sRecord : -1.0f) << c.folders[0];
  }
  // No folder holds any file: every place looked in is named.
  voicedMask v(pitchFixture::para());
  const std::string e = v.readNetFolders({n, n + "x/"});
  EXPECT_EQ(e.rfind("cannot open weight file " + n + "MLP1.64.dat nor " + n + "x/MLP1.64.dat", 0),
            0u)
      << e;
}

TEST(pitchNetFile, ConstructionLooksBelowTheWorkingDirectory) {
  const fs::path here = fs::current_path();
  pitchFixture::tempDir withNets, empty;
  fs::create_directory(withNets.path / "net");
  writeSequential((withNets.path / "net").string());

  fs::current_path(withNets.path);
  voicedMask loaded(pitchFixture::para());
  fs::current_path(empty.path);
  voicedMask missing(pitchFixture::para());
  fs::current_path(here);

  EXPECT_EQ(loaded.netError, "");
  EXPECT_EQ(loaded.sNet[1].IW[0][0], sRecord);
  EXPECT_EQ(loaded.pNet.b2, 30);
  // Without net/ below the working directory, the networks come from
  // share/velmor/net beside the program's folder: the build tree links the
  // source tree's there, an installed tree holds its own.
  const fs::path beside =
      fs::read_symlink("/proc/self/exe").parent_path() / ".." / "share" / "velmor" / "net";
  if (fs::exists(beside / "MLP1.64.dat")) {
    EXPECT_EQ(missing.netError, "");
  } else {
    EXPECT_NE(missing.netError.find("cannot open weight file net//MLP1.64.dat"), std::string::npos)
        << missing.netError;
  }
}

// ---------------------------------------------------------------------------
// Single-unit inputs and probabilities

TEST(pitchSingleUnit, InputsFromAutocorrelationsAndHarmonicNumbers) {
  auto v = make(2);
  acfFeature& A = v->corrLgm[1];
  A.acf[3][0] = 4;
  A.acf[3][50] = 2;
  A.acfEv[3][0] = 8;
  A.acfEv[3][50] = -2;
  struct row {
    int delay;
    double zc, zcEv;
    int h, he;
    double in2, in3, in4, in5;
  };
  // q = (delay + 1) / zc / 2 up to the 1e-10 guard on zc.
  const row rows[] = {
      {50, 10, 10, 3, 3, 0.45, 0.45, 0.15, 0.3},    // q = 2.55 rounds up
      {48, 10, 10, 2, 2, 0.45, 0.45, 0.1, 0.2},     // q = 2.45 rounds down
      {49, 10, 10, 2, 2, 0.5, 0.5, 0.1, 0.2},       // q just below 2.5 because of the guard
      {50, 600, 600, 0, 0, 0.0425, 0.0425, 2, 0},   // no crossing: h = 0, substitute 2; he = 0 gives 0
      {50, 1, 2, 25, 13, 0.5, 0.25, 1, 1},          // limited to 1
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.delay * 1000 + r.zc);
    A.zc[3] = r.zc;
    A.zcEv[3] = r.zcEv;
    double in[6];
    int h = -1, he = -1;
    v->singleUnitInput(1, 3, r.delay, in, &h, &he);
    const double expect0 = r.delay == 50 ? 0.5 : 0.0, expect1 = r.delay == 50 ? -0.25 : 0.0;
    EXPECT_DOUBLE_EQ(in[0], expect0);
    EXPECT_DOUBLE_EQ(in[1], expect1);
    EXPECT_EQ(h, r.h);
    EXPECT_EQ(he, r.he);
    EXPECT_NEAR(in[2], r.in2, 1e-8);
    EXPECT_NEAR(in[3], r.in3, 1e-8);
    EXPECT_DOUBLE_EQ(in[4], r.in4);
    EXPECT_DOUBLE_EQ(in[5], r.in5);
  }
}

TEST(pitchSingleUnit, DigitalSilenceGivesZeroRatiosAndAFiniteProbability) {
  auto v = make(2);
  acfFeature& A = v->corrLgm[0];
  for (int c = 0; c < 64; c++) {
    std::fill(A.acf[c].begin(), A.acf[c].end(), 0.0);
    std::fill(A.acfEv[c].begin(), A.acfEv[c].end(), 0.0);
    A.zc[c] = A.zcEv[c] = 600;
  }
  for (int c = 0; c < 64; c++) {
    v->sNet[c].IW[0][0] = 1;
    v->sNet[c].IW[1][1] = 1;
    v->sNet[c].LW[0] = v->sNet[c].LW[1] = 1;
  }
  double in[6];
  v->singleUnitInput(0, 7, 120, in);
  EXPECT_EQ(in[0], 0.0);
  EXPECT_EQ(in[1], 0.0);
  for (int delay : {0, 1, 120, 299}) {
    v->singleUnitProb(0, 7, delay);
    EXPECT_TRUE(std::isfinite(v->Prob[0].sProb[7][delay]));
  }
}

TEST(pitchSingleUnit, ProbabilityIsTheChannelNetworkOnItsInputs) {
  auto v = make(1);
  v->corrLgm[0].acf[9][100] = 0.6;
  v->corrLgm[0].acfEv[9][100] = 0.2;
  pitchSUnitNet& n = v->sNet[9];
  n.IW[0][0] = 2.0f;  // hidden 0 from input 0
  n.IW[1][1] = -1.0f;  // hidden 1 from input 1
  n.b1[1] = 0.5f;
  n.LW[0] = 1.5f;
  n.LW[1] = 0.75f;
  n.b2 = -0.25f;
  v->singleUnitProb(0, 9, 100);
  const double expect = std::tanh(-0.25 + 1.5 * std::tanh(2.0 * 0.6) + 0.75 * std::tanh(0.5 - 0.2));
  EXPECT_NEAR(v->Prob[0].sProb[9][100], expect, 1e-12);
  EXPECT_EQ(v->Prob[0].sProb[8][100], -2.0) << "other units stay not computed";
}

TEST(pitchSingleUnit, PitchProbComputesOnlyWhatIsMissing) {
  auto v = make(1);
  v->sNet[0].b2 = 0.5f;  // any computed value is tanh(0.5)
  v->Prob[0].sProb[4][60] = 0.125;
  v->pitchProb(0, 60);
  EXPECT_EQ(v->Prob[0].sProb[4][60], 0.125);
  EXPECT_NEAR(v->Prob[0].sProb[0][60], std::tanh(0.5), 1e-7);
  for (int c = 0; c < 64; c++) EXPECT_GE(v->Prob[0].sProb[c][60], -1.0) << c;
  EXPECT_EQ(v->Prob[0].sProb[0][61], -2.0);
}

namespace {

// A reproducible sequence of doubles in [0, 1).
struct sequence {
  unsigned long long x;
  explicit sequence(unsigned long long seed) : x(seed) {}
  double next() {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
  }
  double between(double a, double b) { return a + (b - a) * next(); }
};

// An estimator of nFrames frames with varied features and single-unit
// networks: unit energies (some 0, i.e. digital silence), autocorrelations,
// and zero-crossing spacings from no crossing (600) to below one sample.
std::unique_ptr<voicedMask> variedEstimator(int nFrames, unsigned long long seed) {
  auto v = make(nFrames);
  sequence r(seed);
  const double spacings[] = {600, 10, 12.5, 3.3, 1.7, 0.8, 25, 7};
  for (int f = 0; f < nFrames; f++) {
    acfFeature& A = v->corrLgm[f];
    for (int c = 0; c < 64; c++) {
      for (int lag = 0; lag < v->max_delay; lag++) {
        A.acf[c][lag] = r.between(-1, 1);
        A.acfEv[c][lag] = r.between(-1, 1);
      }
      A.acf[c][0] = (c + f) % 9 == 0 ? 0.0 : r.between(1, 50);
      A.acfEv[c][0] = (c + f) % 7 == 0 ? 0.0 : r.between(1, 50);
      A.zc[c] = spacings[(c + 3 * f) % 8];
      A.zcEv[c] = spacings[(5 * c + f) % 8];
    }
  }
  for (pitchSUnitNet& n : v->sNet) {
    for (auto& row : n.IW)
      for (float& w : row) w = static_cast<float>(r.between(-3, 3));
    for (int h = 0; h < 5; h++) {
      n.b1[h] = static_cast<float>(r.between(-1, 1));
      n.LW[h] = static_cast<float>(r.between(-2, 2));
    }
    n.b2 = static_cast<float>(r.between(-0.5, 0.5));
  }
  return v;
}

}  // namespace

TEST(pitchSingleUnit, PrecomputedValuesAreThoseOfSingleEvaluations) {
  // In every vector width (two lanes, four, and four in 512-bit registers,
  // width 8, where the processor has them) and both table layouts (every
  // lag, or lag 0 and the searched lags as the program keeps them); the
  // given value splits a unit's lags into blocks that are not runs of
  // neighbours, and the lag range ends in a part block.
  for (int width : {8, 4, 2})
    for (bool compact : {false, true}) {
      lanes::setWidth(width == 2 ? 2 : 4);
      lanes::setUse512(width == 8);
      auto all = variedEstimator(3, 7);
      auto one = variedEstimator(3, 7);
      if (compact) {
        all->newCompactTable(all->min_pitch, all->max_pitch);
        one->newCompactTable(one->min_pitch, one->max_pitch);
      }
      all->Prob[1].sProb[5][120] = 0.375;  // given values are kept
      EXPECT_FALSE(all->singleUnitsReady());
      all->computeSingleUnitProbs();
      EXPECT_TRUE(all->singleUnitsReady());
      for (int f = 0; f < 3; f++)
        for (int c = 0; c < 64; c++)
          for (int lag = 0; lag < all->max_delay; lag++) {
            const double got = all->Prob[f].sProb[c][lag];
            if (f == 1 && c == 5 && lag == 120) {
              EXPECT_EQ(got, 0.375);
            } else if (lag == 0 || (lag >= all->min_pitch && lag <= all->max_pitch)) {
              // Both ways store the network's double as it is.
              double in[sUnitInputs];
              one->singleUnitInput(f, c, lag, in);
              const double want = netOutput(one->sNet[c], in);
              one->singleUnitProb(f, c, lag);
              const double alone = one->Prob[f].sProb[c][lag];
              ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                  << "width " << width << " frame " << f << " channel " << c << " lag " << lag
                  << ": " << got << " " << want;
              ASSERT_EQ(std::memcmp(&alone, &want, sizeof got), 0)
                  << "frame " << f << " channel " << c << " lag " << lag << ": " << alone << " "
                  << want;
            } else if (compact) {
              ASSERT_TRUE(std::isnan(got)) << "lag " << lag << " is not kept";
            } else {
              ASSERT_EQ(got, -2.0) << "lag " << lag << " is left for later";
            }
          }
      all->newPitchPara();
      EXPECT_FALSE(all->singleUnitsReady());
    }
  lanes::setWidth(4);
  lanes::setUse512(true);
}

TEST(pitchSingleUnit, BlockValuesAreTheNetworkOnTheInputsBitForBit) {
  // Lag sets that fill a block, part of one, several, or are not
  // neighbours; every unit of a frame with its silent units, in every
  // vector width (8: four lanes in 512-bit registers).
  auto v = variedEstimator(2, 11);
  std::vector<std::vector<int>> lagSets = {{1}, {299, 3, 150}};
  for (int n : {45, 64, 130}) {
    std::vector<int> run;
    for (int k = 0; k < n; k++) run.push_back(v->min_pitch + k);
    lagSets.push_back(run);
  }
  std::vector<int> spread;
  for (int lag = 2; lag < v->max_delay; lag += 3) spread.push_back(lag);
  lagSets.push_back(spread);
  for (int width : {8, 4, 2}) {
    lanes::setWidth(width == 2 ? 2 : 4);
    lanes::setUse512(width == 8);
    for (const std::vector<int>& lags : lagSets)
      for (int f = 0; f < 2; f++)
        for (int c = 0; c < 64; c++) {
          std::vector<double> got(lags.size());
          v->singleUnitValues(f, c, lags.data(), static_cast<int>(lags.size()), got.data());
          for (std::size_t k = 0; k < lags.size(); k++) {
            double in[sUnitInputs];
            v->singleUnitInput(f, c, lags[k], in);
            const double want = netOutput(v->sNet[c], in);
            ASSERT_EQ(std::memcmp(&got[k], &want, sizeof want), 0)
                << "width " << width << " frame " << f << " channel " << c << " lag " << lags[k]
                << " of " << lags.size() << ": " << got[k] << " " << want;
          }
        }
  }
  lanes::setWidth(4);
  lanes::setUse512(true);
}

TEST(pitchSingleUnit, UnitsWhoseFeaturesAreReleasedGiveNoNumber) {
  auto v = variedEstimator(1, 3);
  v->corrLgm[0].acf[4].resize(1);
  std::vector<std::vector<double>>().swap(v->corrLgm[0].acfEv);
  v->singleUnitProb(0, 4, 100);
  v->singleUnitProbs(0, 9, 50, 60);
  EXPECT_TRUE(std::isnan(v->Prob[0].sProb[4][100]));
  for (int lag = 50; lag <= 60; lag++) EXPECT_TRUE(std::isnan(v->Prob[0].sProb[9][lag])) << lag;
}

// ---------------------------------------------------------------------------
// Multi-unit inputs

namespace {

// Every single-unit value is a code of its frame, channel and lag.
double code(int f, int ch, int lag) { return f + ch / 100.0 + lag / 100000.0; }

std::unique_ptr<voicedMask> codedEstimator(int nFrames) {
  auto v = make(nFrames);
  for (int f = 0; f < nFrames; f++)
    for (int ch = 0; ch < 64; ch++)
      for (int lag = 0; lag < v->max_delay; lag++) v->Prob[f].sProb[ch][lag] = code(f, ch, lag);
  return v;
}

// Grid cell of frame offset df (-2..2) and channel offset dc (-4..4).
double cell(const double* in, int df, int dc) { return in[9 * (df + 2) + dc + 4]; }

}  // namespace

TEST(pitchMultiUnit, GridOfFiveFramesByNineChannelsAtTheContourLags) {
  auto v = codedEstimator(12);
  pitchFixture::setContour(*v, 0, 0, 11, 100, 0.5, 0, 63);
  for (int f = 0; f < 12; f++) v->Pitch[0].value[f] = 100 + f;
  double in[45];
  v->multiUnitInput(5, 20, 0, in);
  for (int df = -2; df <= 2; df++)
    for (int dc = -4; dc <= 4; dc++)
      EXPECT_DOUBLE_EQ(cell(in, df, dc), code(5 + df, 20 + dc, 105 + df)) << df << " " << dc;
}

TEST(pitchMultiUnit, RecordingEdgesLeaveZeros) {
  auto v = codedEstimator(12);
  pitchFixture::setContour(*v, 0, 0, 11, 100, 0.5, 0, 63);
  double in[45];
  v->multiUnitInput(0, 0, 0, in);  // first frame, lowest channel
  for (int df = -2; df <= 2; df++)
    for (int dc = -4; dc <= 4; dc++) {
      const bool outside = df < 0 || dc < 0;
      EXPECT_DOUBLE_EQ(cell(in, df, dc), outside ? 0.0 : code(df, dc, 100)) << df << " " << dc;
    }
  v->multiUnitInput(11, 63, 0, in);  // last frame, top channel
  for (int df = -2; df <= 2; df++)
    for (int dc = -4; dc <= 4; dc++) {
      const bool outside = df > 0 || dc > 0;
      EXPECT_DOUBLE_EQ(cell(in, df, dc), outside ? 0.0 : code(11 + df, 63 + dc, 100)) << df << dc;
    }
}

TEST(pitchMultiUnit, RowsOutsideTheContourRepeatTheEndRow) {
  auto v = codedEstimator(12);
  pitchFixture::setContour(*v, 0, 4, 7, 100, 0.5, 0, 63);
  double in[45];
  v->multiUnitInput(4, 30, 0, in);  // first frame of the contour
  for (int dc = -4; dc <= 4; dc++) {
    EXPECT_DOUBLE_EQ(cell(in, -2, dc), code(4, 30 + dc, 100));
    EXPECT_DOUBLE_EQ(cell(in, -1, dc), code(4, 30 + dc, 100));
    EXPECT_DOUBLE_EQ(cell(in, 2, dc), code(6, 30 + dc, 100));
  }
  v->multiUnitInput(7, 30, 0, in);  // last frame
  for (int dc = -4; dc <= 4; dc++) {
    EXPECT_DOUBLE_EQ(cell(in, 1, dc), code(7, 30 + dc, 100));
    EXPECT_DOUBLE_EQ(cell(in, 2, dc), code(7, 30 + dc, 100));
    EXPECT_DOUBLE_EQ(cell(in, -2, dc), code(5, 30 + dc, 100));
  }
}

TEST(pitchMultiUnit, GivenUpUnitsAndUnvoicedNeighbours) {
  auto v = codedEstimator(12);
  pitchFixture::setContour(*v, 0, 2, 9, 100, 0.5, 0, 63);
  pitchContour& C = v->Pitch[0];
  C.mProb[5].value[31] = -1;   // own frame: only this unit drops out
  C.mProb[4].value[30] = -1;   // neighbour frame, centre channel: whole row
  C.mProb[6].value[33] = -1;   // neighbour frame, other channel: no effect
  C.value[7] = 0;              // neighbour without pitch: values at lag 0
  C.mProb[7].value.assign(64, 0.0);
  double in[45];
  v->multiUnitInput(5, 30, 0, in);
  for (int dc = -4; dc <= 4; dc++) {
    EXPECT_DOUBLE_EQ(cell(in, 0, dc), dc == 1 ? 0.0 : code(5, 30 + dc, 100));
    EXPECT_DOUBLE_EQ(cell(in, -1, dc), 0.0);
    EXPECT_DOUBLE_EQ(cell(in, -2, dc), code(3, 30 + dc, 100));
    EXPECT_DOUBLE_EQ(cell(in, 1, dc), code(6, 30 + dc, 100));
    EXPECT_DOUBLE_EQ(cell(in, 2, dc), code(7, 30 + dc, 0));
  }
}

TEST(pitchMultiUnit, ProbabilityIsTheChannelNetworkOnTheGrid) {
  auto v = codedEstimator(12);
  pitchFixture::setContour(*v, 0, 0, 11, 100, 0.5, 0, 63);
  v->mNet[20].IW[22][0] = 0.5f;  // centre cell
  v->mNet[20].IW[0][1] = -0.25f; // oldest frame, lowest channel
  v->mNet[20].LW[0] = 1;
  v->mNet[20].LW[1] = 2;
  v->mNet[20].b2 = 0.125f;
  const double expect = std::tanh(0.125 + std::tanh(0.5 * code(5, 20, 100)) +
                                  2 * std::tanh(-0.25 * code(3, 16, 100)));
  EXPECT_NEAR(v->multiUnitProb(5, 20, 0), expect, 1e-12);
}

namespace {

// The 45 inputs as the grid is defined, cell by cell.
void referenceInput(voicedMask& v, int frame, int chan, int nCon, double* input) {
  const pitchContour& C = v.Pitch[nCon];
  auto at = [&](int fm, int ch) -> double& { return input[9 * (fm - frame + 2) + (ch - chan + 4)]; };
  for (int k = 0; k < 45; k++) input[k] = 0;
  for (int ch = chan - 4; ch <= chan + 4; ch++)
    if (ch >= 0 && ch < 64)
      at(frame, ch) = C.mProb[frame].value[ch] < -0.99 ? 0.0 : v.getProb(frame, ch, C.value[frame]);
  for (int side = -1; side <= 1; side += 2)
    for (int fm = frame + side; fm != frame + 3 * side; fm += side) {
      if (fm < 0 || fm >= v.numFrame) continue;
      for (int ch = chan - 4; ch <= chan + 4; ch++) {
        if (ch < 0 || ch >= 64) continue;
        if (side < 0 ? fm < C.sFrame : fm > C.eFrame)
          at(fm, ch) = at(fm - side, ch);
        else if (C.mProb[fm].value[chan] < -0.99)
          at(fm, ch) = 0;
        else
          at(fm, ch) = v.getProb(fm, ch, C.value[fm]);
      }
    }
}

// A contour over frames s..e of 12 with random lags (some 0) and mask values,
// among them units given up (-1) and values just below and above -0.99.
void randomContour(voicedMask& v, sequence& r, int s, int e) {
  pitchFixture::setContour(v, 0, s, e, 100, 0.5, 0, 63);
  pitchContour& C = v.Pitch[0];
  const double marks[] = {-1.0, -0.995, -0.985, 0.0, 0.25, 0.9};
  for (int f = 0; f < 12; f++) {
    C.value[f] = r.next() < 0.2 ? 0 : 50 + static_cast<int>(r.next() * 236);
    for (int c = 0; c < 64; c++) C.mProb[f].value[c] = marks[static_cast<int>(r.next() * 6)];
  }
}

}  // namespace

TEST(pitchMultiUnit, InputsOfRandomContoursFollowTheGrid) {
  auto v = codedEstimator(12);
  sequence r(11);
  for (int trial = 0; trial < 40; trial++) {
    const int s = static_cast<int>(r.next() * 12), e = s + static_cast<int>(r.next() * (12 - s));
    randomContour(*v, r, s, e);
    for (int f = 0; f < 12; f++)
      for (int c = 0; c < 64; c++) {
        double got[45], want[45];
        v->multiUnitInput(f, c, 0, got);
        referenceInput(*v, f, c, 0, want);
        ASSERT_EQ(std::vector<double>(got, got + 45), std::vector<double>(want, want + 45))
            << "trial " << trial << " range " << s << ".." << e << " frame " << f << " channel " << c;
      }
  }
}

TEST(pitchMultiUnit, RowsAreRewrittenChannelByChannel) {
  // Outputs of about tanh(3 tanh(4 x) - 0.5), x the unit's own value, fall
  // below -0.99 for x near -1, so new values themselves give units up for
  // the channels and frames computed after them; the network also reads the
  // centre of the frame before and the channel two below.
  auto a = make(12);
  sequence r(5);
  for (int f = 0; f < 12; f++)
    for (int c = 0; c < 64; c++)
      for (int lag = 0; lag < a->max_delay; lag++) a->Prob[f].sProb[c][lag] = r.between(-1, 1);
  for (pitchMUnitNet& n : a->mNet) {
    n.IW[22][0] = 4;
    n.IW[13][1] = 1;  // the row before, centre channel
    n.IW[20][1] = 1;  // two channels down
    n.LW[0] = 3;
    n.LW[1] = 0.5f;
    n.b2 = -0.5f;
  }
  for (int trial = 0; trial < 20; trial++) {
    randomContour(*a, r, 1, 10);
    pitchContour want = a->Pitch[0];
    std::vector<double> keep(64);
    for (double& k : keep) k = r.between(-1, 1);
    const bool keeping = trial % 2 == 1;
    for (int f = 1; f <= 10; f++) {
      // Channel by channel, each value stored before the next is computed.
      std::swap(a->Pitch[0], want);
      for (int c = 0; c < 64; c++) {
        const double x = a->multiUnitProb(f, c, 0);
        a->Pitch[0].mProb[f].value[c] = keeping && keep[c] <= 0 ? 0.0 : x;
      }
      std::swap(a->Pitch[0], want);
      a->multiUnitRow(f, 0, keeping ? keep.data() : nullptr);
      ASSERT_EQ(a->Pitch[0].mProb[f].value, want.mProb[f].value) << "trial " << trial << " frame " << f;
    }
  }
}

TEST(pitchMultiUnit, RememberedOutputsAreThoseOfTheirInputs) {
  // Contours with few lags and mask values, so that the same unit meets many
  // patterns that differ in one part only.
  auto v = make(12);
  sequence r(9);
  for (int f = 0; f < 12; f++)
    for (int c = 0; c < 64; c++)
      for (int lag = 0; lag < v->max_delay; lag++) v->Prob[f].sProb[c][lag] = r.between(-1, 1);
  for (pitchMUnitNet& n : v->mNet) {
    for (auto& row : n.IW)
      for (float& w : row) w = static_cast<float>(r.between(-1, 1));
    n.LW[0] = 1;
    n.LW[1] = -0.5f;
  }
  const int lags[] = {0, 100, 101};
  const double marks[] = {-1.0, 0.5};
  v->muMemo.start(12, 64);
  for (int trial = 0; trial < 60; trial++) {
    const int s = static_cast<int>(r.next() * 12), e = s + static_cast<int>(r.next() * (12 - s));
    pitchFixture::setContour(*v, 0, s, e, 100, 0.5, 0, 63);
    pitchContour& C = v->Pitch[0];
    for (int f = 0; f < 12; f++) {
      C.value[f] = lags[static_cast<int>(r.next() * 3)];
      for (int c = 0; c < 64; c++) C.mProb[f].value[c] = marks[r.next() < 0.15 ? 0 : 1];
    }
    for (int f = 0; f < 12; f++)
      for (int c = 0; c < 64; c++) {
        double in[45];
        referenceInput(*v, f, c, 0, in);
        const double want = netOutput(v->mNet[c], in);
        for (int pass = 0; pass < 2; pass++)
          ASSERT_EQ(v->multiUnitProb(f, c, 0), want) << "trial " << trial << " frame " << f << " channel " << c;
      }
  }
  v->muMemo.stop();
}

// ---------------------------------------------------------------------------
// Contour table

TEST(pitchContourTable, RemovingAContourShiftsTheLaterOnesDown) {
  auto v = make(20);
  pitchFixture::setContour(*v, 0, 2, 6, 100, 0.3);
  pitchFixture::setContour(*v, 1, 5, 9, 120, 0.4);
  pitchFixture::setContour(*v, 2, 12, 15, 140, 0.6);
  v->numContour = 3;
  v->removeContour(0);
  ASSERT_EQ(v->numContour, 2);
  EXPECT_EQ(v->Pitch[0].sFrame, 5);
  EXPECT_EQ(v->Pitch[0].eFrame, 9);
  EXPECT_EQ(v->Pitch[1].sFrame, 12);
  for (int f = 0; f < 20; f++) {
    EXPECT_EQ(v->Pitch[0].value[f], f >= 5 && f <= 9 ? 120 : 0) << f;
    EXPECT_EQ(v->Pitch[1].value[f], f >= 12 && f <= 15 ? 140 : 0) << f;
    EXPECT_EQ(v->Pitch[2].value[f], f >= 12 && f <= 15 ? 140 : 0) << "scratch keeps old 2";
    // Frames where the moved contour has no pitch carry no mask.
    const double expect0 = f >= 5 && f <= 9 ? 0.4 : 0.0;
    EXPECT_EQ(v->Pitch[0].mProb[f].value[3], expect0) << f;
  }
  v->removeContour(1);  // the last one
  EXPECT_EQ(v->numContour, 1);
  EXPECT_EQ(v->Pitch[0].value[6], 120);
  EXPECT_EQ(v->Pitch[1].value[13], 140);
}

TEST(pitchContourTable, MaskTrackStoresOnlyTheFramesWritten) {
  maskTrack t;
  t.assign(50, 64);
  const maskTrack& r = t;
  EXPECT_EQ(r.size(), 50);
  EXPECT_EQ(r.first(), r.end());
  EXPECT_EQ(r[49].value, std::vector<double>(64, 0.0));  // reads do not store
  EXPECT_EQ(r.first(), r.end());

  t[20].value[3] = 0.5;
  double* kept = &t[20].value[3];
  t[25].value[0] = -1;  // widens forwards with zero frames
  t[12].value[63] = 0.25;  // and backwards
  EXPECT_EQ(r.first(), 12);
  EXPECT_EQ(r.end(), 26);
  EXPECT_EQ(kept, &t[20].value[3]) << "widening moves no stored frame";
  EXPECT_EQ(r[20].value[3], 0.5);
  EXPECT_EQ(r[25].value[0], -1);
  EXPECT_EQ(r[12].value[63], 0.25);
  EXPECT_EQ(r[16].value, std::vector<double>(64, 0.0));
  EXPECT_EQ(r[40].value, std::vector<double>(64, 0.0));

  t.assign(50, 64);  // all zero again
  EXPECT_EQ(r.first(), r.end());
  EXPECT_EQ(r[20].value[3], 0.0);
}

TEST(pitchContourTable, NewPitchParaMarksEveryValueNotComputed) {
  auto v = make(3);
  v->Prob[2].sProb[63][299] = 0.5;
  pitchFixture::setContour(*v, 0, 0, 2, 100, 0.5);
  v->numContour = 1;
  v->newPitchPara();
  EXPECT_EQ(v->numContour, 0);
  EXPECT_TRUE(v->Pitch.empty());
  ASSERT_EQ(v->Prob.size(), 3u);
  ASSERT_EQ(v->Prob[2].sProb.rows(), 64);
  ASSERT_EQ(v->Prob[2].sProb.cols(), 300);
  EXPECT_EQ(v->Prob[2].sProb[63][299], -2.0);
}

// The compact table of a long recording lies in several allocations, each
// holding a run of frames: every frame's stored lags (lag 0 and 50..285)
// keep their own values across the runs' boundaries, and every value starts
// as not computed. 1200 frames span three runs at 64 channels.
TEST(pitchContourTable, CompactTableFramesKeepTheirValuesAcrossAllocations) {
  const int F = 1200;
  auto v = make(F);
  v->newCompactTable(v->min_pitch, v->max_pitch);
  ASSERT_EQ(v->Prob.size(), static_cast<size_t>(F));
  const int lags[] = {0, v->min_pitch, 137, v->max_pitch};
  auto value = [](int f, int c, int lag) { return f + c / 100.0 + lag / 1e6; };
  for (int f = 0; f < F; f++)
    for (int c = 0; c < 64; c++) {
      for (int lag : lags) ASSERT_EQ(v->Prob[f].sProb[c][lag], -2.0) << f << " " << c << " " << lag;
      for (int lag : lags) v->Prob[f].sProb[c][lag] = value(f, c, lag);
    }
  for (int f = 0; f < F; f++)
    for (int c = 0; c < 64; c++)
      for (int lag : lags) ASSERT_EQ(v->Prob[f].sProb[c][lag], value(f, c, lag)) << f << " " << c << " " << lag;
  // A lag that is not stored reads as no number.
  EXPECT_TRUE(std::isnan(v->Prob[F - 1].sProb[63][v->max_pitch + 1]));
}

// ---------------------------------------------------------------------------
// Estimators

namespace {

// Units 0..9 of frame 0 selected; all values 0 except those set.
struct estimator {
  std::unique_ptr<voicedMask> v = make(1);
  std::vector<double> msk = std::vector<double>(64, 0.0);
  estimator() {
    pitchFixture::setProb(*v, 0.0);
    for (int c = 0; c < 10; c++) msk[c] = 0.3;
  }
  void lagProb(int lag, double p, int c0 = 0, int c1 = 9) {
    for (int c = c0; c <= c1; c++) v->Prob[0].sProb[c][lag] = p;
  }
};

}  // namespace

TEST(pitchEstimator, EmptyMasksGiveZero) {
  estimator e;
  e.lagProb(100, 0.9, 0, 63);
  std::vector<double> none(64, 0.0), claimed(64, -1.0);
  for (const std::vector<double>* m : {&none, &claimed}) {
    EXPECT_EQ(e.v->maskToPitchML2(0, m->data(), 50, 285), 0);
    EXPECT_EQ(e.v->maskToPitchMAP(0, m->data(), 50, 285), 0);
    EXPECT_EQ(e.v->maskToPitchML(0, m->data(), 50, 285), 0);
    EXPECT_EQ(e.v->maskToPitchACF(0, m->data(), 50, 285), 0);
  }
}

TEST(pitchEstimator, VoteCountTakesTheMostVotesShortestFirst) {
  estimator e;
  EXPECT_EQ(e.v->maskToPitchML2(0, e.msk.data(), 60, 200), 60) << "no vote: d1";
  e.lagProb(150, 0.5);  // not above 0.5: no vote
  EXPECT_EQ(e.v->maskToPitchML2(0, e.msk.data(), 60, 200), 60);
  e.lagProb(120, 0.6, 0, 4);
  e.lagProb(140, 0.6, 5, 9);
  EXPECT_EQ(e.v->maskToPitchML2(0, e.msk.data(), 60, 200), 120) << "tie: shortest";
  e.lagProb(200, 0.7, 0, 5);
  EXPECT_EQ(e.v->maskToPitchML2(0, e.msk.data(), 60, 200), 200) << "d2 takes part";
  e.lagProb(90, 0.99, 10, 63);  // units outside the mask do not vote
  EXPECT_EQ(e.v->maskToPitchML2(0, e.msk.data(), 60, 200), 200);
}

TEST(pitchEstimator, ValuesThatOnlyDoublesTellApartDecide) {
  // Each case stores two values for the one unit of the mask, in the table
  // layout of the program (lag 0 and the searched lags); all other values
  // are 0. The two lie closer than a float can tell: rounded to floats, they
  // tie (or the second no longer passes the threshold the first sets), and
  // the estimator decides otherwise, which the case checks too.
  const double tiny = std::ldexp(1.0, -40);
  enum kind { mean, votes, map };
  struct row {
    const char* what;
    kind estimator;
    float b2;  // the comparison network's constant output is tanh(b2)
    int lagA;
    double a;
    int lagB;
    double b;
    int expect;
  };
  const row rows[] = {
      {"largest mean, the longer lag", mean, 0, 120, 0.7, 121, 0.7 + tiny, 121},
      {"one vote just above theta_p", votes, 0, 150, 0.5 + tiny, 90, 0.5, 150},
      {"global maximum of the mean", map, 0, 100, 0.8, 200, 0.8 + tiny, 200},
      {"a peak just within 0.1 of the maximum challenges it", map, 1, 100, 0.8, 200,
       (0.8 - 0.1) + tiny, 200},
  };
  for (const row& r : rows)
    for (bool rounded : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (rounded ? ", values rounded to float" : ""));
      auto v = make(1);
      v->newCompactTable(v->min_pitch, v->max_pitch);
      pitchFixture::setProb(*v, 0.0);
      pitchFixture::setConstPNet(*v, r.b2);
      std::vector<double> msk(64, 0.0);
      msk[20] = 1;
      const double a = rounded ? static_cast<float>(r.a) : r.a;
      const double b = rounded ? static_cast<float>(r.b) : r.b;
      v->Prob[0].sProb[20][r.lagA] = a;
      v->Prob[0].sProb[20][r.lagB] = b;
      EXPECT_EQ(v->Prob[0].sProb[20][r.lagA], a) << "the table keeps the value";
      EXPECT_EQ(v->Prob[0].sProb[20][r.lagB], b);
      const int got = r.estimator == mean    ? v->maskToPitchML(0, msk.data(), 60, 280)
                      : r.estimator == votes ? v->maskToPitchML2(0, msk.data(), 60, 280)
                                             : v->maskToPitchMAP(0, msk.data(), 60, 280);
      if (rounded)
        EXPECT_NE(got, r.expect) << "the case does not depend on the rounding";
      else
        EXPECT_EQ(got, r.expect);
    }
}

TEST(pitchEstimator, MeanProbabilityNeverReturnsTheUpperEnd) {
  estimator e;
  for (int lag = 80; lag <= 120; lag++) e.lagProb(lag, (lag - 80) / 100.0);  // rising to d2
  EXPECT_EQ(e.v->maskToPitchMAP(0, e.msk.data(), 80, 120), 119);
  EXPECT_EQ(e.v->numCompare, 0);
}

TEST(pitchEstimator, MeanProbabilityWithoutRoomForPeaksReturnsD1) {
  estimator e;
  e.lagProb(101, 0.9);
  e.lagProb(100, 0.1);
  pitchFixture::setConstPNet(*e.v, 2.0f);
  EXPECT_EQ(e.v->maskToPitchMAP(0, e.msk.data(), 100, 100), 100);
  EXPECT_EQ(e.v->maskToPitchMAP(0, e.msk.data(), 100, 101), 100);
  EXPECT_EQ(e.v->numCompare, 0) << "no comparison network call";
}

TEST(pitchEstimator, CloseSecondPeakIsSettledByTheComparisonNetwork) {
  // The global maximum (mean 0.8) and a second peak on either side of it.
  struct row {
    float b2;        // sign of the network's constant output
    int top;         // lag of the global maximum
    int second;      // lag of the second peak
    double mean;     // mean at the second peak
    int expect;
    long compares;
  };
  const row rows[] = {
      // A later peak challenges: it wins when the network prefers the longer lag.
      {1.0f, 100, 200, 0.75, 200, 2},
      {-1.0f, 100, 200, 0.75, 100, 2},
      {1.0f, 100, 200, 0.65, 100, 1},   // 0.65 is not above 0.8 - 0.1: no candidate
      // An earlier peak challenges: it wins when the network prefers the
      // shorter lag, and the maximum stays when it prefers the longer one.
      {-1.0f, 200, 100, 0.75, 100, 2},
      {1.0f, 200, 100, 0.75, 200, 2},
      {-1.0f, 200, 100, 0.65, 200, 1},  // not within 0.1 of the maximum
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.b2) + " " + std::to_string(r.top) + " " + std::to_string(r.mean));
    estimator e;
    pitchFixture::setConstPNet(*e.v, r.b2);
    e.lagProb(r.top, 0.8);
    e.lagProb(r.second, r.mean);
    EXPECT_EQ(e.v->maskToPitchMAP(0, e.msk.data(), 60, 280), r.expect);
    EXPECT_EQ(e.v->numCompare, r.compares);
  }
  // A later candidate challenges the winner of the earlier comparisons; the
  // global maximum itself is also compared with the choice.
  estimator e;
  pitchFixture::setConstPNet(*e.v, 1.0f);
  e.lagProb(100, 0.8);
  e.lagProb(150, 0.75);
  e.lagProb(200, 0.72);
  EXPECT_EQ(e.v->maskToPitchMAP(0, e.msk.data(), 60, 280), 200);
  EXPECT_EQ(e.v->numCompare, 3);
}

TEST(pitchEstimator, RememberedEstimatesAreThoseOfTheirUnitsAndRange) {
  auto v = make(3);
  sequence r(4);
  for (int f = 0; f < 3; f++)
    for (int c = 0; c < 64; c++)
      for (int lag = 0; lag < v->max_delay; lag++) v->Prob[f].sProb[c][lag] = r.between(-1, 1);
  for (auto& row : v->pNet.IW)
    for (float& w : row) w = static_cast<float>(r.between(-3, 3));
  v->pNet.LW[0] = 1;
  // Masks: units 0..9, the same units with other values, one unit more, and
  // another set; search ranges sharing one end or the other.
  std::vector<std::vector<double>> masks(4, std::vector<double>(64, 0.0));
  for (int c = 0; c < 10; c++) masks[0][c] = 0.3;
  for (int c = 0; c < 10; c++) masks[1][c] = 0.9 - 0.05 * c;
  masks[2] = masks[0];
  masks[2][10] = 0.2;
  for (int c = 5; c < 40; c += 2) masks[3][c] = 0.5;
  const int ranges[][2] = {{50, 285}, {50, 120}, {50, 58}, {60, 280}, {150, 280}, {240, 280}};
  struct query {
    int frame, mask, range;
  };
  std::vector<query> queries;
  for (int f = 0; f < 3; f++)
    for (int m = 0; m < 4; m++)
      for (int k = 0; k < 6; k++) queries.push_back({f, m, k});
  std::vector<int> plain;
  for (const query& q : queries)
    plain.push_back(v->maskToPitchMAP(q.frame, masks[q.mask].data(), ranges[q.range][0], ranges[q.range][1]));
  // Ranges in order and then backwards, so that a query finds those just
  // before it in the memo.
  v->mapMemo.start(3);
  for (int pass = 0; pass < 2; pass++)
    for (size_t k = 0; k < queries.size(); k++) {
      const size_t at = pass == 0 ? k : k - k % 6 + 5 - k % 6;
      const query& q = queries[at];
      EXPECT_EQ(v->maskToPitchMAP(q.frame, masks[q.mask].data(), ranges[q.range][0], ranges[q.range][1]),
                plain[at])
          << "frame " << q.frame << " mask " << q.mask << " range " << q.range;
    }
  v->mapMemo.stop();
}

TEST(pitchEstimator, CandidateInputsAndSymmetry) {
  estimator e;
  e.lagProb(100, 0.4);
  e.lagProb(250, -0.2);
  e.lagProb(251, 0.6);
  e.lagProb(100, 0.9, 10, 63);  // outside the mask
  struct row {
    int p1, p2;
    double in1, in3, in0, in2;
  };
  const row rows[] = {
      {100, 250, 0.5, 0.5, 0.4, -0.2},        // ratio 2.5 rounds down to harmonic 2
      {251, 100, 1.0 / 3, -0.49, 0.4, 0.6},   // ratio 2.51: harmonic 3
      {100, 100, 1.0, 0.0, 0.4, 0.4},
  };
  for (const row& r : rows) {
    double in[4];
    e.v->candidateInput(0, e.msk.data(), r.p1, r.p2, in);
    EXPECT_DOUBLE_EQ(in[1], r.in1) << r.p2;
    EXPECT_NEAR(in[3], r.in3, 1e-12) << r.p2;
    EXPECT_NEAR(in[0], r.in0, 1e-12);
    EXPECT_NEAR(in[2], r.in2, 1e-12);
  }
  for (int m = 0; m < 4; m++)
    for (int n = 0; n < 5; n++) e.v->pNet.IW[m][n] = 0.3f * (m + 1) - 0.2f * n;
  for (int n = 0; n < 5; n++) e.v->pNet.LW[n] = 0.5f - 0.3f * n;
  e.v->pNet.b2 = 0.1f;
  for (auto [a, b] : {std::pair<int, int>{100, 250}, {251, 100}, {100, 200}}) {
    const double ab = e.v->compareTwoCandidateMAP(0, e.msk.data(), a, b);
    EXPECT_EQ(ab, e.v->compareTwoCandidateMAP(0, e.msk.data(), b, a));
    double in[4];
    e.v->candidateInput(0, e.msk.data(), a, b, in);
    EXPECT_EQ(ab, netOutput(e.v->pNet, in));
    EXPECT_GT(ab, -1);
    EXPECT_LT(ab, 1);
  }
}

TEST(pitchEstimator, ComparisonOfTwoLagsWorkedByHand) {
  auto v = make(1);
  pitchFixture::setProb(*v, 0.0);
  // Units 0..3 take part whatever the size of their mask value; unit 4 is
  // given up (-1) and unit 5 is not in the mask, so their high values at both
  // lags must not count.
  std::vector<double> msk(64, 0.0);
  msk[0] = 0.01;
  msk[1] = 0.9;
  msk[2] = 0.3;
  msk[3] = 0.5;
  msk[4] = -1;
  const double at64[6] = {0.5, 0.75, 0.25, 0.5, 0.9, 0.9};
  const double at240[6] = {-0.25, 0.0, 0.25, -0.5, 0.9, 0.9};
  for (int c = 0; c < 6; c++) {
    v->Prob[0].sProb[c][64] = at64[c];
    v->Prob[0].sProb[c][240] = at240[c];
  }
  // Inputs, with 64 the shorter lag:
  //   f0 = mean at 64  = (0.5 + 0.75 + 0.25 + 0.5) / 4   = 0.5
  //   ratio 240 / 64 = 3.75: nearest harmonic 4, so f1 = 1 / 4 = 0.25
  //   f2 = mean at 240 = (-0.25 + 0 + 0.25 - 0.5) / 4    = -0.125
  //   f3 = 3.75 - 4                                     = -0.25
  // Hidden sums (weights not set are 0):
  //   s1[0] = -0.25 + 2 f0 - 2 f2 = -0.25 + 1 + 0.25 = 1
  //   s1[1] = 4 f1 + 2 f3         = 1 - 0.5          = 0.5
  //   s1[2] = s1[3] = 0 (no weight into the output anyway)
  //   s1[4] = 1 f0                                   = 0.5
  // Output sum:
  //   s2 = 0.5 + 1 tanh(1) - 2 tanh(0.5) + 0.25 tanh(0.5)
  //      = 0.5 + 0.7615941559557649 - 1.75 x 0.46211715726000974
  //      = 0.4528891307507478
  // Result: tanh(s2) = 0.4242709764328486, above 0: the longer lag is preferred.
  maskPitchNet& n = v->pNet;
  n = maskPitchNet{};
  n.IW[0][0] = 2;
  n.IW[2][0] = -2;
  n.b1[0] = -0.25f;
  n.IW[1][1] = 4;
  n.IW[3][1] = 2;
  n.IW[0][4] = 1;
  n.LW[0] = 1;
  n.LW[1] = -2;
  n.LW[4] = 0.25f;
  n.b2 = 0.5f;
  const double expect = 0.4242709764328486;
  EXPECT_NEAR(v->compareTwoCandidateMAP(0, msk.data(), 240, 64), expect, 1e-12);
  EXPECT_NEAR(v->compareTwoCandidateMAP(0, msk.data(), 64, 240), expect, 1e-12);
}
