// audioIo: file input and output shared by the tools beside velmor.
// Signals are sample vectors at 20 kHz; text files hold one number per
// white-space separated token (velmor's input format), sound files are any
// format libsndfile reads and are mixed to one channel and resampled to 20 kHz.
#ifndef VELMOR_TOOLS_AUDIOIO_H
#define VELMOR_TOOLS_AUDIOIO_H

#include <string>
#include <vector>

const int toolRate = 20000;  // samples per second of every signal

// True when the name ends in a sound-file extension (.wav, .flac, .aiff, .ogg).
bool isSoundFile(const std::string& name);

// Reads a text signal (numbers until the first token that is not a number) or
// a sound file (mixed to mono, resampled to 20 kHz, full scale = 32768).
// Returns false and sets err to a one-line message on failure.
bool readSignal(const std::string& name, std::vector<double>& x, std::string& err);

// Writes a text signal ("%.4f" per line) or a 16-bit sound file at 20 kHz
// (value 32768 = full scale, clipped). Written under a temporary name and
// renamed, so a failed write leaves no partial file.
bool writeSignal(const std::string& name, const std::vector<double>& x, std::string& err);

// Reads a text matrix: one row per non-empty line, white-space separated numbers.
bool readMatrix(const std::string& name, std::vector<std::vector<double>>& rows,
                std::string& err);

// Writes text through a temporary file renamed on success.
bool writeText(const std::string& name, const std::string& content, std::string& err);

#endif  // VELMOR_TOOLS_AUDIOIO_H
