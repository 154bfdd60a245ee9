// The listening page and the batch's index: names escaped and linked
// relative to the page, nothing fetched from elsewhere, the input's player
// only where a browser can play it, the voices' lines thinned for a long
// recording, and the index in its documented folder, linking only the pages
// that exist and replacing only an index of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "picture.h"
#include "report.h"
#include "runUtil.h"
#include "separateRun.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runUtil::readFile;
using runUtil::scratchDir;

const std::string duetText = std::string(VELMOR_SOURCE_DIR) + "/examples/duet.txt";

// Occurrences of what in text.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

// The values of every attribute name="..." in html.
std::vector<std::string> attributes(const std::string& html, const std::string& name) {
  std::vector<std::string> values;
  const std::regex re("\\s" + name + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
    values.push_back((*it)[1]);
  return values;
}

// A summary as velmor-separate writes it, with what the page reads.
json summaryOf(const std::string& name, const std::string& format, bool pictures, int voices) {
  json j;
  j["input"] = {{"file", "in/" + name + ".wav"}, {"format", format}, {"sample_rate_hz", 16000},
                {"channels", 1}, {"duration_s", 4.5}};
  j["analysis"] = {{"frame_step_s", 0.01}};
  j["settings"] = {{"pictures", pictures}, {"report", true}};
  j["streams"] = json::array();
  for (int v = 0; v < voices; v++)
    j["streams"].push_back({{"file", name + ".stream" + std::to_string(v) + ".wav"}, {"start_s", 0.5 + v},
                            {"end_s", 3.25}, {"mean_f0_hz", 123.456 + 100 * v}, {"min_f0_hz", 100.04},
                            {"max_f0_hz", 150.06}, {"voiced_frames", 171}, {"energy_share", 0.41234}});
  j["residual"] = {{"file", name + ".residual.wav"}, {"energy_share", 0.1}};
  j["warnings"] = json::array({"in/x.wav: a <warning> & more"});
  return j;
}

// ---------------------------------------------------------------------------

TEST(pageText, NamesAreEscapedAndEncoded) {
  const struct {
    const char* in;
    const char* html;
  } escapes[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;"},
      {"S\xc3\xa4ngerin \xe2\x99\xaa", "S\xc3\xa4ngerin \xe2\x99\xaa"},  // UTF-8 as it is
      {"bad\xff.wav", "bad\xef\xbf\xbd.wav"},                            // not UTF-8
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                          // an overlong '/'
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},          // a surrogate
      {"cut\xe2\x99", "cut\xef\xbf\xbd\xef\xbf\xbd"},                    // a sequence cut short
      {"tab\there\n", "tab\\x09here\\x0A"},
  };
  for (const auto& e : escapes) EXPECT_EQ(htmlEscaped(e.in), e.html) << e.in;

  const struct {
    const char* in;
    const char* url;
  } urls[] = {
      {"du et&.wav", "du%20et%26.wav"},
      {"../in/a#b?c.wav", "../in/a%23b%3Fc.wav"},
      {"100%.wav", "100%25.wav"},
      {"\"<q>'.wav", "%22%3Cq%3E%27.wav"},
      {"S\xc3\xa4nger.flac", "S%C3%A4nger.flac"},
      {"keep-._~/AZaz09", "keep-._~/AZaz09"},
  };
  for (const auto& u : urls) EXPECT_EQ(percentEncoded(u.in), u.url) << u.in;
}

// The input is linked from the page's folder, wherever it lies.
TEST(pageText, InputLinksAreRelativeToThePage) {
  scratchDir dir;
  fs::create_directories(dir / "in" / "deep");
  fs::create_directories(dir / "out" / "x y");
  runUtil::writeFile(dir / "in" / "deep" / "x y.wav", "");
  const std::string page = (dir / "out" / "x y").string();
  EXPECT_EQ(relativeLink((dir / "in" / "deep" / "x y.wav").string(), page), "../../in/deep/x%20y.wav");
  EXPECT_EQ(relativeLink((dir / "out" / "x y" / "a.wav").string(), page), "a.wav");
  EXPECT_EQ(relativeLink((dir / "in" / "deep" / ".." / "deep" / "x y.wav").string(), page),
            "../../in/deep/x%20y.wav");
  // A relative input, taken from the current folder.
  const fs::path here = fs::current_path();
  fs::current_path(dir.path);
  EXPECT_EQ(relativeLink("in/deep/x y.wav", page), "../../in/deep/x%20y.wav");
  fs::current_path(here);
}

