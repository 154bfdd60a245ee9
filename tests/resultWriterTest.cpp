// Result-file writing: the "%6.4f " and "%d " formatting against the C
// library on edge and random values, parts formatted apart from their file
// (the place of a non-finite value, pieces from several threads in order),
// and the result files of many frames and contours on any thread count.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cfloat>
#include <climits>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "grouping.h"
#include "parallel.h"
#include "pipeline.h"
#include "pitchFixture.h"
#include "resultFile.h"
#include "resultFormats.h"
#include "runUtil.h"

using runUtil::readFile;
using runUtil::scratchDir;

namespace {

std::string formatted(double v) {
  char buf[resultFile::realChars];
  const int n = resultFile::formatReal(v, buf);
  return std::string(buf, static_cast<size_t>(n));
}

std::string printed(double v) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%6.4f ", v);
  return buf;
}

std::string printedInt(int v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d ", v);
  return buf;
}

// 64-bit linear congruential generator.
struct lcg {
  std::uint64_t s;
  explicit lcg(std::uint64_t seed) : s(seed) {}
  std::uint64_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s ^ (s >> 29);
  }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

double fromBits(std::uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

TEST(FormatReal, KnownValues) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {0.5, "0.5000 "},        {-0.25, "-0.2500 "},     {12.345678, "12.3457 "},
      {0.0, "0.0000 "},        {-0.0, "-0.0000 "},      {-0.00004, "-0.0000 "},
      {0.03125, "0.0312 "},    {0.09375, "0.0938 "},    {-0.15625, "-0.1562 "},  // halves: even
      {9.99996, "10.0000 "},   {9.99994, "9.9999 "},    {-0.123456, "-0.1235 "},
      {1e20, "100000000000000000000.0000 "},          {4.9e-324, "0.0000 "},
      {12345.678, "12345.6780 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatted(c.v), c.text) << c.text;
    EXPECT_EQ(printed(c.v), c.text) << c.text;
  }
}

// Values near and at every kind of boundary, then random ones, each against
// the C library.
TEST(FormatReal, SameCharactersAsTheCLibrary) {
  std::vector<double> values = {0.0, -0.0, DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, 4.9e-324,
                                -4.9e-324, 9.99995, -9.99995, 0.99995, 0.00005, -0.00005,
                                0.49995, 1e11, 99999999999.99995, 1e15, 1e16, 9007199254740993.0,
                                2.5e-5, 1.5e-4, 123456789.00005};
  // Around 2^52 units of the fourth decimal, where halves stop being doubles.
  for (double v = 4503599627370496.0 / 10000.0, k = 0; k < 2000; ++k) {
    values.push_back(v * (1 + k * 1e-4));
    values.push_back(v * (1 - k * 1e-4));
    values.push_back(std::nextafter(v, 0.0));
    v = std::nextafter(v, INFINITY);
  }
  // Exact halves (odd multiples of 1/32) and the doubles next to them, up to
  // magnitudes where a half is no longer representable.
  for (double scale : {1.0, 1024.0, 1048576.0, 1073741824.0, 1099511627776.0})
    for (int i = 0; i < 2000; ++i) {
      const double h = (2 * i + 1) / 32.0 * scale;
      for (double v : {h, -h}) {
        double lo = v, hi = v;
        values.push_back(v);
        for (int k = 0; k < 3; ++k) {
          lo = std::nextafter(lo, -INFINITY);
          hi = std::nextafter(hi, INFINITY);
          values.push_back(lo);
          values.push_back(hi);
        }
      }
    }
  lcg r(20240601);
  // Decimal halves k + 0.5 units of the fourth decimal, as rounded to
  // doubles, and a few doubles either side.
  for (int i = 0; i < 100000; ++i) {
    const double k = std::floor(r.unit() * std::pow(10.0, 1 + (i % 14)));
    double v = (k + 0.5) / 10000.0;
    if (i % 2) v = -v;
    const int steps = static_cast<int>(r.next() % 4);
    for (int s = 0; s < steps; ++s) v = std::nextafter(v, (i % 3) ? INFINITY : -INFINITY);
    values.push_back(v);
  }
  for (int i = 0; i < 300000; ++i) {
    values.push_back(20.0 * r.unit() - 10.0);                               // the usual range
    values.push_back((r.unit() - 0.5) * std::pow(10.0, -8 + 24 * r.unit()));  // 1e-8 .. 1e16
    double b = fromBits(r.next());                                          // any finite double
    if (std::isfinite(b)) values.push_back(b);
    values.push_back(fromBits(r.next() & 0x800fffffffffffffULL));           // subnormals
  }
  int checked = 0;
  for (double v : values) {
    ASSERT_EQ(formatted(v), printed(v)) << "bits " << std::hexfloat << v;
    ++checked;
  }
  EXPECT_GT(checked, 1000000);
}

