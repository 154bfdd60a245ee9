// The separation picture, drawn with cairo.
#include "picture.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "gammaTone.h"

// A round step for about n ticks over span.
double tickStep(double span, int n) {
  // p is the power of ten at or below raw. A span of 37 with n = 10 gives raw 3.7 and p 1, so the
  // first multiple that reaches it is 5. span must be positive for the logarithm.
  const double raw = span / n, p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

std::string shortNumber(double v) {
  char buf[32];
  if (std::fabs(v - std::round(v)) < 1e-9) std::snprintf(buf, sizeof buf, "%.0f", v);
  else std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

namespace {

// Turns a finished separation into one PNG held in memory. drawPicture divides the image into an
// upper cochleagram, a lower pitch panel and a legend on the right. The cochleagram is first built
// as a small image with one pixel per column and channel, then stretched into place. The time
// ticks and the pitch lines share one time mapping, and colourOf ties a stream's mask tint, pitch
// line and legend swatch together. The small text and tick helpers draw with whatever colour and
// font size are current, so callers set those first. appendPng gathers the encoded bytes at the
// end.
struct rgb {
  double r, g, b;
};

// Distinct colours for the streams, repeated past ten.
const rgb palette[] = {{0.90, 0.16, 0.10}, {0.10, 0.45, 0.90}, {0.10, 0.70, 0.25},
                       {0.95, 0.60, 0.05}, {0.60, 0.20, 0.80}, {0.05, 0.75, 0.80},
                       {0.85, 0.20, 0.60}, {0.55, 0.45, 0.10}, {0.40, 0.40, 0.95},
                       {0.45, 0.75, 0.10}};
// The stream must not be negative, so callers test for "in no stream" before asking. Stream 10
// gets the colour of stream 0 again.
rgb colourOf(int stream) { return palette[stream % 10]; }

// cairo calls this repeatedly with successive pieces of the file; closure is the string they are
// appended to.
cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void text(cairo_t* cr, double x, double y, const std::string& s, double alignX = 0,
          double alignY = 0) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  // Subtracting the bearings places the ink box rather than the pen origin. With alignY 0, height
  // 10 and y_bearing -10, y = 50 puts the baseline at 60 and the top of the ink at 50.
  cairo_move_to(cr, x - alignX * e.width - e.x_bearing, y - alignY * e.height - e.y_bearing);
  cairo_show_text(cr, s.c_str());
}

// A tick of the left axis at height y with its value, left of x = left.
void leftTick(cairo_t* cr, double left, double y, double value) {
  cairo_move_to(cr, left - 5, y);
  cairo_line_to(cr, left, y);
  cairo_stroke(cr);
  text(cr, left - 8, y, shortNumber(value), 1, 0.5);
}

// An axis name written upwards, centred at height y near the left edge.
void leftAxisName(cairo_t* cr, double y, const char* name) {
  cairo_save(cr);
  // The origin moves to the wanted centre before the turn, so the text can be centred on (0, 0).
  // Without the save and restore, later drawing would be turned too.
  cairo_translate(cr, 22, y);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, name, 0.5, 0.5);
  cairo_restore(cr);
}

// The stretch of frames a picture shows, and how it writes times.
struct view {
  int from = 0, to = 0;  // frames on the time axis: from .. to-1
  bool clock = false;    // times as m:ss
};

// Where the panels lie in a picture of width x height pixels, and the
// stretch of the recording they show.
struct layout {
  double left, right, top;
  double topH, gap, bottomH, plotW;
  double cochTop, cochBottom, pitchTop, pitchBottom;
  double t0, seconds;  // the time at the left edge and the span shown
  double xOf(double t) const { return left + (seconds > 0 ? (t - t0) / seconds : 0) * plotW; }
};

layout layoutOf(int width, int height, const view& v) {
  layout L;
  L.t0 = v.from * 0.01;
  L.seconds = (v.to - v.from) * 0.01;
  L.left = 90;
  L.right = width - 230;
  L.top = 50;
  L.topH = (height - 170) * 0.62;
  L.gap = 60;
  L.bottomH = (height - 170) * 0.38;
  L.plotW = L.right - L.left;
  L.cochTop = L.top;
  L.cochBottom = L.top + L.topH;
  L.pitchTop = L.cochBottom + L.gap;
  L.pitchBottom = L.pitchTop + L.bottomH;
  return L;
}

// The columns of pixels of a view: column x stands for frames
// first(x) .. last(x)-1, at least one frame each, cut at the recording's
// end (no frame at all past it).
struct columns {
  int count, from, span, frames;
  int first(int x) const { return from + static_cast<int>(static_cast<long long>(x) * span / count); }
  int last(int x) const {
    const int b = std::max(first(x) + 1, from + static_cast<int>(static_cast<long long>(x + 1) * span / count));
    return std::min(b, frames);
  }
};

columns columnsOf(const layout& L, const view& v, int frames) {
  return {std::max(1, static_cast<int>(L.plotW)), v.from, v.to - v.from, frames};
}

// A voice's colour shows in a column's unit only where its mask holds at
// least this share of the column's frames.
const double goodShare = 0.25;

// The pixel of a unit: grey for its level (dB below the recording's
// loudest unit, within 70 dB), tinted with the colour of the stream that
// holds the share of it.
uint32_t pixelOf(double dbBelow, int owner, double share) {
  const double level = std::isfinite(dbBelow) ? std::max(0.0, std::min(1.0, (dbBelow + 70) / 70)) : 0;
  rgb p{1 - level, 1 - level, 1 - level};
  if (owner >= 0 && share >= goodShare) {
    const rgb k = colourOf(owner);
    // Faint over quiet units, so that a mask over silence does not darken it.
    const double a = (0.45 + 0.35 * share) * std::min(1.0, 0.25 + level), shade = 0.35 + 0.65 * level;
    p = {p.r * (1 - a) + a * (1 - shade * (1 - k.r)) * (0.4 + 0.6 * level),
         p.g * (1 - a) + a * (1 - shade * (1 - k.g)) * (0.4 + 0.6 * level),
         p.b * (1 - a) + a * (1 - shade * (1 - k.b)) * (0.4 + 0.6 * level)};
  }
  auto byte = [](double v) { return static_cast<uint32_t>(std::lround(255 * std::max(0.0, std::min(1.0, v)))); };
  return (byte(p.r) << 16) | (byte(p.g) << 8) | byte(p.b);
}

// The grey of the part of a page past the recording's end.
const rgb pastTheEnd{0.93, 0.93, 0.93};

// The cochleagram panel: its image, one pixel per column and channel,
// stretched over the panel. A column's unit is the loudest of its frames in
// that channel, and belongs to the stream whose mask holds most of them.
void drawCochleagram(cairo_t* cr, const separation& sep, const layout& L, const view& v, double topDb) {
  const int C = unitChannels, F = sep.numFrame;
  const columns cols = columnsOf(L, v, F);
  cairo_surface_t* coch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cols.count, C);
  cairo_surface_flush(coch);
  unsigned char* px = cairo_image_surface_get_data(coch);
  const int stride = cairo_image_surface_get_stride(coch);
  const uint32_t blank = pixelOf(-std::numeric_limits<double>::infinity(), -1, 0);
  const uint32_t past = (static_cast<uint32_t>(std::lround(255 * pastTheEnd.r)) << 16) |
                        (static_cast<uint32_t>(std::lround(255 * pastTheEnd.g)) << 8) |
                        static_cast<uint32_t>(std::lround(255 * pastTheEnd.b));
  for (int x = 0; x < cols.count; x++) {
    const int fa = cols.first(x), fb = cols.last(x);
    for (int c = 0; c < C; c++) {
      // Row 0 of the image is the top channel.
      uint32_t* pixel = reinterpret_cast<uint32_t*>(px + static_cast<size_t>(C - 1 - c) * stride) + x;
      if (fa >= fb) {
        *pixel = fa >= F ? past : blank;
        continue;
      }
      float e = 0;
      for (int f = fa; f < fb; f++) e = std::max(e, sep.energy[static_cast<size_t>(f) * C + c]);
      int best = -1, bestCount = 0;
      for (int s = 0; s < sep.numStreams; s++) {
        int count = 0;
        for (int f = fa; f < fb; f++) count += sep.streamMask[s][static_cast<size_t>(f) * C + c];
        if (count > bestCount) {
          bestCount = count;
          best = s;
        }
      }
      const double db = e > 0 ? 10 * std::log10(static_cast<double>(e)) - topDb
                               : -std::numeric_limits<double>::infinity();
      *pixel = pixelOf(db, best, static_cast<double>(bestCount) / (fb - fa));
    }
  }
  cairo_surface_mark_dirty(coch);
  cairo_save(cr);
  cairo_translate(cr, L.left, L.cochTop);
  cairo_scale(cr, L.plotW / cols.count, L.topH / C);
  cairo_set_source_surface(cr, coch, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(coch);
}

// The step between time ticks for about ten over span seconds: a round
// number of seconds, or with m:ss one of the steps a clock reads well.
double timeStep(double span, bool clock) {
  if (clock)
    for (double s : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0})
      if (s >= span / 10) return s;
  return tickStep(std::max(span, 0.01), 10);
}

