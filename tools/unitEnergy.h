// unitEnergy: per-unit energies of a signal through velmor's own front end.
#ifndef VELMOR_TOOLS_UNITENERGY_H
#define VELMOR_TOOLS_UNITENERGY_H

#include <vector>

// [frame][chan]: the lag-0 response autocorrelation of each unit, the energy
// of its 20-ms window, for x at 20 kHz (samples / 200 frames, 64 channels).
// The signal is taken at the scale it has; nothing is normalised.
std::vector<std::vector<double>> unitEnergy(const std::vector<double>& x);

#endif  // VELMOR_TOOLS_UNITENERGY_H