// The page of a recording whose names hold HTML: they are escaped, every
// link is relative (nothing is fetched from elsewhere), the figures are the
// summary's, rounded as shown, and each voice's line has its picture colour.
TEST(pageContent, FiguresLinksAndPlayersFollowTheSummary) {
  scratchDir dir;
  const std::string name = "<b>a&b\"";
  const std::string path = (dir / (name + ".wav")).string();
  runUtil::writeFile(path, "");
  std::vector<pitchRun> pitch(3);
  pitch[0] = {0, {0.5, 0.51, 0.52}, {120, 121, 122}};
  pitch[1] = {1, {1.0, 1.01}, {220, 221}};
  pitch[2] = {-1, {2.0}, {300}};
  const std::string html =
      listeningPage(path, (dir / name).string(), name, summaryOf(name, "WAV", true, 2).dump(), pitch);

  EXPECT_EQ(html.find("<b>"), std::string::npos) << "a name reached the page unescaped";
  EXPECT_EQ(count(html, "<script>"), 1u) << "only the page's own script";
  EXPECT_NE(html.find("a &lt;warning&gt; &amp; more"), std::string::npos);
  for (const char* attr : {"src", "href"})
    for (const std::string& url : attributes(html, attr)) {
      EXPECT_EQ(url.find(':'), std::string::npos) << attr << "=" << url << " is not a relative link";
      EXPECT_NE(url.rfind('/', 0), 0u) << attr << "=" << url;
    }
  const std::vector<std::string> src = attributes(html, "src");
  const std::string enc = "%3Cb%3Ea%26b%22";
  EXPECT_EQ(src, (std::vector<std::string>{enc + ".png", "../" + enc + ".wav", enc + ".stream0.wav",
                                           enc + ".stream1.wav", enc + ".residual.wav"}));
  for (const char* shown : {">2<", ">123.5<", ">223.5<", ">100.0<", ">150.1<", ">1.71<", ">41.2<", ">10.0<",
                            ">0.50<", ">1.50<", ">3.25<", ">4.500<", ">16000<"})
    EXPECT_NE(html.find(shown), std::string::npos) << shown;
  EXPECT_EQ(count(html, "<tr class=\"voice\""), 2u);
  for (int v = 0; v < 2; v++)
    EXPECT_NE(html.find("data-stream=\"" + std::to_string(v) + "\" data-points=\"" + std::to_string(3 - v) +
                        "\" fill=\"none\" stroke=\"" + streamColourHex(v) + "\""),
              std::string::npos)
        << "voice " << v << "'s line";
  EXPECT_NE(html.find("class=\"unassigned\" data-points=\"1\""), std::string::npos);
  EXPECT_NE(streamColourHex(0), streamColourHex(1));
}

// A text signal gets a note instead of a player, a run without pictures no
// picture, and a run without voices still a page.
TEST(pageContent, TextSignalsPicturesAndNoVoices) {
  const struct {
    const char* format;
    bool pictures;
    int voices;
    bool inputPlayer;
  } cases[] = {{"text", true, 2, false}, {"FLAC", false, 1, true}, {"WAV", true, 0, true}};
  for (const auto& c : cases) {
    scratchDir dir;
    runUtil::writeFile(dir / "t.wav", "");
    const std::string html = listeningPage((dir / "t.wav").string(), (dir / "t").string(), "t",
                                           summaryOf("t", c.format, c.pictures, c.voices).dump(), {});
    SCOPED_TRACE(c.format);
    EXPECT_EQ(html.find("id=\"audio-input\"") != std::string::npos, c.inputPlayer);
    EXPECT_EQ(html.find("text signal") != std::string::npos, !c.inputPlayer);
    EXPECT_EQ(html.find("<img") != std::string::npos, c.pictures);
    EXPECT_EQ(count(html, "<audio "), (c.inputPlayer ? 1u : 0u) + c.voices + 1);
    EXPECT_EQ(html.find("No voiced stream") != std::string::npos, c.voices == 0);
  }
  EXPECT_THROW(listeningPage("t.wav", "t", "t", "{\"input\": 1}", {}), std::exception);
}

