#include "tool.h"

void fft(double*, double*, int, double) {}
fftPlan::fftPlan(int N) { init(N); }
void fftPlan::init(int N) { nOrder = N; len = 1 << N; }
void fftPlan::transform(double*, double*, double) const {}
double sinc(double, double) { return 0.0; }
double sincDiffOne(double, double) { return 0.0; }
double sincDiffTwo(double, double) { return 0.0; }
double bessi0(double) { return 0.0; }
double bessi1(double) { return 0.0; }
double zeroCross(const double*, int) { return 0.0; }
int findLocalPeak(const double*, int p1, int, double) { return p1; }
int findLocalValley(const double*, int p1, int, double) { return p1; }
int maxPos(const double*, int d1, int) { return d1; }
int minPos(const double*, int d1, int) { return d1; }