TEST(FormatInteger, SameCharactersAsTheCLibrary) {
  std::vector<int> values = {0, -1, 1, 9, 10, -10, 99, 100, INT_MAX, INT_MIN, INT_MIN + 1};
  lcg r(7);
  for (int i = 0; i < 200000; ++i) values.push_back(static_cast<int>(r.next() >> (32 + i % 32)) * (i % 2 ? -1 : 1));
  for (int v : values) {
    char buf[16];
    const int n = resultFile::formatInteger(v, buf);
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), printedInt(v));
  }
}

// A file written directly and through parts: what a part holds joins the
// file's lines and values, so the first non-finite value is named by its
// line and value in the whole file.
TEST(ResultPart, NonFiniteValueIsNamedByItsPlaceInTheWholeFile) {
  const double nan = std::nan(""), inf = INFINITY;
  // One step: a value, or text when s is given; inPart puts it into the part
  // that is being filled (appended when a step outside a part follows, or at
  // the end).
  struct step {
    bool inPart;
    double v;
    const char* s;
  };
  struct fileCase {
    const char* name;
    std::vector<step> steps;
    const char* place;  // "(line L, value V)", or "" when every value is finite
    const char* content;
  };
  const fileCase cases[] = {
      {"in a part continuing the file's line", {{false, 1, nullptr}, {true, 2, nullptr}, {true, nan, nullptr}},
       "(line 1, value 3)", ""},
      {"on a later line of a part",
       {{false, 0, "a\n"}, {true, 1, nullptr}, {true, 0, "\n"}, {true, 3, nullptr}, {true, inf, nullptr}},
       "(line 3, value 2)", ""},
      {"the file's own value before a part's", {{false, -inf, nullptr}, {true, nan, nullptr}},
       "(line 1, value 1)", ""},
      {"the first of a part's",
       {{true, 1, nullptr}, {true, 0, "x\n\n"}, {true, nan, nullptr}, {true, inf, nullptr}},
       "(line 3, value 1)", ""},
      {"the file's value after a part ending inside a line",
       {{true, 5, nullptr}, {true, 0, "\n"}, {true, 6, nullptr}, {false, nan, nullptr}},
       "(line 2, value 2)", ""},
      {"none",
       {{false, 7, nullptr}, {true, 1, nullptr}, {true, 0, "\n"}, {true, -2, nullptr}, {false, 0, "\n"}},
       "", "7.0000 1.0000 \n-2.0000 \n"},
  };
  for (const fileCase& c : cases) {
    scratchDir dir;
    const std::string name = (dir / "r.dat").string();
    resultFile f(name);
    ASSERT_TRUE(f.open());
    resultFile::part p;
    bool filling = false;
    for (const step& s : c.steps) {
      if (s.inPart) {
        if (s.s != nullptr)
          p.text(s.s, std::strlen(s.s));
        else
          p.real(s.v);
        filling = true;
        continue;
      }
      if (filling) {
        f.append(p);
        p.clear();
        filling = false;
      }
      if (s.s != nullptr)
        f.text(s.s);
      else
        f.real(s.v);
    }
    if (filling) f.append(p);
    if (c.place[0] == '\0') {
      EXPECT_TRUE(f.commit()) << c.name;
      EXPECT_EQ(readFile(name), c.content) << c.name;
    } else {
      EXPECT_FALSE(f.finish()) << c.name;
      EXPECT_EQ(f.error(), "internal fault: a non-finite value reached result file " + name + " " +
                               c.place)
          << c.name;
      EXPECT_EQ(dir.list(), std::vector<std::string>{}) << c.name;
    }
  }
}

