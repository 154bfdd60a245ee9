// One recording through the analysis to its output files.
#include "frontEnd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "picture.h"
#include "pictureAhead.h"
#include "pitchRange.h"
#include "praatFiles.h"
#include "report.h"
#include "pipeline.h"
#include "resultFile.h"
#include "resultFormats.h"
#include "resynthesis.h"
#include "runLimits.h"
#include "soundOpen.h"
#include "separation.h"
#include "text.h"

#ifndef VELMOR_VERSION
#define VELMOR_VERSION "0"
#endif
// The build may define VELMOR_VERSION; a build without it reports "0". The same string goes into
// each summary's "version" and into the --version output.
const char* const frontVersion = VELMOR_VERSION;

namespace {

// A bare "a.wav" gives ".", "/a.wav" gives "/", and "x/y/a.wav" gives "x/y", so the result is
// never empty for a path of these forms and can have a name appended.
std::string folderPart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string filePart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The dot must have a character on both sides within the file name: ".wav" and "take." count as
// having no extension, and a dot in a folder name ("v1.2/take") is not looked at.
bool hasExtension(const std::string& path) {
  const std::string f = filePart(path);
  const size_t dot = f.find_last_of('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < f.size();
}

// The folders a run made, removed again (deepest first, each only while it
// is empty) unless the run succeeded: a failed input leaves no new folder.
class madeFolders {
 public:
  madeFolders() = default;
  madeFolders(const madeFolders&) = delete;
  madeFolders& operator=(const madeFolders&) = delete;
  ~madeFolders() {
    if (keep) return;
    for (auto f = made.rbegin(); f != made.rend(); ++f) ::rmdir(f->c_str());
  }
  // Creates folder and every missing folder above it.
  bool make(const std::string& folder, std::string& err) {
    // A folder above may vanish between its test and the making of the one
    // below it (another run that made it failed and removed it): start again.
    for (int attempt = 0;; attempt++) {
      const int e = makeOnce(folder, err);
      if (e != ENOENT || attempt == 3) return e == 0;
    }
  }
  bool keep = false;

 private:
  int makeOnce(const std::string& folder, std::string& err) {
    size_t at = 0;
    while (at != std::string::npos) {
      at = folder.find('/', at + 1);
      const std::string part = folder.substr(0, at);
      if (part.empty()) continue;
      struct stat st;
      if (::stat(part.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
          err = "cannot make output folder " + printable(folder) + ": " + printable(part) +
                " is not a folder";
          return ENOTDIR;
        }
        continue;
      }
      if (::mkdir(part.c_str(), 0777) == 0) {
        made.push_back(part);
      } else if (errno != EEXIST) {
        const int e = errno;
        err = "cannot make output folder " + printable(part) + ": " + std::strerror(e);
        return e;
      }
    }
    return 0;
  }
  std::vector<std::string> made;
};

// Why the files names (within folder) cannot all be put in place, or "":
// a name longer than the folder's file system allows, a path longer than
// the system takes, or a folder where a file is to go. Checked before the
// first file is renamed into place, so that a set is installed whole.
std::string nameProblem(const std::string& folder, const std::vector<std::string>& names) {
  long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  long pathMax = ::pathconf(folder.c_str(), _PC_PATH_MAX);
  if (pathMax <= 0) pathMax = PATH_MAX;
  for (const std::string& n : names) {
    if (static_cast<long>(n.size()) > nameMax)
      return "the output name " + printable(n) + " is " + std::to_string(n.size()) + " bytes long, beyond the " +
             std::to_string(nameMax) + " that file names may have in " + printable(folder) +
             "; give the input a shorter name";
    const std::string path = folder + "/" + n;
    if (static_cast<long>(path.size()) >= pathMax)
      return "the output path " + printable(path) + " is " + std::to_string(path.size()) +
             " bytes long, beyond the " + std::to_string(pathMax - 1) + " the system takes";
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return printable(path) + " is a folder, so the output file of that name cannot take its place";
  }
  return "";
}

// The suffixes of the program's own result files for one base name.
std::vector<std::string> velmorSuffixes() {
  const std::string c = std::to_string(unitChannels);
  return {"." + c + ".pitch.dat", "." + c + ".simul.dat", "." + c + ".pitchT.dat", "." + c + ".simulT.dat",
          ".cross." + c, ".evCross." + c, ".eng." + c};
}

// Whether rest begins with a number as the front end writes it (decimal, no
// leading zero) followed by tail.
bool numberThen(const std::string& rest, const std::string& tail) {
  size_t n = 0;
  while (n < rest.size() && n < 10 && rest[n] >= '0' && rest[n] <= '9') n++;
  if (n == 0 || (n > 1 && rest[0] == '0')) return false;
  return rest.compare(n, std::string::npos, tail) == 0;
}

// Whether file is a name the front end writes for an input of base name
// name: NAME.pitch.tsv, .masks.npy, .summary.json, .residual.wav, .png,
// .html, .TextGrid, .frames.tsv, .streamN.wav, the pages NAME.pageNN.png, and
// the program's result files NAME.SUFFIX and
// NAME.blockK.SUFFIX. Nothing else in a folder is ever taken for one.
bool isSetFile(const std::string& file, const std::string& name) {
  if (file.size() <= name.size() + 1 || file.compare(0, name.size(), name) != 0 || file[name.size()] != '.')
    return false;
  const std::string rest = file.substr(name.size());  // from the dot on
  for (const char* s : {".pitch.tsv", ".masks.npy", ".summary.json", ".residual.wav", ".png", ".html",
                        ".TextGrid", ".frames.tsv"})
    if (rest == s) return true;
  if (rest.compare(0, 7, ".stream") == 0 && numberThen(rest.substr(7), ".wav")) return true;
  if (isPageSuffix(rest)) return true;
  for (const std::string& v : velmorSuffixes()) {
    if (rest == v) return true;
    if (rest.compare(0, 6, ".block") == 0 && numberThen(rest.substr(6), v)) return true;
  }
  return false;
}

// Whether name is that of a staging folder, ".velmor-set-PID-XXXXXX" (PID a
// process id: decimal, no leading zero; XXXXXX six letters or digits); the
// id goes to pid.
bool stagingName(const char* name, long& pid) {
  const char prefix[] = ".velmor-set-";
  if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
  const char* p = name + sizeof prefix - 1;
  if (*p < '1' || *p > '9') return false;
  pid = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if ((pid = 10 * pid + (*p - '0')) > INT_MAX) return false;
  if (*p++ != '-') return false;
  for (int k = 0; k < 6; k++, p++)
    if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
  return *p == '\0';
}

// Removes the regular files of folder path (none of it is looked into
// further) and then the folder, when it is empty.
void removeFolderAndFiles(const std::string& path) {
  if (DIR* d = ::opendir(path.c_str())) {
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      struct stat st;
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

// A hidden folder inside the output folder that receives the program's
// result files while the run goes on; they join the output set once it is
// complete. Removed with whatever it still holds; held locked while it
// exists, so that the staging folders a killed run left behind (its process
// gone, no lock on them) are told from those of live runs and removed by the
// next run that stages files in the same output folder.
class stagingFolder {
 public:
  stagingFolder() = default;
  stagingFolder(const stagingFolder&) = delete;
  stagingFolder& operator=(const stagingFolder&) = delete;
  ~stagingFolder() {
    if (path.empty()) return;
    removeFolderAndFiles(path);
    if (lock >= 0) ::close(lock);
  }
  bool make(const std::string& folder, std::string& err) {
    removeLeftovers(folder);
    std::string name = folder + "/.velmor-set-" + std::to_string(::getpid()) + "-XXXXXX";
    if (!::mkdtemp(&name[0])) {
      err = "cannot create a folder in " + printable(folder) + ": " + std::strerror(errno);
      return false;
    }
    path = name;
    lock = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock >= 0) ::flock(lock, LOCK_EX | LOCK_NB);
    return true;
  }
  // The names of the files it holds, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string path;

 private:
  // The staging folders in folder of processes that no longer exist and
  // that nobody holds locked.
  static void removeLeftovers(const std::string& folder) {
    std::vector<std::string> gone;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        long pid;
        if (stagingName(e->d_name, pid) && pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
            errno == ESRCH)
          gone.push_back(e->d_name);
      }
      ::closedir(d);
    }
    for (const std::string& g : gone) {
      const std::string p = folder + "/" + g;
      const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removeFolderAndFiles(p);
      ::close(fd);
    }
  }
  int lock = -1;
};

// Completes f; false with err set when it could not be written whole.
bool finishFile(resultFile* f, std::string& err) {
  if (f->finish()) return true;
  err = f->error();
  return false;
}

// The output files of one input, installed together once all are complete:
// every name is checked first, then each file renamed into place, and then
// the files of an earlier run's set that this run did not write are removed,
// so that the folder holds one run's set and nothing of another.
class outputSet {
 public:
  outputSet(std::string folder, std::string name) : folder(std::move(folder)), name(std::move(name)) {}
  // A new file NAME + suffix, opened under its temporary name.
  resultFile* add(const std::string& suffix, std::string& err) {
    const std::string target = folder + "/" + name + suffix;
    files.emplace_back(new resultFile(target));
    if (!files.back()->open()) {
      err = "cannot create " + printable(target) + ": " + std::strerror(errno);
      return nullptr;
    }
    return files.back().get();
  }
  bool text(const std::string& suffix, const std::string& content, std::string& err) {
    resultFile* f = add(suffix, err);
    if (!f) return false;
    f->text(content);
    return finishFile(f, err);
  }
  // A complete file at path that joins the set as file (a name in the folder).
  void addFinished(const std::string& path, const std::string& file) { finished.push_back({path, file}); }
  // The names of the set's files within the folder.
  std::vector<std::string> names() const {
    std::vector<std::string> n;
    for (const auto& f : files) n.push_back(f->name().substr(folder.size() + 1));
    for (const auto& f : finished) n.push_back(f.second);
    return n;
  }
  bool installAll(std::string& err) {
    err = nameProblem(folder, names());
    if (!err.empty()) return false;
    for (auto& f : files)
      if (!f->install()) {
        err = "cannot rename into place " + printable(f->name());
        return false;
      }
    for (const auto& f : finished)
      if (std::rename(f.first.c_str(), (folder + "/" + f.second).c_str()) != 0) {
        err = "cannot rename into place " + printable(folder + "/" + f.second) + ": " + std::strerror(errno);
        return false;
      }
    if (!finished.empty())
      if (int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
      }
    return true;
  }
  // Removes the set files of the folder that this run did not write (only
  // regular files whose names match what the front end writes for NAME);
  // returns a line for each that stays.
  std::vector<std::string> removeOthers() const {
    std::vector<std::string> kept, problems;
    const std::vector<std::string> mine = names();
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (isSetFile(e->d_name, name) && std::find(mine.begin(), mine.end(), e->d_name) == mine.end())
          kept.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(kept.begin(), kept.end());
    for (const std::string& f : kept) {
      const std::string path = folder + "/" + f;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlink(path.c_str()) != 0)
        problems.push_back(printable(path) + " of an earlier run stays: " + std::strerror(errno));
    }
    return problems;
  }

