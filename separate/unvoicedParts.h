// unvoicedParts: the unvoiced sounds of a talker joined to its stream.
//
// A stream's mask is the union of its contours' final masks, which hold the
// frames with a pitch and the onset/offset segments those masks dominate.
// The consonants, breaths and plosive bursts that a talker makes just before
// its voiced stretches start and just after they end have no pitch, so no
// contour holds them and they would fall to the residual. Here a segment of
// the onset/offset segmentation that no contour's mask holds (at least
// freeShare of its energy lies outside every contour's mask) joins a stream
// when it lies next to the stream's voiced frames:
//   - timing: it ends within `near` frames of one of the stream's onsets
//     (the first frame of a run of pitched frames) and starts at most
//     `reach` frames before it, or it starts within `near` frames after one
//     of its offsets and ends at most `reach` frames after it; most of its
//     energy lies in frames where the stream has no pitch;
//   - spectrum: at least highShare of its energy lies in channels centred at
//     highHz and above (fricatives, bursts and breath are high-pitched
//     noise, interfering hum and voices are mostly low);
//   - level: its energy per frame is at most levelDb below, and at most
//     louderDb above, that of the stream's mask in the first (last) frames of
//     the voiced run it borders.
// A segment that fits several streams joins the one it lies closest to in
// time, then the louder, then the lower-numbered. Only the segment's units
// that no contour's mask holds are added, so masks that were disjoint stay
// disjoint.
//
// unvoicedJoins works on plain data of one analysed stretch (a block), units
// indexed [frame * channels + chan]; the functions at the end take that data
// from a block of the separation and add the joins to its stream masks.
#ifndef VELMOR_SEPARATE_UNVOICEDPARTS_H
#define VELMOR_SEPARATE_UNVOICEDPARTS_H

#include <cstdint>
#include <vector>

struct unvoicedInput {
  int numFrame = 0;
  int channels = 0;                               // channels per frame in the arrays
  int inBand = 0;                                 // the lowest inBand channels take part; 0: all
  std::vector<int> label;                         // [unit] segment label, 0 for none
  std::vector<double> energy;                     // [unit] unit energy
  std::vector<std::uint8_t> held;                 // [unit] 1 where some contour's final mask holds it
  std::vector<double> centreHz;                   // [chan] centre frequency
  std::vector<std::vector<std::uint8_t>> mask;    // [stream][unit] the stream's mask
  std::vector<std::vector<std::uint8_t>> voiced;  // [stream][frame] 1 where the stream has a pitch
  // Only segments whose middle frame (halfway between their first and last
  // frame) lies in ownFrom .. ownTo-1 are considered; ownTo < 0: every frame.
  int ownFrom = 0, ownTo = -1;
};

// The rules' figures were chosen on recorded development mixtures (one
// talker against nine kinds of interference at 0 and -5 dB): a high band
// share below 0.8, or segments louder than the stream's voiced run, let
// noise bursts and the highs of broadband noise in more than they brought of
// the talker; a longer reach or looser timing did the same.
struct unvoicedRules {
  int reach = 12;           // frames a segment may lie before an onset or after an offset
  int near = 2;             // frames between its far end and the onset or offset
  double highHz = 1500;     // the lower edge of the high band
  double highShare = 0.8;   // share of its energy in the high band, at least
  double levelDb = 30;      // at most this far below the stream's level
  double louderDb = 0;      // at most this far above it
  int levelFrames = 10;     // frames of the voiced run the stream's level is taken over
  double freeShare = 0.5;   // share of its energy that no contour holds, at least
  double unvoicedShare = 0.5;  // share of its free energy in frames without the stream's pitch
};

struct unvoicedJoin {
  int segment = 0;          // its label
  int stream = 0;
  int distance = 0;         // frames between it and the onset or offset it borders
  double level = 0;         // its energy per frame
  double streamLevel = 0;   // the stream's over the run it borders
  double highShare = 0;     // share of its energy in the high band
  std::vector<int> units;   // the units added, ascending
};

// The segments of in that join a stream, in ascending label order. Inputs of
// inconsistent sizes join nothing.
std::vector<unvoicedJoin> unvoicedJoins(const unvoicedInput& in, const unvoicedRules& rules = unvoicedRules());

// The input for one block of an analysis: its segment labels
// (labels[chan][frame], as the segmentation holds them, at least as many
// frames as the block), the grouping's input (the contours' lags, final masks
// and the unit energies) and its streams (their masks and pitch tracks); the
// channels' centre frequencies, the channels in the band (0: all) and the
// block's own stretch (ownTo < 0: all of it).
struct streamInput;
struct streamSet;
unvoicedInput blockUnvoicedInput(const std::vector<std::vector<int>>& labels, const streamInput& in,
                                 const streamSet& s, const std::vector<double>& centreHz, int inBand,
                                 int ownFrom, int ownTo);

// Adds each join's units to its stream's mask in in.mask.
void addUnvoicedJoins(const std::vector<unvoicedJoin>& joins, std::vector<std::vector<std::uint8_t>>& mask);

// What the join takes of a block's analysis beside the grouping's input: the
// segment labels ([chan][frame]) and the channels' centre frequencies.
struct analysisRun;
struct blockSegments {
  std::vector<std::vector<int>> labels;
  std::vector<double> centreHz;
};
blockSegments blockSegmentsOf(const analysisRun& r);

// The unvoiced segments of a block's own stretch (span; the whole block when
// single) that join its streams s, added to the recording's masks in out of
// the streams they map to (toGlobal[block stream]); bandHz as the analysis
// was told.
struct blockSpan;
struct separation;
void joinUnvoiced(const blockSegments& segs, const streamInput& in, const streamSet& s,
                  const std::vector<int>& toGlobal, const blockSpan& span, bool single, double bandHz,
                  separation& out);

#endif  // VELMOR_SEPARATE_UNVOICEDPARTS_H