// A part emptied by clear() carries nothing into its next use: neither its
// text, nor its lines and values, nor a non-finite value it held.
TEST(ResultPart, ClearedPartStartsAfresh) {
  scratchDir dir;
  resultFile a((dir / "a").string()), b((dir / "b").string());
  ASSERT_TRUE(a.open() && b.open());
  resultFile::part p;
  p.real(1.0);
  p.text("\n", 1);
  p.real(INFINITY);
  a.append(p);
  p.clear();
  EXPECT_EQ(p.size(), 0u);
  b.real(2.0);
  p.real(3.0);
  p.real(std::nan(""));
  b.append(p);
  EXPECT_FALSE(a.finish());
  EXPECT_NE(a.error().find("(line 2, value 1)"), std::string::npos) << a.error();
  EXPECT_FALSE(b.finish());
  EXPECT_NE(b.error().find("(line 1, value 3)"), std::string::npos) << b.error();
  p.clear();
  resultFile c((dir / "c").string());
  ASSERT_TRUE(c.open());
  p.integer(4);
  c.append(p);
  ASSERT_TRUE(c.commit());
  EXPECT_EQ(readFile(dir / "c"), "4 ");
}

// One piece of two files: reals, integers, line ends, and (when asked) a
// non-finite value in pieces 301 and 650 of the first file, 500 of the second.
template <typename sink>
void writePiece(int i, bool faults, sink& a, sink& b) {
  for (int k = 0; k < i % 23; ++k) {
    a.real(std::sin(i * 31.0 + k) * std::pow(10.0, k % 9 - 3));
    b.integer(i * 1000 + k);
  }
  if (i % 5 == 0) a.text("\n");
  b.text(i % 2 ? "\n" : ";");
  if (faults && (i == 301 || i == 650)) a.real(std::nan(""));
  if (faults && i == 500) b.real(-INFINITY);
}

struct fileSink {
  resultFile& f;
  void real(double v) { f.real(v); }
  void integer(int v) { f.integer(v); }
  void text(const char* s) { f.text(s); }
};

struct partSink {
  resultFile::part& p;
  void real(double v) { p.real(v); }
  void integer(int v) { p.integer(v); }
  void text(const char* s) { p.text(s, std::strlen(s)); }
};

// Pieces formatted on the worker threads, more than one round of them, come
// out exactly as the same values written one by one, and a non-finite value
// is named at the same place.
TEST(ResultPart, PiecesFromAnyNumberOfThreadsComeOutInOrder) {
  const int pieces = 700;
  for (bool faults : {false, true}) {
    scratchDir dir;
    resultFile ra((dir / "ra").string()), rb((dir / "rb").string());
    ASSERT_TRUE(ra.open() && rb.open());
    fileSink sa{ra}, sb{rb};
    for (int i = 0; i < pieces; ++i) writePiece(i, faults, sa, sb);
    ASSERT_EQ(ra.commit(), !faults);
    ASSERT_EQ(rb.commit(), !faults);
    const int threadsBefore = threadCount();
    for (int threads : {1, 2, 7}) {
      setThreadCount(threads);
      resultFile a((dir / "a").string()), b((dir / "b").string());
      ASSERT_TRUE(a.open() && b.open());
      resultFile* files[2] = {&a, &b};
      resultFile::writePieces(files, 2, pieces, [&](int i, resultFile::part* parts) {
        partSink pa{parts[0]}, pb{parts[1]};
        writePiece(i, faults, pa, pb);
      });
      if (!faults) {
        ASSERT_TRUE(a.commit() && b.commit());
        EXPECT_EQ(readFile(dir / "a"), readFile(dir / "ra")) << threads << " threads";
        EXPECT_EQ(readFile(dir / "b"), readFile(dir / "rb")) << threads << " threads";
        continue;
      }
      EXPECT_FALSE(a.finish());
      EXPECT_FALSE(b.finish());
      const std::string where = " (line ";
      EXPECT_EQ(a.error().substr(a.error().find(where)), ra.error().substr(ra.error().find(where)));
      EXPECT_EQ(b.error().substr(b.error().find(where)), rb.error().substr(rb.error().find(where)));
      // Line ends after pieces 0, 5, .., 300; then the two values of piece 301.
      EXPECT_NE(a.error().find(" (line 62, value 3)"), std::string::npos) << a.error();
    }
    setThreadCount(threadsBefore);
  }
}

