// The audio front end: a 44.1-kHz stereo recording of two voices end to end,
// the files' shapes, the resynthesis, block-wise analysis against one run,
// the command line and batches with broken files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audioFile.h"
#include "commandLine.h"
#include "frontEnd.h"
#include "pipeline.h"
#include "resynth.h"
#include "resynthesis.h"
#include "runUtil.h"
#include "separateRun.h"
#include "separation.h"

namespace {

namespace fs = std::filesystem;
using runUtil::readFile;
using runUtil::scratchDir;
using separateRun::runSeparate;
using json = nlohmann::json;

const std::string sourceDir = VELMOR_SOURCE_DIR;
const std::string netDir = sourceDir + "/net/";
const std::string duetText = sourceDir + "/examples/duet.txt";

std::vector<double> duet() {
  std::vector<double> x;
  std::ifstream in(duetText);
  double v;
  while (in >> v) x.push_back(v);
  return x;
}

struct wavData {
  int rate = 0, channels = 0, format = 0;
  std::vector<float> samples;  // interleaved
};

wavData readWav(const fs::path& p) {
  wavData w;
  SF_INFO info{};
  SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info);
  if (!sf) return w;
  w.rate = info.samplerate;
  w.channels = info.channels;
  w.format = info.format;
  w.samples.resize(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(sf, w.samples.data(), info.frames);
  sf_close(sf);
  return w;
}

void writeWav(const fs::path& p, int rate, int channels, const std::vector<float>& interleaved,
              int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* sf = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  sf_writef_float(sf, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(sf);
}

// The two-talker example at 44.1 kHz in two channels of different levels.
void writeStereoDuet(const fs::path& p, double left = 0.5, double right = 0.2) {
  std::vector<double> x = duet();
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  std::vector<float> f(x.size());
  for (size_t i = 0; i < x.size(); i++) f[i] = static_cast<float>(x[i] / peak);
  resampler up(20000, 44100);
  std::vector<float> y;
  up.push(f.data(), f.size(), y, true);
  std::vector<float> st(2 * y.size());
  for (size_t i = 0; i < y.size(); i++) {
    st[2 * i] = static_cast<float>(left * y[i]);
    st[2 * i + 1] = static_cast<float>(right * y[i]);
  }
  writeWav(p, 44100, 2, st);
}

// Pitch table rows: [frame] -> the lags of that frame's rows.
struct pitchRows {
  std::vector<std::string> header;
  std::map<int, std::multiset<int>> lagsAt;
  size_t rows = 0;
  std::set<int> streams;
};

pitchRows readPitchTable(const fs::path& p) {
  pitchRows t;
  std::istringstream in(readFile(p));
  std::string line;
  std::getline(in, line);
  std::istringstream h(line);
  for (std::string w; std::getline(h, w, '\t');) t.header.push_back(w);
  while (std::getline(in, line)) {
    double time, f0;
    int stream, contour, lag;
    std::istringstream r(line);
    r >> time >> stream >> contour >> f0 >> lag;
    EXPECT_FALSE(r.fail()) << line;
    const int frame = static_cast<int>(std::lround(time * 100)) - 1;
    EXPECT_NEAR(f0, 20000.0 / lag, 0.001) << line;
    t.lagsAt[frame].insert(lag);
    t.streams.insert(stream);
    t.rows++;
  }
  return t;
}

// The shape of a .npy file: its header's shape and the data size.
std::vector<long> npyShape(const std::string& bytes, size_t* dataSize) {
  EXPECT_EQ(bytes.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)), 0);
  const size_t len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  EXPECT_EQ((10 + len) % 64, 0u) << "the header is padded to 64 bytes";
  const std::string header = bytes.substr(10, len);
  EXPECT_NE(header.find("'descr': '|u1'"), std::string::npos) << header;
  EXPECT_NE(header.find("'fortran_order': False"), std::string::npos) << header;
  EXPECT_EQ(header.back(), '\n');
  std::vector<long> shape;
  std::istringstream s(header.substr(header.find("(") + 1));
  for (long v; s >> v;) {
    shape.push_back(v);
    char comma;
    s >> comma;
  }
  *dataSize = bytes.size() - 10 - len;
  return shape;
}

double snrDb(const std::vector<double>& ref, const std::vector<double>& y) {
  double e = 0, s = 0;
  for (size_t i = 0; i < ref.size(); i++) {
    s += ref[i] * ref[i];
    e += (ref[i] - y[i]) * (ref[i] - y[i]);
  }
  return 10 * std::log10(s / e);
}

// ---------------------------------------------------------------------------

