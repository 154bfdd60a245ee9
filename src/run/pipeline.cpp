// pipeline: the settings, the stage order and runAnalysis (see pipeline.h).
#include "pipeline.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <new>

#include "parallel.h"
#include "runLimits.h"
#include "signalInput.h"

gammaTonePara gammaToneConfig() {
  gammaTonePara gtP;
  gtP.lCF = 50.0;    // Hz, centre frequency of the lowest channel
  gtP.rCF = 8000.0;  // Hz, centre frequency of the highest channel
  gtP.nChan = 64;    // channels, evenly spaced on the ERB-rate scale
  gtP.sf = 20000;    // samples per second of the input
  return gtP;
}

featurePara featureConfig() {
  featurePara fP;
  fP.gtP = gammaToneConfig();  // the filterbank's parameters
  fP.bP1 = 50.0;     // Hz, lower cut-off of the envelope band-pass
  fP.bP2 = 450.0;    // Hz, upper cut-off of the envelope band-pass
  fP.bPTs = 20.0;    // Hz, half transition width at each cut-off of the band-pass
  fP.theta_p = 0.5;  // unit-probability threshold of the pitch labelling
  return fP;
}

scalePara scaleConfig() {
  scalePara sP;
  sP.gtP = gammaToneConfig();  // the filterbank's parameters
  sP.downRate = 50;  // input samples per intensity sample (2.5 ms at 20 kHz)
  sP.scale = 6;      // number of time scales of smoothing
  // Hz, pass-band edges of the six smoothing low-passes (most strongly
  // smoothed first); the fourth upper edge is 19, not 20.
  const double ts1[6] = {4.0, 6.0, 8.0, 10.0, 12.0, 14.0};
  const double ts2[6] = {14.0, 16.0, 18.0, 19.0, 22.0, 24.0};
  for (int i = 0; i < 6; i++) {
    sP.timeScale1[i] = ts1[i];  // Hz, lower edge of the transition band
    sP.timeScale2[i] = ts2[i];  // Hz, upper edge of the transition band
  }
  sP.lP1 = 30.0;  // Hz, lower edge of the intensity low-pass transition band
  sP.lP2 = 50.0;  // Hz, upper edge of the intensity low-pass transition band
  return sP;
}

segScale segScaleConfig() {
  segScale sS;
  sS.scale = 4;  // scales of the segmentation, coarse to fine
  // freqScale: channels, width of the smoothing across channels;
  // timeScale: index of the intensity scale used (0 = most strongly smoothed).
  const double fs[4] = {3.0, 3.0, 2.0, 2.0};
  const int ts[4] = {0, 2, 5, 5};
  for (int i = 0; i < 4; i++) {
    sS.freqScale[i] = fs[i];
    sS.timeScale[i] = ts[i];
  }
  return sS;
}

void initVoicedMask(std::unique_ptr<gammaToneFilterBank>& AudiPery,
                    std::unique_ptr<voicedMask>& TGroup) {
  AudiPery.reset(new gammaToneFilterBank(gammaToneConfig()));
  TGroup.reset(new voicedMask(featureConfig()));
}

namespace {

// Hands pages freed inside the heap back to the system, where the C library
// can (many small blocks freed together stay mapped otherwise).
void returnFreedMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Once the single-unit probabilities exist, the features are read only for
// the unit energies (lag 0 of acf) and the cross-channel correlations: the
// rest, most of the memory of a run, is released, and the freed pages are
// handed back to the system.
void releaseFeatureLags(voicedMask& TGroup) {
  parallelFor(0, static_cast<int>(TGroup.corrLgm.size()), [&](int f, int) { TGroup.releaseLags(f); });
  returnFreedMemory();
}

}  // namespace

