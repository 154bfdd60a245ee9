// FIR filters by the window method, applied by overlap-save FFT convolution
// with the filter's delay of fLength/2 samples removed.
#include "filter.h"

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
  productR.assign(nFFT, 0.0);
  productI.assign(nFFT, 0.0);
  if (type == 0)
    hammingBandPass(ws, wn);
  else if (type == 1)
    hammingDiffOneBandPass(ws, wn);
  else
    hammingDiffTwoBandPass(ws, wn);
  taps.assign(rValue.begin(), rValue.begin() + fLength + 1);
  plan.init(nOrder);
  plan.transform(rValue.data(), iValue.data(), 1.0);
}

void filter::filtering(const double* input, double* output, int sigLength) {
  if (sigLength < 0) sigLength = 0;
  filterBlocks(sampleView::whole(input, sigLength), 0, sigLength, output, inputR.data(),
               inputI.data(), productR.data(), productI.data());
}

void filter::filtering(const double* input, double* output, int sigLength,
                       std::vector<double>& work) const {
  if (sigLength < 0) sigLength = 0;
  filterRange(sampleView::whole(input, sigLength), 0, sigLength, output, work);
}

// Block m yields the outputs (m hop - fLength / 2) .. ((m + 1) hop - fLength / 2) - 1
// and reads the inputs m hop - fLength .. m hop - fLength + nFFT - 1.
void filter::rangeNeeds(long long tFrom, long long tTo, long long* inFirst,
                        long long* inEnd) const {
  const long long hop = nFFT - fLength, half = fLength / 2;
  if (tTo <= tFrom) {
    *inFirst = *inEnd = tFrom;
    return;
  }
  const long long mFrom = (tFrom + half) / hop, mTo = (tTo - 1 + half) / hop;
  *inFirst = mFrom * hop - fLength;
  *inEnd = mTo * hop - fLength + nFFT;
}

long long filter::blockOutputEnd(long long t) const {
  const long long hop = nFFT - fLength, half = fLength / 2;
  return ((t + half) / hop + 1) * hop - half;
}

void filter::filterRange(const sampleView& input, long long tFrom, long long tTo, double* output,
                         std::vector<double>& work) const {
  const std::size_t n = static_cast<std::size_t>(nFFT);
  // The four block buffers start on a 64-byte boundary (a cache line, and
  // the width of a 512-bit register), so that the transforms' vector loads
  // and stores never straddle two lines; the values are the same wherever
  // the buffers lie.
  if (work.size() < 4 * n + 8) work.resize(4 * n + 8);
  const std::size_t skew = reinterpret_cast<std::uintptr_t>(work.data()) % 64 / sizeof(double);
  double* const w = work.data() + (8 - skew) % 8;
  filterBlocks(input, tFrom, tTo, output, w, w + n, w + 2 * n, w + 3 * n);
}

void filter::filterBlocks(const sampleView& input, long long tFrom, long long tTo, double* output,
                          double* xr, double* xi, double* yr, double* yi) const {
  if (tFrom < 0) tFrom = 0;
  if (tTo > input.length) tTo = input.length;
  if (tTo <= tFrom) return;
  const std::int64_t hop = nFFT - fLength;
  const int shift = (3 * fLength) / 2;
  const double* hr = rValue.data();
  const double* hi = iValue.data();
  // Each block is transformed on its own, and the blocks are the same
  // whatever range is asked for, so every output sample is computed in the
  // same way by every call.
  const std::int64_t mFrom = (tFrom + fLength / 2) / hop, mTo = (tTo - 1 + fLength / 2) / hop;
  for (std::int64_t m = mFrom; m <= mTo; ++m) {
    // Block input: samples m hop - fLength .. m hop - fLength + nFFT - 1,
    // zero outside the signal (gathered in yr when the block reaches past
    // the signal's ends), imaginary parts 0.
    const std::int64_t first = m * hop - fLength;
    const double* x = yr;
    if (input.holds(first, first + nFFT)) {
      x = input.at(first);
    } else {
      for (int n = 0; n < nFFT; ++n) yr[n] = input(first + n);
    }
    plan.transformInto(x, nullptr, xr, xi, 1.0);
    // The spectrum times the response, bin by bin.
    for (int n = 0; n < nFFT; ++n) {
      const double re = xr[n] * hr[n] - xi[n] * hi[n];
      const double im = xr[n] * hi[n] + xi[n] * hr[n];
      xr[n] = re;
      xi[n] = im;
    }
    plan.transformInto(xr, xi, yr, yi, -1.0);
    // The first fLength outputs of a block are wrapped around; the rest are
    // the linear convolution, shifted back by the filter's delay.
    for (int n = fLength; n < nFFT; ++n) {
      const std::int64_t t = m * hop + n - shift;
      if (t >= tFrom && t < tTo) output[t - tFrom] = yr[n] / nFFT;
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
