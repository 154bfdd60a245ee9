// trainNet: trains velmor's three networks from generated mixtures.
//
// Usage:
//   trainNet extract STAGES NETDIR LIST OUT... [octave]
//   trainNet fit STAGE NETDIR OUTDIR SEED [balanced] [every=K] SAMPLES...
//   trainNet score STAGE NETDIR SAMPLES...
//
// extract: for every mixture of LIST (lines "<item> <mixture> <lags> <ideal
// mask> [<band>]": an item number, the mixture as text at 20 kHz, the target's
// pitch lag per frame with 0 where unvoiced, the ideal binary mask, one frame
// per line, and the highest frequency the mixture holds, in Hz, when it went
// through a narrower channel: its units above that band are left out, as
// the analysis leaves them out of a recording of that band),
// runs velmor's filterbank and correlogram front end once and writes the
// network inputs of each stage listed in STAGES (e.g. 1, or 23 for stages 2
// and 3 together), formed by the library's own input functions, with their
// labels to one sample file OUT per stage:
//   1  single-unit inputs of every unit of a voiced frame at the target's
//      pitch lag; label +1 where the ideal mask is 1, else -1. With "octave",
//      also the inputs at twice and half the lag, labelled -1: no source has
//      that pitch.
//   2  multi-unit inputs along the target's true pitch contours (runs of at
//      least 3 voiced frames), the contour's mask being the single-unit values
//      at its lags as after the initial estimate; same labels. Needs the
//      single-unit networks in NETDIR.
//   3  candidate-comparison inputs for the units whose single-unit value at
//      the true lag is positive, comparing the best lag within 5 % of the true
//      one with each rival peak of the mean unit value in the 20 % search
//      windows around the truth; label +1 when the true candidate is the
//      longer lag, else -1. Needs the single-unit networks in NETDIR.
// fit: trains the networks of STAGE from the sample files (one per channel
// for stages 1 and 2, one for stage 3): tanh hidden and output units,
// cross-entropy on (1 + output) / 2, Adam with mini-batches, early stopping
// on a held-out split (the items whose number is a multiple of 10), seeded by
// SEED. With "balanced", each network weighs its two classes equally, so that
// its output's sign separates them at the point where the share of +1 units
// accepted minus the share of -1 units accepted is largest, instead of at the
// most accurate point. With every=K only about one in K of each item's
// examples is read (a fixed hash of the item and the example's place in it
// chooses), which bounds the memory of a large set. Reads the other networks from NETDIR when present, writes all three
// weight files to OUTDIR, reloads them through the library and prints each
// network's held-out accuracy.
// score: prints the same held-out figures for the networks of STAGE as read
// from NETDIR (all three weight files must load), on the held-out items of
// the sample files, without training.
// fit and score end with one summary line per stage:
//   MLPn: held-out accuracy A % over N examples (majority class M %), hit - false alarm H %
// where M is the share of the held-out examples' more frequent label: a network
// that ignores its inputs scores at most M.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audioIo.h"
#include "pipeline.h"
#include "pitch.h"
#include "resultFile.h"

namespace {

const int minLag = 50;   // shortest pitch lag searched (400 Hz)
const int maxLag = 285;  // longest pitch lag searched (about 70 Hz)
const int heldOutEvery = 10;

int inputCount(int stage) {
  return stage == 1 ? sUnitInputs : stage == 2 ? mUnitInputs : pNetInputs;
}

// One training example: item number, channel, label and inputs.
struct sampleSet {
  int nIn = 0;
  std::vector<std::int32_t> item, chan;
  std::vector<float> label;
  std::vector<float> in;  // nIn values per example
  size_t size() const { return label.size(); }
  void add(int it, int ch, double lab, const double* x) {
    item.push_back(it);
    chan.push_back(ch);
    label.push_back(static_cast<float>(lab));
    for (int k = 0; k < nIn; k++) in.push_back(static_cast<float>(x[k]));
  }
};

bool writeSamples(const std::string& name, const sampleSet& s, std::string& err) {
  resultFile f(name);
  if (!f.open()) {
    err = "cannot create " + name;
    return false;
  }
  bool ok = true;
  for (size_t i = 0; i < s.size() && ok; i++) {
    ok = std::fwrite(&s.item[i], 4, 1, f.fp) == 1 && std::fwrite(&s.chan[i], 4, 1, f.fp) == 1 &&
         std::fwrite(&s.label[i], 4, 1, f.fp) == 1 &&
         std::fwrite(&s.in[i * s.nIn], 4, s.nIn, f.fp) == static_cast<size_t>(s.nIn);
  }
  if (!ok || !f.commit()) {
    err = "cannot write " + name;
    return false;
  }
  return true;
}

// Whether example number index of item is among the one in every kept: a
// fixed hash of the two, so the choice depends on neither the shards nor the
// order the files are read in.
bool keptExample(std::int32_t item, std::uint64_t index, int every) {
  if (every <= 1) return true;
  std::uint64_t z = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(item)) << 32) + index +
                    0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z % static_cast<std::uint64_t>(every) == 0;
}

