// Correlogram features: per-unit normalised autocorrelations of the gammatone
// responses and their envelopes by FFT, zero-crossing measures, and the
// cross-channel correlation of neighbouring autocorrelations.
#include "feature.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

// Smallest power-of-two order whose length is not below n.
int orderFor(int n) {
  return static_cast<int>(std::ceil(std::log(static_cast<double>(n)) / 0.6931471805599453));
}

}  // namespace

feature::feature(featurePara x) {
  fs = x.gtP.sf;
  numberChannel = x.gtP.nChan > 0 ? x.gtP.nChan : 0;
  min_delay = fs / 500;
  max_delay = 3 * fs / 200;
  // Envelope band-pass: half-amplitude points at bP1 and bP2, full gain from
  // bP1 + bPTs to bP2 - bPTs.
  bandPass.reset(new filter((x.bP1 + x.bP2) / fs, (x.bP2 - x.bP1) / fs, 2 * x.bPTs / fs, fs, 0));
  memIndiEv.assign(numberChannel, 0);
  memIndiACF = 0;
  envelope.resize(numberChannel);
  sigLength = 0;
  numFrame = 0;
  window = fs / 50;
  acfOrder = orderFor(window + max_delay);
  acfLen = 1 << acfOrder;
  plan.init(acfOrder);
  data.sum.assign(max_delay, 0.0);
  data.sumS.assign(max_delay, 0.0);
  data.inputXR.assign(acfLen, 0.0);
  data.inputXI.assign(acfLen, 0.0);
  data.inputXWR.assign(acfLen, 0.0);
  data.inputXWI.assign(acfLen, 0.0);
}

feature::~feature() { deleteFeature(); }

void feature::newFeature() {
  // Formed in 64 bits: sigLength x 100 overflows an int past 18 minutes.
  numFrame = static_cast<int>(static_cast<std::int64_t>(sigLength) * 100 / fs);
  window = fs / 50;
  const int order = orderFor(window + max_delay);
  if (order != acfOrder || plan.order() != order) {
    acfOrder = order;
    acfLen = 1 << acfOrder;
    plan.init(acfOrder);
    data.inputXR.assign(acfLen, 0.0);
    data.inputXI.assign(acfLen, 0.0);
    data.inputXWR.assign(acfLen, 0.0);
    data.inputXWI.assign(acfLen, 0.0);
  }
  for (int chan = 0; chan < numberChannel; ++chan) {
    envelope[chan].assign(static_cast<std::size_t>(sigLength), 0.0);
    memIndiEv[chan] = 1;
  }
  acfFeature blank;
  blank.acf.assign(numberChannel, std::vector<double>(max_delay, 0.0));
  blank.acfEv.assign(numberChannel, std::vector<double>(max_delay, 0.0));
  blank.cross.assign(numberChannel, 0.0);
  blank.crossEv.assign(numberChannel, 0.0);
  blank.zc.assign(numberChannel, 0.0);
  blank.zcEv.assign(numberChannel, 0.0);
  corrLgm.assign(static_cast<std::size_t>(numFrame), blank);
  memIndiACF = 1;
}

void feature::deleteFeature() {
  for (int chan = 0; chan < numberChannel; ++chan) {
    if (memIndiEv[chan] > 0) {
      std::vector<double>().swap(envelope[chan]);
      memIndiEv[chan] = 0;
    }
  }
  if (memIndiACF >= 1) {
    std::vector<acfFeature>().swap(corrLgm);
    memIndiACF = 0;
  }
}

