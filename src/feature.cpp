#include "feature.h"

feature::feature(featurePara x) : fs(x.gtP.sf), numberChannel(x.gtP.nChan) {}
feature::~feature() {}
void feature::computeFeature(const gammaToneFilterBank*, int, int) {}
void feature::newFeature() {}
void feature::deleteFeature() {}
void feature::fftACF(const double*, int) {}
void feature::computeCross(int) {}
