// Stretch-wise mask-weighted resynthesis.
#include "resynthesis.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "audioFile.h"
#include "parallel.h"
#include "pipeline.h"
#include "resynth.h"
#include "separation.h"

namespace {

double measureBankGain() {
  // The summed response of every channel to an impulse in the middle of a
  // buffer long enough for the lowest channel to die away. The channels'
  // responses are made side by side and summed in channel order, and the
  // probes' sums too, added in probe order: the value of one after the other.
  const int n = 16384, mid = n / 2;
  std::vector<double> impulse(n, 0.0), sum(n, 0.0);
  impulse[mid] = 1.0;
  gammaToneFilterBank bank(gammaToneConfig());
  std::vector<std::vector<double>> one(static_cast<size_t>(bank.numberChannel));
  parallelFor(0, bank.numberChannel, [&](int c, int) {
    bank.gf[c]->initFilter();
    zeroPhaseChannel(*bank.gf[c], impulse, one[c]);
  });
  for (int c = 0; c < bank.numberChannel; c++)
    for (int k = 0; k < n; k++) sum[k] += one[c][k];
  // Zero phase: the response is symmetric, its transform real.
  const int probes = 200;
  std::vector<double> h(probes, 0.0);
  parallelFor(0, probes, [&](int p, int) {
    const double hz = 100.0 * std::pow(70.0, p / (probes - 1.0));
    const double w = 2 * 3.141592653589793 * hz / bank.sf;
    double v = 0;
    for (int k = 0; k < n; k++) v += sum[k] * std::cos(w * (k - mid));
    h[p] = v;
  });
  double g = 0;
  for (int p = 0; p < probes; p++) g += h[p];
  return g / probes;
}

}  // namespace

double bankGain() {
  // Measured on the first call and then kept, since the measurement filters a long buffer through
  // the whole bank.
  static const double gain = measureBankGain();
  return gain;
}

void zeroPhaseGroup(gammaToneFilterBank& bank, const int* chans, int count,
                    const std::vector<double>& x, std::vector<double>* out,
                    std::vector<double>* pass) {
  const int n = static_cast<int>(x.size());
  gammaToneFilter* g[4] = {};
  double* p[4] = {};
  double* o[4] = {};
  const double* in[4] = {};
  for (int l = 0; l < count; l++) {
    g[l] = bank.gf[chans[l]].get();
    // Every sample of both is written below.
    pass[l].resize(x.size());
    out[l].resize(x.size());
    p[l] = pass[l].data();
    o[l] = out[l].data();
    in[l] = p[l];
  }
  if (n == 0) return;
  for (int l = 0; l < count; l++) g[l]->streamStart(x.data(), n);
  gammaToneFilter::streamGroup(g, count, x.data(), n, 0, n, p);
  for (int l = 0; l < count; l++) {
    std::reverse(pass[l].begin(), pass[l].end());
    // The filter advances its output by its group delay; in reversed time
    // the second pass advances by the same amount, so the two shifts cancel.
    g[l]->streamStart(pass[l].data(), n);
  }
  gammaToneFilter::streamGroupEach(g, count, in, n, 0, n, o);
  for (int l = 0; l < count; l++) std::reverse(out[l].begin(), out[l].end());
}

