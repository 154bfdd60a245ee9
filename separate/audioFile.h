// audioFile: sound input and output of the separation front end.
// Any file libsndfile decodes (WAV, FLAC, OGG, MP3, AIFF, ...) is recognised by
// its content, whatever its name; a file it does not decode is read as a text
// signal (white-space separated numbers). Channels are mixed to one or one is
// picked; resampling uses libsoxr at its very-high quality setting.
#ifndef VELMOR_SEPARATE_AUDIOFILE_H
#define VELMOR_SEPARATE_AUDIOFILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

const int analysisRate = 20000;  // samples per second the analysis works at

struct audioReadOptions {
  int channel = 0;         // 0: the mean of every channel; N >= 1: channel N alone
  double textRate = 20000; // samples per second of a text signal
};

struct audioInput {
  std::string path;
  std::string format;      // e.g. "WAV, 16-bit PCM", or "text"
  double rate = 0;         // samples per second of the file
  int channels = 0;
  std::int64_t frames = 0; // samples per channel
  // The chosen or mixed channel at the file's rate and level: a sound file's
  // in mono (full scale 1.0), a text signal's numbers in exact, in double
  // precision so that it is analysed as the program reads it (mono is then
  // empty). sample() and count() read whichever holds them.
  std::vector<float> mono;
  std::vector<double> exact;
  double sample(size_t i) const { return exact.empty() ? mono[i] : exact[i]; }
  size_t count() const { return exact.empty() ? mono.size() : exact.size(); }
  double duration() const { return rate > 0 ? static_cast<double>(frames) / rate : 0; }

  // The samples per channel the file's header states, -1 when it states
  // none (a text signal, an MP3 without a frame count, an Ogg stream, or a
  // header that leaves the length open, as a program writing to a pipe does).
  std::int64_t statedFrames = -1;
  // The file ends before its stated length, or (Ogg) inside a page or
  // without its end-of-stream page: what could be read is all there is.
  bool cutShort = false;
  // MPEG audio (MP3): the coding delay at the start. The decoder adds 529
  // samples of its own, and the encoder its delay (576 for LAME), which a
  // LAME header in the file's first frame states with the padding at the end.
  struct mpegDelay {
    bool mpeg = false;         // the input is MPEG audio
    int encoderDelay = -1;     // samples, from the LAME header; -1: the file states none
    int padding = -1;          // samples added at the end, from the LAME header
    std::int64_t removed = 0;  // samples taken from the start of the decoded stream
    bool byDecoder = false;    // libsndfile's decoder took them itself (from the LAME header)
  } delay;
  // Lines that name the file and say what was odd about it, though it was read.
  std::vector<std::string> warnings;
};

// Reads path into in. Returns false with one line in err (naming the file and
// why) when the file cannot be opened, is neither sound nor text, lacks the
// chosen channel, or holds a sample that is not a finite number or lies
// beyond the range of 32-bit float. A sound file cut short is read as far as
// it goes, with a line in in.warnings giving both lengths.
bool readAudio(const std::string& path, const audioReadOptions& options, audioInput& in,
               std::string& err);

// A streaming resampler from one rate to another (libsoxr, very high quality,
// linear phase): samples pushed in come out at the new rate, aligned so that
// output sample 0 lies at input time 0. Equal rates pass samples through.
// The constructor throws std::runtime_error for rates libsoxr refuses.
class resampler {
 public:
  resampler(double fromRate, double toRate);
  ~resampler();
  resampler(const resampler&) = delete;
  resampler& operator=(const resampler&) = delete;
  // Appends the output for in[0..n-1] to out; last = true flushes the tail.
  void push(const float* in, size_t n, std::vector<float>& out, bool last = false);

 private:
  struct state;
  std::unique_ptr<state> s;
};

// The samples of in at 20 kHz, at the file's level: resampled with
// libsoxr, or as they are when the file is at 20 kHz already. The result has
// round(count * 20000 / rate) samples.
std::vector<double> analysisSignal(const audioInput& in);

#endif  // VELMOR_SEPARATE_AUDIOFILE_H
