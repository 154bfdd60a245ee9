// Mask-weighted resynthesis through the gammatone filterbank.
#include "resynth.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

const int frameShift = 200;  // samples per frame (10 ms at 20 kHz)
const int frameLength = 400;  // samples per window (20 ms)

}  // namespace

void zeroPhaseChannel(gammaToneFilter& gf, const std::vector<double>& signal,
                      std::vector<double>& out) {
  const int n = static_cast<int>(signal.size());
  out.assign(signal.size(), 0.0);
  if (n == 0) return;
  std::vector<double> pass(signal.size());
  gf.filtering(signal.data(), n, pass.data());
  std::reverse(pass.begin(), pass.end());
  // The filter advances its output by its group delay; in reversed time the
  // second pass advances by the same amount, so the two shifts cancel.
  gf.filtering(pass.data(), n, out.data());
  std::reverse(out.begin(), out.end());
}

std::vector<double> resynthesize(const std::vector<double>& signal,
                                 const std::vector<std::vector<double>>& mask,
                                 gammaTonePara gtP) {
  const std::int64_t n = static_cast<std::int64_t>(signal.size());
  std::vector<double> result(signal.size(), 0.0);
  if (n == 0 || mask.empty()) return result;

  // Raised cosine of 400 samples; shifted copies 200 samples apart sum to 1.
  std::vector<double> win(frameLength);
  for (int m = 0; m < frameLength; m++)
    win[m] = 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * m / frameLength);

  // Frames whose window starts inside the signal.
  const std::int64_t frames =
      std::min<std::int64_t>(static_cast<std::int64_t>(mask.size()), (n + frameShift - 1) / frameShift);

  gammaToneFilterBank bank(gtP);
  std::vector<double> channel;
  std::vector<double> weight(signal.size());
  for (int chan = 0; chan < bank.numberChannel; chan++) {
    // Per-sample weight of this channel; skip channels the mask never selects.
    std::fill(weight.begin(), weight.end(), 0.0);
    bool used = false;
    for (std::int64_t f = 0; f < frames; f++) {
      const std::vector<double>& row = mask[f];
      double m = chan < static_cast<int>(row.size()) ? row[chan] : 0.0;
      if (m == 0.0) continue;
      used = true;
      std::int64_t start = f * frameShift;
      std::int64_t end = std::min<std::int64_t>(start + frameLength, n);
      for (std::int64_t k = start; k < end; k++) weight[k] += m * win[k - start];
    }
    if (!used) continue;
    zeroPhaseChannel(*bank.gf[chan], signal, channel);
    for (std::int64_t k = 0; k < n; k++) result[k] += weight[k] * channel[k];
  }
  return result;
}