// Time t as a tick writes it: seconds, or m:ss (minutes beyond 59 as they are).
std::string timeLabel(double t, bool clock) {
  if (!clock) return shortNumber(t);
  const long s = std::lround(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

// The frames of both panels and the time axis under each.
void drawTimeAxes(cairo_t* cr, const layout& L, const view& v) {
  cairo_set_line_width(cr, 1);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, L.left, L.cochTop, L.plotW, L.topH);
  cairo_rectangle(cr, L.left, L.pitchTop, L.plotW, L.bottomH);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 13);
  const double step = timeStep(L.seconds, v.clock), t1 = L.t0 + L.seconds;
  for (long k = std::lround(std::ceil(L.t0 / step - 1e-9)); k * step <= t1 + 1e-9; k++) {
    const double t = k * step, x = L.xOf(t);
    for (double yb : {L.cochBottom, L.pitchBottom}) {
      cairo_move_to(cr, x, yb);
      cairo_line_to(cr, x, yb + 5);
    }
    cairo_stroke(cr);
    text(cr, x, L.cochBottom + 8, timeLabel(t, v.clock), 0.5, 0);
    text(cr, x, L.pitchBottom + 8, timeLabel(t, v.clock), 0.5, 0);
  }
  text(cr, L.left + L.plotW / 2, L.pitchBottom + 30, v.clock ? "time (m:ss)" : "time (s)", 0.5, 0);
}

