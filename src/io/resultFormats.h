// resultFormats: the result files of a run. SaveMasks writes the pitch
// contours with their soft or final masks, SaveCross the cross-channel
// correlations and SaveEng the unit energies, each pair completed before
// either is renamed into place; resultSizes gives every file's exact size
// beforehand, and earlyResults writes the files that do not depend on the
// segmentation on a thread of their own while the later stages run.
#ifndef VELMOR_RESULTFORMATS_H
#define VELMOR_RESULTFORMATS_H

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "grouping.h"
#include "resultFile.h"
#include "voicedMask.h"

// "<base>.<C><suffix>", e.g. out.64.pitch.dat; any length of base.
std::string composeName(const std::string& base, int C, const char* suffix);

// Each writer returns false when a file cannot be created or written, or
// when a value to be written is not finite (a fault of the analysis); then
// *error (when given) receives the line that says so, naming the file, and no
// result file of the call is changed except those completed before it; the
// two files of one call are both completed before either is renamed into
// place.
// Pitch file "<outfn>.64.pitch.dat" and soft mask file "<outfn>.64.simul.dat".
bool SaveMasks(const std::string& outfn, const voicedMask& TGroup,
               std::string* error = nullptr);
// Final pitch file "<outfn>.64.pitchT.dat" and final mask file "<outfn>.64.simulT.dat".
bool SaveMasks(const std::string& outfn, const voicedMask& TGroup, const maskSet& allMasks,
               std::string* error = nullptr);
// The files of SaveMasks with the final masks in two steps, so that they can
// be written while earlier files are still being written: write() formats
// both into their temporaries and completes them, install() then renames
// them into place, pitch file first; each fails as SaveMasks would at that
// step. Files not installed are removed with the object.
class finalResults {
 public:
  finalResults(const std::string& outfn, const voicedMask& TGroup);
  bool write(const maskSet& allMasks, std::string* error);
  bool install(std::string* error);

 private:
  resultFile pf, mf;
  const voicedMask& TGroup;
};
// Cross-channel correlations of the responses ("<fn_cross>.64") and of the
// envelopes ("<fn_evCross>.64"), one frame per line.
bool SaveCross(const std::string& fn_cross, const std::string& fn_evCross,
               const voicedMask& TGroup, std::string* error = nullptr);
// Unit energies "<fn_eng>.64", one frame per line.
bool SaveEng(const std::string& fn_eng, const voicedMask& TGroup,
             std::string* error = nullptr);

// The exact size in bytes of every result file of a run with the given base
// names (empty cross and eng names: those files are not written), for the
// contours and features TGroup holds after the pitch stage.
std::vector<std::pair<std::string, std::uint64_t>> resultSizes(const voicedMask& TGroup,
                                                               const std::string& outfn,
                                                               const std::string& fn_cross,
                                                               const std::string& fn_evCross,
                                                               const std::string& fn_eng);

// The result files that do not depend on the segmentation written on a
// thread of their own, so that the segmentation and the grouping, which do
// not change what the files are made from, go on at the same time on the
// worker threads: the first results (SaveMasks with the soft masks) are
// completed, and then the files of SaveCross and SaveEng (for the names
// that are not empty) are written to their temporaries and finished; they
// are renamed into place by installCross and installEng, after the final
// masks, as SaveCross and SaveEng would do then. Each of these files is
// written only if everything the program writes before it was written. The
// thread is joined before the object goes, so the first results are
// complete (or their temporaries gone) by then whatever happens meanwhile,
// and the temporaries of files not installed go with the object.
class earlyResults {
 public:
  earlyResults(const std::string& outfn, const std::string& fn_cross,
               const std::string& fn_evCross, const std::string& fn_eng,
               const voicedMask& TGroup);
  ~earlyResults() {
    if (writer.joinable()) writer.join();
  }
  earlyResults(const earlyResults&) = delete;
  earlyResults& operator=(const earlyResults&) = delete;

  // Waits for the writing; false, with the line that says why in *why, when
  // the first results could not be written. An exception of their writing
  // is thrown again.
  bool wait(std::string* why) {
    if (writer.joinable()) writer.join();
    return first.result(why);
  }
  // After wait(): puts the files of SaveCross in place, or fails as it
  // would have.
  bool installCross(std::string* why);
  // After installCross() (when there are cross files): the same for SaveEng.
  bool installEng(std::string* why);

 private:
  struct outcome {
    bool ok = false;
    std::string error;
    std::exception_ptr failure;
    bool result(std::string* why) const {
      if (failure) std::rethrow_exception(failure);
      if (!ok) *why = error;
      return ok;
    }
  };
  std::unique_ptr<resultFile> xf, ef, gf;
  outcome first, cross, eng;
  std::thread writer;
};

#endif  // VELMOR_RESULTFORMATS_H
