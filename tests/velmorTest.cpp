// Driver operations: signal input, the result files, the 0/1 masks and the
// grouping of segment pieces into them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "grouping.h"
#include "parallel.h"
#include "pipeline.h"
#include "pitchFixture.h"
#include "resultFile.h"
#include "resultFormats.h"
#include "runUtil.h"
#include "signalInput.h"

using runUtil::readFile;
using runUtil::scratchDir;
using runUtil::writeFile;

namespace {

// ---------------------------------------------------------------------------
// readInput

struct inputCase {
  const char* name;
  std::string text;
  std::vector<double> expected;  // the scaled samples
};

class ReadInputTest : public ::testing::TestWithParam<inputCase> {};

TEST_P(ReadInputTest, ReadsAndScales) {
  const inputCase& t = GetParam();
  scratchDir dir;
  writeFile(dir / "in.txt", t.text);
  std::vector<double> signal;
  int n = -7;
  testing::internal::CaptureStdout();
  const bool ok = readInput((dir / "in.txt").string(), signal, &n);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, "Processing " + std::to_string(t.expected.size()) + " samples...");
  ASSERT_EQ(n, static_cast<int>(t.expected.size()));
  ASSERT_EQ(signal.size(), t.expected.size());
  for (size_t k = 0; k < signal.size(); k++) {
    ASSERT_TRUE(std::isfinite(signal[k])) << "sample " << k;
    EXPECT_NEAR(signal[k], t.expected[k], 1e-6 * std::max(1.0, std::fabs(t.expected[k])))
        << "sample " << k;
  }
}

// 3 and 4: root mean square 3.5355, scale 282.84.
const double s3 = 848.5281374238571, s4 = 1131.3708498984761;

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadInputTest,
    ::testing::Values(
        inputCase{"twoLines", "3\n4\n", {s3, s4}},
        inputCase{"mixedSpaceCrlfNoFinalLineEnd", " 1\t2\r\n3 \n\n\t4",
                  {365.14837167011072, 730.29674334022144, 1095.4451150103321,
                   1460.5934866804429}},
        inputCase{"signsFractionsExponents", "-3e0 +0.4e1", {-s3, s4}},
        inputCase{"emptyFile", "", {}},
        inputCase{"whiteSpaceOnly", " \n\t\r\n", {}},
        inputCase{"allZerosStayZero", "0 0 -0 0.0", {0.0, 0.0, 0.0, 0.0}},
        inputCase{"squaresOverflow", "3e200 4e200", {s3, s4}},
        inputCase{"squaresUnderflow", "3e-200 4e-200", {s3, s4}},
        inputCase{"subnormalSquares", "1e-310 0", {1414.2135623730951, 0.0}},
        inputCase{"largestMagnitudes", "1.7e308 -1.7e308", {1000.0, -1000.0}},
        // A sign or a second point starts the next number, as formatted
        // input reads them; leading zeros and a bare point are numbers too.
        inputCase{"signStartsTheNextNumber", "3-4", {s3, -s4}},
        inputCase{"secondPointStartsTheNextNumber", "3.0.4e1", {s3, s4}},
        inputCase{"leadingZerosAndBarePoints", "0003. +.4e+1", {s3, s4}},
        inputCase{"underflowReadsAsZero", "1e-400 4", {0.0, 1414.2135623730951}}),
    [](const ::testing::TestParamInfo<inputCase>& i) { return std::string(i.param.name); });

// Reading that stops before the end of the file: the file is not a signal.
struct notSignalCase {
  const char* name;
  std::string text;
  const char* message;  // after "input file <name>, "
};

class NotASignalTest : public ::testing::TestWithParam<notSignalCase> {};