// The frequency axis of the cochleagram: channel centres are evenly spaced
// on the ERB-rate scale, so ticks are placed on that scale.
void drawFrequencyAxis(cairo_t* cr, const layout& L, const std::vector<double>& centreHz) {
  const int C = unitChannels;
  const double e0 = gammaToneFilterBank::HzToERBRate(centreHz.front()),
               e1 = gammaToneFilterBank::HzToERBRate(centreHz.back());
  auto yOfHz = [&](double hz) {
    const double u = (gammaToneFilterBank::HzToERBRate(hz) - e0) / (e1 - e0);  // 0..1 over the centres
    return L.cochBottom - L.topH * (0.5 + u * (C - 1)) / C;
  };
  for (double hz : {50.0, 100.0, 200.0, 500.0, 1000.0, 2000.0, 4000.0, 8000.0})
    leftTick(cr, L.left, yOfHz(hz), hz);
  leftAxisName(cr, L.cochTop + L.topH / 2, "frequency (Hz)");
}

// Height of F0 hz in the pitch panel, on a log scale from 60 to 420 Hz.
double yOfF0(const layout& L, double hz) {
  const double lo = 60, hi = 420;
  const double u = (std::log(hz) - std::log(lo)) / (std::log(hi) - std::log(lo));
  return L.pitchBottom - L.bottomH * std::max(0.0, std::min(1.0, u));
}

// The pitched frames of each stream's contours (track s), and of the
// contours in no stream (the last track), each in frame order.
std::vector<std::vector<pitchPoint>> pitchTracks(const separation& sep) {
  std::vector<std::vector<pitchPoint>> tracks(static_cast<size_t>(sep.numStreams) + 1);
  for (const contourInfo& c : sep.contours) {
    auto& t = tracks[c.stream >= 0 && c.stream < sep.numStreams ? c.stream : sep.numStreams];
    for (size_t i = 0; i < c.lag.size(); i++)
      if (c.lag[i] > 0)
        t.push_back({c.first + static_cast<int>(i), static_cast<float>(analysisRate / static_cast<double>(c.lag[i]))});
  }
  for (auto& t : tracks)
    std::stable_sort(t.begin(), t.end(), [](const pitchPoint& a, const pitchPoint& b) { return a.frame < b.frame; });
  return tracks;
}

// Neighbouring columns' pitch is joined by a line only when it moves by less
// than this factor; a larger step, like a column without pitch, breaks it.
const double joinRatio = 1.15;

