// velmor: the driver. It checks the command line, builds every long-lived
// object from the fixed configuration below, runs the analysis stages in
// order (filterbank, features, pitch contours and masks, intensities,
// onset/offset segments, grouping of segments into the masks) and writes the
// result files. Time bases: samples at 20 kHz, frames of 200 samples (10 ms),
// intensity samples of 50 samples (2.5 ms).
// Every result file is written under a temporary name in its folder and renamed
// over its final name once complete, so a file is either whole or untouched.
#ifndef VELMOR_VELMOR_H
#define VELMOR_VELMOR_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gammaTone.h"
#include "feature.h"
#include "mScaleInten.h"
#include "segment.h"
#include "voicedMask.h"

// One contour's mask, [frame][chan]: 0 outside the mask, 1 or more inside,
// for size() frames. A frame's row may be empty, standing for a frame with no
// unit in the mask, and only the rows from the first to the last non-empty
// one are stored: the others read as empty rows, and writing to one stores
// the rows up to it. So a contour's mask takes memory for its own stretch of
// frames, not for the recording.
class maskRows {
 public:
  maskRows() = default;
  // Every row of a mask; empty rows at either end are not stored.
  explicit maskRows(std::vector<std::vector<int>> rows);
  int size() const { return nFrame; }
  // The stored rows: first() up to, but not including, end().
  int first() const { return lo; }
  int end() const { return lo + static_cast<int>(rows.size()); }
  const std::vector<int>& operator[](int f) const {
    return f >= lo && f < end() ? rows[f - lo] : noRow();
  }
  std::vector<int>& operator[](int f);

 private:
  static const std::vector<int>& noRow();
  int nFrame = 0, lo = 0;
  std::vector<std::vector<int>> rows;  // frames lo..end()-1
};

// [contour]: the masks of all contours.
typedef std::vector<maskRows> maskSet;
// The same masks with a row for every frame (empty where there is no unit),
// for code that works on plain arrays.
std::vector<std::vector<std::vector<int>>> plainMasks(const maskSet& masks);

// ---- Fixed configuration: one function per parameter record ----
gammaTonePara gammaToneConfig();
featurePara featureConfig();
scalePara scaleConfig();
segScale segScaleConfig();

// ---- Command line ----
// The three usage lines, as printed for a wrong argument count.
extern const char* const usageText;
// The whole run for the command line (argc, argv): returns the exit status,
// 0 after a completed run, 1 after the usage text or a failure (one line on
// standard error naming the file or the cause).
int run(int argc, char** argv);

// ---- Messages ----
// text with every control or non-ASCII byte written as \xNN, so that a file
// name or a piece of input stays on one line of a message.
std::string printable(const std::string& text);

// ---- Signal input ----
// Why a text signal could not be read (see readTextSignal).
struct textSignalFault {
  enum kindOf {
    none,
    cannotOpen,      // the file cannot be opened (sysError tells why)
    cannotRead,      // reading failed: a folder, a failing device (sysError)
    notANumber,      // a token that is not a finite number
    tooLarge,        // a number beyond the range of a double
    tooManySamples,  // more than INT_MAX numbers
  };
  kindOf kind = none;
  int sysError = 0;   // cannotOpen, cannotRead: the errno value
  long line = 0;      // notANumber, tooLarge: line of the token, from 1
  std::string token;  // notANumber, tooLarge: its first bytes (64 at most), as they were
};
// Reads the white-space separated numbers of filename, as formatted input of
// a double reads them, to the end of the file, into samples, unscaled. Any
// token, however long, is read in bounded memory, and reading stops within
// 64 bytes of the start of a token that is not a number, so that binary data
// and endless files (a device) fail at once. Returns false, leaving samples
// untouched, when the file cannot be opened or read, or when reading stops
// before its end (a token that is not a finite number, a value too large for
// a double, binary data, more than INT_MAX numbers); then *fault (when given)
// says why and where.
bool readTextSignal(const std::string& filename, std::vector<double>& samples,
                    textSignalFault* fault = nullptr);

