// Writes the benchmarks' noisy two-talker mixture of the given length as a
// 44.1-kHz stereo 16-bit WAV file (the right channel at half the left one's
// level), for timing velmor-separate on long recordings.
// Usage: longRecording SECONDS OUT.wav
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audioFile.h"
#include "mixture.h"

int main(int argc, char** argv) {
  const int seconds = argc == 3 ? std::atoi(argv[1]) : 0;
  if (seconds <= 0) {
    std::fprintf(stderr, "usage: longRecording SECONDS OUT.wav\n");
    return 1;
  }
  std::vector<float> x;
  {
    const std::vector<double> m = benchMixture::mixture(seconds);
    double peak = 0;
    for (double v : m) peak = std::max(peak, std::fabs(v));
    x.resize(m.size());
    for (size_t i = 0; i < m.size(); i++) x[i] = static_cast<float>(0.7 * m[i] / peak);
  }
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(argv[2], SFM_WRITE, &info);
  if (!sf) {
    std::fprintf(stderr, "longRecording: cannot write %s: %s\n", argv[2], sf_strerror(nullptr));
    return 1;
  }
  resampler up(20000, 44100);
  std::vector<float> y, st;
  const size_t piece = 1 << 16;
  for (size_t k = 0; k < x.size(); k += piece) {
    const size_t n = std::min(piece, x.size() - k);
    y.clear();
    up.push(x.data() + k, n, y, k + n == x.size());
    st.resize(2 * y.size());
    for (size_t i = 0; i < y.size(); i++) {
      st[2 * i] = y[i];
      st[2 * i + 1] = 0.5f * y[i];
    }
    sf_writef_float(sf, st.data(), static_cast<sf_count_t>(y.size()));
  }
  return sf_close(sf) == 0 ? 0 : 1;
}