TEST_P(NotASignalTest, FailsNamingTheLineAndTheText) {
  const notSignalCase& t = GetParam();
  scratchDir dir;
  const std::string name = (dir / "in.txt").string();
  writeFile(name, t.text);
  std::vector<double> signal = {1.0};
  int n = -7;
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(readInput(name, signal, &n, &error));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(error, "input file " + name + ", " + t.message);
  EXPECT_EQ(n, -7);
  EXPECT_EQ(signal.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotASignalTest,
    ::testing::Values(
        notSignalCase{"wordAsThirdToken", "1 2 word 3", "line 1: \"word\" is not a number"},
        notSignalCase{"headerLine", "level\n1\n2\n", "line 1: \"level\" is not a number"},
        notSignalCase{"numberRunningIntoLetters", "1\n2\n12abc 5", "line 3: \"abc\" is not a number"},
        notSignalCase{"csvLine", "3 4\n\n3,5,6\n", "line 3: \",5,6\" is not a number"},
        notSignalCase{"nan", "3\r\n4\r\nnan\r\n", "line 3: \"nan\" is not a number"},
        notSignalCase{"negativeInfinity", "3 4 -inf 5", "line 1: \"-inf\" is not a number"},
        notSignalCase{"overflow", "3 4\n1e400 5", "line 2: \"1e400\" is too large for a double"},
        notSignalCase{"exponentWithoutDigits", "3 4 1e", "line 1: \"1e\" is not a number"},
        notSignalCase{"loneSign", "3 - 4", "line 1: \"-\" is not a number"},
        notSignalCase{"hexadecimal", "0x1F", "line 1: \"x1F\" is not a number"},
        // Binary data: escaped, and shortened after 24 bytes.
        notSignalCase{"wavHeader", std::string("RIFF\x24\x08\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 24),
                      "line 1: \"RIFF$\\x08\\x00\\x00WAVEfmt\" is not a number"},
        notSignalCase{"longToken", "1\n" + std::string(40, 'z'),
                      "line 2: \"zzzzzzzzzzzzzzzzzzzzzzzz...\" is not a number"},
        notSignalCase{"controlBytes", "1 \x01\x1b[31m", "line 1: \"\\x01\\x1b[31m\" is not a number"}),
    [](const ::testing::TestParamInfo<notSignalCase>& i) { return std::string(i.param.name); });

// Files of numbers and white space read as a stream's formatted extraction
// of doubles reads them: the same values, and where the stream stops before
// the end, readInput fails.
TEST(ReadInput, AgreesWithFormattedExtraction) {
  const std::vector<std::string> texts = {
      "1-2",       "0-0",     "+.5e-3 -.5E+3", "1e5e3",   "1.2.3",  "--1",   "+-1",  ".",
      "-.",        "1e+",     "1e-5x",         "7.e2",    ".e1",    "0e0",   "1\v2\f3",
      "00.0010",   "9e-330",  "1.79769313486232e308",   "2e308",  "1 2 ",  "\n\n5\n"};
  // Each text also as a line of its own: a token ended by white space takes
  // the fast path of plain numbers. And a file longer than the read buffer,
  // of numbers of every length, so that tokens straddle its end.
  std::vector<std::string> cases;
  for (const std::string& text : texts) {
    cases.push_back(text);
    cases.push_back(text + "\n");
    cases.push_back("1 " + text + " 2\n");
  }
  std::string longText;
  for (int k = 0; longText.size() < 200000; k++)
    longText += std::to_string((k * 7919) % 100003 - 50000) + (k % 3 ? "e-3 " : ".25\n");
  cases.push_back(longText);
  for (const std::string& text : cases) {
    // The stream's reading: numbers until it fails; clean when only white
    // space remained.
    std::istringstream in(text);
    std::vector<double> want;
    bool clean = false;
    for (;;) {
      in >> std::ws;
      if (in.peek() == std::char_traits<char>::eof()) {
        clean = true;
        break;
      }
      double v;
      if (!(in >> v)) break;
      want.push_back(v);
    }
    scratchDir dir;
    writeFile(dir / "in.txt", text);
    std::vector<double> got;
    int n = 0;
    testing::internal::CaptureStdout();
    const bool ok = readInput((dir / "in.txt").string(), got, &n);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, clean) << text;
    if (!ok) continue;
    ASSERT_EQ(got.size(), want.size()) << text;
    // Both scaled alike: compare the ratios to the first non-zero sample.
    double e = 0.0;
    for (double v : want) e += v * v;
    const double scale = e > 0.0 ? 1000.0 / std::sqrt(e / want.size()) : 1.0;
    for (size_t k = 0; k < want.size(); k++)
      EXPECT_NEAR(got[k], want[k] * scale, 1e-9 * std::fabs(want[k] * scale)) << text << " " << k;
  }
}

TEST(ReadInput, UnreadableFileGivesFalseAndTouchesNothing) {
  scratchDir dir;
  const std::string names[] = {(dir / "missing.txt").string(), dir.path.string()};
  for (const std::string& name : names) {
    std::vector<double> signal = {1.0};
    int n = -7;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(readInput(name, signal, &n)) << name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
    EXPECT_EQ(n, -7) << name;
    EXPECT_EQ(signal.size(), 1u) << name;
  }
}

// ---------------------------------------------------------------------------
// Result files, on a hand-filled estimator of C = 64 channels and F = 3 frames

class ResultFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TGroup.reset(new voicedMask(featureConfig()));
    TGroup->numFrame = F;
    TGroup->newPitchPara();
    TGroup->newContour(0);
    TGroup->newContour(1);
    TGroup->numContour = 2;
    // Contour 0 voiced in frames 0 and 2; contour 1 in frames 1 and 2.
    const int lags[2][F] = {{100, 0, 120}, {0, 90, 91}};
    for (int n = 0; n < 2; n++)
      for (int f = 0; f < F; f++) {
        TGroup->Pitch[n].value[f] = lags[n][f];
        for (int c = 0; c < C; c++) TGroup->Pitch[n].mProb[f].value[c] = 0.2;
      }
    std::vector<double>& v = TGroup->Pitch[0].mProb[0].value;
    v[0] = 0.6;   // soft 0.8000
    v[1] = -1.0;  // soft 0.0000
    v[2] = 0.0;   // soft 0.5000
    TGroup->Pitch[0].mProb[1].value[0] = 0.9;  // unvoiced frame: not written

    TGroup->corrLgm.assign(F, acfFeature{});
    for (int f = 0; f < F; f++) {
      acfFeature& r = TGroup->corrLgm[f];
      r.acf.assign(C, std::vector<double>(1, 12345.678 + f));
      r.cross.assign(C, 0.25);
      r.crossEv.assign(C, 0.5);
      r.cross[C - 1] = r.crossEv[C - 1] = 0.0;
    }
    TGroup->corrLgm[0].cross[0] = -0.123456;
  }

  static const int C = 64, F = 3;
  std::unique_ptr<voicedMask> TGroup;
  scratchDir dir;
};

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

