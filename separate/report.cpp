// The listening page of a separation and the index of a batch.
#include "report.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <system_error>

#include "audioFile.h"
#include "picture.h"
#include "resultFile.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The mark the pages carry, by which an index.html of an earlier batch is
// told from a file of the same name that someone else wrote.
const char generatorMark[] = "<meta name=\"generator\" content=\"velmor-separate\">";

// Formats v with a fixed number of decimals: fixed(2.345, 1) gives "2.3". snprintf is told the
// size of buf, so a number too long for 63 characters is cut short instead of overrunning it.
std::string fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// The length of the UTF-8 sequence at s[i], or 0 when none starts there
// (overlong forms, surrogates and values beyond U+10FFFF included).
size_t utf8Length(const std::string& s, size_t i) {
  // The byte is compared as unsigned, since a plain char may be signed and would make the lead
  // bytes of longer sequences negative.
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  // lo and hi bound the second byte only. Some lead bytes narrow that range below; the third and
  // fourth bytes may be anything from 0x80 to 0xbf.
  unsigned lo = 0x80, hi = 0xbf;
  if (c < 0x80) return 1;
  // The range starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms of ASCII
  // characters.
  if (c >= 0xc2 && c <= 0xdf) n = 2;
  else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    // After 0xe0, a second byte below 0xa0 would spell a value under U+0800 that fits in two
    // bytes. After 0xed, one above 0x9f would spell a surrogate.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    // The same for four bytes: 0xf0 with less than 0x90 is overlong, and 0xf4 with more than 0x8f
    // lies beyond U+10FFFF.
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid. This test also keeps the loop
  // below inside the string.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xbf)) return 0;
  }
  return n;
}

// Makes a path absolute and normal, with symbolic links resolved as far as the path exists, so
// that two spellings of one place compare equal. weakly_canonical accepts a tail that does not
// exist yet. The result is empty on failure, which the callers test for.
fs::path resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return {};
  fs::path r = fs::weakly_canonical(p, ec).lexically_normal();
  if (ec) return {};
  // "a/." and "a" are one folder.
  return r.has_filename() || r == r.root_path() ? r : r.parent_path();
}

