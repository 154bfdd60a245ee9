#include "mScaleInten.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>

#include "lanes.h"
#include "parallel.h"

mScaleInten::mScaleInten(scalePara p) {
  numberChannel = p.gtP.nChan;
  downRate = p.downRate;
  fs = p.gtP.sf / downRate;
  scale = p.scale;
  nSample = 0;

  // Input-rate low-pass: cut-off halfway between lP1 and lP2, its transition
  // width the distance between them.
  lowPass = std::make_unique<filter>(0, (p.lP2 + p.lP1) / p.gtP.sf, (p.lP2 - p.lP1) / p.gtP.sf,
                                     p.gtP.sf, 0);
  // One smoothing low-pass per time scale, at the decimated rate.
  for (int step = 0; step < scale; step++) {
    double t1 = p.timeScale1[step];
    double t2 = p.timeScale2[step];
    scalePass.push_back(std::make_unique<filter>(0, (t1 + t2) / fs, (t2 - t1) / fs, fs, 0));
  }
  memIndi = 0;
}

mScaleInten::~mScaleInten() {
  if (memIndi > 0) deleteAmpScale();
}

void mScaleInten::newAmpScale() {
  if (memIndi > 0) deleteAmpScale();
  ampScale.assign(static_cast<std::size_t>(scale) * numberChannel,
                  std::vector<double>(nSample > 0 ? nSample : 0, 0.0));
  memIndi = 1;
}

void mScaleInten::deleteAmpScale() {
  if (memIndi < 1) return;
  ampScale.clear();
  ampScale.shrink_to_fit();
  memIndi = 0;
}

namespace {

// The input-rate low-pass is needed only at the kept samples t = n downRate:
//   y(t) = sum over k = 0..L of h[k] x[t + L/2 - k]
// (h the L + 1 taps, x the rectified response, 0 outside the signal), the
// same zero-delay convolution the FFT filtering performs at every sample.
// Each kept value is summed directly, k ascending, one accumulator per
// output; the outputs are independent, so vectors run kBlock of them side by
// side. To make the samples of one tap contiguous across outputs, the
// signal is regrouped by phase: row p holds x[i downRate + p] for
// consecutive i, and tap k of output n reads row p(k) at n + q(k), with
// L/2 - k = q(k) downRate + p(k), 0 <= p(k) < downRate. The outputs are made
// a window of kWindow at a time, the rows covering just that window, so
// that they stay in the cache.
const int kBlock = 32;    // outputs summed side by side
const int kWindow = 256;  // outputs per window, a multiple of kBlock

}  // namespace

class mScaleInten::keptLowPass {
 public:
  keptLowPass(const std::vector<double>& taps, int downRate)
      : h(taps), D(downRate), L(static_cast<int>(taps.size()) - 1) {
    const int c = L / 2;
    // A window's outputs n reach row elements off + n + q(k), q(k) from
    // floor(-c / D) to floor(c / D); the rows hold a margin of off on both sides.
    off = c / D + 2;
    rowLen = kWindow + 2 * off;
    place.resize(h.size());
    for (int k = 0; k <= L; ++k) {
      const int m = c - k;
      int q = m / D, p = m % D;
      if (p < 0) {
        p += D;
        q -= 1;
      }
      place[k] = p * rowLen + off + q;
    }
  }

  // 20 log10(|y| + 1) at kept samples nFrom..nTo-1 of the rectified resp
  // into out[0..nTo-nFrom-1]; resp must hold the samples reach() names (those
  // within the signal); rows is the caller's scratch.
  void intensity(const sampleView& resp, int nFrom, int nTo, std::vector<double>& rows,
                 double* out) const {
    rows.resize(static_cast<std::size_t>(D) * rowLen);
    long long needFirst, needEnd;
    reach(nFrom, nTo, &needFirst, &needEnd);
    double y[kWindow];
    for (int n0 = nFrom; n0 < nTo; n0 += kWindow) {
      // Row p, element e: x[(n0 + e - off) D + p]. Samples no output asked
      // for reads are left 0.
      const std::int64_t base = (static_cast<std::int64_t>(n0) - off) * D;
      const std::int64_t span = static_cast<std::int64_t>(rowLen) * D;
      if (base >= needFirst && base + span <= needEnd && resp.holds(base, base + span)) {
        // Every sample of the window asked for and held: straight from the
        // response, with the same rectification.
        const double* x = resp.at(base);
        for (int e = 0; e < rowLen; ++e, x += D)
          for (int p = 0; p < D; ++p) {
            const double v = x[p];
            rows[static_cast<std::size_t>(p) * rowLen + e] = v > 0 ? v : 0.0;
          }
      } else {
        for (int e = 0; e < rowLen; ++e)
          for (int p = 0; p < D; ++p) {
            const std::int64_t j = base + static_cast<std::int64_t>(e) * D + p;
            const double v = (j >= needFirst && j < needEnd) ? resp(j) : 0.0;
            rows[static_cast<std::size_t>(p) * rowLen + e] = v > 0 ? v : 0.0;
          }
      }
      const int count = nTo - n0 < kWindow ? nTo - n0 : kWindow;
      for (int b = 0; b < count; b += kBlock) sumBlock(rows.data() + b, y + b);
      for (int n = 0; n < count; ++n)
        out[n0 - nFrom + n] = 20.0 * std::log10(std::fabs(y[n]) + 1.0);
    }
  }
  // Kept sample n reads the samples n D - L/2 .. n D + L/2.
  void reach(int nFrom, int nTo, long long* first, long long* end) const {
    const int c = L / 2;
    *first = static_cast<long long>(nFrom) * D - c;
    *end = nTo > nFrom ? static_cast<long long>(nTo - 1) * D + c + 1 : *first;
  }