// Reads the examples of sample file name into s; with every above 1, only
// about one in every of each item's examples (keptExample).
bool readSamples(const std::string& name, sampleSet& s, std::string& err, int every = 1) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    err = "cannot open " + name;
    return false;
  }
  std::vector<char> bytes;
  try {
    // A file stream's buffer throws on a read error (a folder of that name).
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    err = "cannot read " + name;
    return false;
  }
  const size_t rec = 4 * (3 + static_cast<size_t>(s.nIn));
  if (bytes.size() % rec != 0) {
    err = name + " is not a sample file of this stage";
    return false;
  }
  std::int32_t lastItem = -1;
  std::uint64_t index = 0;
  for (size_t p = 0; p < bytes.size(); p += rec) {
    std::int32_t it, ch;
    float lab;
    std::memcpy(&it, &bytes[p], 4);
    index = it == lastItem ? index + 1 : 0;
    lastItem = it;
    if (!keptExample(it, index, every)) continue;
    std::memcpy(&ch, &bytes[p + 4], 4);
    std::memcpy(&lab, &bytes[p + 8], 4);
    s.item.push_back(it);
    s.chan.push_back(ch);
    s.label.push_back(lab);
    const size_t at = s.in.size();
    s.in.resize(at + s.nIn);
    std::memcpy(&s.in[at], &bytes[p + 12], 4 * static_cast<size_t>(s.nIn));
  }
  return true;
}

// ---------------------------------------------------------------------------
// Extraction.

struct item {
  int id;
  std::string mix, lags, mask;
  double band = 0;  // Hz; 0: the whole band
};

bool readList(const std::string& name, std::vector<item>& items, std::string& err) {
  std::ifstream in(name);
  if (!in) {
    err = "cannot open " + name;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    item it;
    if (!(ls >> it.id)) continue;
    if (!(ls >> it.mix >> it.lags >> it.mask)) {
      err = "bad line in " + name + ": " + line;
      return false;
    }
    if (!(ls >> it.band)) it.band = 0;
    items.push_back(it);
  }
  return true;
}

// The nearest lag in samples, or 0 outside the search range.
int roundLag(double lag) {
  int l = static_cast<int>(std::lround(lag));
  return (l >= minLag && l <= maxLag) ? l : 0;
}

