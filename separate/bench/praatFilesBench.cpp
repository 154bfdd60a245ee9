// Times the writing of NAME.TextGrid and NAME.frames.tsv for a long
// recording: a synthetic separation (no analysis) of HOURS hours of frames
// (default 2) with STREAMS streams (default 3), each voiced in about 60 % of
// its frames in contours of 0.3 to 1.5 s, written through result files into
// a temporary folder. Prints the time and size of each file.
// Usage: praatFilesBench [HOURS [STREAMS]]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "praatFiles.h"
#include "resultFile.h"
#include "separation.h"

// Fills one separation in memory, then passes it to both writers in turn, so their times are for
// the same data. Each contour is entered twice, as a lag track in contours and as ones in its
// stream's mask, over the same frames. Each output is timed, measured and deleted before the next
// starts, and a failed one sets the exit status without stopping the loop.
int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 2;
  const int S = argc > 2 ? std::atoi(argv[2]) : 3;
  // Text that atof cannot read gives 0 and ends here; the negated form also turns away NaN.
  if (!(hours > 0 && hours < 100) || S < 1 || S > 20) {
    std::fprintf(stderr, "usage: praatFilesBench [HOURS [STREAMS]]\n");
    return 1;
  }
  separation sep;
  // 360000 frames an hour is one every 10 ms, so 2 hours give 720000.
  sep.numFrame = static_cast<int>(hours * 360000);
  sep.numStreams = S;
  const size_t units = static_cast<size_t>(sep.numFrame) * unitChannels;
  std::mt19937 rng(7);
  sep.energy.resize(units);
  std::uniform_real_distribution<float> level(0.0f, 1.0f);
  for (float& e : sep.energy) e = level(rng);
  sep.streamMask.assign(S, std::vector<std::uint8_t>(units, 0));
  // Mean length 90 and mean gap 60 give the voiced share: 90 / 150 = 60 %.
  std::uniform_int_distribution<int> length(30, 150), gap(10, 110), lag(60, 250), step(-2, 2);
  for (int s = 0; s < S; s++)
    for (int f = gap(rng); f < sep.numFrame;) {
      contourInfo c;
      c.stream = s;
      c.first = f;
      // The last contour is cut at the final frame, which keeps the mask index in range.
      const int n = std::min(length(rng), sep.numFrame - f);
      int l = lag(rng);
      for (int i = 0; i < n; i++) {
        l = std::max(56, std::min(256, l + step(rng)));
        c.lag.push_back(l);
        // Neighbouring streams overlap: stream 0 starts at channel 0, stream 1 at 20, each up to
        // 30 wide, cut at the top channel.
        for (int ch = (s * 20) % unitChannels; ch < std::min(unitChannels, (s * 20) % unitChannels + 30); ch++)
          sep.streamMask[s][static_cast<size_t>(f + i) * unitChannels + ch] = 1;
      }
      c.voiced = n;
      sep.contours.push_back(std::move(c));
      f += n + gap(rng);
    }
  char folder[] = "/tmp/praatFilesBench-XXXXXX";
  if (!::mkdtemp(folder)) {
    std::perror("mkdtemp");
    return 1;
  }
  std::printf("%.2f hours: %d frames, %d streams, %zu contours\n", hours, sep.numFrame, S, sep.contours.size());
  const double seconds = sep.numFrame * 0.01 + 0.005;
  int status = 0;
  double total = 0;
  for (const char* name : {"bench.TextGrid", "bench.frames.tsv"}) {
    const std::string path = std::string(folder) + "/" + name;
    // The time covers open and commit too.
    const auto t0 = std::chrono::steady_clock::now();
    resultFile f(path);
    bool ok = f.open();
    if (ok) {
      const textSink sink = [&f](const std::string& piece) { f.text(piece); };
      if (std::string(name) == "bench.TextGrid") writeTextGrid(sep, seconds, sink);
      else writeFramesTable(sep, sink);
      ok = f.commit();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += took;
    long long bytes = 0;
    if (std::FILE* in = std::fopen(path.c_str(), "rb")) {
      std::fseek(in, 0, SEEK_END);
      bytes = std::ftell(in);
      std::fclose(in);
    }
    std::printf("%-17s %7.3f s  %8.1f MB%s\n", name, took, bytes / 1e6, ok ? "" : "  (failed)");
    if (!ok) status = 1;
    // rmdir below needs an empty folder.
    std::remove(path.c_str());
  }
  std::printf("both files        %7.3f s\n", total);
  ::rmdir(folder);
  return status;
}