// The pitch panel: its grid and axis, then each track as the median pitch
// of its frames in each column, the contours in no stream first (grey,
// under the streams), each stream's in its colour. A lone column is a dot.
void drawPitchPanel(cairo_t* cr, const separation& sep, const layout& L, const view& v,
                    const std::vector<std::vector<pitchPoint>>& tracks) {
  for (double hz : {60.0, 80.0, 100.0, 150.0, 200.0, 300.0, 400.0}) {
    const double y = yOfF0(L, hz);
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, L.left, y);
    cairo_line_to(cr, L.right, y);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    leftTick(cr, L.left, y, hz);
  }
  leftAxisName(cr, L.pitchTop + L.bottomH / 2, "pitch (Hz)");
  cairo_save(cr);
  cairo_rectangle(cr, L.left, L.pitchTop, L.plotW, L.bottomH);
  cairo_clip(cr);
  // A short view has more pixels than frames: one point a frame then.
  columns cols = columnsOf(L, v, sep.numFrame);
  cols.count = std::min(cols.count, std::max(1, cols.span));
  const double w = L.plotW / cols.count;
  if (v.to > sep.numFrame) {
    const double x = L.xOf(sep.numFrame * 0.01);
    cairo_set_source_rgb(cr, pastTheEnd.r, pastTheEnd.g, pastTheEnd.b);
    cairo_rectangle(cr, x, L.pitchTop, L.right - x, L.bottomH);
    cairo_fill(cr);
  }
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  std::vector<float> in;
  for (int n = 0; n <= sep.numStreams; n++) {
    const int track = (n + sep.numStreams) % (sep.numStreams + 1);  // no stream first
    const std::vector<pitchPoint>& t = tracks[track];
    if (track < sep.numStreams) {
      const rgb k = colourOf(track);
      cairo_set_source_rgb(cr, k.r, k.g, k.b);
      cairo_set_line_width(cr, 2.5);
    } else {
      cairo_set_source_rgb(cr, 0.65, 0.65, 0.65);
      cairo_set_line_width(cr, 1.5);
    }
    double last = 0;  // the previous column's pitch, 0 for none
    for (int x = 0; x < cols.count; x++) {
      const int fa = cols.first(x), fb = cols.last(x);
      auto p = std::lower_bound(t.begin(), t.end(), fa, [](const pitchPoint& a, int f) { return a.frame < f; });
      in.clear();
      for (; p != t.end() && p->frame < fb; ++p) in.push_back(p->hz);
      if (in.empty()) {
        last = 0;
        continue;
      }
      std::nth_element(in.begin(), in.begin() + (in.size() - 1) / 2, in.end());
      const double hz = in[(in.size() - 1) / 2];
      const double px = L.left + (x + 0.5) * w, py = yOfF0(L, hz);
      if (last > 0 && hz < last * joinRatio && last < hz * joinRatio) {
        cairo_line_to(cr, px, py);
      } else {
        cairo_move_to(cr, px, py);
        cairo_line_to(cr, px, py);  // a dot, with round caps, should the run stay one column
      }
      last = hz;
    }
    cairo_stroke(cr);
  }
  cairo_restore(cr);
}

// The legend right of the panels: each stream's colour and mean F0 (as many
// as the picture's height takes), the mark of contours in no stream, and
// the grey scale of the cochleagram.
void drawLegend(cairo_t* cr, const separation& sep, const layout& L, int height,
                const std::vector<streamPitch>& pitch) {
  cairo_set_font_size(cr, 14);
  double ly = L.cochTop + 10;
  const double lx = L.right + 20;
  cairo_set_source_rgb(cr, 0, 0, 0);
  text(cr, lx, ly, "streams");
  ly += 26;
  for (int s = 0; s < sep.numStreams && ly < height - 60; s++) {
    const rgb k = colourOf(s);
    cairo_set_source_rgb(cr, k.r, k.g, k.b);
    cairo_rectangle(cr, lx, ly, 18, 14);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "stream %d, %.0f Hz", s,
                  pitch[s].voiced > 0 ? pitch[s].sum / pitch[s].voiced : 0.0);
    text(cr, lx + 26, ly, buf);
    ly += 24;
  }
  cairo_set_source_rgb(cr, 0.65, 0.65, 0.65);
  cairo_rectangle(cr, lx, ly + 6, 18, 3);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  text(cr, lx + 26, ly, "contour in no stream");
  ly += 40;
  text(cr, lx, ly, "energy (dB below peak)");
  ly += 22;
  for (int i = 0; i < 140; i++) {
    const double g = 1 - i / 139.0;
    cairo_set_source_rgb(cr, g, g, g);
    cairo_rectangle(cr, lx + i, ly, 1, 14);
    cairo_fill(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, lx, ly, 140, 14);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 12);
  text(cr, lx, ly + 18, "-70");
  text(cr, lx + 140, ly + 18, "0", 1, 0);
}

