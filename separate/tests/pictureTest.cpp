// The pictures of long recordings: which pages a recording gets and how they
// are named, the pixels that show a voice's mask and pitch in the overview
// and on a page, and the program's pages as part of the output set (named in
// the summary, removed when a rerun no longer writes them).
#include <gtest/gtest.h>
#include <cairo.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "picture.h"
#include "runUtil.h"
#include "separateRun.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using runUtil::readFile;
using runUtil::scratchDir;
using separateRun::runSeparate;

// The pictures drawn in this process leave cairo's and fontconfig's caches
// behind, as velmor-separate's do until it releases them on its way out; the
// tests release them the same way once they are done, so that the leak
// checker sees only what the drawing itself would lose.
class drawingCaches : public testing::Environment {
 public:
  void TearDown() override { releaseDrawingCaches(); }
};
testing::Environment* const releaseAtEnd = testing::AddGlobalTestEnvironment(new drawingCaches);

TEST(picturePages, CountSpansAndNames) {
  const struct {
    int frames;
    size_t pages;
    int lastFrom, lastTo;
  } cases[] = {
      {300, 0, 0, 0},           // 3 s
      {6000, 0, 0, 0},          // exactly a minute: no pages
      {6001, 3, 6000, 9000},    // just over: a last page of one frame
      {7500, 3, 6000, 9000},    // 75 s
      {9000, 3, 6000, 9000},    // 90 s: three whole pages
      {9001, 4, 9000, 12000},
      {360000, 120, 357000, 360000},  // an hour
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    const std::vector<picturePage> p = picturePages(c.frames);
    ASSERT_EQ(p.size(), c.pages);
    for (size_t k = 0; k < p.size(); k++) {
      EXPECT_EQ(p[k].from, static_cast<int>(k) * 3000);
      EXPECT_EQ(p[k].to - p[k].from, 3000) << "every page spans 30 s";
    }
    if (!p.empty()) {
      EXPECT_EQ(p.back().from, c.lastFrom);
      EXPECT_EQ(p.back().to, c.lastTo);
      EXPECT_LT(p.back().from, c.frames) << "no page without a frame of the recording";
    }
  }

  const struct {
    int k, count;
    const char* name;
  } names[] = {{0, 3, "talk.page01.png"},     {2, 3, "talk.page03.png"},    {9, 20, "talk.page10.png"},
               {4, 120, "talk.page005.png"},  {119, 120, "talk.page120.png"}, {99, 100, "talk.page100.png"}};
  for (const auto& n : names) {
    EXPECT_EQ(pageFileName("talk", n.k, n.count), n.name);
    EXPECT_TRUE(isPageSuffix(std::string(n.name).substr(4))) << n.name;
  }
  // Names the program never writes are no page of the set.
  for (const char* rest : {".page1.png", ".page00.png", ".page000.png", ".pageAB.png", ".page01.png.bak",
                           ".page01png", ".page01.PNG", ".page.png", ".page-1.png", ".page12345678901.png", ".png"})
    EXPECT_FALSE(isPageSuffix(rest)) << rest;
}

// Where the picture's panels lie, as drawn at 1600 x 1000.
const int width = 1600, height = 1000;
const double left = 90, plotW = width - 230 - left, cochTop = 50, topH = (height - 170) * 0.62,
             pitchTop = cochTop + topH + 60, bottomH = (height - 170) * 0.38, pitchBottom = pitchTop + bottomH;

// The x of time t in a picture that shows t0 .. t0 + span seconds.
int xOf(double t, double t0, double span) { return static_cast<int>(left + (t - t0) / span * plotW); }
// The y of the middle of channel c in the cochleagram.
int yOfChannel(int c) { return static_cast<int>(cochTop + (unitChannels - 1 - c + 0.5) * topH / unitChannels); }
// The y of F0 hz in the pitch panel (60 to 420 Hz, log).
int yOfF0(double hz) { return static_cast<int>(pitchBottom - bottomH * std::log(hz / 60) / std::log(7.0)); }

struct pixel {
  int r, g, b;
};

