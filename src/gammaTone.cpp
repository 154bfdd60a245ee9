#include "gammaTone.h"

gammaToneFilter::gammaToneFilter(double centerF, double, int) : cf(centerF) {}
void gammaToneFilter::initFilter() {}
void gammaToneFilter::oneStep(double) {}
void gammaToneFilter::filtering(const double*, int, double*) {}
double gammaToneFilterBank::HzToERBRate(double) { return 0.0; }
double gammaToneFilterBank::ERBRateToHz(double) { return 0.0; }
gammaToneFilterBank::gammaToneFilterBank(gammaTonePara x)
    : lowerCF(x.lCF), upperCF(x.rCF), numberChannel(x.nChan), sigLength(0), sf(x.sf) {}
gammaToneFilterBank::~gammaToneFilterBank() {}
void gammaToneFilterBank::filtering(const double*, int, int) {}
