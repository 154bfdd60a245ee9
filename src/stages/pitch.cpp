// pitch: networks, single- and multi-unit probabilities, the contour table
// and the mask-to-pitch estimators.
#include "pitch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

#include "lanes.h"
#include "parallel.h"
#include "tool.h"

// ---------------------------------------------------------------------------
// Network evaluation: hidden sums start from b1 and add the weighted inputs in
// input order; the output sum starts from b2 and adds the weighted hidden
// outputs in hidden-unit order.

namespace {

// One tanh network of any of the three shapes, sized by its weight arrays.
template <class Net, double (*squash)(double) = sigmoid>
double mlpOutput(const Net& net, const double* input) {
  constexpr int inputs = static_cast<int>(sizeof net.IW / sizeof net.IW[0]);
  constexpr int hidden = static_cast<int>(sizeof net.b1 / sizeof net.b1[0]);
  double s2 = net.b2;
  for (int n = 0; n < hidden; n++) {
    double s1 = net.b1[n];
    for (int m = 0; m < inputs; m++) s1 += net.IW[m][n] * input[m];
    s2 += net.LW[n] * squash(s1);
  }
  return squash(s2);
}

// The sigmoid with polyExp: the single-unit values, evaluated by the
// million, are computed a block of lags at a time with polyExpMany, and one
// value alone must come out the same.
double polySigmoid(double x) { return 2.0 / (1.0 + polyExp(-2.0 * x)) - 1.0; }

}  // namespace

double netOutput(const pitchSUnitNet& net, const double* input) {
  return mlpOutput<pitchSUnitNet, polySigmoid>(net, input);
}
double netOutput(const pitchMUnitNet& net, const double* input) { return mlpOutput(net, input); }
double netOutput(const maskPitchNet& net, const double* input) { return mlpOutput(net, input); }

// ---------------------------------------------------------------------------
// Weight files: headerless little-endian 32-bit floats, one record after the
// other; within a record IW row by row, then b1, then LW, then b2.

namespace {

const char* const netNames[3] = {"MLP1.64.dat", "MLP2.64.dat", "MLP3.64.dat"};

std::string expectText(long records, long recordBytes) {
  return std::to_string(records) + (records == 1 ? " record of " : " records of ") +
         std::to_string(recordBytes) + " bytes";
}

// Reads the first file of paths that can be opened; it must hold exactly
// records x recordBytes bytes of finite floats.
std::string readWeights(const std::vector<std::string>& paths, long records, long recordBytes,
                        std::vector<float>& out) {
  const long expected = records * recordBytes;
  for (const std::string& path : paths) {
    // C stdio reports a read error (a folder of that name, an I/O fault)
    // through ferror, where a file stream's buffer would throw.
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) continue;
    std::vector<unsigned char> bytes;
    unsigned char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, in)) > 0) {
      bytes.insert(bytes.end(), block, block + got);
      if (static_cast<long>(bytes.size()) > expected) break;  // oversized: no need to read on
    }
    const bool readError = std::ferror(in) != 0;
    const bool whole = std::feof(in) != 0;
    std::fclose(in);
    if (readError) return "cannot read weight file " + path;
    if (static_cast<long>(bytes.size()) != expected)
      return "weight file " + path + " holds " + (whole ? "" : "more than ") +
             std::to_string(bytes.size()) +
             " bytes, expected " + std::to_string(expected) + " (" +
             expectText(records, recordBytes) + ")";
    out.resize(expected / 4);
    for (size_t k = 0; k < out.size(); k++) {
      std::uint32_t u = static_cast<std::uint32_t>(bytes[4 * k]) |
                        static_cast<std::uint32_t>(bytes[4 * k + 1]) << 8 |
                        static_cast<std::uint32_t>(bytes[4 * k + 2]) << 16 |
                        static_cast<std::uint32_t>(bytes[4 * k + 3]) << 24;
      float v;
      static_assert(sizeof(float) == 4, "weights are 32-bit floats");
      std::memcpy(&v, &u, 4);
      if (!std::isfinite(v))
        return "weight file " + path + " holds a non-finite weight at byte " +
               std::to_string(4 * k) + ", expected finite values";
      out[k] = v;
    }
    return "";
  }
  std::string where = paths.empty() ? std::string("?") : paths[0];
  for (size_t k = 1; k < paths.size(); k++) where += " nor " + paths[k];
  return "cannot open weight file " + where + " (expected " + expectText(records, recordBytes) +
         ")";
}

// Copies consecutive weights from w, starting at position pos.
void take(const std::vector<float>& w, size_t& pos, float* dst, int n) {
  for (int k = 0; k < n; k++) dst[k] = w[pos++];
}

void put(std::vector<float>& w, const float* src, int n) {
  for (int k = 0; k < n; k++) w.push_back(src[k]);
}

std::string writeWeights(const char* path, const std::vector<float>& w) {
  std::ofstream out(path, std::ios::binary);
  if (!out) return std::string("cannot create weight file ") + path;
  for (float v : w) {
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    const char b[4] = {static_cast<char>(u & 0xff), static_cast<char>((u >> 8) & 0xff),
                       static_cast<char>((u >> 16) & 0xff), static_cast<char>((u >> 24) & 0xff)};
    out.write(b, 4);
  }
  out.close();
  if (!out) return std::string("cannot write weight file ") + path;
  return "";
}

const long sRecordBytes = 4 * (6 * 5 + 5 + 5 + 1);   // 164
const long mRecordBytes = 4 * (45 * 2 + 2 + 2 + 1);  // 380
const long pRecordBytes = 4 * (4 * 5 + 5 + 5 + 1);   // 124

