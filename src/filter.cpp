// FIR filters by the window method, applied by overlap-save FFT convolution
// with the filter's delay of fLength/2 samples removed.
#include "filter.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

namespace {

const double kPi = 3.141592653589793;
// Longest filter order accepted; far beyond any filter of the system, it only
// keeps absurd transition widths from overflowing the sizes.
const int kMaxLength = 1 << 22;

}  // namespace

filter::filter(double ws, double wn, double ts, int sampF, int type) {
  fs = sampF;
  beta = 0.0;
  // Length from the transition width: 3.3 / ts rounded to the nearest
  // integer (halves up), then made even so that the centre tap is a sample.
  const double x = 3.3 / ts;
  if (!(ts > 0.0) || !(x < kMaxLength)) {
    fLength = (ts > 0.0) ? kMaxLength : 2;
  } else {
    fLength = (std::fmod(x, 1.0) < 0.5) ? static_cast<int>(std::floor(x))
                                        : static_cast<int>(std::ceil(x));
    if (fLength % 2 == 1) ++fLength;
    // A transition width too wide for even one tap pair: keep a 3-tap filter.
    if (fLength < 2) fLength = 2;
  }
  // Four times the smallest power of two not below fLength.
  nOrder = static_cast<int>(std::ceil(std::log(static_cast<double>(fLength)) / 0.6931471805599453)) + 2;
  nFFT = 1 << nOrder;
  rValue.assign(nFFT, 0.0);
  iValue.assign(nFFT, 0.0);
  inputR.assign(nFFT, 0.0);
  inputI.assign(nFFT, 0.0);
  if (type == 0)
    hammingBandPass(ws, wn);
  else if (type == 1)
    hammingDiffOneBandPass(ws, wn);
  else
    hammingDiffTwoBandPass(ws, wn);
  taps.assign(rValue.begin(), rValue.begin() + fLength + 1);
  plan.init(nOrder);
  plan.transform(rValue.data(), iValue.data(), 1.0);
  // The response as the block filtering uses it: by the same transform as
  // the blocks, so in the bit-reversed order it leaves its spectra in, and
  // with the inverse transform's 1 / nFFT in it (a power of two, so the
  // scaling is exact).
  respR.assign(nFFT, 0.0);
  respI.assign(nFFT, 0.0);
  std::copy(taps.begin(), taps.end(), respR.begin());
  plan.forwardToReversed(respR.data(), respI.data());
  const double scale = 1.0 / nFFT;
  for (int n = 0; n < nFFT; ++n) {
    respR[n] *= scale;
    respI[n] *= scale;
  }
}

void filter::filtering(const double* input, double* output, int sigLength) {
  if (sigLength < 0) sigLength = 0;
  filterBlocks(sampleView::whole(input, sigLength), 0, sigLength, output, inputR.data(),
               inputI.data());
}

void filter::filtering(const double* input, double* output, int sigLength,
                       std::vector<double>& work) const {
  if (sigLength < 0) sigLength = 0;
  filterRange(sampleView::whole(input, sigLength), 0, sigLength, output, work);
}

// Block m yields the outputs (m hop - fLength / 2) .. ((m + 1) hop - fLength / 2) - 1
// and reads the inputs m hop - fLength .. m hop - fLength + nFFT - 1. The
// blocks are transformed in pairs 2j, 2j + 1, so an output needs the inputs
// of both blocks of its pair.
void filter::rangeNeeds(long long tFrom, long long tTo, long long* inFirst,
                        long long* inEnd) const {
  const long long hop = nFFT - fLength, half = fLength / 2;
  if (tTo <= tFrom) {
    *inFirst = *inEnd = tFrom;
    return;
  }
  const long long pFrom = (tFrom + half) / hop / 2, pTo = (tTo - 1 + half) / hop / 2;
  *inFirst = 2 * pFrom * hop - fLength;
  *inEnd = (2 * pTo + 1) * hop - fLength + nFFT;
}