// Runs of pitched frames: a contour's frames with a lag, split at frames
// without one, at the frame times of NAME.pitch.tsv.
TEST(pagePitch, RunsOfAContourAndThinning) {
  separation sep;
  contourInfo c;
  c.stream = 1;
  c.first = 10;
  c.lag = {0, 100, 100, 0, 0, 200};
  sep.contours.push_back(c);
  const std::vector<pitchRun> runs = pitchRuns(sep);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].stream, 1);
  EXPECT_EQ(runs[0].t, (std::vector<double>{0.12, 0.13}));
  EXPECT_EQ(runs[0].hz, (std::vector<double>{200, 200}));
  EXPECT_EQ(runs[1].t, (std::vector<double>{0.16}));
  EXPECT_EQ(runs[1].hz, (std::vector<double>{100}));

  // A voice of 600 s, pitched in runs of 1 s every 2 s: thinned to about a
  // point per step, each run keeping its first point; few points stay whole.
  std::vector<pitchRun> voice;
  size_t total = 0;
  for (int k = 0; k < 300; k++) {
    pitchRun r;
    r.stream = 0;
    for (int i = 0; i < 100; i++) {
      r.t.push_back(2.0 * k + 0.01 * i);
      r.hz.push_back(150);
    }
    total += r.t.size();
    voice.push_back(r);
  }
  const std::vector<std::vector<size_t>> keep = thinnedPoints(voice, 600);
  size_t kept = 0;
  for (size_t k = 0; k < keep.size(); k++) {
    ASSERT_FALSE(keep[k].empty());
    EXPECT_EQ(keep[k][0], 0u);
    EXPECT_TRUE(std::is_sorted(keep[k].begin(), keep[k].end()));
    kept += keep[k].size();
  }
  EXPECT_EQ(total, 30000u);
  EXPECT_LE(kept, static_cast<size_t>(maxPagePoints) + voice.size());
  EXPECT_GE(kept, static_cast<size_t>(maxPagePoints) / 2);
  const std::vector<pitchRun> few(voice.begin(), voice.begin() + 3);
  for (const auto& k : thinnedPoints(few, 600)) EXPECT_EQ(k.size(), 100u);
  // The page of the long voice stays small.
  scratchDir dir;
  json j = summaryOf("long", "WAV", true, 1);
  j["input"]["duration_s"] = 600;
  const std::string html = listeningPage((dir / "long.wav").string(), (dir / "long").string(), "long", j.dump(), voice);
  EXPECT_LT(html.size(), 100000u);
}

// ---------------------------------------------------------------------------

TEST(batchIndexPage, FolderLinksAndFailures) {
  const struct {
    std::vector<std::string> inputs;
    const char* outDir;
    const char* folder;
  } folders[] = {
      {{"a/x.wav", "a/./y.wav"}, "", "a"},
      {{"a/x.wav", "b/y.wav"}, "", "."},
      {{"x.wav", "y.wav"}, "", "."},
      {{"/a/x.wav", "/a/y.wav"}, "", "/a"},
      {{"a/x.wav", "b/y.wav"}, "out", "out"},
  };
  for (const auto& f : folders) EXPECT_EQ(indexFolder(f.inputs, f.outDir), f.folder) << f.inputs[1];

  scratchDir dir;
  std::vector<indexEntry> entries(3);
  entries[0] = {"in/a b.wav", true, "", (dir / "a b" / "a b.html").string(), 3, 2, 0.8049, 1};
  entries[1] = {"in/<bad>.wav", false, "in/<bad>.wav: cannot open: No such file or directory", "", 0, 0, 0, 0};
  entries[2] = {"in/quiet.wav", true, "", "", 2, 0, 0, 0};
  const std::string html = batchIndex(entries, dir.path.string());
  EXPECT_EQ(attributes(html, "href"), (std::vector<std::string>{"a%20b/a%20b.html"}));
  EXPECT_NE(html.find(">80.5<"), std::string::npos);
  EXPECT_NE(html.find("in/&lt;bad&gt;.wav: cannot open: No such file or directory"), std::string::npos);
  EXPECT_EQ(html.find("<bad>"), std::string::npos);
  EXPECT_EQ(count(html, "<tr class=\"file\""), 2u) << "a failed file is listed apart";
  EXPECT_EQ(count(html, "<li class=\"error\""), 1u);
}

