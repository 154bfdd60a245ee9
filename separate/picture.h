// picture: the pictures of a separation for a person to read.
// Top: the cochleagram, unit energies in dB (grey, the loudest 70 dB of the
// recording), with each stream's mask in its own colour over it; channels on
// a frequency axis in Hz. Bottom: the pitch of every stream in Hz over time,
// the contours in no stream in grey. A legend names the streams.
//
// The overview shows the whole recording at a fixed size, whatever its
// length: each column of pixels sums up its stretch of frames (the loudest
// energy of each channel, the stream that holds a good share of its units,
// the median pitch of each stream), and pitch is never joined across a
// pause. A recording longer than a minute also gets pages of 30 s each, with
// the same axes, grey scale and colours as the overview and the times of the
// recording on their time axis; times are then written as m:ss.
#ifndef VELMOR_SEPARATE_PICTURE_H
#define VELMOR_SEPARATE_PICTURE_H

#include <string>
#include <vector>

#include "separation.h"

// The stretch of a recording that a page shows: frames from .. to-1 on its
// time axis (to passes the recording's end on the last page).
struct picturePage {
  int from = 0, to = 0;
};

const int pageFrames = 3000;          // 30 s a page
const int pagesAboveFrames = 6000;    // only recordings over 60 s get pages

// The pages of a recording of numFrame frames: none up to 60 s, otherwise
// one per 30 s, the last one holding what is left.
std::vector<picturePage> picturePages(int numFrame);

// The file name of page k (from 0) of count pages of input NAME:
// NAME.page01.png, NAME.page02.png, ..., numbered from 1 with as many digits
// as count has (at least two).
std::string pageFileName(const std::string& name, int k, int count);

// Whether rest (a file name after NAME) is that of a page: ".page", two or
// more digits that are not all zeros, ".png".
bool isPageSuffix(const std::string& rest);

// One pitched frame of a contour.
struct pitchPoint {
  int frame;
  float hz;
};

// The pictures of one separation: what they share (the pages, the grey
// scale's top, the pitch tracks, the legend) is found once, and each picture
// is drawn on its own, so that only one is held at a time.
class pictureBook {
 public:
  // sep must outlive it; centreHz are the channels' centre frequencies;
  // title heads every picture.
  pictureBook(const separation& sep, const std::vector<double>& centreHz, std::string title);
  // picturePages(sep.numFrame).
  const std::vector<picturePage>& pages() const { return pageList; }
  // The PNG bytes of the overview (width x height pixels), or "" with err set.
  std::string overview(std::string& err, int width = 1600, int height = 1000) const;
  // The PNG bytes of page k (from 0), or "" with err set.
  std::string page(int k, std::string& err, int width = 1600, int height = 1000) const;

 private:
  const separation& sep;
  std::vector<double> centreHz;
  std::string title;
  std::vector<picturePage> pageList;
  double topDb;                                  // the loudest unit, dB
  std::vector<std::vector<pitchPoint>> tracks;   // per stream, then the contours in no stream
  std::vector<streamPitch> pitch;                // per stream
};

// The colour of stream's mask and pitch in the picture, as "#rrggbb".
std::string streamColourHex(int stream);
// The axes of the picture and of the page's plot: a round step (1, 2 or 5
// times a power of ten) for about n ticks over span, and a number as a label
// shows it (whole numbers without decimals, others as %g).
double tickStep(double span, int n);
std::string shortNumber(double v);

// Releases the font caches the drawing filled (cairo's and fontconfig's), so
// that a finished program leaves nothing allocated. Call once, after every
// drawing has ended.
void releaseDrawingCaches();

#endif  // VELMOR_SEPARATE_PICTURE_H
