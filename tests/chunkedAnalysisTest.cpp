// The analysis a stretch of frames at a time (analyseSignal) against the
// whole-signal stages: every energy, cross-channel correlation, intensity and
// stored single-unit value must be the same, bit for bit, whatever the
// stretch length, including where digital silence is only known once the
// loudest unit of the recording has been seen.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pipeline.h"

namespace {

const std::string netDir = std::string(VELMOR_TEST_DATA) + "/conformance/net";

struct analysis {
  std::unique_ptr<gammaToneFilterBank> bank;
  std::unique_ptr<voicedMask> v;
  std::unique_ptr<mScaleInten> inten;
};

analysis makeAnalysis() {
  analysis a;
  a.bank.reset(new gammaToneFilterBank(gammaToneConfig()));
  a.v.reset(new voicedMask(featureConfig()));
  EXPECT_EQ(a.v->readNetDir(netDir + "/"), "");
  a.inten.reset(new mScaleInten(scaleConfig()));
  return a;
}

// The whole-signal stages: all responses, all autocorrelations, then the
// table of every frame.
analysis wholeSignal(const std::vector<double>& x) {
  analysis a = makeAnalysis();
  const int n = static_cast<int>(x.size());
  a.bank->sigLength = n;
  a.bank->filterAll(x.data(), n);
  a.v->computeFeature(a.bank.get(), n, 0);
  a.inten->intensity(a.bank.get(), n);
  a.v->newPitchPara();
  a.v->computeSingleUnitProbs();
  return a;
}

analysis inStretches(const std::vector<double>& x, int chunkFrames) {
  analysis a = makeAnalysis();
  analyseSignal(x.data(), static_cast<int>(x.size()), *a.bank, *a.v, *a.inten, 0, chunkFrames);
  return a;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Counts the values that differ; reports the first few.
int differences(const analysis& w, const analysis& s) {
  int diff = 0;
  auto check = [&](bool same, const char* what, int f, int c, int lag) {
    if (same) return;
    if (++diff <= 5) ADD_FAILURE() << what << " differs at frame " << f << " channel " << c << " lag " << lag;
  };
  const voicedMask& a = *w.v;
  const voicedMask& b = *s.v;
  EXPECT_EQ(a.numFrame, b.numFrame);
  for (int f = 0; f < a.numFrame && f < b.numFrame; f++)
    for (int c = 0; c < a.numberChannel; c++) {
      check(sameBits(a.corrLgm[f].acf[c][0], b.corrLgm[f].acf[c][0]), "energy", f, c, 0);
      check(sameBits(a.corrLgm[f].cross[c], b.corrLgm[f].cross[c]), "cross", f, c, 0);
      check(sameBits(a.corrLgm[f].crossEv[c], b.corrLgm[f].crossEv[c]), "crossEv", f, c, 0);
      for (int lag = 0; lag <= a.max_pitch; lag = lag == 0 ? a.min_pitch : lag + 1)
        check(sameBits(a.Prob[f].sProb[c][lag], b.Prob[f].sProb[c][lag]), "probability", f, c, lag);
    }
  EXPECT_EQ(w.inten->nSample, s.inten->nSample);
  for (int c = 0; c < a.numberChannel; c++)
    for (int i = 0; i < w.inten->nSample && i < s.inten->nSample; i++)
      check(sameBits(w.inten->inten[c][i], s.inten->inten[c][i]), "intensity", i, c, 0);
  return diff;
}

std::vector<double> conformanceInput(const std::string& name) {
  std::ifstream in(std::string(VELMOR_TEST_DATA) + "/conformance/" + name);
  std::vector<double> x;
  for (double v; in >> v;) x.push_back(v);
  return x;
}

// A harmonic tone of the given amplitude over samples from..to-1.
void addTone(std::vector<double>& x, int from, int to, double f0, double amplitude) {
  for (int i = from; i < to && i < static_cast<int>(x.size()); i++)
    for (int h = 1; h <= 5; h++) x[i] += amplitude / h * std::sin(2 * M_PI * f0 * h * i / 20000.0);
}

struct signalCase {
  const char* name;
  std::vector<double> x;
};

std::vector<signalCase> signals() {
  std::vector<signalCase> cases;
  cases.push_back({"conformance c1", conformanceInput("c1.txt")});
  // Faint first, loud later: the faint units are only known to be digital
  // silence once the loud ones have been seen.
  std::vector<double> faintThenLoud(24000, 0.0);
  addTone(faintThenLoud, 0, 12000, 150, 1e-12);
  addTone(faintThenLoud, 12000, 24000, 220, 1000);
  cases.push_back({"faint then loud", faintThenLoud});
  // Exact zeros around a tone, and a length that is no whole number of
  // frames: the last intensity samples lie past the last frame.
  std::vector<double> gaps(12345, 0.0);
  addTone(gaps, 3000, 7000, 180, 300);
  cases.push_back({"silence around a tone", gaps});
  // Shorter than one frame: intensities, but no frames.
  std::vector<double> brief(150, 0.0);
  addTone(brief, 0, 150, 300, 100);
  cases.push_back({"shorter than a frame", brief});
  return cases;
}

TEST(chunkedAnalysis, SameValuesAsTheWholeSignalForEveryStretchLength) {
  for (const signalCase& sc : signals()) {
    const analysis whole = wholeSignal(sc.x);
    for (int chunk : {2, 7, 40, 200}) {
      SCOPED_TRACE(std::string(sc.name) + ", stretches of " + std::to_string(chunk) + " frames");
      EXPECT_EQ(differences(whole, inStretches(sc.x, chunk)), 0);
    }
  }
}

TEST(chunkedAnalysis, LaterLoudnessTurnsEarlierUnitsSilent) {
  // The case above depends on it: the faint half must really be judged
  // silent by the whole-signal stages, and not by its own loudest unit.
  std::vector<double> x(24000, 0.0);
  addTone(x, 0, 12000, 150, 1e-12);
  const analysis faintOnly = wholeSignal(x);
  addTone(x, 12000, 24000, 220, 1000);
  const analysis both = wholeSignal(x);
  int faintUnits = 0, silentUnits = 0;
  for (int f = 10; f < 50; f++)
    for (int c = 0; c < 64; c++) {
      faintUnits += faintOnly.v->corrLgm[f].acf[c][0] > 0;
      silentUnits += both.v->corrLgm[f].acf[c][0] == 0;
    }
  EXPECT_GT(faintUnits, 1000);
  EXPECT_EQ(silentUnits, 40 * 64);
}

}  // namespace
