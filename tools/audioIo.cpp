// File input and output for the tools: text signals, sound files, matrices.
#include "audioIo.h"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "resultFile.h"

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char can hold for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  // The length test must come first: with a shorter name the unsigned subtraction would wrap and
  // compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Goes from interleaved floats to mono, then to the tool rate, then to sample scale. x is assigned
// only at the end, so a failure leaves it untouched.
bool readSound(const std::string& name, std::vector<double>& x, std::string& err) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(name.c_str(), SFM_READ, &info);
  if (!sf) {
    err = "cannot read sound file " + name + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
    sf_close(sf);
    err = "bad sound file header in " + name;
    return false;
  }
  std::vector<float> buf(static_cast<size_t>(info.frames) * info.channels);
  sf_count_t got = sf_readf_float(sf, buf.data(), info.frames);
  sf_close(sf);
  // Sized by the frames really read, which can be fewer than the header announces.
  std::vector<float> mono(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; i++) {
    double s = 0;
    for (int c = 0; c < info.channels; c++) s += buf[static_cast<size_t>(i) * info.channels + c];
    // Averaging instead of summing keeps the mix within full scale: 0.5 and -0.1 give 0.2.
    mono[static_cast<size_t>(i)] = static_cast<float>(s / info.channels);
  }
  if (info.samplerate != toolRate && !mono.empty()) {
    double ratio = static_cast<double>(toolRate) / info.samplerate;
    // Room for the expected length plus a margin: 1000 frames at 8000 Hz have ratio 2.5 and get
    // 2516 slots.
    std::vector<float> out(static_cast<size_t>(std::ceil(mono.size() * ratio)) + 16);
    SRC_DATA d{};
    d.data_in = mono.data();
    d.input_frames = static_cast<long>(mono.size());
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = ratio;
    int e = src_simple(&d, SRC_SINC_BEST_QUALITY, 1);
    if (e) {
      err = std::string("resampling failed: ") + src_strerror(e);
      return false;
    }
    // Cuts the unused slots, which would otherwise remain as trailing zeros.
    out.resize(static_cast<size_t>(d.output_frames_gen));
    mono.swap(out);
  }
  x.assign(mono.size(), 0.0);
  for (size_t i = 0; i < mono.size(); i++) x[i] = 32768.0 * mono[i];
  return true;
}

}  // namespace

bool isSoundFile(const std::string& name) {
  std::string n = lower(name);
  return endsWith(n, ".wav") || endsWith(n, ".flac") || endsWith(n, ".aiff") ||
         endsWith(n, ".aif") || endsWith(n, ".ogg");
}

bool readSignal(const std::string& name, std::vector<double>& x, std::string& err) {
  // The choice rests on the name alone; the content is not examined.
  if (isSoundFile(name)) return readSound(name, x, err);
  std::ifstream in(name);
  if (!in) {
    err = "cannot open " + name;
    return false;
  }
  // A file without a leading number gives an empty signal and still counts as success.
  x.clear();
  double v;
  while (in >> v) x.push_back(v);
  return true;
}

bool writeText(const std::string& name, const std::string& content, std::string& err) {
  resultFile f(name);
  if (!f.open()) {
    err = "cannot create " + name;
    return false;
  }
  f.text(content);
  if (!f.commit()) {
    err = "cannot write " + name;
    return false;
  }
  return true;
}

bool writeSignal(const std::string& name, const std::vector<double>& x, std::string& err) {
  if (!isSoundFile(name)) {
    std::string s;
    // Only a size hint; longer numbers make the string grow.
    s.reserve(x.size() * 12);
    char buf[64];
    for (double v : x) {
      std::snprintf(buf, sizeof buf, "%.4f\n", v);
      s += buf;
    }
    return writeText(name, s, err);
  }
  // The temporary file sits beside the target, so the rename stays within one directory.
  std::string tmp = name + ".part.wav";
  SF_INFO info{};
  info.samplerate = toolRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open(tmp.c_str(), SFM_WRITE, &info);
  if (!sf) {
    err = "cannot create " + name;
    return false;
  }
  // Values are clamped before the narrowing cast, so 40000 becomes 32767 instead of overflowing a
  // short.
  std::vector<short> pcm(x.size());
  for (size_t i = 0; i < x.size(); i++)
    pcm[i] = static_cast<short>(std::lround(std::max(-32768.0, std::min(32767.0, x[i]))));
  bool ok = sf_write_short(sf, pcm.data(), static_cast<sf_count_t>(pcm.size())) ==
            static_cast<sf_count_t>(pcm.size());
  // sf_close stands first so that it runs even after a failed write.
  ok = (sf_close(sf) == 0) && ok;
  if (!ok || std::rename(tmp.c_str(), name.c_str()) != 0) {
    std::remove(tmp.c_str());
    err = "cannot write " + name;
    return false;
  }
  return true;
}

bool readMatrix(const std::string& name, std::vector<std::vector<double>>& rows,
                std::string& err) {
  std::ifstream in(name);
  if (!in) {
    err = "cannot open " + name;
    return false;
  }
  rows.clear();
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<double> row;
    double v;
    while (ls >> v) row.push_back(v);
    // Extraction stops at the line's end or at a bad token; only the former sets eof here, so "1
    // x" is rejected.
    if (!ls.eof()) {
      err = "bad number in " + name + " line " + std::to_string(rows.size() + 1);
      return false;
    }
    // Blank lines add no row, so row indices count non-empty lines only.
    if (!row.empty()) rows.push_back(row);
  }
  return true;
}
