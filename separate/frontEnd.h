// frontEnd: one recording in, its separated streams out.
// processFile reads a sound or text file, analyses it at 20 kHz (block by
// block when long), groups its contours into streams and writes, into the
// file's output folder:
//   NAME.pitch.tsv      one row per contour and frame with a pitch
//   NAME.frames.tsv     one row per frame: each stream's F0 and voicing strength
//   NAME.TextGrid       each stream's voiced stretches, a tier per stream
//   NAME.masks.npy      uint8 (streams, frames, 64): each stream's final mask
//   NAME.summary.json   the input, the settings, the streams and contours
//   NAME.streamN.wav    each stream resynthesised at the input's rate and level
//   NAME.residual.wav   the input less every stream
//   NAME.png            the picture (unless turned off)
//   NAME.pageNN.png     pages of 30 s of a recording over a minute (with the picture)
//   NAME.html           the listening page (unless turned off; report.h)
// and, when asked, the result files of the program for the same run (one set
// per block for a recording of several blocks, NAME.blockK). Every file is
// written under a temporary name; the front end's own files are renamed into
// place only once all of them are complete, so a failed file leaves none of
// them, and each of the program's files is whole or absent.
#ifndef VELMOR_SEPARATE_FRONTEND_H
#define VELMOR_SEPARATE_FRONTEND_H

#include <functional>
#include <string>
#include <vector>

#include "audioFile.h"

extern const char* const frontVersion;

struct frontOptions {
  std::string outDir;        // "" : beside the input
  audioReadOptions read;
  int streams = 0;           // 0: the count is found from the recording
  bool pictures = true;
  bool report = true;        // NAME.html, and a batch's index.html
  bool velmorFiles = false;
  double blockSeconds = 120; // longest stretch analysed in one run
  std::string netDir;        // "" : the default search for the networks
  double bandwidth = 0;      // Hz the recording holds at most; 0: half its rate
  bool unvoicedParts = true; // unvoiced segments next to a voice join its mask (unvoicedParts.h)
};

// The highest frequency a recording at rate holds, as the analysis takes it:
// half the rate, or the bandwidth given when that is lower.
double recordingBand(double rate, const frontOptions& options);

struct fileReport {
  std::string input;
  std::string folder;        // where its files went
  bool ok = false;
  std::string error;         // one line when !ok
  std::vector<std::string> warnings;
  double duration = 0;       // seconds of audio
  int streams = 0, contours = 0, blocks = 0;
  double snrDb = 0;          // all-ones resynthesis against the input; NaN for silence
  double voiceShare = 0;     // share of the energy the streams hold, 0..1
  std::string page;          // its NAME.html, "" for none
};

// The output folder of input path: (outDir or the input's folder)/NAME, NAME
// being the file name without its extension (NAME.out for a name without one).
std::string outputFolder(const std::string& path, const std::string& outDir);
// NAME for input path.
std::string baseName(const std::string& path);

// stage: a short word ("reading", "analysis", ...); fraction of the whole file, 0..1.
typedef std::function<void(const std::string& stage, double fraction)> progressFn;

fileReport processFile(const std::string& path, const frontOptions& options,
                       const progressFn& progress = progressFn());

// The memory the processing of a recording of frames samples (per channel)
// at rate needs at most, in bytes: its samples (a text signal's in double
// precision), the 20-kHz signal, unit energies and masks of the whole
// recording, which grow with its length after resampling, and one block's
// analysis.
double memoryNeed(std::int64_t frames, double rate, bool text, const frontOptions& options);

// A file's length and the memory its processing needs.
struct memoryFigure {
  std::int64_t frames = 0;   // samples per channel
  double rate = 0;           // samples per second
  bool text = false;         // a text signal
  double bytes = 0;          // memoryNeed
};
// The figure of the file at path, from its header for a sound file and from
// its count of numbers for a text signal (no samples for a file that is
// neither).
memoryFigure memoryEstimate(const std::string& path, const frontOptions& options);

// "" when the figure's need fits in have bytes; otherwise one line: path,
// the length in minutes, the memory needed and available, and the longest
// --block-seconds that would fit when a shorter block is enough.
std::string memoryVerdictOf(const std::string& path, const memoryFigure& figure,
                            const frontOptions& options, double have);

// memoryVerdictOf the input that has been read, against what the process can
// get now besides the samples it holds already.
std::string memoryCheck(const audioInput& in, const frontOptions& options);

#endif  // VELMOR_SEPARATE_FRONTEND_H
