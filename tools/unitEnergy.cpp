/*
 * Filters the signal through a gammatone bank, hands the bank to the feature stage, and copies out
 * lag 0 of each unit's autocorrelation.
 */
#include "unitEnergy.h"

#include "feature.h"
#include "gammaTone.h"
#include "pipeline.h"

std::vector<std::vector<double>> unitEnergy(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  gammaToneFilterBank bank(gammaToneConfig());
  bank.sigLength = n;
  feature feat(featureConfig());
  bank.filterAll(x.data(), n);
  // Integer division drops a partial last frame: 450 samples give 2.
  feat.numFrame = n / 200;
  feat.computeFeature(&bank, n, 0);
  std::vector<std::vector<double>> e(feat.numFrame, std::vector<double>(bank.numberChannel));
  for (int f = 0; f < feat.numFrame; f++)
    for (int c = 0; c < bank.numberChannel; c++) e[f][c] = feat.corrLgm[f].acf[c][0];
  return e;
}