bool extractItem(const item& it, const std::vector<int>& stages, bool octave, pitchMask& pm,
                 std::vector<sampleSet>& outs, std::string& err) {
  std::vector<double> x;
  std::vector<std::vector<double>> lagRows, ibm;
  if (!readSignal(it.mix, x, err) || !readMatrix(it.lags, lagRows, err) ||
      !readMatrix(it.mask, ibm, err))
    return false;
  // The program's input scaling: a root mean square of 1000.
  double e = 0;
  for (double v : x) e += v * v;
  if (x.empty() || e == 0) return true;
  const double scale = 1000.0 / std::sqrt(e / x.size());
  for (double& v : x) v *= scale;

  const int n = static_cast<int>(x.size());
  const int frames = n / 200;
  if (static_cast<int>(lagRows.size()) < frames || static_cast<int>(ibm.size()) < frames) {
    err = it.lags + " or " + it.mask + " holds fewer than the mixture's " +
          std::to_string(frames) + " frames";
    return false;
  }
  gammaToneFilterBank bank(gammaToneConfig());
  bank.sigLength = n;
  bank.filterAll(x.data(), n);
  pm.numFrame = frames;
  pm.newPitchPara();
  pm.computeFeature(&bank, n, 0);
  pm.bandChannels = bank.channelsWithin(it.band);
  // Units above the band take no part: no examples of their own, and -1 as
  // the single-unit value that their neighbours' inputs read.
  const int nChan = pm.numberChannel, inBand = pm.bandChannels;

  std::vector<int> lag(frames);
  for (int f = 0; f < frames; f++) lag[f] = lagRows[f].empty() ? 0 : roundLag(lagRows[f][0]);
  auto label = [&](int f, int c) { return ibm[f].size() > static_cast<size_t>(c) && ibm[f][c] > 0 ? 1.0 : -1.0; };

  double input[mUnitInputs];
  for (size_t k = 0; k < stages.size(); k++) {
    const int stage = stages[k];
    sampleSet& out = outs[k];
    if (stage == 1) {
      for (int f = 0; f < frames; f++) {
        if (!lag[f]) continue;
        for (int c = 0; c < inBand; c++) {
          pm.singleUnitInput(f, c, lag[f], input);
          out.add(it.id, c, label(f, c), input);
          if (!octave) continue;
          for (int wrong : {2 * lag[f], lag[f] / 2}) {
            if (wrong < minLag || wrong > maxLag) continue;
            pm.singleUnitInput(f, c, wrong, input);
            out.add(it.id, c, -1.0, input);
          }
        }
      }
    } else if (stage == 2) {
      int f = 0;
      while (f < frames) {
        if (!lag[f]) {
          f++;
          continue;
        }
        int end = f;
        while (end + 1 < frames && lag[end + 1]) end++;
        if (end - f + 1 >= 3) {
          pm.newContour(0);
          pitchContour& C = pm.Pitch[0];
          C.sFrame = f;
          C.eFrame = end;
          for (int g = f; g <= end; g++) {
            C.value[g] = lag[g];
            for (int c = 0; c < nChan; c++) C.mProb[g].value[c] = pm.getProb(g, c, lag[g]);
          }
          for (int g = f; g <= end; g++)
            for (int c = 0; c < inBand; c++) {
              pm.multiUnitInput(g, c, 0, input);
              out.add(it.id, c, label(g, c), input);
            }
        }
        f = end + 1;
      }
    } else {
      std::vector<double> msk(nChan), mean(maxLag + 2);
      for (int f = 0; f < frames; f++) {
        const int L = lag[f];
        if (!L) continue;
        int count = 0;
        for (int c = 0; c < nChan; c++) {
          msk[c] = pm.getProb(f, c, L) > 0 ? 1.0 : 0.0;
          count += msk[c] > 0;
        }
        if (count < 3) continue;
        const int lo = std::max(minLag, static_cast<int>(L / 1.3)),
                  hi = std::min(maxLag, static_cast<int>(L * 1.3) + 1);
        for (int d = lo; d <= hi; d++) {
          double s = 0;
          for (int c = 0; c < nChan; c++)
            if (msk[c] > 0) s += pm.getProb(f, c, d);
          mean[d] = s / count;
        }
        // The candidate standing for the truth: the best lag within 5 %.
        int best = L;
        for (int d = std::max(lo, static_cast<int>(std::ceil(L * 0.95)));
             d <= std::min(hi, static_cast<int>(L * 1.05)); d++)
          if (mean[d] > mean[best]) best = d;
        // Rivals: the peaks that the mean-probability search would compare in
        // 20 % windows around the truth and around lags 15 % either side of it.
        std::vector<int> rivals;
        for (double v : {1.0, 0.85, 1.15}) {
          const int ref = static_cast<int>(std::lround(L * v));
          const int dis = static_cast<int>(0.2 * ref);
          const int d1 = std::max(minLag, ref - dis), d2 = std::min(maxLag, ref + dis);
          if (d2 - d1 < 2) continue;
          double mv = mean[d1];
          int top = d1;
          for (int d = d1 + 1; d < d2; d++)
            if (mean[d] > mv) mv = mean[d], top = d;
          rivals.push_back(top);
          for (int d = d1 + 1; d < d2; d++)
            if (mean[d] > mean[d - 1] && mean[d] > mean[d + 1] && mean[d] > mv - 0.1)
              rivals.push_back(d);
        }
        std::sort(rivals.begin(), rivals.end());
        rivals.erase(std::unique(rivals.begin(), rivals.end()), rivals.end());
        for (int r : rivals) {
          if (std::abs(r - L) <= 0.05 * L) continue;
          pm.candidateInput(f, msk.data(), best, r, input);
          out.add(it.id, 0, best > r ? 1.0 : -1.0, input);
        }
      }
    }
  }
  return true;
}