// Loads the three files; each entry of paths lists the places to try in order.
std::string loadNets(const std::vector<std::string> paths[3], int nChan,
                     std::vector<pitchSUnitNet>& sNet, std::vector<pitchMUnitNet>& mNet,
                     maskPitchNet& pNet) {
  std::vector<float> w1, w2, w3;
  std::string err = readWeights(paths[0], nChan, sRecordBytes, w1);
  if (err.empty()) err = readWeights(paths[1], nChan, mRecordBytes, w2);
  if (err.empty()) err = readWeights(paths[2], 1, pRecordBytes, w3);
  if (!err.empty()) return err;

  std::vector<pitchSUnitNet> s(nChan);
  std::vector<pitchMUnitNet> m(nChan);
  maskPitchNet p;
  size_t pos = 0;
  for (int c = 0; c < nChan; c++) {
    for (int r = 0; r < 6; r++) take(w1, pos, s[c].IW[r], 5);
    take(w1, pos, s[c].b1, 5);
    take(w1, pos, s[c].LW, 5);
    take(w1, pos, &s[c].b2, 1);
  }
  pos = 0;
  for (int c = 0; c < nChan; c++) {
    for (int r = 0; r < 45; r++) take(w2, pos, m[c].IW[r], 2);
    take(w2, pos, m[c].b1, 2);
    take(w2, pos, m[c].LW, 2);
    take(w2, pos, &m[c].b2, 1);
  }
  pos = 0;
  for (int r = 0; r < 4; r++) take(w3, pos, p.IW[r], 5);
  take(w3, pos, p.b1, 5);
  take(w3, pos, p.LW, 5);
  take(w3, pos, &p.b2, 1);
  sNet = s;
  mNet = m;
  pNet = p;
  return "";
}

// The folders the weight files are looked for in, in order.
std::vector<std::string> netFolders() {
  // VELMOR_NET names the one folder to use.
  const char* env = std::getenv("VELMOR_NET");
  if (env != nullptr && *env != '\0') return {std::string(env) + "/"};
  // Else below the working directory first, then in the installed data
  // folder, found from the program's own place: PREFIX/bin/program reads
  // PREFIX/share/velmor/net, wherever PREFIX was moved to.
  std::vector<std::string> folders = {"net//"};
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) {
    std::string exe(buf.data(), static_cast<size_t>(n));
    const size_t slash = exe.find_last_of('/');
    if (slash != std::string::npos) {
      const std::string dir = exe.substr(0, slash);
      folders.push_back(dir + "/../share/velmor/net/");
      // A program at the top of a build tree (one that holds CMakeCache.txt)
      // reads the networks the build links in at share/velmor/net, where the
      // programs in its subfolders find them by the rule above.
      if (::access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0)
        folders.push_back(dir + "/share/velmor/net/");
    }
  }
  return folders;
}

}  // namespace

pitchMask::pitchMask(featurePara x, bool loadNets) : feature(x) {
  theta_p = x.theta_p;
  bandChannels = numberChannel;
  memIndi = 0;
  numContour = 0;
  numCompare = 0;
  sUnitFirst = 1;
  sUnitLast = 0;
  sNet.assign(numberChannel, pitchSUnitNet{});
  mNet.assign(numberChannel, pitchMUnitNet{});
  pNet = maskPitchNet{};
  if (loadNets) netError = readDefaultNets();
}

std::string pitchMask::readDefaultNets() { return readNetFolders(netFolders()); }

std::string pitchMask::readNetFolders(const std::vector<std::string>& folders) {
  // The first folder holding any of the three files must hold all of them:
  // the networks are trained together and never mixed from two sets.
  for (const std::string& folder : folders) {
    std::vector<std::string> present, missing;
    for (const char* name : netNames) {
      struct stat st;
      (::stat((folder + name).c_str(), &st) == 0 ? present : missing).push_back(name);
    }
    if (present.empty()) continue;
    if (!missing.empty()) {
      auto list = [](const std::vector<std::string>& names) {
        std::string t = names[0];
        for (size_t k = 1; k < names.size(); k++)
          t += (k + 1 == names.size() ? " and " : ", ") + names[k];
        return t;
      };
      return "weight folder " + folder + " holds " + list(present) + " but not " + list(missing);
    }
    std::vector<std::string> paths[3];
    for (int k = 0; k < 3; k++) paths[k].push_back(folder + netNames[k]);
    return loadNets(paths, numberChannel, sNet, mNet, pNet);
  }
  // None found: name every place looked in.
  std::vector<std::string> paths[3];
  for (int k = 0; k < 3; k++)
    for (const std::string& folder : folders) paths[k].push_back(folder + netNames[k]);
  return loadNets(paths, numberChannel, sNet, mNet, pNet);
}

pitchMask::~pitchMask() {
  if (memIndi > 0) deletePitchPara();
}

std::string pitchMask::readNet(const char* fname1, const char* fname2, const char* fname3) {
  std::vector<std::string> paths[3] = {{fname1}, {fname2}, {fname3}};
  return loadNets(paths, numberChannel, sNet, mNet, pNet);
}

std::string pitchMask::readNetDir(const std::string& dir) {
  const std::string f1 = dir + "/" + netNames[0], f2 = dir + "/" + netNames[1],
                    f3 = dir + "/" + netNames[2];
  return readNet(f1.c_str(), f2.c_str(), f3.c_str());
}

std::string pitchMask::writeNet(const char* fname1, const char* fname2, const char* fname3) const {
  std::vector<float> w1, w2, w3;
  for (int c = 0; c < numberChannel; c++) {
    for (int r = 0; r < 6; r++) put(w1, sNet[c].IW[r], 5);
    put(w1, sNet[c].b1, 5);
    put(w1, sNet[c].LW, 5);
    put(w1, &sNet[c].b2, 1);
    for (int r = 0; r < 45; r++) put(w2, mNet[c].IW[r], 2);
    put(w2, mNet[c].b1, 2);
    put(w2, mNet[c].LW, 2);
    put(w2, &mNet[c].b2, 1);
  }
  for (int r = 0; r < 4; r++) put(w3, pNet.IW[r], 5);
  put(w3, pNet.b1, 5);
  put(w3, pNet.LW, 5);
  put(w3, &pNet.b2, 1);
  std::string err = writeWeights(fname1, w1);
  if (err.empty()) err = writeWeights(fname2, w2);
  if (err.empty()) err = writeWeights(fname3, w3);
  return err;
}

std::string pitchMask::writeNetDir(const std::string& dir) const {
  const std::string f1 = dir + "/" + netNames[0], f2 = dir + "/" + netNames[1],
                    f3 = dir + "/" + netNames[2];
  return writeNet(f1.c_str(), f2.c_str(), f3.c_str());
}

