// resultFormats: the layouts of the result files, their sizes and the early
// writer (see resultFormats.h).
#include "resultFormats.h"

#include <algorithm>
#include <cmath>

#include "parallel.h"

std::string composeName(const std::string& base, int C, const char* suffix) {
  return base + "." + std::to_string(C) + suffix;
}

namespace {

bool fail(const resultFile& f, std::string* error) {
  if (error != nullptr) *error = f.error();
  return false;
}

bool openBoth(resultFile& a, resultFile& b, std::string* error) {
  if (!a.open()) return fail(a, error);
  if (!b.open()) return fail(b, error);
  return true;
}


// Frames per piece of a result file formatted on a worker thread.
const int framesPerPiece = 128;

// Both forms of SaveMasks: the pitch-type file (header "K F", then one line of
// lags per contour) and the mask-type file (one line per contour and frame),
// written in step. allMasks == nullptr writes the soft masks.
// writeMasks formats both into their temporaries and finishes them;
// installMasks then renames them into place. Both files are completed before
// either replaces its final name, so a write error in the second leaves the
// old pair in place.
bool writeMasks(resultFile& pf, resultFile& mf, const voicedMask& TGroup, const maskSet* allMasks,
                std::string* error) {
  const int C = TGroup.numberChannel;
  const int F = TGroup.numFrame;
  const int K = TGroup.numContour;
  if (!openBoth(pf, mf, error)) return false;
  pf.text(std::to_string(K) + " " + std::to_string(F) + "\n");
  // A mask line of C units, "0 " or "1 " each; the line of a frame without
  // units is the same every time.
  std::string zeroLine(2 * static_cast<size_t>(C) + 1, ' ');
  zeroLine.back() = '\n';
  for (int c = 0; c < C; c++) zeroLine[2 * c] = '0';
  // A piece is a run of frames of one contour (at least one piece per
  // contour, which ends its line of the pitch-type file).
  const int perContour = F > 0 ? (F + framesPerPiece - 1) / framesPerPiece : 1;
  resultFile* files[2] = {&pf, &mf};
  resultFile::writePieces(files, 2, K * perContour, [&](int piece, resultFile::part* parts) {
    const int n = piece / perContour;
    const int f0 = (piece % perContour) * framesPerPiece;
    const int f1 = f0 + framesPerPiece < F ? f0 + framesPerPiece : F;
    const pitchContour& P = TGroup.Pitch[n];
    std::string line = zeroLine;
    for (int f = f0; f < f1; f++) {
      parts[0].integer(P.value[f]);
      if (allMasks != nullptr) {
        const std::vector<int>& row = (*allMasks)[n][f];
        if (row.empty()) {
          parts[1].text(zeroLine);
          continue;
        }
        for (int c = 0; c < C; c++) line[2 * c] = row[c] > 0 ? '1' : '0';
        parts[1].text(line);
      } else if (P.value[f] > 0) {
        // A score of -1..1 becomes a soft value of 0..1.
        const std::vector<double>& score = P.mProb[f].value;
        for (int c = 0; c < C; c++) parts[1].real(score[c] / 2.0 + 0.5);
        parts[1].text("\n", 1);
      } else {
        parts[1].text(zeroLine);
      }
    }
    if (f1 == F) parts[0].text("\n", 1);
  });
  if (!pf.finish()) return fail(pf, error);
  if (!mf.finish()) return fail(mf, error);
  return true;
}

bool installMasks(resultFile& pf, resultFile& mf, std::string* error) {
  if (!pf.install()) return fail(pf, error);
  if (!mf.install()) return fail(mf, error);
  return true;
}

bool saveMasksTo(const std::string& pitchName, const std::string& maskName,
                 const voicedMask& TGroup, const maskSet* allMasks, std::string* error) {
  resultFile pf(pitchName), mf(maskName);
  return writeMasks(pf, mf, TGroup, allMasks, error) && installMasks(pf, mf, error);
}

}  // namespace

bool SaveMasks(const std::string& outfn, const voicedMask& TGroup, std::string* error) {
  const int C = TGroup.numberChannel;
  return saveMasksTo(composeName(outfn, C, ".pitch.dat"), composeName(outfn, C, ".simul.dat"),
                     TGroup, nullptr, error);
}

bool SaveMasks(const std::string& outfn, const voicedMask& TGroup, const maskSet& allMasks,
               std::string* error) {
  const int C = TGroup.numberChannel;
  return saveMasksTo(composeName(outfn, C, ".pitchT.dat"), composeName(outfn, C, ".simulT.dat"),
                     TGroup, &allMasks, error);
}

