// picture: the picture of a separation for a person to read.
// Top: the cochleagram, unit energies in dB (grey, the loudest 70 dB), with
// each stream's mask in its own colour over it; channels on a frequency axis
// in Hz. Bottom: the pitch of every stream in Hz over time, the contours in
// no stream in grey. Time in seconds on both; a legend names the streams.
#ifndef VELMOR_SEPARATE_PICTURE_H
#define VELMOR_SEPARATE_PICTURE_H

#include <string>
#include <vector>

#include "separation.h"

// The PNG bytes of the picture (width x height pixels), or "" with err set.
std::string drawPicture(const separation& sep, const std::vector<double>& centreHz,
                        const std::string& title, std::string& err, int width = 1600,
                        int height = 1000);

// The colour of stream's mask and pitch in the picture, as "#rrggbb".
std::string streamColourHex(int stream);

// Releases the font caches the drawing filled (cairo's and fontconfig's), so
// that a finished program leaves nothing allocated. Call once, after every
// drawing has ended.
void releaseDrawingCaches();

#endif  // VELMOR_SEPARATE_PICTURE_H