// ---------------------------------------------------------------------------
// Probabilities.

void pitchMask::singleUnitInput(int frame, int chan, int delay, double* input, int* hOut,
                                int* heOut) const {
  const acfFeature& A = corrLgm[frame];
  // Normalised autocorrelations; a unit of digital silence (zero energy) has
  // no periodicity to offer and gets 0.
  const double e0 = A.acf[chan][0], e0Ev = A.acfEv[chan][0];
  input[0] = e0 != 0 ? A.acf[chan][delay] / e0 : 0.0;
  input[1] = e0Ev != 0 ? A.acfEv[chan][delay] / e0Ev : 0.0;
  // Lag (counted as delay + 1) over the dominant period, twice the mean
  // zero-crossing distance: the harmonic number of the channel's dominant
  // frequency, for the response and for the envelope.
  const double q = (delay + 1) / (0.0000000001 + A.zc[chan]) / 2;
  const double qe = (delay + 1) / (0.0000000001 + A.zcEv[chan]) / 2;
  int h = static_cast<int>(q);
  if (q - h >= 0.5) h++;
  int he = static_cast<int>(qe);
  if (qe - he >= 0.5) he++;
  input[2] = std::fabs(q - h);
  input[3] = std::fabs(qe - he);
  input[4] = 0.05 * h;
  if (input[4] > 1) input[4] = 1;
  if (input[4] == 0) input[4] = 2;  // no harmonic at all: a value outside the usual range
  input[5] = 0.1 * he;
  if (input[5] > 1) input[5] = 1;
  if (hOut) *hOut = h;
  if (heOut) *heOut = he;
}

bool pitchMask::hasFeatures(int frame, int chan, int delay) const {
  const acfFeature& A = corrLgm[frame];
  return chan < static_cast<int>(A.acf.size()) && delay < static_cast<int>(A.acf[chan].size()) &&
         chan < static_cast<int>(A.acfEv.size()) && delay < static_cast<int>(A.acfEv[chan].size()) &&
         chan < static_cast<int>(A.zc.size()) && chan < static_cast<int>(A.zcEv.size());
}

void pitchMask::singleUnitProb(int frame, int chan, int delay) {
  // Once every value the pitch tracking reads is computed, the features it
  // no longer needs may be released; a value asked for after that has
  // nothing to be computed from. It becomes NaN, which no result accepts.
  if (!hasFeatures(frame, chan, delay)) {
    Prob[frame].sProb[chan][delay] = std::numeric_limits<double>::quiet_NaN();
    return;
  }
  if (!inBand(chan)) {
    Prob[frame].sProb[chan][delay] = -1;
    return;
  }
  double input[sUnitInputs];
  singleUnitInput(frame, chan, delay, input);
  Prob[frame].sProb[chan][delay] = netOutput(sNet[chan], input);
}

namespace {

// What the single-unit values of one unit share across its lags.
struct unitSource {
  const double* acf;
  const double* acfEv;
  double e0, e0Ev;       // lag-0 values, the normalisers
  double zcDen, zcDenEv;  // 1e-10 + the zero-crossing distances
};

const int unitBlock = 64;

// The network's value at each of n (at most unitBlock) lags, with exactly the
// operations of singleUnitInput and netOutput for every single lag: plain
// loops over the lags, which the compiler runs as many lags side by side as
// the vector width allows, each lane with the operations of one lag. The
// harmonic numbers are whole numbers kept in doubles, which is exact. The
// exp of all five hidden units is one call.
inline __attribute__((always_inline)) void unitValues(const pitchSUnitNet& net,
                                                      const unitSource& u, const int* lag, int n,
                                                      double* value) {
  const int block = unitBlock;
  double a[block], ae[block], x[block], q[block], qe[block], h[block], he[block];
  double in[sUnitInputs][block], e[5][block], s2[block];
  for (int k = 0; k < n; k++) {
    a[k] = u.acf[lag[k]];
    ae[k] = u.acfEv[lag[k]];
    x[k] = lag[k] + 1;
  }
  // Normalised autocorrelations; digital silence gives 0.
  for (int k = 0; k < n; k++) in[0][k] = u.e0 != 0 ? a[k] / u.e0 : 0.0;
  for (int k = 0; k < n; k++) in[1][k] = u.e0Ev != 0 ? ae[k] / u.e0Ev : 0.0;
  // Harmonic numbers of the lag and their distances from it.
  for (int k = 0; k < n; k++) q[k] = x[k] / u.zcDen / 2;
  for (int k = 0; k < n; k++) qe[k] = x[k] / u.zcDenEv / 2;
  for (int k = 0; k < n; k++) {
    const double t = static_cast<int>(q[k]);
    h[k] = t + (q[k] - t >= 0.5 ? 1.0 : 0.0);
  }
  for (int k = 0; k < n; k++) {
    const double t = static_cast<int>(qe[k]);
    he[k] = t + (qe[k] - t >= 0.5 ? 1.0 : 0.0);
  }
  for (int k = 0; k < n; k++) in[2][k] = std::fabs(q[k] - h[k]);
  for (int k = 0; k < n; k++) in[3][k] = std::fabs(qe[k] - he[k]);
  for (int k = 0; k < n; k++) {
    double x4 = 0.05 * h[k];
    x4 = x4 > 1 ? 1 : x4;
    in[4][k] = x4 == 0 ? 2 : x4;  // no harmonic at all
  }
  for (int k = 0; k < n; k++) {
    const double x5 = 0.1 * he[k];
    in[5][k] = x5 > 1 ? 1 : x5;
  }
  // Hidden sums from the bias in input order, then -2 s for the tanh.
  for (int hid = 0; hid < 5; hid++) {
    const double b = net.b1[hid], w0 = net.IW[0][hid], w1 = net.IW[1][hid],
                 w2 = net.IW[2][hid], w3 = net.IW[3][hid], w4 = net.IW[4][hid],
                 w5 = net.IW[5][hid];
    for (int k = 0; k < n; k++) {
      double sum = b;
      sum += w0 * in[0][k];
      sum += w1 * in[1][k];
      sum += w2 * in[2][k];
      sum += w3 * in[3][k];
      sum += w4 * in[4][k];
      sum += w5 * in[5][k];
      e[hid][k] = -2.0 * sum;
    }
  }
  // The rows of e lie one after the other: all five in one call when the
  // block is full, row by row otherwise.
  if (n == block)
    polyExpMany(e[0], e[0], 5 * block);
  else
    for (int hid = 0; hid < 5; hid++) polyExpMany(e[hid], e[hid], n);
  // The output sum from its bias in hidden-unit order.
  for (int k = 0; k < n; k++) s2[k] = net.b2;
  for (int hid = 0; hid < 5; hid++) {
    const double lw = net.LW[hid];
    for (int k = 0; k < n; k++) s2[k] += lw * (2.0 / (1.0 + e[hid][k]) - 1.0);
  }
  for (int k = 0; k < n; k++) e[0][k] = -2.0 * s2[k];
  polyExpMany(e[0], e[0], n);
  for (int k = 0; k < n; k++) value[k] = 2.0 / (1.0 + e[0][k]) - 1.0;
}

// The same compiled for four-lane vectors where the processor has them.
__attribute__((target("avx"))) void unitValuesFour(const pitchSUnitNet& net,
                                                   const unitSource& u, const int* lag, int n,
                                                   double* value) {
  unitValues(net, u, lag, n, value);
}
// And for 512-bit registers: eight lags side by side, each lane with the
// same operations.
__attribute__((target("avx512f"))) void unitValues512(const pitchSUnitNet& net,
                                                      const unitSource& u, const int* lag, int n,
                                                      double* value) {
  unitValues(net, u, lag, n, value);
}
void unitValuesTwo(const pitchSUnitNet& net, const unitSource& u, const int* lag, int n,
                   double* value) {
  unitValues(net, u, lag, n, value);
}

}  // namespace

