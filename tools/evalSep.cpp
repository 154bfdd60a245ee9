// evalSep: separation-quality figures of one velmor run on a mixture with a
// known target.
//
// Usage: evalSep mixture truth interference idealMask pitchT simulT [peer...]
//   mixture       the mixture (text or sound file, 20 kHz)
//   truth         the target's pitch lag per frame (samples, 0 = unvoiced)
//   interference  the interference's pitch lag per frame, or "-" for none
//   idealMask     the ideal binary mask, one frame of 64 values per line
//   pitchT        velmor's final pitch file, simulT its final mask file
//   peer          other trackers' pitch lags per frame, on the same grid
//
// Prints one line of tab-separated figures:
//   voiced d5 d10 d20 frames spurious hit fa hitV faV snrMix snrOut
// then for each peer: d5 d10 d20 frames spurious
// voiced: frames where the target has a pitch; dN: those among them where some
// contour (or the peer) lies within N % of the target's lag; frames: contour
// frames with a pitch (summed over contours); spurious: those whose lag lies
// within 20 % neither of the target's nor of the interference's lag.
// The target's mask is the union of the final masks of the contours that
// follow the target: more than half of their pitched frames lie within 20 % of
// its lag. hit: its share of the ideal mask's units; fa: its share of the
// other units; hitV and faV are the same within the frames where the target
// has a pitch, the part that pitch-based grouping can reach. snrMix and snrOut (dB) compare the resynthesis of the mixture
// with every unit, and with the target's mask, against the resynthesis with
// the ideal mask.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audioIo.h"
#include "evalUtil.h"
#include "pipeline.h"
#include "resynth.h"

namespace {

typedef std::vector<std::vector<double>> matrix;

std::vector<double> lagColumn(const matrix& m, size_t frames) {
  std::vector<double> v(frames, 0.0);
  for (size_t f = 0; f < frames && f < m.size(); f++)
    v[f] = m[f].empty() ? 0.0 : m[f][0];
  return v;
}

// Detection counts of one set of pitch tracks against the truth.
struct pitchCounts {
  long d5 = 0, d10 = 0, d20 = 0, frames = 0, spurious = 0;
};

pitchCounts countPitch(const std::vector<std::vector<double>>& tracks,
                       const std::vector<double>& truth, const std::vector<double>& itf) {
  pitchCounts c;
  for (size_t f = 0; f < truth.size(); f++) {
    bool h5 = false, h10 = false, h20 = false;
    for (const std::vector<double>& t : tracks) {
      double p = t[f];
      if (p <= 0) continue;
      c.frames++;
      if (!within(p, truth[f], 0.2) && !within(p, itf[f], 0.2)) c.spurious++;
      h5 = h5 || within(p, truth[f], 0.05);
      h10 = h10 || within(p, truth[f], 0.10);
      h20 = h20 || within(p, truth[f], 0.20);
    }
    if (truth[f] > 0) c.d5 += h5, c.d10 += h10, c.d20 += h20;
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr,
                 "Usage: evalSep mixture truth interference idealMask pitchT simulT [peer...]\n");
    return 1;
  }
  std::string err;
  std::vector<double> x;
  matrix truthM, itfM, ibm, pitch, simul;
  bool ok = readSignal(argv[1], x, err) && readMatrix(argv[2], truthM, err) &&
            (std::string(argv[3]) == "-" || readMatrix(argv[3], itfM, err)) &&
            readMatrix(argv[4], ibm, err) && readMatrix(argv[5], pitch, err) &&
            readMatrix(argv[6], simul, err);
  if (!ok) {
    std::fprintf(stderr, "evalSep: %s\n", err.c_str());
    return 1;
  }
  const gammaTonePara gtP = gammaToneConfig();
  const size_t frames = x.size() / 200, nChan = gtP.nChan;
  if (pitch.empty() || pitch[0].size() != 2 || ibm.size() < frames) {
    std::fprintf(stderr, "evalSep: %s is not a pitch file or %s is short\n", argv[5], argv[4]);
    return 1;
  }
  const size_t K = static_cast<size_t>(pitch[0][0]);
  if (static_cast<size_t>(pitch[0][1]) != frames || pitch.size() != K + 1 ||
      simul.size() != K * frames) {
    std::fprintf(stderr, "evalSep: %s and %s do not hold %zu frames per contour\n", argv[5],
                 argv[6], frames);
    return 1;
  }
  std::vector<double> truth = lagColumn(truthM, frames), itf = lagColumn(itfM, frames);
  std::vector<std::vector<double>> tracks;
  for (size_t k = 0; k < K; k++) {
    if (pitch[k + 1].size() != frames) {
      std::fprintf(stderr, "evalSep: contour %zu of %s has the wrong length\n", k, argv[5]);
      return 1;
    }
    tracks.push_back(pitch[k + 1]);
  }
  long voiced = 0;
  for (double t : truth) voiced += t > 0;
  pitchCounts own = countPitch(tracks, truth, itf);

  // The target's mask: contours that mostly follow its pitch.
  matrix est(frames, std::vector<double>(nChan, 0.0)), ideal(frames, std::vector<double>(nChan, 0.0)),
      ones(frames, std::vector<double>(nChan, 1.0));
  for (size_t k = 0; k < K; k++) {
    long pitched = 0, follow = 0;
    for (size_t f = 0; f < frames; f++) {
      if (tracks[k][f] <= 0) continue;
      pitched++;
      follow += within(tracks[k][f], truth[f], 0.2);
    }
    if (2 * follow <= pitched) continue;
    for (size_t f = 0; f < frames; f++)
      for (size_t c = 0; c < nChan && c < simul[k * frames + f].size(); c++)
        if (simul[k * frames + f][c] > 0) est[f][c] = 1.0;
  }
  long on = 0, off = 0, hit = 0, fa = 0, onV = 0, offV = 0, hitV = 0, faV = 0;
  for (size_t f = 0; f < frames; f++)
    for (size_t c = 0; c < nChan; c++) {
      const bool t = c < ibm[f].size() && ibm[f][c] > 0;
      ideal[f][c] = t ? 1.0 : 0.0;
      (t ? on : off)++;
      if (est[f][c] > 0) (t ? hit : fa)++;
      if (truth[f] <= 0) continue;
      (t ? onV : offV)++;
      if (est[f][c] > 0) (t ? hitV : faV)++;
    }
  auto share = [](long a, long b) { return b ? static_cast<double>(a) / b : 0.0; };
  std::vector<double> ref = resynthesize(x, ideal, gtP);
  std::vector<double> out = resynthesize(x, est, gtP);
  std::vector<double> all = resynthesize(x, ones, gtP);
  std::printf("%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%.4f\t%.4f\t%.4f\t%.4f\t%.3f\t%.3f", voiced,
              own.d5, own.d10, own.d20, own.frames, own.spurious, share(hit, on), share(fa, off),
              share(hitV, onV), share(faV, offV), snr(ref, all), snr(ref, out));
  for (int a = 7; a < argc; a++) {
    matrix peerM;
    if (!readMatrix(argv[a], peerM, err)) {
      std::fprintf(stderr, "\nevalSep: %s\n", err.c_str());
      return 1;
    }
    pitchCounts pc = countPitch({lagColumn(peerM, frames)}, truth, itf);
    std::printf("\t%ld\t%ld\t%ld\t%ld\t%ld", pc.d5, pc.d10, pc.d20, pc.frames, pc.spurious);
  }
  std::printf("\n");
  return 0;
}
