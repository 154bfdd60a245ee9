// velmor-separate's output set and its input checks: a run replaces the
// whole set of an earlier run or leaves it as it was, a failed run leaves no
// folder it made, sound files cut short or holding samples beyond float are
// told apart, MP3 coding delay is removed, and the summary says how many
// streams were asked for and found, has no ratio for silence and warns of
// peaks only beyond full scale.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "audioFile.h"
#include "runUtil.h"
#include "separateRun.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runUtil::readFile;
using runUtil::scratchDir;
using separateRun::runSeparate;

using separateRun::linesOf;

const std::string sourceDir = VELMOR_SOURCE_DIR;
const std::string duetText = sourceDir + "/examples/duet.txt";

// Writes frames x channels interleaved samples in format.
void writeSound(const fs::path& p, int rate, int channels, int format, const std::vector<double>& x) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* sf = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << p << ": " << sf_strerror(nullptr);
  // Float samples as they are, whatever their size.
  sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_FALSE);
  sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
  const sf_count_t frames = static_cast<sf_count_t>(x.size()) / channels;
  EXPECT_EQ(sf_writef_double(sf, x.data(), frames), frames);
  sf_close(sf);
}

std::vector<double> readSound(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info);
  if (!sf) return {};
  std::vector<double> x(static_cast<size_t>(info.frames) * info.channels);
  x.resize(static_cast<size_t>(sf_readf_double(sf, x.data(), info.frames)) * info.channels);
  sf_close(sf);
  return x;
}

std::vector<double> duet() {
  std::vector<double> x;
  std::istringstream in(readFile(duetText));
  for (double v; in >> v;) x.push_back(v);
  return x;
}

// One voice: 2 s of a 140-Hz harmonic tone with a slow vibrato, peak 1.
std::vector<double> oneVoice(int rate = 20000) {
  std::vector<double> x(static_cast<size_t>(2 * rate));
  double phase = 0, peak = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double t = static_cast<double>(i) / rate;
    phase += 2 * M_PI * (140 + 10 * std::sin(2 * M_PI * 3 * t)) / rate;
    for (int k = 1; k < 15; k++) x[i] += 0.3 * std::sin(k * phase) / k;
    peak = std::max(peak, std::fabs(x[i]));
  }
  for (double& v : x) v /= peak;
  return x;
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// Whether text is a decimal number as velmor-separate writes one (no
// leading zero), ended by end.
bool numberThen(const std::string& text, size_t at, const std::string& end) {
  size_t k = at;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') k++;
  if (k == at || (text[at] == '0' && k - at > 1)) return false;
  return text.compare(k, std::string::npos, end) == 0;
}

// Whether n names a file of velmor-separate's set for input duet.
bool setName(const std::string& n) {
  const std::string stem = "duet.";
  if (n.compare(0, stem.size(), stem) != 0) return false;
  std::string rest = n.substr(stem.size());
  for (const char* fixed : {"pitch.tsv", "masks.npy", "summary.json", "residual.wav", "png", "html",
                            "TextGrid", "frames.tsv"})
    if (rest == fixed) return true;
  if (rest.compare(0, 6, "stream") == 0 && numberThen(rest, 6, ".wav")) return true;
  if (rest.compare(0, 5, "block") == 0) {
    const size_t dot = rest.find('.', 5);
    if (dot == std::string::npos || !numberThen(rest.substr(0, dot + 1), 5, ".")) return false;
    rest = rest.substr(dot + 1);
  }
  for (const char* v : {"64.pitch.dat", "64.simul.dat", "64.pitchT.dat", "64.simulT.dat", "cross.64",
                        "evCross.64", "eng.64"})
    if (rest == v) return true;
  return false;
}

// The regular files of a folder named as velmor-separate names the files
// of input duet.
std::set<std::string> setFiles(const fs::path& folder) {
  std::set<std::string> names;
  for (const std::string& n : namesIn(folder))
    if (setName(n) && fs::is_regular_file(folder / n) && !fs::is_symlink(folder / n)) names.insert(n);
  return names;
}