void pitchMask::singleUnitValues(int frame, int chan, const int* lags, int n, double* out) const {
  const acfFeature& A = corrLgm[frame];
  const unitSource u = {A.acf[chan].data(), A.acfEv[chan].data(), A.acf[chan][0], A.acfEv[chan][0],
                        0.0000000001 + A.zc[chan], 0.0000000001 + A.zcEv[chan]};
  const bool four = lanes::width() == 4, wide = lanes::use512();
  for (int i = 0; i < n; i += unitBlock) {
    const int m = std::min(unitBlock, n - i);
    if (wide)
      unitValues512(sNet[chan], u, lags + i, m, out + i);
    else if (four)
      unitValuesFour(sNet[chan], u, lags + i, m, out + i);
    else
      unitValuesTwo(sNet[chan], u, lags + i, m, out + i);
  }
}

void pitchMask::singleUnitProbs(int frame, int chan, int d1, int d2) {
  const probRows::row out = Prob[frame].sProb[chan];
  if (!hasFeatures(frame, chan, d2) || !inBand(chan)) {
    for (int d = d1; d <= d2; d++)
      if (out[d] < -1) singleUnitProb(frame, chan, d);
    return;
  }
  // Blocks of the lags still to be computed. Lags d1..d2 within the row's
  // stored run (the searched lags) are reached straight; others, such as
  // lag 0, through the row.
  const bool inRun = d1 >= out.firstLag() && d2 <= out.lastLag();
  double* const run = out.lags();
  const int first = out.firstLag();
  int lag[unitBlock];
  double value[unitBlock];
  for (int d = d1; d <= d2;) {
    int n = 0;
    if (inRun) {
      for (; d <= d2 && n < unitBlock; d++)
        if (run[d - first] < -1) lag[n++] = d;
    } else {
      for (; d <= d2 && n < unitBlock; d++)
        if (out[d] < -1) lag[n++] = d;
    }
    if (n == 0) continue;
    singleUnitValues(frame, chan, lag, n, value);
    if (inRun)
      for (int k = 0; k < n; k++) run[lag[k] - first] = value[k];
    else
      for (int k = 0; k < n; k++) out[lag[k]] = value[k];
  }
}

void pitchMask::singleUnitFrame(int frame, int d1, int d2) {
  if (d1 < 1) d1 = 1;
  if (d2 > max_delay - 1) d2 = max_delay - 1;
  for (int chan = 0; chan < numberChannel; chan++) {
    singleUnitProbs(frame, chan, 0, 0);
    if (d1 <= d2) singleUnitProbs(frame, chan, d1, d2);
  }
}

void pitchMask::singleUnitRangeDone(int d1, int d2) {
  sUnitFirst = d1 < 1 ? 1 : d1;
  sUnitLast = d2 > max_delay - 1 ? max_delay - 1 : d2;
}

void pitchMask::computeSingleUnitRange(int d1, int d2) {
  parallelFor(0, numFrame, [&](int frame, int) { singleUnitFrame(frame, d1, d2); });
  singleUnitRangeDone(d1, d2);
}

void pitchMask::pitchProb(int frame, int delay) {
  for (int chan = 0; chan < numberChannel; chan++)
    if (Prob[frame].sProb[chan][delay] < -1) singleUnitProb(frame, chan, delay);
}

// Pattern layout, from bit 0: the lag at the frame (10 bits), the given-up
// flags of channels chan-4..chan+4 at the frame (9 bits), then one code of 10
// bits for each of the frames frame-1, frame-2, frame+1, frame+2: 0 for a row
// of zeros, 1 for a row that repeats the row next to it towards the frame,
// 2 + lag for the single-unit values at lag.
namespace {

const int patternLagBits = 10;
const std::uint64_t patternLagMask = (1u << patternLagBits) - 1;
const int patternFlagShift = patternLagBits;
const int patternRowShift = patternLagBits + 9;
const std::uint64_t emptyPattern = ~static_cast<std::uint64_t>(0);  // no real pattern sets bit 63

}  // namespace