// index.html replaces an index of an earlier batch, never a file of that
// name someone else wrote, nor a folder.
TEST(batchIndexPage, WrittenOverOnlyItsOwn) {
  scratchDir dir;
  const std::string folder = dir.path.string();
  const std::string first = batchIndex({{"a.wav", true, "", "", 1, 1, 0.5, 0}}, folder);
  ASSERT_EQ(writeIndex(folder, first), "");
  EXPECT_EQ(readFile(dir / "index.html"), first);
  const std::string second = batchIndex({{"b.wav", true, "", "", 1, 1, 0.5, 0}}, folder);
  ASSERT_EQ(writeIndex(folder, second), "");
  EXPECT_EQ(readFile(dir / "index.html"), second);
  runUtil::writeFile(dir / "index.html", "<html>my own page</html>\n");
  const std::string why = writeIndex(folder, second);
  EXPECT_NE(why.find("index.html was not written by velmor-separate"), std::string::npos) << why;
  EXPECT_EQ(readFile(dir / "index.html"), "<html>my own page</html>\n");
  fs::remove(dir / "index.html");
  fs::create_directory(dir / "index.html");
  EXPECT_NE(writeIndex(folder, second).find("is not a file"), std::string::npos);
  EXPECT_NE(writeIndex((dir / "missing").string(), second).find("cannot write the batch's index"), std::string::npos);
  EXPECT_EQ(dir.list(), (std::vector<std::string>{"index.html"})) << "a temporary was left";
}

// The program: a page per file unless --no-report (which removes the page
// of an earlier run too), and for a batch an index in the folder the README
// names, with the failed file listed and not linked.
TEST(separatePages, PagesAndTheIndexOfABatch) {
  scratchDir dir;
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "other");
  fs::copy_file(duetText, dir / "in" / "one.txt");
  fs::copy_file(duetText, dir / "in" / "two.txt");
  fs::copy_file(duetText, dir / "other" / "three.txt");
  runUtil::writeFile(dir / "in" / "bad.txt", "1 2 oops\n");
  auto run = [&](const std::vector<std::string>& args) {
    return separateRun::runSeparateIn(dir.path, args, "VELMOR_NET=" + runUtil::shellQuote(separateRun::shippedNet()) + " ");
  };

  // One folder of inputs, no -o: the index beside them.
  runUtil::runResult r = run({"-q", "--no-pictures", "in/one.txt", "in/two.txt", "in/bad.txt"});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string index = readFile(dir / "in" / "index.html");
  EXPECT_EQ(attributes(index, "href"), (std::vector<std::string>{"one/one.html", "two/two.html"}));
  EXPECT_NE(index.find("in/bad.txt: not a sound file (Format not recognised.) nor a text signal (line 1: "
                       "&quot;oops&quot; is not a number)"), std::string::npos) << index;
  for (const char* f : {"in/one/one.html", "in/two/two.html"}) EXPECT_TRUE(fs::exists(dir / f)) << f;
  EXPECT_FALSE(fs::exists(dir / "in" / "bad"));
  const json j = json::parse(readFile(dir / "in" / "one" / "one.summary.json"));
  EXPECT_EQ(j["settings"]["report"], true);
  EXPECT_EQ(readFile(dir / "in" / "one" / "one.html").find("id=\"audio-input\""), std::string::npos)
      << "a text signal has no player";

  // Inputs in two folders: the index in the current folder; with -o, there.
  r = run({"-q", "--no-pictures", "in/one.txt", "other/three.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(attributes(readFile(dir / "index.html"), "href"),
            (std::vector<std::string>{"in/one/one.html", "other/three/three.html"}));
  r = run({"-q", "--no-pictures", "in/one.txt", "other/three.txt", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(attributes(readFile(dir / "out" / "index.html"), "href"),
            (std::vector<std::string>{"one/one.html", "three/three.html"}));

  // One input: a page, no index. --no-report: no page (the earlier one goes)
  // and the index stays as it was.
  r = run({"-q", "--no-pictures", "other/three.txt", "-o", "single"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "single" / "three" / "three.html"));
  EXPECT_FALSE(fs::exists(dir / "single" / "index.html"));
  const std::string before = readFile(dir / "out" / "index.html");
  r = run({"-q", "--no-pictures", "--no-report", "in/one.txt", "other/three.txt", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir / "out" / "one" / "one.html"));
  EXPECT_EQ(readFile(dir / "out" / "index.html"), before);
  EXPECT_EQ(json::parse(readFile(dir / "out" / "one" / "one.summary.json"))["settings"]["report"], false);

  // An index.html of someone else's: left as it is, and the run fails for it.
  runUtil::writeFile(dir / "other" / "index.html", "mine\n");
  r = run({"-q", "--no-pictures", "other/three.txt", "in/two.txt", "-o", "other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("other/index.html was not written by velmor-separate"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(dir / "other" / "index.html"), "mine\n");
  EXPECT_TRUE(fs::exists(dir / "other" / "three" / "three.html")) << "the files' own outputs stand";
}

}  // namespace