std::set<std::string> velmorFiles(const std::string& base) {
  std::set<std::string> s;
  for (const char* v : {".64.pitch.dat", ".64.simul.dat", ".64.pitchT.dat", ".64.simulT.dat", ".cross.64",
                        ".evCross.64", ".eng.64"})
    s.insert(base + v);
  return s;
}

// ---------------------------------------------------------------------------

// A run into a folder that holds an earlier run's set replaces the whole
// set: the earlier run's streams beyond the new count, its picture and the
// program's files (of one run or per block) go, and nothing else of the
// folder does. Summed, the folder's streams and residual give the input.
TEST(separateOutputSet, RerunReplacesTheWholeSet) {
  scratchDir dir;
  const fs::path folder = dir / "duet";
  const std::string out = dir.path.string();
  auto streamsAndResidual = [](int streams) {
    std::set<std::string> s = {"duet.pitch.tsv", "duet.masks.npy", "duet.summary.json", "duet.residual.wav",
                               "duet.TextGrid", "duet.frames.tsv"};
    for (int k = 0; k < streams; k++) s.insert("duet.stream" + std::to_string(k) + ".wav");
    return s;
  };

  runUtil::runResult r = runSeparate({duetText, "-o", out, "-q", "--streams", "3", "--velmor-files",
                                      "--block-seconds", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> want = streamsAndResidual(3);
  want.insert("duet.png");
  want.insert("duet.html");
  for (const char* b : {"duet.block0", "duet.block1"})
    for (const std::string& v : velmorFiles(b)) want.insert(v);
  ASSERT_EQ(setFiles(folder), want);

  // Files that are no part of the set, some with names close to its names.
  const std::vector<std::string> others = {"notes.txt", "duet.stream07.wav", "duet.stream2.wav.bak",
                                           "duet.block1.notes", "duetx.png", "duet.block.64.pitch.dat",
                                           "duet.blockA.eng.64", "other.summary.json", "duet..png"};
  for (const std::string& o : others) runUtil::writeFile(folder / o, "keep me\n");
  fs::create_directory(folder / "duet.stream5.wav");                  // a folder named like a set file
  fs::create_symlink("notes.txt", folder / "duet.stream4.wav");       // a link named like one
  const std::set<std::string> before = namesIn(folder);

  // Two streams, no picture, no page, no program files.
  r = runSeparate({duetText, "-o", out, "-q", "--no-pictures", "--no-report"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json j = json::parse(readFile(folder / "duet.summary.json"));
  const int S = static_cast<int>(j["streams"].size());
  ASSERT_LT(S, 3) << "the test needs fewer streams than the first run";
  EXPECT_EQ(setFiles(folder), streamsAndResidual(S));
  for (const std::string& o : others) EXPECT_EQ(readFile(folder / o), "keep me\n") << o;
  EXPECT_TRUE(fs::is_directory(folder / "duet.stream5.wav"));
  EXPECT_TRUE(fs::is_symlink(folder / "duet.stream4.wav"));
  for (const std::string& n : namesIn(folder))
    EXPECT_TRUE(before.count(n)) << n << " is new in the folder";
  r.err.clear();

  // The folder's voices add up to the input.
  const std::vector<double> x = duet();
  std::vector<double> sum(x.size(), 0.0);
  for (const std::string& n : setFiles(folder)) {
    if (n.compare(n.size() - 4, 4, ".wav") != 0) continue;
    const std::vector<double> y = readSound(folder / n);
    ASSERT_EQ(y.size(), x.size()) << n;
    for (size_t i = 0; i < x.size(); i++) sum[i] += y[i];
  }
  double worst = 0, peak = 0;
  for (size_t i = 0; i < x.size(); i++) {
    worst = std::max(worst, std::fabs(sum[i] - x[i]));
    peak = std::max(peak, std::fabs(x[i]));
  }
  EXPECT_LT(worst, 1e-5 * peak) << "the streams and the residual in the folder miss the input";

  // The program's files of one run, then per block: each replaces the other.
  r = runSeparate({duetText, "-o", out, "-q", "--no-pictures", "--no-report", "--velmor-files"});
  ASSERT_EQ(r.status, 0) << r.err;
  want = streamsAndResidual(S);
  for (const std::string& v : velmorFiles("duet")) want.insert(v);
  EXPECT_EQ(setFiles(folder), want);
  r = runSeparate({duetText, "-o", out, "-q", "--no-pictures", "--no-report", "--velmor-files", "--block-seconds", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  want = streamsAndResidual(static_cast<int>(json::parse(readFile(folder / "duet.summary.json"))["streams"].size()));
  for (const char* b : {"duet.block0", "duet.block1"})
    for (const std::string& v : velmorFiles(b)) want.insert(v);
  EXPECT_EQ(setFiles(folder), want);
  for (const std::string& n : namesIn(folder)) EXPECT_NE(n.rfind(".velmor-", 0), 0u) << "left behind: " << n;
}

// A run killed while it wrote the program's files leaves its hidden staging
// folder; the next run that writes them in the same folder removes it, and
// leaves those of live runs and every other name.
TEST(separateOutputSet, StagingFoldersOfEndedRunsAreRemoved) {
  scratchDir dir;
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // a process id that names no process now
  const fs::path folder = dir / "duet";
  const std::string dead = ".velmor-set-" + std::to_string(child) + "-a1B2c3";
  const std::string live = ".velmor-set-" + std::to_string(::getpid()) + "-a1B2c3";
  for (const std::string& f : {dead, live, ".velmor-set-" + std::to_string(child) + "-toolong"}) {
    fs::create_directories(folder / f);
    runUtil::writeFile(folder / f / "duet.64.pitch.dat", "from a run that ended\n");
  }
  const std::set<std::string> before = namesIn(folder);
  const runUtil::runResult r = runSeparate({duetText, "-o", dir.path.string(), "-q", "--no-pictures", "--velmor-files"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::set<std::string> hidden;
  for (const std::string& n : namesIn(folder))
    if (n[0] == '.') hidden.insert(n);
  std::set<std::string> want = before;
  want.erase(dead);
  EXPECT_EQ(hidden, want);
}

// A set that cannot be put in place whole is not put in place at all: the
// earlier run's files stay as they were, byte for byte, and none of the new
// run's appear. A name beyond the file system's limit is found before the
// analysis; a folder where a stream file is to go only once the count of
// streams is known, and still before the first file is renamed.
TEST(separateOutputSet, ASetThatCannotBeInstalledWholeChangesNothing) {
  scratchDir dir;
  const std::string longName(244, 'a');  // NAME.pitch.tsv fits in 255 bytes, NAME.summary.json does not
  fs::copy_file(duetText, dir / (longName + ".txt"));
  fs::create_directory(dir / longName);
  runUtil::writeFile(dir / longName / (longName + ".pitch.tsv"), "an earlier table\n");
  fs::copy_file(duetText, dir / "duet.txt");
  runUtil::runResult r = runSeparate({(dir / "duet.txt").string(), "-q", "--velmor-files", "--streams", "1"});
  ASSERT_EQ(r.status, 0) << r.err;

  const struct {
    const char* what;
    std::string input;
    std::vector<std::string> options;
    std::string obstacle;  // made a folder in the output folder before the run
    const char* says;
  } cases[] = {
      {"a name too long", (dir / (longName + ".txt")).string(), {}, "", "bytes long, beyond the 255"},
      // --streams 2 changes every file; the second stream's name is known
      // only after the analysis.
      {"a folder in place of a stream", (dir / "duet.txt").string(),
       {"--streams", "2", "--velmor-files", "--block-seconds", "2"}, "duet.stream1.wav", "is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path out = fs::path(c.input).replace_extension("");
    if (!c.obstacle.empty()) fs::create_directory(out / c.obstacle);
    std::map<std::string, std::string> earlier;
    for (const std::string& n : namesIn(out)) earlier[n] = fs::is_directory(out / n) ? "" : readFile(out / n);
    std::vector<std::string> args = {c.input, "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    r = runSeparate(args);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = linesOf(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
    std::map<std::string, std::string> now;
    for (const std::string& n : namesIn(out)) now[n] = fs::is_directory(out / n) ? "" : readFile(out / n);
    EXPECT_TRUE(now == earlier) << "the folder changed";
  }
}

// A run that fails removes the folders it made for its output (once they
// are empty again), and only those.
TEST(separateOutputSet, AFailedRunLeavesNoFolderItMade) {
  scratchDir dir;
  fs::create_directories(dir / "kept" / "duet");
  fs::create_directories(dir / "full" / "duet");
  runUtil::writeFile(dir / "full" / "duet" / "mine.txt", "keep me\n");
  // The networks are missing: the run fails in the analysis, after its
  // folders were made.
  for (const char* out : {"new/deeper", "kept", "full"}) {
    SCOPED_TRACE(out);
    const runUtil::runResult r = runSeparate({duetText, "-q", "-o", (dir / out).string()}, "/nonexistent/");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(linesOf(r.err).size(), 1u) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "new")) << "a failed run leaves the folders it made";
  EXPECT_TRUE(fs::is_directory(dir / "kept" / "duet")) << "a folder that was there stays";
  EXPECT_EQ(readFile(dir / "full" / "duet" / "mine.txt"), "keep me\n");
  EXPECT_EQ(namesIn(dir / "full" / "duet"), std::set<std::string>{"mine.txt"});
}

// A sample that a 32-bit float cannot hold is named as such, with its place;
// one that is not a number too. Only the channels used are looked at.
TEST(separateInput, SamplesBeyondFloatOrNotANumberAreNamed) {
  scratchDir dir;
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* what;
    int format, channels, channel;
    double value;
    const char* says;  // nullptr: read
  } cases[] = {
      {"1e300 in a double WAV", SF_FORMAT_DOUBLE, 1, 0, 1e300, "sample 7 is 1e+300, beyond the range of 32-bit float"},
      {"-1e300", SF_FORMAT_DOUBLE, 1, 0, -1e300, "sample 7 is -1e+300, beyond the range of 32-bit float"},
      {"the largest float", SF_FORMAT_DOUBLE, 1, 0, std::numeric_limits<float>::max(), nullptr},
      {"infinity", SF_FORMAT_DOUBLE, 1, 0, inf, "sample 7 is not a finite number (inf)"},
      {"NaN in a float WAV", SF_FORMAT_FLOAT, 1, 0, std::nan(""), "sample 7 is not a finite number (nan)"},
      {"1e300 in channel 2 of the mean", SF_FORMAT_DOUBLE, 2, 0, 1e300, "sample 7 of channel 2 is 1e+300, beyond the range of 32-bit float"},
      {"1e300 in a channel not used", SF_FORMAT_DOUBLE, 2, 1, 1e300, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> x(static_cast<size_t>(200 * c.channels), 0.25);
    x[static_cast<size_t>(7 * c.channels + c.channels - 1)] = c.value;
    const fs::path p = dir / "x.wav";
    writeSound(p, 20000, c.channels, SF_FORMAT_WAV | c.format, x);
    audioInput in;
    std::string err;
    audioReadOptions o;
    o.channel = c.channel;
    const bool ok = readAudio(p.string(), o, in, err);
    if (!c.says) {
      EXPECT_TRUE(ok) << err;
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, p.string() + ": " + c.says);
  }
  // The command says it in one line, and leaves nothing.
  std::vector<double> x(2000, 0.25);
  x[7] = 1e300;
  writeSound(dir / "big.wav", 20000, 1, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, x);
  const runUtil::runResult r = runSeparate({(dir / "big.wav").string(), "-q"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "velmor-separate: " + (dir / "big.wav").string() +
                       ": sample 7 is 1e+300, beyond the range of 32-bit float\n");
  EXPECT_FALSE(fs::exists(dir / "big"));
}

// Sound files cut short are read as far as they go, with one warning that
// gives the length the header states and the length there is; complete
// files, and headers that leave the length open, give none.
TEST(separateInput, FilesCutShortAreReadWithAWarning) {
  scratchDir dir;
  const int rate = 44100, frames = 60000;
  std::vector<double> x(frames);
  unsigned noise = 1;
  for (int i = 0; i < frames; i++) {
    noise = noise * 1103515245u + 12345u;
    x[i] = 0.3 * std::sin(2 * M_PI * 220 * i / rate) + 0.2 * ((noise >> 16) / 32768.0 - 1);
  }
  const struct {
    const char* file;
    int format;
    bool statesLength;  // its header gives the length (Ogg's does not)
  } formats[] = {
      {"x.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
      {"x.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, true},
      {"x.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
      {"x.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true},
      {"x.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false},
  };
  auto read = [](const fs::path& p, audioInput& in) {
    std::string err;
    EXPECT_TRUE(readAudio(p.string(), audioReadOptions(), in, err)) << err;
  };
  for (const auto& f : formats) {
    SCOPED_TRACE(f.file);
    const fs::path whole = dir / f.file, cut = dir / (std::string("cut.") + f.file);
    writeSound(whole, rate, 1, f.format, x);
    audioInput in;
    read(whole, in);
    EXPECT_EQ(in.frames, frames);
    EXPECT_FALSE(in.cutShort);
    EXPECT_TRUE(in.warnings.empty()) << in.warnings[0];
    EXPECT_EQ(in.statedFrames, f.statesLength ? frames : -1);

    const std::string bytes = readFile(whole);
    runUtil::writeFile(cut, bytes.substr(0, bytes.size() * 3 / 4));
    read(cut, in);
    EXPECT_TRUE(in.cutShort);
    EXPECT_GT(in.frames, frames / 3);
    EXPECT_LT(in.frames, frames);
    ASSERT_EQ(in.warnings.size(), 1u);
    EXPECT_NE(in.warnings[0].find(cut.string() + ": the file is cut short"), std::string::npos) << in.warnings[0];
    if (f.statesLength) {
      EXPECT_NE(in.warnings[0].find("its header gives 60000 samples, but it holds " + std::to_string(in.frames)),
                std::string::npos)
          << in.warnings[0];
    } else {
      EXPECT_NE(in.warnings[0].find("inside an Ogg page"), std::string::npos) << in.warnings[0];
    }
  }
  {
    // An Ogg file cut where a page ends: its last page is whole but does not
    // end the stream.
    const std::string ogg = readFile(dir / "x.ogg");
    const size_t last = ogg.rfind("OggS");
    ASSERT_NE(last, std::string::npos);
    runUtil::writeFile(dir / "pages.ogg", ogg.substr(0, last));
    audioInput in;
    read(dir / "pages.ogg", in);
    EXPECT_TRUE(in.cutShort);
    ASSERT_EQ(in.warnings.size(), 1u);
    EXPECT_NE(in.warnings[0].find("without its end-of-stream page"), std::string::npos) << in.warnings[0];
  }
  {
    // A WAV header written before the length was known, as by a program
    // writing to a pipe: the sizes say 0xFFFFFFFF.
    std::string wav = readFile(dir / "x.wav");
    const size_t data = wav.find("data");
    ASSERT_NE(data, std::string::npos);
    for (size_t at : {size_t(4), data + 4}) wav.replace(at, 4, "\xff\xff\xff\xff");
    runUtil::writeFile(dir / "pipe.wav", wav);
    audioInput in;
    read(dir / "pipe.wav", in);
    EXPECT_EQ(in.frames, frames);
    EXPECT_FALSE(in.cutShort);
    EXPECT_TRUE(in.warnings.empty());
  }
  // The command warns in one line, separates what is there and records
  // both lengths in the summary; an Ogg file, whose length its header does
  // not give, is not refused for an unknown length.
  for (const char* name : {"cut.x.wav", "cut.x.ogg"}) {
    SCOPED_TRACE(name);
    const std::string stem = fs::path(name).stem().string();
    const runUtil::runResult r = runSeparate({(dir / name).string(), "-q", "--no-pictures"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = linesOf(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("velmor-separate: warning: " + (dir / name).string() + ": the file is cut short", 0),
              0u)
        << lines[0];
    const json j = json::parse(readFile(dir / stem / (stem + ".summary.json")));
    if (fs::path(name).extension() == ".wav") {
      EXPECT_EQ(j["input"]["header_samples"], frames);
    } else {
      EXPECT_TRUE(j["input"]["header_samples"].is_null());
    }
    EXPECT_LT(j["input"]["samples"].get<int>(), frames);
    EXPECT_EQ(j["input"]["cut_short"], true);
    ASSERT_EQ(j["warnings"].size(), 1u);
    EXPECT_EQ("velmor-separate: warning: " + j["warnings"][0].get<std::string>(), lines[0]);
  }
}

// MP3 (made by libsndfile's LAME encoder): the coding delay is removed, so
// that an onset keeps its time. With the LAME header the decoder removes it;
// without one (the header's frame taken out, as an encoder that writes none
// leaves it) the decoder's own 529 samples are removed and the encoder's
// 576 stay, as the summary says.
TEST(separateInput, Mp3CodingDelayIsRemoved) {
  scratchDir dir;
  const int rate = 44100, onset = 10000;
  std::vector<double> x(60000, 0.0);
  for (int i = onset; i < 40000; i++) x[i] = 0.5 * std::sin(2 * M_PI * 440 * (i - onset) / rate);
  writeSound(dir / "lame.mp3", rate, 1, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, x);
  {
    // The first frame holds the Xing and LAME headers and no sound; the
    // frame length follows from its header (MPEG-1 layer III).
    const std::string mp3 = readFile(dir / "lame.mp3");
    ASSERT_EQ(static_cast<unsigned char>(mp3[0]), 0xffu);
    ASSERT_NE(mp3.find("Xing"), std::string::npos);
    static const int kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    const unsigned char h2 = static_cast<unsigned char>(mp3[2]);
    const size_t first = 144000 * kbps[h2 >> 4] / rate + ((h2 >> 1) & 1);
    runUtil::writeFile(dir / "bare.mp3", mp3.substr(first));
  }
  const struct {
    const char* file;
    int encoderDelay;  // -1: not stated
    int removed;
    bool byDecoder;
    int lag;           // of the onset
  } cases[] = {
      {"lame.mp3", 576, 1105, true, 0},
      {"bare.mp3", -1, 529, false, 576},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    audioInput in;
    std::string err;
    ASSERT_TRUE(readAudio((dir / c.file).string(), audioReadOptions(), in, err)) << err;
    EXPECT_TRUE(in.delay.mpeg);
    EXPECT_EQ(in.delay.encoderDelay, c.encoderDelay);
    EXPECT_EQ(in.delay.removed, c.removed);
    EXPECT_EQ(in.delay.byDecoder, c.byDecoder);
    EXPECT_TRUE(in.warnings.empty());
    // The onset: the first sample above a tenth of the tone's level.
    int first = -1;
    for (size_t i = 0; i < in.mono.size() && first < 0; i++)
      if (std::fabs(in.mono[i]) > 0.05) first = static_cast<int>(i);
    EXPECT_NEAR(first, onset + c.lag, 3);
  }
  const runUtil::runResult r = runSeparate({(dir / "bare.mp3").string(), "-q", "--no-pictures"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json d = json::parse(readFile(dir / "bare" / "bare.summary.json"))["input"]["mpeg_delay"];
  EXPECT_TRUE(d["encoder_delay_samples"].is_null());
  EXPECT_EQ(d["removed_samples"], 529);
  EXPECT_NE(d["note"].get<std::string>().find("states no encoder delay"), std::string::npos) << d;
}

// The summary: the streams asked for and found (with a warning when fewer
// are found), no ratio for a silent input, and a warning of a peak beyond
// full scale only when it is beyond it by more than 0.0001.
TEST(separateSummary, StreamCountSilenceAndFullScale) {
  scratchDir dir;
  std::string text;
  for (double v : oneVoice()) text += std::to_string(v) + "\n";
  runUtil::writeFile(dir / "one.txt", text);
  std::string zeros;
  for (int i = 0; i < 20000; i++) zeros += "0\n";
  runUtil::writeFile(dir / "quiet.txt", zeros);
  const struct {
    std::vector<std::string> options;
    json asked;
    bool warns;
  } counts[] = {{{"--streams", "2"}, 2, true}, {{}, nullptr, false}, {{"--streams", "1"}, 1, false}};
  for (const auto& c : counts) {
    SCOPED_TRACE(c.asked.dump());
    std::vector<std::string> args = {(dir / "one.txt").string(), "-q", "--no-pictures"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const runUtil::runResult r = runSeparate(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(readFile(dir / "one" / "one.summary.json"));
    EXPECT_EQ(j["stream_count"]["asked"], c.asked);
    EXPECT_EQ(j["stream_count"]["found"], 1) << "one voice";
    EXPECT_EQ(j["streams"].size(), 1u);
    if (c.warns) {
      EXPECT_EQ(r.err, "velmor-separate: warning: " + (dir / "one.txt").string() +
                           ": 2 streams were asked for, but the recording's voiced contours make only 1\n");
      EXPECT_EQ(j["warnings"].size(), 1u);
    } else {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(j["warnings"].empty());
    }
  }

  const runUtil::runResult quiet = runSeparate({(dir / "quiet.txt").string(), "-q", "--no-pictures"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  const json q = json::parse(readFile(dir / "quiet" / "quiet.summary.json"));
  EXPECT_TRUE(q["resynthesis"]["all_units_snr_db"].is_null()) << q["resynthesis"];

  // The voice as a float WAV at levels that put its stream's peak just
  // above full scale (within 0.0001) and well above it. The stream is
  // linear in the level, so one run at level 1 gives the levels.
  const std::vector<double> voice = oneVoice();
  auto runAt = [&](double level, std::string& err) {
    std::vector<double> y = voice;
    for (double& v : y) v *= level;
    writeSound(dir / "level.wav", 20000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT, y);
    const runUtil::runResult r = runSeparate({(dir / "level.wav").string(), "-q", "--no-pictures"});
    EXPECT_EQ(r.status, 0) << r.err;
    err = r.err;
    return json::parse(readFile(dir / "level" / "level.summary.json"))["streams"][0]["peak"].get<double>();
  };
  std::string err;
  const double peak = runAt(1.0, err);
  ASSERT_GT(peak, 0.5);
  const struct {
    double target;
    const char* says;  // nullptr: no warning
  } levels[] = {{1.00005, nullptr}, {1.0001 * 0.99999, nullptr}, {1.01, "the stream 0 peaks at 1.0100 times full scale"}};
  for (const auto& l : levels) {
    SCOPED_TRACE(l.target);
    EXPECT_NEAR(runAt(l.target / peak, err), l.target, 2e-6);
    if (!l.says) {
      EXPECT_EQ(err.find("full scale"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(std::string("velmor-separate: warning: ") + (dir / "level.wav").string() + ": " + l.says),
                std::string::npos)
          << err;
    }
  }
}

}  // namespace