void pitchMask::patternRowsOf(int frame, const pitchContour& C, const double* own,
                              patternRows* rows) const {
  const maskTrack& M = C.mProb;
  assert(C.value[frame] >= 0 && C.value[frame] < (1 << patternLagBits) - 2);
  rows->own = own;
  rows->fixed = static_cast<std::uint64_t>(C.value[frame]);
  // Neighbouring frames; outside the contour's range a row repeats the row
  // next to it towards the current frame. Inside, the centre channel's mask
  // value decides for the whole row. Rows outside the recording stay zero.
  int shift = patternRowShift, r = 0;
  for (int side = -1; side <= 1; side += 2)
    for (int k = 1; k <= 2; k++, shift += patternLagBits, r++) {
      const int fm = frame + side * k;
      rows->nb[r] = nullptr;
      if (fm < 0 || fm >= numFrame)
        continue;  // code 0
      if (side < 0 ? fm < C.sFrame : fm > C.eFrame) {
        rows->fixed |= static_cast<std::uint64_t>(1) << shift;
        continue;
      }
      assert(C.value[fm] >= 0 && C.value[fm] < (1 << patternLagBits) - 2);
      rows->nb[r] = M[fm].value.data();
      rows->code[r] = (2 + static_cast<std::uint64_t>(C.value[fm])) << shift;
    }
}

std::uint64_t pitchMask::patternAt(const patternRows& rows, int chan) const {
  std::uint64_t pattern = rows.fixed;
  const int c0 = std::max(chan - 4, 0), c1 = std::min(chan + 4, numberChannel - 1);
  for (int ch = c0; ch <= c1; ch++)
    if (rows.own[ch] < -0.99)
      pattern |= static_cast<std::uint64_t>(1) << (patternFlagShift + ch - chan + 4);
  for (int r = 0; r < 4; r++)
    if (rows.nb[r] != nullptr && !(rows.nb[r][chan] < -0.99)) pattern |= rows.code[r];
  return pattern;
}

std::uint64_t pitchMask::multiUnitPattern(int frame, int chan, int nCon) const {
  const pitchContour& C = Pitch[nCon];
  patternRows rows;
  patternRowsOf(frame, C, C.mProb[frame].value.data(), &rows);
  return patternAt(rows, chan);
}

void pitchMask::multiUnitInputOf(int frame, int chan, std::uint64_t pattern, double* input) {
  // Grid of 5 frames by 9 channels, oldest frame first, channels ascending;
  // row r holds frame frame - 2 + r.
  for (int k = 0; k < mUnitInputs; k++) input[k] = 0;
  const int c0 = std::max(chan - 4, 0), c1 = std::min(chan + 4, numberChannel - 1);
  auto fill = [&](int r, int fm, int lag, std::uint64_t flags) {
    double* row = input + 9 * r;
    probRows& sp = Prob[fm].sProb;
    for (int ch = c0; ch <= c1; ch++) {
      if ((flags >> (ch - chan + 4)) & 1) continue;
      double p = sp[ch][lag];
      if (p < -1) {
        singleUnitProb(fm, ch, lag);
        p = sp[ch][lag];
      }
      row[ch - chan + 4] = p;
    }
  };
  // Current frame: a unit given up to another contour contributes 0.
  fill(2, frame, static_cast<int>(pattern & patternLagMask),
       (pattern >> patternFlagShift) & 0x1ff);
  int shift = patternRowShift;
  for (int side = -1; side <= 1; side += 2)
    for (int k = 1; k <= 2; k++, shift += patternLagBits) {
      const int code = static_cast<int>((pattern >> shift) & patternLagMask);
      const int r = 2 + side * k;
      if (code == 1)
        std::copy(input + 9 * (r - side), input + 9 * (r - side) + 9, input + 9 * r);
      else if (code >= 2)
        fill(r, frame + side * k, code - 2, 0);
    }
}

void pitchMask::multiUnitInput(int frame, int chan, int nCon, double* input) {
  multiUnitInputOf(frame, chan, multiUnitPattern(frame, chan, nCon), input);
}

double pitchMask::multiUnitOf(int frame, int chan, std::uint64_t pattern, memoLog* log) {
  double out;
  const bool memo = muMemo.active();
  if (memo && (log ? muMemo.peek(frame, chan, pattern, &out) : muMemo.find(frame, chan, pattern, &out)))
    return out;
  double input[mUnitInputs];
  multiUnitInputOf(frame, chan, pattern, input);
  out = netOutput(mNet[chan], input);
  if (memo) {
    if (log)
      log->unitResults.push_back({frame, chan, pattern, out});
    else
      muMemo.put(frame, chan, pattern, out);
  }
  return out;
}

double pitchMask::multiUnitProb(int frame, int chan, int nCon) {
  return multiUnitOf(frame, chan, multiUnitPattern(frame, chan, nCon));
}

void pitchMask::multiUnitRow(int frame, int nCon, const double* keep) {
  multiUnitRow(frame, Pitch[nCon], keep, nullptr);
}

void pitchMask::multiUnitRow(int frame, pitchContour& C, const double* keep, memoLog* log) {
  double* row = C.mProb[frame].value.data();  // stored first: the other rows stay put
  patternRows rows;
  patternRowsOf(frame, C, row, &rows);
  fillRow(frame, rows, row, keep, log);
}

void pitchMask::fillRow(int frame, const patternRows& rows, double* row, const double* keep,
                        memoLog* log) {
  // The given-up flags of channels chan-4..chan+4, bit 0 first, kept up to
  // date as the row is rewritten from its lowest channel up.
  std::uint64_t flags = 0;
  for (int ch = 0; ch <= 4 && ch < numberChannel; ch++)
    if (row[ch] < -0.99) flags |= static_cast<std::uint64_t>(1) << (ch + 4);
  for (int chan = 0; chan < numberChannel; chan++) {
    std::uint64_t pattern = rows.fixed | flags << patternFlagShift;
    for (int r = 0; r < 4; r++)
      if (rows.nb[r] != nullptr && !(rows.nb[r][chan] < -0.99)) pattern |= rows.code[r];
    assert(pattern == patternAt(rows, chan));
    // A unit above the band is no source's: -1, as its single-unit values.
    if (inBand(chan)) {
      row[chan] = multiUnitOf(frame, chan, pattern, log);
      if (keep != nullptr && keep[chan] <= 0) row[chan] = 0;
    } else {
      row[chan] = -1;
    }
    // Channel chan now holds its new value; move on to chan + 1.
    flags &= ~(static_cast<std::uint64_t>(1) << 4);
    if (row[chan] < -0.99) flags |= static_cast<std::uint64_t>(1) << 4;
    flags >>= 1;
    if (chan + 5 < numberChannel && row[chan + 5] < -0.99) flags |= static_cast<std::uint64_t>(1) << 8;
  }
}