// A piece whose formatting fails (here by an exception) ends the writing:
// the exception comes back to the caller on any thread count, no thread is
// left waiting for its turn, and just the pieces before it are written:
// neither what the failing piece wrote before it threw (the pieces before
// it in its thread's run of pieces are kept), nor any later piece, nor a
// later failure's exception.
TEST(ResultPart, FailingPieceEndsTheWritingWithItsException) {
  const int threadsBefore = threadCount();
  for (int failing : {0, 57, 199}) {
    for (int threads : {1, 2, 7}) {
      setThreadCount(threads);
      scratchDir dir;
      resultFile a((dir / "a").string()), b((dir / "b").string());
      ASSERT_TRUE(a.open() && b.open());
      resultFile* files[2] = {&a, &b};
      std::string what;
      try {
        resultFile::writePieces(files, 2, 200, [&](int i, resultFile::part* parts) {
          parts[0].integer(i);
          parts[1].text("\n", 1);
          if (i == failing || i == failing + 70) throw std::runtime_error("piece " + std::to_string(i));
          parts[0].real(0.5);
        });
      } catch (const std::runtime_error& e) {
        what = e.what();
      }
      EXPECT_EQ(what, "piece " + std::to_string(failing)) << threads << " threads";
      ASSERT_TRUE(a.commit() && b.commit());
      std::string first;
      for (int i = 0; i < failing; i++) first += printedInt(i) + "0.5000 ";
      EXPECT_EQ(readFile(dir / "a"), first) << threads << " threads, piece " << failing;
      EXPECT_EQ(readFile(dir / "b"), std::string(static_cast<size_t>(failing), '\n'))
          << threads << " threads, piece " << failing;
    }
  }
  setThreadCount(threadsBefore);
}

// Parts of many kilobytes go to the file straight after what the file's own
// writes left buffered, in order; a part the file cannot take whole (here
// past a file size limit whose signal is ignored) makes finish() fail and
// leaves no file behind.
TEST(ResultPart, LargePartsKeepTheirPlaceAndTheirWriteErrors) {
  resultFile::part big, small;
  for (int k = 0; k < 20000; k++) big.integer(k % 97);
  big.text("\n", 1);
  small.integer(-3);
  ASSERT_GT(big.size(), 50000u);
  const std::string bigText(big.data(), big.size()), smallText(small.data(), small.size());
  {
    scratchDir dir;
    resultFile f((dir / "r").string());
    ASSERT_TRUE(f.open());
    f.text("head ");
    f.append(big);
    f.real(1.25);
    f.append(small);
    f.append(big);
    f.text("\n");
    ASSERT_TRUE(f.commit());
    EXPECT_EQ(readFile(dir / "r"), "head " + bigText + "1.2500 " + smallText + bigText + "\n");
  }
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2 * big.size())
    GTEST_SKIP() << "the file size limit is below this case's file";
  void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
  for (size_t limit : {size_t{100}, big.size() + 10}) {
    scratchDir dir;
    resultFile f((dir / "r").string());
    ASSERT_TRUE(f.open());
    struct rlimit small = before;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    f.text("x");
    f.append(big);
    f.append(big);
    const bool finished = f.finish();
    setrlimit(RLIMIT_FSIZE, &before);
    EXPECT_FALSE(finished) << "limit " << limit;
    EXPECT_EQ(f.error(), "cannot write result file " + (dir / "r").string());
    EXPECT_EQ(dir.list(), std::vector<std::string>{}) << "limit " << limit;
  }
  std::signal(SIGXFSZ, oldHandler);
}

