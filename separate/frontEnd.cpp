// One recording through the analysis to its output files.
#include "frontEnd.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "picture.h"
#include "resynthesis.h"
#include "runLimits.h"
#include "separation.h"
#include "velmor.h"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "0"
#endif
const char* const frontVersion = VELMOR_VERSION;

namespace {

std::string folderPart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string filePart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool hasExtension(const std::string& path) {
  const std::string f = filePart(path);
  const size_t dot = f.find_last_of('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < f.size();
}

// Creates folder and every missing folder above it.
bool makeFolders(const std::string& folder, std::string& err) {
  std::string part;
  size_t at = 0;
  while (at != std::string::npos) {
    at = folder.find('/', at + 1);
    part = folder.substr(0, at);
    if (part.empty()) continue;
    struct stat st;
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        err = "cannot make output folder " + printable(folder) + ": " + printable(part) +
              " is not a folder";
        return false;
      }
      continue;
    }
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      err = "cannot make output folder " + printable(part) + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The output files of one input, installed together once all are complete.
class outputSet {
 public:
  explicit outputSet(std::string prefix) : prefix(std::move(prefix)) {}
  // A new file prefix + suffix, opened under its temporary name.
  resultFile* add(const std::string& suffix, std::string& err) {
    files.emplace_back(new resultFile(prefix + suffix));
    if (!files.back()->open()) {
      err = "cannot create " + printable(prefix + suffix) + ": " + std::strerror(errno);
      return nullptr;
    }
    return files.back().get();
  }
  bool text(const std::string& suffix, const std::string& content, std::string& err) {
    resultFile* f = add(suffix, err);
    if (!f) return false;
    f->text(content);
    if (!f->finish()) {
      err = f->error();
      return false;
    }
    return true;
  }
  bool installAll(std::string& err) {
    for (auto& f : files)
      if (!f->install()) {
        err = "cannot rename into place " + printable(f->name());
        return false;
      }
    return true;
  }

 private:
  std::string prefix;
  std::vector<std::unique_ptr<resultFile>> files;
};

// A mono 32-bit float WAV written through a result file.
class floatWav {
 public:
  bool open(resultFile* f, double rate, std::string& err) {
    file = f;
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(rate));
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    sf = sf_open_fd(fileno(f->fp), SFM_WRITE, &info, SF_FALSE);
    if (!sf) {
      err = "cannot write " + printable(f->name()) + ": " + sf_strerror(nullptr);
      return false;
    }
    // No peak chunk: it carries the time of writing, and the same input must
    // give the same bytes.
    sf_command(sf, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    // Float samples are written as they are: never clipped, never normalised.
    sf_command(sf, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    sf_command(sf, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    return true;
  }
  void write(const float* x, size_t n) {
    for (size_t i = 0; i < n; i++) peak = std::max(peak, static_cast<double>(std::fabs(x[i])));
    if (sf && sf_writef_float(sf, x, static_cast<sf_count_t>(n)) != static_cast<sf_count_t>(n))
      failed = true;
  }
  bool close(std::string& err) {
    bool ok = !failed && sf && sf_close(sf) == 0;
    sf = nullptr;
    ok = file->finish() && ok;
    if (!ok) err = "cannot write " + printable(file->name());
    return ok;
  }
  ~floatWav() {
    if (sf) sf_close(sf);
  }
  double peak = 0;

 private:
  resultFile* file = nullptr;
  SNDFILE* sf = nullptr;
  bool failed = false;
};

// The NumPy header of the masks: magic, version 1.0, header length, and the
// header padded with spaces to a multiple of 64 bytes, ended by a line feed.
std::string npyHeader(const separation& sep) {
  char shape[96];
  std::snprintf(shape, sizeof shape, "(%d, %d, %d)", sep.numStreams, sep.numFrame, unitChannels);
  std::string header = std::string("{'descr': '|u1', 'fortran_order': False, 'shape': ") + shape + ", }";
  const size_t fixed = 10;
  while ((fixed + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::string out("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  return out + header;
}

double frameTime(int frame) { return (frame + 1) * 0.01; }

std::string pitchTable(const separation& sep) {
  std::vector<std::pair<int, int>> rows;  // (frame, contour)
  for (size_t n = 0; n < sep.contours.size(); n++) {
    const contourInfo& c = sep.contours[n];
    for (size_t i = 0; i < c.lag.size(); i++)
      if (c.lag[i] > 0) rows.push_back({c.first + static_cast<int>(i), static_cast<int>(n)});
  }
  std::sort(rows.begin(), rows.end());
  std::string t = "time_s\tstream\tcontour\tf0_hz\tlag\n";
  t.reserve(t.size() + rows.size() * 32);
  char buf[96];
  for (const auto& r : rows) {
    const contourInfo& c = sep.contours[r.second];
    const int lag = c.lag[r.first - c.first];
    std::snprintf(buf, sizeof buf, "%.2f\t%d\t%d\t%.3f\t%d\n", frameTime(r.first), c.stream, r.second,
                  analysisRate / static_cast<double>(lag), lag);
    t += buf;
  }
  return t;
}

double rounded(double v, int digits) {
  const double p = std::pow(10.0, digits);
  return std::round(v * p) / p;
}

}  // namespace

std::string baseName(const std::string& path) {
  std::string f = filePart(path);
  if (hasExtension(path)) f = f.substr(0, f.find_last_of('.'));
  return f;
}

std::string outputFolder(const std::string& path, const std::string& outDir) {
  const std::string base = outDir.empty() ? folderPart(path) : outDir;
  return (base == "/" ? "" : base) + "/" + baseName(path) + (hasExtension(path) ? "" : ".out");
}

double memoryNeed(std::int64_t frames, double rate, bool text, const frontOptions& options) {
  if (frames <= 0 || !(rate > 0)) return 0;
  const double seconds = static_cast<double>(frames) / rate;
  // Samples at 20 kHz: every term below but the input's own grows with them.
  const double samples = seconds * analysisRate;
  // The input: a text signal's numbers as doubles, in a vector grown by
  // doubling (up to twice their size); a sound file's kept channel as floats,
  // read again for the resynthesis.
  const double input = static_cast<double>(frames) * (text ? 16 : 8);
  // The 20-kHz signal (8 bytes a sample), and per frame of 200 samples the
  // unit energies, frame energies, stream masks and the resynthesis's unit
  // holders (64 x 8 bytes, rounded up).
  const double whole = samples * 8 + samples / 200 * 64 * 8;
  // One block's analysis, as the program estimates a run of that length.
  const double blockFrames = std::max(100.0, std::round(options.blockSeconds * 100));
  const double block = std::min(samples, blockFrames * 200);
  return input + whole + static_cast<double>(estimatedPeakBytes(static_cast<std::int64_t>(block)));
}

memoryFigure memoryEstimate(const std::string& path, const frontOptions& options) {
  memoryFigure m;
  m.rate = options.read.textRate;
  SF_INFO info{};
  if (SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info)) {
    m.frames = info.frames;
    m.rate = info.samplerate;
    sf_close(sf);
  } else {
    // Counted as the reader reads them: formatted input of doubles, up to
    // the first text that is not a finite number.
    std::ifstream in(path, std::ios::binary);
    double v;
    while (in >> v && std::isfinite(v)) m.frames++;
    m.text = true;
  }
  m.bytes = memoryNeed(m.frames, m.rate, m.text, options);
  return m;
}

std::string memoryVerdictOf(const std::string& path, const memoryFigure& figure,
                            const frontOptions& options, double have) {
  auto bytes = [](double b) { return b >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(b); };
  const double seconds = figure.rate > 0 ? static_cast<double>(figure.frames) / figure.rate : 0;
  const std::string v = memoryVerdictBytes(seconds, bytes(figure.bytes), bytes(have));
  if (v.empty()) return v;
  // The longest whole number of seconds of a block that would fit.
  frontOptions shorter = options;
  auto fits = [&](double s) {
    shorter.blockSeconds = s;
    return memoryNeed(figure.frames, figure.rate, figure.text, shorter) <= have;
  };
  std::string hint;
  double lo = 2, hi = std::floor(std::min(options.blockSeconds, seconds));
  if (hi > lo && fits(lo)) {
    while (hi - lo > 0.5) {
      const double mid = std::floor((lo + hi + 1) / 2);
      if (fits(mid)) lo = mid;
      else hi = mid - 1;
    }
    hint = "; it fits with --block-seconds " + std::to_string(static_cast<long>(lo));
  }
  return printable(path) + ": " + v + hint;
}

std::string memoryCheck(const audioInput& in, const frontOptions& options) {
  memoryFigure m;
  m.frames = in.frames;
  m.rate = in.rate;
  m.text = in.format == "text";
  m.bytes = memoryNeed(m.frames, m.rate, m.text, options);
  // What the process can get now, and the samples it holds already, which
  // the need counts too.
  const double have =
      static_cast<double>(memoryRoomBytes()) +
      static_cast<double>(in.exact.capacity() * sizeof(double) + in.mono.capacity() * sizeof(float));
  return memoryVerdictOf(in.path, m, options, have);
}

fileReport processFile(const std::string& path, const frontOptions& options,
                       const progressFn& progress) {
  fileReport rep;
  rep.input = path;
  rep.folder = outputFolder(path, options.outDir);
  auto say = [&](const char* stage, double f) {
    if (progress) progress(stage, f);
  };
  auto fail = [&](const std::string& why) {
    rep.ok = false;
    rep.error = why;
    return rep;
  };
  const std::string shown = printable(path);
  try {
    say("reading", 0);
    audioInput in;
    std::string err;
    if (!readAudio(path, options.read, in, err)) return fail(err);
    rep.duration = in.duration();
    err = memoryCheck(in, options);
    if (!err.empty()) return fail(err);
    say("resampling", 0.02);
    std::vector<double> signal = analysisSignal(in);
    if (in.exact.empty()) std::vector<float>().swap(in.mono);
    if (!makeFolders(rep.folder, err)) return fail(shown + ": " + err);
    const std::string name = baseName(path);
    const std::string prefix = rep.folder + "/" + name;

    // ---- Analysis and grouping ----
    separationOptions so;
    so.streams = options.streams;
    so.blockSeconds = options.blockSeconds;
    so.netDir = options.netDir;
    so.progress = [&](double f) { say("analysis", 0.05 + 0.75 * f); };
    if (options.velmorFiles)
      so.onBlock = [&](int block, int blocks, int, const analysisRun& r, std::string& e) {
        // One set of the program's files; one per block for a long recording.
        const std::string b = blocks == 1 ? prefix : prefix + ".block" + std::to_string(block);
        return SaveMasks(b, *r.TGroup, &e) && SaveMasks(b, *r.TGroup, r.masks, &e) &&
               SaveCross(b + ".cross", b + ".evCross", *r.TGroup, &e) &&
               SaveEng(b + ".eng", *r.TGroup, &e);
      };
    separation sep;
    if (!separate(signal, so, sep, err)) return fail(shown + ": " + err);
    rep.blocks = static_cast<int>(sep.blocks.size());
    rep.streams = sep.numStreams;
    rep.contours = static_cast<int>(sep.contours.size());
    const int S = sep.numStreams, F = sep.numFrame;

    outputSet out(prefix);
    if (!out.text(".pitch.tsv", pitchTable(sep), err)) return fail(shown + ": " + err);
    {
      resultFile* f = out.add(".masks.npy", err);
      if (!f) return fail(shown + ": " + err);
      f->text(npyHeader(sep));
      for (const auto& m : sep.streamMask) std::fwrite(m.data(), 1, m.size(), f->fp);
      if (!f->finish()) return fail(shown + ": " + f->error());
    }
    // A sound file's samples were let go after resampling (the analysis needs
    // only the 20-kHz signal); the residual needs them again.
    if (in.count() == 0) {
      const std::int64_t frames = in.frames;
      if (!readAudio(path, options.read, in, err)) return fail(err);
      if (in.frames != frames) return fail(shown + ": changed while it was being separated");
    }

    // ---- Resynthesis: each stream, and every unit for the check ----
    say("resynthesis", 0.8);
    std::vector<floatWav> wav(S + 1);
    for (int s = 0; s <= S; s++) {
      resultFile* f = out.add(s < S ? ".stream" + std::to_string(s) + ".wav" : ".residual.wav", err);
      if (!f || !wav[s].open(f, in.rate, err)) return fail(shown + ": " + err);
    }
    // The residual is the input less the streams, so that they add up to it;
    // the resynthesis through every unit gives the check of the run.
    double inputEnergy = 0, errorEnergy = 0;
    std::vector<float> residual;
    streamPieces(
        sep, signal, in.rate, in.frames, true,
        [&](std::int64_t at, const std::vector<std::vector<float>>& up) {
          const size_t n = up[0].size();
          residual.resize(n);
          for (size_t i = 0; i < n; i++) {
            const double v = in.sample(static_cast<size_t>(at + static_cast<std::int64_t>(i)));
            double sum = 0;
            for (int s = 0; s < S; s++) sum += up[s][i];
            residual[i] = static_cast<float>(v - sum);
            const double e = v - up[S][i];
            inputEnergy += v * v;
            errorEnergy += e * e;
          }
          for (int s = 0; s < S; s++) wav[s].write(up[s].data(), n);
          wav[S].write(residual.data(), n);
        },
        [&](double done) { say("resynthesis", 0.8 + 0.15 * done); });
    for (int s = 0; s <= S; s++)
      if (!wav[s].close(err)) return fail(shown + ": " + err);
    rep.snrDb = errorEnergy > 0 ? 10 * std::log10(inputEnergy / errorEnergy) : 999;
    if (in.format != "text")
      for (int s = 0; s <= S; s++)
        if (wav[s].peak > 1.0) {
          char buf[200];
          std::snprintf(buf, sizeof buf,
                        "%s: the %s peaks at %.2f times full scale; it is a float WAV, so it is "
                        "kept whole, but lower the level before converting it to integers",
                        filePart(path).c_str(), s < S ? ("stream " + std::to_string(s)).c_str() : "residual",
                        wav[s].peak);
          rep.warnings.push_back(buf);
        }

    // ---- Summary ----
    say("summary", 0.95);
    gammaToneFilterBank bank(gammaToneConfig());
    std::vector<double> centre;
    for (int c = 0; c < unitChannels; c++) centre.push_back(bank.gf[c]->cf);
    nlohmann::ordered_json j;
    j["program"] = "velmor-separate";
    j["version"] = frontVersion;
    j["input"] = {{"file", path},
                  {"format", in.format},
                  {"sample_rate_hz", in.rate},
                  {"channels", in.channels},
                  {"channel_used", options.read.channel > 0 ? nlohmann::ordered_json(options.read.channel)
                                                            : nlohmann::ordered_json("mean of all")},
                  {"samples", in.frames},
                  {"duration_s", rounded(in.duration(), 6)}};
    nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
    for (const blockSpan& b : sep.blocks)
      blocks.push_back({{"start_s", b.start * 0.01}, {"end_s", b.end * 0.01},
                        {"own_from_s", b.ownFrom * 0.01}, {"own_to_s", b.ownTo * 0.01}});
    j["analysis"] = {{"sample_rate_hz", analysisRate},
                     {"frame_step_s", 0.01},
                     {"frame_window_s", 0.02},
                     {"frames", F},
                     {"frame_time", "time_s = (frame + 1) * 0.01, the centre of the frame's window"},
                     {"channels", unitChannels},
                     {"centre_frequencies_hz", nlohmann::ordered_json::array()},
                     {"blocks", blocks}};
    for (double hz : centre) j["analysis"]["centre_frequencies_hz"].push_back(rounded(hz, 3));
    j["settings"] = {{"streams", options.streams > 0 ? nlohmann::ordered_json(options.streams)
                                                     : nlohmann::ordered_json("found from the recording")},
                     {"channel", options.read.channel},
                     {"text_rate_hz", options.read.textRate},
                     {"block_s", options.blockSeconds},
                     {"pictures", options.pictures},
                     {"velmor_files", options.velmorFiles}};
    j["resynthesis"] = {{"sample_rate_hz", in.rate},
                        {"format", "WAV, 32-bit float, mono, the input's level"},
                        {"all_units_snr_db", rounded(rep.snrDb, 3)}};
    // Per stream: its pitched frames and their F0, its mask's energy.
    struct streamStats {
      int voiced = 0, first = -1, last = -1, contours = 0;
      double sum = 0, lo = 1e300, hi = 0;
    };
    std::vector<streamStats> st(S);
    for (const contourInfo& c : sep.contours) {
      if (c.stream < 0) continue;
      streamStats& t = st[c.stream];
      t.contours++;
      for (size_t i = 0; i < c.lag.size(); i++)
        if (c.lag[i] > 0) {
          const int f = c.first + static_cast<int>(i);
          const double hz = analysisRate / static_cast<double>(c.lag[i]);
          t.voiced++;
          t.sum += hz;
          t.lo = std::min(t.lo, hz);
          t.hi = std::max(t.hi, hz);
          if (t.first < 0 || f < t.first) t.first = f;
          t.last = std::max(t.last, f);
        }
    }
    const double totalE = sep.totalEnergy > 0 ? sep.totalEnergy : 1;
    // The energy of the units some stream holds.
    double heldE = 0;
    for (size_t i = 0; i < sep.energy.size(); i++)
      for (const auto& m : sep.streamMask)
        if (i < m.size() && m[i]) {
          heldE += sep.energy[i];
          break;
        }
    nlohmann::ordered_json streams = nlohmann::ordered_json::array();
    for (int s = 0; s < S; s++) {
      double e = 0;
      for (size_t i = 0; i < sep.streamMask[s].size(); i++)
        if (sep.streamMask[s][i]) e += sep.energy[i];
      const streamStats& t = st[s];
      streams.push_back({{"id", s},
                         {"stream", s},
                         {"file", name + ".stream" + std::to_string(s) + ".wav"},
                         {"contours", t.contours},
                         {"start_s", rounded(frameTime(t.first), 2)},
                         {"end_s", rounded(frameTime(t.last), 2)},
                         {"mean_f0_hz", rounded(t.voiced ? t.sum / t.voiced : 0, 3)},
                         {"min_f0_hz", rounded(t.voiced ? t.lo : 0, 3)},
                         {"max_f0_hz", rounded(t.hi, 3)},
                         {"voiced_frames", t.voiced},
                         {"energy_share", rounded(e / totalE, 6)},
                         {"peak", rounded(wav[s].peak, 6)}});
    }
    j["streams"] = streams;
    j["residual"] = {{"file", name + ".residual.wav"},
                     {"energy_share", rounded(1 - heldE / totalE, 6)},
                     {"peak", rounded(wav[S].peak, 6)}};
    nlohmann::ordered_json contours = nlohmann::ordered_json::array();
    for (size_t n = 0; n < sep.contours.size(); n++) {
      const contourInfo& c = sep.contours[n];
      contours.push_back({{"id", n},
                          {"stream", c.stream},
                          {"start_s", rounded(frameTime(c.firstVoiced), 2)},
                          {"end_s", rounded(frameTime(c.lastVoiced), 2)},
                          {"mean_f0_hz", rounded(c.meanF0, 3)},
                          {"min_f0_hz", rounded(c.minF0, 3)},
                          {"max_f0_hz", rounded(c.maxF0, 3)},
                          {"voiced_frames", c.voiced},
                          {"energy_share", rounded(c.maskEnergy / totalE, 6)}});
    }
    j["contours"] = contours;
    // File names that are not UTF-8 are shown with replacement characters.
    const std::string summary = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (!out.text(".summary.json", summary + "\n", err)) return fail(shown + ": " + err);

    if (options.pictures) {
      say("picture", 0.97);
      const std::string png = drawPicture(sep, centre, filePart(path), err);
      if (png.empty() || !out.text(".png", png, err)) return fail(shown + ": " + err);
    }
    if (!out.installAll(err)) return fail(shown + ": " + err);
    say("done", 1);
    rep.ok = true;
    return rep;
  } catch (const std::bad_alloc&) {
    return fail(shown + ": out of memory");
  } catch (const std::exception& e) {
    return fail(shown + ": " + e.what());
  }
}