// A decoded PNG.
class image {
 public:
  explicit image(const std::string& png) : bytes(png) {
    surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
          image* me = static_cast<image*>(closure);
          if (me->bytes.size() - me->read < length) return CAIRO_STATUS_READ_ERROR;
          std::copy(me->bytes.begin() + me->read, me->bytes.begin() + me->read + length, data);
          me->read += length;
          return CAIRO_STATUS_SUCCESS;
        },
        this);
  }
  ~image() { cairo_surface_destroy(surface); }
  image(const image&) = delete;
  image& operator=(const image&) = delete;
  bool ok() const { return cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS; }
  int w() const { return cairo_image_surface_get_width(surface); }
  int h() const { return cairo_image_surface_get_height(surface); }
  pixel at(int x, int y) const {
    cairo_surface_flush(surface);
    const unsigned char* row = cairo_image_surface_get_data(surface) +
                               static_cast<size_t>(y) * cairo_image_surface_get_stride(surface);
    const uint32_t v = reinterpret_cast<const uint32_t*>(row)[x];
    return {static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255), static_cast<int>(v & 255)};
  }
  // Whether some pixel of column x between y0 and y1 is the red of stream 0.
  bool redIn(int x, int y0, int y1) const {
    for (int y = y0; y <= y1; y++) {
      const pixel p = at(x, y);
      if (p.r > 150 && p.g < 100 && p.b < 100) return true;
    }
    return false;
  }
  // The darkest pixel of column x between y0 and y1.
  pixel darkest(int x, int y0, int y1) const {
    pixel best{255, 255, 255};
    for (int y = y0; y <= y1; y++) {
      const pixel p = at(x, y);
      if (p.r + p.g + p.b < best.r + best.g + best.b) best = p;
    }
    return best;
  }

 private:
  std::string bytes;
  size_t read = 0;
  cairo_surface_t* surface;
};

// A separation of frames frames drawn by hand: every unit loud; stream 0
// holds channels 10..20 over frames [maskFrom, maskTo) and channels 30..35
// in every tenth frame throughout, and its one contour
// is 200 Hz over frames [0, frames) but for the pause [pauseFrom, pauseTo).
// The frames of a second contour at 100 Hz are in no stream.
separation handMade(int frames, int maskFrom, int maskTo, int pauseFrom, int pauseTo) {
  separation sep;
  sep.numFrame = frames;
  sep.numStreams = 1;
  sep.energy.assign(static_cast<size_t>(frames) * unitChannels, 1.0f);
  sep.streamMask.assign(1, std::vector<std::uint8_t>(sep.energy.size(), 0));
  for (int f = maskFrom; f < maskTo; f++)
    for (int c = 10; c <= 20; c++) sep.streamMask[0][static_cast<size_t>(f) * unitChannels + c] = 1;
  for (int f = 0; f < frames; f += 10)
    for (int c = 30; c <= 35; c++) sep.streamMask[0][static_cast<size_t>(f) * unitChannels + c] = 1;
  contourInfo voice;
  voice.stream = 0;
  voice.lag.assign(static_cast<size_t>(frames), 100);  // 200 Hz at 20 kHz
  for (int f = pauseFrom; f < pauseTo; f++) voice.lag[static_cast<size_t>(f)] = 0;
  voice.voiced = frames - (pauseTo - pauseFrom);
  contourInfo loose;
  loose.stream = -1;
  loose.lag.assign(static_cast<size_t>(frames), 200);  // 100 Hz
  sep.contours = {voice, loose};
  sep.totalEnergy = static_cast<double>(sep.energy.size());
  return sep;
}

std::vector<double> centres() {
  std::vector<double> hz;
  for (int c = 0; c < unitChannels; c++) hz.push_back(50 * std::pow(160.0, c / 63.0));
  return hz;
}

