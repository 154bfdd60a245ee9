// Small fixtures for the pitch-labelling and pitch-tracking tests: an
// estimator with synthetic per-frame features, networks with hand-set
// weights, and a scratch folder for weight files.
#ifndef VELMOR_TESTS_PITCHFIXTURE_H
#define VELMOR_TESTS_PITCHFIXTURE_H

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "voicedMask.h"

namespace pitchFixture {

// The parameter values the program runs with: 64 channels from 50 to 8000 Hz
// at 20 kHz, envelope band 50-450 Hz, probability threshold 0.5.
inline featurePara para() {
  featurePara x;
  x.gtP.lCF = 50;
  x.gtP.rCF = 8000;
  x.gtP.nChan = 64;
  x.gtP.sf = 20000;
  x.bP1 = 50;
  x.bP2 = 450;
  x.bPTs = 20;
  x.theta_p = 0.5;
  return x;
}

// An estimator over nFrames frames of flat features (energy 1, zero
// autocorrelation elsewhere, zero-crossing spacing 10) with empty probability
// and contour tables. Its networks are all zero (output 0) until set.
inline std::unique_ptr<voicedMask> make(int nFrames) {
  std::unique_ptr<voicedMask> v(new voicedMask(para()));
  v->sNet.assign(v->numberChannel, pitchSUnitNet{});
  v->mNet.assign(v->numberChannel, pitchMUnitNet{});
  v->pNet = maskPitchNet{};
  v->numFrame = nFrames;
  acfFeature rec;
  rec.acf.assign(v->numberChannel, std::vector<double>(v->max_delay, 0.0));
  for (auto& row : rec.acf) row[0] = 1;
  rec.acfEv = rec.acf;
  rec.cross.assign(v->numberChannel, 0.0);
  rec.crossEv.assign(v->numberChannel, 0.0);
  rec.zc.assign(v->numberChannel, 10.0);
  rec.zcEv.assign(v->numberChannel, 10.0);
  v->corrLgm.assign(nFrames, rec);
  v->newPitchPara();
  return v;
}

// Every single-unit value of frames f0..f1 (all lags) set to p: no network is
// evaluated for them afterwards.
// K empty contours over F frames, with fresh tables and feature records
// without values, to be filled in by hand.
inline void emptyContours(voicedMask& v, int F, int K) {
  v.numFrame = F;
  v.newPitchPara();
  for (int n = 0; n < K; n++) v.newContour(n);
  v.numContour = K;
  v.corrLgm.assign(F, acfFeature{});
}

inline void setProb(voicedMask& v, double p, int f0 = 0, int f1 = -1) {
  if (f1 < 0) f1 = v.numFrame - 1;
  for (int f = f0; f <= f1; f++)
    for (int c = 0; c < v.numberChannel; c++)
      for (int lag = 0; lag < v.max_delay; lag++) v.Prob[f].sProb[c][lag] = p;
}

// Multi-unit networks whose output has the sign of the centre cell (the
// unit's own single-unit value at the contour's lag): output =
// tanh(tanh(4 x centre)).
inline void setCentreMNet(voicedMask& v) {
  for (pitchMUnitNet& n : v.mNet) {
    n = pitchMUnitNet{};
    n.IW[22][0] = 4;  // 9 x 2 + 4: current frame, own channel
    n.LW[0] = 1;
  }
}

// A comparison network with the constant output tanh(b2).
inline void setConstPNet(voicedMask& v, float b2) {
  v.pNet = maskPitchNet{};
  v.pNet.b2 = b2;
}

// Contour n (entry created when needed) voiced at frames f0..f1 with lag lag
// and mask value val in channels c0..c1, 0 elsewhere.
inline void setContour(voicedMask& v, int n, int f0, int f1, int lag, double val, int c0 = 0,
                       int c1 = 15) {
  if (static_cast<int>(v.Pitch.size()) <= n) v.newContour(n);
  pitchContour& C = v.Pitch[n];
  for (int f = f0; f <= f1; f++) {
    C.value[f] = lag;
    for (int c = 0; c < v.numberChannel; c++) C.mProb[f].value[c] = (c >= c0 && c <= c1) ? val : 0;
  }
  C.sFrame = f0;
  C.eFrame = f1;
}

// A fresh empty folder, removed with the object.
struct tempDir {
  std::filesystem::path path;
  tempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "velmorpitchXXXXXX").string();
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    path = mkdtemp(buf.data());
  }
  ~tempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

// Writes n little-endian floats to path.
inline void writeFloats(const std::string& path, const std::vector<float>& w) {
  std::ofstream out(path, std::ios::binary);
  for (float x : w) {
    unsigned char b[4];
    uint32_t u;
    std::memcpy(&u, &x, 4);
    for (int k = 0; k < 4; k++) b[k] = static_cast<unsigned char>((u >> (8 * k)) & 0xff);
    out.write(reinterpret_cast<const char*>(b), 4);
  }
}

}  // namespace pitchFixture

#endif
