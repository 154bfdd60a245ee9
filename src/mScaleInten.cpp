/*
 * Turns the channel responses of a gammatone filter bank into decimated intensity in dB, smooths
 * it at several time scales, and stores or reloads the result as binary files, one per scale.
 * smooth does the work in one pass; intensity followed by smoothIntensity splits it in two, with
 * inten holding the unsmoothed values in between. Results lie in ampScale, one row per scale and
 * channel. newAmpScale takes the row length from nSample, so nSample has to be set before it is
 * called.
 */
#include "mScaleInten.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

mScaleInten::mScaleInten(scalePara p) {
  numberChannel = p.gtP.nChan;
  downRate = p.downRate;
  fs = p.gtP.sf / downRate;
  scale = p.scale;
  nSample = 0;

  // Input-rate low-pass: cut-off halfway between lP1 and lP2, its transition
  // width the distance between them.
  lowPass = std::make_unique<filter>(0, (p.lP2 + p.lP1) / p.gtP.sf, (p.lP2 - p.lP1) / p.gtP.sf,
                                     p.gtP.sf, 0);
  // One smoothing low-pass per time scale, at the decimated rate.
  for (int step = 0; step < scale; step++) {
    double t1 = p.timeScale1[step];
    double t2 = p.timeScale2[step];
    // The cut-off is the midpoint of t1 and t2 as a fraction of half of fs: 4 and 8 at fs 100 give
    // 12 / 100 = 0.12, which is 6 over 50.
    scalePass.push_back(std::make_unique<filter>(0, (t1 + t2) / fs, (t2 - t1) / fs, fs, 0));
  }
  memIndi = 0;
}

mScaleInten::~mScaleInten() {
  if (memIndi > 0) deleteAmpScale();
}

void mScaleInten::newAmpScale() {
  if (memIndi > 0) deleteAmpScale();
  // Rows are grouped by scale, then channel: with 64 channels, scale 2 and channel 5 use row 2 *
  // 64 + 5 = 133.
  ampScale.assign(static_cast<std::size_t>(scale) * numberChannel,
                  std::vector<double>(nSample > 0 ? nSample : 0, 0.0));
  memIndi = 1;
}

void mScaleInten::deleteAmpScale() {
  if (memIndi < 1) return;
  ampScale.clear();
  ampScale.shrink_to_fit();
  memIndi = 0;
}

namespace {

// One channel's intensity in dB at every downRate-th sample: the response
// half-wave rectified and low-passed. rectified and lowPassed are scratch of
// sigLength values; out receives sigLength / downRate values.
void channelIntensity(const std::vector<double>& resp, int sigLength, int downRate,
                      filter& lowPass, std::vector<double>& rectified,
                      std::vector<double>& lowPassed, double* out) {
  // rectified is not needed once the low-pass has run, so the caller may pass the same buffer as
  // out.
  for (int n = 0; n < sigLength; n++) rectified[n] = resp[n] > 0 ? resp[n] : 0.0;
  lowPass.filtering(rectified.data(), lowPassed.data(), sigLength);
  // Keep every downRate-th sample, starting with sample 0, without averaging.
  const int nSample = sigLength / downRate;
  // Adding 1 keeps the logarithm's argument at 1 or more, so silence gives 0 dB and a magnitude of
  // 9 gives 20 dB. The magnitude is taken because filtered values can dip below zero.
  for (int n = 0; n < nSample; n++)
    out[n] = 20.0 * std::log10(std::fabs(lowPassed[static_cast<std::size_t>(n) * downRate]) + 1.0);
}

}  // namespace