 private:
  std::string folder, name;
  std::vector<std::unique_ptr<resultFile>> files;
  std::vector<std::pair<std::string, std::string>> finished;  // (where it is, its name in the folder)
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
    std::string why;
    sf = openSound(fileno(f->fp), SFM_WRITE, info, false, why);
    if (!sf) {
      err = "cannot write " + printable(f->name()) + ": " + why;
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
  // Borrowed from the outputSet, which must outlive this object.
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
  // The bytes before the header text: six of magic, two of version, two of length. With shape (2,
  // 500, 64) the text has 65 characters; 52 spaces and the line feed make it 118, and 10 + 118 =
  // 128 is a multiple of 64.
  const size_t fixed = 10;
  while ((fixed + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  // The explicit length of 8 is needed because the last byte is zero, where construction from a
  // plain C string would stop.
  std::string out("\x93NUMPY\x01\x00", 8);
  // The length is stored low byte first, as format version 1.0 requires, and counts the padding
  // and the line feed but not the ten bytes before the text.
  out += static_cast<char>(header.size() & 0xff);
  out += static_cast<char>(header.size() >> 8);
  return out + header;
}

// Frames step by 10 ms and their windows last 20 ms, so frame 0 covers 0 to 0.02 s and is centred
// on 0.01 s. A frame of -1, the mark for "none" in the stream statistics, gives 0.
double frameTime(int frame) { return (frame + 1) * 0.01; }

std::string pitchTable(const separation& sep) {
  // Rows are gathered contour by contour, then sorted as pairs, so the table runs in time order
  // and contours sounding in the same frame follow by number. Lags of 0 mean no pitch and are
  // skipped, which also keeps the division below from meeting a zero.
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
    // Undoes the offset added when the row was collected: in a contour starting at frame 30, entry
    // 5 is frame 35, printed as 0.36 s. A lag is in samples at the analysis rate, so 100 samples
    // at 20 kHz are 200 Hz.
    const int lag = c.lag[r.first - c.first];
    std::snprintf(buf, sizeof buf, "%.2f\t%d\t%d\t%.3f\t%d\n", frameTime(r.first), c.stream, r.second,
                  analysisRate / static_cast<double>(lag), lag);
    t += buf;
  }
  return t;
}

// For shorter numbers in the summary: rounded(1.23456, 3) goes through 1234.56 and 1235 to 1.235.
double rounded(double v, int digits) {
  const double p = std::pow(10.0, digits);
  return std::round(v * p) / p;
}

}  // namespace

std::string baseName(const std::string& path) {
  std::string f = filePart(path);
  // Only the last extension goes: "a.tar.gz" becomes "a.tar", while ".wav" stays whole.
  if (hasExtension(path)) f = f.substr(0, f.find_last_of('.'));
  return f;
}

double recordingBand(double rate, const frontOptions& options) {
  const double half = rate / 2;
  return options.bandwidth > 0 && options.bandwidth < half ? options.bandwidth : half;
}

std::string outputFolder(const std::string& path, const std::string& outDir) {
  const std::string base = outDir.empty() ? folderPart(path) : outDir;
  // "x/a.wav" gives "x/a". A name without an extension gets ".out", as the folder would otherwise
  // have the very path of the input file beside it. A base of "/" is dropped to avoid a double
  // slash.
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
  // Only a regular file is looked into: what is read from a pipe or a device
  // would be missing when the file is processed (its own check then stands).
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return m;
  SF_INFO info{};
  std::string why;
  if (SNDFILE* sf = openSound(path, SFM_READ, info, why)) {
    // A length the decoder cannot tell from the header (SF_COUNT_MAX, as for
    // an Ogg file cut short) counts as unknown: the check of the samples read
    // then decides.
    m.frames = info.frames >= 0 && info.frames < SF_COUNT_MAX ? info.frames : 0;
    m.rate = info.samplerate;
    sf_close(sf);
  } else {
    // Counted as the reader reads them: formatted input of doubles, up to
    // the first text that is not a finite number (or the most it takes).
    std::ifstream in(path, std::ios::binary);
    double v;
    while (m.frames < INT_MAX && in >> v && std::isfinite(v)) m.frames++;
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

namespace {

using json = nlohmann::ordered_json;

// What the summary says of the input as it was first read (a sound file's
// samples are read again for the resynthesis).
struct inputFacts {
  std::int64_t statedFrames = -1;
  bool cutShort = false;
  audioInput::mpegDelay delay;
};

// The file names of the pages of a recording of numFrame frames.
std::vector<std::string> pageNames(const std::string& name, int numFrame) {
  const std::vector<picturePage> pages = picturePages(numFrame);
  std::vector<std::string> names;
  for (size_t k = 0; k < pages.size(); k++)
    names.push_back(pageFileName(name, static_cast<int>(k), static_cast<int>(pages.size())));
  return names;
}

// The pictures the summary names: the overview and the pages with the
// times they show (null and none with --no-pictures).
json picturesSection(const separation& sep, const std::string& name, const frontOptions& options) {
  json pages = json::array();
  const std::vector<picturePage> spans = options.pictures ? picturePages(sep.numFrame) : std::vector<picturePage>();
  for (size_t k = 0; k < spans.size(); k++)
    pages.push_back({{"file", pageFileName(name, static_cast<int>(k), static_cast<int>(spans.size()))},
                     {"start_s", rounded(spans[k].from * 0.01, 2)},
                     {"end_s", rounded(std::min(spans[k].to, sep.numFrame) * 0.01, 2)}});
  return {{"overview", options.pictures ? json(name + ".png") : json(nullptr)},
          {"page_seconds", pageFrames * 0.01},
          {"pages", pages}};
}

// The names known before the analysis of samples samples at 20 kHz, checked
// then so that a name that cannot be written costs no analysis: the longest
// of the set, and the program's files with the most digits a block number
// can have.
std::vector<std::string> namesBeforeAnalysis(const std::string& name, size_t samples,
                                             const frontOptions& options) {
  std::vector<std::string> names;
  for (const char* s : {".pitch.tsv", ".masks.npy", ".summary.json", ".residual.wav", ".stream0.wav",
                        ".TextGrid", ".frames.tsv"})
    names.push_back(name + s);
  if (options.pictures) names.push_back(name + ".png");
  if (options.pictures)
    for (const std::string& p : pageNames(name, static_cast<int>(samples / frameStep))) names.push_back(p);
  if (options.report) names.push_back(name + ".html");
  if (options.velmorFiles) {
    const std::int64_t frames = static_cast<std::int64_t>(samples) / frameStep;
    const std::int64_t blockFrames = std::max<std::int64_t>(100, std::llround(options.blockSeconds * 100));
    // Each block after the first adds more than half a block of its own.
    const std::string base = frames <= blockFrames
                                 ? name
                                 : name + ".block" + std::to_string(frames / (blockFrames / 2) + 1);
    for (const std::string& v : velmorSuffixes()) names.push_back(base + v);
  }
  return names;
}

// The analysis and grouping of the 20-kHz signal. With the program's own
// files asked for, each block's set of them is written as prefix (a path and
// the base name): one set, or one set per block for a long recording.
bool analyseSignal(const std::vector<double>& signal, const frontOptions& options, double bandHz,
                   const std::string& prefix, const std::function<void(double)>& progress,
                   separation& sep, std::string& err) {
  separationOptions so;
  so.bandHz = bandHz;
  so.streams = options.streams;
  so.blockSeconds = options.blockSeconds;
  so.netDir = options.netDir;
  so.unvoicedParts = options.unvoicedParts;
  so.progress = progress;
  if (options.velmorFiles)
    so.onBlock = [&prefix](int block, int blocks, int, const analysisRun& r, std::string& e) {
      const std::string b = blocks == 1 ? prefix : prefix + ".block" + std::to_string(block);
      return SaveMasks(b, *r.TGroup, &e) && SaveMasks(b, *r.TGroup, r.masks, &e) &&
             SaveCross(b + ".cross", b + ".evCross", *r.TGroup, &e) &&
             SaveEng(b + ".eng", *r.TGroup, &e);
    };
  return separate(signal, so, sep, err);
}

// NAME.pitch.tsv, NAME.masks.npy, NAME.TextGrid (over seconds of recording)
// and NAME.frames.tsv.
bool writeTables(const separation& sep, double seconds, outputSet& out, std::string& err) {
  if (!out.text(".pitch.tsv", pitchTable(sep), err)) return false;
  resultFile* f = out.add(".masks.npy", err);
  if (!f) return false;
  f->text(npyHeader(sep));
  for (const auto& m : sep.streamMask) std::fwrite(m.data(), 1, m.size(), f->fp);
  if (!finishFile(f, err)) return false;
  resultFile* grid = out.add(".TextGrid", err);
  if (!grid) return false;
  writeTextGrid(sep, seconds, [grid](const std::string& piece) { grid->text(piece); });
  if (!finishFile(grid, err)) return false;
  resultFile* frames = out.add(".frames.tsv", err);
  if (!frames) return false;
  writeFramesTable(sep, [frames](const std::string& piece) { frames->text(piece); });
  return finishFile(frames, err);
}

// A sound file's samples were let go after resampling (the analysis needs
// only the 20-kHz signal); the residual needs them again. "" or the line of
// the failure.
std::string readAgain(const std::string& path, const frontOptions& options, audioInput& in) {
  if (in.count() != 0) return "";
  const std::int64_t frames = in.frames;
  std::string err;
  if (!readAudio(path, options.read, in, err)) return err;
  if (in.frames != frames) return printable(path) + ": changed while it was being separated";
  return "";
}

// What the resynthesised files tell of the run.
struct voiceFiles {
  std::vector<double> peaks;  // each stream's file's, then the residual's
  double snrDb = 0;           // the resynthesis through every unit against the input; NaN for none
};

// Each stream resynthesised at the input's rate and level into
// NAME.streamN.wav, and NAME.residual.wav: the input less the streams, so
// that they add up to it. The resynthesis through every unit gives the check
// of the run.
bool writeVoices(const separation& sep, const std::vector<double>& signal, const audioInput& in,
                 outputSet& out, const std::function<void(double)>& progress, voiceFiles& voices,
                 std::string& err) {
  const int S = sep.numStreams;
  std::vector<floatWav> wav(S + 1);
  for (int s = 0; s <= S; s++) {
    resultFile* f = out.add(s < S ? ".stream" + std::to_string(s) + ".wav" : ".residual.wav", err);
    if (!f || !wav[s].open(f, in.rate, err)) return false;
  }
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
      progress);
  for (int s = 0; s <= S; s++)
    if (!wav[s].close(err)) return false;
  // No ratio for a silent input (nor for one reproduced exactly).
  voices.snrDb = errorEnergy > 0 && inputEnergy > 0 ? 10 * std::log10(inputEnergy / errorEnergy)
                                                    : std::numeric_limits<double>::quiet_NaN();
  for (const floatWav& w : wav) voices.peaks.push_back(w.peak);
  return true;
}

// The warnings of the outputs: a file that peaks beyond full scale (a text
// signal has none), and fewer streams than were asked for.
void outputWarnings(const std::string& shown, const audioInput& in, const voiceFiles& voices,
                    const frontOptions& options, std::vector<std::string>& warnings) {
  const int S = static_cast<int>(voices.peaks.size()) - 1;
  if (in.format != "text")
    for (int s = 0; s <= S; s++)
      if (beyondFullScale(voices.peaks[s])) {
        char buf[200];
        std::snprintf(buf, sizeof buf,
                      ": the %s peaks at %.4f times full scale; it is a float WAV, so it is "
                      "kept whole, but lower the level before converting it to integers",
                      s < S ? ("stream " + std::to_string(s)).c_str() : "residual", voices.peaks[s]);
        warnings.push_back(shown + buf);
      }
  if (options.streams > 0 && S < options.streams)
    warnings.push_back(shown + ": " + std::to_string(options.streams) +
                       " streams were asked for, but the recording's voiced contours make only " +
                       std::to_string(S));
}

std::vector<double> centreFrequencies() {
  gammaToneFilterBank bank(gammaToneConfig());
  std::vector<double> centre;
  for (int c = 0; c < unitChannels; c++) centre.push_back(bank.gf[c]->cf);
  return centre;
}

// The coding delay of MPEG audio: what the file states, and what was taken
// from the start of the decoded samples, and by whom.
json mpegDelaySection(const audioInput::mpegDelay& delay) {
  auto known = [](int v) { return v >= 0 ? json(v) : json(nullptr); };
  return {{"encoder_delay_samples", known(delay.encoderDelay)},
          {"padding_samples", known(delay.padding)},
          {"removed_samples", delay.removed},
          {"removed_by", delay.removed == 0 ? "nobody"
                         : delay.byDecoder  ? "the decoder, as the file's LAME header states"
                                            : "velmor-separate"},
          {"note", delay.encoderDelay >= 0
                       ? "the encoder's delay and the decoder's are removed: times are those of the recording"
                   : delay.removed > 0
                       ? "the file states no encoder delay: only the decoder's own 529 samples are removed, "
                         "and times lag by the encoder's delay (576 samples for LAME)"
                       : "the file states no delay, and none is removed"}};
}

json inputSection(const std::string& path, const audioInput& in, const inputFacts& facts,
                  const frontOptions& options) {
  json input = {{"file", path},
                {"format", in.format},
                {"sample_rate_hz", in.rate},
                {"channels", in.channels},
                {"channel_used", options.read.channel > 0 ? json(options.read.channel) : json("mean of all")},
                {"samples", in.frames},
                {"header_samples", facts.statedFrames >= 0 ? json(facts.statedFrames) : json(nullptr)},
                {"cut_short", facts.cutShort},
                {"duration_s", rounded(in.duration(), 6)}};
  if (facts.delay.mpeg) input["mpeg_delay"] = mpegDelaySection(facts.delay);
  return input;
}

json analysisSection(const separation& sep, const std::vector<double>& centre, double bandHz) {
  json blocks = json::array();
  for (const blockSpan& b : sep.blocks)
    blocks.push_back({{"start_s", b.start * 0.01}, {"end_s", b.end * 0.01},
                      {"own_from_s", b.ownFrom * 0.01}, {"own_to_s", b.ownTo * 0.01}});
  json analysis = {{"sample_rate_hz", analysisRate},
                   {"frame_step_s", 0.01},
                   {"frame_window_s", 0.02},
                   {"frames", sep.numFrame},
                   {"frame_time", "time_s = (frame + 1) * 0.01, the centre of the frame's window"},
                   {"channels", unitChannels},
                   {"centre_frequencies_hz", json::array()},
                   {"band_hz", rounded(bandHz, 3)},
                   {"channels_in_band", bandChannels(bandHz)},
                   {"blocks", blocks}};
  for (double hz : centre) analysis["centre_frequencies_hz"].push_back(rounded(hz, 3));
  return analysis;
}

json settingsSection(const frontOptions& options) {
  return {{"streams", options.streams > 0 ? json(options.streams) : json("found from the recording")},
          {"channel", options.read.channel},
          {"text_rate_hz", options.read.textRate},
          {"bandwidth_hz", options.bandwidth > 0 ? json(options.bandwidth) : json("half the input's rate")},
          {"block_s", options.blockSeconds},
          {"pictures", options.pictures},
          {"report", options.report},
          {"velmor_files", options.velmorFiles},
          {"unvoiced_parts", options.unvoicedParts}};
}

// Per stream: its file, its pitched frames and their F0, its mask's share of
// the energy (of totalE) and its file's peak.
json streamsSection(const separation& sep, const std::string& name, const voiceFiles& voices, double totalE) {
  const std::vector<streamPitch> pitch = streamPitches(sep);
  json streams = json::array();
  for (int s = 0; s < sep.numStreams; s++) {
    double e = 0;
    for (size_t i = 0; i < sep.streamMask[s].size(); i++)
      if (sep.streamMask[s][i]) e += sep.energy[i];
    const streamPitch& t = pitch[s];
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
                       {"peak", rounded(voices.peaks[s], 6)}});
  }
  return streams;
}

// The energy of the units some stream holds.
double heldEnergy(const separation& sep) {
  double heldE = 0;
  for (size_t i = 0; i < sep.energy.size(); i++)
    for (const auto& m : sep.streamMask)
      if (i < m.size() && m[i]) {
        heldE += sep.energy[i];
        break;
      }
  return heldE;
}

json contoursSection(const separation& sep, double totalE) {
  json contours = json::array();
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
  return contours;
}

// NAME.summary.json's text: the input, the analysis, the settings, the
// streams, the residual, the contours and the warnings of the run.
std::string summaryJson(const std::string& path, const audioInput& in, const inputFacts& facts,
                        const frontOptions& options, const separation& sep, const voiceFiles& voices,
                        const std::vector<double>& centre, const std::vector<std::string>& warnings) {
  const std::string name = baseName(path);
  const int S = sep.numStreams;
  json j;
  j["program"] = "velmor-separate";
  j["version"] = frontVersion;
  j["input"] = inputSection(path, in, facts, options);
  j["analysis"] = analysisSection(sep, centre, recordingBand(in.rate, options));
  j["settings"] = settingsSection(options);
  j["stream_count"] = {{"asked", options.streams > 0 ? json(options.streams) : json(nullptr)}, {"found", S}};
  j["resynthesis"] = {{"sample_rate_hz", in.rate},
                      {"format", "WAV, 32-bit float, mono, the input's level"},
                      {"all_units_snr_db", std::isfinite(voices.snrDb) ? json(rounded(voices.snrDb, 3))
                                                                       : json(nullptr)}};
  const double totalE = sep.totalEnergy > 0 ? sep.totalEnergy : 1;
  j["streams"] = streamsSection(sep, name, voices, totalE);
  j["residual"] = {{"file", name + ".residual.wav"},
                   {"energy_share", rounded(1 - heldEnergy(sep) / totalE, 6)},
                   {"peak", rounded(voices.peaks[S], 6)}};
  j["pictures"] = picturesSection(sep, name, options);
  j["contours"] = contoursSection(sep, totalE);
  j["warnings"] = warnings;
  // File names that are not UTF-8 are shown with replacement characters.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

// The program's staged files join the set, the whole set is put in place,
// and the set files of an earlier run that this one did not write are
// removed (a line in warnings for each that stays).
bool installSet(outputSet& out, const stagingFolder& staged, std::vector<std::string>& warnings,
                std::string& err) {
  for (const std::string& f : staged.files()) out.addFinished(staged.path + "/" + f, f);
  if (!out.installAll(err)) return false;
  for (const std::string& w : out.removeOthers()) warnings.push_back(w);
  return true;
}

}  // namespace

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
    // Destroyed last: a failed run removes the folders it made once the
    // temporary files in them are gone.
    madeFolders folders;
    say("reading", 0);
    audioInput in;
    std::string err;
    if (!readAudio(path, options.read, in, err)) return fail(err);
    rep.duration = in.duration();
    rep.warnings = in.warnings;
    const inputFacts facts{in.statedFrames, in.cutShort, in.delay};
    err = memoryCheck(in, options);
    if (!err.empty()) return fail(err);
    say("resampling", 0.02);
    const std::vector<double> signal = analysisSignal(in);
    if (in.exact.empty()) std::vector<float>().swap(in.mono);
    if (!folders.make(rep.folder, err)) return fail(shown + ": " + err);
    const std::string name = baseName(path);
    err = nameProblem(rep.folder, namesBeforeAnalysis(name, signal.size(), options));
    if (!err.empty()) return fail(shown + ": " + err);
    stagingFolder staged;
    if (options.velmorFiles && !staged.make(rep.folder, err)) return fail(shown + ": " + err);