int extract(int argc, char** argv) {
  // STAGES: one or more of the digits 1, 2, 3, one OUT file for each.
  std::vector<int> stages;
  const std::string st = argc > 2 ? argv[2] : "";
  for (char ch : st) {
    if (ch < '1' || ch > '3') {
      stages.clear();
      break;
    }
    stages.push_back(ch - '0');
  }
  const int nOut = static_cast<int>(stages.size());
  const bool octave = argc > 0 && std::string(argv[argc - 1]) == "octave";
  if (nOut == 0 || argc != 5 + nOut + octave) {
    std::fprintf(stderr, "Usage: trainNet extract STAGES NETDIR LIST OUT... [octave]\n");
    return 1;
  }
  const int stage = *std::max_element(stages.begin(), stages.end());
  std::string err;
  std::vector<item> items;
  if (!readList(argv[4], items, err)) {
    std::fprintf(stderr, "trainNet: %s\n", err.c_str());
    return 1;
  }
  pitchMask pm(featureConfig());
  if (stage > 1) {
    err = pm.readNetDir(argv[3]);
    if (!err.empty()) {
      std::fprintf(stderr, "trainNet: %s\n", err.c_str());
      return 1;
    }
  }
  std::vector<sampleSet> outs(nOut);
  for (int k = 0; k < nOut; k++) outs[k].nIn = inputCount(stages[k]);
  for (const item& it : items) {
    if (!extractItem(it, stages, octave, pm, outs, err)) {
      std::fprintf(stderr, "trainNet: %s\n", err.c_str());
      return 1;
    }
  }
  for (int k = 0; k < nOut; k++)
    if (!writeSamples(argv[5 + k], outs[k], err)) {
      std::fprintf(stderr, "trainNet: %s\n", err.c_str());
      return 1;
    }
  return 0;
}

// ---------------------------------------------------------------------------
// Training: one hidden layer of tanh units, one tanh output.

struct mlp {
  int nIn, nHid;
  std::vector<double> w;  // IW[m][n] (nIn x nHid), b1[nHid], LW[nHid], b2
  mlp(int i, int h) : nIn(i), nHid(h), w(static_cast<size_t>(i * h + 2 * h + 1), 0.0) {}
  double* IW() { return w.data(); }
  double* b1() { return w.data() + nIn * nHid; }
  double* LW() { return w.data() + nIn * nHid + nHid; }
  double& b2() { return w.back(); }

  // Output for x; hid receives the hidden outputs.
  double forward(const float* x, double* hid) {
    double s2 = b2();
    for (int n = 0; n < nHid; n++) {
      double s1 = b1()[n];
      for (int m = 0; m < nIn; m++) s1 += IW()[m * nHid + n] * x[m];
      hid[n] = std::tanh(s1);
      s2 += LW()[n] * hid[n];
    }
    return std::tanh(s2);
  }
};

// Cross-entropy of a tanh output y against the label t = +1/-1.
double lossOf(double y, double t) {
  double p = std::min(1 - 1e-7, std::max(1e-7, 0.5 * (1 + y)));
  return t > 0 ? -std::log(p) : -std::log(1 - p);
}

struct fitResult {
  size_t nTrain = 0, nHeld = 0;
  double accuracy = 0, majority = 0, hitMinusFa = 0;
  int epochs = 0;
};

