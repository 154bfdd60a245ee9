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

// weight(s, frame, chan): the weight of unit (frame, chan) in output s, for
// outputs s = 0..outputs-1 and frames 0..frames-1.
// sink(from, out): out[s] holds samples from..from+out[s].size()-1 of output
// s at 20 kHz; called in order of from, covering the whole signal.
void resynthesizeStretches(const std::vector<double>& signal, int frames, int outputs,
                           const std::function<double(int, int, int)>& weight,
                           const std::function<void(std::int64_t, const std::vector<std::vector<double>>&)>& sink,
                           int stretchSamples = 400000, int marginSamples = 10000);

// The gain of resynthesis with a mask of ones: the mean, over 200
// frequencies evenly spaced on a log scale from 100 Hz to 7 kHz, of the
// summed zero-phase responses of the 64 channels (about 2).
double bankGain();

#endif  // VELMOR_SEPARATE_RESYNTHESIS_H
