// pipeline: the analysis of one recording, stage by stage. It holds the
// settings of every stage (the *Config functions), builds the long-lived
// objects from them, runs the stages in their order (filterbank, features
// and intensities stretch by stretch, pitch contours and masks,
// onset/offset segmentation, grouping) and hands freed memory back between
// them. runAnalysis does the whole analysis in memory.
#ifndef VELMOR_PIPELINE_H
#define VELMOR_PIPELINE_H

#include <memory>
#include <string>
#include <vector>

#include "feature.h"
#include "gammaTone.h"
#include "grouping.h"
#include "laterRelease.h"
#include "mScaleInten.h"
#include "segment.h"
#include "voicedMask.h"

// ---- Fixed configuration: one function per parameter record ----
gammaTonePara gammaToneConfig();
featurePara featureConfig();
scalePara scaleConfig();
segScale segScaleConfig();

// ---- Stages ----
// Builds the filterbank and the pitch/mask estimator (which loads the weight
// files; see TGroup->netError).
void initVoicedMask(std::unique_ptr<gammaToneFilterBank>& AudiPery,
                    std::unique_ptr<voicedMask>& TGroup);
// Reads the input and runs the analysis up to the contours and their masks.
// Returns false when the input file cannot be read or the run cannot fit in
// the memory the process can get (checked before the filterbank); then
// *error (when given) receives the line that says why.
// With scaleInten given, its intensities are taken from the filter responses
// once the features exist, and the responses are released before the pitch
// stage (onOffSeg then smooths those intensities).
// With release given, the probability table (TGroup.Prob, which the later
// stages do not read) is handed to it, to be released while they run.
bool voicedMaskEst(const std::string& filename, gammaToneFilterBank& AudiPery,
                   voicedMask& TGroup, mScaleInten* scaleInten = nullptr,
                   std::string* error = nullptr, laterRelease* release = nullptr);
// The filterbank, the features, the intensities and the single-unit
// probabilities of input[0..sigLength-1], chunkFrames frames at a time, so
// that only one stretch's responses and autocorrelations exist at once.
// Afterwards TGroup holds every frame's energies (lag 0 of acf) and
// cross-channel correlations and the probability table at lag 0 and lags
// min_pitch..max_pitch, and scaleInten the intensities (inten): the values
// the whole-signal stages give. echo != 0 prints their progress line.
void analyseSignal(const double* input, int sigLength, gammaToneFilterBank& AudiPery,
                   voicedMask& TGroup, mScaleInten& scaleInten, int echo, int chunkFrames = 200);
// Builds the segmentation object, the intensity object (unless scaleInten
// holds one already) and the scale list.
void initOnOff(std::unique_ptr<segment>& TSeg, std::unique_ptr<mScaleInten>& scaleInten,
               segScale& sScale);
// Smoothed intensities (of the intensities voicedMaskEst took, if it took
// them, else of the responses) and the onset/offset segmentation of the
// whole signal.
void onOffSeg(gammaToneFilterBank& AudiPery, const voicedMask& TGroup, segment& TSeg,
              mScaleInten& scaleInten, const segScale& sScale, int echo = 1);

// ---- The whole analysis in memory ----
// What a run of the program computes, kept in memory instead of written:
// the contours with their lags and soft masks (TGroup->Pitch, numContour),
// the unit energies and cross-channel correlations (TGroup->corrLgm: lag 0 of
// acf, cross, crossEv), the onset/offset segments (TSeg) and the final masks.
struct analysisRun {
  std::unique_ptr<gammaToneFilterBank> bank;
  std::unique_ptr<voicedMask> TGroup;
  std::unique_ptr<mScaleInten> inten;
  std::unique_ptr<segment> TSeg;
  maskSet masks;  // [contour][frame][chan], final: the segments each contour dominates joined
};
// Analyses signal (samples at 20 kHz, scaled as scaleSignal scales them) as
// the program does, printing nothing and writing no file; the result files
// written from r would equal the program's. The networks come from netDir
// when given (a folder ending in '/'), else from where the program finds
// them; each folder's files are read once per process, by the first run that
// asks for it. Returns false, with the line that says why in *error, for a signal
// with a value that is not finite, networks that cannot be loaded, or a run
// that does not fit in memory. Several runs may go on at once on different
// threads, each with its own r. bandHz, when above 0, is the highest
// frequency the recording holds (half the rate it was sampled at, or less
// for a telephone recording): the channels above it (channelsWithin) take
// no part in the pitch contours and their masks.
bool runAnalysis(const std::vector<double>& signal, analysisRun& r, std::string* error = nullptr,
                 const std::string& netDir = "", double bandHz = 0);
// The number of channels that take part in runAnalysis for bandHz.
int bandChannels(double bandHz);

#endif  // VELMOR_PIPELINE_H