void feature::computeFeature(const gammaToneFilterBank* AudiPery, int sLen, int echo) {
  sigLength = sLen > 0 ? sLen : 0;
  deleteFeature();
  newFeature();
  std::vector<double> rectified(static_cast<std::size_t>(sigLength));

  if (echo) {
    std::printf("Computing Envelope");
    std::fflush(stdout);
  }
  for (int chan = 0; chan < numberChannel; ++chan) {
    if (echo && chan % 16 == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    const std::vector<double>& resp = AudiPery->response[chan];
    assert(static_cast<int>(resp.size()) >= sigLength);
    // Half-wave rectification, then the 50-450 Hz band of it.
    for (int n = 0; n < sigLength; ++n) rectified[n] = resp[n] > 0.0 ? resp[n] : 0.0;
    bandPass->filtering(rectified.data(), envelope[chan].data(), sigLength);
  }
  std::vector<double>().swap(rectified);

  if (echo) {
    std::printf("\nAuto-correlation");
    std::fflush(stdout);
  }
  for (int chan = 0; chan < numberChannel; ++chan) {
    if (echo && chan % 16 == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    const double* resp = AudiPery->response[chan].data();
    for (int n = 0; n < numFrame; ++n) {
      acfFeature& rec = corrLgm[n];
      fftACF(envelope[chan].data(), n);
      std::copy(data.inputXR.begin(), data.inputXR.begin() + max_delay, rec.acfEv[chan].begin());
      rec.zcEv[chan] = zeroCross(data.inputXR.data(), max_delay);
      fftACF(resp, n);
      std::copy(data.inputXR.begin(), data.inputXR.begin() + max_delay, rec.acf[chan].begin());
      rec.zc[chan] = zeroCross(data.inputXR.data(), max_delay);
    }
  }
  clearDigitalSilence();
  for (int n = 0; n < numFrame; ++n) computeCross(n);

  // The envelopes are needed only for the autocorrelations above.
  for (int chan = 0; chan < numberChannel; ++chan) {
    std::vector<double>().swap(envelope[chan]);
    memIndiEv[chan] = 0;
  }
  if (echo) {
    std::printf("\n");
    std::fflush(stdout);
  }
}

void feature::fftACF(const double* response, int frame) {
  const int W = window, D = max_delay, N = acfLen;
  double* xr = data.inputXR.data();
  double* xi = data.inputXI.data();
  double* wr = data.inputXWR.data();
  double* wi = data.inputXWI.data();
  double* sumS = data.sumS.data();
  const int* rev = plan.reversedTable();
  for (int n = 0; n < N; ++n) xr[n] = xi[n] = wr[n] = wi[n] = 0.0;

  // The segment runs backwards in time from the window's last sample T:
  // x[step] = s(T - step); its first W samples are the window, the rest the
  // lag extension. Samples outside the signal stay 0. Each sample is stored
  // straight at its bit-reversed place, where the transform would move it.
  const std::int64_t T = (static_cast<std::int64_t>(frame) + 2) * W / 2 - 1;
  const std::int64_t firstStep = std::max<std::int64_t>(0, T - (sigLength - 1));
  const std::int64_t lastStep = std::min<std::int64_t>(W + D - 1, T);
  for (std::int64_t step = firstStep; step <= lastStep; ++step) {
    const double v = response[T - step];
    xr[rev[step]] = v;
    if (step < W) wr[rev[step]] = v;
  }

  // Mean square of the window delayed by k samples, updated one sample in and
  // one out per lag; rounding may not drive it below 0.
  data.sum[0] = 0.0;
  double e0 = 0.0;
  for (int step = 0; step < W; ++step) e0 += xr[rev[step]] * xr[rev[step]];
  sumS[0] = e0 / W;
  for (int k = 1; k < D; ++k) {
    const double a = xr[rev[W + k - 1]], b = xr[rev[k - 1]];
    sumS[k] = sumS[k - 1] + (a - b) * (a + b) / W;
    if (sumS[k] < 0.0) sumS[k] = 0.0;
  }

  const double E0 = sumS[0];
  // A silent window (also one whose squares underflow) has a zero normaliser
  // at every lag; its autocorrelation is 0 rather than 0 / 0.
  if (E0 == 0.0) {
    for (int lag = 0; lag < D; ++lag) xr[lag] = 0.0;
    return;
  }

  plan.butterflies(xr, xi, 1.0);
  plan.butterflies(wr, wi, 1.0);
  // Cross spectrum X conj(Xw): the correlation of the segment with the
  // window. Each product is stored at its bit-reversed place, ready for the
  // inverse transform.
  for (int n = 0; n < N; ++n) {
    const int m = rev[n];
    if (m < n) continue;
    const double re = xr[n] * wr[n] + xi[n] * wi[n];
    const double im = xi[n] * wr[n] - xr[n] * wi[n];
    if (m == n) {
      xr[n] = re;
      xi[n] = im;
    } else {
      const double reM = xr[m] * wr[m] + xi[m] * wi[m];
      const double imM = xi[m] * wr[m] - xr[m] * wi[m];
      xr[n] = reM;
      xi[n] = imM;
      xr[m] = re;
      xi[m] = im;
    }
  }
  // N >= W + D, so lags below D do not wrap around.
  plan.butterflies(xr, xi, -1.0);

  const double scale = static_cast<double>(static_cast<std::int64_t>(N) * W);
  for (int lag = 0; lag < D; ++lag) {
    const double r = xr[lag] / scale;
    const double radicand = E0 * sumS[lag] + 0.00001 * E0;
    // Normalised autocorrelation times the window energy E0; a radicand that
    // underflows to 0 (subnormal E0) counts as silence too.
    xr[lag] = (radicand > 0.0) ? r / (std::sqrt(radicand) / E0) : 0.0;
  }
}

void feature::clearDigitalSilence() {
  // A unit whose energy lies 250 dB or more below the loudest unit of the
  // recording holds no signal, only the rounding noise of the transforms:
  // ratios far outside [-1, 1] and even negative energies. Such a unit is
  // taken as silent, the same as one with no energy at all. The response and
  // the envelope are judged each against their own loudest unit.
  const double relativeFloor = 1e-25;
  const std::vector<double> zeros(static_cast<std::size_t>(max_delay), 0.0);
  const double zcSilent = zeroCross(zeros.data(), max_delay);
  auto clear = [&](std::vector<std::vector<double>> acfFeature::*acfOf,
                   std::vector<double> acfFeature::*zcOf) {
    double loudest = 0.0;
    for (const acfFeature& rec : corrLgm)
      for (int chan = 0; chan < numberChannel; ++chan)
        loudest = std::max(loudest, (rec.*acfOf)[chan][0]);
    const double floor = relativeFloor * loudest;
    for (acfFeature& rec : corrLgm)
      for (int chan = 0; chan < numberChannel; ++chan) {
        std::vector<double>& a = (rec.*acfOf)[chan];
        if (a[0] > floor) continue;
        std::fill(a.begin(), a.end(), 0.0);
        (rec.*zcOf)[chan] = zcSilent;
      }
  };
  clear(&acfFeature::acf, &acfFeature::zc);
  clear(&acfFeature::acfEv, &acfFeature::zcEv);
}

void feature::computeCross(int n) {
  acfFeature& rec = corrLgm[n];
  const int L = max_delay;
  auto correlate = [L](const std::vector<double>& a, const std::vector<double>& b) {
    double sa = 0.0, sb = 0.0, sab = 0.0, saa = 0.0, sbb = 0.0;
    for (int l = 0; l < L; ++l) {
      sa += a[l];
      sb += b[l];
      sab += a[l] * b[l];
      saa += a[l] * a[l];
      sbb += b[l] * b[l];
    }
    const double m1 = sa / L, m2 = sb / L;
    // Only the means are divided by L, not the sums of products.
    return (sab - m1 * m2) / std::sqrt((sbb - m2 * m2) * (saa - m1 * m1) + 1e-100);
  };
  for (int chan = 0; chan + 1 < numberChannel; ++chan) {
    rec.cross[chan] = correlate(rec.acf[chan], rec.acf[chan + 1]);
    rec.crossEv[chan] = correlate(rec.acfEv[chan], rec.acfEv[chan + 1]);
  }
  if (numberChannel > 0) {
    rec.cross[numberChannel - 1] = 0.0;
    rec.crossEv[numberChannel - 1] = 0.0;
  }
}
