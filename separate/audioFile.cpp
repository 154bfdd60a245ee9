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

#include "signalInput.h"
#include "soundOpen.h"
#include "text.h"

namespace {

// "WAV, 16-bit PCM" and the like, from libsndfile's own format names.
std::string formatName(int format) {
  // The format number packs the container and the sample encoding into separate bit fields, and
  // each is looked up by itself. The query needs no open file, hence the null handle, and returns
  // 0 on success. An unknown container becomes "sound file"; an unknown encoding is left out.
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

// ---- What a file's header says about its length ----

std::uint64_t littleEndian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

std::uint64_t bigEndian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// A file read with stdio, closed with its object.
struct openFile {
  explicit openFile(const std::string& path) : f(std::fopen(path.c_str(), "rb")) {}
  ~openFile() {
    if (f) std::fclose(f);
  }
  openFile(const openFile&) = delete;
  openFile& operator=(const openFile&) = delete;
  // Reads n bytes at offset at; false when fewer are there.
  bool read(std::int64_t at, unsigned char* out, size_t n) {
    return f && ::fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
  }
  std::int64_t size() {
    if (!f || ::fseeko(f, 0, SEEK_END) != 0) return -1;
    return static_cast<std::int64_t>(::ftello(f));
  }
  std::FILE* f;
};

// Bytes per sample of the encodings that store every sample in the same
// number of bytes; 0 for the others (ADPCM and the like pack blocks).
int bytesPerSample(int format) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return 1;
    case SF_FORMAT_PCM_16:
      return 2;
    case SF_FORMAT_PCM_24:
      return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4;
    case SF_FORMAT_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// The sample frames the sound-data chunk of a WAV (RIFF or RIFX) or the
// common chunk of an AIFF file states. libsndfile reports the frames that
// are there, so a file cut short is told only from its header. -1 when the
// header states no length: a WAV data size of 0 or from 0x7FFFF000 bytes on
// is what programs writing to a pipe put there before they know the length.
std::int64_t headerFrames(const std::string& path, const SF_INFO& info) {
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const int bytes = bytesPerSample(info.format);
  if (bytes == 0 || info.channels < 1) return -1;
  const bool wav = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX;
  if (!wav && major != SF_FORMAT_AIFF) return -1;
  openFile f(path);
  unsigned char h[18];
  if (!f.read(0, h, 12)) return -1;
  const bool little = std::memcmp(h, "RIFF", 4) == 0;
  if (wav ? !(little || std::memcmp(h, "RIFX", 4) == 0) || std::memcmp(h + 8, "WAVE", 4) != 0
          : std::memcmp(h, "FORM", 4) != 0)
    return -1;
  auto number = [&](const unsigned char* p, int n) { return little ? littleEndian(p, n) : bigEndian(p, n); };
  std::int64_t at = 12;
  for (int chunk = 0; chunk < 1000 && f.read(at, h, 8); chunk++) {
    const std::uint64_t size = number(h + 4, 4);
    if (wav && std::memcmp(h, "data", 4) == 0) {
      if (size == 0 || size >= 0x7FFFF000u) return -1;
      return static_cast<std::int64_t>(size / (static_cast<std::uint64_t>(bytes) * info.channels));
    }
    if (!wav && std::memcmp(h, "COMM", 4) == 0) {
      if (size < 6 || !f.read(at + 8, h + 8, 6)) return -1;
      return static_cast<std::int64_t>(bigEndian(h + 10, 4));
    }
    at += 8 + static_cast<std::int64_t>(size) + static_cast<std::int64_t>(size & 1);
  }
  return -1;
}

// How an Ogg file ends: its pages are walked from the first; a complete
// stream's last page is whole and carries the end-of-stream flag.
enum class oggEnd { complete, insidePage, withoutEndPage, unknown };

oggEnd oggEnding(const std::string& path) {
  openFile f(path);
  const std::int64_t size = f.size();
  if (size <= 0) return oggEnd::unknown;
  std::int64_t at = 0;
  unsigned char h[27], table[255];
  int flags = 0;
  while (at < size) {
    if (!f.read(at, h, 27)) return oggEnd::insidePage;
    if (std::memcmp(h, "OggS", 4) != 0) return oggEnd::unknown;
    const int segments = h[26];
    if (!f.read(at + 27, table, static_cast<size_t>(segments))) return oggEnd::insidePage;
    std::int64_t body = 0;
    for (int i = 0; i < segments; i++) body += table[i];
    at += 27 + segments + body;
    if (at > size) return oggEnd::insidePage;
    flags = h[5];
  }
  return flags & 4 ? oggEnd::complete : oggEnd::withoutEndPage;
}

// What the first frame of an MPEG layer III file says: its Xing (or Info)
// header's frame count, and the encoder delay and padding of the LAME
// header that follows it.
struct mpegHeader {
  bool layer3 = false;
  int samplesPerFrame = 0;
  std::int64_t frames = -1;  // audio frames after the header frame; -1: not stated
  int delay = -1, padding = -1;
};

mpegHeader readMpegHeader(const std::string& path) {
  mpegHeader m;
  openFile f(path);
  std::int64_t at = 0;
  unsigned char id3[10];
  // ID3v2 tags before the audio: "ID3", version, flags, size in 7-bit bytes.
  while (f.read(at, id3, 10) && std::memcmp(id3, "ID3", 3) == 0) {
    const std::int64_t size = (static_cast<std::int64_t>(id3[6] & 0x7f) << 21) | ((id3[7] & 0x7f) << 14) |
                              ((id3[8] & 0x7f) << 7) | (id3[9] & 0x7f);
    at += 10 + size + (id3[5] & 0x10 ? 10 : 0);
  }
  std::vector<unsigned char> b(1 << 16);
  if (!f.f || ::fseeko(f.f, static_cast<off_t>(at), SEEK_SET) != 0) return m;
  b.resize(std::fread(b.data(), 1, b.size(), f.f));
  static const int rates[3] = {44100, 48000, 32000};
  static const int kbps1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kbps2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  for (size_t i = 0; i + 4 <= b.size(); i++) {
    const unsigned char* h = &b[i];
    if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0) continue;
    const int version = (h[1] >> 3) & 3, layer = (h[1] >> 1) & 3;  // version 3: MPEG-1
    const int bitrate = h[2] >> 4, rate = (h[2] >> 2) & 3;
    if (version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 || rate == 3) continue;
    // The first valid frame header: only layer III carries the delay.
    if (layer != 1) return m;
    const bool mpeg1 = version == 3, mono = (h[3] >> 6) == 3;
    const int hz = rates[rate] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int frameBytes = (mpeg1 ? 144000 * kbps1[bitrate] : 72000 * kbps2[bitrate]) / hz + ((h[2] >> 1) & 1);
    m.layer3 = true;
    m.samplesPerFrame = mpeg1 ? 1152 : 576;
    size_t p = i + 4 + ((h[1] & 1) ? 0 : 2) + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    const size_t frameEnd = std::min(b.size(), i + static_cast<size_t>(frameBytes));
    if (p + 8 > frameEnd || (std::memcmp(&b[p], "Xing", 4) != 0 && std::memcmp(&b[p], "Info", 4) != 0))
      return m;
    const std::uint64_t flags = bigEndian(&b[p + 4], 4);
    p += 8;
    if (flags & 1) {
      if (p + 4 > frameEnd) return m;
      m.frames = static_cast<std::int64_t>(bigEndian(&b[p], 4));
      p += 4;
    }
    p += (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
    // The LAME header: encoder name (9 bytes), ..., at 21 the delay and the
    // padding in 12 bits each. The decoder reads them whatever the name.
    if (m.frames >= 0 && p + 24 <= frameEnd) {
      m.delay = (b[p + 21] << 4) | (b[p + 22] >> 4);
      m.padding = ((b[p + 22] & 15) << 8) | b[p + 23];
    }
    return m;
  }
  return m;
}

// Samples of delay a layer III decoder adds to the encoder's.
const int mpegDecoderDelay = 529;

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
  const int major = info.format & SF_FORMAT_TYPEMASK;
  const bool knownLength = info.frames > 0 && info.frames < SF_COUNT_MAX;
  in.statedFrames = knownLength ? info.frames : -1;
  // The samples of the decoded stream that are kept: from skip on, at most
  // keep of them (-1: all).
  std::int64_t skip = 0, keep = -1;
  if (major == SF_FORMAT_MPEG) {
    // libsndfile's decoder removes the encoder's and its own delay, and the
    // padding, when the file's LAME header states them; its length then
    // agrees with that header's. Otherwise only the decoder's own delay is
    // certain; the encoder's stays.
    in.delay.mpeg = true;
    in.statedFrames = -1;  // without a frame count the length is an estimate
    const mpegHeader m = readMpegHeader(in.path);
    if (m.layer3) {
      const std::int64_t total = m.frames >= 0 ? m.frames * m.samplesPerFrame : -1;
      const bool lame = m.delay >= 0;
      const std::int64_t begin = lame ? m.delay + mpegDecoderDelay : 0;
      const std::int64_t byDecoder =
          lame ? std::min(total - m.padding + mpegDecoderDelay, total) - begin : -1;
      in.delay.encoderDelay = m.delay;
      in.delay.padding = m.padding;
      if (lame && info.frames == byDecoder) {
        in.delay.byDecoder = true;
        in.delay.removed = begin;
        in.statedFrames = byDecoder;
      } else {
        skip = mpegDecoderDelay + (lame ? m.delay : 0);
        if (lame) keep = std::max<std::int64_t>(0, total - m.delay - m.padding);
        in.delay.removed = skip;
        if (total >= 0) in.statedFrames = lame ? keep : std::max<std::int64_t>(0, total - skip);
      }
    }
  } else if (major == SF_FORMAT_OGG) {
    in.statedFrames = -1;  // the length is the last page's position, not a header's
  } else {
    in.statedFrames = std::max(in.statedFrames, headerFrames(in.path, info));
  }
  // Read in pieces, so that only the one channel that is kept is held whole.
  // Samples are read as double, so that one beyond the range of float is
  // told from one that is not a number.
  const sf_count_t piece = 1 << 16;
  std::vector<double> buf(static_cast<size_t>(piece) * info.channels);
  in.mono.clear();
  if (knownLength && info.frames < (sf_count_t(1) << 40)) in.mono.reserve(static_cast<size_t>(info.frames));
  const int from = options.channel > 0 ? options.channel - 1 : 0;
  const int to = options.channel > 0 ? options.channel : info.channels;
  std::int64_t at = 0;  // frames of the decoded stream so far
  for (;;) {
    const sf_count_t got = sf_readf_double(sf, buf.data(), piece);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; i++, at++) {
      const double* f = &buf[static_cast<size_t>(i) * info.channels];
      double sum = 0;
      for (int c = from; c < to; c++) {
        const float v = static_cast<float>(f[c]);
        if (!std::isfinite(v)) {
          char what[64];
          std::snprintf(what, sizeof what, std::isfinite(f[c]) ? "%g, beyond the range of 32-bit float"
                                                                : "not a finite number (%g)", f[c]);
          err = name + ": sample " + std::to_string(at) +
                (info.channels > 1 ? " of channel " + std::to_string(c + 1) : std::string()) + " is " + what;
          return false;
        }
        sum += v;
      }
      if (at < skip || (keep >= 0 && at - skip >= keep)) continue;
      in.mono.push_back(options.channel > 0 ? static_cast<float>(sum)
                                            : static_cast<float>(sum / info.channels));
    }
  }
  if (sf_error(sf) != SF_ERR_NO_ERROR) {
    err = name + ": cannot decode: " + sf_strerror(sf);
    return false;
  }
  in.frames = static_cast<std::int64_t>(in.mono.size());
  if (in.statedFrames >= 0 && in.frames < in.statedFrames) {
    in.cutShort = true;
    in.warnings.push_back(name + ": the file is cut short: its header gives " + std::to_string(in.statedFrames) +
                          " samples, but it holds " + std::to_string(in.frames) +
                          "; those are separated");
  } else if (major == SF_FORMAT_OGG) {
    const oggEnd end = oggEnding(in.path);
    if (end == oggEnd::insidePage || end == oggEnd::withoutEndPage) {
      in.cutShort = true;
      in.warnings.push_back(name + ": the file is cut short: it ends " +
                            (end == oggEnd::insidePage ? "inside an Ogg page" : "without its end-of-stream page") +
                            ", and an Ogg header states no length; the " + std::to_string(in.frames) +
                            " samples before the cut are separated");
    }
  }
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
  bool pipeInput = false;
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
    if (S_ISREG(st.st_mode)) {
      std::FILE* probe = std::fopen(path.c_str(), "rb");
      if (!probe) {
        err = printable(path) + ": cannot open: " + std::strerror(errno);
        return false;
      }
      std::fclose(probe);
    } else {
      pipeInput = true;
    }
  }
  // A pipe or a device can be read only once, from one opening: whatever a
  // first look at it took would be missing from a second. It is read as a
  // text signal alone (a sound file must be a regular file, since it is
  // also read again for the residual).
  SF_INFO info{};
  std::string why = "a pipe or device is read as a text signal only";
  SNDFILE* sf = pipeInput ? nullptr : openSound(path, SFM_READ, info, why);
  bool ok;
  if (sf) {
    ok = readSound(sf, info, options, in, err);
    sf_close(sf);
  } else {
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

// Keeps the soxr type out of the header. A null soxr means equal rates, where push() just copies.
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
  // If this fails and the constructor throws, the destructor does not run, but the unique_ptr
  // still frees the state.
  s->soxr = soxr_create(fromRate, toRate, 1, &e, &io, &q, &rt);
  if (e) {
    throw std::runtime_error("cannot resample from " + std::to_string(fromRate) + " Hz to " +
                             std::to_string(toRate) + " Hz: " + e);
  }
}

