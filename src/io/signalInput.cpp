// signalInput: the token scanner of text signals, readTextSignal, readInput
// and scaleSignal (see signalInput.h).
#include "signalInput.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <system_error>
#include <utility>

#include "text.h"

namespace {

// White space as formatted input skips it.
bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

// first..end (not empty, no white space) as a plain finite decimal number
// into v, the value strtod gives it; false for anything else (text, an
// exponent out of range), which is left to the careful reading that gives
// the messages.
bool plainToken(const char* first, const char* end, double* v) {
  // A plus sign is accepted before digits or a point, as strtod does.
  if (*first == '+' && end - first > 1 && (isDigit(first[1]) || first[1] == '.')) ++first;
  const std::from_chars_result r = std::from_chars(first, end, *v, std::chars_format::general);
  return r.ec == std::errc() && r.ptr == end && std::isfinite(*v);
}

// The input file read byte by byte through a block buffer, counting lines.
class inputScanner {
 public:
  explicit inputScanner(std::FILE* fp) : fp(fp), buf(1 << 16) {}
  // The next byte, or -1 at the end of the file or after a read error.
  int peek() {
    if (pos == len && !refill()) return -1;
    return static_cast<unsigned char>(buf[pos]);
  }
  void advance() {
    if (buf[pos] == '\n') line++;
    pos++;
  }
  bool readError() const { return std::ferror(fp) != 0; }
  // The common case at buffer speed: a whole token in the buffer (ended by
  // white space) that is a plain finite decimal number. Then it is taken and
  // its value stored in v. Anything else (a token across the buffer's end,
  // an exponent out of range, text that is not a number) is left unread for
  // the careful path, which gives the same values and the messages.
  bool plainNumber(double* v) {
    const char* first = buf.data() + pos;
    const char* last = buf.data() + len;
    const char* end = first;
    while (end != last && !isSpace(*end)) ++end;
    if (end == last || end == first || !plainToken(first, end, v)) return false;
    pos += static_cast<size_t>(end - first);
    return true;
  }
  long line = 1;

 private:
  bool refill() {
    if (std::feof(fp) || std::ferror(fp)) return false;
    len = std::fread(buf.data(), 1, buf.size(), fp);
    pos = 0;
    return len > 0;
  }
  std::FILE* fp;
  std::vector<char> buf;
  size_t pos = 0, len = 0;
};

// The longest start of a token kept for a message.
constexpr size_t tokenKept = 64;
// Significant digits kept of a longer mantissa. Every point where the
// rounding to a double changes (halfway between two doubles, the overflow
// threshold) has at most 767 significant digits, so a mantissa cut after 800
// digits, with one more digit 1 standing for any non-zero digit cut off,
// rounds as the whole one does.
constexpr size_t digitsKept = 800;

// One number as scanNumber took it.
struct scannedNumber {
  std::string raw;      // the first tokenKept bytes taken, as they were
  std::string compact;  // sign, significant digits and exponent, for strtod
  bool whole = false;   // digits in the mantissa, and in the exponent if there is one
};

// Gathers the characters of one number the way formatted extraction of a
// double does: an optional sign, digits with at most one decimal point, and
// after at least one digit an optional exponent with its own optional sign.
// The first character that does not fit ends the number and stays unread.
// However long the number, only a bounded amount is kept: its value as at
// most digitsKept + 1 significant digits and a decimal exponent, which
// strtod rounds as it rounds the whole text.
scannedNumber scanNumber(inputScanner& in) {
  scannedNumber n;
  auto take = [&] {
    const int c = in.peek();
    if (n.raw.size() < tokenKept) n.raw += static_cast<char>(c);
    in.advance();
    return c;
  };
  int c = in.peek();
  if (c == '+' || c == '-') n.compact += static_cast<char>(take());
  std::string digits;        // significant digits (from the first non-zero one)
  bool cutNonZero = false;   // a non-zero digit beyond digitsKept
  long long shift = 0;       // value = digits x 10^(shift + exponent)
  bool mantissa = false, point = false, exponent = false, exponentDigits = false;
  bool negativeExponent = false;
  long long exponentValue = 0;  // saturates far beyond any double's range
  for (;;) {
    c = in.peek();
    if (isDigit(c) && !exponent) {
      take();
      mantissa = true;
      if (digits.empty() && c == '0') {
        if (point) shift--;
      } else if (digits.size() < digitsKept) {
        digits += static_cast<char>(c);
        if (point) shift--;
      } else {
        cutNonZero |= c != '0';
        if (!point) shift++;
      }
    } else if (isDigit(c)) {
      take();
      exponentDigits = true;
      if (exponentValue < 1000000000000000LL) exponentValue = 10 * exponentValue + (c - '0');
    } else if (c == '.' && !point && !exponent) {
      take();
      point = true;
    } else if ((c == 'e' || c == 'E') && !exponent && mantissa) {
      take();
      exponent = true;
      c = in.peek();
      if (c == '+' || c == '-') negativeExponent = take() == '-';
    } else {
      break;
    }
  }
  n.whole = mantissa && (!exponent || exponentDigits);
  if (cutNonZero) {
    digits += '1';
    shift--;
  }
  // Beyond 10^7 either way the value is 0 or beyond a double for any digits
  // kept, so a larger exponent changes nothing.
  const long long limit = 10000000;
  long long e = shift + (negativeExponent ? -exponentValue : exponentValue);
  e = std::max(-limit, std::min(limit, e));
  n.compact += (digits.empty() ? "0" : digits) + "e" + std::to_string(e);
  return n;
}

// Where and why reading stopped before the end of the file.
std::string notASignal(const std::string& filename, long line, const std::string& token,
                       const char* why) {
  const size_t shown = 24;
  std::string t = printable(token.size() > shown ? token.substr(0, shown) : token);
  if (token.size() > shown) t += "...";
  return "input file " + printable(filename) + ", line " + std::to_string(line) + ": \"" + t +
         "\" " + why;
}

}  // namespace

