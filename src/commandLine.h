// commandLine: the velmor program's run. It checks the arguments, runs the
// analysis stages in order (pipeline.h) while the first result files are
// written beside the later stages (resultFormats.h), prints the progress
// lines and the messages of failures, and gives the exit status.
#ifndef VELMOR_COMMANDLINE_H
#define VELMOR_COMMANDLINE_H

// The three usage lines, as printed for a wrong argument count.
extern const char* const usageText;
// The whole run for the command line (argc, argv): returns the exit status,
// 0 after a completed run, 1 after the usage text or a failure (one line on
// standard error naming the file or the cause).
int run(int argc, char** argv);

#endif  // VELMOR_COMMANDLINE_H
