// Whole-program conformance: the velmor program runs on three short mixtures
// and its console output and result files are compared with those of an
// independent implementation (data/conformance/expected). Integers (pitch
// lags, 0/1 masks) must be equal; reals are printed to four decimals and may
// differ by one unit in the last digit; energies are compared relatively; the
// cross-channel correlations of units more than 90 dB below the loudest unit
// are rounding noise and are not compared; likewise a contour whose soft mask
// holds such a unit rests on that noise, so those contours are left out on
// both sides and the others are compared in order.
// The expected files change only when the analysis is meant to change; each
// failure names the first stage whose files differ (features, then pitch
// contours with their soft masks, then the final masks), since a difference in
// an earlier stage explains those after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "runUtil.h"

using runUtil::readFile;
using runUtil::tokens;
namespace fs = std::filesystem;

namespace {

enum class kind { integer, real, energy, cross };

typedef std::vector<std::vector<std::string>> table;

// Compares one result file; returns "" when it matches, else the first
// difference and the number of differing values.
std::string compareFile(const table& want, const table& got, kind k, const table* energy) {
  // Loudest unit of the expected energies, for the 90-dB limit of the cross values.
  double loudest = 0.0;
  if (k == kind::cross && energy != nullptr)
    for (const auto& row : *energy)
      for (const std::string& t : row) loudest = std::max(loudest, std::stod(t));
  const double quiet = loudest * 1e-9;

  std::ostringstream first;
  long differ = 0;
  if (want.size() != got.size())
    return "line count " + std::to_string(got.size()) + ", expected " +
           std::to_string(want.size());
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i].size() != got[i].size()) {
      if (differ++ == 0)
        first << "line " << i + 1 << ": " << got[i].size() << " values, expected "
              << want[i].size();
      continue;
    }
    for (size_t j = 0; j < want[i].size(); j++) {
      const std::string& w = want[i][j];
      const std::string& g = got[i][j];
      bool same;
      if (k == kind::integer) {
        same = w == g;
      } else if ((w == "0") != (g == "0")) {
        same = false;  // a bare 0 (no pitch) against a value
      } else {
        const double a = std::stod(w), b = std::stod(g);
        if (k == kind::energy) {
          same = std::fabs(a - b) <= 1e-6 * std::max(std::fabs(a), std::fabs(b)) + 1.5e-4;
        } else {
          same = std::fabs(a - b) <= 1.5e-4;
          if (!same && k == kind::cross && energy != nullptr && i < energy->size()) {
            // cross(f, c) correlates units c and c + 1.
            const auto& e = (*energy)[i];
            const bool silent = (j < e.size() && std::stod(e[j]) < quiet) ||
                                (j + 1 < e.size() && std::stod(e[j + 1]) < quiet);
            same = silent;
          }
        }
      }
      if (!same && differ++ == 0)
        first << "line " << i + 1 << ", value " << j + 1 << ": " << g << ", expected " << w;
    }
  }
  if (differ == 0) return "";
  first << " (" << differ << " differences)";
  return first.str();
}

// The contours of a pitch file and its soft mask file, with a flag for those
// whose masks hold a unit (soft value above 0.5) below the energy floor.
struct contours {
  int F = 0;
  std::vector<std::vector<std::string>> lags;                 // [contour] one row
  std::vector<table> rows;                                    // [contour] F mask rows
  std::vector<bool> quiet;                                    // [contour]
};

contours readContours(const table& pitch, const table& soft, const table& energy) {
  contours cs;
  if (pitch.empty() || pitch[0].size() != 2) return cs;
  const int K = std::stoi(pitch[0][0]);
  cs.F = std::stoi(pitch[0][1]);
  double loudest = 0.0;
  for (const auto& row : energy)
    for (const std::string& t : row) loudest = std::max(loudest, std::stod(t));
  for (int n = 0; n < K && n + 1 < static_cast<int>(pitch.size()); n++) {
    cs.lags.push_back(pitch[n + 1]);
    table rows;
    bool quiet = false;
    for (int f = 0; f < cs.F && n * cs.F + f < static_cast<int>(soft.size()); f++) {
      const auto& row = soft[n * cs.F + f];
      rows.push_back(row);
      for (size_t c = 0; c < row.size(); c++)
        if (std::stod(row[c]) > 0.5 && f < static_cast<int>(energy.size()) &&
            c < energy[f].size() && std::stod(energy[f][c]) < loudest * 1e-9)
          quiet = true;
    }
    cs.rows.push_back(rows);
    cs.quiet.push_back(quiet);
  }
  return cs;
}