void filter::filterRange(const sampleView& input, long long tFrom, long long tTo, double* output,
                         std::vector<double>& work) const {
  if (work.size() < 2 * static_cast<std::size_t>(nFFT)) work.resize(2 * static_cast<std::size_t>(nFFT));
  filterBlocks(input, tFrom, tTo, output, work.data(), work.data() + nFFT);
}

namespace {

// x[0..n-1] = samples first..first+n-1 of input, zero outside the signal.
void loadBlock(const sampleView& input, long long first, int n, double* x) {
  const long long a = std::max(first, 0LL), b = std::min(first + n, input.length);
  if (a >= b) {
    std::fill(x, x + n, 0.0);
    return;
  }
  assert(input.holds(a, b));
  std::fill(x, x + (a - first), 0.0);
  std::copy(input.at(a), input.at(a) + (b - a), x + (a - first));
  std::fill(x + (b - first), x + n, 0.0);
}

// The spectrum of a pair of blocks times the filter's response, bin by bin.
void applyResponse(double* __restrict__ xr, double* __restrict__ xi, const double* __restrict__ hr,
                   const double* __restrict__ hi, int n) {
  for (int k = 0; k < n; ++k) {
    const double re = xr[k] * hr[k] - xi[k] * hi[k];
    const double im = xr[k] * hi[k] + xi[k] * hr[k];
    xr[k] = re;
    xi[k] = im;
  }
}

}  // namespace

void filter::filterBlocks(const sampleView& input, long long tFrom, long long tTo, double* output,
                          double* xr, double* xi) const {
  if (tFrom < 0) tFrom = 0;
  if (tTo > input.length) tTo = input.length;
  if (tTo <= tFrom) return;
  const std::int64_t hop = nFFT - fLength;
  const int half = fLength / 2;
  // The taps are real, so the filtered transform of a + j b is (h * a) + j (h * b):
  // one complex transform filters two blocks, block 2j in the real part and
  // block 2j + 1 in the imaginary part. The pairs are fixed by the block
  // index, whatever range is asked for, so every output sample is computed
  // in the same way by every call.
  const std::int64_t pFrom = (tFrom + half) / hop / 2, pTo = (tTo - 1 + half) / hop / 2;
  for (std::int64_t p = pFrom; p <= pTo; ++p) {
    const std::int64_t m = 2 * p;
    loadBlock(input, m * hop - fLength, nFFT, xr);
    loadBlock(input, (m + 1) * hop - fLength, nFFT, xi);
    // Natural order in, bit-reversed spectrum out, the response stored in
    // that order (and scaled by 1 / nFFT), and the inverse back to natural
    // order: no reordering anywhere.
    plan.forwardToReversed(xr, xi);
    applyResponse(xr, xi, respR.data(), respI.data(), nFFT);
    plan.inverseFromReversed(xr, xi);
    // The first fLength outputs of a block are wrapped around; the rest are
    // the linear convolution, shifted back by the filter's delay: block m
    // gives outputs m hop - half .. m hop - half + hop - 1 from its values
    // fLength .. nFFT - 1.
    for (int b = 0; b < 2; ++b) {
      const std::int64_t start = (m + b) * hop - half;
      const std::int64_t lo = std::max<std::int64_t>(start, tFrom);
      const std::int64_t hi = std::min<std::int64_t>(start + hop, tTo);
      if (lo >= hi) continue;
      const double* y = (b == 0 ? xr : xi) + fLength;
      std::copy(y + (lo - start), y + (hi - start), output + (lo - tFrom));
    }
  }
}

void filter::hammingBandPass(double wc, double wn) {
  const double a = kPi * wc;
  for (int tim = 0; tim <= fLength; ++tim) {
    const double tau = tim - fLength / 2;
    const double u = 2.0 * tim / fLength - 1.0;
    double tap = sinc(tau, wn) * hamming(u);
    // Modulating the low-pass prototype moves its pass band to wc.
    if (wc > 0.0) tap *= 2.0 * std::cos(a * tau);
    rValue[tim] = tap;
  }
}

