// The analysis in memory (runAnalysis) against the program: the result files
// written from it equal the program's, byte for byte, also when several
// analyses run at once on different threads; a signal or a network folder it
// cannot use gives a false return and a line saying why.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pipeline.h"
#include "resultFormats.h"
#include "runUtil.h"
#include "signalInput.h"

namespace {

using runUtil::scratchDir;

const std::string netDir = (runUtil::dataDir() / "conformance" / "net").string() + "/";
const std::vector<std::string> resultNames = {"out.64.pitch.dat", "out.64.simul.dat",
                                              "out.64.pitchT.dat", "out.64.simulT.dat",
                                              "cross.64", "evCross.64", "eng.64"};

std::vector<double> signalOf(const std::string& path) {
  std::vector<double> x;
  int n = 0;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(readInput(path, x, &n));
  testing::internal::GetCapturedStdout();
  return x;
}

// The result files of r in folder dir, named as the program names them.
void writeResults(const analysisRun& r, const scratchDir& dir) {
  const std::string base = (dir / "out").string();
  std::string error;
  ASSERT_TRUE(SaveMasks(base, *r.TGroup, &error)) << error;
  ASSERT_TRUE(SaveMasks(base, *r.TGroup, r.masks, &error)) << error;
  ASSERT_TRUE(SaveCross((dir / "cross").string(), (dir / "evCross").string(), *r.TGroup, &error))
      << error;
  ASSERT_TRUE(SaveEng((dir / "eng").string(), *r.TGroup, &error)) << error;
}

void expectSameFiles(const scratchDir& a, const scratchDir& b) {
  for (const std::string& name : resultNames)
    EXPECT_TRUE(runUtil::readFile(a / name) == runUtil::readFile(b / name)) << name << " differs";
}

TEST(analysisRun, ResultFilesEqualTheProgramsAlsoFromThreadsAtOnce) {
  const std::string input = (runUtil::dataDir() / "conformance" / "c2.txt").string();
  scratchDir program;
  runUtil::copyNet(program.path);
  const runUtil::runResult run =
      runUtil::runVelmor(program.path, {input, "out", "cross", "evCross", "eng"});
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<double> x = signalOf(input);
  analysisRun one;
  std::string error;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(runAnalysis(x, one, &error, netDir)) << error;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the library prints nothing";
  scratchDir mine;
  writeResults(one, mine);
  expectSameFiles(program, mine);

  // Two analyses at once, each on its own thread.
  analysisRun r[2];
  bool ok[2] = {false, false};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; k++) threads.emplace_back([&, k] { ok[k] = runAnalysis(x, r[k], nullptr, netDir); });
  for (std::thread& t : threads) t.join();
  for (int k = 0; k < 2; k++) {
    ASSERT_TRUE(ok[k]);
    scratchDir each;
    writeResults(r[k], each);
    expectSameFiles(program, each);
  }
}

TEST(analysisRun, EachNetworkFolderIsReadOncePerProcess) {
  const std::vector<double> x = signalOf((runUtil::dataDir() / "conformance" / "c1.txt").string());
  scratchDir dir;
  runUtil::copyNet(dir.path);
  const std::string nets = (dir / "net").string() + "/";
  analysisRun first, second;
  ASSERT_TRUE(runAnalysis(x, first, nullptr, nets));
  // The files are gone, but the networks were read already.
  std::filesystem::remove_all(dir / "net");
  std::string error;
  ASSERT_TRUE(runAnalysis(x, second, &error, nets)) << error;
  scratchDir a, b;
  writeResults(first, a);
  writeResults(second, b);
  expectSameFiles(a, b);
  // A folder that failed is tried again, and fails again.
  analysisRun third;
  EXPECT_FALSE(runAnalysis(x, third, &error, (dir / "missing").string() + "/"));
  EXPECT_FALSE(runAnalysis(x, third, &error, (dir / "missing").string() + "/"));
}

// Units above the recording's band neither vote nor join a mask; a band at
// or above the filterbank's reach changes nothing.
TEST(analysisRun, ChannelsAboveTheBandTakeNoPart) {
  const std::vector<double> x = signalOf((runUtil::dataDir() / "conformance" / "c1.txt").string());
  auto unitsFrom = [](const analysisRun& r, int chan, bool soft) {
    long n = 0;
    const voicedMask& T = *r.TGroup;
    for (int k = 0; k < T.numContour; k++)
      for (int f = 0; f < T.numFrame; f++) {
        const std::vector<int>& row = r.masks[k][f];  // empty: no unit in the frame
        for (int c = chan; c < T.numberChannel; c++)
          n += soft ? T.Pitch[k].mProb[f].value[c] > 0 : c < static_cast<int>(row.size()) && row[c] > 0;
      }
    return n;
  };
  analysisRun whole, wide, phone;
  std::string error;
  ASSERT_TRUE(runAnalysis(x, whole, &error, netDir)) << error;
  ASSERT_TRUE(runAnalysis(x, wide, &error, netDir, 10000)) << error;
  ASSERT_TRUE(runAnalysis(x, phone, &error, netDir, 4000)) << error;
  EXPECT_EQ(whole.TGroup->bandChannels, 64);
  EXPECT_EQ(phone.TGroup->bandChannels, 50);
  EXPECT_EQ(bandChannels(4000), 50);
  ASSERT_GT(unitsFrom(whole, 50, true), 0) << "the fixture must hold voiced units above 4 kHz";
  ASSERT_GT(unitsFrom(whole, 50, false), 0);
  EXPECT_EQ(unitsFrom(phone, 50, true), 0);
  EXPECT_EQ(unitsFrom(phone, 50, false), 0);
  EXPECT_GT(phone.TGroup->numContour, 0) << "the band below keeps its contours";
  scratchDir a, b;
  writeResults(whole, a);
  writeResults(wide, b);
  expectSameFiles(a, b);
}

TEST(analysisRun, SignalsAndNetworksItCannotUse) {
  const struct {
    const char* what;
    std::vector<double> x;
    std::string nets;
    const char* says;
  } cases[] = {
      {"a NaN sample", {1.0, std::nan(""), 2.0}, netDir, "not a finite number"},
      {"an infinite sample", {1.0, -HUGE_VAL}, netDir, "not a finite number"},
      {"a folder without networks", std::vector<double>(4000, 1.0), "/nonexistent-folder/", "MLP"},
  };
  for (const auto& c : cases) {
    analysisRun r;
    std::string error;
    EXPECT_FALSE(runAnalysis(c.x, r, &error, c.nets)) << c.what;
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
  }
  // An empty signal is analysed: no frames, no contours.
  analysisRun r;
  ASSERT_TRUE(runAnalysis({}, r, nullptr, netDir));
  EXPECT_EQ(r.TGroup->numContour, 0);
  EXPECT_EQ(r.TGroup->numFrame, 0);
}

}  // namespace
