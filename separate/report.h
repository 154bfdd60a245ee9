// report: pages a person opens in a browser to listen to a separation.
// listeningPage gives NAME.html, written beside the other outputs of one
// input: its picture, a player for the recording, for each voice and for
// the residual, the voices' pitch over time as an inline SVG in the
// picture's colours, and the summary as a table. batchIndex gives the
// index.html of a batch, linking each file's page with its figures and
// listing the files that failed with their line. Both pages are one file
// each that needs no network: the styles and the small script are inline,
// and the picture and the sounds are linked by relative URLs, so that the
// pages work when opened from their folder (or a copy of it). A small
// script on the listening page records in the element #load-status whether
// the picture and each sound loaded, for a person and for the tests.
#ifndef VELMOR_SEPARATE_REPORT_H
#define VELMOR_SEPARATE_REPORT_H

#include <string>
#include <vector>

#include "separation.h"

// A stretch of consecutive pitched frames of one contour.
struct pitchRun {
  int stream = -1;          // -1: the contour is in no stream
  std::vector<double> t;    // seconds (the frame's time, as in NAME.pitch.tsv)
  std::vector<double> hz;   // F0 at t
};

// The pitched stretches of every contour of sep, in contour order.
std::vector<pitchRun> pitchRuns(const separation& sep);

// The most points a voice's line keeps on the page: longer lines are
// thinned to the first point of each stretch in each step of
// 1/maxPagePoints of the recording, so that the page of a long recording
// stays small (a point per half pixel of the plot).
constexpr int maxPagePoints = 2000;

// The points of runs (all of one voice) kept on a plot of seconds of
// recording: per run, the indices into its t and hz.
std::vector<std::vector<size_t>> thinnedPoints(const std::vector<pitchRun>& runs, double seconds);

// text for HTML text and attribute values: & < > " ' written as entities,
// bytes that are not UTF-8 as U+FFFD, control characters as \xNN.
std::string htmlEscaped(const std::string& text);

// A path as a relative URL: every byte but letters, digits, - . _ ~ and /
// written as %XX.
std::string percentEncoded(const std::string& path);

// The URL of file relative to folder (both paths as the system takes them,
// relative ones to the current folder), percent-encoded; "" when it cannot
// be told (a path that does not resolve).
std::string relativeLink(const std::string& file, const std::string& folder);

// NAME.html for the input at path whose outputs (named name.*) lie in
// folder, from the text of its NAME.summary.json and its pitch. Throws
// std::exception when summary is not such a text.
std::string listeningPage(const std::string& path, const std::string& folder, const std::string& name,
                          const std::string& summary, const std::vector<pitchRun>& pitch);

// A file of a batch, as its index shows it.
struct indexEntry {
  std::string input;        // the path given
  bool ok = false;
  std::string error;        // the file's line when !ok
  std::string page;         // its NAME.html ("" for none: failed, or pages turned off)
  double duration = 0;      // seconds of audio
  int voices = 0;
  double voiceShare = 0;    // share of the recording's energy the voices hold, 0..1
  int warnings = 0;
};

// The folder of a batch's index: outDir when given; else the folder the
// inputs lie in when they all lie in one folder; else the current folder.
std::string indexFolder(const std::vector<std::string>& inputs, const std::string& outDir);

// index.html for the entries, its links relative to folder.
std::string batchIndex(const std::vector<indexEntry>& entries, const std::string& folder);

// Writes text as folder/index.html, under a temporary name renamed into
// place once whole; "" or the line of the failure. A file of that name that
// velmor-separate did not write is left as it is (and named in the line).
std::string writeIndex(const std::string& folder, const std::string& text);

#endif  // VELMOR_SEPARATE_REPORT_H
