// grouping: the stage that groups the onset/offset segments with the masks
// of the pitch contours (T-segments). Each contour's 0/1 mask (buildMask)
// gains every piece of a segment it dominates (expandVoicedMask), which
// gives the final masks of a run (groupSegments). It owns the compact store
// of those masks (maskRows, maskSet) and the pieces of a segmentation.
#ifndef VELMOR_GROUPING_H
#define VELMOR_GROUPING_H

#include <vector>

#include "segment.h"
#include "voicedMask.h"

// One contour's mask, [frame][chan]: 0 outside the mask, 1 or more inside,
// for size() frames. A frame's row may be empty, standing for a frame with no
// unit in the mask, and only the rows from the first to the last non-empty
// one are stored: the others read as empty rows, and writing to one stores
// the rows up to it. So a contour's mask takes memory for its own stretch of
// frames, not for the recording.
class maskRows {
 public:
  maskRows() = default;
  // Every row of a mask; empty rows at either end are not stored.
  explicit maskRows(std::vector<std::vector<int>> rows);
  int size() const { return nFrame; }
  // The stored rows: first() up to, but not including, end().
  int first() const { return lo; }
  int end() const { return lo + static_cast<int>(rows.size()); }
  const std::vector<int>& operator[](int f) const {
    return f >= lo && f < end() ? rows[f - lo] : noRow();
  }
  std::vector<int>& operator[](int f);

 private:
  static const std::vector<int>& noRow();
  int nFrame = 0, lo = 0;
  std::vector<std::vector<int>> rows;  // frames lo..end()-1
};

// [contour]: the masks of all contours.
typedef std::vector<maskRows> maskSet;
// The same masks with a row for every frame (empty where there is no unit),
// for code that works on plain arrays.
std::vector<std::vector<std::vector<int>>> plainMasks(const maskSet& masks);

// The 0/1 masks of TGroup's contours: a unit is in contour n's mask when the
// contour has a pitch in that frame and the unit's score is positive.
// Every row has numberChannel entries.
maskSet buildMasks(const voicedMask& TGroup);
// The same for contour n alone ([frame][chan]).
std::vector<std::vector<int>> buildMask(const voicedMask& TGroup, int n);

// The pieces of a segmentation, made once for all contours: a piece is the
// part of one segment within one channel. Each piece has its frames and its
// energy, the unit energies (lag 0 of acf) summed in frame order.
class segmentPieces {
 public:
  segmentPieces(const voicedMask& TGroup, const segment& TSeg);
  int numFrame, numberChannel;
  std::vector<int> pieceOf;      // [frame * numberChannel + chan] piece of the unit, -1 for none
  std::vector<double> energy;    // [frame * numberChannel + chan] unit energy
  std::vector<int> chanOf;       // [piece] its channel
  std::vector<double> eT;        // [piece] its energy
  std::vector<int> firstFrame;   // [piece] its frames are frames[firstFrame[p] .. firstFrame[p + 1] - 1]
  std::vector<int> frames;       // the frames of every piece, ascending within a piece
  // Scratch of expandVoicedMask, [piece].
  std::vector<double> eTV, eTVI;
  std::vector<char> met;
};

// Every contour's final mask: its 0/1 mask (buildMask) with the pieces of
// segments it dominates added (expandVoicedMask); rows without a unit are
// left empty.
maskSet groupSegments(const voicedMask& TGroup, const segment& TSeg);

// Adds to one contour's mask ([frame][chan], every row full) every piece of
// a segment that the mask dominates: more than half of the piece's energy
// lies in frames where the mask is not empty, and within those frames more
// than half lies in units already in the mask.
void expandVoicedMask(std::vector<std::vector<int>>& mask, const voicedMask& TGroup,
                      const segment& TSeg);
// The same with the pieces made beforehand.
void expandVoicedMask(std::vector<std::vector<int>>& mask, segmentPieces& pieces);

#endif  // VELMOR_GROUPING_H
