// stream: groups the pitch contours of one recording into streams, one per
// periodic source (a voice, a tone, an instrument), and sets aside the
// contours that follow no source.
//
// The input is plain data, the final contours as the result files hold them:
// a pitch lag per contour and frame, a 0/1 mask per contour, frame and
// channel, and the energy of every unit. The grouping never looks at the
// analysis objects, so it works the same on a run just made and on result
// files read back.
//
// Method, in six steps:
//   1. Each contour gets a description: its frames, its log-lag track (mean,
//      first and last frames), its roughness (mean jump between neighbouring
//      frames), the share of its frames' energy that its mask holds, the
//      spectral shape of its mask (cepstral coefficients of the mean log
//      energy per channel over its mask units), and its weak ends: the run of
//      first and of last frames whose mask holds under weakFrame times the
//      energy of its median frame, or under endLevel dB of the loudest
//      frame (the voice has faded). At an onset or offset the mask holds few
//      units and the pitch there often follows the other source or the
//      noise, so these frames stay in the contour (its mask, and the rule
//      below that two contours of a stream share no frame) but not in its
//      stream's pitch track, and the pitch at its ends is read past them.
//   2. Contours that follow no source join the residual: short ones, weak
//      ones (their mask holds little of the energy of their frames), erratic
//      ones, tones (a long contour whose pitch spans less than toneSpan; a
//      voice's pitch keeps moving), and shadows: a contour that runs beside a stronger one at twice,
//      three times, half, a third or the same lag in most of its frames, with
//      less mask energy than the other there and a mask made at least half of
//      the other's units (a second voice an octave away has units of its own).
//   3. The rest are grouped into chains: a stream is a sequence of contours,
//      each starting after the one before it ends (so no frame holds two of
//      its pitches). The best chain of the contours left is found by dynamic
//      programming: each contour is worth its frame count, scaled down when
//      its mask is weak, and less as the talker model finds it unlike the
//      stream (the chain of the pass before): a logistic regression, learned
//      from recorded talkers, on its distance in pitch from the stream's
//      median log lag and spread, its level against the stream's and the
//      distance of its spectral shape (talkerScale 0: the pitch distance
//      alone, over pitchScale); each step from
//      one contour to the next costs the square of the log-frequency jump
//      between the end of one and the start of the next, less over longer
//      gaps. The chain becomes a stream and the search runs again on the
//      rest, until the best chain is too short to be a source (the number of
//      streams is found from the recording; the first may be shorter than
//      the others, a short utterance being a voice) or, when the caller fixes the
//      count, that many streams exist. Streams are taken strongest first.
//      A stream that shares a fifth of its frames or more with a stronger
//      one, at that one's lag (within shadowTolerance) in 70 % of them, is a
//      copy: the pitch stage followed one voice with two sets of contours
//      offset in time. Its contours join the residual.
//   4. Exchanges settle the streams jointly: each stream in turn searches its
//      chain again over the voiced contours of the residual, its own and
//      those of the streams whose range is distinct from its own (medians
//      further apart than the wider spread), a contour of another stream
//      priced at what it is worth there, and takes what it gains by; the
//      models are fitted again after each search, and the sweeps stop when
//      nothing moves. A voice whose contours the first stream took to fill
//      its pauses gets them back. An optional second round (rounds = 2)
//      then searches every stream again, each contour open only to the
//      streams it fits best in pitch range: purer streams for talkers of
//      distinct ranges, but it splits talkers whose ranges cross, so it is
//      off by default.
//   5. A fill search, after the exchanges (and before the optional second
//      round), lets each stream, strongest first, take the residual's
//      voiced contours that fill its pauses, with a pitch range fillRange
//      times as wide and jumps costing fillJump times as much: a voice's
//      pitch moves further between phrases than within one, and a contour
//      no other stream claims, in a pause of this one, is most likely it.
//   6. Once the streams are settled: a weaker stream that meets a stronger
//      one at half its lag can go as that voice's second harmonic
//      (octaveCopies); a stream that shares at most mergeOverlap frames with
//      a stronger one (or more, where copyShare of them agree in pitch:
//      mergeAgree) and that the talker model finds like it (mean log-odds
//      mergeOdds) is the same voice and joins it; a residual contour that
//      follows a stream's track (copyShare of the shared frames within
//      copyTolerance) is a copy of its voice and joins it, its frames filling
//      the track where it holds none; and a stream that two more learned
//      models, of voices against musical notes, tones, sirens and noise (one
//      of each contour's pitch motion, mask share and spectral shape, one of
//      the whole stream: those contours' odds, how many they are, the range
//      and steadiness of its pitch, how wide and how full its mask), find
//      unlike a voice (log-odds under voiceOdds) joins the residual with its
//      copies, unless it is the stream most like a voice; the copies are then
//      sought again. Only a copy shares frames with another contour of its
//      stream.
// Results depend on the contours only, not on their order.
#ifndef VELMOR_STREAM_H
#define VELMOR_STREAM_H

#include <vector>

// The contours of one recording. K contours, F frames (10 ms), C channels.
struct streamInput {
  // [contour][frame]: the pitch lag in samples at 20 kHz, 0 where the contour
  // has no pitch. Every contour has F entries.
  std::vector<std::vector<double>> lag;
  // [contour][frame][chan]: above 0 where the unit is in the contour's final
  // mask. A frame's row may be empty, standing for a row of zeros.
  std::vector<std::vector<std::vector<int>>> mask;
  // [frame][chan]: the energy of every unit (F rows of C values).
  std::vector<std::vector<double>> energy;
};