void mScaleInten::smooth(const gammaToneFilterBank* AudiPery, int sigLength, int echo) {
  if (sigLength < 0) sigLength = 0;
  std::vector<double> rectified(sigLength);
  std::vector<double> lowPassed(sigLength);

  nSample = sigLength / downRate;
  newAmpScale();

  if (echo) {
    std::printf("Smoothing");
    std::fflush(stdout);
  }
  for (int chan = 0; chan < numberChannel; chan++) {
    if (echo && chan % 16 == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    // rectified serves as scratch and then receives the nSample decimated values that the
    // smoothing loop reads.
    channelIntensity(AudiPery->response[chan], sigLength, downRate, *lowPass, rectified, lowPassed,
                     rectified.data());
    for (int step = 0; step < scale; step++)
      scalePass[step]->filtering(rectified.data(), ampScale[step * numberChannel + chan].data(), nSample);
  }
  if (echo) {
    std::printf("\n");
    std::fflush(stdout);
  }
}

// Changes nSample but not ampScale, whose rows keep their former length until smoothIntensity
// rebuilds them.
void mScaleInten::intensity(const gammaToneFilterBank* AudiPery, int sigLength) {
  if (sigLength < 0) sigLength = 0;
  std::vector<double> rectified(sigLength);
  std::vector<double> lowPassed(sigLength);
  nSample = sigLength / downRate;
  inten.assign(numberChannel, std::vector<double>(nSample, 0.0));
  for (int chan = 0; chan < numberChannel; chan++)
    channelIntensity(AudiPery->response[chan], sigLength, downRate, *lowPass, rectified, lowPassed,
                     inten[chan].data());
}

void mScaleInten::smoothIntensity(int echo) {
  newAmpScale();
  if (echo) {
    std::printf("Smoothing");
    std::fflush(stdout);
  }
  // Channels without a row in inten keep the zeros from newAmpScale.
  for (int chan = 0; chan < numberChannel && chan < static_cast<int>(inten.size()); chan++) {
    if (echo && chan % 16 == 0) {
      std::printf(".");
      std::fflush(stdout);
    }
    for (int step = 0; step < scale; step++)
      scalePass[step]->filtering(inten[chan].data(), ampScale[step * numberChannel + chan].data(), nSample);
  }
  // Swapping with an empty table releases the memory, so intensity must run again before another
  // smoothing.
  std::vector<std::vector<double>>().swap(inten);
  if (echo) {
    std::printf("\n");
    std::fflush(stdout);
  }
}

// The folder comes from j and the file name starts with i: drn "out", i 3, j 5, snr 0 and time
// scale 4.7 give out/n5/3.0.4.dat.
std::string mScaleInten::intenFileName(const char* drn, int i, int j, int snr, double timeScale1) {
  const char* dir = drn ? drn : "";
  // This first call only measures the length, so the buffer fits any folder name.
  int len = std::snprintf(nullptr, 0, "%s/n%d/%d.%d.%d.dat", dir, j, i, snr, static_cast<int>(timeScale1));
  if (len < 0) return std::string();
  std::vector<char> buf(static_cast<std::size_t>(len) + 1);
  std::snprintf(buf.data(), buf.size(), "%s/n%d/%d.%d.%d.dat", dir, j, i, snr, static_cast<int>(timeScale1));
  return std::string(buf.data());
}

namespace {

// Doubles travel as their IEEE-754 bit patterns, least significant byte first.
void putDouble(double v, unsigned char* out) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  // Shifting makes the byte order independent of the host: 1.0 becomes six zero bytes, then F0 and
  // 3F.
  for (int b = 0; b < 8; b++) out[b] = static_cast<unsigned char>(bits >> (8 * b));
}

double getDouble(const unsigned char* in) {
  std::uint64_t bits = 0;
  for (int b = 0; b < 8; b++) bits |= static_cast<std::uint64_t>(in[b]) << (8 * b);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

}  // namespace

int mScaleInten::writeInten(int i, int j, int snr, scalePara p, int sigLength, const char* drn) {
  if (p.scale < 0 || p.scale > scale || p.scale > 10 || sigLength < 0) return -1;
  int n0 = sigLength / downRate;
  if (memIndi < 1 || ampScale.size() < static_cast<std::size_t>(p.scale) * numberChannel) return -1;
  // Rows may be longer than n0, in which case only their first n0 values are written.
  for (int row = 0; row < p.scale * numberChannel; row++)
    if (ampScale[row].size() < static_cast<std::size_t>(n0)) return -1;
  nSample = n0;

  // The file runs sample by sample with the channels side by side, the transpose of ampScale: with
  // 64 channels, sample 2 of channel 3 starts at byte (2 * 64 + 3) * 8 = 1048.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(nSample) * numberChannel * 8);
  for (int step = 0; step < p.scale; step++) {
    for (int n = 0; n < nSample; n++)
      for (int chan = 0; chan < numberChannel; chan++)
        putDouble(ampScale[step * numberChannel + chan][n],
                  &bytes[(static_cast<std::size_t>(n) * numberChannel + chan) * 8]);

    std::string name = intenFileName(drn, i, j, snr, p.timeScale1[step]);
    std::FILE* fp = std::fopen(name.c_str(), "wb");
    if (!fp) return -1;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // Buffered data may fail to reach the disk only at closing, so that result counts too. fclose
    // stands first so that it runs even after a short write.
    ok = (std::fclose(fp) == 0) && ok;
    if (!ok) {
      // Only the incomplete file is removed; files of earlier scales stay.
      std::remove(name.c_str());
      return -1;
    }
  }
  return 0;
}

int mScaleInten::readInten(int i, int j, int snr, scalePara p, int sigLength, const char* drn) {
  if (p.scale < 0 || p.scale > scale || p.scale > 10 || sigLength < 0) return -1;
  int n0 = sigLength / downRate;

  // Everything is read into fresh rows first, so that a failure leaves the
  // object untouched.
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(scale) * numberChannel,
                                        std::vector<double>(n0, 0.0));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n0) * numberChannel * 8);
  for (int step = 0; step < p.scale; step++) {
    std::string name = intenFileName(drn, i, j, snr, p.timeScale1[step]);
    std::FILE* fp = std::fopen(name.c_str(), "rb");
    if (!fp) return -1;
    // A shorter file fails; bytes beyond the expected size are not read.
    bool ok = std::fread(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    std::fclose(fp);
    if (!ok) return -1;
    for (int n = 0; n < n0; n++)
      for (int chan = 0; chan < numberChannel; chan++)
        rows[step * numberChannel + chan][n] =
            getDouble(&bytes[(static_cast<std::size_t>(n) * numberChannel + chan) * 8]);
  }
  nSample = n0;
  // Sets memIndi along with a zeroed table, which the swap then exchanges for the rows read.
  // Scales from p.scale upwards stay zero.
  newAmpScale();
  ampScale.swap(rows);
  return 0;
}
