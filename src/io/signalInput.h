// signalInput: the text signal a run reads, and its scaling. A signal file
// holds white-space separated numbers; readTextSignal reads them in bounded
// memory and names the line and token of the first that is not a finite
// number; readInput then scales the samples to the level the analysis
// expects (scaleSignal) and prints the first line of a run. velmor-separate
// reads text signals with the same reader.
#ifndef VELMOR_SIGNALINPUT_H
#define VELMOR_SIGNALINPUT_H

#include <string>
#include <vector>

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

#endif  // VELMOR_SIGNALINPUT_H