fitResult trainOne(const sampleSet& s, const std::vector<size_t>& train,
                   const std::vector<size_t>& held, mlp& net, unsigned seed, bool balanced) {
  fitResult r;
  // Class weights: 1 each, or inversely proportional to the class counts.
  double wPos = 1, wNeg = 1;
  if (balanced) {
    size_t pos = 0;
    for (size_t i : train) pos += s.label[i] > 0;
    if (pos > 0 && pos < train.size()) {
      wPos = 0.5 * train.size() / pos;
      wNeg = 0.5 * train.size() / (train.size() - pos);
    }
  }
  auto weight = [&](size_t i) { return s.label[i] > 0 ? wPos : wNeg; };
  r.nTrain = train.size();
  r.nHeld = held.size();
  std::mt19937 rng(seed);
  {
    double a = std::sqrt(6.0 / (net.nIn + net.nHid)), b = std::sqrt(6.0 / (net.nHid + 1));
    std::uniform_real_distribution<double> u(-1, 1);
    for (int k = 0; k < net.nIn * net.nHid; k++) net.IW()[k] = a * u(rng);
    for (int n = 0; n < net.nHid; n++) net.LW()[n] = b * u(rng);
  }
  if (train.empty()) return r;
  const int nIn = s.nIn;
  const size_t nW = net.w.size();
  std::vector<double> g(nW), m1(nW, 0.0), m2(nW, 0.0), hid(net.nHid), dh(net.nHid);
  const double beta1 = 0.9, beta2 = 0.999, eps = 1e-8;
  const size_t batch = 256;
  const int maxEpochs = 60, patience = 6;
  double lr = 0.01;
  long step = 0;
  auto heldLoss = [&]() {
    double sum = 0;
    for (size_t i : held)
      sum += weight(i) * lossOf(net.forward(&s.in[i * nIn], hid.data()), s.label[i]);
    return held.empty() ? 0.0 : sum / held.size();
  };
  std::vector<size_t> order(train);
  std::vector<double> bestW = net.w;
  double bestLoss = held.empty() ? 0 : heldLoss();
  int since = 0;
  for (int epoch = 0; epoch < maxEpochs; epoch++) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t b0 = 0; b0 < order.size(); b0 += batch) {
      const size_t b1 = std::min(order.size(), b0 + batch);
      std::fill(g.begin(), g.end(), 0.0);
      for (size_t k = b0; k < b1; k++) {
        const size_t i = order[k];
        const float* x = &s.in[i * nIn];
        const double y = net.forward(x, hid.data());
        const double d2 = weight(i) * (y - s.label[i]);  // cross-entropy gradient at the output sum
        for (int n = 0; n < net.nHid; n++) {
          g[nIn * net.nHid + net.nHid + n] += d2 * hid[n];
          dh[n] = d2 * net.LW()[n] * (1 - hid[n] * hid[n]);
          g[nIn * net.nHid + n] += dh[n];
        }
        g[nW - 1] += d2;
        for (int m = 0; m < nIn; m++) {
          if (x[m] == 0) continue;
          for (int n = 0; n < net.nHid; n++) g[m * net.nHid + n] += dh[n] * x[m];
        }
      }
      step++;
      const double inv = 1.0 / (b1 - b0);
      const double c1 = 1 - std::pow(beta1, step), c2 = 1 - std::pow(beta2, step);
      for (size_t k = 0; k < nW; k++) {
        const double gk = g[k] * inv;
        m1[k] = beta1 * m1[k] + (1 - beta1) * gk;
        m2[k] = beta2 * m2[k] + (1 - beta2) * gk * gk;
        net.w[k] -= lr * (m1[k] / c1) / (std::sqrt(m2[k] / c2) + eps);
      }
    }
    r.epochs = epoch + 1;
    if (held.empty()) continue;
    const double l = heldLoss();
    if (l < bestLoss - 1e-5) {
      bestLoss = l;
      bestW = net.w;
      since = 0;
    } else if (++since >= patience) {
      break;
    } else if (since % 2 == 0) {
      lr *= 0.5;
    }
  }
  if (!held.empty()) net.w = bestW;
  return r;
}

