// velmor-separate's limits: the memory a recording needs against the room the
// process has (one file alone, and files of a batch fitted into the room side
// by side), the checks of the numeric options, and the networks found by the
// programs of the build tree.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audioFile.h"
#include "batch.h"
#include "frontEnd.h"
#include "runLimits.h"
#include "runUtil.h"
#include "separateRun.h"

namespace {

namespace fs = std::filesystem;
using runUtil::readFile;
using runUtil::scratchDir;
using runUtil::shellQuote;

using separateRun::linesOf;

const std::string sourceDir = VELMOR_SOURCE_DIR;
const std::string duetText = sourceDir + "/examples/duet.txt";

// A sanitizer build reserves vast address space: no address-space limit
// can be set for it.
#if defined(__SANITIZE_ADDRESS__)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif

using cliRun = runUtil::runResult;

// Runs velmor-separate with args from folder dir; prefix is shell text put
// before it (limits, environment).
cliRun runSeparateIn(const fs::path& dir, const std::vector<std::string>& args,
                     const std::string& prefix = "VELMOR_NET=" + shellQuote(sourceDir + "/net") + " ") {
  return separateRun::runSeparateIn(dir, args, prefix);
}

size_t filesBelow(const fs::path& dir) {
  size_t n = 0;
  if (fs::exists(dir))
    for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// The address space the process holds, in bytes.
std::uint64_t addressSpaceInUse() {
  std::uint64_t pages = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

frontOptions quickOptions(const fs::path& out) {
  frontOptions o;
  o.outDir = out.string();
  o.netDir = sourceDir + "/net/";
  o.pictures = false;
  return o;
}

// The need grows with the signal after resampling, whatever the input's own
// rate, and is counted from what the file holds: a sound file's header, a
// text file's numbers (not its bytes).
TEST(separateMemory, NeedFollowsTheResampledLengthAndTheFile) {
  frontOptions o;
  const std::int64_t frames = 60000;
  const double block = static_cast<double>(estimatedPeakBytes(2400000));  // a 120-s block
  const struct {
    double rate;
    bool text;
  } cases[] = {{20000, true}, {44100, false}, {1000, true}, {1, true}, {1e7, false}};
  for (const auto& c : cases) {
    const double need = memoryNeed(frames, c.rate, c.text, o);
    const double resampled = static_cast<double>(frames) * (20000 / c.rate);
    // The 20-kHz signal alone, and at most one 120-s block of analysis.
    EXPECT_GE(need, resampled * 8) << c.rate;
    EXPECT_LE(need, resampled * 16 + frames * 16 + block) << c.rate;
  }
  // A longer block costs more only while the recording is longer than it.
  frontOptions shortBlocks = o;
  shortBlocks.blockSeconds = 10;
  EXPECT_LT(memoryNeed(20000 * 600, 20000, false, shortBlocks), memoryNeed(20000 * 600, 20000, false, o));
  EXPECT_EQ(memoryNeed(20000 * 5, 20000, false, shortBlocks), memoryNeed(20000 * 5, 20000, false, o));
  EXPECT_EQ(memoryNeed(0, 20000, true, o), 0);

  scratchDir dir;
  // Numbers of many widths, and one that runs into the next ("1-2" is two).
  runUtil::writeFile(dir / "a.txt", "0.000012345 7\n-3e2 1-2 .5\r\n123456789.25\n");
  const memoryFigure t = memoryEstimate((dir / "a.txt").string(), o);
  EXPECT_TRUE(t.text);
  EXPECT_EQ(t.frames, 7);
  EXPECT_EQ(t.rate, 20000);
  EXPECT_EQ(t.bytes, memoryNeed(7, 20000, true, o));
  {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open((dir / "b.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(sf, nullptr);
    const std::vector<float> x(2 * 12345, 0.25f);
    sf_writef_float(sf, x.data(), 12345);
    sf_close(sf);
  }
  const memoryFigure w = memoryEstimate((dir / "b.wav").string(), o);
  EXPECT_FALSE(w.text);
  EXPECT_EQ(w.frames, 12345);
  EXPECT_EQ(w.rate, 8000);
  EXPECT_EQ(w.bytes, memoryNeed(12345, 8000, false, o));
}

// A text signal read at 1 Hz becomes 20000 times as many samples: the file
// is refused once read, before the resampling, in the program's words, and
// leaves nothing behind.
TEST(separateMemory, RecordingThatCannotFitFailsBeforeTheHeavyWork) {
  scratchDir dir;
  fs::copy_file(duetText, dir / "good.txt");
  frontOptions o = quickOptions(dir / "out");
  o.read.textRate = 1;
  const double need = memoryNeed(60000, 1, true, o);
  if (!sanitized) {
    // Under an address-space limit 2 GB above what the process holds.
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    struct rlimit tight = before;
    tight.rlim_cur = addressSpaceInUse() + 2000000000ull;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const fileReport r = processFile((dir / "good.txt").string(), o);
    setrlimit(RLIMIT_AS, &before);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind((dir / "good.txt").string() + ": a 1000.0-minute input needs about " +
                                humanBytes(static_cast<std::uint64_t>(need)) + " of memory, and 2.0",
                            0),
              0u)
        << r.error;
    EXPECT_EQ(r.error.substr(r.error.size() - 17), " GB are available") << r.error;
  }
  // Against what the process can get now: five million samples at 1 Hz need
  // about a petabyte.
  {
    std::string zeros;
    for (int i = 0; i < 5000000; i++) zeros += "0\n";
    runUtil::writeFile(dir / "long.txt", zeros);
    const fileReport r = processFile((dir / "long.txt").string(), o);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("a 83333.3-minute input needs about"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(" are available"), std::string::npos) << r.error;
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
  if (sanitized) return;

  // The program under an address-space limit of 4 GB: one line, status 1.
  const cliRun c = runSeparateIn(dir.path, {"--rate", "1", "-o", "cli", "good.txt"},
                                 "ulimit -v 4000000 && VELMOR_NET=" + shellQuote(sourceDir + "/net") + " ");
  EXPECT_EQ(c.status, 1) << c.err;
  const std::vector<std::string> lines = linesOf(c.err);
  ASSERT_EQ(lines.size(), 1u) << c.err;
  EXPECT_EQ(lines[0].rfind("velmor-separate: good.txt: a 1000.0-minute input needs about " +
                               humanBytes(static_cast<std::uint64_t>(need)) + " of memory, and ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(filesBelow(dir / "cli"), 0u);
}

// A named pipe is read once, by its run: the batch's estimate does not look
// into it (what it read would be missing from the run, or the run would wait
// for a writer that is gone).
TEST(separateBatch, NamedPipeIsReadOnlyByItsRun) {
  scratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "live").c_str(), 0600), 0);
  const cliRun r = runSeparateIn(dir.path, {"-q", "--no-pictures", "-o", "out", "live"},
                                 "(cat " + shellQuote(duetText) + " >live &) && sleep 0.2 && VELMOR_NET=" +
                                     shellQuote(sourceDir + "/net") + " timeout 30 ");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "out" / "live.out" / "live.summary.json"));
}

// Files of a batch start once they fit beside those running, within the room
// the batch was given; only a file that would not fit alone fails, at once,
// with the figures and the block length that would fit.
TEST(separateBatch, FilesWaitForRoomAndOnlyThoseThatNeverFitFail) {
  scratchDir dir;
  std::vector<std::string> inputs;
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
    fs::copy_file(duetText, dir / n);
    inputs.push_back((dir / n).string());
  }
  const frontOptions o = quickOptions(dir / "out");
  const double need = memoryEstimate(inputs[0], o).bytes;
  frontOptions twoSecond = o;
  twoSecond.blockSeconds = 2;
  const double needTwoSecond = memoryEstimate(inputs[0], twoSecond).bytes;
  ASSERT_LT(needTwoSecond, need);

  const struct {
    const char* name;
    double room;
    int status, mostAtOnce;
    const char* says;  // in each file's line, when they fail
  } cases[] = {
      {"room for one at a time", 1.5 * need, 0, 1, nullptr},
      {"room for two at a time", 2.5 * need, 0, 2, nullptr},
      {"room for none", 0.5 * need, 1, 0, "of memory, and "},
      {"room for shorter blocks", needTwoSecond + 1e6, 1, 0, "; it fits with --block-seconds 2"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "out");
    batchOptions b;
    b.jobs = 3;
    b.quiet = true;
    b.memoryRoom = c.room;
    batchStats stats;
    testing::internal::CaptureStderr();
    const int status = runBatch(inputs, o, b, &stats);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.name << ": " << err;
    EXPECT_EQ(stats.memoryRoom, c.room) << c.name;
    if (c.status == 0) {
      EXPECT_LE(stats.mostAtOnce, c.mostAtOnce) << c.name;
      EXPECT_GE(stats.mostAtOnce, 1) << c.name;
      EXPECT_EQ(err, "") << c.name;
      for (const char* n : {"a", "b", "c"})
        EXPECT_TRUE(fs::exists(dir / "out" / n / (std::string(n) + ".summary.json"))) << c.name << " " << n;
    } else {
      EXPECT_EQ(stats.mostAtOnce, 0) << c.name;
      const std::vector<std::string> lines = linesOf(err);
      ASSERT_EQ(lines.size(), 3u) << c.name << ": " << err;
      for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(lines[i].rfind("velmor-separate: " + inputs[i] + ": a 0.1-minute input needs about " +
                                     humanBytes(static_cast<std::uint64_t>(need)) + " of memory, and " +
                                     humanBytes(static_cast<std::uint64_t>(c.room)) + " are available",
                                 0),
                  0u)
            << c.name << ": " << lines[i];
        EXPECT_NE(lines[i].find(c.says), std::string::npos) << c.name << ": " << lines[i];
      }
      EXPECT_EQ(filesBelow(dir / "out"), 0u) << c.name;
    }
  }
}

