// praatFiles: the frame-grid outputs of a separation.
//   NAME.TextGrid    one interval tier per stream ("voice0", "voice1", ...):
//                    its voiced stretches labelled "voiced", the rest empty,
//                    in the long text format Praat reads and writes
//   NAME.frames.tsv  one row per frame: time_s, then per stream its F0 (empty
//                    where it has none) and its voicing strength
// Both use the frames of NAME.pitch.tsv: frame f's time is (f + 1) * 10 ms,
// the centre of its 20-ms window.
//
// A stream's pitch track has at most one lag per frame. Where two of its
// contours hold a pitch in the same frame (contours kept by neighbouring
// blocks may meet in their overlap), the contour with the most pitched frames
// gives it, the earlier contour on a tie.
#ifndef VELMOR_SEPARATE_PRAATFILES_H
#define VELMOR_SEPARATE_PRAATFILES_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "separation.h"

// Receives the text of a file in pieces, in order.
typedef std::function<void(const std::string&)> textSink;

// Each stream's pitch track: [stream][frame] its lag at 20 kHz, 0 where it
// has no pitch.
std::vector<std::vector<int>> streamTracks(const separation& sep);

// A voiced stretch of a tier, in microseconds of the recording.
struct tierInterval {
  std::int64_t from, to;
};

// The voiced stretches of track (a stream's lags per frame) in a recording of
// durationUs microseconds: each run of pitched frames first..last spans from
// 5 ms before first's time to 5 ms after last's, clipped to the recording, so
// that neighbouring pitched frames meet and a frame without a pitch leaves
// 10 ms between stretches. Stretches clipped to nothing are left out.
std::vector<tierInterval> voicedStretches(const std::vector<int>& track, std::int64_t durationUs);

// NAME.TextGrid for sep over a recording of seconds seconds: xmin 0, xmax
// seconds (to the microsecond), a tier per stream whose intervals cover it
// without gaps. With no stream it has no tiers.
void writeTextGrid(const separation& sep, double seconds, const textSink& sink);

// NAME.frames.tsv for sep: time_s (2 decimals), then per stream voiceN_f0_hz
// (3 decimals, as in NAME.pitch.tsv; empty without a pitch) and
// voiceN_strength: the share of the frame's unit energy in the stream's mask,
// 4 decimals (0 for a frame without energy).
void writeFramesTable(const separation& sep, const textSink& sink);

#endif  // VELMOR_SEPARATE_PRAATFILES_H