// Held-out accuracy of a network evaluated by the library (weights as stored).
template <class Net>
void heldOutAccuracy(const Net& net, const sampleSet& s, const std::vector<size_t>& held,
                     fitResult& r) {
  if (held.empty()) return;
  size_t right = 0, pos = 0, hit = 0, fa = 0;
  std::vector<double> x(s.nIn);
  for (size_t i : held) {
    for (int k = 0; k < s.nIn; k++) x[k] = s.in[i * s.nIn + k];
    const double y = netOutput(net, x.data());
    right += (y > 0) == (s.label[i] > 0);
    pos += s.label[i] > 0;
    if (y > 0) (s.label[i] > 0 ? hit : fa)++;
  }
  r.accuracy = static_cast<double>(right) / held.size();
  const size_t neg = held.size() - pos;
  r.hitMinusFa = (pos ? static_cast<double>(hit) / pos : 0) - (neg ? static_cast<double>(fa) / neg : 0);
  r.majority = std::max(pos, held.size() - pos) / static_cast<double>(held.size());
}

template <int I, int H, class Net>
void storeNet(mlp& m, Net& net) {
  for (int a = 0; a < I; a++)
    for (int n = 0; n < H; n++) net.IW[a][n] = static_cast<float>(m.IW()[a * H + n]);
  for (int n = 0; n < H; n++) {
    net.b1[n] = static_cast<float>(m.b1()[n]);
    net.LW[n] = static_cast<float>(m.LW()[n]);
  }
  net.b2 = static_cast<float>(m.b2());
}

// The examples of each network (the channel's, or the one of stage 3) split
// into training and held-out ones (the items whose number is a multiple of
// heldOutEvery), each in item order, so that the result does not depend on how
// the items were split into sample files.
void splitSamples(const sampleSet& s, int nets, int stage, std::vector<std::vector<size_t>>& train,
                  std::vector<std::vector<size_t>>& held) {
  std::vector<size_t> order(s.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return s.item[a] < s.item[b]; });
  for (size_t i : order) {
    const int c = stage == 3 ? 0 : s.chan[i];
    if (c < 0 || c >= nets) continue;
    (s.item[i] % heldOutEvery == 0 ? held : train)[c].push_back(i);
  }
}

// Prints each network's held-out accuracy as evaluated by the library from
// the networks in pm, then the stage's summary line. trained: res holds the
// epochs of a fit.
void report(int stage, const pitchMask& pm, const sampleSet& s,
            const std::vector<std::vector<size_t>>& held, std::vector<fitResult>& res,
            bool trained) {
  const int nets = static_cast<int>(res.size());
  size_t total = 0;
  double acc = 0, maj = 0, hmf = 0;
  const char* name = stage == 1 ? "MLP1" : stage == 2 ? "MLP2" : "MLP3";
  for (int c = 0; c < nets; c++) {
    if (stage == 1) heldOutAccuracy(pm.sNet[c], s, held[c], res[c]);
    if (stage == 2) heldOutAccuracy(pm.mNet[c], s, held[c], res[c]);
    if (stage == 3) heldOutAccuracy(pm.pNet, s, held[c], res[c]);
    if (trained)
      std::printf("%s net %2d: %7zu training, %6zu held-out examples, %2d epochs, held-out accuracy %5.1f %% (majority %5.1f %%)\n",
                  name, c, res[c].nTrain, res[c].nHeld, res[c].epochs, 100 * res[c].accuracy,
                  100 * res[c].majority);
    else
      std::printf("%s net %2d: %6zu held-out examples, held-out accuracy %5.1f %% (majority %5.1f %%)\n",
                  name, c, res[c].nHeld, 100 * res[c].accuracy, 100 * res[c].majority);
    total += res[c].nHeld;
    acc += res[c].accuracy * res[c].nHeld;
    maj += res[c].majority * res[c].nHeld;
    hmf += res[c].hitMinusFa * res[c].nHeld;
  }
  if (total)
    std::printf("%s: held-out accuracy %.1f %% over %zu examples (majority class %.1f %%), "
                "hit - false alarm %.1f %%\n",
                name, 100 * acc / total, total, 100 * maj / total, 100 * hmf / total);
}

