// Checks that the result files of one velmor run are well formed: the layout
// of each file (header, line count, values per line, one space after every
// value, a line feed after every line), finite values in their ranges, the
// final pitch file equal to the first one, and no temporary file left in the
// folder. Shared by the fault-table test and the fuzz targets, so it uses the
// standard library only and reports the first fault found as text.
#ifndef VELMOR_FUZZ_RESULTCHECK_H
#define VELMOR_FUZZ_RESULTCHECK_H

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace resultCheck {

namespace fs = std::filesystem;

const int numberChannel = 64;

inline bool slurp(const fs::path& p, std::string& text) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

// The lines of text, each without its line feed; false when the text does not
// end with a line feed (a partly written line).
inline bool splitLines(const std::string& text, std::vector<std::string>& lines) {
  lines.clear();
  if (text.empty()) return true;
  if (text.back() != '\n') return false;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

// The values of a line in which every value is followed by exactly one space.
inline bool splitValues(const std::string& line, std::vector<std::string>& values) {
  values.clear();
  size_t start = 0;
  while (start < line.size()) {
    const size_t end = line.find(' ', start);
    if (end == std::string::npos || end == start) return false;
    values.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

inline bool isInt(const std::string& t, long* v) {
  if (t.empty()) return false;
  char* end = nullptr;
  *v = std::strtol(t.c_str(), &end, 10);
  return *end == '\0';
}

// A real written as "%6.4f": finite, four decimals.
inline bool isReal(const std::string& t, double* v) {
  if (t.empty()) return false;
  const size_t dot = t.find('.');
  if (dot == std::string::npos || t.size() - dot != 5) return false;
  char* end = nullptr;
  *v = std::strtod(t.c_str(), &end);
  return *end == '\0' && std::isfinite(*v);
}

// A file of rows x numberChannel values; check(value) tells a valid one.
template <typename Check>
std::string checkTable(const fs::path& p, long rows, Check check) {
  std::string text;
  if (!slurp(p, text)) return p.string() + ": missing";
  std::vector<std::string> lines, values;
  if (!splitLines(text, lines)) return p.string() + ": last line not ended";
  if (static_cast<long>(lines.size()) != rows)
    return p.string() + ": " + std::to_string(lines.size()) + " lines, expected " +
           std::to_string(rows);
  for (size_t i = 0; i < lines.size(); i++) {
    if (!splitValues(lines[i], values) || values.size() != static_cast<size_t>(numberChannel))
      return p.string() + ": line " + std::to_string(i + 1) + " is not " +
             std::to_string(numberChannel) + " values each followed by a space";
    for (size_t c = 0; c < values.size(); c++) {
      const std::string why = check(i, c, values[c]);
      if (!why.empty())
        return p.string() + ": line " + std::to_string(i + 1) + " value " + std::to_string(c + 1) +
               " '" + values[c] + "' " + why;
    }
  }
  return "";
}

// Checks the result files of a run in folder dir that read numFrame frames;
// cross, evCross and eng are the optional base names (empty when not given).
// Returns "" when all are well formed, else the first fault; *numContour
// (when given) receives the contour count.
inline std::string checkResults(const fs::path& dir, const std::string& out, long numFrame,
                                const std::string& cross = "", const std::string& evCross = "",
                                const std::string& eng = "", long* numContour = nullptr) {
  const long F = numFrame;
  std::string pitchText, pitchTText;
  const fs::path pitchFile = dir / (out + ".64.pitch.dat");
  if (!slurp(pitchFile, pitchText)) return pitchFile.string() + ": missing";
  if (!slurp(dir / (out + ".64.pitchT.dat"), pitchTText)) return out + ".64.pitchT.dat: missing";
  if (pitchTText != pitchText) return out + ".64.pitchT.dat differs from " + out + ".64.pitch.dat";

  // Pitch file: "K F", then K lines of F lags.
  std::vector<std::string> lines, values;
  if (!splitLines(pitchText, lines) || lines.empty()) return pitchFile.string() + ": no header line";
  long K = -1, headerF = -1;
  {
    std::istringstream h(lines[0]);
    std::string a, b, extra;
    h >> a >> b;
    if (!(h >> extra).fail() || !isInt(a, &K) || !isInt(b, &headerF) ||
        lines[0] != a + " " + b)
      return pitchFile.string() + ": header '" + lines[0] + "' is not \"K F\"";
  }
  if (K < 0) return pitchFile.string() + ": negative contour count";
  if (headerF != F)
    return pitchFile.string() + ": " + std::to_string(headerF) + " frames, expected " +
           std::to_string(F);
  if (static_cast<long>(lines.size()) != K + 1)
    return pitchFile.string() + ": " + std::to_string(lines.size() - 1) +
           " contour lines, header says " + std::to_string(K);
  std::vector<std::vector<long>> lag(static_cast<size_t>(K));
  for (long n = 0; n < K; n++) {
    if (!splitValues(lines[n + 1], values) || static_cast<long>(values.size()) != F)
      return pitchFile.string() + ": contour " + std::to_string(n) + " is not " +
             std::to_string(F) + " lags each followed by a space";
    for (const std::string& v : values) {
      long x;
      // Lags lie in the search range of 50 to 285 samples; 0 is no pitch.
      if (!isInt(v, &x) || !(x == 0 || (x >= 50 && x <= 285)))
        return pitchFile.string() + ": contour " + std::to_string(n) + " lag '" + v + "'";
      lag[n].push_back(x);
    }
  }
  if (numContour != nullptr) *numContour = K;

  // Soft masks: 0 ... for frames without pitch, else values in [0, 1].
  std::string why = checkTable(
      dir / (out + ".64.simul.dat"), K * F,
      [&](size_t row, size_t, const std::string& t) -> std::string {
        if (lag[row / F][row % F] == 0) return t == "0" ? "" : "should be 0 (no pitch)";
        double v;
        if (!isReal(t, &v)) return "is not a finite %6.4f value";
        return (v >= 0.0 && v <= 1.0) ? "" : "is outside [0, 1]";
      });
  if (!why.empty()) return why;
  // Final masks: 0 or 1.
  why = checkTable(dir / (out + ".64.simulT.dat"), K * F,
                   [](size_t, size_t, const std::string& t) -> std::string {
                     return (t == "0" || t == "1") ? "" : "is not 0 or 1";
                   });
  if (!why.empty()) return why;

  // Correlations lie in [-1, 1], 0 for the top channel; energies are >= 0.
  auto correlation = [](size_t, size_t c, const std::string& t) -> std::string {
    double v;
    if (!isReal(t, &v)) return "is not a finite %6.4f value";
    if (c + 1 == static_cast<size_t>(numberChannel)) return t == "0.0000" ? "" : "should be 0.0000";
    return std::fabs(v) <= 1.0 ? "" : "is outside [-1, 1]";
  };
  for (const std::string& base : {cross, evCross}) {
    if (base.empty()) continue;
    why = checkTable(dir / (base + ".64"), F, correlation);
    if (!why.empty()) return why;
  }
  if (!eng.empty()) {
    why = checkTable(dir / (eng + ".64"), F, [](size_t, size_t, const std::string& t) -> std::string {
      double v;
      if (!isReal(t, &v)) return "is not a finite %6.4f value";
      return v >= 0.0 ? "" : "is a negative energy";
    });
    if (!why.empty()) return why;
  }

  // No temporary file of a writer (".velmor-", a process id, "-" and six
  // characters) is left behind.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".velmor-", 0) == 0) return "temporary file left: " + e.path().string();
  }
  return "";
}

}  // namespace resultCheck

#endif  // VELMOR_FUZZ_RESULTCHECK_H
