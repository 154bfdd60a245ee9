// resynth: turns a signal and a time-frequency mask back into a waveform.
// Each channel of the signal passes its gammatone filter twice, once forwards
// and once backwards in time, so that the filter's phase shift cancels; the
// channel is then weighted frame by frame by the mask, through 20-ms raised-
// cosine windows at a 10-ms hop, and the channels are summed.
// Indices: sample n at 20 kHz; mask[frame][chan] with frame f covering samples
// 200f..200f+399 and chan 0 the lowest centre frequency.
#ifndef VELMOR_RESYNTH_H
#define VELMOR_RESYNTH_H

#include <vector>

#include "gammaTone.h"

// signal: the waveform to weight (any scale); mask: [frame][chan] weights,
// usually 0 or 1, rows shorter than the channel count and missing frames count
// as 0, frames past the end of the signal are ignored; gtP: the filterbank.
// Returns signal.size() samples in the scale of signal. With a mask of ones the
// result is the signal passed through the squared magnitude responses of the
// channels summed, which is close to a flat gain over the bank's range.
std::vector<double> resynthesize(const std::vector<double>& signal,
                                 const std::vector<std::vector<double>>& mask,
                                 gammaTonePara gtP);

// The zero-phase response of one channel: filter, time-reverse, filter again,
// time-reverse. out receives signal.size() samples.
void zeroPhaseChannel(gammaToneFilter& gf, const std::vector<double>& signal,
                      std::vector<double>& out);

#endif  // VELMOR_RESYNTH_H