TEST(separateEndToEnd, StereoWavOfTwoVoices) {
  scratchDir dir;
  const fs::path wav = dir / "duet.wav";
  writeStereoDuet(wav);
  const runUtil::runResult r = runSeparate({wav.string(), "-o", (dir / "out").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("duet.wav: 3.0 s of audio"), std::string::npos) << r.err;
  const fs::path folder = dir / "out" / "duet";
  const json j = json::parse(readFile(folder / "duet.summary.json"));

  // Summary: the input, the time and frequency bases, the streams.
  EXPECT_EQ(j["input"]["sample_rate_hz"], 44100);
  EXPECT_EQ(j["input"]["channels"], 2);
  EXPECT_NEAR(j["input"]["duration_s"].get<double>(), 3.0, 0.001);
  EXPECT_EQ(j["analysis"]["frame_step_s"], 0.01);
  EXPECT_EQ(j["analysis"]["frame_window_s"], 0.02);
  ASSERT_EQ(j["analysis"]["centre_frequencies_hz"].size(), 64u);
  EXPECT_NEAR(j["analysis"]["centre_frequencies_hz"][0].get<double>(), 50, 0.01);
  EXPECT_NEAR(j["analysis"]["centre_frequencies_hz"][63].get<double>(), 8000, 0.01);
  EXPECT_EQ(j["analysis"]["band_hz"], 22050);
  EXPECT_EQ(j["analysis"]["channels_in_band"], 64);
  const int S = static_cast<int>(j["streams"].size());
  ASSERT_GE(S, 2) << "two voices";
  double share = j["residual"]["energy_share"].get<double>();
  for (const json& s : j["streams"]) {
    EXPECT_GT(s["voiced_frames"].get<int>(), 40);
    EXPECT_LE(s["min_f0_hz"].get<double>(), s["mean_f0_hz"].get<double>());
    EXPECT_LE(s["mean_f0_hz"].get<double>(), s["max_f0_hz"].get<double>());
    EXPECT_LE(s["start_s"].get<double>(), s["end_s"].get<double>());
    share += s["energy_share"].get<double>();
  }
  EXPECT_GE(share, 0.999) << "the streams and the residual hold all the energy";
  const int K = static_cast<int>(j["contours"].size());
  for (const json& c : j["contours"]) EXPECT_LT(c["stream"].get<int>(), S);

  // Pitch table: header, one row per contour and frame, streams within range.
  const pitchRows t = readPitchTable(folder / "duet.pitch.tsv");
  EXPECT_EQ(t.header, (std::vector<std::string>{"time_s", "stream", "contour", "f0_hz", "lag"}));
  long voiced = 0;
  for (const json& c : j["contours"]) voiced += c["voiced_frames"].get<int>();
  EXPECT_EQ(static_cast<long>(t.rows), voiced);
  EXPECT_GE(*t.streams.begin(), -1);
  EXPECT_LT(*t.streams.rbegin(), S);
  EXPECT_GT(K, 0);

  // Masks: (streams, frames, 64) uint8, 0 or 1.
  size_t dataSize = 0;
  const std::string npy = readFile(folder / "duet.masks.npy");
  const std::vector<long> shape = npyShape(npy, &dataSize);
  EXPECT_EQ(shape, (std::vector<long>{S, 300, 64}));
  EXPECT_EQ(dataSize, static_cast<size_t>(S) * 300 * 64);
  EXPECT_EQ(npy.find_first_not_of(std::string("\0\1", 2), npy.size() - dataSize), std::string::npos);

  // Sounds: mono float at 44.1 kHz, as long as the input; the streams and the
  // residual add up to the mean of the two channels.
  const wavData in = readWav(wav);
  std::vector<double> mix(in.samples.size() / 2), sum(mix.size(), 0.0);
  for (size_t i = 0; i < mix.size(); i++) mix[i] = (in.samples[2 * i] + in.samples[2 * i + 1]) / 2.0;
  for (int s = 0; s <= S; s++) {
    const std::string name = s < S ? "duet.stream" + std::to_string(s) + ".wav" : "duet.residual.wav";
    const wavData w = readWav(folder / name);
    EXPECT_EQ(w.rate, 44100) << name;
    EXPECT_EQ(w.channels, 1) << name;
    EXPECT_EQ(w.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT) << name;
    ASSERT_EQ(w.samples.size(), mix.size()) << name;
    for (size_t i = 0; i < mix.size(); i++) sum[i] += w.samples[i];
  }
  double worst = 0;
  for (size_t i = 0; i < mix.size(); i++) worst = std::max(worst, std::fabs(sum[i] - mix[i]));
  EXPECT_LT(worst, 1e-5);
  // Every unit resynthesised gives the input back closely.
  EXPECT_GT(j["resynthesis"]["all_units_snr_db"].get<double>(), 20);

  // Picture: a PNG of at least 1200 x 800 pixels.
  const std::string png = readFile(folder / "duet.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_GE(be32(16), 1200);
  EXPECT_GE(be32(20), 800);

  // The same signal analysed directly at 20 kHz: the pitch tables agree in
  // nearly every frame.
  const runUtil::runResult direct = runSeparate({duetText, "-o", (dir / "direct").string(), "--no-pictures"});
  ASSERT_EQ(direct.status, 0) << direct.err;
  const pitchRows d = readPitchTable(dir / "direct" / "duet" / "duet.pitch.tsv");
  EXPECT_FALSE(fs::exists(dir / "direct" / "duet" / "duet.png"));
  {
    // At 20 kHz the streams together are the resynthesis of the union of
    // their masks (a unit two streams hold counted once).
    const fs::path f = dir / "direct" / "duet";
    const std::string bytes = readFile(f / "duet.masks.npy");
    size_t size = 0;
    const std::vector<long> sh = npyShape(bytes, &size);
    ASSERT_EQ(sh.size(), 3u);
    const unsigned char* m = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() - size;
    const long n = sh[1] * sh[2];
    const std::vector<double> x = duet();
    std::vector<double> unionY;
    resynthesizeStretches(x, static_cast<int>(sh[1]), 1,
                          [&](int, int fr, int c) {
                            for (long s = 0; s < sh[0]; s++)
                              if (m[s * n + fr * 64 + c]) return 1.0;
                            return 0.0;
                          },
                          [&](std::int64_t, const std::vector<std::vector<double>>& o) {
                            unionY.insert(unionY.end(), o[0].begin(), o[0].end());
                          });
    std::vector<double> streams(x.size(), 0.0);
    for (long s = 0; s < sh[0]; s++) {
      const wavData w = readWav(f / ("duet.stream" + std::to_string(s) + ".wav"));
      ASSERT_EQ(w.samples.size(), x.size());
      for (size_t i = 0; i < x.size(); i++) streams[i] += w.samples[i];
    }
    EXPECT_GT(snrDb(unionY, streams), 60);
  }
  // A row of one table matches when the other has a lag within 2 % in the
  // same frame.
  auto matched = [](const pitchRows& p, const pitchRows& q) {
    int n = 0;
    for (const auto& frame : p.lagsAt) {
      const auto other = q.lagsAt.find(frame.first);
      for (int lag : frame.second) {
        bool found = false;
        if (other != q.lagsAt.end())
          for (int l : other->second) found = found || std::abs(l - lag) <= std::max(1, lag / 50);
        n += found;
      }
    }
    return n;
  };
  const int fromFile = matched(t, d), fromSignal = matched(d, t);
  std::printf("44.1-kHz stereo file against the 20-kHz signal: %d of %zu rows and %d of %zu rows "
              "matched\n", fromFile, t.rows, fromSignal, d.rows);
  // The file's samples are the signal's rounded to 16 bits and resampled
  // twice, so a short contour may come or go between the two analyses
  // (with the shipped networks: 507 of 518 and 513 of 544 rows).
  EXPECT_GE(fromFile, 0.9 * t.rows);
  EXPECT_GE(fromSignal, 0.9 * d.rows);
}

// Stretch-wise resynthesis: a mask of ones gives the signal back; the
// stretches join seamlessly (equal to one stretch over the whole); two
// complementary masks add up to the mask of ones.
TEST(separateResynthesis, OnesGiveTheSignalBackAndStretchesJoin) {
  const std::vector<double> x = duet();
  const int F = static_cast<int>(x.size() / 200);
  auto run = [&](int stretch, const std::function<double(int, int, int)>& w, int outputs) {
    std::vector<std::vector<double>> y(outputs, std::vector<double>(x.size(), 0.0));
    std::int64_t next = 0;
    resynthesizeStretches(x, F, outputs, w,
                          [&](std::int64_t from, const std::vector<std::vector<double>>& o) {
                            EXPECT_EQ(from, next) << "stretches in order, none missing";
                            for (int s = 0; s < outputs; s++)
                              std::copy(o[s].begin(), o[s].end(), y[s].begin() + from);
                            next = from + static_cast<std::int64_t>(o[0].size());
                          },
                          stretch);
    EXPECT_EQ(next, static_cast<std::int64_t>(x.size()));
    return y;
  };
  auto ones = [](int, int, int) { return 1.0; };
  const std::vector<double> whole = run(static_cast<int>(x.size()), ones, 1)[0];
  EXPECT_GT(snrDb(x, whole), 25) << "a mask of ones reproduces the input, also its first 10 ms";
  {
    // Two steady tones from the first sample: the first 10 ms come back too
    // (they lie under half a window only).
    std::vector<double> tones(20000);
    for (size_t i = 0; i < tones.size(); i++)
      tones[i] = std::sin(2 * M_PI * 500 * i / 20000.0) + 0.5 * std::sin(2 * M_PI * 1730 * i / 20000.0);
    std::vector<double> y;
    resynthesizeStretches(tones, 100, 1, ones, [&](std::int64_t, const std::vector<std::vector<double>>& o) { y = o[0]; });
    EXPECT_GT(snrDb(std::vector<double>(tones.begin(), tones.begin() + 200),
                    std::vector<double>(y.begin(), y.begin() + 200)), 10);
    EXPECT_GT(snrDb(tones, y), 30);
  }

  const std::vector<double> pieces = run(7000, ones, 1)[0];  // stretches of 0.35 s
  double worst = 0;
  for (size_t i = 0; i < x.size(); i++) worst = std::max(worst, std::fabs(pieces[i] - whole[i]));
  EXPECT_LT(worst, 1e-9 * 1000) << "stretches equal one pass over the whole";

  // Odd and even channels in frames of two halves: the parts add up to ones.
  auto part = [](int s, int f, int c) { return ((c + (f < 150 ? 0 : 1)) % 2 == s) ? 1.0 : 0.0; };
  const std::vector<std::vector<double>> two = run(7000, part, 2);
  worst = 0;
  for (size_t i = 0; i < x.size(); i++) worst = std::max(worst, std::fabs(two[0][i] + two[1][i] - whole[i]));
  EXPECT_LT(worst, 1e-9 * 1000);

  // The core's whole-signal resynthesis, scaled by the bank's gain, agrees
  // away from the first frame.
  std::vector<std::vector<double>> mask(F, std::vector<double>(64, 1.0));
  const std::vector<double> core = resynthesize(x, mask, gammaToneConfig());
  const double gain = bankGain();
  worst = 0;
  for (size_t i = 400; i < x.size(); i++) worst = std::max(worst, std::fabs(core[i] / gain - whole[i]));
  EXPECT_LT(worst, 1e-9 * 1000);
}

// A recording no longer than a block gives the program's own result files,
// byte for byte; from a 20-kHz 16-bit WAV just as from the same samples as text.
TEST(separateBlocks, ShortRecordingEqualsOneRunOfTheProgram) {
  scratchDir dir;
  std::vector<double> x = duet();
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::fabs(v));
  std::vector<float> pcm(x.size());
  std::string text;
  char buf[64];
  for (size_t i = 0; i < x.size(); i++) {
    pcm[i] = static_cast<float>(std::round(x[i] / peak * 16000) / 32768);
    std::snprintf(buf, sizeof buf, "%.17g\n", static_cast<double>(pcm[i]));
    text += buf;
  }
  writeWav(dir / "take.wav", 20000, 1, pcm);
  runUtil::writeFile(dir / "take.txt", text);
  fs::create_directory(dir / "program");
  fs::copy(netDir, dir / "program" / "net", fs::copy_options::recursive);
  const runUtil::runResult p = runUtil::runVelmor(dir / "program", {(dir / "take.txt").string(), "out", "cross", "evCross", "eng"});
  ASSERT_EQ(p.status, 0) << p.err;
  const runUtil::runResult r = runSeparate({(dir / "take.wav").string(), "--velmor-files", "-q", "--no-pictures"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "-q prints nothing";
  const fs::path out = dir / "take";
  const std::vector<std::pair<std::string, std::string>> same = {
      {"out.64.pitch.dat", "take.64.pitch.dat"}, {"out.64.simul.dat", "take.64.simul.dat"},
      {"out.64.pitchT.dat", "take.64.pitchT.dat"}, {"out.64.simulT.dat", "take.64.simulT.dat"},
      {"cross.64", "take.cross.64"}, {"evCross.64", "take.evCross.64"}, {"eng.64", "take.eng.64"}};
  for (const auto& f : same)
    EXPECT_TRUE(readFile(dir / "program" / f.first) == readFile(out / f.second)) << f.second << " differs";
  // The pitch table holds the final lags of the program's pitch file.
  std::istringstream pitch(readFile(dir / "program" / "out.64.pitchT.dat"));
  int K = 0, F = 0;
  pitch >> K >> F;
  std::map<int, std::multiset<int>> lagsAt;
  for (int n = 0; n < K; n++)
    for (int f = 0; f < F; f++) {
      int lag;
      pitch >> lag;
      if (lag > 0) lagsAt[f].insert(lag);
    }
  // The pitch table holds the final lags of the program's pitch file, less
  // the faded end frames of the contours in a voice (its track stops where
  // the voice fades): about one in twenty here.
  const std::map<int, std::multiset<int>> table = readPitchTable(out / "take.pitch.tsv").lagsAt;
  size_t all = 0, kept = 0;
  for (const auto& at : lagsAt) {
    all += at.second.size();
    const auto t = table.find(at.first);
    if (t == table.end()) continue;
    kept += t->second.size();
    for (int lag : t->second) EXPECT_GE(at.second.count(lag), t->second.count(lag)) << "frame " << at.first;
  }
  for (const auto& at : table) EXPECT_EQ(lagsAt.count(at.first), 1u) << "frame " << at.first;
  EXPECT_GE(kept, all * 90 / 100) << kept << " of " << all << " lags in the table";
  EXPECT_LT(kept, all) << "the duet's voices fade at some contour ends, which the table leaves out";
  // The text file itself, at its default rate of 20000, gives the same table.
  const runUtil::runResult t = runSeparate({(dir / "take.txt").string(), "-q", "--no-pictures", "-o", (dir / "t").string()});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(readFile(dir / "t" / "take" / "take.pitch.tsv"), readFile(out / "take.pitch.tsv"));
}

// Cutting a recording into blocks: quiet frames chosen, every frame owned
// by exactly one block, no block longer than asked.
TEST(separateBlocks, PlanCutsInQuietFramesAndCoversEveryFrame) {
  const struct {
    const char* what;
    int frames, block;
    std::vector<int> quiet;  // frames made quiet
    std::vector<int> cuts;   // expected cuts (empty: not checked)
  } cases[] = {
      {"fits in one block", 500, 500, {}, {0}},
      {"one frame too long", 501, 500, {}, {}},
      {"quiet dips inside the search windows", 950, 300, {230, 470, 700}, {0, 230, 470, 700}},
      {"no dip: the latest frame of the window", 700, 300, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<double> e(c.frames, 1.0);
    for (int q : c.quiet)
      for (int f = q - 6; f <= q + 6; f++) e[f] = std::abs(f - q) * 0.01;
    const std::vector<blockSpan> b = planBlocks(e, c.block);
    ASSERT_FALSE(b.empty()) << c.what;
    EXPECT_EQ(b.front().ownFrom, 0) << c.what;
    EXPECT_EQ(b.back().ownTo, c.frames) << c.what;
    for (size_t k = 0; k < b.size(); k++) {
      EXPECT_LE(b[k].end - b[k].start, c.block) << c.what;
      EXPECT_LE(b[k].start, b[k].ownFrom) << c.what;
      EXPECT_LT(b[k].ownFrom, b[k].ownTo) << c.what;
      EXPECT_LE(b[k].ownTo, b[k].end) << c.what;
      if (k > 0) {
        EXPECT_EQ(b[k].ownFrom, b[k - 1].ownTo) << c.what;
        EXPECT_GE(b[k - 1].end - b[k].start, 2 * std::min(500, c.block / 10)) << c.what << ": overlap";
      }
    }
    if (!c.cuts.empty()) {
      std::vector<int> cuts;
      for (const blockSpan& s : b) cuts.push_back(s.ownFrom);
      EXPECT_EQ(cuts, c.cuts) << c.what;
    }
  }
}

// A recording of several blocks: the pitch table differs from one run over
// the whole only near the cuts, and the streams are joined across them.
TEST(separateBlocks, ShortBlocksDifferFromOneRunOnlyNearTheCuts) {
  std::vector<double> x;
  const std::vector<double> d = duet();
  // 12 s at changing levels: every block must be analysed at the whole
  // recording's level, not at its own.
  for (double gain : {1.0, 0.5, 1.0, 0.25})
    for (double v : d) x.push_back(gain * v);
  separationOptions one, blocks;
  one.netDir = blocks.netDir = netDir;
  blocks.blockSeconds = 4;
  separation a, b;
  std::string err;
  ASSERT_TRUE(separate(x, one, a, err)) << err;
  ASSERT_TRUE(separate(x, blocks, b, err)) << err;
  ASSERT_EQ(a.blocks.size(), 1u);
  ASSERT_GE(b.blocks.size(), 3u);
  auto lagsAt = [](const separation& s) {
    std::map<int, std::multiset<int>> m;
    for (const contourInfo& c : s.contours)
      for (size_t i = 0; i < c.lag.size(); i++)
        if (c.lag[i] > 0) m[c.first + static_cast<int>(i)].insert(c.lag[i]);
    return m;
  };
  const auto la = lagsAt(a), lb = lagsAt(b);
  std::vector<int> cuts;
  for (size_t k = 1; k < b.blocks.size(); k++) cuts.push_back(b.blocks[k].ownFrom);
  int differ = 0, differFar = 0, pitched = 0;
  for (int f = 0; f < a.numFrame; f++) {
    const auto p = la.find(f), q = lb.find(f);
    const bool any = p != la.end() || q != lb.end();
    pitched += any;
    const bool equal = (p == la.end()) == (q == lb.end()) && (p == la.end() || p->second == q->second);
    if (equal) continue;
    differ++;
    int near = 1 << 30;
    for (int c : cuts) near = std::min(near, std::abs(f - c));
    if (near > 100) differFar++;
  }
  std::printf("%zu blocks: %d of %d frames with pitch differ from one run, %d of them more than "
              "1 s from a cut; streams: %d in one run, %d joined from the blocks\n",
              b.blocks.size(), differ, pitched, differFar, a.numStreams, b.numStreams);
  // Far from the cuts, a frame differs only where a voice's track ends at a
  // faded frame judged against the loudest frame so far, which an early block
  // has not yet heard.
  EXPECT_LE(differFar, pitched / 50) << differFar << " frames more than 1 s from a cut differ";
  EXPECT_LE(differ, pitched / 20) << differ << " of " << pitched << " frames differ";
  // The same voices: where both have a contour at one lag, it lies in a
  // stream of about the same mean pitch in both (or in none in both).
  auto streamAt = [](const separation& s) {
    std::vector<double> sum(s.numStreams, 0), n(s.numStreams, 0);
    for (const contourInfo& c : s.contours)
      if (c.stream >= 0)
        for (int v : c.lag)
          if (v > 0) {
            sum[c.stream] += v;
            n[c.stream]++;
          }
    std::map<std::pair<int, int>, double> m;  // (frame, lag) -> the mean lag of its stream, 0 for none
    for (const contourInfo& c : s.contours)
      for (size_t i = 0; i < c.lag.size(); i++)
        if (c.lag[i] > 0) m[{c.first + static_cast<int>(i), c.lag[i]}] = c.stream < 0 ? 0 : sum[c.stream] / n[c.stream];
    return m;
  };
  const auto sa = streamAt(a), sb = streamAt(b);
  int both = 0, agree = 0;
  for (const auto& p : sa) {
    const auto q = sb.find(p.first);
    if (q == sb.end()) continue;
    both++;
    agree += (p.second == 0 && q->second == 0) ||
             (p.second > 0 && q->second > 0 && std::fabs(std::log(p.second / q->second)) < 0.1);
  }
  EXPECT_GE(agree, 0.95 * both) << agree << " of " << both;
  EXPECT_LE(b.numStreams, a.numStreams + 1) << "streams joined across the cuts";
  // Unit energies away from the cuts are those of the one run.
  int energyFar = 0, energySame = 0;
  for (int f = 0; f < a.numFrame; f++) {
    int near = 1 << 30;
    for (int c : cuts) near = std::min(near, std::abs(f - c));
    if (near <= 100) continue;
    for (int c = 0; c < unitChannels; c++) {
      const size_t i = static_cast<size_t>(f) * unitChannels + c;
      energyFar++;
      energySame += std::fabs(a.energy[i] - b.energy[i]) <= 1e-6 * std::max(1.0f, a.energy[i]);
    }
  }
  EXPECT_GE(energySame, 0.99 * energyFar);
  // Every unit energy of the recording is filled in once.
  for (int f = 0; f < b.numFrame; f++) {
    double e = 0;
    for (int c = 0; c < unitChannels; c++) e += b.energy[static_cast<size_t>(f) * unitChannels + c];
    EXPECT_GT(e, 0) << "frame " << f;
    if (e <= 0) break;
  }
}

// The command line: help and version, usage errors (status 2), options
// reaching the work.
TEST(separateCommandLine, HelpVersionAndUsageErrors) {
  const runUtil::runResult help = runSeparate({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* o : {"-o", "--channel", "--rate", "--streams", "--no-pictures", "--no-report", "--velmor-files",
                        "-q", "--jobs", "--version"})
    EXPECT_NE(help.out.find(o), std::string::npos) << o;
  const runUtil::runResult version = runSeparate({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("velmor-separate ", 0), 0u) << version.out;
  const struct {
    std::vector<std::string> args;
    const char* says;
  } usage[] = {
      {{}, "FILE"},
      {{"--frobnicate", duetText}, "frobnicate"},
      {{"--channel", "0", duetText}, "channel"},
      {{"--jobs", "zero", duetText}, "jobs"},
      {{"--streams", "-1", duetText}, "streams"},
      {{"--rate", "0", duetText}, "rate"},
      {{"-o"}, "-o"},
  };
  for (const auto& u : usage) {
    const runUtil::runResult r = runSeparate(u.args);
    EXPECT_EQ(r.status, 2) << u.says << ": " << r.err;
    EXPECT_NE(r.err.find(u.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("velmor-separate: ", 0), 0u) << r.err;
  }
}

// Options that change what is read and what comes out.
TEST(separateCommandLine, ChannelRateStreamsAndPictures) {
  scratchDir dir;
  // Left: the two voices; right: silence. Channel 1 alone is the left one;
  // channel 2 alone holds nothing to separate.
  {
    std::vector<double> x = duet();
    double peak = 0;
    for (double v : x) peak = std::max(peak, std::fabs(v));
    std::vector<float> st(2 * x.size(), 0.0f);
    for (size_t i = 0; i < x.size(); i++) st[2 * i] = static_cast<float>(0.5 * x[i] / peak);
    writeWav(dir / "left.flac", 20000, 2, st, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // A FLAC file under a name that says otherwise: read by its content.
    fs::copy_file(dir / "left.flac", dir / "left.mislabelled.txt");
  }
  const runUtil::runResult one = runSeparate({(dir / "left.flac").string(), "--channel", "1", "-q", "--streams", "2"});
  ASSERT_EQ(one.status, 0) << one.err;
  const json j = json::parse(readFile(dir / "left" / "left.summary.json"));
  EXPECT_EQ(j["input"]["channel_used"], 1);
  EXPECT_LE(j["streams"].size(), 2u) << "--streams fixes the count";
  EXPECT_GE(j["streams"].size(), 1u);
  EXPECT_EQ(j["settings"]["streams"], 2);
  EXPECT_NE(j["input"]["format"].get<std::string>().find("FLAC"), std::string::npos);
  const runUtil::runResult mis = runSeparate({(dir / "left.mislabelled.txt").string(), "--channel", "1", "-q", "--streams", "2"});
  ASSERT_EQ(mis.status, 0) << mis.err;
  EXPECT_EQ(readFile(dir / "left.mislabelled" / "left.mislabelled.pitch.tsv"), readFile(dir / "left" / "left.pitch.tsv"));

  const runUtil::runResult none = runSeparate({(dir / "left.flac").string(), "--channel", "3"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("has 2 channels, no channel 3"), std::string::npos) << none.err;

  // A text signal at another rate: its outputs are at that rate.
  {
    std::vector<float> f;
    for (double v : duet()) f.push_back(static_cast<float>(v));
    std::vector<float> y;
    resampler down(20000, 16000);
    down.push(f.data(), f.size(), y, true);
    std::string text;
    for (float v : y) text += std::to_string(v) + "\n";
    runUtil::writeFile(dir / "slow.txt", text);
  }
  const runUtil::runResult slow = runSeparate({(dir / "slow.txt").string(), "--rate", "16000", "--no-pictures", "-q"});
  ASSERT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(readWav(dir / "slow" / "slow.residual.wav").rate, 16000);
  EXPECT_FALSE(fs::exists(dir / "slow" / "slow.png"));
  EXPECT_TRUE(fs::exists(dir / "slow" / "slow.masks.npy"));

  // The band: half the input's rate, or --bandwidth below it. No mask holds
  // a unit of a channel above the band.
  const struct {
    const char* bandwidth;
    double bandHz;
    int channels;
  } bands[] = {{nullptr, 8000, 63}, {"4000", 4000, 50}, {"12000", 8000, 63}};
  for (const auto& b : bands) {
    std::vector<std::string> args = {(dir / "slow.txt").string(), "--rate", "16000", "--no-pictures", "-q",
                                     "-o", (dir / "band").string()};
    if (b.bandwidth) args.insert(args.end(), {"--bandwidth", b.bandwidth});
    const runUtil::runResult r = runSeparate(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json s = json::parse(readFile(dir / "band" / "slow" / "slow.summary.json"));
    EXPECT_EQ(s["analysis"]["band_hz"], b.bandHz) << b.bandHz;
    EXPECT_EQ(s["analysis"]["channels_in_band"], b.channels) << b.bandHz;
    if (b.bandwidth) {
      EXPECT_EQ(s["settings"]["bandwidth_hz"], std::stod(b.bandwidth));
    }
    size_t size = 0;
    const std::string npy = readFile(dir / "band" / "slow" / "slow.masks.npy");
    const std::vector<long> shape = npyShape(npy, &size);
    ASSERT_EQ(shape.size(), 3u);
    long above = 0, all = 0;
    for (size_t i = 0; i < size; i++) {
      const bool on = npy[npy.size() - size + i] != 0;
      all += on;
      above += on && static_cast<long>(i % 64) >= b.channels;
    }
    EXPECT_EQ(above, 0) << b.bandHz;
    EXPECT_GT(all, 0) << b.bandHz;
  }
}

// A batch with broken inputs: one line for each, naming it; the others
// complete; status 1; nothing half-written is left. The outputs do not
// depend on how many files run at once.
TEST(separateBatch, BrokenFilesGiveOneLineEachAndTheRestComplete) {
  scratchDir dir;
  writeStereoDuet(dir / "good.wav");
  fs::copy_file(duetText, dir / "also.txt");
  {
    // A WAV header promising more than is there, then garbage.
    std::string broken = readFile(dir / "good.wav").substr(0, 60);
    broken[20] = 77;  // an unknown sample encoding
    runUtil::writeFile(dir / "broken.wav", broken);
    runUtil::writeFile(dir / "notes.txt", "0.5 0.25\nthis is not a signal\n");
  }
  const std::vector<std::string> inputs = {(dir / "good.wav").string(), (dir / "broken.wav").string(),
                                           (dir / "missing.wav").string(), (dir / "notes.txt").string(),
                                           (dir / "also.txt").string()};
  std::vector<std::string> args = inputs;
  args.insert(args.end(), {"-o", (dir / "four").string(), "--jobs", "4"});
  const runUtil::runResult r = runSeparate(args);
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 5u) << r.err;
  std::map<std::string, std::string> lineOf;
  for (const std::string& l : lines)
    for (const char* n : {"good.wav", "broken.wav", "missing.wav", "notes.txt", "also.txt"})
      if (l.find(std::string("/") + n + ":") != std::string::npos) lineOf[n] = l;
  ASSERT_EQ(lineOf.size(), 5u) << r.err;
  EXPECT_NE(lineOf["missing.wav"].find("cannot open"), std::string::npos) << lineOf["missing.wav"];
  EXPECT_NE(lineOf["notes.txt"].find("line 2: \"this\" is not a number"), std::string::npos) << lineOf["notes.txt"];
  EXPECT_NE(lineOf["broken.wav"].find("not a sound file"), std::string::npos) << lineOf["broken.wav"];
  for (const char* ok : {"good.wav", "also.txt"}) EXPECT_NE(lineOf[ok].find("s of audio"), std::string::npos);
  for (const char* bad : {"broken", "missing", "notes"}) {
    const fs::path f = dir / "four" / bad;
    if (!fs::exists(f)) continue;
    for (const auto& e : fs::directory_iterator(f)) ADD_FAILURE() << "left behind: " << e.path();
  }
  // One file at a time gives the same files.
  const runUtil::runResult serial = runSeparate({inputs[0], inputs[4], "-o", (dir / "one").string(), "--jobs", "1", "-q"});
  EXPECT_EQ(serial.status, 0) << serial.err;
  for (const char* f : {"good/good.pitch.tsv", "good/good.masks.npy", "good/good.stream0.wav", "good/good.residual.wav",
                        "good/good.png", "also/also.pitch.tsv", "also/also.masks.npy", "also/also.residual.wav"})
    EXPECT_TRUE(readFile(dir / "four" / f) == readFile(dir / "one" / f)) << f << " depends on --jobs";
  for (const auto& e : fs::recursive_directory_iterator(dir.path))
    EXPECT_NE(e.path().filename().string().rfind(".velmor-", 0), 0u) << "temporary left: " << e.path();
}

// Installed anywhere, the programs find the networks from their own place,
// whatever the working folder; VELMOR_NET overrides that.
TEST(separateInstall, InstalledProgramsFindTheirNetworks) {
  scratchDir dir;
  const std::string q = runUtil::shellQuote((dir / "prefix").string());
  const std::string install = runUtil::shellQuote(CMAKE_COMMAND) + " --install " +
                              runUtil::shellQuote(CMAKE_BINARY_DIR) + " --prefix " + q + " >/dev/null";
  ASSERT_EQ(std::system(install.c_str()), 0);
  for (const char* f : {"bin/velmor", "bin/velmor-separate", "share/velmor/net/MLP1.64.dat",
                        "share/velmor/net/MLP2.64.dat", "share/velmor/net/MLP3.64.dat"})
    EXPECT_TRUE(fs::exists(dir / "prefix" / f)) << f;
  // Moved after installing, and run from a folder without networks.
  fs::rename(dir / "prefix", dir / "moved");
  fs::create_directory(dir / "work");
  auto run = [&](const std::string& env, const std::string& program, const std::string& args) {
    const std::string cmd = "cd " + runUtil::shellQuote((dir / "work").string()) + " && env -u VELMOR_NET " + env +
                            " " + runUtil::shellQuote((dir / "moved" / "bin" / program).string()) + " " + args +
                            " >/dev/null 2>" + runUtil::shellQuote((dir / "err").string());
    const int raw = std::system(cmd.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  const std::string in = runUtil::shellQuote(duetText);
  EXPECT_EQ(run("", "velmor-separate", "-q --no-pictures " + in + " -o out"), 0) << readFile(dir / "err");
  EXPECT_TRUE(fs::exists(dir / "work" / "out" / "duet" / "duet.pitch.tsv"));
  EXPECT_EQ(run("", "velmor", in + " out"), 0) << readFile(dir / "err");
  EXPECT_EQ(run("VELMOR_NET=/nonexistent", "velmor-separate", "-q " + in + " -o out2"), 1);
  EXPECT_NE(readFile(dir / "err").find("/nonexistent/MLP1.64.dat"), std::string::npos) << readFile(dir / "err");
  EXPECT_EQ(run("VELMOR_NET=/nonexistent", "velmor", in + " out"), 1);
}

}  // namespace
