// Tests of the tools beside velmor: signal and matrix files, unit energies
// behind the ideal mask, the trainer's fit on a learnable rule, and the
// figures of the quality evaluator on a case with a known answer. Every run
// writes its files in a folder of its own, and every refusal must come with
// its message and a failing exit status.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "audioIo.h"
#include "evalUtil.h"
#include "unitEnergy.h"

namespace {

const double pi = 3.141592653589793;

// The folder of this run's files: new for each run, so that no test passes
// on files an earlier run left behind, and removed when the tests end.
const std::string& runFolder() {
  static const std::string dir = [] {
    const std::string d = std::string(::testing::TempDir()) + "velmorTools_" +
                          std::to_string(::getpid()) + "/";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

class removeRunFolder : public ::testing::Environment {
 public:
  void TearDown() override { std::filesystem::remove_all(runFolder()); }
};
::testing::Environment* const runFolderCleanup =
    ::testing::AddGlobalTestEnvironment(new removeRunFolder);

std::string tmpName(const std::string& leaf) { return runFolder() + leaf; }

std::vector<double> tone(double hz, int n, double amp, int rate = 20000) {
  std::vector<double> x(n);
  for (int i = 0; i < n; i++) x[i] = amp * std::sin(2 * pi * hz * i / rate);
  return x;
}

int upCrossings(const std::vector<double>& x) {
  int c = 0;
  for (size_t i = 1; i < x.size(); i++) c += x[i - 1] < 0 && x[i] >= 0;
  return c;
}

std::string runCapture(const std::string& cmd) {
  std::string out;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int rc = pclose(p);
  if (rc != 0) out += "\n<exit status " + std::to_string(rc) + ">";
  return out;
}

// Whether a run (its output with standard error, from runCapture) was refused
// as it must be: the message, and a failing exit status.
::testing::AssertionResult refused(const std::string& out, const std::string& message) {
  if (out.find(message) == std::string::npos)
    return ::testing::AssertionFailure() << "no \"" << message << "\" in: " << out;
  if (out.find("<exit status ") == std::string::npos)
    return ::testing::AssertionFailure() << "exit status 0 after: " << out;
  return ::testing::AssertionSuccess();
}

TEST(ToolsTest, SignalFilesRoundTrip) {
  std::vector<double> x = tone(440, 4000, 12000.0);
  std::vector<double> y;
  std::string err;
  for (const char* leaf : {"sig.txt", "sig.wav"}) {
    const std::string name = tmpName(leaf);
    ASSERT_TRUE(writeSignal(name, x, err)) << err;
    ASSERT_TRUE(readSignal(name, y, err)) << err;
    ASSERT_EQ(y.size(), x.size()) << leaf;
    for (size_t i = 0; i < x.size(); i++) ASSERT_NEAR(y[i], x[i], 0.6) << leaf << " " << i;
  }
  EXPECT_FALSE(readSignal(tmpName("missing.wav"), y, err));
  EXPECT_NE(err.find("missing.wav"), std::string::npos);
  EXPECT_FALSE(readSignal(tmpName("missing.txt"), y, err));
  EXPECT_NE(err.find("missing.txt"), std::string::npos) << err;
}

TEST(ToolsTest, SoundFileIsResampledTo20k) {
  // One second of a 16-kHz stereo 500-Hz tone becomes 20000 mono samples
  // holding the same tone.
  const std::string name = tmpName("in16k.wav");
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(name.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr);
  std::vector<double> t = tone(500, 16000, 0.5, 16000), both;
  for (double v : t) both.push_back(v), both.push_back(v);
  sf_writef_double(sf, both.data(), 16000);
  sf_close(sf);
  std::vector<double> y;
  std::string err;
  ASSERT_TRUE(readSignal(name, y, err)) << err;
  EXPECT_NEAR(static_cast<double>(y.size()), 20000, 2);
  EXPECT_NEAR(upCrossings(y), 500, 1);
  double peak = 0;
  for (size_t i = 1000; i < 19000; i++) peak = std::max(peak, std::fabs(y[i]));
  EXPECT_NEAR(peak, 0.5 * 32768, 0.01 * 32768);
}

TEST(ToolsTest, MatrixFiles) {
  const std::string name = tmpName("m.txt");
  std::vector<std::vector<double>> rows;
  std::string err;
  std::ofstream(name) << "1 2 3 \n\n4 5\n";
  ASSERT_TRUE(readMatrix(name, rows, err)) << err;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(rows[1], (std::vector<double>{4, 5}));
  std::ofstream(name) << "1 2\n3 x 4\n";
  EXPECT_FALSE(readMatrix(name, rows, err));
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
}

TEST(ToolsTest, UnitEnergyFollowsTheBand) {
  // A 300-Hz tone dominates the low channels, a 3-kHz tone the high ones: the
  // comparison the ideal mask makes.
  const int n = 8000;
  std::vector<std::vector<double>> lo = unitEnergy(tone(300, n, 1000)),
                                   hi = unitEnergy(tone(3000, n, 1000));
  ASSERT_EQ(lo.size(), 40u);
  ASSERT_EQ(lo[20].size(), 64u);
  // Channel 20 is near 400 Hz, channel 45 near 3 kHz.
  EXPECT_GT(lo[20][18], 100 * hi[20][18]);
  EXPECT_GT(hi[20][45], 100 * lo[20][45]);
  // A steady tone's window energy is half the squared amplitude in its channel.
  double top = 0;
  for (double e : lo[20]) top = std::max(top, e);
  EXPECT_NEAR(top, 0.5e6, 0.1e6);
}

TEST(ToolsTest, TrainerLearnsARuleAndWritesTheWeightFiles) {
  // Stage-3 samples (4 inputs) whose label is the sign of input 0 - input 2:
  // the held-out accuracy read back from the files must be near perfect.
  const std::string samples = tmpName("s3.bin"), dir = tmpName("nets");
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-1, 1);
  {
    std::ofstream out(samples, std::ios::binary);
    for (int i = 0; i < 4000; i++) {
      float in[4] = {u(rng), 0.5f, u(rng), 0.1f * u(rng)};
      float label = in[0] > in[2] ? 1.0f : -1.0f;
      std::int32_t item = i / 40, chan = 0;
      out.write(reinterpret_cast<char*>(&item), 4);
      out.write(reinterpret_cast<char*>(&chan), 4);
      out.write(reinterpret_cast<char*>(&label), 4);
      out.write(reinterpret_cast<char*>(in), 16);
    }
  }
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  std::string out = runCapture(std::string(TRAINNET) + " fit 3 " + dir + " " + dir + " 7 " +
                               samples + " 2>&1");
  ASSERT_NE(out.find("MLP3: held-out accuracy"), std::string::npos) << out;
  double acc = 0;
  std::sscanf(out.substr(out.find("MLP3: held-out accuracy") + 23).c_str(), "%lf", &acc);
  EXPECT_GT(acc, 95.0) << out;
  // All three files exist with their record sizes (the others zero-filled).
  const long sizes[3] = {64 * 164, 64 * 380, 124};
  const char* names[3] = {"/MLP1.64.dat", "/MLP2.64.dat", "/MLP3.64.dat"};
  for (int k = 0; k < 3; k++) {
    std::ifstream f(dir + names[k], std::ios::binary | std::ios::ate);
    ASSERT_TRUE(f) << names[k];
    EXPECT_EQ(static_cast<long>(f.tellg()), sizes[k]) << names[k];
  }
  // A sample file of the wrong record size is refused.
  EXPECT_TRUE(refused(runCapture(std::string(TRAINNET) + " fit 1 " + dir + " " + dir + " 7 " +
                                 samples + " 2>&1"),
                      "not a sample file"));

  // Scoring the written networks repeats the fit's summary line; all-zero
  // networks score no more than the majority class; a folder without weight
  // files is refused. Both summary lines must be there before they are
  // compared.
  auto summary = [](const std::string& text) {
    const size_t at = text.find("MLP3: held-out accuracy");
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  const std::string score = std::string(TRAINNET) + " score 3 ";
  const std::string scored = runCapture(score + dir + " " + samples + " 2>&1");
  const std::string fitLine = summary(out), scoreLine = summary(scored);
  ASSERT_NE(fitLine.find(" examples (majority class "), std::string::npos) << out;
  ASSERT_NE(scoreLine.find(" examples (majority class "), std::string::npos) << scored;
  EXPECT_EQ(scoreLine, fitLine);
  const std::string zeros = tmpName("zeroNets");
  ASSERT_EQ(std::system(("mkdir -p " + zeros).c_str()), 0);
  for (int k = 0; k < 3; k++) std::ofstream(zeros + names[k]) << std::string(sizes[k], '\0');
  const std::string z = summary(runCapture(score + zeros + " " + samples + " 2>&1"));
  double zAcc = 0, zMaj = 0;
  ASSERT_EQ(std::sscanf(z.c_str(), "MLP3: held-out accuracy %lf %% over %*d examples (majority class %lf",
                        &zAcc, &zMaj),
            2)
      << z;
  EXPECT_LE(zAcc, zMaj);
  EXPECT_TRUE(refused(runCapture(score + tmpName("noNets") + " " + samples + " 2>&1"),
                      "MLP1.64.dat"));
}

// The channels of the examples in a stage-1 sample file (36-byte records:
// item, channel, label and six inputs).
std::vector<int> sampleChannels(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::vector<int> chans;
  char rec[36];
  while (in.read(rec, sizeof rec)) {
    std::int32_t c;
    std::memcpy(&c, rec + 4, 4);
    chans.push_back(c);
  }
  return chans;
}

TEST(ToolsTest, ExtractionLeavesOutTheUnitsAboveAnItemsBand) {
  // A 1-s harmonic complex with harmonics up to 8 kHz, voiced throughout: its
  // list line without a band gives examples in every channel, with a band of
  // 4 kHz none in the 14 channels whose passband reaches above it.
  const int n = 20000, frames = n / 200;
  std::vector<double> x(n);
  for (int i = 0; i < n; i++)
    for (int h = 1; h <= 60; h++) x[i] += 1000 * std::sin(2 * pi * 125 * h * i / 20000.0) / h;
  std::string err;
  const std::string mix = tmpName("b.mix.txt"), lag = tmpName("b.lag.txt"), ibm = tmpName("b.ibm.txt");
  ASSERT_TRUE(writeSignal(mix, x, err)) << err;
  std::string lags, ones;
  for (int f = 0; f < frames; f++) {
    lags += "160\n";
    for (int c = 0; c < 64; c++) ones += "1 ";
    ones += "\n";
  }
  ASSERT_TRUE(writeText(lag, lags, err));
  ASSERT_TRUE(writeText(ibm, ones, err));
  const std::string nets = tmpName("bandNets");
  ASSERT_EQ(std::system(("mkdir -p " + nets).c_str()), 0);
  const long sizes[3] = {64 * 164, 64 * 380, 124};
  const char* names[3] = {"/MLP1.64.dat", "/MLP2.64.dat", "/MLP3.64.dat"};
  for (int k = 0; k < 3; k++) std::ofstream(nets + names[k]) << std::string(sizes[k], '\0');
  const struct {
    const char* band;
    int channels;
  } cases[] = {{"", 64}, {" 0", 64}, {" 4000", 50}, {" 8000", 63}};
  for (const auto& c : cases) {
    const std::string list = tmpName("b.list"), out = tmpName("b.s1.bin");
    ASSERT_TRUE(writeText(list, "0 " + mix + " " + lag + " " + ibm + c.band + "\n", err));
    const std::string said =
        runCapture(std::string(TRAINNET) + " extract 1 " + nets + " " + list + " " + out + " 2>&1");
    const std::vector<int> chans = sampleChannels(out);
    ASSERT_FALSE(chans.empty()) << c.band << ": " << said;
    int top = 0;
    for (int ch : chans) top = std::max(top, ch);
    EXPECT_EQ(top, c.channels - 1) << "band" << c.band;
    EXPECT_EQ(chans.size() % c.channels, 0u) << "band" << c.band << ": every in-band unit of a voiced frame";
  }
}

TEST(ToolsTest, FitThinsTheExamplesByAFixedHash) {
  // 200 items of 40 stage-3 examples: every=4 keeps about a quarter, the
  // same ones however the examples are split into files.
  const std::string whole = tmpName("t3.bin"), first = tmpName("t3a.bin"), second = tmpName("t3b.bin");
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1, 1);
  {
    std::ofstream w(whole, std::ios::binary), a(first, std::ios::binary), b(second, std::ios::binary);
    for (int i = 0; i < 8000; i++) {
      float in[4] = {u(rng), 0.5f, u(rng), 0.1f * u(rng)};
      float label = in[0] > in[2] ? 1.0f : -1.0f;
      std::int32_t item = i / 40, chan = 0;
      for (std::ofstream* f : {&w, item % 2 ? &b : &a}) {
        f->write(reinterpret_cast<char*>(&item), 4);
        f->write(reinterpret_cast<char*>(&chan), 4);
        f->write(reinterpret_cast<char*>(&label), 4);
        f->write(reinterpret_cast<char*>(in), 16);
      }
    }
  }
  auto heldOut = [](const std::string& text) {
    const size_t at = text.find("MLP3: held-out accuracy");
    long count = -1;
    if (at != std::string::npos) std::sscanf(text.c_str() + text.find(" over ", at), " over %ld", &count);
    return count;
  };
  const std::string d1 = tmpName("thin1"), d2 = tmpName("thin2"), d3 = tmpName("thin3");
  ASSERT_EQ(std::system(("mkdir -p " + d1 + " " + d2 + " " + d3).c_str()), 0);
  const std::string fit = std::string(TRAINNET) + " fit 3 ";
  const long all = heldOut(runCapture(fit + d1 + " " + d1 + " 7 " + whole + " 2>&1"));
  const std::string quarter = runCapture(fit + d2 + " " + d2 + " 7 every=4 " + whole + " 2>&1");
  const std::string split = runCapture(fit + d3 + " " + d3 + " 7 every=4 " + second + " " + first + " 2>&1");
  ASSERT_EQ(all, 800) << "every tenth item held out";
  EXPECT_GT(heldOut(quarter), 0.15 * all) << quarter;
  EXPECT_LT(heldOut(quarter), 0.35 * all) << quarter;
  EXPECT_EQ(heldOut(split), heldOut(quarter)) << split;
  std::ifstream w2(d2 + "/MLP3.64.dat", std::ios::binary), w3(d3 + "/MLP3.64.dat", std::ios::binary);
  const std::string a((std::istreambuf_iterator<char>(w2)), std::istreambuf_iterator<char>()),
      b((std::istreambuf_iterator<char>(w3)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b) << "the same examples kept, in the same order, give the same weights";
  EXPECT_TRUE(refused(runCapture(fit + d2 + " " + d2 + " 7 every=0 " + whole + " 2>&1"), "Usage"));
}

TEST(ToolsTest, EvaluatorFiguresOnAKnownCase) {
  // A 2-s mixture of a 125-Hz complex (target) and a 2-kHz tone; one contour
  // at the true lag whose final mask is the ideal mask: every pitch frame is
  // detected, HIT 1, FA 0, and the output equals the ideal resynthesis.
  const int n = 40000, frames = n / 200;
  std::vector<double> mix(n);
  for (int i = 0; i < n; i++) {
    double s = 0;
    for (int h = 1; h <= 8; h++) s += std::sin(2 * pi * 125 * h * i / 20000.0) / h;
    mix[i] = 1000 * s + 800 * std::sin(2 * pi * 2000 * i / 20000.0);
  }
  std::string err;
  const std::string m = tmpName("e.mix.txt"), lag = tmpName("e.lag.txt"),
                    ibm = tmpName("e.ibm.txt"), pitch = tmpName("e.pitchT.dat"),
                    simul = tmpName("e.simulT.dat"), peer = tmpName("e.peer.txt");
  ASSERT_TRUE(writeSignal(m, mix, err)) << err;
  std::ostringstream L, P, Q;
  std::string I2, zeros;
  for (int f = 0; f < frames; f++) {
    const bool voiced = f >= 20 && f < 180;
    L << (voiced ? 160 : 0) << "\n";
    Q << (voiced ? (f < 100 ? 160 : 320) : 0) << "\n";  // the peer halves the pitch later on
    for (int c = 0; c < 64; c++) {
      I2 += voiced && c < 30 ? "1 " : "0 ";
      zeros += "0 ";
    }
    I2 += "\n";
    zeros += "\n";
  }
  P << "2 " << frames << "\n";
  for (int f = 0; f < frames; f++) P << (f >= 20 && f < 180 ? 161 : 0) << " ";
  P << "\n";
  for (int f = 0; f < frames; f++) P << (f >= 20 && f < 60 ? 100 : 0) << " ";  // a spurious one
  P << "\n";
  ASSERT_TRUE(writeText(lag, L.str(), err));
  ASSERT_TRUE(writeText(ibm, I2, err));
  ASSERT_TRUE(writeText(pitch, P.str(), err));
  // The first contour's final mask is the ideal mask, the second's is empty.
  ASSERT_TRUE(writeText(simul, I2 + zeros, err));
  ASSERT_TRUE(writeText(peer, Q.str(), err));
  std::string out = runCapture(std::string(EVALSEP) + " " + m + " " + lag + " - " + ibm + " " +
                               pitch + " " + simul + " " + peer + " 2>&1");
  std::istringstream fig(out);
  std::vector<double> v;
  double d;
  while (fig >> d) v.push_back(d);
  ASSERT_EQ(v.size(), 17u) << out;
  EXPECT_EQ(v[0], 160);   // voiced frames
  EXPECT_EQ(v[1], 160);   // within 5 %
  EXPECT_EQ(v[3], 160);   // within 20 %
  EXPECT_EQ(v[4], 200);   // contour frames: 160 + 40
  EXPECT_EQ(v[5], 40);    // the second contour matches no source
  EXPECT_DOUBLE_EQ(v[6], 1.0);  // HIT
  EXPECT_DOUBLE_EQ(v[7], 0.0);  // FA
  EXPECT_DOUBLE_EQ(v[8], 1.0);  // the same within the voiced frames
  EXPECT_DOUBLE_EQ(v[9], 0.0);
  EXPECT_EQ(v[11], 99);         // output equals the ideal resynthesis
  EXPECT_LT(v[10], 10);         // the mixture itself is far from it
  EXPECT_EQ(v[12], 80);         // peer: only the first half within 5 %
  EXPECT_EQ(v[14], 80);
  EXPECT_EQ(v[16], 80);         // its halved half matches no source
  EXPECT_TRUE(refused(runCapture(std::string(EVALSEP) + " " + m + " " + lag + " - " + ibm + " " +
                                 lag + " " + simul + " 2>&1"),
                      "not a pitch file"));
}

TEST(ToolsTest, ScaleInvariantSdr) {
  // Whole periods of 125 Hz and 2 kHz over 2 s: the two are orthogonal.
  const int n = 40000;
  const std::vector<double> ref = tone(125, n, 1000), other = tone(2000, n, 1000);
  auto mixOf = [&](double a, double b, double offset) {
    std::vector<double> v(n);
    for (int i = 0; i < n; i++) v[i] = a * ref[i] + b * other[i] + offset;
    return v;
  };
  const std::vector<double> silent(n, 0.0);
  struct scaleCase {
    const char* what;
    std::vector<double> ref, est;
    double want;
  } cases[] = {
      {"a scaled copy", ref, mixOf(0.3, 0, 0), 99},
      {"a copy of the other sign", ref, mixOf(-2, 0, 0), 99},
      {"a copy with an offset", ref, mixOf(0.5, 0, 250), 99},
      {"a tenth of the energy added", ref, mixOf(1, std::sqrt(0.1), 0), 10},
      {"scaled down with it", ref, mixOf(0.01, 0.01 * std::sqrt(0.1), 0), 10},
      {"the source at a tenth of the rest", ref, mixOf(std::sqrt(0.1), 1, 0), -10},
      {"an orthogonal estimate", ref, other, -99},
      {"a silent estimate", ref, silent, -99},
      {"a silent source", silent, ref, 0},
  };
  for (const scaleCase& c : cases) EXPECT_NEAR(siSdr(c.ref, c.est), c.want, 1e-6) << c.what;
  // The plain SNR does count the scale.
  EXPECT_NEAR(snr(ref, mixOf(0.5, 0, 0)), 6.0206, 1e-3);
}

// The evaluators' mixture: a 125-Hz complex of 8 harmonics (the target, in
// clean) and a 2-kHz tone, n samples at 20 kHz.
void complexAndTone(int n, std::vector<double>& clean, std::vector<double>& mix) {
  clean.assign(n, 0.0);
  mix.assign(n, 0.0);
  for (int i = 0; i < n; i++) {
    double s = 0;
    for (int h = 1; h <= 8; h++) s += std::sin(2 * pi * 125 * h * i / 20000.0) / h;
    clean[i] = 1000 * s;
    mix[i] = clean[i] + 800 * std::sin(2 * pi * 2000 * i / 20000.0);
  }
}

TEST(ToolsTest, StreamEvaluatorScaleInvariantFigures) {
  // Target: a 125-Hz complex; interference: a 2-kHz tone. Contour 0 follows
  // the target's pitch but its final mask holds only the first half of the
  // ideal mask; contour 1 has a wrong pitch and the whole ideal mask. The
  // picked stream of "own" is contour 0, its best stream contour 1. The
  // ideal mask also holds units in ten frames where the target has no
  // pitch, which the voiced ideal mask leaves out.
  const int n = 40000, frames = n / 200;
  std::vector<double> clean, mix;
  complexAndTone(n, clean, mix);
  std::string err;
  const std::string m = tmpName("s.mix.txt"), tgt = tmpName("s.tgt.txt"),
                    lag = tmpName("s.lag.txt"), ibm = tmpName("s.ibm.txt"),
                    pitch = tmpName("s.pitchT.dat"), simul = tmpName("s.simulT.dat"),
                    streams = tmpName("s.streams"), shortTgt = tmpName("s.short.txt");
  ASSERT_TRUE(writeSignal(m, mix, err)) << err;
  ASSERT_TRUE(writeSignal(tgt, clean, err)) << err;
  ASSERT_TRUE(writeSignal(shortTgt, std::vector<double>(clean.begin(), clean.end() - 200), err));
  std::ostringstream L, P;
  std::string ideal, half;
  for (int f = 0; f < frames; f++) {
    const bool voiced = f >= 20 && f < 180;
    L << (voiced ? 160 : 0) << "\n";
    for (int c = 0; c < 64; c++) {
      ideal += (voiced || (f >= 180 && f < 190)) && c < 30 ? "1 " : "0 ";
      half += voiced && c < 30 && f < 100 ? "1 " : "0 ";
    }
    ideal += "\n";
    half += "\n";
  }
  P << "2 " << frames << "\n";
  for (int f = 0; f < frames; f++) P << (f >= 20 && f < 180 ? 161 : 0) << " ";
  P << "\n";
  for (int f = 0; f < frames; f++) P << (f >= 20 && f < 60 ? 100 : 0) << " ";
  P << "\n";
  ASSERT_TRUE(writeText(lag, L.str(), err));
  ASSERT_TRUE(writeText(ibm, ideal, err));
  ASSERT_TRUE(writeText(pitch, P.str(), err));
  ASSERT_TRUE(writeText(simul, half + ideal, err));
  ASSERT_TRUE(writeText(streams, "0 0\n1 1\n", err));
  const std::string args = " " + m + " " + lag + " " + ibm + " " + pitch + " " + simul + " " +
                           streams + " 2>&1";
  auto figures = [](const std::string& out) {
    std::istringstream in(out);
    std::vector<double> v;
    double d;
    while (in >> d) v.push_back(d);
    return v;
  };
  const std::string plainOut = runCapture(std::string(EVALSTREAMS) + args);
  const std::vector<double> plain = figures(plainOut);
  ASSERT_EQ(plain.size(), 30u) << plainOut;  // without --target: the figures as before
  const std::string out = runCapture(std::string(EVALSTREAMS) + " --target " + tgt + args);
  const std::vector<double> v = figures(out);
  ASSERT_EQ(v.size(), 41u) << out;
  for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(v[i], plain[i]) << i;
  const double mixSi = v[30], idealSi = v[31];
  EXPECT_NEAR(mixSi, siSdr(clean, mix), 1e-3);
  enum { own, all, oracle, streamFile };
  auto pick = [&](int g) { return v[32 + 2 * g]; };
  auto best = [&](int g) { return v[33 + 2 * g]; };
  EXPECT_LT(pick(own), idealSi - 1);   // half the mask
  EXPECT_NEAR(best(own), idealSi, 1e-3);  // contour 1 carries the ideal mask
  EXPECT_NEAR(pick(all), idealSi, 1e-3);  // the union is the ideal mask
  EXPECT_NEAR(pick(oracle), pick(own), 1e-3);  // only contour 0 follows the target
  EXPECT_NEAR(best(oracle), pick(oracle), 1e-3);
  EXPECT_NEAR(pick(streamFile), pick(own), 1e-3);
  EXPECT_NEAR(best(streamFile), idealSi, 1e-3);
  const double voicedSi = v[40];  // the ideal mask without its ten unvoiced frames
  EXPECT_LT(voicedSi, idealSi - 0.1);
  EXPECT_GT(voicedSi, pick(own) + 1);
  EXPECT_TRUE(refused(runCapture(std::string(EVALSTREAMS) + " --target " + shortTgt + args),
                      "holds 39800 samples, the mixture 40000"));
  EXPECT_TRUE(refused(runCapture(std::string(EVALSTREAMS) + " --target 2>&1"), "needs a file"));
  EXPECT_TRUE(refused(runCapture(std::string(EVALSTREAMS) + " --target " + tmpName("none.txt") +
                                 args),
                      "none.txt"));
}

// An uint8 array of shape (S, F, C) in the .npy layout velmor-separate writes.
std::string npyBytes(int S, int F, int C, const std::vector<unsigned char>& v) {
  std::string header = "{'descr': '|u1', 'fortran_order': False, 'shape': (" + std::to_string(S) + ", " +
                       std::to_string(F) + ", " + std::to_string(C) + "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  return out + header + std::string(v.begin(), v.end());
}

TEST(ToolsTest, MaskEvaluatorSplitsPitchedAndUnpitchedFrames) {
  // Target: a 125-Hz complex with a pitch in frames 20..179 and ideal units
  // (channels 0..29) there and in frames 180..189; interference: a 2-kHz
  // tone. Stream 0 holds the whole ideal mask but follows no pitch; stream 1
  // follows the target and holds the ideal mask in the pitched frames, half
  // of it in the ten unpitched ones, and 64 units outside it in those frames.
  const int n = 40000, frames = n / 200;
  std::vector<double> clean, mix;
  complexAndTone(n, clean, mix);
  std::string err;
  const std::string m = tmpName("k.mix.txt"), tgt = tmpName("k.tgt.txt"), lag = tmpName("k.lag.txt"),
                    ibm = tmpName("k.ibm.txt"), npy = tmpName("k.masks.npy"), tsv = tmpName("k.pitch.tsv");
  ASSERT_TRUE(writeSignal(m, mix, err)) << err;
  ASSERT_TRUE(writeSignal(tgt, clean, err)) << err;
  std::ostringstream L, P;
  std::string ideal;
  std::vector<unsigned char> masks(2 * frames * 64, 0);
  P << "time_s\tstream\tcontour\tf0_hz\tlag\n";
  long onU = 0, offU = 0;
  for (int f = 0; f < frames; f++) {
    const bool voiced = f >= 20 && f < 180, after = f >= 180 && f < 190;
    L << (voiced ? 160 : 0) << "\n";
    if (voiced) P << (f + 1) * 0.01 << "\t1\t0\t124.2\t161\n" << (f + 1) * 0.01 << "\t0\t1\t200\t100\n";
    for (int c = 0; c < 64; c++) {
      const bool t = (voiced || after) && c < 30;
      ideal += t ? "1 " : "0 ";
      if (!voiced) (t ? onU : offU)++;
      masks[(0 * frames + f) * 64 + c] = t;
      masks[(1 * frames + f) * 64 + c] = (voiced && t) || (after && c < 15) || (after && c >= 57 && f < 189) ||
                                         (f == 189 && c == 63);
    }
    ideal += "\n";
  }
  ASSERT_TRUE(writeText(lag, L.str(), err));
  ASSERT_TRUE(writeText(ibm, ideal, err));
  ASSERT_TRUE(writeText(npy, npyBytes(2, frames, 64, masks), err));
  ASSERT_TRUE(writeText(tsv, P.str(), err));
  const std::string head = std::string(EVALMASKS) + " " + m + " " + tgt + " " + lag + " " + ibm + " ";
  const std::string out = runCapture(head + npy + " " + tsv + " 2>&1");
  std::istringstream in(out);
  std::vector<double> v;
  for (double d; in >> d;) v.push_back(d);
  ASSERT_EQ(v.size(), 7u) << out;
  EXPECT_EQ(v[0], 1);                      // the stream that follows the target
  EXPECT_DOUBLE_EQ(v[1], 1.0);             // hitV
  EXPECT_DOUBLE_EQ(v[2], 0.0);             // faV
  EXPECT_NEAR(v[3], 150.0 / onU, 1e-4);    // hitU: 10 frames of 15 channels
  EXPECT_NEAR(v[4], 64.0 / offU, 1e-4);    // faU: 9 frames of 7 channels and one unit
  EXPECT_NEAR(v[5], siSdr(clean, mix), 1e-3);
  EXPECT_GT(v[6], v[5] + 3);               // the tone is masked out
  // Files that do not fit, or are no masks.
  const std::string shortNpy = tmpName("k.short.npy"), late = tmpName("k.late.tsv");
  ASSERT_TRUE(writeText(shortNpy, npyBytes(2, frames - 1, 64, std::vector<unsigned char>(2 * (frames - 1) * 64, 0)), err));
  ASSERT_TRUE(writeText(late, "time_s\tstream\tcontour\tf0_hz\tlag\n2.5\t0\t0\t125\t160\n", err));
  EXPECT_TRUE(refused(runCapture(head + shortNpy + " " + tsv + " 2>&1"), "do not fit the mixture's 200 frames"));
  EXPECT_TRUE(refused(runCapture(head + npy + " " + late + " 2>&1"), "row 2 lies outside the masks"));
  EXPECT_TRUE(refused(runCapture(head + ibm + " " + tsv + " 2>&1"), "is not a version 1 .npy file"));
  EXPECT_TRUE(refused(runCapture(head + npy + " 2>&1"), "Usage: evalMasks"));
}

TEST(ToolsTest, ResynthesisToolPicksTheContourBlock) {
  // A mask file of two contours of 20 frames: the first selects everything,
  // the second nothing.
  const int n = 4000, frames = n / 200;
  std::vector<double> x = tone(500, n, 1000.0);
  std::string err, rows;
  const std::string in = tmpName("r.txt"), mask = tmpName("r.mask"), out = tmpName("r.out.txt");
  ASSERT_TRUE(writeSignal(in, x, err)) << err;
  for (int k = 0; k < 2; k++)
    for (int f = 0; f < frames; f++) {
      for (int c = 0; c < 64; c++) rows += k == 0 ? "1 " : "0 ";
      rows += "\n";
    }
  ASSERT_TRUE(writeText(mask, rows, err));
  // The energy of the tool's output; -1 when it fails. The output of the run
  // before is removed first, so a run that writes nothing cannot pass on it.
  auto energy = [&](const char* which) {
    std::remove(out.c_str());
    std::string msg = runCapture(std::string(RESYNTH) + " " + in + " " + mask + " " + out + " " +
                                 which + " 2>&1");
    std::vector<double> y;
    std::string e;
    if (!msg.empty() || !readSignal(out, y, e) || y.size() != x.size()) return -1.0;
    double s = 0;
    for (double v : y) s += v * v;
    return s;
  };
  const double first = energy("0"), all = energy("all");
  EXPECT_GT(first, 0.5 * n * 1000.0 * 1000.0 * 0.5);
  EXPECT_DOUBLE_EQ(energy("1"), 0.0);
  EXPECT_DOUBLE_EQ(all, first);
  // A contour the file does not hold, and a file that is not whole contours.
  EXPECT_TRUE(refused(
      runCapture(std::string(RESYNTH) + " " + in + " " + mask + " " + out + " 2 2>&1"),
      "holds 2 contours"));
  ASSERT_TRUE(writeText(mask, rows.substr(0, 30 * (64 * 2 + 1)), err));  // 1.5 contours
  EXPECT_TRUE(refused(runCapture(std::string(RESYNTH) + " " + in + " " + mask + " " + out + " 2>&1"),
                      "not a multiple"));
}

}  // namespace