TEST_F(ResultFileTest, PitchAndSoftMaskFiles) {
  const std::string base = (dir / "out").string();
  ASSERT_TRUE(SaveMasks(base, *TGroup));
  EXPECT_EQ(readFile(dir / "out.64.pitch.dat"), "2 3\n100 0 120 \n0 90 91 \n");
  const std::string voiced = repeat("0.6000 ", C);
  const std::string first = "0.8000 0.0000 0.5000 " + repeat("0.6000 ", C - 3);
  const std::string zeros = repeat("0 ", C);
  EXPECT_EQ(readFile(dir / "out.64.simul.dat"),
            first + "\n" + zeros + "\n" + voiced + "\n" +  // contour 0
                zeros + "\n" + voiced + "\n" + voiced + "\n");  // contour 1
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.64.pitch.dat", "out.64.simul.dat"}));
}

TEST_F(ResultFileTest, ZeroMasksAndFinalMaskFiles) {
  maskSet allMasks = buildMasks(*TGroup);
  ASSERT_EQ(allMasks.size(), 2u);
  // Positive scores of voiced frames only: units 0 (0.6) and 3.. (0.2) of frame 0.
  std::vector<int> row0(C, 1);
  row0[1] = row0[2] = 0;
  EXPECT_EQ(allMasks[0][0], row0);
  EXPECT_EQ(allMasks[0][1], std::vector<int>(C, 0));  // no pitch, score 0.9 ignored
  EXPECT_EQ(allMasks[1][0], std::vector<int>(C, 0));

  // A grouped unit can hold 2 and be written as 1; a frame without pitch gets
  // its units written too.
  allMasks[0][0][0] = 2;
  allMasks[0][1][5] = 1;
  // An empty row stands for a frame without units.
  allMasks[1][0].clear();
  const std::string base = (dir / "out").string();
  ASSERT_TRUE(SaveMasks(base, *TGroup, allMasks));
  EXPECT_EQ(readFile(dir / "out.64.pitchT.dat"), "2 3\n100 0 120 \n0 90 91 \n");
  const std::string first = "1 0 0 " + repeat("1 ", C - 3);
  const std::string unvoiced = repeat("0 ", 5) + "1 " + repeat("0 ", C - 6);
  const std::string all = repeat("1 ", C), none = repeat("0 ", C);
  EXPECT_EQ(readFile(dir / "out.64.simulT.dat"),
            first + "\n" + unvoiced + "\n" + all + "\n" + none + "\n" + all + "\n" + all + "\n");
}

