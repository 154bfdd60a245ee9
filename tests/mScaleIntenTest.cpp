// Multi-scale intensity: filter set-up, the intensity of simple responses,
// the low-pass taken only at the kept samples against the filtered signal,
// the same rows on any number of threads, the progress line, and the cache
// files (round trip bit for bit, layout and
// the failure cases).
#include "mScaleInten.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "lanes.h"
#include "parallel.h"
#include "runUtil.h"
#include "testUtil.h"

namespace fs = std::filesystem;

namespace {

// The record the program uses, on a given number of channels.
scalePara programPara(int nChan = 64) {
  scalePara p{{50.0, 8000.0, nChan, 20000}, 50, 6, {4.0, 6.0, 8.0, 10.0, 12.0, 14.0},
              {14.0, 16.0, 18.0, 19.0, 22.0, 24.0}, 30.0, 50.0};
  return p;
}

std::uint64_t bitsOf(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// A fresh empty directory below the system's temporary directory.
struct tempDir {
  fs::path path;
  explicit tempDir(const std::string& name) {
    path = fs::temp_directory_path() / ("velmorInten_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~tempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& e : fs::recursive_directory_iterator(path, ec))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

TEST(MScaleInten, FiltersPerScale) {
  mScaleInten m(programPara());
  EXPECT_EQ(m.fs, 400);
  EXPECT_EQ(m.memIndi, 0);
  ASSERT_EQ(m.scalePass.size(), 6u);
  EXPECT_EQ(m.lowPass->fLength, 3300);
  EXPECT_EQ(m.lowPass->fs, 20000);
  for (int step = 0; step < 6; step++) {
    EXPECT_EQ(m.scalePass[step]->fLength, step == 3 ? 148 : 132) << step;
    EXPECT_EQ(m.scalePass[step]->fs, 400);
  }
}

// Constant responses: a positive level A gives 20 log10(A g1 + 1) g2 dB away
// from the ends at every scale (g1, g2 the DC gains of the two low-passes), a negative one is rectified away (0 dB), and the
// progress line is "Smoothing" with a dot per sixteen channels.
TEST(MScaleInten, IntensityOfConstantResponsesAndProgressLine) {
  const int nChan = 40, sigLength = 20199;  // 403 intensity samples
  gammaToneFilterBank bank({50.0, 8000.0, nChan, 20000});
  bank.response.assign(nChan, std::vector<double>(sigLength, 0.0));
  for (int n = 0; n < sigLength; n++) {
    bank.response[1][n] = 99.0;
    bank.response[2][n] = -50.0;
    bank.response[3][n] = (n % 2) ? 198.0 : -198.0;  // rectified mean 99
  }
  mScaleInten m(programPara(nChan));
  testing::internal::CaptureStdout();
  m.smooth(&bank, sigLength, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Smoothing...\n");
  EXPECT_EQ(m.nSample, 403);
  EXPECT_EQ(m.memIndi, 1);
  ASSERT_EQ(m.ampScale.size(), 6u * nChan);
  for (int step = 0; step < 6; step++) {
    for (int c : {0, 1, 2, 3}) {
      const std::vector<double>& row = m.ampScale[step * nChan + c];
      ASSERT_EQ(row.size(), 403u);
      double g1 = m.lowPass->rValue[0], g2 = m.scalePass[step]->rValue[0];
      double want = (c == 1 || c == 3) ? 20.0 * std::log10(99.0 * g1 + 1.0) * g2 : 0.0;
      for (int n = 150; n < 250; n++) EXPECT_NEAR(row[n], want, c == 3 ? 1e-3 : 1e-9) << step << " " << c << " " << n;
      if (c == 0 || c == 2) {
        for (int n = 0; n < 403; n++) EXPECT_EQ(row[n], 0.0);
      }
    }
  }
  // A second run rebuilds the rows for the new length, silently.
  testing::internal::CaptureStdout();
  m.smooth(&bank, 1000, 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(m.nSample, 20);
  EXPECT_EQ(m.ampScale[5 * nChan + 39].size(), 20u);
}

// Responses of noise at about 60 dB, with a silent stretch, a lone spike
// and a silent channel.
void fillResponses(gammaToneFilterBank& bank, int sigLength) {
  bank.response.assign(bank.numberChannel, std::vector<double>());
  for (int c = 0; c < bank.numberChannel; c++) {
    std::vector<double>& r = bank.response[c];
    r = (c == 2) ? std::vector<double>(sigLength, 0.0) : testUtil::noise(sigLength, 30 + c, 1000.0 * (c + 1));
    for (int n = sigLength / 3; n < sigLength / 2; n++) r[n] = 0.0;
    if (c == 1 && sigLength > 10) r[sigLength / 3 + 7] = 5e4;
  }
}

// The intensity by its definition: the rectified response through the FFT
// filtering at every sample, then every downRate-th sample in dB.
std::vector<double> intensityByFiltering(mScaleInten& m, const std::vector<double>& resp) {
  const int sigLength = static_cast<int>(resp.size());
  std::vector<double> rect(sigLength), low(sigLength);
  for (int n = 0; n < sigLength; n++) rect[n] = resp[n] > 0 ? resp[n] : 0.0;
  m.lowPass->filtering(rect.data(), low.data(), sigLength);
  std::vector<double> out(sigLength / m.downRate);
  for (std::size_t n = 0; n < out.size(); n++)
    out[n] = 20.0 * std::log10(std::fabs(low[n * m.downRate]) + 1.0);
  return out;
}

// Lengths: two windows of kept samples and a part (403 values, not whole
// blocks), exactly one window (256), shorter than the filter (20 values from
// 1000 samples, all near both ends), one value, none.
const int kLengths[] = {20199, 12800, 1000, 50, 49};

// The progress line has a dot for every sixteen channels, a last smaller
// group included.
TEST(MScaleInten, ProgressLineHasADotPerSixteenChannels) {
  const struct {
    int nChan;
    const char* line;
  } cases[] = {{0, "Smoothing\n"}, {1, "Smoothing.\n"}, {16, "Smoothing.\n"},
               {17, "Smoothing..\n"}, {64, "Smoothing....\n"}};
  for (const auto& c : cases) EXPECT_EQ(mScaleInten::smoothingLine(c.nChan), c.line) << c.nChan;
}

TEST(MScaleInten, KeptSamplesAgreeWithTheFilteredSignal) {
  const int nChan = 4;
  for (int sigLength : kLengths) {
    gammaToneFilterBank bank({50.0, 8000.0, nChan, 20000});
    fillResponses(bank, sigLength);
    mScaleInten m(programPara(nChan));
    m.intensity(&bank, sigLength);
    EXPECT_EQ(m.nSample, sigLength / 50);
    ASSERT_EQ(m.inten.size(), static_cast<std::size_t>(nChan));
    for (int c = 0; c < nChan; c++) {
      const std::vector<double> want = intensityByFiltering(m, bank.response[c]);
      ASSERT_EQ(m.inten[c].size(), want.size());
      // The two ways of summing differ by rounding only (here below 1e-9 dB
      // on values up to 80 dB).
      for (std::size_t n = 0; n < want.size(); n++)
        ASSERT_NEAR(m.inten[c][n], want[n], 1e-8) << sigLength << " " << c << " " << n;
      if (c == 2) {
        for (double v : m.inten[c]) EXPECT_EQ(v, 0.0);
      }
    }
  }
}

// A recording of several windows of kept samples: the windows whose samples
// all lie in the response are read straight from it, the first and the last
// (and any window of a call for one kept sample) sample by sample with the
// edges' zeros. Both give every value the definition gives, and the same
// bits: the whole recording against one kept sample per call, with a silent
// stretch, a spike and the rectification's negative samples and zeros.
TEST(MScaleInten, WindowsReadStraightFromTheResponseGiveTheSameValues) {
  const int nChan = 2, sigLength = 70199;  // 1403 kept samples, six windows
  gammaToneFilterBank bank({50.0, 8000.0, nChan, 20000});
  fillResponses(bank, sigLength);
  bank.response[0][30000] = -0.0;
  mScaleInten whole(programPara(nChan));
  whole.intensity(&bank, sigLength);
  mScaleInten single(programPara(nChan));
  single.startIntensity(sigLength);
  std::vector<double> scratch;
  for (int c = 0; c < nChan; c++) {
    const sampleView resp = sampleView::whole(bank.response[c].data(), sigLength);
    for (int n = 0; n < single.nSample; n++) single.intensityRange(c, resp, n, n + 1, scratch);
    const std::vector<double> want = intensityByFiltering(whole, bank.response[c]);
    ASSERT_EQ(whole.inten[c].size(), want.size());
    for (std::size_t n = 0; n < want.size(); n++) {
      ASSERT_NEAR(whole.inten[c][n], want[n], 1e-8) << c << " " << n;
      ASSERT_EQ(bitsOf(whole.inten[c][n]), bitsOf(single.inten[c][n])) << c << " " << n;
    }
  }
}

TEST(MScaleInten, SameRowsOnEveryThreadCountAndVectorWidth) {
  const int nChan = 37, sigLength = 20199;
  gammaToneFilterBank bank({50.0, 8000.0, nChan, 20000});
  fillResponses(bank, sigLength);
  const int threadsBefore = threadCount();
  setThreadCount(1);
  lanes::setWidth(2);
  mScaleInten ref(programPara(nChan));
  ref.intensity(&bank, sigLength);
  const std::vector<std::vector<double>> inten = ref.inten;
  ref.smoothIntensity(0);
  EXPECT_TRUE(ref.inten.empty());
  // The smoothing is each row through each scale's filter, as one caller
  // would filter them with the object's own buffers.
  for (int step = 0; step < 6; step++)
    for (int c = 0; c < nChan; c++) {
      std::vector<double> y(ref.nSample);
      ref.scalePass[step]->filtering(inten[c].data(), y.data(), ref.nSample);
      ASSERT_EQ(ref.ampScale[step * nChan + c], y) << step << " " << c;
    }
  for (int threads : {1, 2, 3, 8})
    for (int width : {2, 4}) {
      setThreadCount(threads);
      lanes::setWidth(width);
      mScaleInten m(programPara(nChan));
      m.intensity(&bank, sigLength);
      EXPECT_EQ(m.inten, inten) << threads << " threads, " << lanes::width() << " lanes";
      testing::internal::CaptureStdout();
      m.smoothIntensity(1);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "Smoothing...\n");
      EXPECT_EQ(m.ampScale, ref.ampScale) << threads << " threads, " << lanes::width() << " lanes";
      // smooth() in one call makes the same rows.
      mScaleInten whole(programPara(nChan));
      whole.smooth(&bank, sigLength, 0);
      EXPECT_EQ(whole.ampScale, ref.ampScale) << threads << " threads";
    }
  setThreadCount(threadsBefore);
  lanes::setWidth(4);
}

// Rows of awkward doubles: signed zeros, subnormals, extremes, infinities.
void fillRows(mScaleInten& m, int nSample) {
  m.nSample = nSample;
  m.newAmpScale();
  std::vector<double> noise = testUtil::noise(static_cast<int>(m.ampScale.size()) * nSample, 7, 120.0);
  const double special[] = {-0.0, 4.9e-324, -2.2250738585072014e-308, 1.7976931348623157e308,
                            std::numeric_limits<double>::infinity(), 1.0 / 3.0};
  std::size_t k = 0;
  for (auto& row : m.ampScale)
    for (int n = 0; n < nSample; n++, k++) row[n] = (k % 17 == 0) ? special[(k / 17) % 6] : noise[k];
}

TEST(MScaleIntenCache, WriteThenReadRestoresEveryBit) {
  tempDir dir("roundtrip");
  fs::create_directories(dir.path / "n3");
  const int nChan = 5, sigLength = 50 * 37 + 20;
  scalePara p = programPara(nChan);
  mScaleInten w(p);
  fillRows(w, sigLength / 50);
  ASSERT_EQ(w.writeInten(12, 3, -5, p, sigLength, dir.path.c_str()), 0);
  for (int t : {4, 6, 8, 10, 12, 14}) {
    fs::path f = dir.path / "n3" / ("12.-5." + std::to_string(t) + ".dat");
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(fs::file_size(f), 8u * 37 * nChan);
  }
  // Layout: value (n, chan) at byte 8 (n nChan + chan), least significant byte first.
  {
    std::ifstream in((dir.path / "n3" / "12.-5.8.dat").string(), std::ios::binary);
    in.seekg(8 * (11 * nChan + 4));
    unsigned char b[8];
    in.read(reinterpret_cast<char*>(b), 8);
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    EXPECT_EQ(bits, bitsOf(w.ampScale[2 * nChan + 4][11]));
  }
  mScaleInten r(p);
  ASSERT_EQ(r.readInten(12, 3, -5, p, sigLength, dir.path.c_str()), 0);
  EXPECT_EQ(r.memIndi, 1);
  EXPECT_EQ(r.nSample, 37);
  ASSERT_EQ(r.ampScale.size(), w.ampScale.size());
  for (std::size_t row = 0; row < w.ampScale.size(); row++)
    for (int n = 0; n < 37; n++) ASSERT_EQ(bitsOf(r.ampScale[row][n]), bitsOf(w.ampScale[row][n])) << row << " " << n;
}

TEST(MScaleIntenCache, ScalesSharingATruncatedNameKeepTheLaterOne) {
  tempDir dir("shared");
  fs::create_directories(dir.path / "n0");
  scalePara p = programPara(2);
  p.scale = 2;
  p.timeScale1[0] = 4.2;
  p.timeScale1[1] = 4.9;
  p.timeScale2[0] = 14.0;
  p.timeScale2[1] = 14.0;
  mScaleInten w(p);
  fillRows(w, 10);
  ASSERT_EQ(w.writeInten(1, 0, 0, p, 500, dir.path.c_str()), 0);
  mScaleInten r(p);
  ASSERT_EQ(r.readInten(1, 0, 0, p, 500, dir.path.c_str()), 0);
  for (int step = 0; step < 2; step++)
    for (int c = 0; c < 2; c++)
      for (int n = 0; n < 10; n++) EXPECT_EQ(bitsOf(r.ampScale[step * 2 + c][n]), bitsOf(w.ampScale[2 + c][n]));
}

// Every failure is reported and leaves the reading object as it was.
TEST(MScaleIntenCache, FailuresAreReportedAndLeaveNoHalfFilledIntensities) {
  tempDir dir("fail");
  fs::create_directories(dir.path / "n1");
  const int nChan = 3, sigLength = 50 * 20;
  scalePara p = programPara(nChan);
  const std::string d = dir.path.string();

  mScaleInten empty(p);
  EXPECT_NE(empty.writeInten(0, 1, 0, p, sigLength, d.c_str()), 0);  // no rows yet

  mScaleInten w(p);
  fillRows(w, 20);
  EXPECT_NE(w.writeInten(0, 1, 0, p, 50 * 21, d.c_str()), 0);        // rows shorter than asked
  EXPECT_NE(w.writeInten(0, 2, 0, p, sigLength, d.c_str()), 0);      // no subdirectory n2
  ASSERT_EQ(w.writeInten(0, 1, 0, p, sigLength, d.c_str()), 0);

  // The object that reads already holds other intensities.
  mScaleInten r(p);
  fillRows(r, 7);
  std::vector<std::vector<double>> before = r.ampScale;
  auto unchanged = [&]() {
    EXPECT_EQ(r.memIndi, 1);
    EXPECT_EQ(r.nSample, 7);
    ASSERT_EQ(r.ampScale.size(), before.size());
    for (std::size_t row = 0; row < before.size(); row++)
      for (int n = 0; n < 7; n++) ASSERT_EQ(bitsOf(r.ampScale[row][n]), bitsOf(before[row][n]));
  };
  EXPECT_NE(r.readInten(0, 2, 0, p, sigLength, d.c_str()), 0);  // missing directory
  unchanged();
  EXPECT_NE(r.readInten(9, 1, 0, p, sigLength, d.c_str()), 0);  // missing files
  unchanged();
  // The last scale's file one byte short.
  fs::path last = dir.path / "n1" / "0.0.14.dat";
  fs::resize_file(last, 8u * 20 * nChan - 1);
  EXPECT_NE(r.readInten(0, 1, 0, p, sigLength, d.c_str()), 0);
  unchanged();

  // A file name taken by a directory cannot be written.
  fs::create_directories(dir.path / "n1" / "5.0.4.dat");
  EXPECT_NE(w.writeInten(5, 1, 0, p, sigLength, d.c_str()), 0);

  // An unwritable directory. Root writes anywhere, so as root the writes are
  // made by a child process without root privileges; it may write into n5.
  const fs::perms reachable = fs::perms::owner_all | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec;
  fs::permissions(dir.path, reachable);
  fs::create_directories(dir.path / "n4");
  fs::permissions(dir.path / "n4", reachable & ~fs::perms::owner_write);
  fs::create_directories(dir.path / "n5");
  fs::permissions(dir.path / "n5", fs::perms::all);
  auto writeUnprivileged = [&](int sub) {
    return runUtil::runUnprivileged(
        [&] { return w.writeInten(0, sub, 0, p, sigLength, d.c_str()) == 0 ? 0 : 1; });
  };
  if (writeUnprivileged(5) != 0) GTEST_SKIP() << "no write without root privileges here";
  EXPECT_EQ(writeUnprivileged(4), 1);
  EXPECT_TRUE(fs::is_empty(dir.path / "n4"));
}

}  // namespace