void pitchMask::multiUnitRowAlone(int frame, int lag, double* row, const double* keep,
                                  memoLog* log) {
  assert(lag >= 0 && lag < (1 << patternLagBits) - 2);
  patternRows rows;
  rows.own = row;
  rows.fixed = static_cast<std::uint64_t>(lag);
  // Every neighbouring frame inside the recording lies outside the range and
  // repeats the row next to it.
  int shift = patternRowShift, r = 0;
  for (int side = -1; side <= 1; side += 2)
    for (int k = 1; k <= 2; k++, shift += patternLagBits, r++) {
      const int fm = frame + side * k;
      rows.nb[r] = nullptr;
      if (fm >= 0 && fm < numFrame) rows.fixed |= static_cast<std::uint64_t>(1) << shift;
    }
  fillRow(frame, rows, row, keep, log);
}

void pitchMask::remember(memoLog& log) {
  // A result that another piece of work remembered already is not put twice.
  double out;
  int pitch;
  for (const memoLog::unitResult& r : log.unitResults)
    if (!muMemo.peek(r.frame, r.chan, r.pattern, &out)) muMemo.put(r.frame, r.chan, r.pattern, r.out);
  for (const memoLog::estimateResult& r : log.estimates)
    if (!mapMemo.peek(r.frame, r.units, r.d1, r.d2, &pitch))
      mapMemo.put(r.frame, r.units, r.d1, r.d2, r.pitch);
  numCompare += log.compares;
  log = memoLog{};
}

void multiUnitMemo::start(int numFrame, int numberChannel) {
  nChan = numberChannel;
  slot empty;
  for (int w = 0; w < ways; w++) {
    empty.pattern[w] = emptyPattern;
    empty.out[w] = 0;
  }
  slots.assign(static_cast<size_t>(numFrame > 0 ? numFrame : 0) * nChan, empty);
}

void multiUnitMemo::stop() {
  std::vector<slot>().swap(slots);
  nChan = 0;
}

bool multiUnitMemo::peek(int frame, int chan, std::uint64_t pattern, double* out) const {
  const slot& s = slots[static_cast<size_t>(frame) * nChan + chan];
  for (int w = 0; w < ways; w++)
    if (s.pattern[w] == pattern) {
      *out = s.out[w];
      return true;
    }
  return false;
}

bool multiUnitMemo::find(int frame, int chan, std::uint64_t pattern, double* out) {
  slot& s = slots[static_cast<size_t>(frame) * nChan + chan];
  for (int w = 0; w < ways; w++)
    if (s.pattern[w] == pattern) {
      const double v = s.out[w];
      // Most recently used first.
      for (int k = w; k > 0; k--) {
        s.pattern[k] = s.pattern[k - 1];
        s.out[k] = s.out[k - 1];
      }
      s.pattern[0] = pattern;
      s.out[0] = v;
      *out = v;
      return true;
    }
  return false;
}

void multiUnitMemo::put(int frame, int chan, std::uint64_t pattern, double out) {
  slot& s = slots[static_cast<size_t>(frame) * nChan + chan];
  for (int k = ways - 1; k > 0; k--) {
    s.pattern[k] = s.pattern[k - 1];
    s.out[k] = s.out[k - 1];
  }
  s.pattern[0] = pattern;
  s.out[0] = out;
}

void pitchMask::newPitchPara() {
  if (memIndi > 0) deletePitchPara();
  Prob.clear();
  Prob.resize(numFrame);
  // -2: not yet computed.
  for (pitchPara& p : Prob) p.sProb.assign(numberChannel, max_delay, -2.0);
  sUnitFirst = 1;
  sUnitLast = 0;
  numContour = 0;
  Pitch.clear();
  memIndi = 1;
}

void pitchMask::newCompactTable(int d1, int d2) {
  newPitchPara();
  if (Prob.empty()) return;
  // One allocation for each run of frames that fill about 64 MB, not one
  // per frame; its pages are first written when a frame's block is first
  // reached, by the thread working on that frame. Such runs are handed back
  // to the system one by one when the table goes, each quickly, so that
  // other threads that take or give back memory meanwhile wait little.
  Prob[0].sProb.assignLags(numberChannel, max_delay, d1, d2, -2.0);
  const size_t each = Prob[0].sProb.size();
  const size_t perStore = std::max<size_t>(1, (size_t{64} << 20) / sizeof(double) / (each + 1));
  std::shared_ptr<double[]> store;
  for (size_t f = 0; f < Prob.size(); f++) {
    if (f % perStore == 0) {
      const size_t frames = std::min(perStore, Prob.size() - f);
      store.reset(new double[each * frames + 1]);
    }
    Prob[f].sProb.assignLagsIn(store, (f % perStore) * each, numberChannel, max_delay, d1, d2, -2.0);
  }
}

void pitchMask::deletePitchPara() {
  if (memIndi > 0) {
    std::vector<pitchPara>().swap(Prob);
  }
  sUnitFirst = 1;
  sUnitLast = 0;
  for (int n = 0; n < static_cast<int>(Pitch.size()); n++) deleteContour(n);
  std::vector<pitchContour>().swap(Pitch);
  numContour = 0;
  memIndi = 0;
}

// ---------------------------------------------------------------------------
// Contour table.

void maskTrack::assign(int numFrame, int numberChannel) {
  nFrame = numFrame > 0 ? numFrame : 0;
  lo = 0;
  std::deque<mask>().swap(rows);
  zero.value.assign(numberChannel > 0 ? numberChannel : 0, 0.0);
}

void maskTrack::clear() {
  nFrame = 0;
  lo = 0;
  std::deque<mask>().swap(rows);
  std::vector<double>().swap(zero.value);
}