TEST(MaskRows, StoresItsOwnStretchOnlyAndReadsTheRestAsEmpty) {
  const std::vector<int> a = {1, 0, 1}, b = {0, 1, 1};
  // Empty rows at either end are not stored; empty rows inside are.
  maskRows m({{}, {}, a, {}, b, {}});
  EXPECT_EQ(m.size(), 6);
  EXPECT_EQ(m.first(), 2);
  EXPECT_EQ(m.end(), 5);
  const maskRows& view = m;
  const std::vector<std::vector<int>> want = {{}, {}, a, {}, b, {}};
  for (int f = 0; f < 6; f++) EXPECT_EQ(view[f], want[f]) << f;
  EXPECT_EQ(plainMasks({m})[0], want);
  // Reading leaves the stretch as it is; writing widens it to the row.
  m[0].assign(3, 1);
  m[5].assign(3, 0);
  EXPECT_EQ(m.first(), 0);
  EXPECT_EQ(m.end(), 6);
  EXPECT_EQ(view[0], std::vector<int>(3, 1));
  EXPECT_EQ(view[2], a);
  EXPECT_EQ(view[4], b);
  // All empty: nothing stored.
  const maskRows none(std::vector<std::vector<int>>(4));
  EXPECT_EQ(none.size(), 4);
  EXPECT_EQ(none.first(), none.end());
  EXPECT_TRUE(none[3].empty());
}

TEST_F(ResultFileTest, NoContour) {
  TGroup->numContour = 0;
  const std::string base = (dir / "out").string();
  ASSERT_TRUE(SaveMasks(base, *TGroup));
  ASSERT_TRUE(SaveMasks(base, *TGroup, buildMasks(*TGroup)));
  EXPECT_EQ(readFile(dir / "out.64.pitch.dat"), "0 3\n");
  EXPECT_EQ(readFile(dir / "out.64.pitchT.dat"), "0 3\n");
  EXPECT_EQ(readFile(dir / "out.64.simul.dat"), "");
  EXPECT_EQ(readFile(dir / "out.64.simulT.dat"), "");
}

TEST_F(ResultFileTest, CrossAndEnergyFiles) {
  ASSERT_TRUE(SaveCross((dir / "cross").string(), (dir / "evCross").string(), *TGroup));
  ASSERT_TRUE(SaveEng((dir / "eng").string(), *TGroup));
  const std::string tail = repeat("0.2500 ", C - 2) + "0.0000 \n";
  EXPECT_EQ(readFile(dir / "cross.64"),
            "-0.1235 " + tail + "0.2500 " + tail + "0.2500 " + tail);
  const std::string ev = repeat("0.5000 ", C - 1) + "0.0000 \n";
  EXPECT_EQ(readFile(dir / "evCross.64"), ev + ev + ev);
  EXPECT_EQ(readFile(dir / "eng.64"), repeat("12345.6780 ", C) + "\n" +
                                          repeat("12346.6780 ", C) + "\n" +
                                          repeat("12347.6780 ", C) + "\n");
}