void resynthesizeStretches(const std::vector<double>& signal, int frames, int outputs,
                           const std::function<double(int, int, int)>& weight,
                           const std::function<void(std::int64_t, const std::vector<std::vector<double>>&)>& sink,
                           int stretchSamples, int marginSamples) {
  const int step = 200, window = 400;
  const std::int64_t N = static_cast<std::int64_t>(signal.size());
  std::vector<double> win(window);
  for (int m = 0; m < window; m++) win[m] = 0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * m / window);
  gammaToneFilterBank bank(gammaToneConfig());
  const double unity = 1.0 / bankGain();
  std::vector<std::vector<double>> out(outputs);
  std::vector<double> x;
  // The channels are filtered a batch at a time, four side by side on each
  // thread (at most four threads: each group holds eight responses of the
  // stretch), and their weighted responses added in pieces of the stretch
  // side by side: each output sample still adds its channels in ascending
  // order and, in a channel, its frames in order, so the sums are those of
  // one channel after the other, whatever the number of threads.
  const int threads = std::max(1, threadCount());
  const int groups = std::min(threads, 4), batch = 4 * groups;
  std::vector<std::vector<double>> channel(static_cast<size_t>(batch)), pass(static_cast<size_t>(batch));
  std::vector<int> used;
  for (std::int64_t a = 0; a < N; a += stretchSamples) {
    const std::int64_t b = std::min(N, a + stretchSamples);
    const std::int64_t xa = std::max<std::int64_t>(0, a - marginSamples),
                       xb = std::min(N, b + marginSamples);
    x.assign(signal.begin() + xa, signal.begin() + xb);
    for (auto& o : out) o.assign(static_cast<size_t>(b - a), 0.0);
    // Frames whose window meets a..b-1; frame -1 stands for the half window
    // before the first frame and takes the first frame's weights.
    const int f0 = static_cast<int>(std::max<std::int64_t>(-1, (a - window + 1 + step * 4) / step - 4));
    const int f1 = static_cast<int>(std::min<std::int64_t>(frames - 1, (b - 1) / step));
    used.clear();
    for (int chan = 0; chan < bank.numberChannel; chan++) {
      bool any = false;
      for (int f = f0; f <= f1 && !any; f++)
        for (int s = 0; s < outputs && !any; s++) any = weight(s, std::max(f, 0), chan) != 0.0;
      if (any) used.push_back(chan);
    }
    const int pieces = static_cast<int>(std::min<std::int64_t>(threads, b - a));
    for (size_t first = 0; first < used.size(); first += static_cast<size_t>(batch)) {
      const int count = static_cast<int>(std::min(used.size() - first, static_cast<size_t>(batch)));
      parallelFor(0, (count + 3) / 4, [&](int q, int) {
        const int lanes = std::min(4, count - 4 * q);
        zeroPhaseGroup(bank, used.data() + first + 4 * q, lanes, x, channel.data() + 4 * q,
                       pass.data() + 4 * q);
      });
      parallelFor(0, pieces, [&](int p, int) {
        const std::int64_t pa = a + (b - a) * p / pieces, pb = a + (b - a) * (p + 1) / pieces;
        for (int i = 0; i < count; i++) {
          const int chan = used[first + static_cast<size_t>(i)];
          const double* ch = channel[static_cast<size_t>(i)].data() - xa;
          for (int f = f0; f <= f1; f++) {
            const std::int64_t start = static_cast<std::int64_t>(f) * step;
            const std::int64_t k0 = std::max(pa, start), k1 = std::min(pb, start + window);
            if (k0 >= k1) continue;
            for (int s = 0; s < outputs; s++) {
              const double m = weight(s, std::max(f, 0), chan);
              if (m == 0.0) continue;
              double* o = out[s].data() - a;
              for (std::int64_t k = k0; k < k1; k++) o[k] += m * win[k - start] * ch[k];
            }
          }
        }
      });
    }
    for (auto& o : out)
      for (double& v : o) v *= unity;
    sink(a, out);
  }
}

void streamPieces(const separation& sep, const std::vector<double>& signal, double rate,
                  std::int64_t total, bool withAll,
                  const std::function<void(std::int64_t, const std::vector<std::vector<float>>&)>& piece,
                  const std::function<void(double)>& progress) {
  const int S = sep.numStreams, F = sep.numFrame, outputs = S + (withAll ? 1 : 0);
  if (outputs == 0 || total <= 0) return;
  std::vector<std::uint8_t> holders(static_cast<size_t>(F) * unitChannels, 0);
  for (const auto& m : sep.streamMask)
    for (size_t i = 0; i < m.size(); i++) holders[i] += m[i];
  auto weight = [&](int s, int f, int c) -> double {
    if (s == S) return 1.0;
    const size_t i = static_cast<size_t>(f) * unitChannels + c;
    return sep.streamMask[s][i] ? 1.0 / holders[i] : 0.0;
  };
  std::vector<std::unique_ptr<resampler>> back;
  for (int s = 0; s < outputs; s++) back.emplace_back(new resampler(analysisRate, rate));
  std::vector<std::vector<float>> up(outputs), part(outputs);
  std::vector<std::vector<float>> chunk(outputs);
  std::int64_t at = 0;  // next output sample
  // Hands on what every output has, never past total.
  auto emit = [&]() {
    size_t n = static_cast<size_t>(total - at);
    for (const auto& u : up) n = std::min(n, u.size());
    if (n == 0) return;
    for (int s = 0; s < outputs; s++) {
      part[s].assign(up[s].begin(), up[s].begin() + n);
      up[s].erase(up[s].begin(), up[s].begin() + n);
    }
    piece(at, part);
    at += static_cast<std::int64_t>(n);
  };
  const std::int64_t N20 = static_cast<std::int64_t>(signal.size());
  resynthesizeStretches(signal, F, outputs, weight,
                        [&](std::int64_t from, const std::vector<std::vector<double>>& o) {
                          const bool last = from + static_cast<std::int64_t>(o[0].size()) >= N20;
                          // Each output has a resampler of its own: side by side.
                          parallelFor(0, outputs, [&](int s, int) {
                            chunk[s].assign(o[s].begin(), o[s].end());
                            back[s]->push(chunk[s].data(), chunk[s].size(), up[s], last);
                          });
                          emit();
                          if (progress)
                            progress(static_cast<double>(from + static_cast<std::int64_t>(o[0].size())) /
                                     static_cast<double>(std::max<std::int64_t>(1, N20)));
                        });
  // Past the end of the resynthesis (at most a sample or two of rounding).
  if (at < total) {
    for (auto& u : up) u.assign(static_cast<size_t>(total - at), 0.0f);
    emit();
  }
}