namespace {

// One pass of analyseSignal. With exactFloors, the silence floors of the
// recording are known beforehand (floors[0] for the responses, floors[1]
// for the envelopes); else each stretch is judged against the loudest unit
// so far. Returns false when a unit left as it was turns out, by the
// recording's loudest unit, to be silent: then the pass must be made again
// with the floors it leaves in floors.
bool analysisPass(const double* input, int sigLength, gammaToneFilterBank& bank,
                  voicedMask& TGroup, mScaleInten& inten, int echo, int chunkFrames,
                  bool exactFloors, double floors[2]) {
  const int C = TGroup.numberChannel;
  TGroup.sigLength = sigLength;
  TGroup.deleteFeature();
  TGroup.newFrameRecords();
  TGroup.newCompactTable(TGroup.min_pitch, TGroup.max_pitch);
  inten.startIntensity(sigLength);
  const int numFrame = TGroup.numFrame, nS = inten.nSample;
  const int frameStep = TGroup.fs / 100;
  if (chunkFrames < 1) chunkFrames = 1;

  for (int c = 0; c < C; ++c) bank.gf[c]->streamStart(input, sigLength);
  // The responses of one stretch: samples bufFirst..bufEnd-1 of every channel.
  std::vector<std::vector<double>> buf(static_cast<std::size_t>(C));
  long long bufFirst = 0, bufEnd = 0;
  std::vector<sampleView> views(static_cast<std::size_t>(C));
  std::vector<std::vector<double>> intenScratch(static_cast<std::size_t>(std::max(1, threadCount())));
  double loudest = 0.0, loudestEv = 0.0;
  // The smallest envelope energy above 0 left by the silence floors of its
  // stretch (infinity for none), of the pass and of each frame of a
  // stretch: all that the check at the end needs of the envelopes, whose
  // energies are released with their lags.
  double quietestEv = HUGE_VAL;
  std::vector<double> frameQuietestEv;

  int dots = 0;
  // Stretches of at most chunkFrames frames, each ending where the envelope
  // band-pass's blocks allow (see stretchEnd); at least one, even without
  // frames, for the intensities.
  for (int f0 = 0, k = 0; k == 0 || f0 < numFrame; f0 = TGroup.stretchEnd(f0, chunkFrames), ++k) {
    const int f1 = TGroup.stretchEnd(f0, chunkFrames);
    const bool lastStretch = f1 >= numFrame;
    const int i0 = static_cast<int>(static_cast<long long>(f0) * frameStep / inten.downRate);
    const int i1 = lastStretch ? nS
                               : static_cast<int>(static_cast<long long>(f1) * frameStep /
                                                  inten.downRate);
    // The samples this stretch reads.
    long long lo = sigLength, hi = 0, a, b;
    if (f0 < f1) {
      TGroup.envelopeReach(f0, f1, &a, &b);
      if (a < b) lo = std::min(lo, a), hi = std::max(hi, b);
    }
    if (i0 < i1) {
      inten.intensityReach(i0, i1, &a, &b);
      a = std::max(0LL, a);
      b = std::min<long long>(sigLength, b);
      if (a < b) lo = std::min(lo, a), hi = std::max(hi, b);
    }
    if (lo < bufFirst) lo = bufFirst;
    // The samples before lo are no longer read; each channel drops them on
    // the thread that extends it.
    const long long newEnd = std::max(bufEnd, hi);
    const std::size_t drop = static_cast<std::size_t>(std::max(0LL, std::min(lo, newEnd) - bufFirst));
    auto dropOld = [&](std::vector<double>& v) {
      if (drop > 0) v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(drop));
    };
    if (hi > bufEnd) {
      // The filterbank runs on from where it stopped, four channels a pass.
      const long long from = bufEnd, n = hi - bufEnd;
      parallelFor(0, (C + 3) / 4, [&](int group, int) {
        const int first = 4 * group, count = std::min(4, C - first);
        gammaToneFilter* g[4];
        double* out[4];
        for (int l = 0; l < count; ++l) {
          std::vector<double>& v = buf[first + l];
          dropOld(v);
          v.resize(v.size() + static_cast<std::size_t>(n));
          g[l] = bank.gf[first + l].get();
          out[l] = v.data() + (v.size() - static_cast<std::size_t>(n));
        }
        gammaToneFilter::streamGroup(g, count, input, sigLength, from, hi, out);
      });
      bufEnd = hi;
    } else if (drop > 0) {
      parallelFor(0, C, [&](int c, int) { dropOld(buf[c]); });
    }
    bufFirst += static_cast<long long>(drop);
    for (int c = 0; c < C; ++c) views[c] = sampleView{buf[c].data(), bufFirst, bufEnd, sigLength};

    // The stretch's autocorrelations and, in the same parallel loop, its
    // intensities.
    TGroup.computeFrames(views, f0, f1, C, [&](int c, int w) {
      inten.intensityRange(c, views[c], i0, i1, intenScratch[w]);
    });

    // Digital silence: units far below the loudest unit so far are certainly
    // silent; the floors of the whole recording are checked at the end.
    if (!exactFloors) {
      for (int n = f0; n < f1; ++n)
        for (int c = 0; c < C; ++c) {
          loudest = std::max(loudest, TGroup.corrLgm[n].acf[c][0]);
          loudestEv = std::max(loudestEv, TGroup.corrLgm[n].acfEv[c][0]);
        }
      floors[0] = feature::silenceFloor(loudest);
      floors[1] = feature::silenceFloor(loudestEv);
    }
    frameQuietestEv.assign(static_cast<std::size_t>(std::max(0, f1 - f0)), HUGE_VAL);
    parallelFor(f0, f1, [&](int n, int) {
      TGroup.clearSilentUnits(n, floors[0], floors[1]);
      double& q = frameQuietestEv[static_cast<std::size_t>(n - f0)];
      for (int c = 0; c < C; ++c) {
        const double eEv = TGroup.corrLgm[n].acfEv[c][0];
        if (eEv > 0.0) q = std::min(q, eEv);
      }
      TGroup.computeCross(n);
      TGroup.singleUnitFrame(n, TGroup.min_pitch, TGroup.max_pitch);
      TGroup.releaseLags(n, n - f0);
    });
    for (double q : frameQuietestEv) quietestEv = std::min(quietestEv, q);

    if (echo) {
      // The progress line of the whole-signal stages: four dots for the
      // envelopes, four for the autocorrelations.
      const int want = lastStretch ? 8 : static_cast<int>(8LL * f1 / numFrame);
      for (; dots < want; ++dots) {
        if (dots == 4) std::printf("\nAuto-correlation");
        std::printf(".");
      }
      std::fflush(stdout);
    }
  }
  TGroup.singleUnitRangeDone(TGroup.min_pitch, TGroup.max_pitch);
  TGroup.releaseSpare();
  if (exactFloors) return true;