    separation sep;
    if (!analyseSignal(signal, options, recordingBand(in.rate, options), staged.path + "/" + name,
                       [&](double f) { say("analysis", 0.05 + 0.75 * f); }, sep, err))
      return fail(shown + ": " + err);
    rep.blocks = static_cast<int>(sep.blocks.size());
    rep.streams = sep.numStreams;
    rep.contours = static_cast<int>(sep.contours.size());
    outputSet out(rep.folder, name);
    if (!writeTables(sep, in.duration(), out, err)) return fail(shown + ": " + err);
    for (const std::string& w : pitchRangeWarnings(sep, streamTracks(sep))) rep.warnings.push_back(shown + ": " + w);
    err = readAgain(path, options, in);
    if (!err.empty()) return fail(err);

    // The overview is drawn while the voices are made.
    const std::vector<double> centre = centreFrequencies();
    std::unique_ptr<pictureBook> book;
    std::unique_ptr<pictureAhead> overview;
    if (options.pictures) {
      book.reset(new pictureBook(sep, centre, filePart(path)));
      overview.reset(new pictureAhead(*book));
    }
    say("resynthesis", 0.8);
    voiceFiles voices;
    if (!writeVoices(sep, signal, in, out, [&](double done) { say("resynthesis", 0.8 + 0.15 * done); },
                     voices, err))
      return fail(shown + ": " + err);
    rep.snrDb = voices.snrDb;
    outputWarnings(shown, in, voices, options, rep.warnings);