TEST_F(ResultFileTest, LongBaseNames) {
  // A base of more than 300 characters, spread over folders.
  std::filesystem::path folder = dir.path;
  for (int i = 0; i < 4; i++) folder /= std::string(70, static_cast<char>('a' + i));
  std::filesystem::create_directories(folder);
  const std::string base = (folder / std::string(40, 'o')).string();
  ASSERT_GT(base.size(), 300u);
  std::string failed;
  ASSERT_TRUE(SaveMasks(base, *TGroup, &failed)) << failed;
  ASSERT_TRUE(SaveEng(base, *TGroup, &failed)) << failed;
  EXPECT_EQ(readFile(base + ".64.pitch.dat"), "2 3\n100 0 120 \n0 90 91 \n");
  EXPECT_FALSE(readFile(base + ".64").empty());
}

TEST_F(ResultFileTest, FailedWriteNamesTheFileAndKeepsWhatWasThere) {
  // The pitch file cannot be replaced (a folder holds its name) while a soft
  // mask file from before exists: the call fails naming the pitch file, the
  // old soft mask file is left as it was and no temporary file remains.
  writeFile(dir / "out.64.simul.dat", "old\n");
  std::filesystem::create_directory(dir / "out.64.pitch.dat");
  std::filesystem::create_directory(dir / "out.64.pitch.dat" / "x");
  std::string failed;
  EXPECT_FALSE(SaveMasks((dir / "out").string(), *TGroup, &failed));
  EXPECT_EQ(failed, "cannot write result file " + (dir / "out.64.pitch.dat").string());
  EXPECT_EQ(readFile(dir / "out.64.simul.dat"), "old\n");
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"out.64.pitch.dat", "out.64.simul.dat"}));

  // A folder that does not exist: nothing is created.
  failed.clear();
  EXPECT_FALSE(SaveEng((dir / "none" / "eng").string(), *TGroup, &failed));
  EXPECT_EQ(failed, "cannot write result file " + (dir / "none" / "eng.64").string());
  EXPECT_FALSE(SaveCross((dir / "cross").string(), (dir / "none" / "ev").string(), *TGroup,
                         &failed));
  EXPECT_EQ(failed, "cannot write result file " + (dir / "none" / "ev.64").string());
  EXPECT_FALSE(std::filesystem::exists(dir / "cross.64"));
}

TEST_F(ResultFileTest, SizesAreKnownExactlyBeforeWriting) {
  // Values whose printed width differs: signs (a negative zero too), values
  // that round up to another digit, large energies.
  TGroup->corrLgm[0].cross[1] = -0.0;
  TGroup->corrLgm[0].cross[2] = -0.00001;  // "-0.0000"
  TGroup->corrLgm[1].crossEv[3] = -1.0;
  TGroup->corrLgm[1].acf[4][0] = 9.99996;  // "10.0000"
  TGroup->corrLgm[2].acf[5][0] = 9.99994;
  TGroup->corrLgm[2].acf[6][0] = 3.5e12;
  TGroup->corrLgm[2].acf[7][0] = 0.0;
  TGroup->Pitch[1].value[0] = 1234567;
  const std::string base = (dir / "out").string();
  const auto sizes = resultSizes(*TGroup, base, (dir / "x").string(), (dir / "ev").string(),
                                 (dir / "g").string());
  ASSERT_TRUE(SaveMasks(base, *TGroup));
  ASSERT_TRUE(SaveMasks(base, *TGroup, buildMasks(*TGroup)));
  ASSERT_TRUE(SaveCross((dir / "x").string(), (dir / "ev").string(), *TGroup));
  ASSERT_TRUE(SaveEng((dir / "g").string(), *TGroup));
  ASSERT_EQ(sizes.size(), 7u);
  for (const auto& f : sizes) EXPECT_EQ(std::filesystem::file_size(f.first), f.second) << f.first;
  // Without the optional files only the four contour files are listed.
  EXPECT_EQ(resultSizes(*TGroup, base, "", "", "").size(), 4u);
}

