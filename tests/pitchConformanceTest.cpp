// The pitch stage on the three conformance inputs: filterbank, features and
// dtmPitchMask, compared with the reference contours (pitch file), the signs
// and values of the soft masks (soft mask file) and the iteration line.
// The reference files come from an independent implementation; regenerate
// them only together with that implementation, never from this program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pitchFixture.h"

namespace {

const std::string dataDir = std::string(VELMOR_TEST_DATA) + "/conformance";

// Samples scaled to a root mean square of 1000, as the program reads them.
std::vector<double> readSignal(const std::string& path) {
  std::ifstream in(path);
  std::vector<double> s;
  double x, sumE = 0;
  while (in >> x) {
    s.push_back(x);
    sumE += x * x;
  }
  const double scale = 1000.0 / std::sqrt(sumE / s.size());
  for (double& v : s) v *= scale;
  return s;
}

struct pitchRun {
  std::unique_ptr<voicedMask> v;
  std::unique_ptr<gammaToneFilterBank> bank;
  std::string console;
};

pitchRun runPitchStage(const std::string& input) {
  pitchRun r;
  const std::vector<double> sig = readSignal(input);
  const int n = static_cast<int>(sig.size());
  r.bank.reset(new gammaToneFilterBank(pitchFixture::para().gtP));
  r.bank->sigLength = n;
  for (int c = 0; c < r.bank->numberChannel; c++) r.bank->filtering(sig.data(), n, c);
  r.v.reset(new voicedMask(pitchFixture::para()));
  EXPECT_EQ(r.v->readNetDir(dataDir + "/net"), "");
  r.v->numFrame = static_cast<int>(static_cast<long long>(n) * 100 / r.v->fs);
  r.v->newPitchPara();
  r.v->computeFeature(r.bank.get(), n, 0);
  testing::internal::CaptureStdout();
  r.v->dtmPitchMask();
  r.console = testing::internal::GetCapturedStdout();
  return r;
}

std::vector<std::vector<int>> readPitchFile(const std::string& path, int* K, int* F) {
  std::ifstream in(path);
  in >> *K >> *F;
  std::vector<std::vector<int>> p(*K, std::vector<int>(*F));
  for (auto& row : p)
    for (int& x : row) in >> x;
  return p;
}

std::string iterationLine(const std::string& stdoutPath) {
  std::ifstream in(stdoutPath);
  std::string line;
  for (int k = 0; k < 4 && std::getline(in, line);) k++;
  return line + "\n";
}

// Energy of the loudest unit of the recording.
double loudest(const voicedMask& v) {
  double mx = 0;
  for (int f = 0; f < v.numFrame; f++)
    for (int c = 0; c < v.numberChannel; c++) mx = std::max(mx, v.corrLgm[f].acf[c][0]);
  return mx;
}

struct contourRows {
  std::vector<int> lag;             // [frame]
  std::vector<std::string> scores;  // [frame] the soft mask line
  bool quiet = false;               // a mask unit lies more than 90 dB below the loudest unit
};

// The reference contours with their soft mask lines.
std::vector<contourRows> readReference(const std::string& name, const voicedMask& v) {
  int K = 0, F = 0;
  const auto lags = readPitchFile(dataDir + "/expected/" + name + ".64.pitch.dat", &K, &F);
  EXPECT_EQ(F, v.numFrame);
  std::ifstream simul(dataDir + "/expected/" + name + ".64.simul.dat");
  std::vector<contourRows> out(K);
  for (int n = 0; n < K; n++) {
    out[n].lag = lags[n];
    out[n].scores.resize(F);
    for (int f = 0; f < F; f++) std::getline(simul, out[n].scores[f]);
  }
  return out;
}

// Our contours in the same form: lines as the soft mask file prints them.
std::vector<contourRows> ourContours(const voicedMask& v) {
  std::vector<contourRows> out(v.numContour);
  for (int n = 0; n < v.numContour; n++) {
    out[n].lag = v.Pitch[n].value.all();
    out[n].scores.resize(v.numFrame);
    for (int f = 0; f < v.numFrame; f++) {
      std::string line;
      char buf[32];
      for (int c = 0; c < v.numberChannel; c++) {
        if (v.Pitch[n].value[f] > 0) {
          const double score = v.Pitch[n].mProb[f].value[c];
          EXPECT_TRUE(std::isfinite(score));
          std::snprintf(buf, sizeof buf, "%6.4f ", score / 2.0 + 0.5);
          line += buf;
        } else {
          line += "0 ";
        }
      }
      out[n].scores[f] = line;
    }
  }
  return out;
}

// Marks the contours whose masks hold a unit more than 90 dB below the
// loudest unit: such units carry only rounding noise in their autocorrelations.
void markQuiet(std::vector<contourRows>& cs, const voicedMask& v) {
  const double floor = loudest(v) * 1e-9;
  for (contourRows& c : cs)
    for (int f = 0; f < v.numFrame && !c.quiet; f++) {
      if (c.lag[f] <= 0) continue;
      std::istringstream ls(c.scores[f]);
      for (int ch = 0; ch < v.numberChannel; ch++) {
        double x = 0;
        ls >> x;
        if (x > 0.5 && v.corrLgm[f].acf[ch][0] < floor) c.quiet = true;
      }
    }
}

// Lags equal, soft mask values within one unit of the last printed digit.
void compareContour(const contourRows& got, const contourRows& want, int n, int frames) {
  int diffs = 0;
  for (int f = 0; f < frames; f++) {
    if (got.lag[f] != want.lag[f]) {
      if (diffs++ < 5)
        ADD_FAILURE() << "contour " << n << " frame " << f << ": lag " << got.lag[f] << ", expected "
                      << want.lag[f];
      continue;
    }
    std::istringstream a(got.scores[f]), b(want.scores[f]);
    double x, y;
    int c = 0;
    while (b >> y) {
      if (!(a >> x) || std::fabs(x - y) > 1.5e-4) {
        if (diffs++ < 5)
          ADD_FAILURE() << "contour " << n << " frame " << f << " channel " << c << ": " << x
                        << ", expected " << y;
        break;
      }
      c++;
    }
  }
  EXPECT_EQ(diffs, 0) << "contour " << n;
}

struct conformanceCase {
  const char* name;
  bool quietUnits;  // holds near-silent units in voiced frames
};

class pitchConformance : public testing::TestWithParam<conformanceCase> {};

TEST_P(pitchConformance, ContoursMasksAndIterationsMatchTheReference) {
  const std::string name = GetParam().name;
  pitchRun r = runPitchStage(dataDir + "/" + name + ".txt");
  const voicedMask& v = *r.v;
  EXPECT_EQ(r.console, iterationLine(dataDir + "/expected/" + name + ".stdout"));

  std::vector<contourRows> want = readReference(name, v), got = ourContours(v);
  if (!GetParam().quietUnits) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t n = 0; n < want.size(); n++) compareContour(got[n], want[n], n, v.numFrame);
    return;
  }
  // Where masks reach into near-silent units, the contours rest on rounding
  // noise, which no two implementations share; compare the others, in order.
  markQuiet(want, v);
  markQuiet(got, v);
  std::vector<contourRows> w, g;
  for (auto& c : want)
    if (!c.quiet) w.push_back(c);
  for (auto& c : got)
    if (!c.quiet) g.push_back(c);
  EXPECT_GE(w.size(), 2u);
  ASSERT_EQ(g.size(), w.size());
  for (size_t n = 0; n < w.size(); n++) compareContour(g[n], w[n], n, v.numFrame);
}

INSTANTIATE_TEST_SUITE_P(cases, pitchConformance,
                         testing::Values(conformanceCase{"c1", false}, conformanceCase{"c2", false},
                                         conformanceCase{"c3", true}),
                         [](const testing::TestParamInfo<conformanceCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
