// The velmor program as a whole: command line, console output, which result
// files a run writes, their form, and the failures at the program's edges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "runUtil.h"

using runUtil::readFile;
using runUtil::runResult;
using runUtil::runVelmor;
using runUtil::scratchDir;
using runUtil::tokens;
using runUtil::writeFile;
namespace fs = std::filesystem;

namespace {

const char* const usage =
    "Usage: velmor in out\n"
    "       velmor in out cross evCross \n"
    "       velmor in out cross evCross eng\n";

// A harmonic complex of 150 Hz (ten harmonics) at 20 kHz, as input text.
std::string harmonicInput(int numSample, double amplitude = 1.0) {
  std::string text;
  char buf[64];
  for (int n = 0; n < numSample; n++) {
    double x = 0.0;
    for (int h = 1; h <= 10; h++) x += std::sin(2.0 * M_PI * 150.0 * h * n / 20000.0) / h;
    std::snprintf(buf, sizeof buf, "%.9g\n", amplitude * x);
    text += buf;
  }
  return text;
}

// One line on standard error, from velmor, naming what failed.
void expectOneLineError(const runResult& r, const std::string& name) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("velmor: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
}

bool isReal(const std::string& t, double* v) {
  char* end = nullptr;
  *v = std::strtod(t.c_str(), &end);
  return !t.empty() && *end == '\0' && std::isfinite(*v);
}

// Checks the form of every result file of a run with base names out, cross,
// evCross and eng (when present) for F frames; returns the contour count.
int checkResultForm(const fs::path& dir, const std::string& out, int F, bool withCross,
                    bool withEng) {
  const auto pitch = tokens(readFile(dir / (out + ".64.pitch.dat")));
  EXPECT_EQ(readFile(dir / (out + ".64.pitchT.dat")), readFile(dir / (out + ".64.pitch.dat")));
  if (pitch.empty() || pitch[0].size() != 2) {
    ADD_FAILURE() << "pitch file header";
    return -1;
  }
  const int K = std::stoi(pitch[0][0]);
  EXPECT_EQ(std::stoi(pitch[0][1]), F);
  EXPECT_EQ(static_cast<int>(pitch.size()), K + 1);
  for (size_t n = 1; n < pitch.size(); n++) EXPECT_EQ(static_cast<int>(pitch[n].size()), F);

  const auto soft = tokens(readFile(dir / (out + ".64.simul.dat")));
  const auto hard = tokens(readFile(dir / (out + ".64.simulT.dat")));
  EXPECT_EQ(static_cast<int>(soft.size()), K * F);
  EXPECT_EQ(static_cast<int>(hard.size()), K * F);
  for (size_t i = 0; i < soft.size() && i < hard.size(); i++) {
    EXPECT_EQ(soft[i].size(), 64u);
    EXPECT_EQ(hard[i].size(), 64u);
    for (const std::string& t : soft[i]) {
      double v;
      EXPECT_TRUE(isReal(t, &v) && v >= 0.0 && v <= 1.0) << "soft value " << t;
    }
    for (const std::string& t : hard[i]) EXPECT_TRUE(t == "0" || t == "1") << "mask value " << t;
  }

  std::vector<std::string> reals;
  if (withCross) {
    reals.push_back("cross.64");
    reals.push_back("evCross.64");
  }
  if (withEng) reals.push_back("eng.64");
  for (const std::string& name : reals) {
    const auto rows = tokens(readFile(dir / name));
    EXPECT_EQ(static_cast<int>(rows.size()), F) << name;
    for (const auto& row : rows) {
      EXPECT_EQ(row.size(), 64u) << name;
      for (const std::string& t : row) {
        double v;
        EXPECT_TRUE(isReal(t, &v)) << name << ": " << t;
      }
      if (name != "eng.64" && !row.empty()) {
        EXPECT_EQ(row.back(), "0.0000") << name;
      }
    }
  }
  return K;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { runUtil::copyNet(dir.path); }
  std::vector<std::string> resultFiles() const {
    std::vector<std::string> names;
    for (const std::string& n : dir.list())
      if (n != "net" && n != "in.txt") names.push_back(n);
    return names;
  }
  scratchDir dir;
};

TEST_F(EndToEnd, WrongArgumentCountsPrintTheUsage) {
  writeFile(dir / "in.txt", harmonicInput(400));
  const std::vector<std::vector<std::string>> argLists = {
      {}, {"in.txt"}, {"in.txt", "out", "cross"}, {"in.txt", "out", "a", "b", "c", "d"}};
  for (const auto& args : argLists) {
    const runResult r = runVelmor(dir.path, args);
    EXPECT_EQ(r.status, 1) << args.size() << " arguments";
    EXPECT_EQ(r.out, usage) << args.size() << " arguments";
    EXPECT_EQ(r.err, "") << args.size() << " arguments";
    EXPECT_TRUE(resultFiles().empty()) << args.size() << " arguments";
  }
}

TEST_F(EndToEnd, ArgumentCountChoosesTheResultFiles) {
  writeFile(dir / "in.txt", harmonicInput(4000));  // 0.2 s, 20 frames
  const std::vector<std::string> masks = {"out.64.pitch.dat", "out.64.pitchT.dat",
                                          "out.64.simul.dat", "out.64.simulT.dat"};
  struct { std::vector<std::string> args; std::vector<std::string> files; } cases[] = {
      {{"in.txt", "out"}, masks},
      {{"in.txt", "out", "cross", "evCross"}, {"cross.64", "evCross.64"}},
      {{"in.txt", "out", "cross", "evCross", "eng"}, {"cross.64", "eng.64", "evCross.64"}},
  };
  for (size_t i = 0; i < 3; i++) {
    for (const std::string& f : resultFiles()) fs::remove(dir / f);
    const runResult r = runVelmor(dir.path, cases[i].args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> want = cases[i].files;
    if (i > 0) want.insert(want.end(), masks.begin(), masks.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(resultFiles(), want) << cases[i].args.size() << " arguments";
    checkResultForm(dir.path, "out", 20, i > 0, i > 1);

    // Console: the first line completed by the frame count, the stage lines in order.
    EXPECT_EQ(r.out.rfind("Processing 4000 samples...20 frames\nComputing Envelope....\n"
                          "Auto-correlation....\n", 0), 0u) << r.out;
    const std::string tail =
        "Onset/offset segmentation...\nSmoothing....\nGrouping T-segments...\nSaving outputs...\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  }
}

TEST_F(EndToEnd, ShortAndDegenerateInputsComplete) {
  struct { const char* name; std::string text; int samples; int frames; } cases[] = {
      {"empty", "", 0, 0},
      {"fewerThan200", harmonicInput(150), 150, 0},
      {"599samples", harmonicInput(599), 599, 2},
      {"allZeros", "", 1000, 5},
      {"huge", harmonicInput(4000, 1e300), 4000, 20},
      {"tiny", harmonicInput(4000, 1e-300), 4000, 20},
  };
  for (int i = 0; i < 1000; i++) cases[3].text += "0\n";
  for (const auto& t : cases) {
    for (const std::string& f : resultFiles()) fs::remove(dir / f);
    writeFile(dir / "in.txt", t.text);
    const runResult r = runVelmor(dir.path, {"in.txt", "out", "cross", "evCross", "eng"});
    ASSERT_EQ(r.status, 0) << t.name << ": " << r.err;
    EXPECT_EQ(r.out.rfind("Processing " + std::to_string(t.samples) + " samples..." +
                              std::to_string(t.frames) + " frames\n", 0), 0u)
        << t.name << ": " << r.out;
    const int K = checkResultForm(dir.path, "out", t.frames, true, true);
    if (t.frames == 0) {
      EXPECT_EQ(K, 0) << t.name;
    }
    if (std::string(t.name) == "allZeros") {
      EXPECT_EQ(K, 0);
      for (const auto& row : tokens(readFile(dir / "eng.64")))
        for (const std::string& v : row) EXPECT_EQ(v, "0.0000");
    }
  }
}

TEST_F(EndToEnd, ScaledCopiesOfAnInputGiveTheSameContours) {
  // Every input is scaled to the same loudness, so amplitude does not matter,
  // also where the squares of the samples overflow or underflow.
  std::string pitch[3];
  const double amplitude[3] = {1.0, 1e200, 1e-200};
  for (int i = 0; i < 3; i++) {
    writeFile(dir / "in.txt", harmonicInput(4000, amplitude[i]));
    const runResult r = runVelmor(dir.path, {"in.txt", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    pitch[i] = readFile(dir / "out.64.pitchT.dat");
  }
  EXPECT_EQ(pitch[1], pitch[0]);
  EXPECT_EQ(pitch[2], pitch[0]);
  EXPECT_NE(pitch[0].rfind("0 ", 0), 0u) << "no contour found: " << pitch[0];
}

TEST_F(EndToEnd, UnreadableInputStopsBeforeAnyResult) {
  // Result files from an earlier run stay as they were.
  writeFile(dir / "out.64.pitch.dat", "old\n");
  fs::create_directory(dir / "folder");
  for (const std::string& name : {std::string("missing.txt"), std::string("folder")}) {
    const runResult r = runVelmor(dir.path, {name, "out", "cross", "evCross", "eng"});
    expectOneLineError(r, name);
    EXPECT_EQ(r.out, "") << name;
    EXPECT_EQ(resultFiles(), (std::vector<std::string>{"folder", "out.64.pitch.dat"})) << name;
    EXPECT_EQ(readFile(dir / "out.64.pitch.dat"), "old\n");
  }
}

TEST_F(EndToEnd, InputWithoutReadPermission) {
  // Root reads any file, so as root the program runs as an unprivileged user,
  // in a folder open to it; with read permission the same run completes.
  if (!runUtil::unprivilegedRunsWork()) GTEST_SKIP() << "no run without root privileges here";
  fs::permissions(dir.path, fs::perms::all);
  writeFile(dir / "in.txt", harmonicInput(400));
  fs::permissions(dir / "in.txt", fs::perms::none);
  runResult r = runVelmor(dir.path, {"in.txt", "out"}, runUtil::unprivilegedPrefix());
  expectOneLineError(r, "in.txt");
  EXPECT_TRUE(resultFiles().empty());

  fs::permissions(dir / "in.txt", fs::perms::owner_read | fs::perms::group_read |
                                      fs::perms::others_read);
  r = runVelmor(dir.path, {"in.txt", "out"}, runUtil::unprivilegedPrefix());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(resultFiles().size(), 4u);
}

TEST_F(EndToEnd, MissingWeightFilesStopBeforeTheInputIsRead) {
  fs::remove_all(dir / "net");
  writeFile(dir / "in.txt", harmonicInput(400));
  const runResult r = runVelmor(dir.path, {"in.txt", "out"});
  if (r.status == 0) GTEST_SKIP() << "installed weight files were used";
  expectOneLineError(r, "MLP");
  EXPECT_EQ(r.out.find("Processing"), std::string::npos) << r.out;
  EXPECT_TRUE(resultFiles().empty());
}

TEST_F(EndToEnd, UnwritableResultFileIsNamed) {
  writeFile(dir / "in.txt", harmonicInput(4000));
  // The folder of the base name does not exist.
  runResult r = runVelmor(dir.path, {"in.txt", "none/out"});
  expectOneLineError(r, "none/out.64.pitch.dat");
  EXPECT_TRUE(resultFiles().empty());
  // The later stages run while the first results are written, but the
  // console shows nothing of them when those results fail.
  EXPECT_EQ(r.out.find("Onset/offset"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Auto-correlation"), std::string::npos) << r.out;

  // The final mask file's name is held by a folder: the first results are
  // complete, the run fails naming that file, and no temporary file remains.
  fs::create_directories(dir / "out.64.simulT.dat" / "x");
  r = runVelmor(dir.path, {"in.txt", "out", "cross", "evCross", "eng"});
  expectOneLineError(r, "out.64.simulT.dat");
  EXPECT_EQ(resultFiles(), (std::vector<std::string>{"out.64.pitch.dat", "out.64.pitchT.dat",
                                                     "out.64.simul.dat", "out.64.simulT.dat"}));
  EXPECT_TRUE(fs::is_directory(dir / "out.64.simulT.dat"));
}

// The final results are written while the first results may still be
// being written; when both fail, the run is as if they were written one
// after the other: the first results' failure is the one named, the final
// ones never take their names, and nothing of the later stages is shown.
TEST_F(EndToEnd, FirstResultsFailingHideTheFinalOnes) {
  writeFile(dir / "in.txt", harmonicInput(4000));
  fs::create_directories(dir / "out.64.simul.dat" / "x");
  fs::create_directories(dir / "out.64.simulT.dat" / "x");
  const runResult r = runVelmor(dir.path, {"in.txt", "out", "cross", "evCross", "eng"});
  expectOneLineError(r, "out.64.simul.dat");
  EXPECT_EQ(r.err.find("simulT"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Onset/offset"), std::string::npos) << r.out;
  // The pitch file of the first pair was complete and renamed before its
  // partner failed; no final or feature file, and no temporary.
  EXPECT_EQ(resultFiles(), (std::vector<std::string>{"out.64.pitch.dat", "out.64.simul.dat",
                                                     "out.64.simulT.dat"}));
  EXPECT_TRUE(fs::is_directory(dir / "out.64.simul.dat"));
  EXPECT_TRUE(fs::is_directory(dir / "out.64.simulT.dat"));
}

TEST_F(EndToEnd, LongBaseNames) {
  writeFile(dir / "in.txt", harmonicInput(4000));
  fs::path folder;
  for (int i = 0; i < 4; i++) folder /= std::string(70, static_cast<char>('a' + i));
  fs::create_directories(dir / folder);
  const std::string base = (folder / std::string(40, 'o')).string();
  ASSERT_GT(base.size(), 300u);
  const runResult r = runVelmor(dir.path, {"in.txt", base, base + "x", base + "e", base + "g"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string& name : {base + ".64.pitch.dat", base + ".64.simulT.dat",
                                  base + "x.64", base + "e.64", base + "g.64"})
    EXPECT_FALSE(readFile(dir / name).empty()) << name;
}

TEST_F(EndToEnd, SegmentsJoinTheMasks) {
  // Some units of a harmonic complex that the pitch stage leaves out (soft
  // value at most 0.5) are in the final mask through their segments.
  writeFile(dir / "in.txt", harmonicInput(4000));
  const runResult r = runVelmor(dir.path, {"in.txt", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto soft = tokens(readFile(dir / "out.64.simul.dat"));
  const auto hard = tokens(readFile(dir / "out.64.simulT.dat"));
  ASSERT_EQ(soft.size(), hard.size());
  int added = 0, lost = 0;
  for (size_t i = 0; i < soft.size(); i++)
    for (size_t c = 0; c < soft[i].size() && c < hard[i].size(); c++) {
      const bool inSoft = std::stod(soft[i][c]) > 0.5;
      if (hard[i][c] == "1" && !inSoft) added++;
      if (hard[i][c] == "0" && inSoft) lost++;
    }
  EXPECT_GT(added, 0);
  EXPECT_EQ(lost, 0) << "grouping only adds units";
}

}  // namespace