TEST_F(ResultFileTest, NonFiniteValueFailsNamingItsPlaceAndWritesNothing) {
  TGroup->corrLgm[1].crossEv[5] = std::nan("");
  TGroup->corrLgm[2].acf[0][0] = INFINITY;
  writeFile(dir / "x.64", "old\n");
  std::string error;
  EXPECT_FALSE(SaveCross((dir / "x").string(), (dir / "ev").string(), *TGroup, &error));
  EXPECT_EQ(error, "internal fault: a non-finite value reached result file " +
                       (dir / "ev.64").string() + " (line 2, value 6)");
  EXPECT_FALSE(SaveEng((dir / "g").string(), *TGroup, &error));
  EXPECT_EQ(error, "internal fault: a non-finite value reached result file " +
                       (dir / "g.64").string() + " (line 3, value 1)");
  // Neither file of the pair replaced its name; no temporary is left.
  EXPECT_EQ(readFile(dir / "x.64"), "old\n");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"x.64"});
}

TEST(ResultFile, ReplacesOnlyWhenComplete) {
  scratchDir dir;
  const std::string name = (dir / "r.dat").string();
  writeFile(name, "old\n");
  {
    resultFile f(name);
    ASSERT_TRUE(f.open());
    f.integer(7);
    f.real(-0.25);
    // Abandoned before commit: the old file stays, no temporary file remains.
  }
  EXPECT_EQ(readFile(name), "old\n");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"r.dat"});
  {
    // Completed but never installed (its partner file failed): the same.
    resultFile f(name);
    ASSERT_TRUE(f.open());
    f.integer(7);
    ASSERT_TRUE(f.finish());
  }
  EXPECT_EQ(readFile(name), "old\n");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"r.dat"});
  {
    resultFile f(name);
    ASSERT_TRUE(f.open());
    f.integer(7);
    f.real(-0.25);
    f.real(12.345678);
    f.text("\n");
    EXPECT_EQ(readFile(name), "old\n");  // not replaced while being written
    ASSERT_TRUE(f.commit());
  }
  EXPECT_EQ(readFile(name), "7 -0.2500 12.3457 \n");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"r.dat"});
}

// A large file in place of a result is replaced as a small one is: the new
// text is in place, nothing else is left in the folder, and a second name
// of the old file keeps the old text.
TEST(ResultFile, ReplacesALargeFileAndLeavesItsOtherNamesAlone) {
  const std::string big(3 << 20, 'o');
  for (bool linked : {false, true}) {
    scratchDir dir;
    const std::string name = (dir / "r.dat").string();
    writeFile(dir / "r.dat", big);
    if (linked) std::filesystem::create_hard_link(dir / "r.dat", dir / "other");
    resultFile f(name);
    ASSERT_TRUE(f.open());
    f.text("new\n");
    ASSERT_TRUE(f.commit());
    EXPECT_EQ(readFile(name), "new\n");
    if (linked) {
      EXPECT_EQ(readFile(dir / "other"), big);
      EXPECT_EQ(dir.list(), (std::vector<std::string>{"other", "r.dat"}));
    } else {
      EXPECT_EQ(dir.list(), std::vector<std::string>{"r.dat"});
    }
  }
}

// ---------------------------------------------------------------------------
// expandVoicedMask on a fixture of 64 channels and 4 frames: a contour whose
// mask holds channel 10 in frames 0 to 2, and one segment piece in channel 0.

class GroupingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TGroup.reset(new voicedMask(featureConfig()));
    TGroup->numFrame = F;
    TGroup->corrLgm.assign(F, acfFeature{});
    for (acfFeature& r : TGroup->corrLgm) r.acf.assign(C, std::vector<double>(1, 1.0));
    TSeg.reset(new segment(C));
    TSeg->nSample = F * 4;
    TSeg->newSegPara();
    for (auto& s : TSeg->seg) std::fill(s.begin(), s.end(), 0);
    mask.assign(F, std::vector<int>(C, 0));
    for (int f = 0; f < 3; f++) mask[f][10] = 1;
  }

  // Segment label 1 in channel 0 over frames, with the given unit energies.
  void piece(const std::vector<int>& frames, const std::vector<double>& energy) {
    for (int f : frames) TSeg->seg[0][f] = 1;
    for (int f = 0; f < F; f++) TGroup->corrLgm[f].acf[0][0] = energy[f];
  }

  static const int C = 64, F = 4;
  std::unique_ptr<voicedMask> TGroup;
  std::unique_ptr<segment> TSeg;
  std::vector<std::vector<int>> mask;
};