// A voice's colour shows where its mask is and nowhere else, its pitch where
// it has one and not across its pause, in a short overview, in the overview
// of 12 minutes (a column sums up many frames) and on a page of it (at the
// recording's own times).
TEST(pictureBook, TheVoiceShowsWhereItsMaskAndPitchAre) {
  const std::vector<double> hz = centres();
  const struct {
    const char* what;
    int frames, maskFrom, maskTo, pauseFrom, pauseTo;
    int page;       // -1: the overview
    double t0, span;  // seconds the picture shows
    bool sparseGrey;  // a column's tenth is too little a share to colour it
  } cases[] = {
      {"3 s", 300, 100, 200, 220, 260, -1, 0, 3, false},
      {"12 minutes", 72000, 20000, 40000, 50000, 56000, -1, 0, 720, true},
      {"its page 8", 72000, 20000, 22500, 22000, 23000, 7, 210, 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const separation sep = handMade(c.frames, c.maskFrom, c.maskTo, c.pauseFrom, c.pauseTo);
    const pictureBook book(sep, hz, "test");
    std::string err;
    const image im(c.page < 0 ? book.overview(err) : book.page(c.page, err));
    ASSERT_TRUE(im.ok()) << err;
    ASSERT_EQ(im.w(), width);
    ASSERT_EQ(im.h(), height);
    auto timeOfFrame = [](int f) { return f * 0.01; };
    const double maskMid = timeOfFrame((std::max(c.maskFrom * 1.0, c.t0 * 100) +
                                        std::min(c.maskTo * 1.0, (c.t0 + c.span) * 100)) / 2);
    const double outside = c.page < 0 ? timeOfFrame(c.maskTo + (c.frames - c.maskTo) / 4) : c.t0 + c.span - 1;
    const double voiced = c.page < 0 ? timeOfFrame(c.pauseFrom / 2) : c.t0 + 25;
    const double pause = timeOfFrame((c.pauseFrom + c.pauseTo) / 2);

    // Inside the mask: the red of stream 0; the loud units beside it, in
    // time and in frequency, grey.
    const pixel in = im.at(xOf(maskMid, c.t0, c.span), yOfChannel(15));
    EXPECT_GT(in.r, in.g + 60) << "no red where the mask is";
    for (const pixel p : {im.at(xOf(outside, c.t0, c.span), yOfChannel(15)),
                          im.at(xOf(maskMid, c.t0, c.span), yOfChannel(40))}) {
      EXPECT_LT(std::abs(p.r - p.g) + std::abs(p.g - p.b), 6) << "colour where no mask is";
      EXPECT_LT(p.r, 100) << "a loud unit is dark";
    }
    if (c.sparseGrey) {
      const pixel p = im.at(xOf(outside, c.t0, c.span), yOfChannel(32));
      EXPECT_LT(std::abs(p.r - p.g) + std::abs(p.g - p.b), 6) << "colour where the mask holds a tenth";
    }
    // The pitch: red at 200 Hz where the voice has it, none in its pause,
    // and the grey contour at 100 Hz.
    const int y200 = yOfF0(200);
    EXPECT_TRUE(im.redIn(xOf(voiced, c.t0, c.span), y200 - 4, y200 + 4)) << "no pitch where the voice has one";
    EXPECT_FALSE(im.redIn(xOf(pause, c.t0, c.span), static_cast<int>(pitchTop) + 1,
                          static_cast<int>(pitchBottom) - 1))
        << "pitch drawn across the pause";
    const pixel loose = im.darkest(xOf(voiced, c.t0, c.span), yOfF0(100) - 3, yOfF0(100) + 3);
    EXPECT_LT(std::abs(loose.r - loose.b), 6);
    EXPECT_LT(loose.r, 200) << "no grey contour at 100 Hz";
  }
}

// The last page runs on past the recording's end, shown blank in grey, on
// the same 30 s of time axis.
TEST(pictureBook, TheLastPageKeepsItsSpan) {
  const separation sep = handMade(7500, 0, 7500, 0, 0);
  const pictureBook book(sep, centres(), "test");
  ASSERT_EQ(book.pages().size(), 3u);
  std::string err;
  const image im(book.page(2, err));
  ASSERT_TRUE(im.ok()) << err;
  const pixel voice = im.at(xOf(70, 60, 30), yOfChannel(15)), past = im.at(xOf(85, 60, 30), yOfChannel(15));
  EXPECT_GT(voice.r, voice.g + 60) << "70 s is not where the page puts it";
  EXPECT_EQ(past.r, past.g);
  EXPECT_GT(past.r, 220) << "past the end is blank";
  EXPECT_FALSE(im.redIn(xOf(85, 60, 30), static_cast<int>(pitchTop) + 1, static_cast<int>(pitchBottom) - 1));
}

// ---------------------------------------------------------------------------
// The program's pages.

// seconds of two synthetic talkers at 16 kHz, in syllables of their own
// rhythm: 120 Hz (0.7 s on, 0.3 s off) and 210 Hz (0.5 s on, 0.4 s off).
void writeTalkers(const fs::path& p, double seconds) {
  const int rate = 16000;
  std::vector<float> x(static_cast<size_t>(seconds * rate));
  double a = 0, b = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double t = static_cast<double>(i) / rate;
    a += 2 * M_PI * (120 + 8 * std::sin(2 * M_PI * 2.5 * t)) / rate;
    b += 2 * M_PI * (210 + 12 * std::sin(2 * M_PI * 1.7 * t)) / rate;
    const bool onA = std::fmod(t, 1.0) < 0.7, onB = std::fmod(t + 0.2, 0.9) < 0.5;
    double v = 0;
    for (int k = 1; k <= 12; k++) v += (onA ? 0.12 * std::sin(k * a) : 0) + (onB ? 0.1 * std::sin(k * b) : 0) / k;
    x[i] = static_cast<float>(v * 0.5);
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* sf = sf_open(p.c_str(), SFM_WRITE, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(sf_writef_float(sf, x.data(), static_cast<sf_count_t>(x.size())), static_cast<sf_count_t>(x.size()));
  sf_close(sf);
}

// Width and height of the PNG at p (its IHDR), or 0 x 0.
std::pair<int, int> pngSize(const fs::path& p) {
  const std::string s = readFile(p);
  if (s.size() < 24 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(s[at]) << 24) | (static_cast<unsigned char>(s[at + 1]) << 16) |
           (static_cast<unsigned char>(s[at + 2]) << 8) | static_cast<unsigned char>(s[at + 3]);
  };
  return {be32(16), be32(20)};
}

std::set<std::string> pagesIn(const fs::path& folder) {
  std::set<std::string> s;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("talk.page", 0) == 0) s.insert(n);
  }
  return s;
}

