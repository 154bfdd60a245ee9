// Whole-program conformance: the velmor program runs on three short mixtures
// and its console output and result files are compared with those of an
// independent implementation (data/conformance/expected). Integers (pitch
// lags, 0/1 masks) must be equal; reals are printed to four decimals and may
// differ by one unit in the last digit; energies are compared relatively; the
// cross-channel correlations of units more than 90 dB below the loudest unit
// carry more rounding and are not compared. Every contour is compared, those
// next to digital silence included.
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
      {"pitch", c + ".64.pitch.dat", want(c + ".64.pitch.dat"), got(c + ".64.pitch.dat"),
       kind::integer},
      {"pitch", c + ".64.simul.dat", want(c + ".64.simul.dat"), got(c + ".64.simul.dat"),
       kind::real},
      {"final masks", c + ".64.pitchT.dat", want(c + ".64.pitchT.dat"),
       got(c + ".64.pitchT.dat"), kind::integer},
      {"final masks", c + ".64.simulT.dat", want(c + ".64.simulT.dat"),
       got(c + ".64.simulT.dat"), kind::integer},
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