// The result files of an estimator with several pieces of frames per
// contour (the last one partial) against the same files printed value by
// value with the C library, on any number of threads; and with no frames.
TEST(ResultFiles, ManyFramesAndContoursOnAnyThreadCount) {
  const int C = 64;
  for (int F : {300, 0}) {
    const int K = 3;
    voicedMask TGroup(featureConfig());
    pitchFixture::emptyContours(TGroup, F, K);
    for (int n = 0; n < K; n++)
      for (int f = 0; f < F; f++) {
        TGroup.Pitch[n].value[f] = (f + n) % 3 ? 60 + f % 190 : 0;
        for (int c = 0; c < C; c++) TGroup.Pitch[n].mProb[f].value[c] = std::sin(0.37 * f + 1.3 * c + n);
      }
    for (int f = 0; f < F; f++) {
      acfFeature& r = TGroup.corrLgm[f];
      r.acf.assign(C, std::vector<double>(1));
      r.cross.assign(C, 0.0);
      r.crossEv.assign(C, 0.0);
      for (int c = 0; c < C; c++) {
        r.acf[c][0] = std::exp(0.3 * ((f * 7 + c) % 40)) - 1.0;
        r.cross[c] = c + 1 < C ? std::cos(0.11 * f * c) : 0.0;
        r.crossEv[c] = c + 1 < C ? -1e-5 * ((f + c) % 9) : 0.0;  // -0.0000 and 0.0000
      }
    }
    maskSet allMasks = buildMasks(TGroup);
    if (F > 0) {
      allMasks[1][7].clear();
      allMasks[2][299][5] = 2;
    }

    std::string pitch = std::to_string(K) + " " + std::to_string(F) + "\n", soft, hard;
    for (int n = 0; n < K; n++) {
      for (int f = 0; f < F; f++) {
        pitch += printedInt(TGroup.Pitch[n].value[f]);
        for (int c = 0; c < C; c++) {
          const std::vector<int>& row = allMasks[n][f];
          hard += printedInt(!row.empty() && row[c] > 0 ? 1 : 0);
          soft += TGroup.Pitch[n].value[f] > 0
                      ? printed(TGroup.Pitch[n].mProb[f].value[c] / 2.0 + 0.5)
                      : std::string("0 ");
        }
        soft += "\n";
        hard += "\n";
      }
      pitch += "\n";
    }
    std::string cross, evCross, eng;
    for (int f = 0; f < F; f++) {
      for (int c = 0; c < C; c++) {
        cross += printed(TGroup.corrLgm[f].cross[c]);
        evCross += printed(TGroup.corrLgm[f].crossEv[c]);
        eng += printed(TGroup.corrLgm[f].acf[c][0]);
      }
      cross += "\n";
      evCross += "\n";
      eng += "\n";
    }

    const int threadsBefore = threadCount();
    for (int threads : {1, 3}) {
      setThreadCount(threads);
      scratchDir dir;
      const std::string base = (dir / "out").string();
      ASSERT_TRUE(SaveMasks(base, TGroup));
      ASSERT_TRUE(SaveMasks(base, TGroup, allMasks));
      ASSERT_TRUE(SaveCross((dir / "x").string(), (dir / "e").string(), TGroup));
      ASSERT_TRUE(SaveEng((dir / "g").string(), TGroup));
      EXPECT_EQ(readFile(dir / "out.64.pitch.dat"), pitch) << F << " frames, " << threads << " threads";
      EXPECT_EQ(readFile(dir / "out.64.pitchT.dat"), pitch) << F << " frames, " << threads << " threads";
      EXPECT_EQ(readFile(dir / "out.64.simul.dat"), soft) << F << " frames, " << threads << " threads";
      EXPECT_EQ(readFile(dir / "out.64.simulT.dat"), hard) << F << " frames, " << threads << " threads";
      EXPECT_EQ(readFile(dir / "x.64"), cross) << F << " frames, " << threads << " threads";
      EXPECT_EQ(readFile(dir / "e.64"), evCross) << F << " frames, " << threads << " threads";
      EXPECT_EQ(readFile(dir / "g.64"), eng) << F << " frames, " << threads << " threads";
    }
    setThreadCount(threadsBefore);
  }
}

}  // namespace