 private:
  void sumBlock(const double* rows, double* y) const;

  std::vector<double> h;
  int D, L, off = 0, rowLen = 0;
  std::vector<int> place;  // [k] offset of tap k's sample for output 0 of a block
};

namespace {

// kBlock outputs, y[j] = sum over k ascending of h[k] rows[place[k] + j],
// in vectors of W lanes, NV vectors (NV W outputs) per pass over the taps.
template <typename V, int W, int NV>
inline __attribute__((always_inline)) void sumInLanes(const double* h, const int* place, int taps,
                                                       const double* rows, double* y) {
  for (int first = 0; first < kBlock; first += NV * W) {
    V acc[NV] = {};
    for (int k = 0; k < taps; ++k) {
      V hk;
      for (int l = 0; l < W; ++l) hk[l] = h[k];
      const double* x = rows + place[k] + first;
      for (int v = 0; v < NV; ++v) {
        V xv;
        std::memcpy(&xv, x + v * W, sizeof xv);
        acc[v] = acc[v] + hk * xv;
      }
    }
    for (int v = 0; v < NV; ++v) std::memcpy(y + first + v * W, &acc[v], sizeof acc[v]);
  }
}

__attribute__((target("avx"))) void sumInFourLanes(const double* h, const int* place, int taps,
                                                   const double* rows, double* y) {
  sumInLanes<lanes::four, 4, kBlock / 4>(h, place, taps, rows, y);
}

void sumInTwoLanes(const double* h, const int* place, int taps, const double* rows, double* y) {
  sumInLanes<lanes::two, 2, 8>(h, place, taps, rows, y);
}


// Runs body(chan, step, worker) for every channel and every one of steps
// time scales on the worker threads, all in one loop.
void forChannelsAndScales(int numberChannel, int steps,
                          const std::function<void(int, int, int)>& body) {
  if (steps <= 0) return;
  parallelFor(0, numberChannel * steps,
              [&](int item, int worker) { body(item / steps, item % steps, worker); });
}

}  // namespace

void mScaleInten::keptLowPass::sumBlock(const double* rows, double* y) const {
  if (lanes::width() == 4)
    sumInFourLanes(h.data(), place.data(), L + 1, rows, y);
  else
    sumInTwoLanes(h.data(), place.data(), L + 1, rows, y);
}

void mScaleInten::smooth(const gammaToneFilterBank* AudiPery, int sigLength, int echo) {
  intensity(AudiPery, sigLength);
  smoothRows(echo);
}

std::string mScaleInten::smoothingLine(int numberChannel) {
  const int dots = numberChannel > 0 ? (numberChannel + 15) / 16 : 0;
  return "Smoothing" + std::string(static_cast<size_t>(dots), '.') + "\n";
}

const mScaleInten::keptLowPass& mScaleInten::kept() const {
  std::call_once(keptMade, [this] { keptLp = std::make_unique<const keptLowPass>(lowPass->taps, downRate); });
  return *keptLp;
}

void mScaleInten::intensity(const gammaToneFilterBank* AudiPery, int sigLength) {
  startIntensity(sigLength);
  // Scratch per worker thread; every channel writes only its own row.
  std::vector<std::vector<double>> rows(threadCount());
  parallelFor(0, numberChannel, [&](int chan, int worker) {
    kept().intensity(sampleView::whole(AudiPery->response[chan].data(), sigLength), 0, nSample,
                     rows[worker], inten[chan].data());
  });
}

void mScaleInten::startIntensity(int sigLength) {
  if (sigLength < 0) sigLength = 0;
  nSample = sigLength / downRate;
  inten.assign(numberChannel, std::vector<double>(nSample, 0.0));
}

void mScaleInten::intensityReach(int nFrom, int nTo, long long* first, long long* end) const {
  kept().reach(nFrom, nTo, first, end);
}

