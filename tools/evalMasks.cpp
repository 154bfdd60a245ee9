// evalMasks: the figures of one velmor-separate output against a mixture's
// known target, split into the frames where the target has a pitch and the
// frames where it has none.
//
// Usage: evalMasks mixture clean truth idealMask masks.npy pitch.tsv
//   mixture    the mixture (text or sound file, 20 kHz)
//   clean      the target alone, as mixed (20 kHz)
//   truth      the target's pitch lag per frame (samples, 0 = unvoiced)
//   idealMask  the ideal binary mask, one frame of 64 values per line
//   masks.npy  velmor-separate's stream masks, uint8 (streams, frames, 64)
//   pitch.tsv  velmor-separate's pitch table (time_s stream contour f0_hz lag)
//
// The stream that follows the target is the one with the most frames where
// the target has a pitch and one of its contours lies within 5 % of the true
// lag (ties: the lower-numbered); none when there is no stream. Prints one
// line of tab-separated figures:
//   stream hitV faV hitU faU siMix siOut
// hitV, faV: in the target's pitched frames, the share of the ideal mask's
// units that the stream's mask holds and the share of the other units it
// holds; hitU, faU: the same in the other frames; siMix: the scale-invariant
// SDR (dB) of the mixture against the clean target; siOut: that of the
// stream's resynthesis from the mixture through its mask.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audioIo.h"
#include "evalUtil.h"
#include "pipeline.h"
#include "resynth.h"

namespace {

typedef std::vector<std::vector<double>> matrix;

// Reads an uint8 array of shape (streams, frames, channels) as written by
// velmor-separate.
bool readMasks(const std::string& name, int& streams, int& frames, int& channels,
               std::vector<unsigned char>& data, std::string& err) {
  std::ifstream in(name, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    err = "cannot read " + name;
    return false;
  }
  if (bytes.size() < 10 || bytes.compare(0, 6, "\x93NUMPY") != 0 || bytes[6] != 1) {
    err = name + " is not a version 1 .npy file";
    return false;
  }
  const size_t len = static_cast<unsigned char>(bytes[8]) | (static_cast<unsigned char>(bytes[9]) << 8);
  if (bytes.size() < 10 + len) {
    err = name + ": header cut short";
    return false;
  }
  const std::string header = bytes.substr(10, len);
  const size_t open = header.find("'shape': (");
  if (header.find("'|u1'") == std::string::npos || open == std::string::npos) {
    err = name + ": not an uint8 array with a shape";
    return false;
  }
  long dims[3];
  const char* p = header.c_str() + open + 10;
  for (long& d : dims) {
    char* end = nullptr;
    d = std::strtol(p, &end, 10);
    if (end == p || d < 0) {
      err = name + ": the shape is not three sizes";
      return false;
    }
    p = end;
    while (*p == ',' || *p == ' ') p++;
  }
  const size_t count = static_cast<size_t>(dims[0]) * dims[1] * dims[2];
  if (bytes.size() != 10 + len + count) {
    err = name + " does not hold the " + std::to_string(count) + " values of its shape";
    return false;
  }
  streams = static_cast<int>(dims[0]);
  frames = static_cast<int>(dims[1]);
  channels = static_cast<int>(dims[2]);
  data.assign(bytes.begin() + 10 + len, bytes.end());
  return true;
}

// The pitch lags of each stream's contours per frame from a pitch table:
// lags[stream][frame] lists them.
bool readPitchTable(const std::string& name, int streams, int frames,
                    std::vector<std::vector<std::vector<double>>>& lags, std::string& err) {
  std::ifstream in(name);
  if (!in) {
    err = "cannot open " + name;
    return false;
  }
  lags.assign(streams, std::vector<std::vector<double>>(frames));
  std::string line;
  std::getline(in, line);  // the header
  int row = 1;
  while (std::getline(in, line)) {
    row++;
    if (line.empty()) continue;
    std::istringstream r(line);
    double t = 0, f0 = 0, lag = 0;
    int stream = 0, contour = 0;
    if (!(r >> t >> stream >> contour >> f0 >> lag)) {
      err = name + ": bad row " + std::to_string(row);
      return false;
    }
    const long f = std::lround(t * 100) - 1;
    if (stream < 0) continue;
    if (stream >= streams || f < 0 || f >= frames) {
      err = name + ": row " + std::to_string(row) + " lies outside the masks";
      return false;
    }
    lags[stream][f].push_back(lag);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "Usage: evalMasks mixture clean truth idealMask masks.npy pitch.tsv\n");
    return 1;
  }
  std::string err;
  std::vector<double> x, clean;
  matrix truthM, ibm;
  std::vector<unsigned char> masks;
  int S = 0, F = 0, C = 0;
  std::vector<std::vector<std::vector<double>>> lags;
  if (!readSignal(argv[1], x, err) || !readSignal(argv[2], clean, err) || !readMatrix(argv[3], truthM, err) ||
      !readMatrix(argv[4], ibm, err) || !readMasks(argv[5], S, F, C, masks, err) ||
      !readPitchTable(argv[6], S, F, lags, err)) {
    std::fprintf(stderr, "evalMasks: %s\n", err.c_str());
    return 1;
  }
  const gammaTonePara gtP = gammaToneConfig();
  const int nChan = gtP.nChan;
  if (clean.size() != x.size() || C != nChan || F != static_cast<int>(x.size() / 200) ||
      static_cast<int>(ibm.size()) < F) {
    std::fprintf(stderr, "evalMasks: the files do not fit the mixture's %zu frames of %d channels\n",
                 x.size() / 200, nChan);
    return 1;
  }
  std::vector<double> truth(F, 0.0);
  for (int f = 0; f < F && f < static_cast<int>(truthM.size()); f++)
    truth[f] = truthM[f].empty() ? 0.0 : truthM[f][0];
  int pick = -1;
  long best = -1;
  for (int s = 0; s < S; s++) {
    long follows = 0;
    for (int f = 0; f < F; f++) {
      bool on = false;
      for (double l : lags[s][f]) on = on || within(l, truth[f], 0.05);
      follows += on;
    }
    if (follows > best) best = follows, pick = s;
  }
  matrix est(F, std::vector<double>(nChan, 0.0));
  long hit[2] = {0, 0}, fa[2] = {0, 0}, on[2] = {0, 0}, off[2] = {0, 0};  // [0] pitched, [1] not
  for (int f = 0; f < F; f++) {
    const int part = truth[f] > 0 ? 0 : 1;
    for (int c = 0; c < nChan; c++) {
      const bool t = c < static_cast<int>(ibm[f].size()) && ibm[f][c] > 0;
      const bool m = pick >= 0 && masks[(static_cast<size_t>(pick) * F + f) * C + c] != 0;
      est[f][c] = m ? 1.0 : 0.0;
      (t ? on : off)[part]++;
      if (m) (t ? hit : fa)[part]++;
    }
  }
  auto share = [](long a, long b) { return b ? static_cast<double>(a) / b : 0.0; };
  const std::vector<double> out = resynthesize(x, est, gtP);
  std::printf("%d\t%.4f\t%.4f\t%.4f\t%.4f\t%.3f\t%.3f\n", pick, share(hit[0], on[0]), share(fa[0], off[0]),
              share(hit[1], on[1]), share(fa[1], off[1]), siSdr(clean, x), siSdr(clean, out));
  return 0;
}