void maskTrack::widen(int f) {
  assert(f >= 0 && f < nFrame);
  if (rows.empty()) {
    lo = f;
    rows.push_back(zero);
    return;
  }
  while (f < lo) {
    rows.push_front(zero);
    lo--;
  }
  while (f >= end()) rows.push_back(zero);
}

void frameInts::widen(int i) {
  assert(i >= 0 && i < nEntries);
  if (data.empty()) {
    lo = i;
    data.assign(1, 0);
    return;
  }
  if (i < lo) {
    // Room for more below at once, so that a track growing backwards frame
    // by frame is not moved every time.
    const int spare = std::max(16, static_cast<int>(data.size()) / 2);
    const int newLo = std::max(0, std::min(i, lo - spare));
    data.insert(data.begin(), static_cast<std::size_t>(lo - newLo), 0);
    lo = newLo;
  }
  if (i >= end()) data.resize(static_cast<std::size_t>(i - lo + 1), 0);
}

void frameInts::keepOnly(int i0, int i1) {
  const int a = std::max(i0, lo), b = std::min(i1, end());
  if (a >= b) {
    clear();
    return;
  }
  data.erase(data.begin() + (b - lo), data.end());
  data.erase(data.begin(), data.begin() + (a - lo));
  lo = a;
}

std::vector<int> frameInts::all() const {
  std::vector<int> v(static_cast<std::size_t>(nEntries), 0);
  std::copy(data.begin(), data.end(), v.begin() + lo);
  return v;
}

void pitchMask::newContour(int nCon) {
  if (nCon < 0) return;
  while (static_cast<int>(Pitch.size()) <= nCon) Pitch.emplace_back();
  for (int n = 0; n < static_cast<int>(Pitch.size()); n++) {
    pitchContour& C = Pitch[n];
    if (n != nCon && C.value.size() == numFrame) continue;
    C.sFrame = 0;
    C.eFrame = 0;
    C.value.assign(numFrame);
    C.oldValue.assign(numFrame);
    C.indicate.assign(numFrame + 2);
    C.mProb.assign(numFrame, numberChannel);
  }
}

void pitchMask::deleteContour(int nCon) {
  if (nCon < 0 || nCon >= static_cast<int>(Pitch.size())) return;
  pitchContour& C = Pitch[nCon];
  C.value.assign(0);
  C.oldValue.assign(0);
  C.indicate.assign(0);
  C.mProb.clear();
}

void pitchMask::removeContour(int nCon) {
  if (nCon < 0 || nCon >= numContour) return;  // not a contour in use
  // Every later contour moves down one entry. Outside a refinement a contour
  // holds no unit values in its frames without pitch, so moving an entry
  // whole leaves the same pitch lags and masks as copying its voiced frames
  // over the entry below.
  for (int k = nCon + 1; k < numContour; k++) std::swap(Pitch[k - 1], Pitch[k]);
  // The old last entry keeps its content and becomes the scratch entry.
  if (nCon < numContour - 1) Pitch[numContour - 1] = Pitch[numContour - 2];
  numContour--;
}

// ---------------------------------------------------------------------------
// Estimators.

namespace {

// The accumulator of the calling thread, with room for lags 0..n-1.
double* scratchSums(int n) {
  thread_local std::vector<double> sums;
  if (static_cast<int>(sums.size()) < n) sums.resize(n);
  return sums.data();
}

// The lag of the largest sumF over d1..d2, the shortest among equal values.
int firstMaxLag(const double* sumF, int d1, int d2) {
  int pitch = d1;
  for (int delay = d1 + 1; delay <= d2; delay++)
    if (sumF[delay] > sumF[pitch]) pitch = delay;
  return pitch;
}

}  // namespace

probRows::row pitchMask::probRow(int frame, int chan, int d1, int d2) {
  if (d1 < sUnitFirst || d2 > sUnitLast) singleUnitProbs(frame, chan, d1, d2);
  return Prob[frame].sProb[chan];
}

int pitchMask::sumOverMask(int frame, const double* msk, int d1, int d2, bool votes, double* sumF) {
  for (int delay = d1; delay <= d2; delay++) sumF[delay] = 0;
  int count = 0;
  // Channel by channel in increasing order, each lag's sum on its own.
  for (int chan = 0; chan < numberChannel; chan++) {
    if (msk[chan] <= 0) continue;
    count++;
    const probRows::row row = probRow(frame, chan, d1, d2);
    if (d1 >= row.firstLag() && d2 <= row.lastLag()) {
      // Straight from the stored lags.
      const double* v = row.lags() + (d1 - row.firstLag());
      double* sum = sumF + d1;
      const int n = d2 - d1 + 1;
      if (votes)
        for (int k = 0; k < n; k++) sum[k] += v[k] > theta_p ? 1.0 : 0.0;
      else
        for (int k = 0; k < n; k++) sum[k] += v[k];
    } else if (votes) {
      for (int delay = d1; delay <= d2; delay++) sumF[delay] += row[delay] > theta_p ? 1.0 : 0.0;
    } else {
      for (int delay = d1; delay <= d2; delay++) sumF[delay] += row[delay];
    }
  }
  return count;
}

int pitchMask::maskToPitchML2(int frame, const double* msk, int d1, int d2) {
  if (d2 < d1) return 0;
  double* sumF = scratchSums(d2 + 1);
  const int count = sumOverMask(frame, msk, d1, d2, true, sumF);
  if (count == 0) return 0;
  // d1 when no unit votes at all.
  return firstMaxLag(sumF, d1, d2);
}

int pitchMask::maskToPitchMAP(int frame, const double* msk, int d1, int d2) {
  return maskToPitchMAP(frame, msk, d1, d2, nullptr);
}