  floors[0] = feature::silenceFloor(loudest);
  floors[1] = feature::silenceFloor(loudestEv);
  // Settled unless a unit left as it was lies at or below the recording's
  // floor: a response energy, or the quietest envelope energy.
  bool settled = !(quietestEv <= floors[1]);
  for (int n = 0; n < numFrame && settled; ++n)
    for (int c = 0; c < C; ++c) {
      const double e = TGroup.corrLgm[n].acf[c][0];
      if (e > 0.0 && e <= floors[0]) {
        settled = false;
        break;
      }
    }
  return settled;
}

}  // namespace

void analyseSignal(const double* input, int sigLength, gammaToneFilterBank& AudiPery,
                   voicedMask& TGroup, mScaleInten& scaleInten, int echo, int chunkFrames) {
  if (sigLength < 0) sigLength = 0;
  if (echo) {
    std::printf("Computing Envelope");
    std::fflush(stdout);
  }
  double floors[2] = {0.0, 0.0};
  if (!analysisPass(input, sigLength, AudiPery, TGroup, scaleInten, echo, chunkFrames, false, floors))
    analysisPass(input, sigLength, AudiPery, TGroup, scaleInten, 0, chunkFrames, true, floors);
  if (echo) {
    std::printf("\n");
    std::fflush(stdout);
  }
}

bool voicedMaskEst(const std::string& filename, gammaToneFilterBank& AudiPery,
                   voicedMask& TGroup, mScaleInten* scaleInten, std::string* error,
                   laterRelease* release) {
  std::vector<double> Input;
  int sigLength = 0;
  if (!readInput(filename, Input, &sigLength, error)) return false;
  // A run that cannot fit stops here, before the heavy work, rather than
  // being killed for want of memory part way through.
  const std::string verdict = memoryVerdict(sigLength, TGroup.fs, readMemoryRoom());
  if (!verdict.empty()) {
    std::cout.flush();
    if (error != nullptr) *error = verdict;
    return false;
  }

  // One frame per 10 ms; a trailing partial frame is dropped.
  const int64_t numFrame = static_cast<int64_t>(sigLength) / (TGroup.fs / 100);
  std::printf("%d frames\n", static_cast<int>(numFrame));
  TGroup.numFrame = static_cast<int>(numFrame);
  AudiPery.sigLength = sigLength;

  if (scaleInten != nullptr) {
    // Everything up to the probability table a stretch of frames at a time:
    // the responses are never all held, and neither are the
    // autocorrelations.
    analyseSignal(Input.data(), sigLength, AudiPery, TGroup, *scaleInten, 1);
    std::vector<double>().swap(Input);
  } else {
    // The responses are kept for the intensities of onOffSeg.
    AudiPery.filterAll(Input.data(), sigLength);
    std::vector<double>().swap(Input);
    TGroup.computeFeature(&AudiPery, sigLength, 1);
    TGroup.newPitchPara();
    TGroup.computeSingleUnitProbs();
    releaseFeatureLags(TGroup);
  }
  returnFreedMemory();
  TGroup.dtmPitchMask();
  // Later stages do not read the probability table.
  if (release != nullptr) {
    release->release(TGroup.Prob);
  } else {
    std::vector<pitchPara>().swap(TGroup.Prob);
    returnFreedMemory();
  }
  return true;
}

void initOnOff(std::unique_ptr<segment>& TSeg, std::unique_ptr<mScaleInten>& scaleInten,
               segScale& sScale) {
  TSeg.reset(new segment(64));
  if (!scaleInten) scaleInten.reset(new mScaleInten(scaleConfig()));
  sScale = segScaleConfig();
}

