// NAME.TextGrid and NAME.frames.tsv: the same voiced frames and F0 as
// NAME.pitch.tsv, a TextGrid whose tiers cover the recording without gaps
// (and that Praat reads, where it is installed), a grid without tiers when
// no stream is found, both files replaced whole by a later run, and the
// warnings of voices at the edges of the tracked pitch range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "runUtil.h"
#include "separateRun.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runUtil::readFile;
using runUtil::scratchDir;
using separateRun::linesOf;
using separateRun::runSeparate;

const std::string duetText = std::string(VELMOR_SOURCE_DIR) + "/examples/duet.txt";

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  size_t at = 0;
  for (;;) {
    const size_t tab = line.find('\t', at);
    f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return f;
    at = tab + 1;
  }
}

// Seconds as written (to the microsecond) in microseconds.
std::int64_t micros(const std::string& s) { return std::llround(std::stod(s) * 1e6); }

// ---- A reader of the long text format of a TextGrid ----

struct interval {
  std::int64_t from, to;
  std::string text;
};
struct tier {
  std::string name;
  std::int64_t from, to;
  std::vector<interval> intervals;
};
struct textGrid {
  std::int64_t from = 0, to = 0;
  std::vector<tier> tiers;
};

// Reads the lines of a grid in the order Praat writes them; "" or what is
// wrong, with the line.
class gridReader {
 public:
  explicit gridReader(const std::string& text) : lines(linesOf(text)) {}

  std::string read(textGrid& g) {
    try {
      exact("File type = \"ooTextFile\"");
      exact("Object class = \"TextGrid\"");
      exact("");
      g.from = micros(value("xmin"));
      g.to = micros(value("xmax"));
      exact("tiers? <exists> ");
      const int n = std::stoi(value("size"));
      exact("item []: ");
      for (int k = 1; k <= n; k++) {
        tier t;
        exact("    item [" + std::to_string(k) + "]:");
        if (value("class") != "\"IntervalTier\"") fail("not an interval tier");
        t.name = unquoted(value("name"));
        t.from = micros(value("xmin"));
        t.to = micros(value("xmax"));
        const int m = std::stoi(value("intervals: size"));
        for (int i = 1; i <= m; i++) {
          interval v;
          exact("        intervals [" + std::to_string(i) + "]:");
          v.from = micros(value("xmin"));
          v.to = micros(value("xmax"));
          v.text = unquoted(value("text"));
          t.intervals.push_back(v);
        }
        g.tiers.push_back(t);
      }
      if (at != lines.size()) fail("text after the last tier");
    } catch (const std::exception& e) {
      return "line " + std::to_string(at + 1) + ": " + e.what();
    }
    return "";
  }

