// Readers of velmor's final pitch, mask and energy files for the stream grouping.
#include "contourFiles.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace {

// The white-space separated numbers of one line; false at a token that is not
// a finite number.
bool numbers(const std::string& line, std::vector<double>& out) {
  out.clear();
  const char* p = line.c_str();
  while (true) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\f' || *p == '\v') p++;
    // A blank line ends here with true and an empty out. The callers use that to tell an empty
    // line from a bad one.
    if (*p == '\0') return true;
    // Mask files are almost all single digits followed by a space.
    if ((p[0] == '0' || p[0] == '1') && (p[1] == ' ' || p[1] == '\0' || p[1] == '\r')) {
      // The separator check above keeps tokens such as "10" or "0.5" off this shortcut; they go to
      // strtod below.
      out.push_back(p[0] - '0');
      p++;
      continue;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(p, &end);
    // strtod accepts "nan" and "inf" and stops quietly at the x of "12x", so finiteness and the
    // character after the number are tested separately. ERANGE catches values too large for a
    // double.
    if (end == p || errno == ERANGE || !std::isfinite(v) ||
        (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\r'))
      return false;
    out.push_back(v);
    p = end;
  }
}

// A mask row as velmor writes it, "0 " or "1 " per unit: true, with its
// units in row (left empty when all are 0); false for a line of any other
// form, which the general reader then reads.
bool maskRow(const std::string& line, size_t C, const std::string& zeroLine,
             std::vector<int>& row) {
  row.clear();
  // Two characters per unit: with C = 2, "0 1 " has length 4. This check also keeps the indexing
  // below inside the line.
  if (line.size() != 2 * C) return false;
  // One string comparison settles an all-zero row without allocating units for it.
  if (line == zeroLine) return true;
  row.assign(C, 0);
  for (size_t c = 0; c < C; c++) {
    const char v = line[2 * c];
    // A false return can leave row partly filled, so its content counts only after true.
    if ((v != '0' && v != '1') || line[2 * c + 1] != ' ') return false;
    row[c] = v - '0';
  }
  return true;
}

std::string where(const std::string& name, long line) {
  return name + " line " + std::to_string(line);
}

// The upper bound is tested before the callers cast to size_t, since converting an out-of-range
// double to an integer is undefined.
bool isCount(double v) { return v >= 0 && v <= 1e8 && v == std::floor(v); }

}  // namespace

bool readContours(const std::string& pitchName, const std::string& maskName,
                  std::vector<std::vector<double>>& lag,
                  std::vector<std::vector<std::vector<int>>>& mask, size_t& frames,
                  std::string& err, int expectChannels) {
  std::ifstream pf(pitchName);
  if (!pf) {
    err = "cannot open " + pitchName;
    return false;
  }
  std::string line;
  std::vector<double> v;
  // The order matters: v[0] and v[1] are read only once the size is known to be 2.
  if (!std::getline(pf, line) || !numbers(line, v) || v.size() != 2 || !isCount(v[0]) ||
      !isCount(v[1])) {
    err = pitchName + " is not a pitch file: line 1 must hold the contour and frame counts";
    return false;
  }
  const size_t K = static_cast<size_t>(v[0]), F = static_cast<size_t>(v[1]);
  frames = F;
  lag.assign(K, std::vector<double>());
  for (size_t k = 0; k < K; k++) {
    const long at = static_cast<long>(k) + 2;
    if (!std::getline(pf, line)) {
      err = pitchName + " ends after " + std::to_string(k) + " of its " + std::to_string(K) +
            " contours";
      return false;
    }
    if (!numbers(line, v)) {
      err = where(pitchName, at) + " holds something that is not a number";
      return false;
    }
    // With F = 0 each contour still needs its line, which must then be blank.
    if (v.size() != F) {
      err = where(pitchName, at) + " holds " + std::to_string(v.size()) + " lags, not " +
            std::to_string(F);
      return false;
    }
    for (double x : v)
      if (x < 0) {
        err = where(pitchName, at) + " holds a negative lag";
        return false;
      }
    lag[k] = v;
  }
  // Blank lines after the last contour are accepted; other content means the header's count is
  // wrong.
  while (std::getline(pf, line)) {
    if (!numbers(line, v) || !v.empty()) {
      err = pitchName + " holds more contour lines than the " + std::to_string(K) +
            " of its first line";
      return false;
    }
  }

  std::ifstream mf(maskName);
  if (!mf) {
    err = "cannot open " + maskName;
    return false;
  }
  // Every row starts empty, which already stands for all zeros, so the loop below stores just the
  // rows with a unit set.
  mask.assign(K, std::vector<std::vector<int>>(F));
  size_t C = expectChannels > 0 ? static_cast<size_t>(expectChannels) : 0;
  std::string zeroLine;
  for (size_t c = 0; c < C; c++) zeroLine += "0 ";
  std::vector<int> fast;
  // Rows run contour by contour, so r / F is the contour and r % F the frame: with F = 3, row 7 is
  // frame 1 of contour 2. With F = 0 the loop never runs, so nothing divides by zero.
  for (size_t r = 0; r < K * F; r++) {
    const long at = static_cast<long>(r) + 1;
    if (!std::getline(mf, line)) {
      err = maskName + " ends after " + std::to_string(r) + " rows; the " + std::to_string(K) +
            " contours of " + pitchName + " need " + std::to_string(K * F);
      return false;
    }
    // Without the C > 0 test, a blank first line would match the empty zeroLine and pass as a row.
    if (C > 0 && maskRow(line, C, zeroLine, fast)) {
      if (!fast.empty()) mask[r / F][r % F].swap(fast);
      continue;
    }
    if (!numbers(line, v)) {
      err = where(maskName, at) + " holds something that is not a number";
      return false;
    }
    // With no expected width, the first row sets it, and building zeroLine here lets later rows
    // take the fast path.
    if (C == 0) {
      C = v.size();
      for (size_t c = 0; c < C; c++) zeroLine += "0 ";
    }
    // C is still 0 here when the first row was blank; the sizes would then agree, so that case is
    // tested by itself.
    if (v.size() != C || C == 0) {
      err = where(maskName, at) + " holds " + std::to_string(v.size()) + " values, not " +
            std::to_string(C ? C : 64);
      return false;
    }
    bool any = false;
    for (double x : v) any = any || x > 0;
    if (!any) continue;
    std::vector<int>& row = mask[r / F][r % F];
    row.resize(C);
    for (size_t c = 0; c < C; c++) row[c] = v[c] > 0 ? 1 : 0;
  }
  while (std::getline(mf, line)) {
    if (!numbers(line, v) || !v.empty()) {
      err = maskName + " holds more rows than the " + std::to_string(K * F) + " of " +
            pitchName;
      return false;
    }
  }
  return true;
}

bool readEnergy(const std::string& name, std::vector<std::vector<double>>& energy,
                std::string& err) {
  std::ifstream in(name);
  if (!in) {
    err = "cannot open " + name;
    return false;
  }
  energy.clear();
  std::string line;
  std::vector<double> v;
  long at = 0;
  while (std::getline(in, line)) {
    // Blank lines are counted too, so the line number in a message matches the file.
    at++;
    if (!numbers(line, v)) {
      err = where(name, at) + " holds something that is not a number";
      return false;
    }
    if (v.empty()) continue;
    // The first row stored sets the width for the rest.
    if (!energy.empty() && v.size() != energy[0].size()) {
      err = where(name, at) + " holds " + std::to_string(v.size()) + " values, not " +
            std::to_string(energy[0].size());
      return false;
    }
    for (double x : v)
      if (x < 0) {
        err = where(name, at) + " holds a negative energy";
        return false;
      }
    energy.push_back(v);
  }
  return true;
}

bool readStreamInput(const std::string& outBase, const std::string& engBase, streamInput& in,
                     std::string& err) {
  const std::string pitchName = outBase + ".64.pitchT.dat", maskName = outBase + ".64.simulT.dat",
                    engName = engBase + ".64";
  // The energy file is read first because its row width becomes the channel count the mask file
  // must have.
  if (!readEnergy(engName, in.energy, err)) return false;
  // An empty energy file gives 0, which leaves the mask width open; the frame comparison below
  // then accepts only a pitch file with 0 frames.
  const int C = in.energy.empty() ? 0 : static_cast<int>(in.energy[0].size());
  size_t F = 0;
  if (!readContours(pitchName, maskName, in.lag, in.mask, F, err, C)) return false;
  if (F != in.energy.size()) {
    err = pitchName + " holds " + std::to_string(F) + " frames but " + engName + " " +
          std::to_string(in.energy.size());
    return false;
  }
  return true;
}