void onOffSeg(gammaToneFilterBank& AudiPery, const voicedMask& TGroup, segment& TSeg,
              mScaleInten& scaleInten, const segScale& sScale, int echo) {
  const int64_t nSample = static_cast<int64_t>(AudiPery.sigLength) / scaleInten.downRate;
  scaleInten.nSample = static_cast<int>(nSample);
  TSeg.nSample = static_cast<int>(nSample);
  if (!scaleInten.inten.empty())
    scaleInten.smoothIntensity(echo);
  else
    scaleInten.smooth(&AudiPery, AudiPery.sigLength, echo);
  TSeg.newSegPara();

  // Frame-major features into the segment's channel-major arrays.
  for (int m = 0; m < TGroup.numFrame; m++)
    for (int c = 0; c < TGroup.numberChannel; c++) TSeg.cross[c][m] = TGroup.corrLgm[m].cross[c];
  for (int m = 0; m < TGroup.numFrame; m++)
    for (int c = 0; c < TGroup.numberChannel; c++)
      TSeg.crossEv[c][m] = TGroup.corrLgm[m].crossEv[c];

  TSeg.ofFront(&scaleInten, sScale);
  TSeg.frontToSeg();
}

namespace {

// The networks of each folder runAnalysis has used, read once per process.
struct networkSet {
  std::vector<pitchSUnitNet> sNet;
  std::vector<pitchMUnitNet> mNet;
  maskPitchNet pNet;
};

// Fills TGroup's networks from netDir ("" for the program's own search),
// reading the files only the first time a folder is asked for; returns ""
// or the line that says why they cannot be loaded (a failure is not kept,
// so a folder mended later is read again).
std::string networksFor(const std::string& netDir, voicedMask& TGroup) {
  static std::mutex lock;
  static std::map<std::string, networkSet> loaded;
  std::lock_guard<std::mutex> hold(lock);
  auto it = loaded.find(netDir);
  if (it == loaded.end()) {
    const std::string failed = netDir.empty() ? TGroup.readDefaultNets() : TGroup.readNetDir(netDir);
    if (!failed.empty()) return failed;
    it = loaded.emplace(netDir, networkSet{TGroup.sNet, TGroup.mNet, TGroup.pNet}).first;
  }
  TGroup.sNet = it->second.sNet;
  TGroup.mNet = it->second.mNet;
  TGroup.pNet = it->second.pNet;
  return "";
}

}  // namespace

int bandChannels(double bandHz) {
  return gammaToneFilterBank(gammaToneConfig()).channelsWithin(bandHz);
}

bool runAnalysis(const std::vector<double>& signal, analysisRun& r, std::string* error,
                 const std::string& netDir, double bandHz) {
  auto ok = [&]() {
    if (signal.size() >= static_cast<size_t>(INT_MAX)) {
      if (error) *error = "the signal holds more than " + std::to_string(INT_MAX) + " samples";
      return false;
    }
    for (double v : signal)
      if (!std::isfinite(v)) {
        if (error) *error = "the signal holds a value that is not a finite number";
        return false;
      }
    r.bank.reset(new gammaToneFilterBank(gammaToneConfig()));
    r.TGroup.reset(new voicedMask(featureConfig(), false));
    r.TGroup->netError = networksFor(netDir, *r.TGroup);
    if (!r.TGroup->netError.empty()) {
      if (error) *error = r.TGroup->netError;
      return false;
    }
    r.TGroup->echo = false;
    r.TGroup->bandChannels = r.bank->channelsWithin(bandHz);
    const int sigLength = static_cast<int>(signal.size());
    const std::string verdict = memoryVerdict(sigLength, r.TGroup->fs, readMemoryRoom());
    if (!verdict.empty()) {
      if (error) *error = verdict;
      return false;
    }
    r.TGroup->numFrame = static_cast<int>(static_cast<int64_t>(sigLength) / (r.TGroup->fs / 100));
    r.bank->sigLength = sigLength;
    r.inten.reset(new mScaleInten(scaleConfig()));
    analyseSignal(signal.data(), sigLength, *r.bank, *r.TGroup, *r.inten, 0);
    returnFreedMemory();
    r.TGroup->dtmPitchMask();
    // The table goes on a thread of its own while the segments are found and
    // grouped, as in the program.
    laterRelease table;
    table.release(r.TGroup->Prob);
    segScale sScale;
    initOnOff(r.TSeg, r.inten, sScale);
    onOffSeg(*r.bank, *r.TGroup, *r.TSeg, *r.inten, sScale, 0);
    r.masks = groupSegments(*r.TGroup, *r.TSeg);
    table.wait();
    returnFreedMemory();
    return true;
  };
  try {
    return ok();
  } catch (const std::bad_alloc&) {
    if (error) *error = "out of memory";
    return false;
  }
}
