// velmor-separate: audio files in, separated voices out. The options are
// parsed here; the work is the front-end library's (frontEnd.h, batch.h).
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "cleanExit.h"
#include "frontEnd.h"
#include "picture.h"
#include "text.h"

namespace {

// Counts the cores this process may run on, from its affinity mask, so a run confined to 2 cores
// of a 16-core machine gets 2 jobs by default, not 16.
int coresAvailable() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // The standard lets hardware_concurrency return 0 when the count is unknown; the floor of 1
  // keeps the default number of jobs usable.
  return std::max(1u, std::thread::hardware_concurrency());
}

// "10000000", "2", "0.5": a bound as a person writes it.
std::string plainNumber(double v) {
  char buf[40];
  // Whole values bypass %g, which keeps six significant digits and would turn the bound 10000000
  // into 1e+07.
  if (v == std::floor(v) && std::fabs(v) < 1e15) std::snprintf(buf, sizeof buf, "%.0f", v);
  else std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A numeric option's value. Its text must be a plain decimal number (an
// optional sign, digits with at most one point, an optional exponent; for a
// whole number, digits only), finite and within [lo, hi]. Returns "" and sets
// *value, or the line that says what the option must be.
std::string numberOption(const std::string& name, const std::string& text, double lo, double hi,
                         bool whole, double* value) {
  size_t i = 0;
  const size_t n = text.size();
  // Moves i past a run of digits and returns the run's length, 0 when there is none. The steps
  // below share i, so their order is the grammar of the number.
  auto digits = [&]() {
    const size_t from = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') i++;
    return i - from;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) i++;
  size_t count = digits();
  if (!whole && i < n && text[i] == '.') {
    i++;
    // Digits on both sides of the point add up, so "5." and ".5" pass while a lone "." leaves
    // count at 0 and is refused.
    count += digits();
  }
  bool ok = count > 0;
  if (ok && !whole && i < n && (text[i] == 'e' || text[i] == 'E')) {
    i++;
    if (i < n && (text[i] == '+' || text[i] == '-')) i++;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused.
    ok = digits() > 0;
  }
  double v = 0;
  // The scan must have reached the end of the text. strtod alone would accept "0x10" or "nan" and
  // stop quietly at the "abc" of "12abc". With whole set, "1e3" stops at i = 1 of 3 and is refused
  // too.
  if (ok && i == n) {
    v = std::strtod(text.c_str(), nullptr);
    // A well-formed text can still overflow: "1e999" becomes infinity here. A minus sign passes
    // the scan, so it is the lower bound that refuses "-3".
    ok = std::isfinite(v) && v >= lo && v <= hi;
  } else {
    ok = false;
  }
  if (!ok)
    return name + " must be a " + (whole ? "whole " : "") + "number between " + plainNumber(lo) +
           " and " + plainNumber(hi) + ", not \"" + printable(text) + "\"";
  *value = v;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  fitMallocToAddressLimit();
  CLI::App app{
      "Separates the voices of recordings by pitch. For each input FILE (WAV, FLAC, OGG, MP3 or\n"
      "any other format libsndfile reads, or a text file of samples) it writes into the folder\n"
      "NAME/ beside the input (or below -o DIR): NAME.pitch.tsv, NAME.masks.npy,\n"
      "NAME.summary.json, NAME.streamN.wav, NAME.residual.wav, NAME.png and the listening page\n"
      "NAME.html, and for Praat and the frame grid NAME.TextGrid and NAME.frames.tsv; for several\n"
      "inputs also index.html, which links every page.\n"
      "Pitch is tracked from 78 to 357 Hz (lags 56 to 256 samples at 20 kHz); a voice beyond\n"
      "that range is not tracked, and a warning says so.",
      "velmor-separate"};
  app.get_formatter()->column_width(28);
  std::vector<std::string> inputs;
  frontOptions o;
  int jobs = coresAvailable();
  bool quiet = false, noPictures = false, noReport = false, voicedOnly = false;
  app.add_option("FILE", inputs, "input recordings")->required();
  app.add_option("-o,--output", o.outDir, "put each input's folder below DIR")->option_text("DIR");
  // The numeric options are taken as text and checked after parsing, so that
  // each is refused in plain words unless it is a finite number in range.
  struct numeric {
    // Serves as the key for app.count and as the name in the error line, so it must match the
    // string given to add_option.
    const char* name;
    // The parser writes here through a reference, so these objects have to outlive app.parse.
    std::string text;
    double lo, hi;
    bool whole;
  } channel{"--channel", "", 1, 1 << 20, true}, rate{"--rate", "", 1, 1e7, false},
      streams{"--streams", "", 1, 1000, true}, jobsOption{"--jobs", "", 1, 4096, true},
      block{"--block-seconds", "", 2, 1e6, false}, band{"--bandwidth", "", 1, 1e7, false};
  app.add_option("--channel", channel.text, "use channel N alone (1 = the first; default: the mean of all)")
      ->option_text("N");
  app.add_option("--rate", rate.text, "sample rate of text inputs (default 20000)")->option_text("HZ");
  app.add_option("--bandwidth", band.text,
                 "the recording holds nothing above HZ (a telephone call kept at 44.1 kHz: 4000); "
                 "default half its rate")
      ->option_text("HZ");
  app.add_option("--streams", streams.text, "form at most N voiced streams, the N strongest (default: as found)")
      ->option_text("N");
  app.add_flag("--no-pictures", noPictures, "do not draw NAME.png nor its pages NAME.pageNN.png");
  app.add_flag("--no-report", noReport, "do not write the pages NAME.html and index.html");
  app.add_flag("--voiced-only", voicedOnly,
               "keep each voice's mask to its pitched frames and the segments they dominate; by "
               "default the unvoiced sounds just before and after its voiced stretches (consonants, "
               "breaths, bursts) join it");
  app.add_flag("--velmor-files", o.velmorFiles, "also write the result files of velmor for the run");
  app.add_flag("-q,--quiet", quiet, "print nothing but errors and warnings");
  app.add_option("--jobs", jobsOption.text, "process N files at once (default: the cores available)")
      ->option_text("N");
  app.add_option("--block-seconds", block.text,
                 "analyse recordings longer than S seconds in overlapping blocks (default 120)")
      ->option_text("S");
  app.set_version_flag("--version", std::string("velmor-separate ") + frontVersion);
  // Prints one line to stderr and returns 2, the exit status for a bad command line.
  auto usageError = [](const std::string& why) {
    std::fprintf(stderr, "velmor-separate: %s; see velmor-separate --help\n", why.c_str());
    return 2;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    return usageError(e.what());
  }
  for (numeric* x : {&channel, &rate, &streams, &jobsOption, &block, &band}) {
    // An option not given keeps its default. For --streams that is 0, a value its range of 1 to
    // 1000 does not let a user type.
    if (app.count(x->name) == 0) continue;
    double v = 0;
    const std::string why = numberOption(x->name, x->text, x->lo, x->hi, x->whole, &v);
    if (!why.empty()) return usageError(why);
    // Entries are told apart by address. The values cast to int are whole and at most 1 << 20, so
    // the casts lose nothing.
    if (x == &channel) o.read.channel = static_cast<int>(v);
    else if (x == &rate) o.read.textRate = v;
    else if (x == &streams) o.streams = static_cast<int>(v);
    else if (x == &jobsOption) jobs = static_cast<int>(v);
    else if (x == &band) o.bandwidth = v;
    else o.blockSeconds = v;
  }
  o.pictures = !noPictures;
  o.report = !noReport;
  o.unvoicedParts = !voicedOnly;
  installCleanExit();
  batchOptions b;
  b.jobs = jobs;
  b.quiet = quiet;
  // Descriptor 2 is stderr: the bar is asked for only when that is a terminal, not when it goes to
  // a file or pipe.
  b.bar = ::isatty(2) != 0;
  const int status = runBatch(inputs, o, b);
  // Must follow the last drawing, since cairo's static data may be reset only when no cairo
  // objects are in use; hence the status is held in a variable until this is done.
  releaseDrawingCaches();
  return status;
}
