// evalUtil: the measures the evaluation tools share: a pitch within a
// relative tolerance of the truth, and the SNR of an estimate against its
// reference signal.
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

#endif  // VELMOR_TOOLS_EVALUTIL_H