// Files let in together by a room that the process does not really have (an
// address-space limit far below it): those whose own checks or allocations
// find too little memory beside the others run again, one at a time, and
// every file is written, with no line but success.
TEST(separateBatch, FilesShortOfMemoryBesideOthersRunAgainAlone) {
  if (sanitized) GTEST_SKIP() << "no address-space limit for a sanitizer build";
  scratchDir dir;
  std::string files;
  for (const char* n : {"a", "b", "c", "d"}) {
    fs::copy_file(duetText, dir / (std::string(n) + ".txt"));
    files += std::string(" ") + n + ".txt";
  }
  const double need = memoryEstimate(duetText, frontOptions()).bytes;
  const std::string cmd = "cd " + shellQuote(dir.path.string()) + " && ulimit -v " +
                          std::to_string(static_cast<long>((250e6 + 1.5 * need) / 1024)) +
                          " && VELMOR_THREADS=2 VELMOR_NET=" + shellQuote(sourceDir + "/net") + " " +
                          shellQuote(ROOMED_BATCH) + " " + std::to_string(static_cast<long>(10 * need)) +
                          " 4 out" + files + " >out.txt 2>err.txt";
  const int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(dir / "err.txt");
  EXPECT_EQ(readFile(dir / "err.txt"), "");
  EXPECT_EQ(readFile(dir / "out.txt"), "most at once 4\n");
  for (const char* n : {"a", "b", "c", "d"})
    EXPECT_TRUE(fs::exists(dir / "out" / n / (std::string(n) + ".summary.json"))) << n;
}

