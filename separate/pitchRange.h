// pitchRange: the pitch the analysis tracks, and the warnings of voices at
// its edges.
//
// The pitch stage searches lags of 50..285 samples at 20 kHz and then drops
// every contour that reaches a lag below 1.1 x 50 or above 0.9 x 285, so the
// pitch tracked runs over lags 56..256: 78.1 to 357.1 Hz. A voice beyond
// either limit is not tracked at all: its contours are dropped, or it is
// heard at a multiple or a fraction of its pitch.
#ifndef VELMOR_SEPARATE_PITCHRANGE_H
#define VELMOR_SEPARATE_PITCHRANGE_H

#include <string>
#include <vector>

#include "separation.h"

struct trackedPitch {
  int shortestLag, longestLag;  // samples at 20 kHz
  double highestHz, lowestHz;
  // Lags within 5 % of the limits in F0: lag <= topEdgeLag is within 5 % of
  // highestHz, lag >= bottomEdgeLag within 5 % of lowestHz.
  int topEdgeLag, bottomEdgeLag;
};

// The range as the pitch stage's own bounds give it.
trackedPitch trackedPitchRange();

// The warnings of a separation whose voices run at an edge of the range
// (each a line after "FILE: "):
// - a stream with at least 20 % of its voiced frames, and at least 10
//   frames, within 5 % of a limit;
// - a recording with no stream in which contours dropped for going beyond a limit held a
//   pitch in at least 20 % of the frames with any pitch (found, kept or
//   dropped), and in at least 10 frames. A frame where contours beyond both
//   limits were dropped counts for the lower one alone: the single harmonics
//   of a voice below the range give contours above it too. Above the range
//   only frames without any kept contour count: beside a tracked voice,
//   contours at its harmonics are dropped all the time.
// tracks: each stream's lag per frame (streamTracks).
std::vector<std::string> pitchRangeWarnings(const separation& sep, const std::vector<std::vector<int>>& tracks);

#endif  // VELMOR_SEPARATE_PITCHRANGE_H
