// resynthesis: the waveforms of the streams, a stretch at a time.
// Each channel of the 20-kHz signal passes its gammatone filter forwards and
// backwards in time (zero phase) and is weighted by a mask through 20-ms
// raised-cosine windows at a 10-ms hop, as resynthesize() does for a whole
// signal; here the signal is worked through in stretches of 20 s, each
// filtered with half a second of the signal on either side (the filters'
// responses have died away long before), so memory stays bounded whatever
// the length. The first frame's mask also weights the half window before
// it, so that a mask of ones passes the recording's first 10 ms too.
// The outputs are divided by the bank's gain (bankGain), so that a mask of
// ones gives back the signal at its own level within the bank's range.
#ifndef VELMOR_SEPARATE_RESYNTHESIS_H
#define VELMOR_SEPARATE_RESYNTHESIS_H

#include <cstdint>
#include <functional>
#include <vector>

class gammaToneFilterBank;

// The zero-phase responses of channels chans[0..count-1] (count 1 to 4) of
// bank to x into out[0..count-1], each exactly what zeroPhaseChannel gives:
// both passes run the channels side by side in vector lanes (the backward
// pass each on its own reversed forward response, kept in pass[l]).
void zeroPhaseGroup(gammaToneFilterBank& bank, const int* chans, int count,
                    const std::vector<double>& x, std::vector<double>* out,
                    std::vector<double>* pass);

// weight(s, frame, chan): the weight of unit (frame, chan) in output s, for
// outputs s = 0..outputs-1 and frames 0..frames-1.
// sink(from, out): out[s] holds samples from..from+out[s].size()-1 of output
// s at 20 kHz; called in order of from, covering the whole signal.
void resynthesizeStretches(const std::vector<double>& signal, int frames, int outputs,
                           const std::function<double(int, int, int)>& weight,
                           const std::function<void(std::int64_t, const std::vector<std::vector<double>>&)>& sink,
                           int stretchSamples = 400000, int marginSamples = 10000);

struct separation;

// The streams of sep resynthesised from signal (its 20-kHz analysis input)
// and resampled to rate, for output samples 0..total-1, in pieces:
// piece(at, up) gets in up[s] samples at..at+n-1 of stream s (n the same for
// every s), and with withAll, in up[S] those of the resynthesis through every
// unit. A unit held by several streams is shared equally between them, so
// that the streams add up to the resynthesis through their units. Past the
// end of the resynthesis the pieces are 0. progress(fraction) follows the
// stretches.
void streamPieces(const separation& sep, const std::vector<double>& signal, double rate,
                  std::int64_t total, bool withAll,
                  const std::function<void(std::int64_t, const std::vector<std::vector<float>>&)>& piece,
                  const std::function<void(double)>& progress = nullptr);

// Whether an output of peak magnitude peak (full scale 1.0) exceeds full
// scale for real: by more than 0.01 %, about three steps of 16-bit audio. A
// full-scale 16-bit sample reads as exactly -1.0 (or 32767/32768), and the
// float arithmetic of the resynthesis moves a sample by far less than that;
// a 16-bit conversion of a peak within it clips by at most three steps.
const double fullScaleLimit = 1.0001;
inline bool beyondFullScale(double peak) { return peak > fullScaleLimit; }

// The gain of resynthesis with a mask of ones: the mean, over 200
// frequencies evenly spaced on a log scale from 100 Hz to 7 kHz, of the
// summed zero-phase responses of the 64 channels (about 2).
double bankGain();

#endif  // VELMOR_SEPARATE_RESYNTHESIS_H