// Reads filename as readTextSignal does; scales the samples to a root mean
// square of 1000 and prints "Processing N samples..." (no line end). Input
// that is empty or all zero is left unscaled. Returns false, printing nothing
// and leaving signal and numSample untouched, when readTextSignal fails; then
// *error (when given) receives the line that says so, with the line number
// and the offending text.
bool readInput(const std::string& filename, std::vector<double>& signal, int* numSample,
               std::string* error = nullptr);

// Scales x to a root mean square of 1000, as readInput scales what it reads
// (the mean square taken safely even where the squares overflow or
// underflow); empty and all-zero signals are left as they are.
void scaleSignal(std::vector<double>& x);

// ---- Stages ----
// Builds the filterbank and the pitch/mask estimator (which loads the weight
// files; see TGroup->netError).
void initVoicedMask(std::unique_ptr<gammaToneFilterBank>& AudiPery,
                    std::unique_ptr<voicedMask>& TGroup);
// Reads the input and runs the analysis up to the contours and their masks.
// Returns false when the input file cannot be read or the run cannot fit in
// the memory the process can get (checked before the filterbank); then
// *error (when given) receives the line that says why.
// With scaleInten given, its intensities are taken from the filter responses
// once the features exist, and the responses are released before the pitch
// stage (onOffSeg then smooths those intensities).
bool voicedMaskEst(const std::string& filename, gammaToneFilterBank& AudiPery,
                   voicedMask& TGroup, mScaleInten* scaleInten = nullptr,
                   std::string* error = nullptr);
// The filterbank, the features, the intensities and the single-unit
// probabilities of input[0..sigLength-1], chunkFrames frames at a time, so
// that only one stretch's responses and autocorrelations exist at once.
// Afterwards TGroup holds every frame's energies (lag 0 of acf) and
// cross-channel correlations and the probability table at lag 0 and lags
// min_pitch..max_pitch, and scaleInten the intensities (inten): the values
// the whole-signal stages give. echo != 0 prints their progress line.
void analyseSignal(const double* input, int sigLength, gammaToneFilterBank& AudiPery,
                   voicedMask& TGroup, mScaleInten& scaleInten, int echo, int chunkFrames = 200);
// Builds the segmentation object, the intensity object (unless scaleInten
// holds one already) and the scale list.
void initOnOff(std::unique_ptr<segment>& TSeg, std::unique_ptr<mScaleInten>& scaleInten,
               segScale& sScale);
// Smoothed intensities (of the intensities voicedMaskEst took, if it took
// them, else of the responses) and the onset/offset segmentation of the
// whole signal.
void onOffSeg(gammaToneFilterBank& AudiPery, const voicedMask& TGroup, segment& TSeg,
              mScaleInten& scaleInten, const segScale& sScale, int echo = 1);

// ---- The whole analysis in memory ----
// What a run of the program computes, kept in memory instead of written:
// the contours with their lags and soft masks (TGroup->Pitch, numContour),
// the unit energies and cross-channel correlations (TGroup->corrLgm: lag 0 of
// acf, cross, crossEv), the onset/offset segments (TSeg) and the final masks.
struct analysisRun {
  std::unique_ptr<gammaToneFilterBank> bank;
  std::unique_ptr<voicedMask> TGroup;
  std::unique_ptr<mScaleInten> inten;
  std::unique_ptr<segment> TSeg;
  maskSet masks;  // [contour][frame][chan], final: the segments each contour dominates joined
};
// Analyses signal (samples at 20 kHz, scaled as scaleSignal scales them) as
// the program does, printing nothing and writing no file; the result files
// written from r would equal the program's. The networks come from netDir
// when given (a folder ending in '/'), else from where the program finds
// them; each folder's files are read once per process, by the first run that
// asks for it. Returns false, with the line that says why in *error, for a signal
// with a value that is not finite, networks that cannot be loaded, or a run
// that does not fit in memory. Several runs may go on at once on different
// threads, each with its own r.
bool runAnalysis(const std::vector<double>& signal, analysisRun& r, std::string* error = nullptr,
                 const std::string& netDir = "");

// ---- Masks and grouping ----
// The 0/1 masks of TGroup's contours: a unit is in contour n's mask when the
// contour has a pitch in that frame and the unit's score is positive.
// Every row has numberChannel entries.
maskSet buildMasks(const voicedMask& TGroup);
// The same for contour n alone ([frame][chan]).
std::vector<std::vector<int>> buildMask(const voicedMask& TGroup, int n);