// The same under a real address-space limit that holds about two of six
// files at once: every file is written, none fails for want of memory.
TEST(separateBatch, AddressSpaceLimitHoldsTheBatch) {
  if (sanitized) GTEST_SKIP() << "no address-space limit for a sanitizer build";
  scratchDir dir;
  std::vector<std::string> args = {"-q", "--no-pictures", "--jobs", "6", "-o", "out"};
  for (int i = 0; i < 6; i++) {
    const std::string n = "d" + std::to_string(i) + ".txt";
    fs::copy_file(duetText, dir / n);
    args.push_back(n);
  }
  const cliRun r = runSeparateIn(dir.path, args,
                                 "ulimit -v 655360 && VELMOR_THREADS=2 VELMOR_NET=" +
                                     shellQuote(sourceDir + "/net") + " ");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (int i = 0; i < 6; i++) {
    const std::string n = "d" + std::to_string(i);
    EXPECT_TRUE(fs::exists(dir / "out" / n / (n + ".summary.json"))) << n;
  }
}

// Every numeric option must be a plain finite number in its range; anything
// else is a usage error (status 2) saying so in one line, and nothing runs.
TEST(separateCommandLine, NumericOptionsMustBeFiniteAndInRange) {
  scratchDir dir;
  const std::string rate = "--rate must be a number between 1 and 10000000";
  const std::string block = "--block-seconds must be a number between 2 and 1000000";
  const std::string streams = "--streams must be a whole number between 1 and 1000";
  const std::string jobs = "--jobs must be a whole number between 1 and 4096";
  const std::string channel = "--channel must be a whole number between 1 and 1048576";
  const std::string band = "--bandwidth must be a number between 1 and 10000000";
  const struct {
    const char* option;
    const char* value;
    const std::string& says;
  } cases[] = {
      {"--rate", "nan", rate},      {"--rate", "inf", rate},          {"--rate", "-20000", rate},
      {"--rate", "0.5", rate},      {"--rate", "1e400", rate},        {"--rate", "20000x", rate},
      {"--rate", "0x4e20", rate},   {"--rate", "", rate},             {"--rate", "2e7", rate},
      {"--block-seconds", "nan", block}, {"--block-seconds", "-inf", block},
      {"--block-seconds", "1.99", block}, {"--block-seconds", "1e9", block},
      {"--block-seconds", "60s", block},
      {"--streams", "0", streams},  {"--streams", "2.5", streams},    {"--streams", "1e1", streams},
      {"--streams", "0x10", streams}, {"--streams", "1001", streams},
      {"--jobs", "0", jobs},        {"--jobs", "-1", jobs},           {"--jobs", "nan", jobs},
      {"--jobs", "99999999999999999999", jobs}, {"--jobs", "4x", jobs}, {"--jobs", " 3", jobs},
      {"--channel", "0", channel},  {"--channel", "1.5", channel},    {"--channel", "2000000", channel},
      {"--channel", "inf", channel},
      {"--bandwidth", "0", band},   {"--bandwidth", "nan", band},     {"--bandwidth", "4kHz", band},
  };
  for (const auto& c : cases) {
    const cliRun r = runSeparateIn(dir.path, {c.option, c.value, "-o", "out", duetText});
    EXPECT_EQ(r.status, 2) << c.option << " " << c.value << ": " << r.err;
    EXPECT_EQ(r.err, "velmor-separate: " + c.says + ", not \"" + c.value + "\"; see velmor-separate --help\n")
        << c.option << " " << c.value;
  }
  EXPECT_FALSE(fs::exists(dir / "out"));
  // The bounds themselves, and the forms a number may take, are accepted.
  const cliRun ok = runSeparateIn(dir.path, {"-q", "--no-pictures", "--rate", "2.0e4", "--block-seconds", "1e6",
                                             "--streams", "1000", "--jobs", "+4096", "--channel", "1", "-o",
                                             "out", duetText});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(fs::exists(dir / "out" / "duet" / "duet.summary.json"));
}

// Built and not installed, the programs find the source tree's networks from
// any folder, with no VELMOR_NET.
TEST(separateBuildTree, ProgramsFindTheNetworksFromAnyFolder) {
  scratchDir dir;
  const cliRun s = runSeparateIn(dir.path, {"-q", "--no-pictures", "-o", "out", duetText}, "env -u VELMOR_NET ");
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_TRUE(fs::exists(dir / "out" / "duet" / "duet.pitch.tsv"));
  const std::string cmd = "cd " + shellQuote(dir.path.string()) + " && env -u VELMOR_NET " +
                          shellQuote(VELMOR_BINARY) + " " + shellQuote(duetText) + " res >/dev/null 2>err";
  const int raw = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readFile(dir / "err");
  EXPECT_TRUE(fs::exists(dir / "res.64.pitch.dat"));
}

}  // namespace