struct streamOptions {
  // The number of voiced streams wanted; 0 finds it from the recording. With
  // a count given, that many chains are taken (fewer when the contours run
  // out), however short; the contours left join the residual.
  int streams = 0;

  // The decision values of the grouping; the defaults were chosen on a
  // development set of mixtures and rarely need changing.
  int minFrames = 5;            // shorter contours join the residual
  double minShare = 0.10;       // a contour's mask must hold this share of its frames' energy
  double maxRoughness = 0.06;   // mean |log-lag step| between neighbouring frames, at most
  double shadowTolerance = 0.06;  // relative lag tolerance of a multiple or fraction
  double jumpScale = 0.08;      // log-lag jump from one contour to the next counted as 1
  double jumpCost = 2;          // frames a step costs per squared jump, over short gaps
  double gapScale = 30;         // frames of gap that halve the cost of a jump
  double pitchScale = 0.2;      // log-lag distance beyond the stream's spread that voids a contour
  double spreadShare = 1.0;     // share of the stream's spread within which pitch costs nothing
  double spectrumScale = 2.0;   // cepstral distance counted as 1
  double spectrumWeight = 0;    // weight of the spectral distance from the stream's model
                                // (0: pitch alone; see the README for why)
  double shareRef = 0.5;        // mask energy share below which a contour's value shrinks
  int rounds = 1;               // 2 adds a round, each contour open to its best-fitting streams
  double margin = 0;            // distance beyond a contour's best-fitting stream still open
  int passes = 3;               // searches per stream, the model refined after each
  int minStreamFrames = 40;     // pitched frames a stream needs in all to be a source
  int firstStreamFrames = 20;   // the same for the first stream (a short utterance), when
  double shortOdds = 0;         // its contours' mean voice log-odds reach shortOdds
  int sweeps = 5;               // joint exchanges of contours between the streams, at most
                                // (they stop once nothing moves; 0: strongest first alone)
  double fillRange = 2.0;       // the fill search's pitch range, in units of pitchScale
                                // (0: no fill search)
  double fillJump = 0.25;       // the fill search's jump cost, in units of jumpCost
  double weakFrame = 0.05;      // share of a contour's median frame mask energy below which
                                // its end frames are left out of the stream's pitch track
  double endLevel = -26;        // dB against the loudest frame: end frames whose mask holds
                                // less are left out of the track too (0: no such limit)
  double loudest = 0;           // the energy of the loudest frame, the reference of the
                                // levels; 0 takes it from the input
  double talkerScale = 4;       // log-odds of the talker model below talkerBias that void a
  double talkerBias = 2;        // contour's value (0: pitch range alone, by pitchScale)
  int mergeOverlap = 2;         // frames a stream may share with a stronger one and still
  double mergeOdds = 0.5;       // join it, when its contours' mean log-odds against that
                                // one's model reach mergeOdds (the talker model alone)
  int mergeAgree = 1;           // 1: more shared frames are allowed where copyShare of them
                                // agree in pitch (within copyTolerance); 0: mergeOverlap alone
  int octaveCopies = 0;         // 1: a stream at half a stronger one's lag where they meet
                                // (its second harmonic) is a copy too (0: only at its lag)
  double copyTolerance = 0.06;  // relative lag tolerance of a copy of a stream's track
  double copyShare = 0.7;       // share of the shared frames a copy must follow (0: no copies)
  double voiceOdds = -1;        // a stream whose log-odds by the stream voice model fall
                                // below joins the residual, unless it is the stream most
                                // like a voice (-1000: no such test)
  double toneSpan = 0.03;       // a contour of toneFrames frames or more whose log lag spans
  int toneFrames = 10;          // less than this holds its pitch as a tone or a played note
                                // does, not as a voice: it joins the residual (0: any)
};

// The grouping of one recording's contours.
struct streamSet {
  // [contour]: its stream, 0 .. numStreams - 1, or -1 for the residual.
  std::vector<int> streamOf;
  int numStreams = 0;
  // [stream][frame][chan]: 0/1, the union of the final masks of its contours
  // (every row full).
  std::vector<std::vector<std::vector<int>>> mask;
  // [stream][frame]: its pitch lag, 0 where none of its contours holds one.
  // A contour's track in its stream runs from heldFirst to heldLast: its weak
  // end frames (the mask energy of the frame under weakFrame times the
  // contour's median) are left out.
  std::vector<std::vector<double>> lag;
  // [contour]: the first and last frame of it that its stream's track holds;
  // -1 for a contour of the residual.
  std::vector<int> heldFirst, heldLast;
};

// Groups the contours of in. Streams are numbered in the order of their first
// pitched frame (then of their mean lag). Throws std::invalid_argument, with
// a line that says what is wrong, when the shapes of in do not agree (a
// contour whose lag track or mask does not have one entry per frame of the
// energy, a mask row that is neither empty nor as wide as an energy row, a
// negative or non-finite lag or energy).
streamSet groupStreams(const streamInput& in, const streamOptions& options = streamOptions());

#endif  // VELMOR_STREAM_H
