// contourFiles: reads velmor's final result files back as the plain data of
// the stream grouping (stream.h): the final pitch file (BASE.64.pitchT.dat),
// the final mask file (BASE.64.simulT.dat) and the unit energy file (ENG.64),
// with every shape checked against the others.
#ifndef VELMOR_TOOLS_CONTOURFILES_H
#define VELMOR_TOOLS_CONTOURFILES_H

#include <cstddef>
#include <string>
#include <vector>

#include "stream.h"

// Reads a pitch file (line 1 "K F", then one line of F lags per contour) into
// frames (F) and lag ([contour][frame]) and a mask file of K x F rows of C values into mask
// ([contour][frame][chan], an all-zero row kept empty). C is the row width of
// the mask file; with expectChannels above 0 it must be that. Returns false
// with a one-line message in err when a file cannot be read or its contents
// do not have these shapes (naming the file and the line).
bool readContours(const std::string& pitchName, const std::string& maskName,
                  std::vector<std::vector<double>>& lag,
                  std::vector<std::vector<std::vector<int>>>& mask, size_t& frames,
                  std::string& err, int expectChannels = 0);

// Reads an energy file: F lines of C non-negative values ([frame][chan]).
bool readEnergy(const std::string& name, std::vector<std::vector<double>>& energy,
                std::string& err);

// All three files of one run, named as velmor names them from its base names:
// OUT.64.pitchT.dat, OUT.64.simulT.dat and ENG.64. The frame counts and channel
// counts must agree.
bool readStreamInput(const std::string& outBase, const std::string& engBase, streamInput& in,
                     std::string& err);

#endif  // VELMOR_TOOLS_CONTOURFILES_H