// The pieces of a segmentation, made once for all contours: a piece is the
// part of one segment within one channel. Each piece has its frames and its
// energy, the unit energies (lag 0 of acf) summed in frame order.
class segmentPieces {
 public:
  segmentPieces(const voicedMask& TGroup, const segment& TSeg);
  int numFrame, numberChannel;
  std::vector<int> pieceOf;      // [frame * numberChannel + chan] piece of the unit, -1 for none
  std::vector<double> energy;    // [frame * numberChannel + chan] unit energy
  std::vector<int> chanOf;       // [piece] its channel
  std::vector<double> eT;        // [piece] its energy
  std::vector<int> firstFrame;   // [piece] its frames are frames[firstFrame[p] .. firstFrame[p + 1] - 1]
  std::vector<int> frames;       // the frames of every piece, ascending within a piece
  // Scratch of expandVoicedMask, [piece].
  std::vector<double> eTV, eTVI;
  std::vector<char> met;
};

// Every contour's final mask: its 0/1 mask (buildMask) with the pieces of
// segments it dominates added (expandVoicedMask); rows without a unit are
// left empty.
maskSet groupSegments(const voicedMask& TGroup, const segment& TSeg);

// Adds to one contour's mask ([frame][chan], every row full) every piece of
// a segment that the mask dominates: more than half of the piece's energy
// lies in frames where the mask is not empty, and within those frames more
// than half lies in units already in the mask.
void expandVoicedMask(std::vector<std::vector<int>>& mask, const voicedMask& TGroup,
                      const segment& TSeg);
// The same with the pieces made beforehand.
void expandVoicedMask(std::vector<std::vector<int>>& mask, segmentPieces& pieces);

// ---- Result files ----
// Each writer returns false when a file cannot be created or written, or
// when a value to be written is not finite (a fault of the analysis); then
// *error (when given) receives the line that says so, naming the file, and no
// result file of the call is changed except those completed before it; the
// two files of one call are both completed before either is renamed into
// place.
// Pitch file "<outfn>.64.pitch.dat" and soft mask file "<outfn>.64.simul.dat".
bool SaveMasks(const std::string& outfn, const voicedMask& TGroup,
               std::string* error = nullptr);
// Final pitch file "<outfn>.64.pitchT.dat" and final mask file "<outfn>.64.simulT.dat".
bool SaveMasks(const std::string& outfn, const voicedMask& TGroup, const maskSet& allMasks,
               std::string* error = nullptr);
// Cross-channel correlations of the responses ("<fn_cross>.64") and of the
// envelopes ("<fn_evCross>.64"), one frame per line.
bool SaveCross(const std::string& fn_cross, const std::string& fn_evCross,
               const voicedMask& TGroup, std::string* error = nullptr);
// Unit energies "<fn_eng>.64", one frame per line.
bool SaveEng(const std::string& fn_eng, const voicedMask& TGroup,
             std::string* error = nullptr);

// The exact size in bytes of every result file of a run with the given base
// names (empty cross and eng names: those files are not written), for the
// contours and features TGroup holds after the pitch stage.
std::vector<std::pair<std::string, std::uint64_t>> resultSizes(const voicedMask& TGroup,
                                                               const std::string& outfn,
                                                               const std::string& fn_cross,
                                                               const std::string& fn_evCross,
                                                               const std::string& fn_eng);

// Makes SIGINT, SIGTERM and SIGHUP remove the temporary files of open result
// files, however many there are, before the process ends by the signal.
void installCleanExit();

// The registry entry of one temporary file (velmor.cpp).
struct temporarySlot;

// A result file written under a temporary name beside its final name,
// ".velmor-PID-XXXXXX" (PID the process id, XXXXXX six random letters and
// digits). open() creates the temporary file; commit() flushes it to disk,
// closes it and renames it over the final name. Destroying an uncommitted file
// removes the temporary file, and so does a signal that installCleanExit
// handles. The first open() of a process in a folder also removes the
// temporaries there that a process ended without cleaning up (killed by
// SIGKILL, a crash): those whose process no longer exists and that no process
// holds locked. A temporary is held locked from its creation until it is
// renamed or removed.
class resultFile {
 public:
  explicit resultFile(std::string finalName);
  ~resultFile();
  resultFile(const resultFile&) = delete;
  resultFile& operator=(const resultFile&) = delete;