int pitchMask::maskToPitchMAP(int frame, const double* msk, int d1, int d2, memoLog* log) {
  if (d2 < d1) return 0;
  // The result depends on the mask only through its units.
  std::uint64_t units[estimateMemo::unitWords] = {};
  const bool memo = mapMemo.active() && numberChannel <= 64 * estimateMemo::unitWords;
  if (memo) {
    for (int chan = 0; chan < numberChannel; chan++)
      if (msk[chan] > 0) units[chan / 64] |= static_cast<std::uint64_t>(1) << (chan % 64);
    int pitch;
    if (log ? mapMemo.peek(frame, units, d1, d2, &pitch) : mapMemo.find(frame, units, d1, d2, &pitch))
      return pitch;
  }
  long* compares = log ? &log->compares : &numCompare;
  double* sumF = scratchSums(d2 + 1);
  const int count = sumOverMask(frame, msk, d1, d2, false, sumF);
  if (count == 0) return 0;
  for (int delay = d1; delay <= d2; delay++) sumF[delay] /= count;

  // Global maximum over d1..d2-1: d2 itself only serves as the right
  // neighbour of the last peak candidate.
  int pitch = d1;
  double mv = sumF[d1];
  for (int delay = d1 + 1; delay < d2; delay++)
    if (sumF[delay] > mv) {
      mv = sumF[delay];
      pitch = delay;
    }
  // Peaks within 0.1 of the maximum challenge the current choice through the
  // comparison network.
  for (int delay = d1 + 1; delay < d2; delay++) {
    if (!(sumF[delay] > sumF[delay - 1] && sumF[delay] > sumF[delay + 1] && sumF[delay] > mv - 0.1))
      continue;
    if (delay > pitch) {
      if (compareCandidates(frame, msk, pitch, delay, compares) > 0) pitch = delay;
    } else {
      if (compareCandidates(frame, msk, delay, pitch, compares) < 0) pitch = delay;
    }
  }
  if (memo) {
    if (log) {
      memoLog::estimateResult r;
      r.frame = frame;
      std::copy(units, units + estimateMemo::unitWords, r.units);
      r.d1 = d1;
      r.d2 = d2;
      r.pitch = pitch;
      log->estimates.push_back(r);
    } else {
      mapMemo.put(frame, units, d1, d2, pitch);
    }
  }
  return pitch;
}

void pitchMask::candidateInput(int frame, const double* msk, int p1, int p2, double* input) {
  if (p1 > p2) {
    int temp = p1;
    p1 = p2;
    p2 = temp;
  }
  double ratio = static_cast<double>(p2) / p1;
  // Nearest harmonic number; a ratio of exactly n.5 rounds down.
  int harm = static_cast<int>(ratio);
  if (ratio - harm > 0.5) harm++;
  input[3] = ratio - harm;
  input[1] = 1.0 / harm;
  input[0] = 0;
  input[2] = 0;
  int count = 0;
  for (int chan = 0; chan < numberChannel; chan++) {
    if (msk[chan] <= 0) continue;
    count++;
    input[0] += getProb(frame, chan, p1);
    input[2] += getProb(frame, chan, p2);
  }
  if (count > 0) {
    input[0] /= count;
    input[2] /= count;
  }
}

double pitchMask::compareTwoCandidateMAP(int frame, const double* msk, int p1, int p2) {
  return compareCandidates(frame, msk, p1, p2, &numCompare);
}

double pitchMask::compareCandidates(int frame, const double* msk, int p1, int p2, long* compares) {
  if (p1 <= 0 || p2 <= 0) return 0;  // lags are positive; nothing to compare
  double input[pNetInputs];
  candidateInput(frame, msk, p1, p2, input);
  ++*compares;
  return netOutput(pNet, input);
}

int pitchMask::maskToPitchACF(int frame, const double* msk, int d1, int d2) {
  if (d2 < d1) return 0;
  const acfFeature& A = corrLgm[frame];
  std::vector<double> sumF(d2 + 1, 0.0);
  int count = 0;
  for (int chan = 0; chan < numberChannel; chan++) {
    if (msk[chan] <= 0) continue;
    count++;
    // Two separate additions per lag (response, then envelope), each only
    // where its unit energy is not 0.
    const double e0 = A.acf[chan][0], e0Ev = A.acfEv[chan][0];
    for (int delay = d1; delay <= d2; delay++) {
      if (e0 != 0) sumF[delay] += A.acf[chan][delay] / e0;
      if (e0Ev != 0) sumF[delay] += A.acfEv[chan][delay] / e0Ev;
    }
  }
  if (count == 0) return 0;
  return firstMaxLag(sumF.data(), d1, d2);
}

int pitchMask::maskToPitchML(int frame, const double* msk, int d1, int d2) {
  if (d2 < d1) return 0;
  double* sumF = scratchSums(d2 + 1);
  const int count = sumOverMask(frame, msk, d1, d2, false, sumF);
  if (count == 0) return 0;
  return firstMaxLag(sumF, d1, d2);
}

void estimateMemo::start(int numFrame) {
  entry unused{};
  unused.d1 = -1;
  entries.assign(static_cast<size_t>(numFrame > 0 ? numFrame : 0) * ways, unused);
}

void estimateMemo::stop() { std::vector<entry>().swap(entries); }

int estimateMemo::position(int frame, const std::uint64_t* units, int d1, int d2) const {
  const entry* e = entries.data() + static_cast<size_t>(frame) * ways;
  for (int w = 0; w < ways; w++)
    if (e[w].d1 == d1 && e[w].d2 == d2 && std::equal(units, units + unitWords, e[w].units)) return w;
  return -1;
}

bool estimateMemo::peek(int frame, const std::uint64_t* units, int d1, int d2, int* pitch) const {
  const int w = position(frame, units, d1, d2);
  if (w < 0) return false;
  *pitch = entries[static_cast<size_t>(frame) * ways + w].pitch;
  return true;
}

bool estimateMemo::find(int frame, const std::uint64_t* units, int d1, int d2, int* pitch) {
  const int w = position(frame, units, d1, d2);
  if (w < 0) return false;
  entry* e = entries.data() + static_cast<size_t>(frame) * ways;
  const entry hit = e[w];
  std::copy_backward(e, e + w, e + w + 1);  // most recently used first
  e[0] = hit;
  *pitch = hit.pitch;
  return true;
}

void estimateMemo::put(int frame, const std::uint64_t* units, int d1, int d2, int pitch) {
  entry* e = entries.data() + static_cast<size_t>(frame) * ways;
  std::copy_backward(e, e + ways - 1, e + ways);
  std::copy(units, units + unitWords, e[0].units);
  e[0].d1 = d1;
  e[0].d2 = d2;
  e[0].pitch = pitch;
}
