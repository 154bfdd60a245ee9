// commandLine: velmor's run (see commandLine.h).
#include "commandLine.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cleanExit.h"
#include "parallel.h"
#include "pipeline.h"
#include "resultFormats.h"
#include "runLimits.h"
#include "text.h"

const char* const usageText =
    "Usage: velmor in out\n"
    "       velmor in out cross evCross \n"
    "       velmor in out cross evCross eng\n";

namespace {

// "" when the result files of the command line are distinct files, none of
// them the input; else the line that says which collide.
std::string nameCollision(int argc, char** argv) {
  const int C = gammaToneConfig().nChan;
  const std::string outfn = argv[2];
  std::vector<std::string> names = {
      composeName(outfn, C, ".pitch.dat"), composeName(outfn, C, ".simul.dat"),
      composeName(outfn, C, ".pitchT.dat"), composeName(outfn, C, ".simulT.dat")};
  for (int a = 3; a < argc; a++) names.push_back(composeName(argv[a], C, ""));
  const std::string input = fileIdentity(argv[1]);
  std::vector<std::string> ids;
  for (const std::string& n : names) {
    const std::string id = fileIdentity(n);
    if (id == input)
      return "result file " + printable(n) + " would replace the input file " +
             printable(argv[1]);
    for (size_t k = 0; k < ids.size(); k++)
      if (ids[k] == id)
        return "result files " + printable(names[k]) + " and " + printable(n) +
               " are the same file";
    ids.push_back(id);
  }
  return "";
}

int runStages(int argc, char** argv) {
  const std::string filename = argv[1];
  const std::string outfn = argv[2];
  std::string failed;

  const std::string collision = nameCollision(argc, argv);
  if (!collision.empty()) {
    std::fprintf(stderr, "velmor: %s\n", collision.c_str());
    return 1;
  }

  // Filterbank and pitch/mask estimator; the weight files are read here.
  std::unique_ptr<gammaToneFilterBank> AudiPery;
  std::unique_ptr<voicedMask> TGroup;
  initVoicedMask(AudiPery, TGroup);
  if (!TGroup->netError.empty()) {
    std::fprintf(stderr, "velmor: %s\n", printable(TGroup->netError).c_str());
    return 1;
  }

  // Signal, filterbank responses, features, intensities, pitch contours and
  // their masks.
  std::unique_ptr<mScaleInten> scaleInten(new mScaleInten(scaleConfig()));
  // The probability table is released while the result sizes are counted,
  // the first results start being written and the segmentation runs.
  laterRelease table;
  if (!voicedMaskEst(filename, *AudiPery, *TGroup, scaleInten.get(), &failed, &table)) {
    std::fprintf(stderr, "velmor: %s\n", failed.c_str());
    return 1;
  }

  // Every result file's size is known now; all of them must fit before the
  // first is written.
  const std::string disk =
      diskVerdict(resultSizes(*TGroup, outfn, argc >= 5 ? argv[3] : "",
                              argc >= 5 ? argv[4] : "", argc == 6 ? argv[5] : ""));
  if (!disk.empty()) {
    std::cout.flush();
    std::fprintf(stderr, "velmor: %s\n", disk.c_str());
    return 1;
  }

  // The first results and the feature files are written while the
  // intensities are smoothed and the onset/offset segments found and
  // grouped with the masks. The lines these stages print wait until the
  // first results are in place, so that the output reads as if the stages
  // ran one after the other, and a failure to write the first results is
  // reported with nothing of the later stages.
  earlyResults early(outfn, argc >= 5 ? argv[3] : "", argc >= 5 ? argv[4] : "",
                     argc == 6 ? argv[5] : "", *TGroup);
  // Intensities and onset/offset segmentation.
  std::unique_ptr<segment> TSeg;
  segScale sScale;
  initOnOff(TSeg, scaleInten, sScale);
  // The table goes, with the heap's freed pages, while the intensities are
  // smoothed and the segments found and grouped: the kernel hands back its
  // first blocks long before the segmentation holds much, so the run's peak
  // stays that of the pitch stage, and no worker waits for the release.
  onOffSeg(*AudiPery, *TGroup, *TSeg, *scaleInten, sScale, 0);
  // Segment pieces join the masks that dominate them. Each contour's 0/1
  // mask is made, grouped and kept with its empty frames left out, so that
  // only one full mask per thread exists at a time.
  const maskSet allMasks = groupSegments(*TGroup, *TSeg);
  table.wait();
  // The final results (the grouped masks) go to their temporaries while the
  // first results may still be being written, two files side by side; they
  // are put in place after those, and their failure (or exception) counts
  // only then, as if they were written then.
  finalResults final(outfn, *TGroup);
  std::string finalError;
  bool finalOk = false;
  std::exception_ptr finalFailure;
  try {
    finalOk = final.write(allMasks, &finalError);
  } catch (...) {
    finalFailure = std::current_exception();
  }
  if (!early.wait(&failed)) {
    std::cout.flush();
    std::fprintf(stderr, "velmor: %s\n", failed.c_str());
    return 1;
  }
  std::cout << "Onset/offset segmentation..." << std::endl;
  std::cout << mScaleInten::smoothingLine(scaleInten->numberChannel);
  std::cout << "Grouping T-segments..." << std::endl;
  std::cout << "Saving outputs..." << std::endl;
  // Final results put in place, then the feature files, written beforehand.
  if (finalFailure) std::rethrow_exception(finalFailure);
  bool ok = finalOk && final.install(&failed);
  if (!finalOk) failed = finalError;
  if (ok && argc >= 5) ok = early.installCross(&failed);
  if (ok && argc == 6) ok = early.installEng(&failed);
  if (!ok) {
    std::cout.flush();
    std::fprintf(stderr, "velmor: %s\n", failed.c_str());
    return 1;
  }

  // The contours' masks and the frames' features are many small blocks,
  // handed back on the worker threads; then the objects are released in the
  // order they were built.
  {
    voicedMask& g = *TGroup;
    const int K = static_cast<int>(g.Pitch.size()), F = static_cast<int>(g.corrLgm.size());
    parallelFor(0, K + F, [&](int i, int) {
      if (i < K)
        g.deleteContour(i);
      else
        g.corrLgm[i - K] = acfFeature();
    });
  }
  AudiPery.reset();
  TGroup.reset();
  TSeg.reset();
  scaleInten.reset();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc != 3 && argc != 5 && argc != 6) {
    std::fputs(usageText, stdout);
    return 1;
  }
  installCleanExit();
  try {
    return runStages(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    std::fprintf(stderr, "velmor: out of memory\n");
    return 1;
  }
}
