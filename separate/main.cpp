// velmor-separate: audio files in, separated voices out. The options are
// parsed here; the work is the front-end library's (frontEnd.h, batch.h).
#include <sched.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "frontEnd.h"
#include "picture.h"
#include "velmor.h"

namespace {

int coresAvailable() {
  cpu_set_t set;
  // Counts the cores this process may run on, which can be fewer than the machine has, for
  // instance under taskset. The fallback may return 0 when the number is unknown, hence the lower
  // bound of 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// Exit status: 0 when every input succeeded or help or version was asked for, 1 when some input
// failed, 2 for a wrong command line.
int main(int argc, char** argv) {
  CLI::App app{
      "Separates the voices of recordings by pitch. For each input FILE (WAV, FLAC, OGG, MP3 or\n"
      "any other format libsndfile reads, or a text file of samples) it writes into the folder\n"
      "NAME/ beside the input (or below -o DIR): NAME.pitch.tsv, NAME.masks.npy,\n"
      "NAME.summary.json, NAME.streamN.wav, NAME.residual.wav and NAME.png.",
      "velmor-separate"};
  app.get_formatter()->column_width(28);
  std::vector<std::string> inputs;
  frontOptions o;
  // Set before parsing, so it holds unless --jobs replaces it.
  int jobs = coresAvailable();
  bool quiet = false, noPictures = false;
  app.add_option("FILE", inputs, "input recordings")->required();
  app.add_option("-o,--output", o.outDir, "put each input's folder below DIR")->option_text("DIR");
  app.add_option("--channel", o.read.channel, "use channel N alone (1 = the first; default: the mean of all)")
      ->option_text("N")
      ->check(CLI::Range(1, 1 << 20));
  app.add_option("--rate", o.read.textRate, "sample rate of text inputs (default 20000)")
      ->option_text("HZ")
      ->check(CLI::Range(1.0, 1e7));
  // The range check applies only to a value that is given; without the option the 0 that means
  // "found" stays.
  app.add_option("--streams", o.streams, "fix the number of voiced streams (default: found)")
      ->option_text("N")
      ->check(CLI::Range(1, 1000));
  app.add_flag("--no-pictures", noPictures, "do not draw NAME.png");
  app.add_flag("--velmor-files", o.velmorFiles, "also write the result files of velmor for the run");
  app.add_flag("-q,--quiet", quiet, "print nothing but errors and warnings");
  app.add_option("--jobs", jobs, "process N files at once (default: the cores available)")
      ->option_text("N")
      ->check(CLI::Range(1, 4096));
  app.add_option("--block-seconds", o.blockSeconds,
                 "analyse recordings longer than S seconds in overlapping blocks (default 120)")
      ->option_text("S")
      ->check(CLI::Range(2.0, 1e6));
  app.set_version_flag("--version", std::string("velmor-separate ") + frontVersion);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    // Success derives from ParseError in CLI11, so it has to be caught first, or --help would end
    // as an error. exit prints the requested text.
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "velmor-separate: %s\nTry 'velmor-separate --help'.\n", e.what());
    return 2;
  }
  o.pictures = !noPictures;
  // Called before runBatch begins to create files.
  installCleanExit();
  batchOptions b;
  b.jobs = jobs;
  b.quiet = quiet;
  // Descriptor 2 is standard error, where the progress goes; redirected to a file, it gets no bar.
  b.bar = ::isatty(2) != 0;
  // Files at once need at most about this much memory together.
  b.memoryBudget = 2.8e9;
  // By memoryEstimate, two 600-s recordings at 44.1 kHz need about 3.4e9 bytes together, more than
  // this budget. The status is kept so that the drawing caches can be released before returning.
  const int status = runBatch(inputs, o, b);
  releaseDrawingCaches();
  return status;
}