    say("summary", 0.95);
    const std::string summary = summaryJson(path, in, facts, options, sep, voices, centre, rep.warnings);
    if (!out.text(".summary.json", summary + "\n", err)) return fail(shown + ": " + err);
    if (options.pictures) {
      say("picture", 0.97);
      // One picture at a time: each is written before the next is drawn.
      const std::string png = overview->take(err);
      if (png.empty() || !out.text(".png", png, err)) return fail(shown + ": " + err);
      const int pages = static_cast<int>(book->pages().size());
      for (int k = 0; k < pages; k++) {
        const std::string page = book->page(k, err);
        if (page.empty() || !out.text(pageFileName(name, k, pages).substr(name.size()), page, err))
          return fail(shown + ": " + err);
      }
    }
    if (options.report) {
      say("page", 0.98);
      const std::string page = listeningPage(path, rep.folder, name, summary, pitchRuns(sep));
      if (!out.text(".html", page, err)) return fail(shown + ": " + err);
      rep.page = rep.folder + "/" + name + ".html";
    }
    rep.voiceShare = sep.totalEnergy > 0 ? heldEnergy(sep) / sep.totalEnergy : 0;
    if (!installSet(out, staged, rep.warnings, err)) return fail(shown + ": " + err);
    folders.keep = true;
    say("done", 1);
    rep.ok = true;
    return rep;
  } catch (const std::bad_alloc&) {
    return fail(shown + ": out of memory");
  } catch (const std::exception& e) {
    return fail(shown + ": " + e.what());
  }
}