// A recording over a minute gets its pages, named with their spans in the
// summary, each a PNG as large as the overview. A rerun on a recording under
// a minute writes none and removes them, with pages of an earlier, longer
// run; a run with --no-pictures removes them and the overview. Files merely
// named like pages stay.
TEST(separatePages, PagesJoinAndLeaveTheOutputSet) {
  scratchDir dir;
  const fs::path longIn = dir / "long" / "talk.wav", shortIn = dir / "short" / "talk.wav";
  fs::create_directories(longIn.parent_path());
  fs::create_directories(shortIn.parent_path());
  writeTalkers(longIn, 75);
  writeTalkers(shortIn, 3);
  const fs::path folder = dir / "out" / "talk";
  const std::string out = (dir / "out").string();

  runUtil::runResult r = runSeparate({longIn.string(), "-o", out, "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::set<std::string> three = {"talk.page01.png", "talk.page02.png", "talk.page03.png"};
  EXPECT_EQ(pagesIn(folder), three);
  const json j = json::parse(readFile(folder / "talk.summary.json"));
  ASSERT_TRUE(j.contains("pictures")) << j.dump();
  EXPECT_EQ(j["pictures"]["overview"], "talk.png");
  const json& pages = j["pictures"]["pages"];
  ASSERT_EQ(pages.size(), 3u);
  const double spans[3][2] = {{0, 30}, {30, 60}, {60, 75}};
  const std::pair<int, int> size = pngSize(folder / "talk.png");
  EXPECT_EQ(size, std::make_pair(1600, 1000));
  for (size_t k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    const std::string file = pages[k]["file"];
    EXPECT_TRUE(three.count(file)) << file;
    EXPECT_NEAR(pages[k]["start_s"].get<double>(), spans[k][0], 1e-9);
    EXPECT_NEAR(pages[k]["end_s"].get<double>(), spans[k][1], 1e-9);
    EXPECT_EQ(pngSize(folder / file), size);
  }
  EXPECT_GE(j["streams"].size(), 1u);

  // Pages of an earlier run of an hour, and names no run writes.
  runUtil::writeFile(folder / "talk.page117.png", "from an hour\n");
  const std::vector<std::string> others = {"talk.page1.png", "talk.page00.png", "talk.page01.png.bak",
                                           "talk.page01.PNG", "talkx.page01.png"};
  for (const std::string& o : others) runUtil::writeFile(folder / o, "keep me\n");
  std::set<std::string> kept;
  for (const std::string& o : others)
    if (o.rfind("talk.page", 0) == 0) kept.insert(o);

  r = runSeparate({shortIn.string(), "-o", out, "-q"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pagesIn(folder), kept) << "pages the short recording does not have stay";
  EXPECT_TRUE(fs::exists(folder / "talk.png"));
  const json js = json::parse(readFile(folder / "talk.summary.json"));
  EXPECT_EQ(js["pictures"]["overview"], "talk.png");
  EXPECT_TRUE(js["pictures"]["pages"].empty());

  for (const std::string& p : three) runUtil::writeFile(folder / p, "from before\n");
  r = runSeparate({shortIn.string(), "-o", out, "-q", "--no-pictures"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pagesIn(folder), kept);
  EXPECT_FALSE(fs::exists(folder / "talk.png"));
  const json jn = json::parse(readFile(folder / "talk.summary.json"));
  EXPECT_TRUE(jn["pictures"]["overview"].is_null());
  EXPECT_TRUE(jn["pictures"]["pages"].empty());
  for (const std::string& o : others) EXPECT_EQ(readFile(folder / o), "keep me\n") << o;
}

// --no-pictures on a recording over a minute writes no page.
TEST(separatePages, NoPicturesWritesNoPage) {
  scratchDir dir;
  writeTalkers(dir / "talk.wav", 62);
  const runUtil::runResult r = runSeparate({(dir / "talk.wav").string(), "-q", "--no-pictures"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(pagesIn(dir / "talk").empty());
  EXPECT_FALSE(fs::exists(dir / "talk" / "talk.png"));
  EXPECT_TRUE(json::parse(readFile(dir / "talk" / "talk.summary.json"))["pictures"]["pages"].empty());
}

}  // namespace
