// The velmor program: the driver does the whole run for the command line.
#include "velmor.h"

int main(int argc, char** argv) { return run(argc, argv); }
