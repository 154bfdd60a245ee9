// filter: linear-phase FIR filters designed by the window method and applied
// to a whole signal by FFT overlap-save block convolution, with the filter's
// delay removed (output sample t lines up with input sample t).
// Frequency arguments (ws, wn, wc) are fractions of the Nyquist frequency;
// transition widths (ts) are fractions of the sampling frequency.
// The object owns its taps, their frequency response and its block work
// buffers; callers on several threads bring buffers of their own.
#ifndef VELMOR_FILTER_H
#define VELMOR_FILTER_H

#include <vector>

#include "tool.h"

class filter {
 public:
  int fs;       // Hz, sampling rate of the filtered signals (derivative scale)
  int fLength;  // filter order, even; taps 0..fLength centred on fLength/2
  int nOrder;   // base-2 logarithm of nFFT
  int nFFT;     // FFT size, four times the power of two not below fLength
  double beta;  // Kaiser shape parameter (kaiserPara only)
  std::vector<double> rValue;  // [nFFT] taps during design, then Re of their DFT
  std::vector<double> iValue;  // [nFFT] Im of the DFT of the taps
  std::vector<double> inputR;  // [nFFT] block work buffer, real part
  std::vector<double> inputI;  // [nFFT] block work buffer, imaginary part
  std::vector<double> taps;    // [fLength + 1] the designed impulse response (types 0..2)

  // ws: pass-band centre (Nyquist fraction, <= 0 gives a low-pass);
  // wn: low-pass prototype cut-off (Nyquist fraction);
  // ts: transition width (fraction of sampF), sets the length;
  // sampF: Hz; type: 0 Hamming band-pass, 1 its first time derivative,
  // any other value its second time derivative.
  filter(double ws, double wn, double ts, int sampF, int type);
  ~filter() {}
  filter(const filter&) = delete;
  filter& operator=(const filter&) = delete;

  // Filters input[0..sigLength-1] into output[0..sigLength-1] with zero
  // phase lag; the arrays must not overlap. Uses the object's block buffers,
  // so one object runs one such call at a time.
  void filtering(const double* input, double* output, int sigLength);
  // The same with the caller's block buffers: work (resized to 4 nFFT values
  // when shorter) belongs to the call, so any number of threads may filter
  // through one object at once, each with its own work. Same results.
  void filtering(const double* input, double* output, int sigLength,
                 std::vector<double>& work) const;
  // Outputs tFrom..tTo-1 alone (within the signal of input's length), into
  // output[0..tTo-tFrom-1], the very values filtering() gives them; input must
  // hold the samples rangeNeeds names (those within the signal).
  void filterRange(const sampleView& input, long long tFrom, long long tTo, double* output,
                   std::vector<double>& work) const;
  // The input samples *inFirst..*inEnd-1 (those within the signal) that
  // outputs tFrom..tTo-1 are computed from: the whole of every block the
  // outputs come from.
  void rangeNeeds(long long tFrom, long long tTo, long long* inFirst, long long* inEnd) const;
  // The end of the outputs of the block that output t (t >= 0) comes from:
  // filterRange up to there filters no more blocks than up to t + 1.
  long long blockOutputEnd(long long t) const;

  // Tap designs into rValue[0..fLength] (wc: centre, wn: prototype cut-off).
  void hammingBandPass(double wc, double wn);
  void hammingDiffOneBandPass(double wc, double wn);
  void hammingDiffTwoBandPass(double wc, double wn);

  // Kaiser-window designs: kaiserPara sets beta and fLength for a ripple
  // delta and a transition width transBw; the low-pass routines write taps
  // into rValue[0..fLength] (which must be large enough) and leave the DFT
  // to the caller.
  void kaiserPara(double delta, double transBw);
  void kaiserLowPass(double wn);
  void diffKaiserLowPass(double wn);

 private:
  // The outputs tFrom..tTo-1 of input, into output[t - tFrom]; xr, xi hold
  // a block and its spectrum, yr, yi the filtered spectrum and its inverse
  // (nFFT values each).
  void filterBlocks(const sampleView& input, long long tFrom, long long tTo, double* output,
                    double* xr, double* xi, double* yr, double* yi) const;
  fftPlan plan;  // transform tables of order nOrder
  std::vector<double> productR, productI;  // [nFFT] filtering()'s buffers for the inverse transform
};

#endif  // VELMOR_FILTER_H