void scaleSignal(std::vector<double>& x) {
  const size_t N = x.size();
  // Root mean square. The plain sum of squares serves whenever its mean is a
  // normal, finite number; otherwise (squares overflowing or underflowing)
  // the values are divided by the largest magnitude first.
  double sumE = 0.0;
  for (double s : x) sumE += s * s;
  // Empty and all-zero input stay as read.
  if (N > 0) {
    const double meanE = sumE / static_cast<double>(N);
    if (std::isfinite(meanE) && meanE >= std::numeric_limits<double>::min()) {
      const double scale = 1000.0 / std::sqrt(meanE);
      for (double& s : x) s *= scale;
    } else {
      double peak = 0.0;
      for (double s : x) peak = std::max(peak, std::fabs(s));
      if (peak > 0.0) {
        double sumN = 0.0;
        for (double& s : x) {
          s /= peak;
          sumN += s * s;
        }
        const double rmsN = std::sqrt(sumN / static_cast<double>(N));  // in [1/sqrt(N), 1]
        for (double& s : x) s *= 1000.0 / rmsN;
      }
    }
  }

}

bool readTextSignal(const std::string& filename, std::vector<double>& samples,
                    textSignalFault* fault) {
  textSignalFault unused;
  textSignalFault& why = fault != nullptr ? *fault : unused;
  why = textSignalFault();
  std::FILE* fp = std::fopen(filename.c_str(), "rb");
  if (fp == nullptr) {
    why.kind = textSignalFault::cannotOpen;
    why.sysError = errno;
    return false;
  }
  struct closer {
    std::FILE* fp;
    ~closer() { std::fclose(fp); }
  } closeAtExit{fp};
  auto readFailed = [&] {
    why.kind = textSignalFault::cannotRead;
    why.sysError = errno;
    return false;
  };

  // Every sample is a finite double; the count stays within an int. Reading
  // that ends anywhere but at the end of the file is an error: the file is
  // not a signal (a word, a header line, a comma, nan, binary data).
  inputScanner in(fp);
  std::vector<double> x;
  for (;;) {
    int c;
    while (isSpace(c = in.peek())) in.advance();
    if (c < 0) break;
    if (x.size() >= static_cast<size_t>(INT_MAX)) {
      why.kind = textSignalFault::tooManySamples;
      return false;
    }
    double plain;
    if (in.plainNumber(&plain)) {
      x.push_back(plain);
      continue;
    }
    const long line = in.line;
    scannedNumber n = scanNumber(in);
    char* end = nullptr;
    const double v = n.whole ? std::strtod(n.compact.c_str(), &end) : 0.0;
    if (!n.whole || !std::isfinite(v)) {
      // The rest of the token, for the message.
      while (n.raw.size() < tokenKept && (c = in.peek()) >= 0 && !isSpace(c)) {
        n.raw += static_cast<char>(c);
        in.advance();
      }
      if (in.readError()) return readFailed();
      why.kind = n.whole ? textSignalFault::tooLarge : textSignalFault::notANumber;
      why.line = line;
      why.token = std::move(n.raw);
      return false;
    }
    x.push_back(v);
  }
  // A read error (a folder, a failing device) is not the end of the numbers.
  if (in.readError()) return readFailed();
  samples = std::move(x);
  return true;
}

bool readInput(const std::string& filename, std::vector<double>& signal, int* numSample,
               std::string* error) {
  std::string unused;
  std::string& err = error != nullptr ? *error : unused;
  std::vector<double> x;
  textSignalFault why;
  if (!readTextSignal(filename, x, &why)) {
    switch (why.kind) {
      case textSignalFault::notANumber:
      case textSignalFault::tooLarge:
        err = notASignal(filename, why.line, why.token,
                         why.kind == textSignalFault::tooLarge ? "is too large for a double"
                                                               : "is not a number");
        break;
      case textSignalFault::tooManySamples:
        err = "input file " + printable(filename) + " holds more than " +
              std::to_string(INT_MAX) + " samples";
        break;
      default:
        err = "cannot read input file " + printable(filename);
    }
    return false;
  }
  err.clear();

  const size_t N = x.size();
  scaleSignal(x);

  std::cout << "Processing " << static_cast<unsigned long>(N) << " samples...";
  *numSample = static_cast<int>(N);
  signal = std::move(x);
  return true;
}
