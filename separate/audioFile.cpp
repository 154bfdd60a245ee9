// Sound and text input, and resampling.
#include "audioFile.h"

#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "velmor.h"

namespace {

// "WAV, 16-bit PCM" and the like, from libsndfile's own format names.
std::string formatName(int format) {
  SF_FORMAT_INFO major{}, sub{};
  major.format = format & SF_FORMAT_TYPEMASK;
  sub.format = format & SF_FORMAT_SUBMASK;
  std::string name = sf_command(nullptr, SFC_GET_FORMAT_INFO, &major, sizeof major) == 0 && major.name
                         ? major.name
                         : "sound file";
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &sub, sizeof sub) == 0 && sub.name)
    name += std::string(", ") + sub.name;
  return name;
}

bool readSound(SNDFILE* sf, const SF_INFO& info, const audioReadOptions& options,
               audioInput& in, std::string& err) {
  const std::string name = printable(in.path);
  if (info.channels < 1 || info.samplerate < 1) {
    err = name + ": the sound file header gives no channels or no sample rate";
    return false;
  }
  if (options.channel > info.channels) {
    err = name + ": has " + std::to_string(info.channels) + " channel" +
          (info.channels == 1 ? "" : "s") + ", no channel " + std::to_string(options.channel);
    return false;
  }
  in.format = formatName(info.format);
  in.rate = info.samplerate;
  in.channels = info.channels;
  // Read in pieces, so that only the one channel that is kept is held whole.
  const sf_count_t piece = 1 << 16;
  std::vector<float> buf(static_cast<size_t>(piece) * info.channels);
  in.mono.clear();
  if (info.frames > 0 && info.frames < (sf_count_t(1) << 40))
    in.mono.reserve(static_cast<size_t>(info.frames));
  for (;;) {
    const sf_count_t got = sf_readf_float(sf, buf.data(), piece);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; i++) {
      const float* f = &buf[static_cast<size_t>(i) * info.channels];
      if (options.channel > 0) {
        in.mono.push_back(f[options.channel - 1]);
      } else {
        double s = 0;
        for (int c = 0; c < info.channels; c++) s += f[c];
        in.mono.push_back(static_cast<float>(s / info.channels));
      }
    }
  }
  if (sf_error(sf) != SF_ERR_NO_ERROR) {
    err = name + ": cannot decode: " + sf_strerror(sf);
    return false;
  }
  in.frames = static_cast<std::int64_t>(in.mono.size());
  return true;
}

// Text signal: numbers read as formatted input of a double reads them, to the
// end of the file, by the program's own reader (readTextSignal).
bool readText(const std::string& path, const audioReadOptions& options, audioInput& in,
              std::string& err, const std::string& soundError) {
  const std::string name = printable(path);
  textSignalFault why;
  in.exact.clear();
  if (!readTextSignal(path, in.exact, &why)) {
    switch (why.kind) {
      case textSignalFault::cannotOpen:
        err = name + ": cannot open: " + std::strerror(why.sysError);
        break;
      case textSignalFault::cannotRead:
        err = name + ": cannot read: " + std::strerror(why.sysError);
        break;
      case textSignalFault::tooManySamples:
        err = name + ": holds more than " + std::to_string(INT_MAX) + " numbers";
        break;
      default: {
        // Say where reading stopped, so that a text file with a typo is told
        // from a sound file that is damaged.
        std::string word = why.token;
        if (word.size() > 20) word = word.substr(0, 20) + "...";
        err = name + ": not a sound file (" + soundError + ") nor a text signal (line " +
              std::to_string(why.line) + ": \"" + printable(word) + "\" " +
              (why.kind == textSignalFault::tooLarge ? "is too large for a double"
                                                     : "is not a number") +
              ")";
      }
    }
    return false;
  }
  in.format = "text";
  in.rate = options.textRate;
  in.channels = 1;
  in.frames = static_cast<std::int64_t>(in.exact.size());
  return true;
}

}  // namespace

bool readAudio(const std::string& path, const audioReadOptions& options, audioInput& in,
               std::string& err) {
  in = audioInput();
  in.path = path;
  {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      err = printable(path) + ": cannot open: " + std::strerror(errno);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      err = printable(path) + ": is a folder, not a file";
      return false;
    }
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe) {
      err = printable(path) + ": cannot open: " + std::strerror(errno);
      return false;
    }
    std::fclose(probe);
  }
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  bool ok;
  if (sf) {
    ok = readSound(sf, info, options, in, err);
    sf_close(sf);
  } else {
    const std::string why = sf_strerror(nullptr);
    ok = readText(path, options, in, err, why);
    if (ok && options.channel > 1) {
      err = printable(path) + ": a text signal has one channel, no channel " +
            std::to_string(options.channel);
      ok = false;
    }
  }
  if (ok && in.count() == 0) {
    err = printable(path) + ": holds no samples";
    ok = false;
  }
  if (!ok) {
    in.mono.clear();
    in.exact.clear();
  }
  return ok;
}

struct resampler::state {
  soxr_t soxr = nullptr;
};

resampler::resampler(double fromRate, double toRate) : s(new state) {
  if (fromRate == toRate) return;
  soxr_error_t e = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  // One thread: the result must not depend on the machine's cores.
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  s->soxr = soxr_create(fromRate, toRate, 1, &e, &io, &q, &rt);
  if (e) {
    throw std::runtime_error("cannot resample from " + std::to_string(fromRate) + " Hz to " +
                             std::to_string(toRate) + " Hz: " + e);
  }
}

resampler::~resampler() {
  if (s->soxr) soxr_delete(s->soxr);
}

void resampler::push(const float* in, size_t n, std::vector<float>& out, bool last) {
  if (!s->soxr) {
    out.insert(out.end(), in, in + n);
    return;
  }
  float buf[8192];
  size_t used = 0;
  while (used < n) {
    size_t idone = 0, odone = 0;
    soxr_process(s->soxr, in + used, n - used, &idone, buf, sizeof buf / sizeof buf[0], &odone);
    used += idone;
    out.insert(out.end(), buf, buf + odone);
    if (idone == 0 && odone == 0) break;
  }
  if (!last) return;
  for (;;) {
    size_t odone = 0;
    soxr_process(s->soxr, nullptr, 0, nullptr, buf, sizeof buf / sizeof buf[0], &odone);
    if (odone == 0) break;
    out.insert(out.end(), buf, buf + odone);
  }
}

std::vector<double> analysisSignal(const audioInput& in) {
  const size_t n = in.count();
  std::vector<double> out;
  if (in.rate == analysisRate) {
    out.resize(n);
    for (size_t k = 0; k < n; k++) out[k] = in.sample(k);
    return out;
  }
  const size_t want = static_cast<size_t>(std::llround(n * (analysisRate / in.rate)));
  out.reserve(want + 64);
  resampler r(in.rate, analysisRate);
  const size_t piece = 1 << 16;
  std::vector<float> chunk, part;
  for (size_t k = 0; k < n; k += piece) {
    const size_t m = std::min(piece, n - k);
    chunk.resize(m);
    for (size_t i = 0; i < m; i++) chunk[i] = static_cast<float>(in.sample(k + i));
    part.clear();
    r.push(chunk.data(), m, part, k + m == n);
    out.insert(out.end(), part.begin(), part.end());
  }
  out.resize(want, 0.0);
  return out;
}
