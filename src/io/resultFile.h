// resultFile: the atomic and parallel writer of result files. A result file
// is written under a temporary name in its folder and renamed over its final
// name once complete and on disk, so a file is either whole or untouched.
// It owns the number formatting of the files ("%6.4f ", "%d ", exact and
// fast) and writePieces, which formats stretches of files on the worker
// threads and writes them in file order.
#ifndef VELMOR_RESULTFILE_H
#define VELMOR_RESULTFILE_H

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

struct temporarySlot;  // cleanExit.h

// A result file written under a temporary name beside its final name,
// ".velmor-PID-XXXXXX" (PID the process id, XXXXXX six random letters and
// digits). open() creates the temporary file; commit() flushes it to disk,
// closes it and renames it over the final name. Destroying an uncommitted file
// removes the temporary file, and so does a signal that installCleanExit
// handles. The first open() of a process in a folder also removes the
// temporaries there that a process ended without cleaning up (killed by
// SIGKILL, a crash): those whose process no longer exists and that no process
// holds locked. A temporary is held locked from its creation until it is
// renamed or removed.
class resultFile {
 public:
  explicit resultFile(std::string finalName);
  ~resultFile();
  resultFile(const resultFile&) = delete;
  resultFile& operator=(const resultFile&) = delete;

  bool open();
  // finish() closes the temporary file and checks that every write succeeded;
  // install() then renames it over the final name; commit() does both.
  bool finish();
  bool install();
  bool commit();
  // Why open(), finish() or install() failed: a non-finite value written, or
  // the file that cannot be written.
  std::string error() const;
  // Writes "%6.4f "; a value that is not finite makes finish() fail.
  void real(double v);
  // Writes "%d ".
  void integer(int v);
  // Writes text as it is.
  void text(const char* s);
  void text(const std::string& s);

  // A stretch of a result file formatted away from the file, on any thread,
  // then written with append() in file order. It counts lines and values as
  // the file does, so that a non-finite value in it is still named by its
  // line and place in the whole file.
  class part {
   public:
    void real(double v);
    void integer(int v);
    void text(const char* s, size_t n);
    void text(const std::string& s) { text(s.data(), s.size()); }
    // Empties the part, keeping its storage for the next stretch.
    void clear();
    const char* data() const { return out.data(); }
    size_t size() const { return used; }

   private:
    friend class resultFile;
    // The state of a part at one moment, to which backTo() takes it back.
    struct mark {
      size_t used;
      long lines, column, faultLine, faultColumn;
    };
    mark where() const { return {used, lines, column, faultLine, faultColumn}; }
    void backTo(const mark& m) {
      used = m.used;
      lines = m.lines;
      column = m.column;
      faultLine = m.faultLine;
      faultColumn = m.faultColumn;
    }
    // Room for n more characters at out[used].
    char* room(size_t n) {
      if (out.size() - used < n) out.resize(2 * out.size() + n + 4096);
      return &out[used];
    }
    std::string out;       // the text in out[0..used-1]; the rest is room to grow
    size_t used = 0;
    long lines = 0;        // line feeds in the text
    long column = 0;       // values after the last line feed
    long faultLine = -1;   // first non-finite value: line feeds before it, -1 for none
    long faultColumn = 0;  // its place in its line (counted from the part's start on its first line)
  };
  // Writes p as if its values and text were written here one by one.
  void append(const part& p);

  // Formats pieces 0..pieces-1 with format(piece, parts) on the worker
  // threads, parts[k] receiving the piece's stretch of files[k] (k below
  // nFiles), and appends the stretches to the files in piece order. Each
  // thread formats a run of up to maxPiecesPerShare consecutive pieces at a
  // time, and at most two such runs per thread are held, so memory stays
  // bounded. An exception of format() is thrown again here, the files left
  // incomplete: they hold exactly the pieces before the failing one.
  static void writePieces(resultFile* const* files, int nFiles, int pieces,
                          const std::function<void(int piece, part* parts)>& format);
  static constexpr int maxPiecesPerShare = 8;

  // The characters of "%6.4f " for v, as the C library prints them with
  // rounding to nearest (a value halfway between two outputs to the even
  // one), into out; returns their count, at most realChars.
  static int formatReal(double v, char* out);
  static constexpr int realChars = 320;
  // The characters of "%d " for v into out (12 bytes at least); returns their count.
  static int formatInteger(int v, char* out);

  const std::string& name() const { return finalName; }
  std::FILE* fp;

 private:
  void dropTemporary();
  void releaseTemporary();
  temporarySlot* slot = nullptr;  // the registry entry, while the temporary exists
  int lockFd = -1;  // holds the lock of a finished temporary until it is renamed
  void countLines(const char* s, size_t n);
  void nonFinite(long atLine, long atColumn);
  std::string finalName;
  std::string tmpName;
  // Writes n characters, a large block straight to the file after what the
  // stream holds, in as few system calls as the system takes.
  void putBlock(const char* s, size_t n);
  bool closed;  // the temporary file is complete and not yet renamed
  bool writeFailed = false;  // a block written straight to the file was not taken whole
  std::string fault;  // the first non-finite value written, with its place
  long line = 1, column = 0;  // place of the next value
};


// Set on a thread that writes result files while a parallel stage runs on
// the worker threads: its writePieces formats and writes every piece
// itself, leaving the workers to the stage.
extern thread_local bool writeWithoutWorkers;

#endif  // VELMOR_RESULTFILE_H