  bool open();
  // finish() closes the temporary file and checks that every write succeeded;
  // install() then renames it over the final name; commit() does both.
  bool finish();
  bool install();
  bool commit();
  // Why open(), finish() or install() failed: a non-finite value written, or
  // the file that cannot be written.
  std::string error() const;
  // Writes "%6.4f "; a value that is not finite makes finish() fail.
  void real(double v);
  // Writes "%d ".
  void integer(int v);
  // Writes text as it is.
  void text(const char* s);
  void text(const std::string& s);

  // A stretch of a result file formatted away from the file, on any thread,
  // then written with append() in file order. It counts lines and values as
  // the file does, so that a non-finite value in it is still named by its
  // line and place in the whole file.
  class part {
   public:
    void real(double v);
    void integer(int v);
    void text(const char* s, size_t n);
    void text(const std::string& s) { text(s.data(), s.size()); }
    // Empties the part, keeping its storage for the next stretch.
    void clear();
    const char* data() const { return out.data(); }
    size_t size() const { return used; }

   private:
    friend class resultFile;
    // The state of a part at one moment, to which backTo() takes it back.
    struct mark {
      size_t used;
      long lines, column, faultLine, faultColumn;
    };
    mark where() const { return {used, lines, column, faultLine, faultColumn}; }
    void backTo(const mark& m) {
      used = m.used;
      lines = m.lines;
      column = m.column;
      faultLine = m.faultLine;
      faultColumn = m.faultColumn;
    }
    // Room for n more characters at out[used].
    char* room(size_t n) {
      if (out.size() - used < n) out.resize(2 * out.size() + n + 4096);
      return &out[used];
    }
    std::string out;       // the text in out[0..used-1]; the rest is room to grow
    size_t used = 0;
    long lines = 0;        // line feeds in the text
    long column = 0;       // values after the last line feed
    long faultLine = -1;   // first non-finite value: line feeds before it, -1 for none
    long faultColumn = 0;  // its place in its line (counted from the part's start on its first line)
  };
  // Writes p as if its values and text were written here one by one.
  void append(const part& p);

  // Formats pieces 0..pieces-1 with format(piece, parts) on the worker
  // threads, parts[k] receiving the piece's stretch of files[k] (k below
  // nFiles), and appends the stretches to the files in piece order. Each
  // thread formats a run of up to maxPiecesPerShare consecutive pieces at a
  // time, and at most two such runs per thread are held, so memory stays
  // bounded. An exception of format() is thrown again here, the files left
  // incomplete: they hold exactly the pieces before the failing one.
  static void writePieces(resultFile* const* files, int nFiles, int pieces,
                          const std::function<void(int piece, part* parts)>& format);
  static constexpr int maxPiecesPerShare = 8;

  // The characters of "%6.4f " for v, as the C library prints them with
  // rounding to nearest (a value halfway between two outputs to the even
  // one), into out; returns their count, at most realChars.
  static int formatReal(double v, char* out);
  static constexpr int realChars = 320;
  // The characters of "%d " for v into out (12 bytes at least); returns their count.
  static int formatInteger(int v, char* out);

  const std::string& name() const { return finalName; }
  std::FILE* fp;

 private:
  void dropTemporary();
  void releaseTemporary();
  temporarySlot* slot = nullptr;  // the registry entry, while the temporary exists
  int lockFd = -1;  // holds the lock of a finished temporary until it is renamed
  void countLines(const char* s, size_t n);
  void nonFinite(long atLine, long atColumn);
  std::string finalName;
  std::string tmpName;
  // Writes n characters, a large block straight to the file after what the
  // stream holds, in as few system calls as the system takes.
  void putBlock(const char* s, size_t n);
  bool closed;  // the temporary file is complete and not yet renamed
  bool writeFailed = false;  // a block written straight to the file was not taken whole
  std::string fault;  // the first non-finite value written, with its place
  long line = 1, column = 0;  // place of the next value
};

#endif  // VELMOR_VELMOR_H
