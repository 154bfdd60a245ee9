#include "filter.h"

filter::filter(double, double, double, int sampF, int) : fs(sampF) {}
void filter::filtering(const double*, double*, int) {}
void filter::hammingBandPass(double, double) {}
void filter::hammingDiffOneBandPass(double, double) {}
void filter::hammingDiffTwoBandPass(double, double) {}
void filter::kaiserPara(double, double) {}
void filter::kaiserLowPass(double) {}
void filter::diffKaiserLowPass(double) {}
