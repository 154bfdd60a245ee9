// The listening page in a real browser: velmor-separate runs on a short
// recording of two voices, and headless Chromium opens its NAME.html from
// the folder. The page's own script records whether the picture and every
// player loaded; the test reads that and the figures the page shows from
// the browser's DOM and holds them against NAME.summary.json, and keeps a
// screenshot of the page in the build folder (artifacts/pageBrowserTest/).
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "report.h"
#include "runUtil.h"
#include "separateRun.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runUtil::readFile;
using runUtil::scratchDir;
using runUtil::shellQuote;

const std::string duetText = std::string(VELMOR_SOURCE_DIR) + "/examples/duet.txt";

// The duet as a 16-bit WAV at 20 kHz, its peak at 0.9 of full scale.
void writeDuetWav(const fs::path& p) {
  std::vector<double> x;
  std::istringstream in(readFile(duetText));
  double peak = 0;
  for (double v; in >> v;) {
    x.push_back(v);
    peak = std::max(peak, std::fabs(v));
  }
  for (double& v : x) v *= 0.9 / peak;
  SF_INFO info{};
  info.samplerate = 20000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(sf_writef_double(sf, x.data(), static_cast<sf_count_t>(x.size())), static_cast<sf_count_t>(x.size()));
  sf_close(sf);
}

// Headless Chromium on url with the extra arguments; its standard output.
std::string chromium(const scratchDir& dir, const std::string& url, const std::string& args, int* status) {
  const std::string cmd = "timeout 120 chromium --headless=new --no-sandbox --disable-gpu --no-first-run "
                          "--user-data-dir=" + shellQuote((dir / "profile").string()) +
                          " --virtual-time-budget=20000 " + args + " " + shellQuote(url) + " >" +
                          shellQuote((dir / "browser.out").string()) + " 2>" +
                          shellQuote((dir / "browser.err").string());
  const int raw = std::system(cmd.c_str());
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return readFile(dir / "browser.out");
}

// The number in the cell data-field="field" of the voices table's row of
// stream v in dom; NaN when there is none.
double cellOf(const std::string& dom, int v, const std::string& field) {
  const std::regex row("<tr class=\"voice\" data-stream=\"" + std::to_string(v) + "\">(.*?)</tr>");
  std::smatch m;
  if (!std::regex_search(dom, m, row)) return std::nan("");
  const std::string cells = m[1];
  const std::regex cell("data-field=\"" + field + "\">([-0-9.]+)<");
  std::smatch c;
  return std::regex_search(cells, c, cell) ? std::stod(c[1]) : std::nan("");
}

TEST(pageBrowser, PictureAndPlayersLoadAndFiguresMatchTheSummary) {
  ASSERT_EQ(std::system("command -v chromium >/dev/null 2>&1"), 0)
      << "chromium is not installed: the page is checked in Debian's package chromium "
         "(scripts/deps.sh installs it)";
  scratchDir dir;
  // The input in a folder of its own, under a name the links must encode.
  fs::create_directories(dir / "in");
  const fs::path wav = dir / "in" / "duet & co #1.wav";
  writeDuetWav(wav);
  const runUtil::runResult r = separateRun::runSeparate({wav.string(), "-o", (dir / "out").string(), "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder = dir / "out" / "duet & co #1";
  const json j = json::parse(readFile(folder / "duet & co #1.summary.json"));
  const int S = static_cast<int>(j["streams"].size());
  ASSERT_EQ(S, 2) << "the duet's two voices";

  int status = 0;
  const std::string url = "file://" + percentEncoded((folder / "duet & co #1.html").string());
  const std::string dom = chromium(dir, url, "--dump-dom", &status);
  ASSERT_EQ(status, 0) << readFile(dir / "browser.err");

  // Every watched element settled, none failed.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("<p id=\"load-status\"([^>]*)>([^<]*)</p>"))) << dom;
  const std::string attrs = m[1], lines = m[2];
  EXPECT_NE(attrs.find("data-done=\"yes\""), std::string::npos) << "the page's script did not finish: " << lines;
  EXPECT_NE(attrs.find("data-failed=\"0\""), std::string::npos) << lines;
  const double duration = j["input"]["duration_s"].get<double>();
  std::vector<std::string> want = {"picture: loaded, 1600 x 1000 pixels", "recording: loaded", "residual: loaded"};
  for (int v = 0; v < S; v++) want.push_back("voice " + std::to_string(v) + ": loaded");
  for (const std::string& w : want) EXPECT_NE(lines.find(w), std::string::npos) << w << " in\n" << lines;
  // Each sound the browser read is as long as the recording.
  const std::regex seconds("loaded, ([0-9.]+) s");
  int players = 0;
  for (auto it = std::sregex_iterator(lines.begin(), lines.end(), seconds); it != std::sregex_iterator(); ++it) {
    EXPECT_NEAR(std::stod((*it)[1]), duration, 0.002);
    players++;
  }
  EXPECT_EQ(players, S + 2);
  size_t settled = 0;
  for (size_t at = dom.find("data-state=\"loaded\""); at != std::string::npos;
       at = dom.find("data-state=\"loaded\"", at + 1))
    settled++;
  EXPECT_EQ(settled, static_cast<size_t>(S + 3)) << "the picture and every player";

  // The figures shown are the summary's, as rounded on the page.
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("data-field=\"voices\">([0-9]+)<")));
  EXPECT_EQ(std::stoi(m[1]), S);
  ASSERT_TRUE(std::regex_search(dom, m, std::regex("data-field=\"duration_s\">([0-9.]+)<")));
  EXPECT_NEAR(std::stod(m[1]), duration, 0.0005 + 1e-9);
  const struct {
    const char* field;
    const char* key;
    double scale, half;
  } figures[] = {{"start_s", "start_s", 1, 0.005}, {"end_s", "end_s", 1, 0.005},
                 {"mean_f0_hz", "mean_f0_hz", 1, 0.05}, {"min_f0_hz", "min_f0_hz", 1, 0.05},
                 {"max_f0_hz", "max_f0_hz", 1, 0.05}, {"voiced_s", "voiced_frames", 0.01, 0.005},
                 {"energy_share", "energy_share", 100, 0.05}};
  for (int v = 0; v < S; v++)
    for (const auto& f : figures)
      EXPECT_NEAR(cellOf(dom, v, f.field), f.scale * j["streams"][v][f.key].get<double>(), f.half + 1e-9)
          << "voice " << v << " " << f.field;
  // One line per voice in the pitch plot.
  for (int v = 0; v < S; v++)
    EXPECT_TRUE(std::regex_search(dom, std::regex("<path class=\"voice\" data-stream=\"" + std::to_string(v) + "\"")))
        << "voice " << v;

  // The screenshot, kept for a person to look at.
  const fs::path shots = fs::path(CMAKE_BINARY_DIR) / "artifacts" / "pageBrowserTest";
  fs::create_directories(shots);
  const fs::path shot = shots / "duet.png";
  fs::remove(shot);
  chromium(dir, url, "--hide-scrollbars --window-size=1200,2600 --screenshot=" + shellQuote(shot.string()), &status);
  EXPECT_EQ(status, 0) << readFile(dir / "browser.err");
  EXPECT_EQ(readFile(shot).compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "no screenshot at " << shot;
}

}  // namespace