resampler::~resampler() {
  if (s->soxr) soxr_delete(s->soxr);
}

// Input may come in pieces of any length, since soxr keeps the filter's state between calls. The
// push with last = true ends the signal, so a resampler serves one signal only.
void resampler::push(const float* in, size_t n, std::vector<float>& out, bool last) {
  if (!s->soxr) {
    out.insert(out.end(), in, in + n);
    return;
  }
  float buf[8192];
  size_t used = 0;
  // One call may take only part of the input because buf is full, so the loop goes on until all is
  // used. It stops if a call neither takes nor gives anything, which would otherwise repeat
  // forever.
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
    // A null input tells soxr that the signal has ended; it is asked until the delayed tail has
    // run out.
    soxr_process(s->soxr, nullptr, 0, nullptr, buf, sizeof buf / sizeof buf[0], &odone);
    if (odone == 0) break;
    out.insert(out.end(), buf, buf + odone);
  }
}

std::vector<double> analysisSignal(const audioInput& in) {
  const size_t n = in.count();
  std::vector<double> out;
  // At 20 kHz the values stay in double precision; the path below goes through float.
  if (in.rate == analysisRate) {
    out.resize(n);
    for (size_t k = 0; k < n; k++) out[k] = in.sample(k);
    return out;
  }
  // For example, 1000 samples at 48000 per second give 416.67, so 417.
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
    // The flag is true for the final piece alone, which flushes the tail exactly once.
    r.push(chunk.data(), m, part, k + m == n);
    out.insert(out.end(), part.begin(), part.end());
  }
  // Cuts or pads with zeros to the promised length, whatever number of samples the resampler gave.
  out.resize(want, 0.0);
  return out;
}