// The styles both pages share.
const char pageStyle[] = R"(<style>
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1100px; padding: 0 1em; color: #222; }
h1 { font-size: 1.4em; word-break: break-all; }
h2 { font-size: 1.1em; margin-top: 1.6em; }
table { border-collapse: collapse; }
th, td { padding: 0.25em 0.7em; text-align: left; border-bottom: 1px solid #ddd; vertical-align: middle; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
.swatch { display: inline-block; width: 1em; height: 1em; vertical-align: middle; margin-right: 0.4em; }
.warn { color: #8a4b00; }
.error { color: #a00; }
.note { color: #555; font-style: italic; }
img.picture { max-width: 100%; height: auto; border: 1px solid #ddd; }
svg.pitch { max-width: 100%; height: auto; background: #fff; border: 1px solid #ddd; }
svg.pitch text { font-family: sans-serif; font-size: 12px; }
#load-status { color: #555; font-size: 0.85em; white-space: pre-wrap; }
</style>
)";

// Waits for the picture and every player to load or fail and writes which
// did into #load-status, ending with data-done="yes" and, in data-ms, the
// page's time when the last one settled. An input the browser cannot play
// gets a note beside its player.
const char loadScript[] = R"(<script>
(function () {
  var status = document.getElementById('load-status');
  var items = Array.prototype.slice.call(document.querySelectorAll('[data-watch]'));
  var left = items.length, lines = [], failed = 0;
  function finish() {
    status.setAttribute('data-ms', performance.now().toFixed(1));
    status.setAttribute('data-failed', String(failed));
    status.setAttribute('data-done', 'yes');
    status.textContent = (failed ? failed + ' of ' + items.length + ' failed to load' :
        'All ' + items.length + ' loaded') + ' in ' + performance.now().toFixed(0) + ' ms:\n' +
        lines.join('\n');
  }
  function settle(el, ok, what) {
    if (el.getAttribute('data-state')) return;
    el.setAttribute('data-state', ok ? 'loaded' : 'failed');
    if (!ok) failed++;
    lines.push(el.getAttribute('data-watch') + ': ' + (ok ? 'loaded' : 'failed') + (what ? ', ' + what : ''));
    if (!ok && el.id === 'audio-input') {
      var note = document.getElementById('input-note');
      if (note) note.textContent = 'This browser cannot play the recording\'s format; open it with another player.';
    }
    if (--left === 0) finish();
  }
  items.forEach(function (el) {
    if (el.tagName === 'IMG') {
      if (el.complete) settle(el, el.naturalWidth > 0, el.naturalWidth + ' x ' + el.naturalHeight + ' pixels');
      el.addEventListener('load', function () { settle(el, true, el.naturalWidth + ' x ' + el.naturalHeight + ' pixels'); });
      el.addEventListener('error', function () { settle(el, false, 'cannot be shown'); });
    } else {
      var loaded = function () { settle(el, true, el.duration.toFixed(3) + ' s'); };
      var failedToLoad = function () { settle(el, false, 'error ' + (el.error ? el.error.code : '?')); };
      el.addEventListener('loadedmetadata', loaded);
      el.addEventListener('error', failedToLoad);
      if (el.error) failedToLoad();
      else if (el.readyState >= 1) loaded();
    }
  });
  if (left === 0) finish();
})();
</script>
)";

// The pitch plot: seconds of recording on x, F0 on a log scale on y (from
// 60 to 420 Hz as in the picture, widened to take every point), the
// contours in no stream grey and thin under each voice's line in its
// colour. One path per voice; its stretches are its subpaths.
std::string pitchSvg(const std::vector<pitchRun>& pitch, int voices, double seconds) {
  // The drawing is in viewBox units. The margins leave a plot 924 wide and 284 high, spanning x
  // from 60 to 984 and y from 12 to 296; the tick labels and axis titles go in the margins.
  const double W = 1000, H = 340, left = 60, right = 16, top = 12, bottom = 44;
  const double plotW = W - left - right, plotH = H - top - bottom;
  double lo = 60, hi = 420;
  for (const pitchRun& r : pitch)
    for (double hz : r.hz)
      if (hz > 0) {
        // Only positive values widen the range, since yOf takes logarithms. The runs of every
        // stream count here, so all the lines share one scale.
        lo = std::min(lo, hz);
        hi = std::max(hi, hz);
      }
  // A recording of no length gets a span of one second, which keeps xOf from dividing by zero.
  const double span = seconds > 0 ? seconds : 1;
  // Times outside the recording are held at the plot's edges, so a last frame slightly past the
  // end does not stick out of the frame.
  auto xOf = [&](double t) { return left + std::min(1.0, std::max(0.0, t / span)) * plotW; };
  // SVG's y grows downwards, hence the 1 minus: lo lands at the bottom (296) and hi at the top
  // (12). With the range 60 to 420, 200 Hz lies 0.619 of the way up, at y = 120.3.
  auto yOf = [&](double hz) { return top + plotH * (1 - (std::log(hz) - std::log(lo)) / (std::log(hi) - std::log(lo))); };
  auto pt = [](double v) { return fixed(v, 1); };

  std::string s = "<svg class=\"pitch\" id=\"pitch-plot\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                  shortNumber(W) + " " + shortNumber(H) + "\" width=\"" + shortNumber(W) + "\" height=\"" + shortNumber(H) +
                  "\" role=\"img\" aria-label=\"pitch of the voices over time\">\n";
  // Grid and axes.
  s += "<g stroke=\"#e0e0e0\" stroke-width=\"1\">";
  // The labels are collected apart and written in a group of their own after the grid. Inside the
  // grid's group they would inherit its grey stroke.
  std::string labels;
  for (double hz : {50.0, 60.0, 80.0, 100.0, 150.0, 200.0, 300.0, 400.0, 600.0, 800.0, 1000.0, 1500.0, 2000.0}) {
    // Grid lines outside the range are left out: the one at 50 Hz shows only when some pitch is 50
    // Hz or lower.
    if (hz < lo || hz > hi) continue;
    const std::string y = pt(yOf(hz));
    s += "<line x1=\"" + pt(left) + "\" x2=\"" + pt(left + plotW) + "\" y1=\"" + y + "\" y2=\"" + y + "\"/>";
    labels += "<text x=\"" + pt(left - 6) + "\" y=\"" + y + "\" text-anchor=\"end\" dominant-baseline=\"middle\">" +
              shortNumber(hz) + "</text>";
  }
  // Each tick is k * step, not a running sum, so rounding does not build up. The 1e-9 keeps a tick
  // that falls on the very end: 3 * 0.1 is slightly more than 0.3 in floating point. The loop
  // needs a positive step to end.
  const double step = tickStep(span, 10);
  for (int k = 0; k * step <= span + 1e-9; k++) {
    const std::string x = pt(xOf(k * step));
    s += "<line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + pt(top) + "\" y2=\"" + pt(top + plotH) + "\"/>";
    labels += "<text x=\"" + x + "\" y=\"" + pt(top + plotH + 16) + "\" text-anchor=\"middle\">" +
              shortNumber(k * step) + "</text>";
  }
  s += "</g>\n<g fill=\"#000\">" + labels + "</g>\n";
  s += "<rect x=\"" + pt(left) + "\" y=\"" + pt(top) + "\" width=\"" + pt(plotW) + "\" height=\"" + pt(plotH) +
       "\" fill=\"none\" stroke=\"#000\"/>\n";
  s += "<text x=\"" + pt(left + plotW / 2) + "\" y=\"" + pt(H - 6) + "\" text-anchor=\"middle\">time (s)</text>\n";
  s += "<text transform=\"translate(14 " + pt(top + plotH / 2) +
       ") rotate(-90)\" text-anchor=\"middle\">pitch (Hz)</text>\n";

  // The lines: the contours in no stream first, then voice by voice.
  for (int v = -1; v < voices; v++) {
    // Pass -1 gathers the runs of every negative stream, and pass v those of voice v alone. A run
    // whose stream is voices or higher matches no pass and is not drawn, although it counted for
    // the pitch range.
    std::vector<pitchRun> runs;
    for (const pitchRun& r : pitch)
      if ((v < 0 ? r.stream < 0 : r.stream == v) && !r.t.empty()) runs.push_back(r);
    if (runs.empty()) continue;
    // The runs of one voice are thinned together, because the limit is on the whole line. keep[k]
    // holds indices into runs[k], so the two vectors must stay in step.
    const std::vector<std::vector<size_t>> keep = thinnedPoints(runs, span);
    std::string d;
    // Counts the points left after thinning; it goes into data-points.
    size_t points = 0;
    // Each run begins with M, which lifts the pen, so no line is drawn across the unvoiced gap
    // between two runs.
    for (size_t k = 0; k < runs.size(); k++) {
      // A stretch of one point is drawn as a dot: a subpath of no length
      // with round caps.
      for (size_t j = 0; j < keep[k].size(); j++) {
        const size_t i = keep[k][j];
        d += (j == 0 ? "M" : "L") + pt(xOf(runs[k].t[i])) + " " + pt(yOf(runs[k].hz[i]));
        points++;
      }
      if (keep[k].size() == 1) d += "h0";
    }
    if (v < 0)
      s += "<path class=\"unassigned\" data-points=\"" + std::to_string(points) +
           "\" fill=\"none\" stroke=\"#a6a6a6\" stroke-width=\"1.2\" stroke-linecap=\"round\" "
           "stroke-linejoin=\"round\" d=\"" + d + "\"/>\n";
    else
      s += "<path class=\"voice\" data-stream=\"" + std::to_string(v) + "\" data-points=\"" +
           std::to_string(points) + "\" fill=\"none\" stroke=\"" + streamColourHex(v) +
           "\" stroke-width=\"2.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\" d=\"" + d + "\"><title>voice " +
           std::to_string(v) + "</title></path>\n";
  }
  s += "</svg>\n";
  return s;
}

// watch is escaped here, but id and href go in as they are: href must already be percent-encoded.
// The data-watch attribute makes loadScript wait for the player and names it in the status.
// Preloading the metadata is enough for the loadedmetadata event the script listens for.
std::string audioPlayer(const std::string& id, const std::string& watch, const std::string& href) {
  return "<audio id=\"" + id + "\" data-watch=\"" + htmlEscaped(watch) +
         "\" controls preload=\"metadata\" src=\"" + href + "\"></audio>";
}

// Opens the page and leaves body and html for the caller to close. The generator mark comes before
// the title, so even a very long title cannot push it out of the first 4096 bytes, where
// writeIndex looks for it.
std::string head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n" + std::string(generatorMark) +
         "\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" + htmlEscaped(title) +
         "</title>\n" + pageStyle + "</head>\n<body>\n";
}

// The element with the id "warnings" and its data-count are there in both cases, so a reader of
// the page can find the count without telling the two forms apart.
std::string warningList(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return "<p id=\"warnings\" data-count=\"0\">No warnings.</p>\n";
  std::string s = "<ul id=\"warnings\" data-count=\"" + std::to_string(warnings.size()) + "\">\n";
  for (const std::string& w : warnings) s += "<li class=\"warn\">" + htmlEscaped(w) + "</li>\n";
  return s + "</ul>\n";
}

// The part after the last slash: "a/b.wav" gives "b.wav", a path without a slash is returned
// whole, and one ending in a slash gives "".
std::string fileName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<pitchRun> pitchRuns(const separation& sep) {
  std::vector<pitchRun> runs;
  for (const contourInfo& c : sep.contours) {
    pitchRun r;
    r.stream = c.stream;
    // The index runs one past the last lag on purpose: that extra step acts as an unpitched frame
    // and closes a run that reaches the contour's end. Lags 0, 100, 100, 0, 80 give two runs, of
    // two points and of one.
    for (size_t i = 0; i <= c.lag.size(); i++) {
      if (i < c.lag.size() && c.lag[i] > 0) {
        // Frame numbers count from 0 and a frame's time is 0.01 s later than its number suggests:
        // with first = 10, the first lag stands at 0.11 s. The lag is a period in samples, so the
        // rate divided by it is F0; the test above rules out a lag of zero.
        r.t.push_back((c.first + static_cast<int>(i) + 1) * 0.01);
        r.hz.push_back(analysisRate / static_cast<double>(c.lag[i]));
      } else if (!r.t.empty()) {
        // A copy is stored, so clearing t and hz afterwards readies r for the contour's next run
        // while its stream stays set.
        runs.push_back(r);
        r.t.clear();
        r.hz.clear();
      }
    }
  }
  return runs;
}

std::vector<std::vector<size_t>> thinnedPoints(const std::vector<pitchRun>& runs, double seconds) {
  size_t total = 0;
  for (const pitchRun& r : runs) total += r.t.size();
  std::vector<std::vector<size_t>> keep(runs.size());
  // Everything is kept when the runs together have at most maxPagePoints points, or when there is
  // no positive duration to divide into bins.
  const bool all = total <= static_cast<size_t>(maxPagePoints) || !(seconds > 0);
  // Bins per second. For 60 s of recording there are 33.3, each 30 ms wide, so of points 10 ms
  // apart about one in three stays.
  const double binOf = maxPagePoints / seconds;
  for (size_t k = 0; k < runs.size(); k++) {
    const size_t n = runs[k].t.size();
    // Starting afresh for each run keeps its first point even if the run before ended in the same
    // bin. Short runs therefore survive, and the total can go somewhat over maxPagePoints.
    long lastBin = -1;
    for (size_t i = 0; i < n; i++) {
      const long bin = static_cast<long>(std::floor(runs[k].t[i] * binOf));
      if (all || i == 0 || bin != lastBin) {
        keep[k].push_back(i);
        lastBin = bin;
      }
    }
  }
  return keep;
}

std::string htmlEscaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8Length(text, i);
    // Only the one bad byte is replaced and reading resumes at the next, so a good character after
    // a broken one is kept: the bytes C3 41 become U+FFFD and "A".
    if (n == 0) {
      out += "\xef\xbf\xbd";
      i++;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '\'') {
      // Both kinds of quote are escaped, so the result fits an attribute value in either.
      out += "&#39;";
    } else if (c < 0x20 || c == 0x7f) {
      // Tabs and line ends come here too: a newline shows as \x0A, which keeps a name on one line.
      // The longest result is four characters and the final zero.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  return out;
}

std::string percentEncoded(const std::string& path) {
  std::string out;
  for (const char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // isalnum may accept further letters in some locales, so the second test limits it to ASCII.
    // Other characters are encoded byte by byte: an é in UTF-8 becomes %C3%A9. The colon is
    // encoded as well, so "a:b.wav" is not read as a URL with a scheme.
    if (std::isalnum(c) && c < 0x80) out += ch;
    else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') out += ch;
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string relativeLink(const std::string& file, const std::string& folder) {
  // Both sides are resolved first because lexically_relative compares only the text of the paths.
  // /data/in/a.wav seen from /data/out gives ../in/a.wav.
  const fs::path f = resolved(file), d = resolved(folder);
  if (f.empty() || d.empty()) return "";
  const fs::path rel = f.lexically_relative(d);
  if (rel.empty()) return "";
  return percentEncoded(rel.generic_string());
}

std::string listeningPage(const std::string& path, const std::string& folder, const std::string& name,
                          const std::string& summary, const std::vector<pitchRun>& pitch) {
  // parse throws on malformed text and at() on a missing key, so the fields read with at() are
  // required; those read with value() fall back to a default. The page is only returned as a
  // string, so a throw leaves no half-written file.
  const json j = json::parse(summary);
  const json& in = j.at("input");
  const json& streams = j.at("streams");
  // A voice's number is its position in the streams array. The same number picks its runs in pitch
  // and its colour, so the summary and pitch must come from the same separation.
  const int voices = static_cast<int>(streams.size());
  const double duration = in.at("duration_s").get<double>();
  const double step = j.at("analysis").at("frame_step_s").get<double>();
  const bool text = in.at("format").get<std::string>() == "text";
  const std::vector<std::string> warnings = j.at("warnings").get<std::vector<std::string>>();

  std::string s = head(fileName(path) + " \xe2\x80\x94 voices");
  s += "<h1>" + htmlEscaped(fileName(path)) + "</h1>\n";

  // The input and the run.
  s += "<table id=\"facts\">\n";
  // The value goes into the cell as HTML, so text from outside must be escaped by the caller, as
  // the path and the format are below.
  auto fact = [&](const std::string& key, const std::string& label, const std::string& value) {
    s += "<tr><th>" + label + "</th><td data-field=\"" + key + "\">" + value + "</td></tr>\n";
  };
  fact("file", "Input", htmlEscaped(path));
  fact("format", "Format", htmlEscaped(in.at("format").get<std::string>()) +
                               (in.value("channels", 1) > 1 ? ", " + std::to_string(in.value("channels", 1)) +
                                                                   " channels"
                                                             : ""));
  fact("duration_s", "Duration (s)", fixed(duration, 3));
  fact("sample_rate_hz", "Sample rate (Hz)", shortNumber(in.at("sample_rate_hz").get<double>()));
  fact("voices", "Voices found", std::to_string(voices));
  s += "</table>\n<h2>Warnings</h2>\n" + warningList(warnings);

  // The picture.
  const bool picture = j.at("settings").value("pictures", false);
  // The image is left out unless the settings say pictures were made; otherwise the script would
  // report it as failed. Its address is a bare name, relative to the page's own folder.
  if (picture)
    s += "<h2>Picture</h2>\n<p><img class=\"picture\" id=\"picture\" data-watch=\"picture\" src=\"" +
         percentEncoded(name + ".png") + "\" alt=\"cochleagram with the voices' masks, and their pitch\"></p>\n";

  // The players.
  s += "<h2>Listen</h2>\n<table id=\"players\">\n<tr><th>Recording</th><td>";
  const std::string inputHref = relativeLink(path, folder);
  // The text format is tested first, since such a file may well have a link and still not play.
  // Beside a real player the note starts empty, and loadScript fills it in if the recording fails
  // to load.
  if (text)
    s += "<span class=\"note\" id=\"input-note\">The recording is a text signal (numbers, one sample each), which "
         "a browser cannot play.</span>";
  else if (inputHref.empty())
    s += "<span class=\"note\" id=\"input-note\">The recording cannot be linked from this page.</span>";
  else
    s += audioPlayer("audio-input", "recording", inputHref) + " <span class=\"note\" id=\"input-note\"></span>";
  s += "</td></tr>\n";
  for (int v = 0; v < voices; v++) {
    const std::string file = streams[v].at("file").get<std::string>();
    s += "<tr><th><span class=\"swatch\" style=\"background:" + streamColourHex(v) + "\"></span>Voice " +
         std::to_string(v) + "</th><td>" +
         audioPlayer("audio-stream" + std::to_string(v), "voice " + std::to_string(v), percentEncoded(file)) +
         "</td></tr>\n";
  }
  s += "<tr><th>Residual</th><td>" +
       audioPlayer("audio-residual", "residual", percentEncoded(j.at("residual").at("file").get<std::string>())) +
       "</td></tr>\n</table>\n";

  // The pitch.
  s += "<h2>Pitch</h2>\n";
  // The plot is drawn even without voices, as it may still show contours that belong to no stream.
  if (voices == 0) s += "<p class=\"note\">No voiced stream was found.</p>\n";
  s += pitchSvg(pitch, voices, duration);

  // The summary.
  s += "<h2>Voices</h2>\n<table id=\"voices\">\n<tr><th>Voice</th><th class=\"n\">Start (s)</th>"
       "<th class=\"n\">End (s)</th><th class=\"n\">Mean F0 (Hz)</th><th class=\"n\">Min F0 (Hz)</th>"
       "<th class=\"n\">Max F0 (Hz)</th><th class=\"n\">Voiced (s)</th><th class=\"n\">Energy share (%)</th></tr>\n";
  auto cell = [](const char* key, const std::string& value) {
    return "<td class=\"n\" data-field=\"" + std::string(key) + "\">" + value + "</td>";
  };
  // Two figures are converted on the way: voiced frames become seconds by the frame step (150
  // frames of 0.01 s give 1.50), and the energy share becomes a percentage (0.4237 gives 42.4).
  for (int v = 0; v < voices; v++) {
    const json& t = streams[v];
    s += "<tr class=\"voice\" data-stream=\"" + std::to_string(v) + "\"><th><span class=\"swatch\" style=\"background:" +
         streamColourHex(v) + "\"></span>" + std::to_string(v) + "</th>" +
         cell("start_s", fixed(t.at("start_s").get<double>(), 2)) +
         cell("end_s", fixed(t.at("end_s").get<double>(), 2)) +
         cell("mean_f0_hz", fixed(t.at("mean_f0_hz").get<double>(), 1)) +
         cell("min_f0_hz", fixed(t.at("min_f0_hz").get<double>(), 1)) +
         cell("max_f0_hz", fixed(t.at("max_f0_hz").get<double>(), 1)) +
         cell("voiced_s", fixed(t.at("voiced_frames").get<double>() * step, 2)) +
         cell("energy_share", fixed(100 * t.at("energy_share").get<double>(), 1)) + "</tr>\n";
  }
  // The six empty cells put the residual's share under the last column, as the residual has no
  // times or pitch.
  s += "<tr class=\"residual\"><th>Residual</th><td></td><td></td><td></td><td></td><td></td><td></td>" +
       cell("energy_share", fixed(100 * j.at("residual").at("energy_share").get<double>(), 1)) + "</tr>\n</table>\n";
  s += "<p class=\"note\">The voices' files: " + htmlEscaped(name) + ".streamN.wav; their pitch frame by frame: " +
       htmlEscaped(name) + ".pitch.tsv; everything above and more: " + htmlEscaped(name) + ".summary.json.</p>\n";
  // The status line and the players must come before the script, which runs as soon as it is read
  // and looks up its elements once.
  s += "<p id=\"load-status\">Loading\xe2\x80\xa6</p>\n";
  s += loadScript;
  s += "</body>\n</html>\n";
  return s;
}

std::string indexFolder(const std::vector<std::string>& inputs, const std::string& outDir) {
  if (!outDir.empty()) return outDir;
  std::set<fs::path> folders;
  for (const std::string& in : inputs) {
    // The resolved folders serve only for comparison, so "a/x.wav" and "./a/y.wav" count as one
    // folder. The answer below is the first input's folder as the user spelt it. One input that
    // does not resolve is enough to fall back to the current folder.
    const fs::path f = resolved(folderOf(in));
    if (f.empty()) return ".";
    folders.insert(f);
  }
  return folders.size() == 1 && !inputs.empty() ? folderOf(inputs[0]) : ".";
}

std::string batchIndex(const std::vector<indexEntry>& entries, const std::string& folder) {
  int done = 0, pages = 0;
  for (const indexEntry& e : entries) {
    // ok counts as 1 or 0. pages counts only separated files that have a page, so pages < done at
    // the end means at least one row has no link for want of a page.
    done += e.ok;
    pages += e.ok && !e.page.empty();
  }
  std::string s = head("velmor-separate: " + std::to_string(entries.size()) + " files");
  s += "<h1>" + std::to_string(entries.size()) + " files, " + std::to_string(done) + " separated, " +
       std::to_string(static_cast<int>(entries.size()) - done) + " failed</h1>\n";
  s += "<table id=\"files\">\n<tr><th>File</th><th class=\"n\">Duration (s)</th><th class=\"n\">Voices</th>"
       "<th class=\"n\">Energy in voices (%)</th><th class=\"n\">Warnings</th></tr>\n";
  for (const indexEntry& e : entries) {
    if (!e.ok) continue;
    // An entry without a page, or whose page cannot be reached by a relative link, shows its name
    // as plain text. The link is already percent-encoded and needs no further escaping.
    const std::string link = e.page.empty() ? "" : relativeLink(e.page, folder);
    s += "<tr class=\"file\"><td data-field=\"file\">";
    s += link.empty() ? htmlEscaped(e.input) : "<a href=\"" + link + "\">" + htmlEscaped(e.input) + "</a>";
    s += "</td><td class=\"n\" data-field=\"duration_s\">" + fixed(e.duration, 2) +
         "</td><td class=\"n\" data-field=\"voices\">" + std::to_string(e.voices) +
         "</td><td class=\"n\" data-field=\"voice_share\">" + fixed(100 * e.voiceShare, 1) +
         "</td><td class=\"n\" data-field=\"warnings\">" + std::to_string(e.warnings) + "</td></tr>\n";
  }
  s += "</table>\n";
  // The heading and list appear only when some entry failed; those entries were skipped in the
  // table above.
  if (done < static_cast<int>(entries.size())) {
    s += "<h2>Failed</h2>\n<ul id=\"failed\">\n";
    for (const indexEntry& e : entries)
      if (!e.ok)
        s += "<li class=\"error\" data-field=\"error\">" + htmlEscaped(e.error) + "</li>\n";
    s += "</ul>\n";
  }
  if (pages < done) s += "<p class=\"note\">Files without a link have no page (written with --no-report).</p>\n";
  s += "</body>\n</html>\n";
  return s;
}

std::string writeIndex(const std::string& folder, const std::string& text) {
  // The root folder is treated apart so that the path does not begin with two slashes.
  const std::string path = (folder == "/" ? "" : folder) + "/index.html";
  struct stat st;
  // When stat fails, usually because there is no such file yet, the checks are skipped and any
  // real trouble shows up when the file is opened for writing.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return printable(path) + " is not a file, so the batch's index is not written";
    std::ifstream old(path, std::ios::binary);
    std::string start(4096, '\0');
    old.read(&start[0], static_cast<std::streamsize>(start.size()));
    // A file shorter than 4096 bytes ends the read early, and gcount tells how much arrived. If
    // the file cannot be read at all, start becomes empty, the mark is not found and the file is
    // left alone.
    start.resize(static_cast<size_t>(old.gcount()));
    if (start.find(generatorMark) == std::string::npos)
      return printable(path) + " was not written by velmor-separate, so the batch's index is not written over it";
  }
  // This comes after the checks, so a refused file is not touched. Opening and committing can each
  // fail, and each failure is returned as a line; "" means the commit succeeded.
  resultFile f(path);
  if (!f.open()) return "cannot write the batch's index: " + f.error();
  f.text(text);
  if (!f.commit()) return "cannot write the batch's index: " + f.error();
  return "";
}
