// velmor._core: the analysis library and the audio front end for Python.
// Arrays come in as numpy arrays and go out as numpy arrays that own the C++
// buffers they were computed into (no element is copied through Python).
// Every long call releases the GIL, so recordings can be analysed from several
// Python threads at once, and can be interrupted with Ctrl-C (runInterruptibly).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "audioFile.h"
#include "frontEnd.h"
#include "grouping.h"
#include "parallel.h"
#include "pipeline.h"
#include "resultFile.h"
#include "resynthesis.h"
#include "runLimits.h"
#include "separation.h"
#include "signalInput.h"
#include "stream.h"
#include "text.h"

namespace py = pybind11;

namespace {

// The kind of Python exception a failure raises.
enum class failKind { none, value, memory, runtime, os };

struct failure {
  failKind kind = failKind::none;
  std::string message;
  int err = 0;  // os: the errno value (message: the file's name)
  void set(failKind k, std::string m, int e = 0) {
    kind = k;
    message = std::move(m);
    err = e;
  }
};

[[noreturn]] void raise(const failure& f) {
  switch (f.kind) {
    case failKind::value:
      throw py::value_error(f.message);
    case failKind::memory:
      PyErr_SetString(PyExc_MemoryError, f.message.c_str());
      throw py::error_already_set();
    case failKind::os: {
      // OSError(errno, reason, file) is made a FileNotFoundError,
      // PermissionError... by its errno; message is the file.
      py::object type = py::reinterpret_borrow<py::object>(PyExc_OSError);
      py::object e = f.err != 0 ? type(f.err, std::strerror(f.err), f.message)
                                : type("cannot write result file " + f.message);
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
      throw py::error_already_set();
    }
    default:
      throw std::runtime_error(f.message);
  }
}

// ---- Ctrl-C ----

bool onMainThread() {
  const unsigned long mainId =
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  return PyThread_get_thread_ident() == mainId;
}

// Runs work with the GIL released and a stop flag (parallel.h) for the
// library's loops. On Python's main thread, where signals are handled, work
// runs on a thread of its own while this one looks for signals every 20 ms
// (PyErr_CheckSignals, with the GIL); when a handler raises (Ctrl-C:
// KeyboardInterrupt), the work is stopped and waited for, and the handler's
// exception is raised here, whatever the work did meanwhile. A stop asked
// otherwise (the tests' stopAfterLoops) raises KeyboardInterrupt. Otherwise an
// exception of work is thrown again here. Called with the GIL held; work
// must not touch Python.
void runInterruptibly(const std::function<void()>& work) {
  const bool watch = onMainThread();
  std::atomic<bool> stop{false};
  std::exception_ptr thrown;
  bool interrupted = false;
  {
    py::gil_scoped_release nogil;
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    auto body = [&] {
      {
        stopScope scope(&stop);
        try {
          work();
        } catch (...) {
          thrown = std::current_exception();
        }
      }
      std::lock_guard<std::mutex> hold(lock);
      done = true;
      ended.notify_all();
    };
    std::thread worker;
    if (watch) {
      // The thread starts with every signal blocked, as the library's
      // workers do, so that signals reach Python's handlers here.
      worker = signalFreeThread(body);
    }
    if (!worker.joinable()) {
      body();  // off the main thread, or no thread to be had
    } else {
      std::unique_lock<std::mutex> waiting(lock);
      while (!ended.wait_for(waiting, std::chrono::milliseconds(20), [&] { return done; })) {
        waiting.unlock();
        {
          py::gil_scoped_acquire gil;
          // On failure the handler's exception stays set, raised below.
          interrupted = PyErr_CheckSignals() != 0;
        }
        if (interrupted) {
          stop.store(true);
          break;
        }
        waiting.lock();
      }
      if (waiting.owns_lock()) waiting.unlock();
      worker.join();
    }
  }
  if (interrupted) throw py::error_already_set();
  if (stop.load()) {
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  if (thrown) std::rethrow_exception(thrown);
}

// A numpy array that owns v (moved, not copied).
template <class T>
py::array_t<T> owning(std::vector<T>&& v, const std::vector<py::ssize_t>& shape) {
  // The vector object goes to the heap so that its buffer outlives this call. The capsule is the
  // array's base object and deletes the vector with the last reference to it; without a base,
  // pybind11 would copy the data. The product of shape must equal the size of v, laid out in
  // row-major order.
  auto* held = new std::vector<T>(std::move(v));
  py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, held->data(), owner);
}

// The samples of a 1-D float64 array, as the front end's input record at
// rate sr (kept in double precision, as a text signal is).
bool takeSignal(const py::array_t<double, py::array::c_style | py::array::forcecast>& x, double sr,
                audioInput& in, failure& f) {
  if (x.ndim() != 1) {
    f.set(failKind::value, "the signal must be a 1-D array");
    return false;
  }
  // NaN needs the isfinite test: sr <= 0 is false for it, so it would pass as a rate.
  if (!std::isfinite(sr) || sr <= 0) {
    f.set(failKind::value, "the sample rate must be a positive number of samples per second");
    return false;
  }
  const double* p = x.data();
  // The array type makes pybind11 convert other layouts and element types first, so the samples
  // lie in one contiguous run. Copying them lets the later steps work without the GIL and without
  // a numpy buffer that another Python thread may change meanwhile.
  in.exact.assign(p, p + x.shape(0));
  in.rate = sr;
  in.channels = 1;
  in.frames = static_cast<std::int64_t>(in.exact.size());
  in.format = "array";
  return true;
}

// The 20-kHz signal of in at its own level (resampled as the front end
// resamples); false for a value that is not finite or a rate that cannot be
// resampled.
bool analysisInput(const audioInput& in, std::vector<double>& signal, failure& f) {
  // Tested before resampling, whose filter would spread one bad value over its neighbours. Only
  // exact is looked at, as takeSignal() fills no other buffer.
  for (double v : in.exact)
    if (!std::isfinite(v)) {
      f.set(failKind::value, "the signal holds a value that is not a finite number");
      return false;
    }
  // The resampler's constructor throws for a rate it refuses. The rate is the caller's, so this
  // counts as a bad value; std::bad_alloc is no runtime_error and passes on to the handler of the
  // calling function.
  try {
    signal = analysisSignal(in);
  } catch (const std::runtime_error& e) {
    f.set(failKind::value, e.what());
    return false;
  }
  return true;
}

// The network folder as the library takes it: it adds the '/' before each
// file name itself.
std::string netFolder(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A run of slashes goes whole, "net//" giving "net", while "/" alone stays because the loop
  // stops at one character.
  return dir;
}

// The filter bank is built at the first call only. C++ makes the initialisation of a local static
// safe between threads, and later calls get the same vector, which they must not change.
const std::vector<double>& centreFrequencies() {
  static const std::vector<double> cf = [] {
    gammaToneFilterBank bank(gammaToneConfig());
    std::vector<double> v;
    for (int c = 0; c < bank.numberChannel; c++) v.push_back(bank.gf[c]->cf);
    return v;
  }();
  return cf;
}

// ---- analyse ----

struct analysisArrays {
  // Contours, frames, channels and streams, the extents of the flat row-major arrays below.
  // Element (k, f, c) of a K x F x C array lies at (k * F + f) * C + c: with F = 100 and C = 64,
  // element (2, 3, 5) is at 203 * 64 + 5 = 12997.
  int K = 0, F = 0, C = 0, S = 0;
  std::vector<std::int32_t> lags;      // K x F
  std::vector<double> f0;              // K x F, NaN where no pitch
  std::vector<double> soft;            // K x F x C
  std::vector<std::uint8_t> masks;     // K x F x C
  std::vector<std::int32_t> streamOf;  // K
  std::vector<std::uint8_t> streamMasks;  // S x F x C
  std::vector<std::int32_t> streamLags;   // S x F
  // Channel first, unlike the frame-first arrays of the next line.
  std::vector<std::int32_t> segments;  // C x F
  std::vector<double> energy, cross, crossEnv;  // F x C
};

// The arrays of a grouping into streams.
void takeStreams(const streamSet& s, int F, int C, analysisArrays& a) {
  a.S = s.numStreams;
  a.streamOf.assign(s.streamOf.begin(), s.streamOf.end());
  // The cast comes first so that the whole product is computed in size_t and not in int, which
  // long recordings could overflow.
  a.streamMasks.assign(static_cast<size_t>(a.S) * F * C, 0);
  a.streamLags.assign(static_cast<size_t>(a.S) * F, 0);
  for (int k = 0; k < a.S; k++)
    for (int f = 0; f < F; f++) {
      a.streamLags[static_cast<size_t>(k) * F + f] = static_cast<std::int32_t>(s.lag[k][f]);
      // A row shorter than C leaves the 0 assigned above in the channels it lacks.
      const std::vector<int>& row = s.mask[k][f];
      for (int c = 0; c < C && c < static_cast<int>(row.size()); c++)
        a.streamMasks[(static_cast<size_t>(k) * F + f) * C + c] = row[c] > 0;
    }
}

// Groups the contours of in into streams (a fixed count, or 0 to find it)
// and takes their arrays; bad input to the grouping fails as kind.
bool groupInto(const streamInput& in, int streams, int F, int C, analysisArrays& a,
               failKind kind, failure& f) {
  // The caller chooses the kind because the same complaint means different things: groupArrays()
  // passes arrays given by the Python user, a bad value, while analyseSignal() passes what the
  // analysis itself produced, a runtime failure. Only std::invalid_argument is translated; other
  // exceptions travel on.
  streamOptions so;
  so.streams = streams;
  try {
    takeStreams(groupStreams(in, so), F, C, a);
  } catch (const std::invalid_argument& e) {
    f.set(kind, std::string("grouping the contours: ") + e.what());
    return false;
  }
  return true;
}

// The highest frequency a recording at sr holds: half its rate, or the
// bandwidth given (above 0) when that is lower.
double bandOf(double sr, double bandwidth) {
  frontOptions o;
  o.bandwidth = bandwidth;
  return recordingBand(sr, o);
}

bool analyseSignal(std::vector<double>& signal, int streams, const std::string& netDir, double bandHz,
                   analysisArrays& a, failure& f) {
  scaleSignal(signal);
  const std::string verdict =
      memoryVerdict(static_cast<std::int64_t>(signal.size()), analysisRate, readMemoryRoom());
  if (!verdict.empty()) {
    f.set(failKind::memory, verdict);
    return false;
  }
  analysisRun r;
  std::string err;
  if (!runAnalysis(signal, r, &err, netFolder(netDir), bandHz)) {
    f.set(err == "out of memory" ? failKind::memory
          : err.find("not a finite number") != std::string::npos ? failKind::value
                                                                  : failKind::runtime,
          err);
    return false;
  }
  std::vector<double>().swap(signal);
  const voicedMask& T = *r.TGroup;
  const int K = T.numContour, F = T.numFrame, C = T.numberChannel;
  a.K = K;
  a.F = F;
  a.C = C;
  const size_t KF = static_cast<size_t>(K) * F;
  a.lags.assign(KF, 0);
  a.f0.assign(KF, std::nan(""));
  a.soft.assign(KF * C, 0.0);
  a.masks.assign(KF * C, 0);
  streamInput in;
  in.lag.assign(K, std::vector<double>(F, 0.0));
  for (int n = 0; n < K; n++) {
    const pitchContour& P = T.Pitch[n];
    for (int fr = 0; fr < F; fr++) {
      const int lag = P.value[fr];
      const size_t at = static_cast<size_t>(n) * F + fr;
      a.lags[at] = lag;
      in.lag[n][fr] = lag;
      if (lag > 0) {
        a.f0[at] = analysisRate / static_cast<double>(lag);
        // A score of -1..1 is written as a soft value of 0..1.
        const std::vector<double>& score = P.mProb[fr].value;
        for (int c = 0; c < C; c++) a.soft[at * C + c] = score[c] / 2.0 + 0.5;
      }
      const std::vector<int>& row = r.masks[n][fr];
      if (!row.empty())
        for (int c = 0; c < C; c++) a.masks[at * C + c] = row[c] > 0;
    }
  }
  const size_t FC = static_cast<size_t>(F) * C;
  a.energy.resize(FC);
  a.cross.resize(FC);
  a.crossEnv.resize(FC);
  in.energy.assign(F, std::vector<double>(C, 0.0));
  for (int fr = 0; fr < F; fr++) {
    const acfFeature& u = T.corrLgm[fr];
    for (int c = 0; c < C; c++) {
      const size_t at = static_cast<size_t>(fr) * C + c;
      a.energy[at] = u.acf[c][0];
      a.cross[at] = u.cross[c];
      a.crossEnv[at] = u.crossEv[c];
      in.energy[fr][c] = u.acf[c][0];
    }
  }
  a.segments.assign(static_cast<size_t>(C) * F, 0);
  for (int c = 0; c < C; c++)
    for (int fr = 0; fr < F && fr < static_cast<int>(r.TSeg->seg[c].size()); fr++)
      a.segments[static_cast<size_t>(c) * F + fr] = r.TSeg->seg[c][fr];
  in.mask = plainMasks(r.masks);
  r = analysisRun();
  return groupInto(in, streams, F, C, a, failKind::runtime, f);
}

// Creates Python objects, so the GIL must be held. Each vector is moved into its array, which
// leaves a without data; the shapes must repeat the sizes the vectors were allocated with.
py::dict toDict(analysisArrays&& a) {
  const py::ssize_t K = a.K, F = a.F, C = a.C, S = a.S;
  py::dict d;
  d["pitch_lags"] = owning(std::move(a.lags), {K, F});
  d["f0_hz"] = owning(std::move(a.f0), {K, F});
  d["soft_masks"] = owning(std::move(a.soft), {K, F, C});
  d["masks"] = owning(std::move(a.masks), {K, F, C});
  d["stream_of_contour"] = owning(std::move(a.streamOf), {K});
  d["stream_masks"] = owning(std::move(a.streamMasks), {S, F, C});
  d["stream_pitch_lags"] = owning(std::move(a.streamLags), {S, F});
  d["segments"] = owning(std::move(a.segments), {C, F});
  d["energy"] = owning(std::move(a.energy), {F, C});
  d["cross"] = owning(std::move(a.cross), {F, C});
  d["cross_env"] = owning(std::move(a.crossEnv), {F, C});
  return d;
}

py::dict analyse(const py::array_t<double, py::array::c_style | py::array::forcecast>& x, double sr,
                 int streams, const std::string& netDir, double bandwidth) {
  failure f;
  audioInput in;
  if (!takeSignal(x, sr, in, f)) raise(f);
  analysisArrays a;
  bool ok = false;
  runInterruptibly([&] {
    try {
      std::vector<double> signal;
      ok = analysisInput(in, signal, f);
      in = audioInput();
      ok = ok && analyseSignal(signal, streams, netDir, bandOf(sr, bandwidth), a, f);
    } catch (const std::bad_alloc&) {
      f.set(failKind::memory, "out of memory");
      ok = false;
    }
  });
  if (!ok) raise(f);
  return toDict(std::move(a));
}

// ---- separate ----

// The streams' waveforms and the residual of in at its own rate, as
// velmor-separate writes them: each stream resynthesised through its mask (a
// unit held by several streams shared equally), resampled back to the input
// rate; the residual is the input less every stream.
bool separateWaveforms(const audioInput& in, int streams, const std::string& netDir, double bandwidth,
                       std::vector<float>& out, int& outputs, failure& f) {
  std::vector<double> signal;
  if (!analysisInput(in, signal, f)) return false;
  separationOptions so;
  so.streams = streams;
  so.netDir = netFolder(netDir);
  so.bandHz = bandOf(in.rate, bandwidth);
  separation sep;
  std::string err;
  const std::string verdict =
      memoryVerdict(static_cast<std::int64_t>(signal.size()), analysisRate, readMemoryRoom());
  if (!verdict.empty()) {
    f.set(failKind::memory, verdict);
    return false;
  }
  if (!separate(signal, so, sep, err)) {
    f.set(err == "out of memory" ? failKind::memory : failKind::runtime, err);
    return false;
  }
  const int S = sep.numStreams;
  const std::int64_t total = in.frames;
  outputs = S + 1;
  out.assign(static_cast<size_t>(outputs) * static_cast<size_t>(total), 0.0f);
  streamPieces(sep, signal, in.rate, total, false,
               [&](std::int64_t at, const std::vector<std::vector<float>>& up) {
                 for (int s = 0; s < S; s++)
                   std::copy(up[s].begin(), up[s].end(), out.begin() + s * total + at);
               });
  for (std::int64_t i = 0; i < total; i++) {
    double sum = 0;
    for (int s = 0; s < S; s++) sum += out[s * total + i];
    out[S * total + i] = static_cast<float>(in.sample(static_cast<size_t>(i)) - sum);
  }
  return true;
}

py::array_t<float> separateArray(const py::array_t<double, py::array::c_style | py::array::forcecast>& x,
                                 double sr, int streams, const std::string& netDir,
                                 double bandwidth) {
  failure f;
  audioInput in;
  if (!takeSignal(x, sr, in, f)) raise(f);
  std::vector<float> out;
  int outputs = 0;
  bool ok = false;
  runInterruptibly([&] {
    try {
      ok = separateWaveforms(in, streams, netDir, bandwidth, out, outputs, f);
    } catch (const std::bad_alloc&) {
      f.set(failKind::memory, "out of memory");
      ok = false;
    } catch (const analysisStopped&) {
      throw;
    } catch (const std::exception& e) {
      f.set(failKind::runtime, e.what());
      ok = false;
    }
  });
  if (!ok) raise(f);
  const py::ssize_t n = static_cast<py::ssize_t>(in.frames);
  return owning(std::move(out), {static_cast<py::ssize_t>(outputs), n});
}

// ---- grouping of contours read back from result files ----

py::tuple groupArrays(const py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>& lags,
                      const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& masks,
                      const py::array_t<double, py::array::c_style | py::array::forcecast>& energy,
                      int streams) {
  // The numbers of dimensions are tested first, because asking for the shape of an axis that is
  // not there raises pybind11's own index error.
  if (lags.ndim() != 2 || masks.ndim() != 3 || energy.ndim() != 2)
    throw py::value_error("lags must be contours x frames, masks contours x frames x channels, "
                          "energy frames x channels");
  // K is taken from lags, F and C from energy; the test below holds the remaining axes to them,
  // which keeps the flat indexing within the buffers.
  const int K = static_cast<int>(lags.shape(0)), F = static_cast<int>(energy.shape(0)),
            C = static_cast<int>(energy.shape(1));
  if (lags.shape(1) != F || masks.shape(0) != K || masks.shape(1) != F || masks.shape(2) != C)
    throw py::value_error("the shapes of lags, masks and energy do not agree");
  streamInput in;
  in.lag.assign(K, std::vector<double>(F));
  in.mask.assign(K, std::vector<std::vector<int>>(F, std::vector<int>(C)));
  in.energy.assign(F, std::vector<double>(C));
  const std::int32_t* l = lags.data();
  const std::uint8_t* m = masks.data();
  const double* e = energy.data();
  for (int n = 0; n < K; n++)
    for (int fr = 0; fr < F; fr++) {
      in.lag[n][fr] = l[static_cast<size_t>(n) * F + fr];
      for (int c = 0; c < C; c++) in.mask[n][fr][c] = m[(static_cast<size_t>(n) * F + fr) * C + c];
    }
  for (int fr = 0; fr < F; fr++)
    for (int c = 0; c < C; c++) in.energy[fr][c] = e[static_cast<size_t>(fr) * C + c];
  analysisArrays a;
  failure f;
  {
    py::gil_scoped_release nogil;
    // The returned bool can be dropped: groupInto() sets f whenever it returns false, and f.kind
    // is tested once the GIL is back.
    groupInto(in, streams, F, C, a, failKind::value, f);
  }
  if (f.kind != failKind::none) raise(f);
  const py::ssize_t S = a.S;
  return py::make_tuple(owning(std::move(a.streamOf), {static_cast<py::ssize_t>(K)}),
                        owning(std::move(a.streamMasks), {S, static_cast<py::ssize_t>(F),
                                                          static_cast<py::ssize_t>(C)}),
                        owning(std::move(a.streamLags), {S, static_cast<py::ssize_t>(F)}));
}

// ---- result files ----

// What each result file holds, as the program writes it.
const int resultChannels = 64;

// The pitch lags a contour can have: 0 (no pitch) or the range searched.
int minLag() { return featureConfig().gtP.sf / 400; }
int maxLag() { return featureConfig().gtP.sf / 70; }

enum class valueKind { soft, cross, energy };

// Whether a real value read or to be written is one the program writes; the
// bounds are those of the values as written with four decimals.
bool realFits(valueKind k, double v) {
  const double half = 0.5e-4;
  switch (k) {
    case valueKind::soft:
      return v > -half && v < 1 + half;
    case valueKind::cross:
      return v > -1 - half && v < 1 + half;
    case valueKind::energy:
      return std::isfinite(v) && v > -half;
  }
  return false;
}

const char* realWhat(valueKind k) {
  switch (k) {
    case valueKind::soft:
      return "a soft mask value (0 to 1)";
    case valueKind::cross:
      return "a cross-channel correlation (-1 to 1)";
    case valueKind::energy:
      return "a unit energy (a finite number, 0 or more)";
  }
  return "";
}

std::string lagWhat() {
  return "a pitch lag (0, or " + std::to_string(minLag()) + " to " + std::to_string(maxLag()) + ")";
}

// The shortest text that reads back as v ("1.5", "nan", "-inf").
std::string shown(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// -- reading --

// The lines of one result file, read with the GIL released.
class resultReader {
 public:
  explicit resultReader(std::string path) : name(std::move(path)) {}
  ~resultReader() {
    if (fp != nullptr) std::fclose(fp);
    std::free(buf);
  }
  resultReader(const resultReader&) = delete;
  resultReader& operator=(const resultReader&) = delete;

  bool open(failure& f) {
    fp = std::fopen(name.c_str(), "rb");
    if (fp == nullptr) {
      f.set(failKind::os, name, errno);
      return false;
    }
    struct stat st;
    if (::fstat(fileno(fp), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        f.set(failKind::os, name, EISDIR);
        return false;
      }
      bytes = static_cast<std::uint64_t>(st.st_size);
    }
    return true;
  }

  // The next line into the tokens list; false at the end of the file or on
  // a failure (f set).
  bool next(failure& f) {
    const ssize_t n = ::getline(&buf, &cap, fp);
    if (n < 0) {
      if (std::ferror(fp)) f.set(failKind::os, name, errno);
      return false;
    }
    lineNo++;
    size_t len = static_cast<size_t>(n);
    if (len == 0 || buf[len - 1] != '\n') {
      fail(f, "the line does not end with a line feed (the file is cut short)");
      return false;
    }
    tokens.clear();
    for (size_t i = 0; i < len;) {
      while (i < len && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\r' || buf[i] == '\n')) i++;
      const size_t start = i;
      while (i < len && buf[i] != ' ' && buf[i] != '\t' && buf[i] != '\r' && buf[i] != '\n') i++;
      if (i > start) tokens.push_back({buf + start, i - start});
    }
    return true;
  }

  // A failure at the current line.
  void fail(failure& f, const std::string& what) const {
    f.set(failKind::value,
          "result file " + printable(name) + ", line " + std::to_string(lineNo) + ": " + what);
  }
  void failToken(failure& f, size_t k, const std::string& what) const {
    std::string t(tokens[k].first, tokens[k].second < 40 ? tokens[k].second : 40);
    fail(f, "\"" + printable(t) + "\" is not " + what);
  }
  // The whole file.
  void failFile(failure& f, const std::string& what) const {
    f.set(failKind::value, "result file " + printable(name) + " " + what);
  }

  bool integer(size_t k, std::int64_t& v) const {
    const char* b = tokens[k].first;
    const char* e = b + tokens[k].second;
    const auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e;
  }
  bool real(size_t k, double& v) const {
    const char* b = tokens[k].first;
    const char* e = b + tokens[k].second;
    const auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e;
  }

  std::string name;
  std::uint64_t bytes = 0;
  long lineNo = 0;
  std::vector<std::pair<const char*, size_t>> tokens;

 private:
  std::FILE* fp = nullptr;
  char* buf = nullptr;
  size_t cap = 0;
};

// Every so many lines a reader looks at the stop flag.
const long linesPerCheck = 4096;

struct readArrays {
  int K = 0, F = 0;
  std::vector<std::int32_t> lags;    // K x F
  std::vector<double> soft;          // K x F x C
  std::vector<std::uint8_t> masks;   // K x F x C
  std::vector<double> cross, crossEnv, energy;  // F x C, empty when not read
};

bool expectCount(resultReader& r, size_t want, const char* what, failure& f) {
  if (r.tokens.size() == want) return true;
  r.fail(f, "the line holds " + std::to_string(r.tokens.size()) + " values, not the " +
                std::to_string(want) + " " + what);
  return false;
}

bool noMoreLines(resultReader& r, long lines, failure& f) {
  if (r.next(f)) {
    r.failFile(f, "holds more than the " + std::to_string(lines) + " lines expected");
    return false;
  }
  return f.kind == failKind::none;
}

bool endsEarly(resultReader& r, long lines, failure& f) {
  if (f.kind == failKind::none)
    r.failFile(f, "ends after " + std::to_string(r.lineNo) + " lines, not the " +
                      std::to_string(lines) + " expected");
  return false;
}

// A file of rows lines with C values each, too short to hold them when it
// has fewer bytes than the shortest such lines take ("0 " C times and a line
// feed), is refused before its arrays are made.
bool roomFor(resultReader& r, std::uint64_t rows, failure& f) {
  const std::uint64_t least = rows * (2 * resultChannels + 1);
  if (r.bytes >= least) return true;
  r.failFile(f, "holds " + std::to_string(r.bytes) + " bytes, fewer than its " +
                    std::to_string(rows) + " lines of " + std::to_string(resultChannels) +
                    " values take");
  return false;
}

bool readPitch(const std::string& path, readArrays& a, const std::atomic<bool>& stop,
               failure& f) {
  resultReader r(path);
  if (!r.open(f)) return false;
  if (!r.next(f)) {
    if (f.kind == failKind::none) r.failFile(f, "is empty; it begins with the line \"K F\"");
    return false;
  }
  std::int64_t K = 0, F = 0;
  if (r.tokens.size() != 2 || !r.integer(0, K) || !r.integer(1, F) || K < 0 || F < 0 ||
      K > INT32_MAX || F > INT32_MAX / resultChannels) {
    r.fail(f, "expected \"K F\", the counts of contours and frames");
    return false;
  }
  // Each value takes 2 bytes at least.
  if (static_cast<double>(K) * static_cast<double>(F) * 2 > static_cast<double>(r.bytes)) {
    r.failFile(f, "holds " + std::to_string(r.bytes) + " bytes, too few for the " +
                      std::to_string(K) + " x " + std::to_string(F) + " lags of its first line");
    return false;
  }
  a.K = static_cast<int>(K);
  a.F = static_cast<int>(F);
  a.lags.assign(static_cast<size_t>(K) * static_cast<size_t>(F), 0);
  const int lo = minLag(), hi = maxLag();
  for (int n = 0; n < a.K; n++) {
    if (!r.next(f)) return endsEarly(r, K + 1, f);
    if (!expectCount(r, static_cast<size_t>(F), "frames of the first line", f)) return false;
    for (int fr = 0; fr < a.F; fr++) {
      std::int64_t v;
      if (!r.integer(static_cast<size_t>(fr), v) || (v != 0 && (v < lo || v > hi))) {
        r.failToken(f, static_cast<size_t>(fr), lagWhat());
        return false;
      }
      a.lags[static_cast<size_t>(n) * a.F + fr] = static_cast<std::int32_t>(v);
    }
    if (n % linesPerCheck == 0 && stop.load()) throw analysisStopped();
  }
  return noMoreLines(r, K + 1, f);
}

// The soft masks: K x F lines, a frame with pitch holding C values 0..1, one
// without pitch C zeros.
bool readSoft(const std::string& path, readArrays& a, const std::atomic<bool>& stop,
              failure& f) {
  resultReader r(path);
  if (!r.open(f)) return false;
  const std::uint64_t rows = static_cast<std::uint64_t>(a.K) * a.F;
  if (!roomFor(r, rows, f)) return false;
  a.soft.assign(rows * resultChannels, 0.0);
  for (std::uint64_t row = 0; row < rows; row++) {
    if (!r.next(f)) return endsEarly(r, static_cast<long>(rows), f);
    if (!expectCount(r, resultChannels, "channels", f)) return false;
    double* out = &a.soft[row * resultChannels];
    const bool voiced = a.lags[row] > 0;
    for (int c = 0; c < resultChannels; c++) {
      double v;
      if (!r.real(static_cast<size_t>(c), v) || !realFits(valueKind::soft, v)) {
        r.failToken(f, static_cast<size_t>(c), realWhat(valueKind::soft));
        return false;
      }
      if (!voiced && v != 0) {
        r.fail(f, "contour " + std::to_string(row / a.F) + " has no pitch in frame " +
                      std::to_string(row % a.F) + ", but its soft mask holds \"" +
                      printable(std::string(r.tokens[c].first, r.tokens[c].second)) + "\"");
        return false;
      }
      out[c] = v;
    }
    if (row % linesPerCheck == 0 && stop.load()) throw analysisStopped();
  }
  return noMoreLines(r, static_cast<long>(rows), f);
}

// The final masks: K x F lines of C values 0 or 1.
bool readMasks(const std::string& path, readArrays& a, const std::atomic<bool>& stop,
               failure& f) {
  resultReader r(path);
  if (!r.open(f)) return false;
  const std::uint64_t rows = static_cast<std::uint64_t>(a.K) * a.F;
  if (!roomFor(r, rows, f)) return false;
  a.masks.assign(rows * resultChannels, 0);
  for (std::uint64_t row = 0; row < rows; row++) {
    if (!r.next(f)) return endsEarly(r, static_cast<long>(rows), f);
    if (!expectCount(r, resultChannels, "channels", f)) return false;
    std::uint8_t* out = &a.masks[row * resultChannels];
    for (int c = 0; c < resultChannels; c++) {
      const auto& t = r.tokens[c];
      if (t.second != 1 || (t.first[0] != '0' && t.first[0] != '1')) {
        r.failToken(f, static_cast<size_t>(c), "a mask value (0 or 1)");
        return false;
      }
      out[c] = t.first[0] == '1';
    }
    if (row % linesPerCheck == 0 && stop.load()) throw analysisStopped();
  }
  return noMoreLines(r, static_cast<long>(rows), f);
}

// A feature file: F lines of C values of kind k; the cross-channel
// correlations end each line with 0 (the top channel has none above it).
bool readFeature(const std::string& path, valueKind k, int F, std::vector<double>& out,
                 const std::atomic<bool>& stop, failure& f) {
  resultReader r(path);
  if (!r.open(f)) return false;
  if (!roomFor(r, static_cast<std::uint64_t>(F), f)) return false;
  out.assign(static_cast<size_t>(F) * resultChannels, 0.0);
  for (int fr = 0; fr < F; fr++) {
    if (!r.next(f)) return endsEarly(r, F, f);
    if (!expectCount(r, resultChannels, "channels", f)) return false;
    for (int c = 0; c < resultChannels; c++) {
      double v;
      if (!r.real(static_cast<size_t>(c), v) || !realFits(k, v)) {
        r.failToken(f, static_cast<size_t>(c), realWhat(k));
        return false;
      }
      if (k == valueKind::cross && c == resultChannels - 1 && v != 0) {
        r.failToken(f, static_cast<size_t>(c),
                    "0, the value of the top channel, which has no channel above it");
        return false;
      }
      out[static_cast<size_t>(fr) * resultChannels + c] = v;
    }
    if (fr % linesPerCheck == 0 && stop.load()) throw analysisStopped();
  }
  return noMoreLines(r, F, f);
}

py::dict readResults(const std::string& pitch, const std::string& simul, const std::string& simulT,
                     const std::string& cross, const std::string& evCross, const std::string& eng) {
  readArrays a;
  failure f;
  bool ok = false;
  // The stop flag of the reading is that of runInterruptibly, reached through
  // a loop of its own: a reader throws analysisStopped when it is set.
  runInterruptibly([&] {
    std::atomic<bool> never{false};
    const std::atomic<bool>& stop = currentStopFlag() ? *currentStopFlag() : never;
    try {
      ok = readPitch(pitch, a, stop, f) && readSoft(simul, a, stop, f) &&
           readMasks(simulT, a, stop, f) &&
           (cross.empty() || readFeature(cross, valueKind::cross, a.F, a.cross, stop, f)) &&
           (evCross.empty() || readFeature(evCross, valueKind::cross, a.F, a.crossEnv, stop, f)) &&
           (eng.empty() || readFeature(eng, valueKind::energy, a.F, a.energy, stop, f));
    } catch (const std::bad_alloc&) {
      f.set(failKind::memory, "out of memory");
      ok = false;
    }
  });
  if (!ok) raise(f);
  const py::ssize_t K = a.K, F = a.F, C = resultChannels;
  py::dict d;
  d["pitch_lags"] = owning(std::move(a.lags), {K, F});
  d["soft_masks"] = owning(std::move(a.soft), {K, F, C});
  d["masks"] = owning(std::move(a.masks), {K, F, C});
  d["cross"] = cross.empty() ? py::object(py::none()) : py::object(owning(std::move(a.cross), {F, C}));
  d["cross_env"] =
      evCross.empty() ? py::object(py::none()) : py::object(owning(std::move(a.crossEnv), {F, C}));
  d["energy"] = eng.empty() ? py::object(py::none()) : py::object(owning(std::move(a.energy), {F, C}));
  return d;
}

// -- writing --

typedef py::array_t<double, py::array::c_style | py::array::forcecast> realArray;

// The first value of a (n values) that does not fit kind k, as the line that
// names it ("soft_masks[3, 17, 5] is nan, not ..."); "" when all fit. Only
// the rows for which use(row) holds are looked at (row: index / rowLength).
std::string unfit(const double* a, size_t n, const std::vector<py::ssize_t>& shape, valueKind k,
                  const char* name, const std::function<bool(size_t)>& use = nullptr) {
  const size_t rowLength = static_cast<size_t>(shape.back());
  for (size_t i = 0; i < n; i++) {
    if (realFits(k, a[i]) && std::isfinite(a[i])) continue;
    if (use && std::isfinite(a[i]) && !use(i / rowLength)) continue;
    std::string at;
    size_t rest = i;
    std::vector<size_t> index(shape.size());
    for (size_t d = shape.size(); d-- > 0;) {
      index[d] = rest % static_cast<size_t>(shape[d]);
      rest /= static_cast<size_t>(shape[d]);
    }
    for (size_t d = 0; d < index.size(); d++) at += (d ? ", " : "") + std::to_string(index[d]);
    return std::string(name) + "[" + at + "] is " + shown(a[i]) + ", not " + realWhat(k);
  }
  return "";
}

// Writes the result files of one run as the program writes them: every file
// into a temporary of its folder, all of them completed, and only then each
// renamed over its final name, so that a failure before the renaming (a full
// disk, a folder that cannot be written) leaves every earlier file as it was.
// Every value is checked first: nothing is written for a value the program
// never writes. names: the base name, then the cross, envelope cross and
// energy base names ("" for a file not written).
void writeResults(const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& lags,
                  const realArray& soft,
                  const py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>& masks,
                  const py::object& crossObj, const py::object& evCrossObj,
                  const py::object& energyObj, const std::string& base, const std::string& crossName,
                  const std::string& evCrossName, const std::string& engName) {
  const py::ssize_t C = resultChannels;
  if (lags.ndim() != 2) throw py::value_error("pitch_lags must be contours x frames");
  const py::ssize_t K = lags.shape(0), F = lags.shape(1);
  if (soft.ndim() != 3 || soft.shape(0) != K || soft.shape(1) != F || soft.shape(2) != C)
    throw py::value_error("soft_masks must be contours x frames x 64, as pitch_lags is contours x "
                          "frames");
  if (masks.ndim() != 3 || masks.shape(0) != K || masks.shape(1) != F || masks.shape(2) != C)
    throw py::value_error("masks must be contours x frames x 64, as pitch_lags is contours x frames");
  struct featureFile {
    const char* array;
    std::string name;
    const py::object* values;
    valueKind kind;
    realArray data;
  };
  std::vector<featureFile> features;
  const std::pair<const char*, const py::object*> arrays[3] = {
      {"cross", &crossObj}, {"cross_env", &evCrossObj}, {"energy", &energyObj}};
  const std::string featureNames[3] = {crossName, evCrossName, engName};
  for (int k = 0; k < 3; k++) {
    if (featureNames[k].empty()) continue;
    if (arrays[k].second->is_none())
      throw py::value_error("the result holds no " + std::string(arrays[k].first) + " array for " +
                            featureNames[k] + ".64");
    featureFile ff{arrays[k].first, featureNames[k] + ".64", arrays[k].second,
                   k < 2 ? valueKind::cross : valueKind::energy, realArray::ensure(*arrays[k].second)};
    if (!ff.data || ff.data.ndim() != 2 || ff.data.shape(0) != F || ff.data.shape(1) != C)
      throw py::value_error(std::string(ff.array) + " must be frames x 64, with the frames of "
                            "pitch_lags");
    features.push_back(std::move(ff));
  }

  const std::int64_t* L = lags.data();
  const int lo = minLag(), hi = maxLag();
  for (py::ssize_t i = 0; i < K * F; i++)
    if (L[i] != 0 && (L[i] < lo || L[i] > hi))
      throw py::value_error("pitch_lags[" + std::to_string(i / F) + ", " + std::to_string(i % F) +
                            "] is " + std::to_string(L[i]) + ", not " + lagWhat());
  // Soft values are written for frames with pitch only, but none may be
  // other than a number.
  std::string bad = unfit(soft.data(), static_cast<size_t>(K * F * C), {K, F, C}, valueKind::soft,
                          "soft_masks", [L](size_t row) { return L[row] > 0; });
  for (size_t k = 0; bad.empty() && k < features.size(); k++)
    bad = unfit(features[k].data.data(), static_cast<size_t>(F * C), {F, C}, features[k].kind,
                features[k].array);
  for (size_t k = 0; bad.empty() && k < features.size(); k++) {
    if (features[k].kind != valueKind::cross) continue;
    const double* x = features[k].data.data();
    for (py::ssize_t fr = 0; fr < F; fr++)
      if (x[fr * C + C - 1] != 0) {
        bad = std::string(features[k].array) + "[" + std::to_string(fr) + ", 63] is " +
              shown(x[fr * C + C - 1]) + ", not 0: the top channel has no channel above it";
        break;
      }
  }
  if (!bad.empty()) throw py::value_error(bad);

  std::vector<std::string> names = {base + ".64.pitch.dat", base + ".64.simul.dat",
                                    base + ".64.pitchT.dat", base + ".64.simulT.dat"};
  for (const featureFile& ff : features) names.push_back(ff.name);
  // Two names of one file, or a folder in the way of a name, would fail
  // part way through the renaming.
  std::vector<std::string> ids;
  for (size_t k = 0; k < names.size(); k++) {
    struct stat st;
    if (::stat(names[k].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      failure f;
      f.set(failKind::os, names[k], EISDIR);
      raise(f);
    }
    ids.push_back(fileIdentity(names[k]));
    for (size_t j = 0; j < k; j++)
      if (ids[j] == ids[k])
        throw py::value_error("result files " + printable(names[j]) + " and " +
                              printable(names[k]) + " are the same file");
  }

  const double* S = soft.data();
  const std::uint8_t* M = masks.data();
  failure f;
  runInterruptibly([&] {
    std::vector<std::unique_ptr<resultFile>> files;
    for (const std::string& n : names) files.emplace_back(new resultFile(n));
    auto failed = [&](resultFile& file) { f.set(failKind::os, file.name(), errno); };
    for (auto& file : files) {
      errno = 0;
      if (!file->open()) return failed(*file);
    }
    const std::string head = std::to_string(K) + " " + std::to_string(F) + "\n";
    std::string zeroLine(2 * static_cast<size_t>(C) + 1, ' ');
    zeroLine.back() = '\n';
    for (py::ssize_t c = 0; c < C; c++) zeroLine[2 * c] = '0';
    files[0]->text(head);
    files[2]->text(head);
    // Pieces of up to 128 frames of one contour, formatted on the worker
    // threads: the lags into both pitch files, the soft and final masks.
    const int perPiece = 128;
    const int perContour = F > 0 ? static_cast<int>((F + perPiece - 1) / perPiece) : 1;
    resultFile* masksFiles[4] = {files[0].get(), files[1].get(), files[2].get(), files[3].get()};
    resultFile::writePieces(masksFiles, 4, static_cast<int>(K) * perContour,
                            [&](int piece, resultFile::part* parts) {
                              const py::ssize_t n = piece / perContour;
                              const py::ssize_t f0 = static_cast<py::ssize_t>(piece % perContour) * perPiece;
                              const py::ssize_t f1 = std::min<py::ssize_t>(f0 + perPiece, F);
                              std::string line = zeroLine;
                              for (py::ssize_t fr = f0; fr < f1; fr++) {
                                const size_t row = static_cast<size_t>(n * F + fr);
                                const int lag = static_cast<int>(L[row]);
                                parts[0].integer(lag);
                                parts[2].integer(lag);
                                if (lag > 0) {
                                  for (py::ssize_t c = 0; c < C; c++) parts[1].real(S[row * C + c]);
                                  parts[1].text("\n", 1);
                                } else {
                                  parts[1].text(zeroLine);
                                }
                                for (py::ssize_t c = 0; c < C; c++)
                                  line[2 * c] = M[row * C + c] > 0 ? '1' : '0';
                                parts[3].text(line);
                              }
                              if (f1 == F) {
                                parts[0].text("\n", 1);
                                parts[2].text("\n", 1);
                              }
                            });
    for (size_t k = 0; k < features.size(); k++) {
      resultFile* one[1] = {files[4 + k].get()};
      const double* x = features[k].data.data();
      resultFile::writePieces(one, 1, static_cast<int>((F + perPiece - 1) / perPiece),
                              [&](int piece, resultFile::part* parts) {
                                const py::ssize_t f0 = static_cast<py::ssize_t>(piece) * perPiece;
                                const py::ssize_t f1 = std::min<py::ssize_t>(f0 + perPiece, F);
                                for (py::ssize_t fr = f0; fr < f1; fr++) {
                                  for (py::ssize_t c = 0; c < C; c++) parts[0].real(x[fr * C + c]);
                                  parts[0].text("\n", 1);
                                }
                              });
    }
    for (auto& file : files) {
      errno = 0;
      if (!file->finish()) return failed(*file);
    }
    for (auto& file : files) {
      errno = 0;
      if (!file->install()) return failed(*file);
    }
  });
  if (f.kind != failKind::none) raise(f);
}

// ---- one file through velmor-separate ----

py::dict processOne(const std::string& path, const std::string& outDir, int streams, bool pictures,
                    bool velmorFiles, double blockSeconds, const std::string& netDir, int channel,
                    double textRate, double bandwidth, bool report) {
  frontOptions o;
  o.outDir = outDir;
  o.streams = streams;
  o.pictures = pictures;
  o.report = report;
  o.velmorFiles = velmorFiles;
  o.blockSeconds = blockSeconds;
  o.netDir = netFolder(netDir);
  o.read.channel = channel;
  o.read.textRate = textRate;
  o.bandwidth = bandwidth;
  fileReport rep;
  runInterruptibly([&] { rep = processFile(path, o); });
  py::dict d;
  d["input"] = rep.input;
  d["folder"] = rep.folder;
  d["ok"] = rep.ok;
  d["error"] = rep.error;
  d["warnings"] = rep.warnings;
  d["duration"] = rep.duration;
  d["streams"] = rep.streams;
  d["contours"] = rep.contours;
  d["blocks"] = rep.blocks;
  d["snr_db"] = rep.snrDb;
  return d;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "The velmor analysis library and audio front end (use the package velmor).";
  m.attr("analysis_rate") = analysisRate;
  m.def("analyse", &analyse, py::arg("x"), py::arg("sr"), py::arg("streams"), py::arg("net_dir"),
        py::arg("bandwidth"),
        "Analyses the 1-D float64 signal x at sr samples per second; returns a dict of arrays.");
  m.def("separate", &separateArray, py::arg("x"), py::arg("sr"), py::arg("streams"),
        py::arg("net_dir"), py::arg("bandwidth"),
        "The streams' waveforms and the residual of x at its own rate, (streams + 1) x samples.");
  m.def("group_streams", &groupArrays, py::arg("lags"), py::arg("masks"), py::arg("energy"),
        py::arg("streams"),
        "Groups contours (lags K x F, final masks K x F x C, energy F x C) into streams; returns "
        "(stream_of_contour, stream_masks, stream_pitch_lags).");
  m.def("process_file", &processOne, py::arg("path"), py::arg("out_dir"), py::arg("streams"),
        py::arg("pictures"), py::arg("velmor_files"), py::arg("block_seconds"), py::arg("net_dir"),
        py::arg("channel"), py::arg("text_rate"), py::arg("bandwidth"), py::arg("report") = true,
        "Writes the velmor-separate outputs of one file; returns its report as a dict.");
  m.attr("lag_range") = py::make_tuple(minLag(), maxLag());
  m.def("read_results", &readResults, py::arg("pitch"), py::arg("simul"), py::arg("simul_t"),
        py::arg("cross"), py::arg("ev_cross"), py::arg("eng"),
        "Reads and checks one run's result files (\"\" for a feature file not read); returns a "
        "dict of arrays.");
  m.def("write_results", &writeResults, py::arg("lags"), py::arg("soft"), py::arg("masks"),
        py::arg("cross"), py::arg("cross_env"), py::arg("energy"), py::arg("base"),
        py::arg("cross_name"), py::arg("ev_cross_name"), py::arg("eng_name"),
        "Checks the arrays and writes the result files of one run, all or none of them.");
  m.def("_stop_after_loops", &stopAfterLoops, py::arg("loops"),
        "For tests: the next calls stop as Ctrl-C stops them, at the given parallel loop.");
  m.def("output_folder", &outputFolder, py::arg("path"), py::arg("out_dir"),
        "The folder velmor-separate writes the outputs of path into.");
  m.def("base_name", &baseName, py::arg("path"), "The name the outputs of path are called by.");
  m.def(
      "centre_frequencies", []() {
        std::vector<double> v = centreFrequencies();
        const py::ssize_t n = static_cast<py::ssize_t>(v.size());
        return owning(std::move(v), {n});
      },
      "The centre frequencies of the 64 channels in Hz.");
}