struct groupCase {
  const char* name;
  std::vector<int> frames;      // frames of the piece in channel 0
  std::vector<double> energy;   // unit energies of channel 0, frames 0..3
  std::vector<int> inMask;      // frames where unit (0, f) is already in the mask
  bool joins;
};

class GroupingCases : public GroupingTest, public ::testing::WithParamInterface<groupCase> {};

TEST_P(GroupingCases, PieceJoinsWhenItsEnergyIsDominated) {
  const groupCase& t = GetParam();
  piece(t.frames, t.energy);
  for (int f : t.inMask) mask[f][0] = 1;
  std::vector<std::vector<int>> expected = mask;
  if (t.joins)
    for (int f : t.frames) expected[f][0] += 1;
  expandVoicedMask(mask, *TGroup, *TSeg);
  EXPECT_EQ(mask, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GroupingCases,
    ::testing::Values(
        // Energy 10 over four frames, 8 in frames 0..2 where the mask is not
        // empty, 5 of it in mask units: 16 > 10 and 10 > 8.
        groupCase{"tenEightFive", {0, 1, 2, 3}, {3, 3, 2, 2}, {0, 2}, true},
        // The same with 4 in mask units: 8 is not more than 8.
        groupCase{"tenEightFour", {0, 1, 2, 3}, {2, 4, 2, 2}, {1}, false},
        // Exactly half of the energy where the mask is not empty.
        groupCase{"exactlyHalf", {0, 1, 2, 3}, {3, 1, 1, 5}, {0, 1, 2}, false},
        // Just over half.
        groupCase{"justOverHalf", {0, 1, 2, 3}, {3, 1, 1.01, 5}, {0, 1, 2}, true},
        // The piece lies only where the mask is empty.
        groupCase{"emptyIndexV", {3}, {1, 1, 1, 5}, {}, false},
        // A piece in frames where the contour's mask is not empty but not in
        // this channel.
        groupCase{"noUnitInTheChannel", {1, 2}, {1, 1, 1, 1}, {}, false}),
    [](const ::testing::TestParamInfo<groupCase>& i) { return std::string(i.param.name); });

TEST_F(GroupingTest, NoSegmentLeavesTheMask) {
  for (int f = 0; f < F; f++) TGroup->corrLgm[f].acf[0][0] = 5.0;
  const auto before = mask;
  expandVoicedMask(mask, *TGroup, *TSeg);
  EXPECT_EQ(mask, before);
}

TEST_F(GroupingTest, EmptyMaskGetsNothing) {
  for (auto& row : mask) std::fill(row.begin(), row.end(), 0);
  for (int c = 0; c < C; c++)
    for (int f = 0; f < F; f++) TSeg->seg[c][f] = 1 + c % 3;
  const auto before = mask;
  expandVoicedMask(mask, *TGroup, *TSeg);
  EXPECT_EQ(mask, before);
}

TEST_F(GroupingTest, OnePieceTableServesManyContours) {
  // Pieces in channels 0 and 10; two contours' masks grouped one after the
  // other with one table give what a fresh table gives each.
  for (int f = 0; f < F; f++) TSeg->seg[10][f] = 2;
  for (int f = 1; f < F; f++) TSeg->seg[0][f] = 1;
  std::vector<std::vector<int>> other(F, std::vector<int>(C, 0));
  other[1][0] = other[2][0] = other[3][0] = 1;
  std::vector<std::vector<int>> a = mask, b = other;
  expandVoicedMask(a, *TGroup, *TSeg);
  expandVoicedMask(b, *TGroup, *TSeg);
  segmentPieces pieces(*TGroup, *TSeg);
  for (int k = 0; k < 2; k++) {
    std::vector<std::vector<int>> m1 = mask, m2 = other;
    expandVoicedMask(m1, pieces);
    expandVoicedMask(m2, pieces);
    EXPECT_EQ(m1, a);
    EXPECT_EQ(m2, b);
  }
  EXPECT_EQ(a[3][10], 1);  // channel 10 joins the first mask
  EXPECT_EQ(b[1][0], 2);   // channel 0 joins the second
  EXPECT_EQ(b[0][0], 0);
}

// groupSegments gives every contour its 0/1 mask grouped with the pieces it
// dominates, all-zero rows left empty, whatever the number of threads (each
// thread groups contour after contour with the same scratch). The fixture:
// six contours over 40 frames with scores of mixed sign and silent frames,
// segments of one to a few channels, uneven unit energies.
TEST(Grouping, ManyContoursOnAnyThreadCount) {
  const int C = 64, F = 40, K = 6;
  voicedMask TGroup(featureConfig());
  pitchFixture::emptyContours(TGroup, F, K);
  for (int f = 0; f < F; f++) {
    TGroup.corrLgm[f].acf.assign(C, std::vector<double>(1));
    for (int c = 0; c < C; c++) TGroup.corrLgm[f].acf[c][0] = 1.0 + (f * 13 + c * 7) % 11;
  }
  for (int n = 0; n < K; n++)
    for (int f = 0; f < F; f++) {
      TGroup.Pitch[n].value[f] = (f / 5 + n) % 3 ? 90 : 0;
      for (int c = 0; c < C; c++)
        TGroup.Pitch[n].mProb[f].value[c] = std::sin(0.3 * f + 0.9 * c + 2.1 * n);
    }
  segment TSeg(C);
  TSeg.nSample = 4 * F;
  TSeg.newSegPara();
  for (int c = 0; c < C; c++)
    for (int f = 0; f < F; f++) TSeg.seg[c][f] = ((f + 3 * (c / 4)) / 6) % 4 == 3 ? 0 : 1 + (f + 3 * (c / 4)) / 6 + 10 * (c / 4);

  std::vector<std::vector<std::vector<int>>> expected(K);
  int joined = 0;
  for (int n = 0; n < K; n++) {
    std::vector<std::vector<int>> mask = buildMask(TGroup, n);
    const std::vector<std::vector<int>> before = mask;
    expandVoicedMask(mask, TGroup, TSeg);
    if (mask != before) joined++;
    for (std::vector<int>& row : mask)
      if (std::all_of(row.begin(), row.end(), [](int v) { return v == 0; })) row.clear();
    expected[n] = mask;
  }
  ASSERT_GE(joined, 3);  // the pieces change most masks

  const int threadsBefore = threadCount();
  for (int threads : {1, 2, 4}) {
    setThreadCount(threads);
    const maskSet got = groupSegments(TGroup, TSeg);
    ASSERT_EQ(got.size(), static_cast<size_t>(K));
    EXPECT_EQ(plainMasks(got), expected) << threads << " threads";
  }
  setThreadCount(threadsBefore);
}

TEST_F(GroupingTest, EachChannelOfASegmentDecidesAlone) {
  // Segment 2 spans channels 9 to 11 over frames 0..3. Channel 10 holds the
  // mask in frames 0..2 and joins; channels 9 and 11 hold no mask unit and do
  // not. Segment 3 in channel 20 lies in frames 0..2, fully in the mask's
  // frames but with no unit of its own: it stays out too.
  for (int c = 9; c <= 11; c++)
    for (int f = 0; f < F; f++) TSeg->seg[c][f] = 2;
  for (int f = 0; f < 3; f++) TSeg->seg[20][f] = 3;
  auto expected = mask;
  expected[0][10] = expected[1][10] = expected[2][10] = 2;
  expected[3][10] = 1;  // a frame where the mask was empty joins with its piece
  expandVoicedMask(mask, *TGroup, *TSeg);
  EXPECT_EQ(mask, expected);
}

}  // namespace