void mScaleInten::intensityRange(int chan, const sampleView& resp, int nFrom, int nTo,
                                 std::vector<double>& scratch) {
  if (nTo > nSample) nTo = nSample;
  if (nFrom >= nTo) return;
  kept().intensity(resp, nFrom, nTo, scratch, inten[chan].data() + nFrom);
}

void mScaleInten::smoothIntensity(int echo) { smoothRows(echo); }

void mScaleInten::smoothRows(int echo) {
  // The rows newAmpScale() would make, each made by the thread that fills it.
  if (memIndi > 0) deleteAmpScale();
  ampScale.assign(static_cast<std::size_t>(scale) * numberChannel, std::vector<double>());
  memIndi = 1;
  const int nS = nSample > 0 ? nSample : 0;
  // Block buffers per worker thread; every item writes only its own row.
  std::vector<std::vector<double>> work(threadCount());
  forChannelsAndScales(numberChannel, scale, [&](int chan, int step, int worker) {
    std::vector<double>& row = ampScale[step * numberChannel + chan];
    row.assign(nS, 0.0);
    if (chan < static_cast<int>(inten.size()))
      scalePass[step]->filtering(inten[chan].data(), row.data(), nSample, work[worker]);
  });
  std::vector<std::vector<double>>().swap(inten);
  if (echo) {
    std::fputs(smoothingLine(numberChannel).c_str(), stdout);
    std::fflush(stdout);
  }
}

std::string mScaleInten::intenFileName(const char* drn, int i, int j, int snr, double timeScale1) {
  const char* dir = drn ? drn : "";
  int len = std::snprintf(nullptr, 0, "%s/n%d/%d.%d.%d.dat", dir, j, i, snr, static_cast<int>(timeScale1));
  if (len < 0) return std::string();
  std::vector<char> buf(static_cast<std::size_t>(len) + 1);
  std::snprintf(buf.data(), buf.size(), "%s/n%d/%d.%d.%d.dat", dir, j, i, snr, static_cast<int>(timeScale1));
  return std::string(buf.data());
}

namespace {

// Doubles travel as their IEEE-754 bit patterns, least significant byte first.
void putDouble(double v, unsigned char* out) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int b = 0; b < 8; b++) out[b] = static_cast<unsigned char>(bits >> (8 * b));
}

double getDouble(const unsigned char* in) {
  std::uint64_t bits = 0;
  for (int b = 0; b < 8; b++) bits |= static_cast<std::uint64_t>(in[b]) << (8 * b);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

int mScaleInten::writeInten(int i, int j, int snr, scalePara p, int sigLength, const char* drn) {
  if (p.scale < 0 || p.scale > scale || p.scale > 10 || sigLength < 0) return -1;
  int n0 = sigLength / downRate;
  if (memIndi < 1 || ampScale.size() < static_cast<std::size_t>(p.scale) * numberChannel) return -1;
  for (int row = 0; row < p.scale * numberChannel; row++)
    if (ampScale[row].size() < static_cast<std::size_t>(n0)) return -1;
  nSample = n0;

  std::vector<unsigned char> bytes(static_cast<std::size_t>(nSample) * numberChannel * 8);
  for (int step = 0; step < p.scale; step++) {
    for (int n = 0; n < nSample; n++)
      for (int chan = 0; chan < numberChannel; chan++)
        putDouble(ampScale[step * numberChannel + chan][n],
                  &bytes[(static_cast<std::size_t>(n) * numberChannel + chan) * 8]);

    std::string name = intenFileName(drn, i, j, snr, p.timeScale1[step]);
    std::FILE* fp = std::fopen(name.c_str(), "wb");
    if (!fp) return -1;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    ok = (std::fclose(fp) == 0) && ok;
    if (!ok) {
      std::remove(name.c_str());
      return -1;
    }
  }
  return 0;
}

int mScaleInten::readInten(int i, int j, int snr, scalePara p, int sigLength, const char* drn) {
  if (p.scale < 0 || p.scale > scale || p.scale > 10 || sigLength < 0) return -1;
  int n0 = sigLength / downRate;

  // Everything is read into fresh rows first, so that a failure leaves the
  // object untouched.
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(scale) * numberChannel,
                                        std::vector<double>(n0, 0.0));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n0) * numberChannel * 8);
  for (int step = 0; step < p.scale; step++) {
    std::string name = intenFileName(drn, i, j, snr, p.timeScale1[step]);
    std::FILE* fp = std::fopen(name.c_str(), "rb");
    if (!fp) return -1;
    bool ok = std::fread(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    std::fclose(fp);
    if (!ok) return -1;
    for (int n = 0; n < n0; n++)
      for (int chan = 0; chan < numberChannel; chan++)
        rows[step * numberChannel + chan][n] =
            getDouble(&bytes[(static_cast<std::size_t>(n) * numberChannel + chan) * 8]);
  }
  nSample = n0;
  newAmpScale();
  ampScale.swap(rows);
  return 0;
}
