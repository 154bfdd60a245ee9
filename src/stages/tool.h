// tool: stateless numeric helpers shared by the signal-processing stages.
// Holds the radix-2 FFT (and fftPlan, the same transform with its tables made
// once), the sinc and Hamming kernels with their derivatives, the modified
// Bessel functions, the bipolar sigmoid, the zero-crossing measure, local
// peak/valley search and small integer-matrix helpers. Indices are plain
// array positions; the callers decide the time base.
//
// Glossary of the abbreviations used across the modules:
//   Ev        envelope variant of a feature (acfEv, crossEv, zcEv)
//   s / e     first / last (sFrame, eFrame, sChan, eChan)
//   o / f     onset / offset (oF, fF, oS1, fS1)
//   memIndi   int flag: 1 while the storage it guards exists, else 0
//   numFrame  number of 10-ms frames in the signal
//   sigLength number of samples in the signal (20 kHz)
#ifndef VELMOR_TOOL_H
#define VELMOR_TOOL_H

#include <cmath>
#include <cstddef>
#include <vector>

// A stretch of a signal held in memory: samples first..end-1 of a signal of
// length samples, the sample first at data[0]. Samples outside the signal read
// as 0; a stretch always lies within the signal (0 <= first <= end <= length).
// The whole signal is the stretch 0..length-1.
struct sampleView {
  const double* data = nullptr;
  long long first = 0, end = 0;
  long long length = 0;

  static sampleView whole(const double* s, long long n) { return sampleView{s, 0, n, n}; }
  // Sample i; i must be held, or lie outside the signal.
  double operator()(long long i) const {
    return (i < 0 || i >= length) ? 0.0 : data[i - first];
  }
  // Whether samples a..b-1 are all held (and so all within the signal).
  bool holds(long long a, long long b) const { return a >= first && b <= end; }
  // The address of sample i, which must be held.
  const double* at(long long i) const { return data + (i - first); }
};

// In-place radix-2 decimation-in-time FFT of inputR + j inputI.
// Input:  inputR, inputI : 2^N doubles each, changed in place
//         N              : base-2 order of the length (not the length)
//         direct         : +1 forward, exp(-j 2 pi k n / L); -1 inverse
// No scaling in either direction: the inverse omits the 1/L factor.
void fft(double* inputR, double* inputI, int N, double direct);

// The transform of fft() with its bit-reversal swaps and twiddle factors
// computed once for one order. The twiddles are produced by the same running
// product as in fft(), so results are identical to fft() bit for bit; the
// plan only saves the repeated set-up and runs the butterflies in a
// cache-friendly order.
class fftPlan {
 public:
  explicit fftPlan(int N = 0);
  void init(int N);
  // Same contract as fft(inputR, inputI, order(), direct).
  void transform(double* inputR, double* inputI, double direct) const;
  // The same transform for input already in bit-reversed order (element n
  // holds what transform() would move there); for callers that load their
  // data straight into place.
  void butterflies(double* inputR, double* inputI, double direct) const;
  // The same transform out of place: dstR, dstI get what transform() leaves
  // in srcR, srcI, which are not changed (srcI null: imaginary parts +0).
  // The bit reversal goes by tiles of 8 x 8 elements held in a small buffer,
  // which also runs the first three stages, so the data crosses memory fewer
  // times. The four arrays must not overlap.
  void transformInto(const double* srcR, const double* srcI, double* dstR, double* dstI,
                     double direct) const;
  // Bit-reversal permutation: transform() moves element reversed(n) to n.
  int reversed(int n) const { return rev[n]; }
  const int* reversedTable() const { return rev.data(); }
  int order() const { return nOrder; }
  int length() const { return len; }

 private:
  int nOrder = 0;
  int len = 1;
  std::vector<int> swapA, swapB;        // bit-reversal pairs, swapA < swapB
  std::vector<int> rev;                 // [n] bit-reversed index of n
  std::vector<double> fwdR, fwdI;       // twiddles of direct = +1, [period - 1 + k]
  std::vector<double> invR, invI;       // twiddles of direct = -1
};