finalResults::finalResults(const std::string& outfn, const voicedMask& TGroup)
    : pf(composeName(outfn, TGroup.numberChannel, ".pitchT.dat")),
      mf(composeName(outfn, TGroup.numberChannel, ".simulT.dat")),
      TGroup(TGroup) {}

bool finalResults::write(const maskSet& allMasks, std::string* error) {
  return writeMasks(pf, mf, TGroup, &allMasks, error);
}

bool finalResults::install(std::string* error) { return installMasks(pf, mf, error); }

namespace {

// The writing of SaveCross and SaveEng up to the renaming: the files are
// formatted into their temporaries and finished, and install (installBoth
// for the pair) then puts them in place; a file not installed is dropped
// with its object.
bool writeCrossFiles(resultFile& xf, resultFile& ef, const voicedMask& TGroup,
                     std::string* error) {
  const int C = TGroup.numberChannel;
  const int F = TGroup.numFrame;
  if (!openBoth(xf, ef, error)) return false;
  resultFile* files[2] = {&xf, &ef};
  resultFile::writePieces(files, 2, (F + framesPerPiece - 1) / framesPerPiece,
                          [&](int piece, resultFile::part* parts) {
                            const int f0 = piece * framesPerPiece;
                            const int f1 = f0 + framesPerPiece < F ? f0 + framesPerPiece : F;
                            for (int f = f0; f < f1; f++) {
                              const acfFeature& r = TGroup.corrLgm[f];
                              for (int c = 0; c < C; c++) {
                                parts[0].real(r.cross[c]);
                                parts[1].real(r.crossEv[c]);
                              }
                              parts[0].text("\n", 1);
                              parts[1].text("\n", 1);
                            }
                          });
  if (!xf.finish()) return fail(xf, error);
  if (!ef.finish()) return fail(ef, error);
  return true;
}

bool writeEngFile(resultFile& gf, const voicedMask& TGroup, std::string* error) {
  const int C = TGroup.numberChannel;
  const int F = TGroup.numFrame;
  if (!gf.open()) return fail(gf, error);
  resultFile* files[1] = {&gf};
  resultFile::writePieces(files, 1, (F + framesPerPiece - 1) / framesPerPiece,
                          [&](int piece, resultFile::part* parts) {
                            const int f0 = piece * framesPerPiece;
                            const int f1 = f0 + framesPerPiece < F ? f0 + framesPerPiece : F;
                            for (int f = f0; f < f1; f++) {
                              const std::vector<std::vector<double>>& acf = TGroup.corrLgm[f].acf;
                              for (int c = 0; c < C; c++) parts[0].real(acf[c][0]);
                              parts[0].text("\n", 1);
                            }
                          });
  if (!gf.finish()) return fail(gf, error);
  return true;
}

bool installBoth(resultFile& a, resultFile& b, std::string* error) {
  if (!a.install()) return fail(a, error);
  if (!b.install()) return fail(b, error);
  return true;
}

}  // namespace

bool SaveCross(const std::string& fn_cross, const std::string& fn_evCross,
               const voicedMask& TGroup, std::string* error) {
  const int C = TGroup.numberChannel;
  resultFile xf(composeName(fn_cross, C, "")), ef(composeName(fn_evCross, C, ""));
  return writeCrossFiles(xf, ef, TGroup, error) && installBoth(xf, ef, error);
}

bool SaveEng(const std::string& fn_eng, const voicedMask& TGroup, std::string* error) {
  resultFile gf(composeName(fn_eng, TGroup.numberChannel, ""));
  if (!writeEngFile(gf, TGroup, error)) return false;
  if (!gf.install()) return fail(gf, error);
  return true;
}