int fit(int argc, char** argv) {
  const bool balanced = argc > 6 && std::string(argv[6]) == "balanced";
  int first = 6 + balanced, every = 1;
  if (argc > first && std::strncmp(argv[first], "every=", 6) == 0) {
    every = std::atoi(argv[first] + 6);
    first++;
  }
  if (argc <= first || every < 1) {
    std::fprintf(stderr, "Usage: trainNet fit STAGE NETDIR OUTDIR SEED [balanced] [every=K] SAMPLES...\n");
    return 1;
  }
  const int stage = std::atoi(argv[2]);
  if (stage < 1 || stage > 3) {
    std::fprintf(stderr, "trainNet: stage must be 1, 2 or 3\n");
    return 1;
  }
  const unsigned seed = static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10));
  std::string err;
  sampleSet s;
  s.nIn = inputCount(stage);
  for (int a = first; a < argc; a++)
    if (!readSamples(argv[a], s, err, every)) {
      std::fprintf(stderr, "trainNet: %s\n", err.c_str());
      return 1;
    }
  pitchMask pm(featureConfig());
  // Networks of the other stages come from NETDIR; without it they stay zero.
  err = pm.readNetDir(argv[3]);
  if (!err.empty() && stage > 1)
    std::fprintf(stderr, "trainNet: %s; the other networks are left zero\n", err.c_str());
  const int nets = stage == 3 ? 1 : pm.numberChannel;
  std::vector<std::vector<size_t>> train(nets), held(nets);
  splitSamples(s, nets, stage, train, held);
  const int nHid = stage == 2 ? 2 : 5;
  std::vector<mlp> models(nets, mlp(s.nIn, nHid));
  std::vector<fitResult> res(nets);
  unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; w++)
    pool.emplace_back([&, w]() {
      for (int c = static_cast<int>(w); c < nets; c += static_cast<int>(workers))
        res[c] = trainOne(s, train[c], held[c], models[c], seed * 1000u + 17u * stage + c,
                          balanced);
    });
  for (std::thread& t : pool) t.join();

  for (int c = 0; c < nets; c++) {
    if (stage == 1) storeNet<6, 5>(models[c], pm.sNet[c]);
    if (stage == 2) storeNet<45, 2>(models[c], pm.mNet[c]);
    if (stage == 3) storeNet<4, 5>(models[c], pm.pNet);
  }
  err = pm.writeNetDir(argv[4]);
  if (err.empty()) err = pm.readNetDir(argv[4]);
  if (!err.empty()) {
    std::fprintf(stderr, "trainNet: %s\n", err.c_str());
    return 1;
  }
  // Accuracy of the networks as read back from the files.
  report(stage, pm, s, held, res, true);
  return 0;
}

int score(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "Usage: trainNet score STAGE NETDIR SAMPLES...\n");
    return 1;
  }
  const int stage = std::atoi(argv[2]);
  if (stage < 1 || stage > 3) {
    std::fprintf(stderr, "trainNet: stage must be 1, 2 or 3\n");
    return 1;
  }
  std::string err;
  sampleSet s;
  s.nIn = inputCount(stage);
  for (int a = 4; a < argc; a++)
    if (!readSamples(argv[a], s, err)) {
      std::fprintf(stderr, "trainNet: %s\n", err.c_str());
      return 1;
    }
  pitchMask pm(featureConfig());
  err = pm.readNetDir(argv[3]);
  if (!err.empty()) {
    std::fprintf(stderr, "trainNet: %s\n", err.c_str());
    return 1;
  }
  const int nets = stage == 3 ? 1 : pm.numberChannel;
  std::vector<std::vector<size_t>> train(nets), held(nets);
  splitSamples(s, nets, stage, train, held);
  std::vector<fitResult> res(nets);
  for (int c = 0; c < nets; c++) {
    res[c].nTrain = train[c].size();
    res[c].nHeld = held[c].size();
  }
  report(stage, pm, s, held, res, false);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "extract") return extract(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "fit") return fit(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "score") return score(argc, argv);
  std::fprintf(stderr,
               "Usage: trainNet extract STAGES NETDIR LIST OUT... [octave]\n"
               "       trainNet fit STAGE NETDIR OUTDIR SEED [balanced] [every=K] SAMPLES...\n"
               "       trainNet score STAGE NETDIR SAMPLES...\n");
  return 1;
}