// The pitch file and a mask file reduced to the contours not flagged quiet.
void keepAudible(const contours& cs, const table& masks, table* pitch, table* maskRows) {
  pitch->clear();
  maskRows->clear();
  int kept = 0;
  for (size_t n = 0; n < cs.lags.size(); n++) {
    if (cs.quiet[n]) continue;
    kept++;
    pitch->push_back(cs.lags[n]);
    for (int f = 0; f < cs.F; f++)
      if (n * cs.F + f < masks.size()) maskRows->push_back(masks[n * cs.F + f]);
  }
  pitch->insert(pitch->begin(), {std::to_string(kept), std::to_string(cs.F)});
}

class Conformance : public ::testing::TestWithParam<std::string> {};

TEST_P(Conformance, MatchesTheReference) {
  const std::string c = GetParam();
  const fs::path data = runUtil::dataDir() / "conformance";
  const fs::path expected = data / "expected";
  runUtil::scratchDir dir;
  runUtil::copyNet(dir.path);
  fs::copy(data / (c + ".txt"), dir / (c + ".txt"));

  const runUtil::runResult r = runUtil::runVelmor(
      dir.path, {c + ".txt", c, "cross_" + c, "evCross_" + c, "eng_" + c});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, readFile(expected / (c + ".stdout")));

  const table wantEnergy = tokens(readFile(expected / ("eng_" + c + ".64")));
  auto want = [&](const std::string& f) { return tokens(readFile(expected / f)); };
  auto got = [&](const std::string& f) { return tokens(readFile(dir / f)); };
  for (const std::string& f : {c + ".64.pitch.dat", c + ".64.simul.dat", c + ".64.pitchT.dat",
                               c + ".64.simulT.dat", "cross_" + c + ".64",
                               "evCross_" + c + ".64", "eng_" + c + ".64"})
    ASSERT_TRUE(fs::exists(dir / f)) << f << " not written";

  // Contours on near-silent units are left out of the comparison, on both sides.
  const contours wantC = readContours(want(c + ".64.pitch.dat"), want(c + ".64.simul.dat"),
                                      wantEnergy);
  const contours gotC =
      readContours(got(c + ".64.pitch.dat"), got(c + ".64.simul.dat"), wantEnergy);
  table wantPitch, wantSoft, gotPitch, gotSoft, wantPitchT, wantHard, gotPitchT, gotHard;
  keepAudible(wantC, want(c + ".64.simul.dat"), &wantPitch, &wantSoft);
  keepAudible(gotC, got(c + ".64.simul.dat"), &gotPitch, &gotSoft);
  keepAudible(wantC, want(c + ".64.simulT.dat"), &wantPitchT, &wantHard);
  keepAudible(gotC, got(c + ".64.simulT.dat"), &gotPitchT, &gotHard);
  const long wantQuiet = std::count(wantC.quiet.begin(), wantC.quiet.end(), true);
  const long gotQuiet = std::count(gotC.quiet.begin(), gotC.quiet.end(), true);
  if (wantQuiet + gotQuiet > 0)
    std::cout << c << ": contours on near-silent units left out: " << wantQuiet
              << " expected, " << gotQuiet << " ours\n";
  EXPECT_EQ(got(c + ".64.pitchT.dat"), got(c + ".64.pitch.dat"));

  struct {
    const char* stage;
    std::string file;
    table want, got;
    kind k;
  } files[] = {
      {"features", "eng_" + c + ".64", wantEnergy, got("eng_" + c + ".64"), kind::energy},
      {"features", "cross_" + c + ".64", want("cross_" + c + ".64"), got("cross_" + c + ".64"),
       kind::cross},
      {"features", "evCross_" + c + ".64", want("evCross_" + c + ".64"),
       got("evCross_" + c + ".64"), kind::cross},
      {"pitch", c + ".64.pitch.dat", wantPitch, gotPitch, kind::integer},
      {"pitch", c + ".64.simul.dat", wantSoft, gotSoft, kind::real},
      {"final masks", c + ".64.pitchT.dat", wantPitchT, gotPitchT, kind::integer},
      {"final masks", c + ".64.simulT.dat", wantHard, gotHard, kind::integer},
  };
  std::string firstStage;
  for (const auto& f : files) {
    const std::string diff = compareFile(f.want, f.got, f.k, &wantEnergy);
    EXPECT_EQ(diff, "") << c << ", stage " << f.stage << ", " << f.file;
    if (!diff.empty() && firstStage.empty()) firstStage = f.stage;
  }
  if (!firstStage.empty()) ADD_FAILURE() << c << ": first stage that differs: " << firstStage;
}

INSTANTIATE_TEST_SUITE_P(Cases, Conformance, ::testing::Values("c1", "c2", "c3"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

}  // namespace