 private:
  [[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }
  const std::string& next() {
    if (at >= lines.size()) fail("the grid ends early");
    return lines[at++];
  }
  void exact(const std::string& want) {
    if (next() != want) fail("want \"" + want + "\", have \"" + lines[at - 1] + "\"");
  }
  // "KEY = VALUE " (any indent, the trailing space Praat writes).
  std::string value(const std::string& key) {
    const std::string& l = next();
    const size_t k = l.find_first_not_of(' ');
    const std::string head = key + " = ";
    if (k == std::string::npos || l.compare(k, head.size(), head) != 0 || l.back() != ' ')
      fail("want \"" + key + " = ...\", have \"" + l + "\"");
    return l.substr(k + head.size(), l.size() - k - head.size() - 1);
  }
  std::string unquoted(const std::string& v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') fail("not a string: " + v);
    return v.substr(1, v.size() - 2);
  }
  std::vector<std::string> lines;
  size_t at = 0;
};

textGrid readGrid(const fs::path& p) {
  textGrid g;
  const std::string why = gridReader(readFile(p)).read(g);
  EXPECT_EQ(why, "") << p;
  return g;
}

// The tiers and interval counts Praat reads from the grid ("2 15 23": two
// tiers of 15 and 23 intervals), or "" when praat is not installed.
std::string praatCounts(const fs::path& grid) {
  if (std::system("command -v praat >/dev/null 2>&1") != 0) return "";
  scratchDir dir;
  runUtil::writeFile(dir / "count.praat",
                     "form Count\n  sentence file x\nendform\n"
                     "Read from file: file$\nn = Get number of tiers\nappendInfo: n\n"
                     "for t to n\n  k = Get number of intervals: t\n  appendInfo: \" \", k\nendfor\n"
                     "appendInfoLine: \"\"\n");
  const runUtil::runResult r =
      runUtil::runProgram("praat", dir.path, {"--run", (dir / "count.praat").string(), grid.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string countsOf(const textGrid& g) {
  std::string s = std::to_string(g.tiers.size());
  for (const tier& t : g.tiers) s += " " + std::to_string(t.intervals.size());
  return s + "\n";
}

// Checks that Praat reads g's counts from path, or says why it was not asked.
void expectPraatReads(const fs::path& path, const textGrid& g) {
  const std::string praat = praatCounts(path);
  if (praat.empty()) {
    std::printf("praat is not installed: the grid is not read by Praat\n");
    return;
  }
  EXPECT_EQ(praat, countsOf(g)) << path;
}

// ---- What the pitch table says ----

// A stream's pitch in one frame: each contour's F0 as the table prints it.
typedef std::map<int, std::map<int, std::string>> framePitch;  // frame -> contour -> F0

struct pitchRows {
  std::vector<framePitch> streams;
};

pitchRows readPitch(const fs::path& p, int streams) {
  pitchRows r;
  r.streams.resize(streams);
  const std::vector<std::string> lines = linesOf(readFile(p));
  EXPECT_EQ(lines.at(0), "time_s\tstream\tcontour\tf0_hz\tlag");
  for (size_t k = 1; k < lines.size(); k++) {
    const std::vector<std::string> f = fields(lines[k]);
    const int s = std::stoi(f.at(1));
    if (s < 0) continue;
    const int frame = static_cast<int>(std::lround(std::stod(f[0]) * 100)) - 1;
    r.streams.at(s)[frame][std::stoi(f[2])] = f[3];
  }
  return r;
}

// The frame's F0 in the stream's track: its contour's with the most voiced
// frames (the earlier on a tie).
std::string trackF0(const std::map<int, std::string>& contours, const json& summary) {
  int best = -1, most = -1;
  for (const auto& c : contours) {
    const int v = summary["contours"][c.first]["voiced_frames"];
    if (v > most) best = c.first, most = v;
  }
  return contours.at(best);
}

// The voiced stretches a stream's frames make: runs of frames, 5 ms beyond
// each end, clipped to the recording.
std::vector<std::pair<std::int64_t, std::int64_t>> stretches(const framePitch& frames, std::int64_t durationUs) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (auto f = frames.begin(); f != frames.end();) {
    int last = f->first;
    auto g = std::next(f);
    while (g != frames.end() && g->first == last + 1) last = (g++)->first;
    out.push_back({std::min<std::int64_t>(10000LL * f->first + 5000, durationUs),
                   std::min<std::int64_t>(10000LL * last + 15000, durationUs)});
    f = g;
  }
  return out;
}

// The grid and the frame table of folder/name against its pitch table and summary.
void expectAgreement(const fs::path& folder, const std::string& name) {
  const json summary = json::parse(readFile(folder / (name + ".summary.json")));
  const int S = static_cast<int>(summary["streams"].size());
  const int F = summary["analysis"]["frames"];
  const std::int64_t D = std::llround(summary["input"]["duration_s"].get<double>() * 1e6);
  const pitchRows pitch = readPitch(folder / (name + ".pitch.tsv"), S);

  // The frame table: every frame, each stream's F0 exactly where the pitch
  // table has one, and a strength of 0..1 with four decimals.
  const std::vector<std::string> rows = linesOf(readFile(folder / (name + ".frames.tsv")));
  std::string header = "time_s";
  for (int s = 0; s < S; s++)
    header += "\tvoice" + std::to_string(s) + "_f0_hz\tvoice" + std::to_string(s) + "_strength";
  ASSERT_EQ(rows.size(), static_cast<size_t>(F) + 1);
  EXPECT_EQ(rows[0], header);
  int mismatches = 0, shared = 0;
  for (int f = 0; f < F; f++) {
    const std::vector<std::string> c = fields(rows[f + 1]);
    ASSERT_EQ(c.size(), static_cast<size_t>(1 + 2 * S)) << rows[f + 1];
    char t[32];
    std::snprintf(t, sizeof t, "%.2f", (f + 1) * 0.01);
    EXPECT_EQ(c[0], t);
    for (int s = 0; s < S; s++) {
      const auto p = pitch.streams[s].find(f);
      const std::string want = p == pitch.streams[s].end() ? "" : trackF0(p->second, summary);
      if (p != pitch.streams[s].end() && p->second.size() > 1) shared++;
      if (c[1 + 2 * s] != want && mismatches++ < 5)
        ADD_FAILURE() << "frame " << f << " stream " << s << ": F0 \"" << c[1 + 2 * s] << "\", want \"" << want
                      << "\"";
      const std::string& w = c[2 + 2 * s];
      ASSERT_EQ(w.size(), 6u) << w;
      const double strength = std::stod(w);
      EXPECT_TRUE(strength >= 0 && strength <= 1) << w;
    }
  }
  EXPECT_EQ(mismatches, 0);
  if (shared > 0) std::printf("%s: %d frames where two contours of a stream have a pitch\n", name.c_str(), shared);

  // The grid: a tier per stream, named voiceN, covering the recording without
  // gaps; its voiced intervals are the stream's runs of pitched frames.
  const textGrid g = readGrid(folder / (name + ".TextGrid"));
  EXPECT_EQ(g.from, 0);
  EXPECT_EQ(g.to, D);
  ASSERT_EQ(g.tiers.size(), static_cast<size_t>(S));
  for (int s = 0; s < S; s++) {
    const tier& t = g.tiers[s];
    EXPECT_EQ(t.name, "voice" + std::to_string(s));
    EXPECT_EQ(t.from, 0);
    EXPECT_EQ(t.to, D);
    ASSERT_FALSE(t.intervals.empty());
    EXPECT_EQ(t.intervals.front().from, 0);
    EXPECT_EQ(t.intervals.back().to, D);
    std::vector<std::pair<std::int64_t, std::int64_t>> voiced;
    for (size_t k = 0; k < t.intervals.size(); k++) {
      const interval& v = t.intervals[k];
      EXPECT_LT(v.from, v.to) << "tier " << s << " interval " << k + 1;
      if (k > 0) {
        EXPECT_EQ(v.from, t.intervals[k - 1].to) << "tier " << s << " interval " << k + 1;
        EXPECT_NE(v.text, t.intervals[k - 1].text) << "two neighbours alike at interval " << k + 1;
      }
      EXPECT_TRUE(v.text == "voiced" || v.text.empty()) << v.text;
      if (v.text == "voiced") voiced.push_back({v.from, v.to});
    }
    EXPECT_EQ(voiced, stretches(pitch.streams[s], D)) << "tier " << s;
  }
  expectPraatReads(folder / (name + ".TextGrid"), g);
}

// The bundled duet in one run and in blocks of 2 s (where contours of
// neighbouring blocks meet), with the streams found and with three asked for.
TEST(praatFiles, DuetGridAndFramesAgreeWithThePitchTable) {
  const std::vector<std::vector<std::string>> runs = {
      {}, {"--streams", "3"}, {"--block-seconds", "2"}, {"--block-seconds", "2", "--streams", "3"}};
  for (const std::vector<std::string>& extra : runs) {
    scratchDir dir;
    std::vector<std::string> args = {duetText, "-o", dir.path.string(), "-q", "--no-pictures"};
    args.insert(args.end(), extra.begin(), extra.end());
    const runUtil::runResult r = runSeparate(args);
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(testing::Message() << "run with " << extra.size() << " more arguments");
    expectAgreement(dir / "duet", "duet");
  }
}

// ---- Synthetic voices ----

// 2 s at 20 kHz of a harmonic voice whose pitch swings between lo and hi Hz
// at 1.5 Hz, as a text signal.
void writeVoice(const fs::path& p, double lo, double hi) {
  const int rate = 20000;
  std::ostringstream out;
  double phase = 0;
  for (int i = 0; i < 2 * rate; i++) {
    const double t = static_cast<double>(i) / rate;
    phase += 2 * M_PI * ((lo + hi) / 2 + (hi - lo) / 2 * std::sin(2 * M_PI * 1.5 * t)) / rate;
    double x = 0;
    for (int k = 1; k < 12; k++) x += 0.3 * std::sin(k * phase) / k;
    out << x << "\n";
  }
  runUtil::writeFile(p, out.str());
}

// The range warnings of a run: those of its standard error, which the
// summary must list too.
std::vector<std::string> rangeWarnings(const runUtil::runResult& r, const fs::path& summary) {
  const json j = json::parse(readFile(summary));
  std::vector<std::string> out;
  for (const std::string& l : linesOf(r.err)) {
    if (l.find("the range") == std::string::npos) continue;
    const std::string head = "velmor-separate: warning: ";
    EXPECT_EQ(l.compare(0, head.size(), head), 0) << l;
    const std::string w = l.substr(head.size());
    EXPECT_NE(std::find(j["warnings"].begin(), j["warnings"].end(), w), j["warnings"].end()) << w;
    out.push_back(w);
  }
  return out;
}

// A voice above the range, one just inside its top, one below it and one well
// inside: the first three warn (the first and third find no stream and give a
// grid without tiers), the last does not.
TEST(praatFiles, VoicesAtTheEdgesOfThePitchRangeWarn) {
  const std::string above = "pitch above the range: voices over 357 Hz are not tracked";
  const std::string below = "pitch below the range: voices under 78 Hz are not tracked";
  struct voiceCase {
    double lo, hi;
    std::string says;  // the start of the one range warning after "FILE: ", "" for none
    int streams;       // -1: any number
  } cases[] = {
      {350, 380, above + " (contours over 357 Hz were dropped in", 0},
      {335, 356, "stream 0: " + above + " (", -1},
      {65, 75, below + " (contours under 78 Hz were dropped in", 0},
      {150, 180, "", -1},
  };
  for (const voiceCase& c : cases) {
    scratchDir dir;
    const std::string name = "v" + std::to_string(static_cast<int>(c.lo));
    const fs::path input = dir / (name + ".txt");
    writeVoice(input, c.lo, c.hi);
    const runUtil::runResult r = runSeparate({input.string(), "-o", dir.path.string(), "-q", "--no-pictures"});
    SCOPED_TRACE(name);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path folder = dir / name;
    const std::vector<std::string> w = rangeWarnings(r, folder / (name + ".summary.json"));
    if (c.says.empty()) {
      EXPECT_TRUE(w.empty()) << w.front();
    } else {
      ASSERT_EQ(w.size(), 1u) << r.err;
      const std::string want = input.string() + ": " + c.says;
      EXPECT_EQ(w[0].compare(0, want.size(), want), 0) << w[0];
    }
    const json j = json::parse(readFile(folder / (name + ".summary.json")));
    if (c.streams >= 0) ASSERT_EQ(j["streams"].size(), static_cast<size_t>(c.streams));
    else EXPECT_GE(j["streams"].size(), 1u);
    expectAgreement(folder, name);
  }
}

// A run with fewer voices rewrites both files for its own streams, and a run
// that fails leaves them as the earlier run wrote them, with no temporary.
TEST(praatFiles, ALaterRunReplacesBothFilesWhole) {
  scratchDir dir;
  const fs::path folder = dir / "duet";
  runUtil::runResult r = runSeparate({duetText, "-o", dir.path.string(), "-q", "--no-pictures", "--streams", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(readGrid(folder / "duet.TextGrid").tiers.size(), 3u);
  r = runSeparate({duetText, "-o", dir.path.string(), "-q", "--no-pictures", "--streams", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readGrid(folder / "duet.TextGrid").tiers.size(), 1u);
  expectAgreement(folder, "duet");

  const std::string grid = readFile(folder / "duet.TextGrid"), frames = readFile(folder / "duet.frames.tsv");
  // Each file name in turn taken by a folder: the run fails before it writes anything.
  for (const char* blocked : {"duet.frames.tsv", "duet.TextGrid"}) {
    const fs::path moved = dir / "kept";
    fs::rename(folder / blocked, moved);
    fs::create_directory(folder / blocked);
    r = runSeparate({duetText, "-o", dir.path.string(), "-q", "--no-pictures", "--streams", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
    fs::remove(folder / blocked);
    fs::rename(moved, folder / blocked);
    EXPECT_EQ(readFile(folder / "duet.TextGrid"), grid) << blocked;
    EXPECT_EQ(readFile(folder / "duet.frames.tsv"), frames) << blocked;
    for (const auto& e : fs::directory_iterator(folder))
      EXPECT_NE(e.path().filename().string().rfind(".velmor", 0), 0u) << "left behind: " << e.path();
  }
}

}  // namespace
