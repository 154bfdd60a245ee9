// The separation picture, drawn with cairo.
#include "picture.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "gammaTone.h"

namespace {

struct rgb {
  double r, g, b;
};

// Distinct colours for the streams, repeated past ten.
const rgb palette[] = {{0.90, 0.16, 0.10}, {0.10, 0.45, 0.90}, {0.10, 0.70, 0.25},
                       {0.95, 0.60, 0.05}, {0.60, 0.20, 0.80}, {0.05, 0.75, 0.80},
                       {0.85, 0.20, 0.60}, {0.55, 0.45, 0.10}, {0.40, 0.40, 0.95},
                       {0.45, 0.75, 0.10}};
rgb colourOf(int stream) { return palette[stream % 10]; }

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// A round step for about n ticks over span.
double tickStep(double span, int n) {
  const double raw = span / n, p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

std::string number(double v) {
  char buf[32];
  if (std::fabs(v - std::round(v)) < 1e-9) std::snprintf(buf, sizeof buf, "%.0f", v);
  else std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void text(cairo_t* cr, double x, double y, const std::string& s, double alignX = 0,
          double alignY = 0) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - alignX * e.width - e.x_bearing, y - alignY * e.height - e.y_bearing);
  cairo_show_text(cr, s.c_str());
}

// A tick of the left axis at height y with its value, left of x = left.
void leftTick(cairo_t* cr, double left, double y, double value) {
  cairo_move_to(cr, left - 5, y);
  cairo_line_to(cr, left, y);
  cairo_stroke(cr);
  text(cr, left - 8, y, number(value), 1, 0.5);
}

// An axis name written upwards, centred at height y near the left edge.
void leftAxisName(cairo_t* cr, double y, const char* name) {
  cairo_save(cr);
  cairo_translate(cr, 22, y);
  cairo_rotate(cr, -M_PI / 2);
  text(cr, 0, 0, name, 0.5, 0.5);
  cairo_restore(cr);
}

// Where the panels lie in a picture of width x height pixels, and the length
// of the recording they show.
struct layout {
  double left, right, top;
  double topH, gap, bottomH, plotW;
  double cochTop, cochBottom, pitchTop, pitchBottom;
  double seconds;
  double xOf(double t) const { return left + (seconds > 0 ? t / seconds : 0) * plotW; }
};

layout layoutOf(int width, int height, int frames) {
  layout L;
  L.seconds = frames * 0.01;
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

// The cochleagram at one column of pixels per stretch of frames: for each
// column and channel ([x * 64 + c]) the stretch's mean unit energy in dB,
// the stream that holds most of its units (-1 for none) and the share of
// them it holds.
struct cochleagram {
  int cols = 0;
  std::vector<double> db;
  std::vector<int> owner;
  std::vector<double> share;
  double topDb = -std::numeric_limits<double>::infinity();
};

cochleagram cochleagramOf(const separation& sep, int cols) {
  const int F = sep.numFrame, C = unitChannels;
  cochleagram g;
  g.cols = cols;
  g.db.assign(static_cast<size_t>(cols) * C, -std::numeric_limits<double>::infinity());
  g.owner.assign(static_cast<size_t>(cols) * C, -1);
  g.share.assign(static_cast<size_t>(cols) * C, 0.0);
  for (int x = 0; x < cols && F > 0; x++) {
    const int fa = static_cast<int>(static_cast<long long>(x) * F / cols);
    const int fb = std::max(fa + 1, static_cast<int>(static_cast<long long>(x + 1) * F / cols));
    for (int c = 0; c < C; c++) {
      double e = 0;
      for (int f = fa; f < fb && f < F; f++) e += sep.energy[static_cast<size_t>(f) * C + c];
      e /= (fb - fa);
      const double v = 10 * std::log10(e + 1e-30);
      g.db[static_cast<size_t>(x) * C + c] = v;
      g.topDb = std::max(g.topDb, v);
      int best = -1, bestCount = 0;
      for (int s = 0; s < sep.numStreams; s++) {
        int count = 0;
        for (int f = fa; f < fb && f < F; f++) count += sep.streamMask[s][static_cast<size_t>(f) * C + c];
        if (count > bestCount) {
          bestCount = count;
          best = s;
        }
      }
      g.owner[static_cast<size_t>(x) * C + c] = best;
      g.share[static_cast<size_t>(x) * C + c] = static_cast<double>(bestCount) / (fb - fa);
    }
  }
  return g;
}

// The pixel of unit i of the cochleagram: grey for its level within the
// loudest 70 dB, tinted with the colour of the stream that holds it.
uint32_t pixelOf(const cochleagram& g, size_t i) {
  const double db = g.db[i];
  const double level = std::isfinite(db) ? std::max(0.0, std::min(1.0, (db - (g.topDb - 70)) / 70)) : 0;
  rgb p{1 - level, 1 - level, 1 - level};
  if (g.owner[i] >= 0) {
    const rgb k = colourOf(g.owner[i]);
    const double a = 0.75 * g.share[i], shade = 0.35 + 0.65 * level;
    p = {p.r * (1 - a) + a * (1 - shade * (1 - k.r)) * (0.4 + 0.6 * level),
         p.g * (1 - a) + a * (1 - shade * (1 - k.g)) * (0.4 + 0.6 * level),
         p.b * (1 - a) + a * (1 - shade * (1 - k.b)) * (0.4 + 0.6 * level)};
  }
  auto byte = [](double v) { return static_cast<uint32_t>(std::lround(255 * std::max(0.0, std::min(1.0, v)))); };
  return (byte(p.r) << 16) | (byte(p.g) << 8) | byte(p.b);
}

// The cochleagram panel: its image, one pixel per column and channel,
// stretched over the panel.
void drawCochleagram(cairo_t* cr, const separation& sep, const layout& L) {
  const int C = unitChannels;
  const int cols = std::max(1, static_cast<int>(L.plotW));
  cairo_surface_t* coch = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cols, C);
  {
    const cochleagram g = cochleagramOf(sep, cols);
    cairo_surface_flush(coch);
    unsigned char* px = cairo_image_surface_get_data(coch);
    const int stride = cairo_image_surface_get_stride(coch);
    for (int c = 0; c < C; c++) {
      // Row 0 of the image is the top channel.
      uint32_t* row = reinterpret_cast<uint32_t*>(px + static_cast<size_t>(C - 1 - c) * stride);
      for (int x = 0; x < cols; x++) row[x] = pixelOf(g, static_cast<size_t>(x) * C + c);
    }
    cairo_surface_mark_dirty(coch);
  }
  cairo_save(cr);
  cairo_translate(cr, L.left, L.cochTop);
  cairo_scale(cr, L.plotW / cols, L.topH / C);
  cairo_set_source_surface(cr, coch, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(coch);
}

// The frames of both panels and the time axis under each.
void drawTimeAxes(cairo_t* cr, const layout& L) {
  cairo_set_line_width(cr, 1);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_rectangle(cr, L.left, L.cochTop, L.plotW, L.topH);
  cairo_rectangle(cr, L.left, L.pitchTop, L.plotW, L.bottomH);
  cairo_stroke(cr);
  cairo_set_font_size(cr, 13);
  const double tStep = tickStep(std::max(L.seconds, 0.01), 10);
  for (double t = 0; t <= L.seconds + 1e-9; t += tStep) {
    const double x = L.xOf(t);
    for (double yb : {L.cochBottom, L.pitchBottom}) {
      cairo_move_to(cr, x, yb);
      cairo_line_to(cr, x, yb + 5);
    }
    cairo_stroke(cr);
    text(cr, x, L.cochBottom + 8, number(t), 0.5, 0);
    text(cr, x, L.pitchBottom + 8, number(t), 0.5, 0);
  }
  text(cr, L.left + L.plotW / 2, L.pitchBottom + 30, "time (s)", 0.5, 0);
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

// The pitch panel: its grid and axis, then every contour, those in no
// stream first (grey, under the streams), each stream's in its colour.
void drawPitchPanel(cairo_t* cr, const separation& sep, const layout& L) {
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
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  for (int pass = 0; pass < 2; pass++)
    for (const contourInfo& c : sep.contours) {
      if ((c.stream >= 0) != (pass == 1)) continue;
      if (c.stream >= 0) {
        const rgb k = colourOf(c.stream);
        cairo_set_source_rgb(cr, k.r, k.g, k.b);
        cairo_set_line_width(cr, 2.5);
      } else {
        cairo_set_source_rgb(cr, 0.65, 0.65, 0.65);
        cairo_set_line_width(cr, 1.2);
      }
      bool open = false;
      for (size_t i = 0; i < c.lag.size(); i++) {
        if (c.lag[i] <= 0) {
          open = false;
          continue;
        }
        const double x = L.xOf((c.first + static_cast<int>(i) + 1) * 0.01),
                     y = yOfF0(L, analysisRate / static_cast<double>(c.lag[i]));
        if (open) cairo_line_to(cr, x, y);
        else cairo_move_to(cr, x, y);
        open = true;
      }
      cairo_stroke(cr);
    }
  cairo_restore(cr);
}

// The legend right of the panels: each stream's colour and mean F0 (as many
// as the picture's height takes), the mark of contours in no stream, and
// the grey scale of the cochleagram.
void drawLegend(cairo_t* cr, const separation& sep, const layout& L, int height) {
  cairo_set_font_size(cr, 14);
  double ly = L.cochTop + 10;
  const double lx = L.right + 20;
  cairo_set_source_rgb(cr, 0, 0, 0);
  text(cr, lx, ly, "streams");
  ly += 26;
  const std::vector<streamPitch> pitch = streamPitches(sep);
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

}  // namespace

std::string drawPicture(const separation& sep, const std::vector<double>& centreHz,
                        const std::string& title, std::string& err, int width, int height) {
  const layout L = layoutOf(width, height, sep.numFrame);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_font_size(cr, 18);
  text(cr, L.left, 16, title);
  drawCochleagram(cr, sep, L);
  drawTimeAxes(cr, L);
  drawFrequencyAxis(cr, L, centreHz);
  drawPitchPanel(cr, sep, L);
  drawLegend(cr, sep, L, height);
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

std::string streamColourHex(int stream) {
  const rgb k = colourOf(stream < 0 ? 0 : stream);
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", static_cast<int>(std::lround(k.r * 255)),
                static_cast<int>(std::lround(k.g * 255)), static_cast<int>(std::lround(k.b * 255)));
  return buf;
}

void releaseDrawingCaches() {
  cairo_debug_reset_static_data();
  FcFini();
}