// The loudest unit of the recording in dB: the top of every picture's grey
// scale, so that the pages and the overview share it.
double loudestDb(const separation& sep) {
  float top = 0;
  for (float e : sep.energy) top = std::max(top, e);
  return top > 0 ? 10 * std::log10(static_cast<double>(top)) : 0;
}

// A picture of view v of the recording, as PNG bytes, or "" with err set.
std::string drawView(const separation& sep, const std::vector<double>& centreHz, const std::string& title,
                     const view& v, double topDb, const std::vector<std::vector<pitchPoint>>& tracks,
                     const std::vector<streamPitch>& pitch, std::string& err, int width, int height) {
  const layout L = layoutOf(width, height, v);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 18);
  text(cr, L.left, 16, title);
  drawCochleagram(cr, sep, L, v, topDb);
  drawTimeAxes(cr, L, v);
  drawFrequencyAxis(cr, L, centreHz);
  drawPitchPanel(cr, sep, L, v, tracks);
  drawLegend(cr, sep, L, height, pitch);
  cairo_destroy(cr);

  std::string png;
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface, appendPng, &png);
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS) {
    err = std::string("cannot draw the picture: ") + cairo_status_to_string(st);
    return "";
  }
  return png;
}

// Whether the recording's pictures write times as m:ss: those that get pages.
bool clockTimes(const separation& sep) { return sep.numFrame > pagesAboveFrames; }

}  // namespace

std::vector<picturePage> picturePages(int numFrame) {
  std::vector<picturePage> pages;
  if (numFrame <= pagesAboveFrames) return pages;
  for (int from = 0; from < numFrame; from += pageFrames) pages.push_back({from, from + pageFrames});
  return pages;
}

std::string pageFileName(const std::string& name, int k, int count) {
  const int digits = std::max(2, static_cast<int>(std::to_string(count).size()));
  std::string n = std::to_string(k + 1);
  return name + ".page" + std::string(n.size() < static_cast<size_t>(digits) ? digits - n.size() : 0, '0') + n +
         ".png";
}

bool isPageSuffix(const std::string& rest) {
  const std::string head = ".page", tail = ".png";
  if (rest.size() < head.size() + 2 + tail.size() || rest.compare(0, head.size(), head) != 0 ||
      rest.compare(rest.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  const std::string digits = rest.substr(head.size(), rest.size() - head.size() - tail.size());
  if (digits.size() > 10) return false;
  bool nonZero = false;
  for (char d : digits) {
    if (d < '0' || d > '9') return false;
    nonZero = nonZero || d != '0';
  }
  return nonZero;
}

pictureBook::pictureBook(const separation& sep, const std::vector<double>& centreHz, std::string title)
    : sep(sep), centreHz(centreHz), title(std::move(title)), pageList(picturePages(sep.numFrame)),
      topDb(loudestDb(sep)), tracks(pitchTracks(sep)), pitch(streamPitches(sep)) {}

std::string pictureBook::overview(std::string& err, int width, int height) const {
  view v;
  v.to = std::max(sep.numFrame, 1);
  v.clock = clockTimes(sep);
  const std::string heading = v.clock ? title + ", " + timeLabel(sep.numFrame * 0.01, true) : title;
  return drawView(sep, centreHz, heading, v, topDb, tracks, pitch, err, width, height);
}

std::string pictureBook::page(int k, std::string& err, int width, int height) const {
  view v;
  v.from = pageList.at(static_cast<size_t>(k)).from;
  v.to = pageList[static_cast<size_t>(k)].to;
  v.clock = true;
  const std::string heading = title + ", page " + std::to_string(k + 1) + " of " +
                              std::to_string(pageList.size()) + ": " + timeLabel(v.from * 0.01, true) + " to " +
                              timeLabel(std::min(v.to, sep.numFrame) * 0.01, true);
  return drawView(sep, centreHz, heading, v, topDb, tracks, pitch, err, width, height);
}

std::string streamColourHex(int stream) {
  const rgb k = colourOf(stream < 0 ? 0 : stream);
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(std::lround(k.r * 255)),
                static_cast<int>(std::lround(k.g * 255)), static_cast<int>(std::lround(k.b * 255)));
  return buf;
}

void releaseDrawingCaches() {
  // cairo's cached fonts hold fontconfig objects, so they go before fontconfig itself is shut
  // down.
  cairo_debug_reset_static_data();
  FcFini();
}