// Ideal low-pass impulse response at time tim (samples) with cut-off wn
// (fraction of Nyquist): wn at tim = 0, else sin(pi wn tim) / (pi tim).
double sinc(double tim, double wn);
// First and second derivatives of sinc with respect to tim.
double sincDiffOne(double tim, double wn);
double sincDiffTwo(double tim, double wn);

// Hamming window over x in [-1, 1]: 0.54 + 0.46 cos(pi x), and its derivatives.
inline double hamming(double x) { return 0.54 + 0.46 * std::cos(3.141592653589793 * x); }
inline double hammingDiffOne(double x) { return -1.4451326206513049 * std::sin(3.141592653589793 * x); }
inline double hammingDiffTwo(double x) { return -4.540018024501105 * std::cos(3.141592653589793 * x); }

// Modified Bessel functions of the first kind, orders 0 and 1 (polynomial
// approximations, accurate to about 1e-7 relative).
double bessi0(double x);
double bessi1(double x);

// exp(x) by a fixed sequence of roundings: x = (k / 128) ln 2 + r with
// |r| <= ln 2 / 256 (the reduction in two steps, exact for the k that occur),
// then 2^(k / 128) from a table of 128 values held in two parts, exp(r) - 1
// by its Taylor polynomial to r^5, and one final rounding. Within 0.52 units
// in the last place of the exact value, so at most one unit from any
// correctly rounded exp. polyExpMany gives every value exactly the bits
// polyExp gives it, whatever the vector width and the count; for |x| > 700
// and for NaN both return std::exp(x).
double polyExp(double x);
void polyExpMany(const double* x, double* y, int n);

// Bipolar sigmoid 2 / (1 + exp(-2x)) - 1, i.e. tanh(x), in (-1, 1).
inline double sigmoid(double x) { return 2.0 / (1.0 + std::exp(-2.0 * x)) - 1.0; }

// Mean distance in samples between successive sign changes of input[0..sLen-1]
// (half the dominant period of an autocorrelation). 2 sLen with fewer than two
// crossings; 2 ep / 3 with exactly two.
double zeroCross(const double* input, int sLen);

// Position of the highest strict local maximum strictly between p1 and p2 whose
// value exceeds theta (p1 when none; the first of equal peaks wins). Reads
// input[p1..p2].
int findLocalPeak(const double* input, int p1, int p2, double theta);
// Mirror image: the lowest strict local minimum below theta, p1 when none.
int findLocalValley(const double* input, int p1, int p2, double theta);

// Index of the largest (smallest) of input[d1..d2], both ends included; the
// first of equal elements wins.
int maxPos(const double* input, int d1, int d2);
int minPos(const double* input, int d1, int d2);

// Column sums (i = 1, one entry per element of the first row) or row sums
// (i = 2, one entry per row) of a matrix; any other i gives an empty vector.
template <class T>
std::vector<T> sum(const std::vector<std::vector<T>>& v, unsigned i) {
  std::vector<T> out;
  if (i == 1) {
    if (v.empty()) return out;
    out.assign(v[0].size(), T(0));
    for (const auto& row : v)
      for (std::size_t k = 0; k < out.size() && k < row.size(); ++k) out[k] += row[k];
  } else if (i == 2) {
    out.reserve(v.size());
    for (const auto& row : v) {
      T s = T(0);
      for (const T& x : row) s += x;
      out.push_back(s);
    }
  }
  return out;
}

// Largest element of a matrix: the largest of the row maxima. The matrix must
// hold at least one row and every row at least one element.
template <class T>
T max(const std::vector<std::vector<T>>& v) {
  T best = v[0][0];
  for (const auto& row : v) {
    T rowMax = row[0];
    for (const T& x : row)
      if (x > rowMax) rowMax = x;
    if (rowMax > best) best = rowMax;
  }
  return best;
}

// Element-wise equality: 1 where v[k] == val, 0 elsewhere.
template <class T>
std::vector<T> operator==(const std::vector<T>& v, T val) {
  std::vector<T> out(v.size());
  for (std::size_t k = 0; k < v.size(); ++k) out[k] = (v[k] == val) ? T(1) : T(0);
  return out;
}

#endif  // VELMOR_TOOL_H
