// evalUtil: the measures the evaluation tools share: a pitch within a
// relative tolerance of the truth, the SNR of an estimate against its
// reference signal, and the scale-invariant SDR of an estimate against a
// clean source.
#ifndef VELMOR_TOOLS_EVALUTIL_H
#define VELMOR_TOOLS_EVALUTIL_H

#include <cmath>
#include <cstddef>
#include <vector>

// Whether pitch p (of any unit) lies within tol x ref of ref; 0 (no pitch)
// is within nothing.
inline bool within(double p, double ref, double tol) {
  return p > 0 && ref > 0 && std::fabs(p - ref) <= tol * ref;
}

// 10 log10 of the reference's energy over the energy of est - ref, in dB: 0
// for a silent reference, 99 for an exact estimate.
inline double snr(const std::vector<double>& ref, const std::vector<double>& est) {
  double s = 0, e = 0;
  for (std::size_t i = 0; i < ref.size(); i++) {
    s += ref[i] * ref[i];
    e += (ref[i] - est[i]) * (ref[i] - est[i]);
  }
  if (s == 0) return 0;
  if (e == 0) return 99;
  return 10 * std::log10(s / e);
}

// Scale-invariant signal-to-distortion ratio of est against the clean source
// ref, in dB: both lose their mean, ref is scaled to the projection of est on
// it, and the result is 10 log10 of that target's energy over the energy of
// what remains of est. Bounded to [-99, 99]: -99 for a silent or orthogonal
// estimate, 99 for an exact (scaled) copy; 0 for a silent source. The
// shorter length of the two is compared.
inline double siSdr(const std::vector<double>& ref, const std::vector<double>& est) {
  const std::size_t n = ref.size() < est.size() ? ref.size() : est.size();
  if (n == 0) return 0;
  double mr = 0, me = 0;
  for (std::size_t i = 0; i < n; i++) mr += ref[i], me += est[i];
  mr /= static_cast<double>(n);
  me /= static_cast<double>(n);
  double rr = 0, re = 0;
  for (std::size_t i = 0; i < n; i++) {
    rr += (ref[i] - mr) * (ref[i] - mr);
    re += (ref[i] - mr) * (est[i] - me);
  }
  if (rr == 0) return 0;
  const double a = re / rr;
  double t = 0, e = 0;
  for (std::size_t i = 0; i < n; i++) {
    const double target = a * (ref[i] - mr), rest = (est[i] - me) - target;
    t += target * target;
    e += rest * rest;
  }
  if (t == 0) return -99;
  if (e == 0) return 99;
  const double v = 10 * std::log10(t / e);
  return v > 99 ? 99 : (v < -99 ? -99 : v);
}

#endif  // VELMOR_TOOLS_EVALUTIL_H