void filter::hammingDiffOneBandPass(double wc, double wn) {
  const double a = kPi * wc;
  const double k = 2.0 / fLength;  // du / dtau
  for (int tim = 0; tim <= fLength; ++tim) {
    const double tau = tim - fLength / 2;
    const double u = 2.0 * tim / fLength - 1.0;
    const double s = sinc(tau, wn), s1 = sincDiffOne(tau, wn);
    const double h = hamming(u), h1 = hammingDiffOne(u);
    const double g1 = s1 * h + s * h1 * k;
    double tap;
    if (wc > 0.0)
      tap = 2.0 * std::cos(a * tau) * g1 - 2.0 * a * std::sin(a * tau) * s * h;
    else
      tap = g1;
    rValue[tim] = tap * fs;  // per second
  }
}

void filter::hammingDiffTwoBandPass(double wc, double wn) {
  const double a = kPi * wc;
  const double k = 2.0 / fLength;
  const double fs2 = static_cast<double>(static_cast<std::int64_t>(fs) * fs);
  for (int tim = 0; tim <= fLength; ++tim) {
    const double tau = tim - fLength / 2;
    const double u = 2.0 * tim / fLength - 1.0;
    const double s = sinc(tau, wn), s1 = sincDiffOne(tau, wn), s2 = sincDiffTwo(tau, wn);
    const double h = hamming(u), h1 = hammingDiffOne(u), h2 = hammingDiffTwo(u);
    const double g2 = s * h2 * k * k + s1 * 2.0 * h1 * k + s2 * h;
    double tap;
    if (wc > 0.0)
      tap = 2.0 * std::cos(a * tau) * g2 - 4.0 * a * std::sin(a * tau) * (s1 * h + h1 * k * s) -
            2.0 * a * a * std::cos(a * tau) * s * h;
    else
      tap = g2;
    rValue[tim] = tap * fs2;  // per second squared
  }
}

void filter::kaiserPara(double delta, double transBw) {
  const double A = -20.0 * std::log10(delta);
  if (A <= 21.0)
    beta = 0.0;
  else if (A <= 50.0)
    beta = 0.5842 * std::pow(A - 21.0, 0.4) + 0.07889 * (A - 21.0);
  else
    beta = 0.1102 * (A - 8.7);
  const double L = (A - 7.95) / 14.36 / transBw;
  const double whole = std::trunc(L);
  fLength = static_cast<int>(whole) + ((L - whole < 0.5) ? 1 : 2);
  if (fLength % 2 == 1) ++fLength;
}

void filter::kaiserLowPass(double wn) {
  if (static_cast<int>(rValue.size()) <= fLength) rValue.resize(fLength + 1, 0.0);
  const double i0Beta = bessi0(beta);
  double total = 0.0;
  for (int tim = 0; tim <= fLength; ++tim) {
    const double u = 2.0 * tim / fLength - 1.0;
    const double tau = tim - fLength / 2;
    double tap = bessi0(beta * std::sqrt(std::fmax(0.0, 1.0 - u * u))) / i0Beta;
    tap *= (tim == fLength / 2) ? wn : std::sin(kPi * wn * tau) / kPi / tau;
    rValue[tim] = tap;
    total += tap;
  }
  // Unit gain at 0 Hz.
  for (int tim = 0; tim <= fLength; ++tim) rValue[tim] /= total;
}

void filter::diffKaiserLowPass(double wn) {
  if (static_cast<int>(rValue.size()) <= fLength) rValue.resize(fLength + 1, 0.0);
  const int c = fLength / 2;
  const double i0Beta = bessi0(beta);
  double total = 0.0;
  for (int t = -c; t <= c; ++t) {
    const double tau = t;
    const double x = std::sqrt(std::fmax(0.0, 1.0 - tau * tau / (static_cast<double>(c) * c)));
    const double w = bessi0(beta * x) / i0Beta;
    const double w1 = (x == 0.0) ? 0.0
                                 : (beta / i0Beta) * (-tau / (static_cast<double>(c) * c)) *
                                       bessi1(beta * x) / x;
    const double s = sinc(tau, wn), s1 = sincDiffOne(tau, wn);
    rValue[t + c] = s * w1 + w * s1;
    total += w * s;
  }
  for (int t = -c; t <= c; ++t) rValue[t + c] /= total;
}
