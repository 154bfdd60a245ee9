// The TextGrid and the per-frame table of a separation.
#include "praatFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Text handed to the sink in pieces of about this many bytes, so that a long
// recording's table is never held whole.
const size_t pieceBytes = 1 << 20;

// Digits of a non-negative v into out, in order.
void appendDigits(std::string& out, std::int64_t v) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out += buf[--n];
}

// v / 10^decimals with exactly that many decimals (v >= 0).
void appendFixed(std::string& out, std::int64_t v, int decimals) {
  std::int64_t scale = 1;
  for (int k = 0; k < decimals; k++) scale *= 10;
  appendDigits(out, v / scale);
  if (decimals == 0) return;
  out += '.';
  std::int64_t rest = v % scale;
  for (int k = decimals - 1; k >= 0; k--) {
    std::int64_t p = 1;
    for (int j = 0; j < k; j++) p *= 10;
    out += static_cast<char>('0' + rest / p);
    rest %= p;
  }
}

// Microseconds as seconds, as Praat writes a time: no trailing zeros, "0"
// for zero.
std::string secondsText(std::int64_t us) {
  std::string s;
  appendFixed(s, us, 6);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Text as a Praat string: a double quote is written twice.
std::string quoted(const std::string& text) {
  std::string q = "\"";
  for (char c : text) {
    q += c;
    if (c == '"') q += '"';
  }
  return q + "\"";
}

}  // namespace

std::vector<std::vector<int>> streamTracks(const separation& sep) {
  const int F = sep.numFrame;
  std::vector<std::vector<int>> lag(sep.numStreams, std::vector<int>(F, 0));
  // The voiced frames of the contour that set each frame, to let a longer
  // contour take a frame from a shorter one.
  std::vector<std::vector<int>> by(sep.numStreams, std::vector<int>(F, 0));
  for (const contourInfo& c : sep.contours) {
    if (c.stream < 0 || c.stream >= sep.numStreams) continue;
    for (size_t i = 0; i < c.lag.size(); i++) {
      const int f = c.first + static_cast<int>(i);
      if (c.lag[i] <= 0 || f < 0 || f >= F) continue;
      if (lag[c.stream][f] == 0 || c.voiced > by[c.stream][f]) {
        lag[c.stream][f] = c.lag[i];
        by[c.stream][f] = c.voiced;
      }
    }
  }
  return lag;
}

std::vector<tierInterval> voicedStretches(const std::vector<int>& track, std::int64_t durationUs) {
  std::vector<tierInterval> out;
  const int F = static_cast<int>(track.size());
  for (int f = 0; f < F;) {
    if (track[f] <= 0) {
      f++;
      continue;
    }
    int last = f;
    while (last + 1 < F && track[last + 1] > 0) last++;
    // Frame f's time is (f + 1) * 10 ms; its stretch is that +- 5 ms.
    const std::int64_t from = std::min<std::int64_t>(10000LL * f + 5000, durationUs);
    const std::int64_t to = std::min<std::int64_t>(10000LL * last + 15000, durationUs);
    if (to > from) out.push_back({from, to});
    f = last + 1;
  }
  return out;
}

void writeTextGrid(const separation& sep, double seconds, const textSink& sink) {
  const std::int64_t D = seconds > 0 ? std::llround(seconds * 1e6) : 0;
  const std::string xmax = secondsText(D);
  std::string t;
  t += "File type = \"ooTextFile\"\nObject class = \"TextGrid\"\n\n";
  t += "xmin = 0 \nxmax = " + xmax + " \n";
  // A tier needs a stretch of time to cover: a recording too short to hold
  // a microsecond gets none.
  const int tiers = D > 0 ? sep.numStreams : 0;
  t += "tiers? <exists> \nsize = " + std::to_string(tiers) + " \nitem []: \n";
  const std::vector<std::vector<int>> tracks = tiers > 0 ? streamTracks(sep) : std::vector<std::vector<int>>();
  for (int s = 0; s < tiers; s++) {
    // The voiced stretches and the empty ones between and around them.
    std::vector<std::pair<tierInterval, bool>> all;
    std::int64_t at = 0;
    for (const tierInterval& v : voicedStretches(tracks[s], D)) {
      if (v.from > at) all.push_back({{at, v.from}, false});
      all.push_back({v, true});
      at = v.to;
    }
    if (at < D) all.push_back({{at, D}, false});
    t += "    item [" + std::to_string(s + 1) + "]:\n";
    t += "        class = \"IntervalTier\" \n";
    t += "        name = " + quoted("voice" + std::to_string(s)) + " \n";
    t += "        xmin = 0 \n        xmax = " + xmax + " \n";
    t += "        intervals: size = " + std::to_string(all.size()) + " \n";
    for (size_t k = 0; k < all.size(); k++) {
      t += "        intervals [" + std::to_string(k + 1) + "]:\n";
      t += "            xmin = " + secondsText(all[k].first.from) + " \n";
      t += "            xmax = " + secondsText(all[k].first.to) + " \n";
      t += std::string("            text = ") + (all[k].second ? "\"voiced\"" : "\"\"") + " \n";
      if (t.size() >= pieceBytes) {
        sink(t);
        t.clear();
      }
    }
  }
  sink(t);
}

void writeFramesTable(const separation& sep, const textSink& sink) {
  const int S = sep.numStreams, F = sep.numFrame;
  std::string t = "time_s";
  for (int s = 0; s < S; s++) {
    const std::string v = "\tvoice" + std::to_string(s);
    t += v + "_f0_hz" + v + "_strength";
  }
  t += '\n';
  const std::vector<std::vector<int>> tracks = streamTracks(sep);
  // F0 as NAME.pitch.tsv prints it, formatted once per lag.
  std::vector<std::string> f0Text;
  auto f0Of = [&f0Text](int lag) -> const std::string& {
    if (static_cast<size_t>(lag) >= f0Text.size()) f0Text.resize(static_cast<size_t>(lag) + 1);
    std::string& s = f0Text[lag];
    if (s.empty()) {
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.3f", analysisRate / static_cast<double>(lag));
      s = buf;
    }
    return s;
  };
  const size_t C = unitChannels;
  for (int f = 0; f < F; f++) {
    appendFixed(t, f + 1, 2);
    const size_t at = static_cast<size_t>(f) * C;
    double total = 0;
    for (size_t c = 0; c < C && at + c < sep.energy.size(); c++) total += sep.energy[at + c];
    for (int s = 0; s < S; s++) {
      t += '\t';
      if (tracks[s][f] > 0) t += f0Of(tracks[s][f]);
      double held = 0;
      const std::vector<std::uint8_t>& m = sep.streamMask[s];
      for (size_t c = 0; c < C && at + c < m.size() && at + c < sep.energy.size(); c++)
        if (m[at + c]) held += sep.energy[at + c];
      const double share = total > 0 ? std::min(1.0, std::max(0.0, held / total)) : 0.0;
      t += '\t';
      appendFixed(t, std::llround(share * 10000), 4);
    }
    t += '\n';
    if (t.size() >= pieceBytes) {
      sink(t);
      t.clear();
    }
  }
  sink(t);
}