namespace {

// Characters the writers print for a real (a non-finite one is written as
// 0.0000 by a failing writer) and for an integer.
std::uint64_t fixedWidth(double v) {
  char buf[resultFile::realChars];
  return static_cast<std::uint64_t>(resultFile::formatReal(std::isfinite(v) ? v : 0.0, buf));
}

std::uint64_t intWidth(int v) {
  char buf[16];
  return static_cast<std::uint64_t>(resultFile::formatInteger(v, buf));
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> resultSizes(const voicedMask& TGroup,
                                                               const std::string& outfn,
                                                               const std::string& fn_cross,
                                                               const std::string& fn_evCross,
                                                               const std::string& fn_eng) {
  const int C = TGroup.numberChannel, F = TGroup.numFrame, K = TGroup.numContour;
  const std::uint64_t maskLine = 2 * static_cast<std::uint64_t>(C) + 1;
  // Each contour's pitch and soft mask characters, and each frame's
  // characters of the three feature files, counted on the worker threads;
  // the sums are of integers, so their order does not matter.
  std::vector<std::uint64_t> pitchOf(static_cast<size_t>(K), 0), softOf(static_cast<size_t>(K), 0);
  parallelFor(0, K, [&](int n, int) {
    const pitchContour& P = TGroup.Pitch[n];
    std::uint64_t pitch = 1, soft = 0;  // the line end of the contour's lags
    for (int f = 0; f < F; f++) {
      pitch += intWidth(P.value[f]);
      if (P.value[f] > 0) {
        const std::vector<double>& score = P.mProb[f].value;
        for (int c = 0; c < C; c++) soft += fixedWidth(score[c] / 2.0 + 0.5);
        soft += 1;
      } else {
        soft += maskLine;
      }
    }
    pitchOf[n] = pitch;
    softOf[n] = soft;
  });
  std::uint64_t pitch = intWidth(K) + intWidth(F);  // "K F\n"
  std::uint64_t soft = 0;
  for (int n = 0; n < K; n++) {
    pitch += pitchOf[n];
    soft += softOf[n];
  }
  const std::uint64_t hard = static_cast<std::uint64_t>(K) * static_cast<std::uint64_t>(F) * maskLine;
  std::vector<std::pair<std::string, std::uint64_t>> sizes = {
      {composeName(outfn, C, ".pitch.dat"), pitch},
      {composeName(outfn, C, ".simul.dat"), soft},
      {composeName(outfn, C, ".pitchT.dat"), pitch},
      {composeName(outfn, C, ".simulT.dat"), hard}};
  const bool cross = !fn_cross.empty(), eng = !fn_eng.empty();
  if (cross || eng) {
    // [frame][file]: cross, evCross, eng.
    std::vector<std::uint64_t> perFrame(3 * static_cast<size_t>(F), 0);
    parallelFor(0, F, [&](int f, int) {
      const acfFeature& r = TGroup.corrLgm[f];
      std::uint64_t x = 1, e = 1, g = 1;  // line ends
      for (int c = 0; c < C; c++) {
        if (cross) {
          x += fixedWidth(r.cross[c]);
          e += fixedWidth(r.crossEv[c]);
        }
        if (eng) g += fixedWidth(r.acf[c][0]);
      }
      perFrame[3 * static_cast<size_t>(f)] = x;
      perFrame[3 * static_cast<size_t>(f) + 1] = e;
      perFrame[3 * static_cast<size_t>(f) + 2] = g;
    });
    std::uint64_t x = 0, e = 0, g = 0;
    for (int f = 0; f < F; f++) {
      x += perFrame[3 * static_cast<size_t>(f)];
      e += perFrame[3 * static_cast<size_t>(f) + 1];
      g += perFrame[3 * static_cast<size_t>(f) + 2];
    }
    if (cross) {
      sizes.push_back({composeName(fn_cross, C, ""), x});
      sizes.push_back({composeName(fn_evCross, C, ""), e});
    }
    if (eng) sizes.push_back({composeName(fn_eng, C, ""), g});
  }
  return sizes;
}

earlyResults::earlyResults(const std::string& outfn, const std::string& fn_cross,
                           const std::string& fn_evCross, const std::string& fn_eng,
                           const voicedMask& TGroup) {
  const int C = TGroup.numberChannel;
  if (!fn_cross.empty()) {
    xf.reset(new resultFile(composeName(fn_cross, C, "")));
    ef.reset(new resultFile(composeName(fn_evCross, C, "")));
  }
  if (!fn_eng.empty()) gf.reset(new resultFile(composeName(fn_eng, C, "")));
  auto save = [this, outfn, &TGroup] {
    writeWithoutWorkers = true;
    try {
      first.ok = SaveMasks(outfn, TGroup, &first.error);
    } catch (...) {
      first.failure = std::current_exception();
    }
    if (first.ok && xf) {
      try {
        cross.ok = writeCrossFiles(*xf, *ef, TGroup, &cross.error);
      } catch (...) {
        cross.failure = std::current_exception();
      }
    }
    if (first.ok && (!xf || cross.ok) && gf) {
      try {
        eng.ok = writeEngFile(*gf, TGroup, &eng.error);
      } catch (...) {
        eng.failure = std::current_exception();
      }
    }
    writeWithoutWorkers = false;
  };
  // The thread starts with every signal blocked, as the workers do, so
  // that the handlers run on the thread that runs the program. With no
  // thread to be had, the files are written here and now.
  writer = signalFreeThread(save);
  if (!writer.joinable()) save();
}

// After wait(): puts the files of SaveCross in place, or fails as it
// would have.
bool earlyResults::installCross(std::string* why) {
  if (!cross.result(why)) return false;
  return installBoth(*xf, *ef, why);
}
// After installCross() (when there are cross files): the same for SaveEng.
bool earlyResults::installEng(std::string* why) {
  if (!eng.result(why)) return false;
  if (!gf->install()) return fail(*gf, why);
  return true;
}
