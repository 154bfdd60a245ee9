// pitch: networks, single- and multi-unit probabilities, the contour table
// and the mask-to-pitch estimators.
#include "pitch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tool.h"

// ---------------------------------------------------------------------------
// Network evaluation: hidden sums start from b1 and add the weighted inputs in
// input order; the output sum starts from b2 and adds the weighted hidden
// outputs in hidden-unit order.

namespace {

// One tanh network of any of the three shapes, sized by its weight arrays.
template <class Net>
double mlpOutput(const Net& net, const double* input) {
  constexpr int inputs = static_cast<int>(sizeof net.IW / sizeof net.IW[0]);
  constexpr int hidden = static_cast<int>(sizeof net.b1 / sizeof net.b1[0]);
  double s2 = net.b2;
  for (int n = 0; n < hidden; n++) {
    double s1 = net.b1[n];
    for (int m = 0; m < inputs; m++) s1 += net.IW[m][n] * input[m];
    s2 += net.LW[n] * sigmoid(s1);
  }
  return sigmoid(s2);
}

}  // namespace

double netOutput(const pitchSUnitNet& net, const double* input) { return mlpOutput(net, input); }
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

}  // namespace

pitchMask::pitchMask(featurePara x) : feature(x) {
  theta_p = x.theta_p;
  memIndi = 0;
  numContour = 0;
  numCompare = 0;
  sNet.assign(numberChannel, pitchSUnitNet{});
  mNet.assign(numberChannel, pitchMUnitNet{});
  pNet = maskPitchNet{};
  // The weight files are looked for below the working directory first, then in
  // the installed data folder.
  std::vector<std::string> folders = {"net//"};
#ifdef VELMOR_DATADIR
  folders.push_back(std::string(VELMOR_DATADIR) + "/net/");
#endif
  netError = readNetFolders(folders);
}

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

void pitchMask::singleUnitProb(int frame, int chan, int delay) {
  double input[sUnitInputs];
  singleUnitInput(frame, chan, delay, input);
  Prob[frame].sProb[chan][delay] = netOutput(sNet[chan], input);
}

void pitchMask::pitchProb(int frame, int delay) {
  for (int chan = 0; chan < numberChannel; chan++)
    if (Prob[frame].sProb[chan][delay] < -1) singleUnitProb(frame, chan, delay);
}

void pitchMask::multiUnitInput(int frame, int chan, int nCon, double* input) {
  const pitchContour& C = Pitch[nCon];
  // Grid of 5 frames by 9 channels, oldest frame first, channels ascending.
  auto cell = [&](int fm, int ch) -> double& { return input[9 * (fm - frame + 2) + (ch - chan + 4)]; };
  for (int k = 0; k < mUnitInputs; k++) input[k] = 0;

  // Current frame: a unit given up to another contour contributes 0.
  for (int ch = chan - 4; ch <= chan + 4; ch++) {
    if (ch < 0 || ch >= numberChannel) continue;
    cell(frame, ch) = C.mProb[frame].value[ch] < -0.99 ? 0.0 : getProb(frame, ch, C.value[frame]);
  }
  // Neighbouring frames; outside the contour's range a row repeats the row
  // next to it towards the current frame. Inside, the centre channel's mask
  // value decides for the whole row.
  for (int fm = frame - 1; fm >= frame - 2; fm--) {
    if (fm < 0 || fm >= numFrame) continue;
    for (int ch = chan - 4; ch <= chan + 4; ch++) {
      if (ch < 0 || ch >= numberChannel) continue;
      if (fm < C.sFrame)
        cell(fm, ch) = cell(fm + 1, ch);
      else if (C.mProb[fm].value[chan] < -0.99)
        cell(fm, ch) = 0;
      else
        cell(fm, ch) = getProb(fm, ch, C.value[fm]);
    }
  }
  for (int fm = frame + 1; fm <= frame + 2; fm++) {
    if (fm < 0 || fm >= numFrame) continue;
    for (int ch = chan - 4; ch <= chan + 4; ch++) {
      if (ch < 0 || ch >= numberChannel) continue;
      if (fm > C.eFrame)
        cell(fm, ch) = cell(fm - 1, ch);
      else if (C.mProb[fm].value[chan] < -0.99)
        cell(fm, ch) = 0;
      else
        cell(fm, ch) = getProb(fm, ch, C.value[fm]);
    }
  }
}

double pitchMask::multiUnitProb(int frame, int chan, int nCon) {
  double input[mUnitInputs];
  multiUnitInput(frame, chan, nCon, input);
  return netOutput(mNet[chan], input);
}

void pitchMask::newPitchPara() {
  if (memIndi > 0) deletePitchPara();
  Prob.assign(numFrame, pitchPara{});
  for (pitchPara& p : Prob)
    p.sProb.assign(numberChannel, std::vector<double>(max_delay, -2.0));  // -2: not yet computed
  numContour = 0;
  Pitch.clear();
  memIndi = 1;
}

void pitchMask::deletePitchPara() {
  if (memIndi > 0) {
    std::vector<pitchPara>().swap(Prob);
  }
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

void pitchMask::newContour(int nCon) {
  if (nCon < 0) return;
  while (static_cast<int>(Pitch.size()) <= nCon) Pitch.emplace_back();
  for (int n = 0; n < static_cast<int>(Pitch.size()); n++) {
    pitchContour& C = Pitch[n];
    if (n != nCon && C.value.size() == static_cast<size_t>(numFrame)) continue;
    C.sFrame = 0;
    C.eFrame = 0;
    C.value.assign(numFrame, 0);
    C.oldValue.assign(numFrame, 0);
    C.indicate.assign(numFrame + 2, 0);
    C.mProb.assign(numFrame, numberChannel);
  }
}

void pitchMask::deleteContour(int nCon) {
  if (nCon < 0 || nCon >= static_cast<int>(Pitch.size())) return;
  pitchContour& C = Pitch[nCon];
  std::vector<int>().swap(C.value);
  std::vector<int>().swap(C.oldValue);
  std::vector<int>().swap(C.indicate);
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

// sumF[delay] (d1 <= delay <= d2) = the sum of add(chan, delay) over the units
// of the mask (msk[chan] > 0), channel by channel in increasing order. Returns
// the number of those units.
template <class Add>
int sumOverMask(const double* msk, int numberChannel, int d1, int d2, std::vector<double>& sumF,
                Add add) {
  sumF.assign(d2 + 1, 0.0);
  int count = 0;
  for (int chan = 0; chan < numberChannel; chan++) {
    if (msk[chan] <= 0) continue;
    count++;
    for (int delay = d1; delay <= d2; delay++) sumF[delay] += add(chan, delay);
  }
  return count;
}

// The lag of the largest sumF over d1..d2, the shortest among equal values.
int firstMaxLag(const std::vector<double>& sumF, int d1, int d2) {
  int pitch = d1;
  for (int delay = d1 + 1; delay <= d2; delay++)
    if (sumF[delay] > sumF[pitch]) pitch = delay;
  return pitch;
}

}  // namespace

int pitchMask::maskToPitchML2(int frame, const double* msk, int d1, int d2) {
  if (d2 < d1) return 0;
  std::vector<double> sumF;
  const int count = sumOverMask(msk, numberChannel, d1, d2, sumF, [&](int chan, int delay) {
    return getProb(frame, chan, delay) > theta_p ? 1.0 : 0.0;
  });
  if (count == 0) return 0;
  // d1 when no unit votes at all.
  return firstMaxLag(sumF, d1, d2);
}

int pitchMask::maskToPitchMAP(int frame, const double* msk, int d1, int d2) {
  if (d2 < d1) return 0;
  std::vector<double> sumF;
  const int count = sumOverMask(msk, numberChannel, d1, d2, sumF, [&](int chan, int delay) {
    return getProb(frame, chan, delay);
  });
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
      if (compareTwoCandidateMAP(frame, msk, pitch, delay) > 0) pitch = delay;
    } else {
      if (compareTwoCandidateMAP(frame, msk, delay, pitch) < 0) pitch = delay;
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
  if (p1 <= 0 || p2 <= 0) return 0;  // lags are positive; nothing to compare
  double input[pNetInputs];
  candidateInput(frame, msk, p1, p2, input);
  numCompare++;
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
  return firstMaxLag(sumF, d1, d2);
}

int pitchMask::maskToPitchML(int frame, const double* msk, int d1, int d2) {
  if (d2 < d1) return 0;
  std::vector<double> sumF;
  const int count = sumOverMask(msk, numberChannel, d1, d2, sumF, [&](int chan, int delay) {
    return getProb(frame, chan, delay);
  });
  if (count == 0) return 0;
  return firstMaxLag(sumF, d1, d2);
}
