// velmor._core: the analysis library and the audio front end for Python.
// Arrays come in as numpy arrays and go out as numpy arrays that own the C++
// buffers they were computed into (no element is copied through Python).
// Every long call releases the GIL, so recordings can be analysed from several
// Python threads at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "audioFile.h"
#include "frontEnd.h"
#include "resynthesis.h"
#include "runLimits.h"
#include "separation.h"
#include "stream.h"
#include "velmor.h"

namespace py = pybind11;

namespace {

// The kind of Python exception a failure raises.
enum class failKind { none, value, memory, runtime };

// Carries an error out of code that runs without the GIL, where no Python exception may be made;
// raise() turns it into one once the GIL is held again. kind stays none until set() is called, and
// a later set() replaces the earlier kind and text.
struct failure {
  failKind kind = failKind::none;
  std::string message;
  void set(failKind k, std::string m) {
    kind = k;
    message = std::move(m);
  }
};

// Needs the GIL, because it touches Python's error state. MemoryError is set through the C API and
// then carried through C++ as error_already_set; the std::runtime_error of the default case
// reaches Python as RuntimeError.
[[noreturn]] void raise(const failure& f) {
  switch (f.kind) {
    case failKind::value:
      throw py::value_error(f.message);
    case failKind::memory:
      PyErr_SetString(PyExc_MemoryError, f.message.c_str());
      throw py::error_already_set();
    default:
      throw std::runtime_error(f.message);
  }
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

// Uses signal up: it is scaled in place and its memory released once the analysis has run. One
// pass over the contours then fills both the arrays for Python and the input of the grouping.
bool analyseSignal(std::vector<double>& signal, int streams, const std::string& netDir,
                   analysisArrays& a, failure& f) {
  scaleSignal(signal);
  // An empty verdict means that the run may go ahead. It is asked for before runAnalysis(), so
  // that a signal too long for the memory is refused instead of failing midway. The length is that
  // of the 20-kHz signal, hence analysisRate and not the input's rate.
  const std::string verdict =
      memoryVerdict(static_cast<std::int64_t>(signal.size()), analysisRate, readMemoryRoom());
  if (!verdict.empty()) {
    f.set(failKind::memory, verdict);
    return false;
  }
  analysisRun r;
  std::string err;
  if (!runAnalysis(signal, r, &err, netFolder(netDir))) {
    // The analysis reports failure as text alone, so the exception is picked from the wording: the
    // exact string "out of memory", the phrase about a finite number anywhere in it, or else
    // RuntimeError. Rewording those messages changes what Python callers catch.
    f.set(err == "out of memory" ? failKind::memory
          : err.find("not a finite number") != std::string::npos ? failKind::value
                                                                  : failKind::runtime,
          err);
    return false;
  }
  // Swapping with an empty temporary gives the memory back at once; clear() would keep the
  // capacity while the result arrays are being filled.
  std::vector<double>().swap(signal);
  // T refers into r, so it may be used only until r is reset near the end.
  const voicedMask& T = *r.TGroup;
  const int K = T.numContour, F = T.numFrame, C = T.numberChannel;
  a.K = K;
  a.F = F;
  a.C = C;
  const size_t KF = static_cast<size_t>(K) * F;
  a.lags.assign(KF, 0);
  // These defaults are the result for frames without a pitch: lag 0, f0 NaN and soft value 0. The
  // loop below overwrites only what it finds.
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
        // The lag counts samples at 20 kHz, so a lag of 150 gives 133.33 Hz. Without the cast both
        // operands would be integers and the result 133.
        a.f0[at] = analysisRate / static_cast<double>(lag);
        // A score of -1..1 is written as a soft value of 0..1.
        const std::vector<double>& score = P.mProb[fr].value;
        // A score of 0 becomes 0.5, which keeps it apart from the 0 of a frame without a pitch.
        for (int c = 0; c < C; c++) a.soft[at * C + c] = score[c] / 2.0 + 0.5;
      }
      // Read outside the lag test, so the mask is copied whatever the lag is; an empty row leaves
      // zeros.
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
      // An autocorrelation at lag 0 is the energy of the unit. The grouping gets the same value
      // below.
      a.energy[at] = u.acf[c][0];
      a.cross[at] = u.cross[c];
      a.crossEnv[at] = u.crossEv[c];
      in.energy[fr][c] = u.acf[c][0];
    }
  }
  a.segments.assign(static_cast<size_t>(C) * F, 0);
  // A segment row with fewer than F frames leaves 0 in the rest.
  for (int c = 0; c < C; c++)
    for (int fr = 0; fr < F && fr < static_cast<int>(r.TSeg->seg[c].size()); fr++)
      a.segments[static_cast<size_t>(c) * F + fr] = r.TSeg->seg[c][fr];
  // Has to come before the reset of r, whose masks it reads.
  in.mask = plainMasks(r.masks);
  // Frees the analysis before the grouping takes memory of its own. T and all references into it
  // dangle from here on, while K, F and C are copies and stay usable.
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

// Runs in three stages: copy the samples with the GIL, compute without it, then raise or build the
// dict with it again.
py::dict analyse(const py::array_t<double, py::array::c_style | py::array::forcecast>& x, double sr,
                 int streams, const std::string& netDir) {
  failure f;
  audioInput in;
  if (!takeSignal(x, sr, in, f)) raise(f);
  analysisArrays a;
  bool ok = false;
  {
    // No Python object may be touched in this block. The GIL returns when nogil is destroyed, also
    // if an exception leaves the block, so raise() and toDict() below can rely on it.
    py::gil_scoped_release nogil;
    try {
      std::vector<double> signal;
      // signal is a separate 20-kHz copy, so in can be emptied right after this to lower the peak
      // of memory.
      ok = analysisInput(in, signal, f);
      in = audioInput();
      // The analysis is skipped if the input was refused, and f keeps that first reason.
      ok = ok && analyseSignal(signal, streams, netDir, a, f);
    } catch (const std::bad_alloc&) {
      f.set(failKind::memory, "out of memory");
      ok = false;
    }
  }
  if (!ok) raise(f);
  return toDict(std::move(a));
}

// ---- separate ----

// The streams' waveforms and the residual of in at its own rate, as
// velmor-separate writes them: each stream resynthesised through its mask (a
// unit held by several streams shared equally), resampled back to the input
// rate; the residual is the input less every stream.
bool separateWaveforms(const audioInput& in, int streams, const std::string& netDir,
                       std::vector<float>& out, int& outputs, failure& f) {
  std::vector<double> signal;
  if (!analysisInput(in, signal, f)) return false;
  separationOptions so;
  so.streams = streams;
  so.netDir = netFolder(netDir);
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
  // One row more than there are streams; the last one, row S, is the residual.
  outputs = S + 1;
  out.assign(static_cast<size_t>(outputs) * static_cast<size_t>(total), 0.0f);
  // The callback gets a stretch of every stream at the input rate, with the number of its first
  // sample in at. Rows are total samples long: with total = 48000, a stretch of stream 1 from
  // sample 1000 is stored from element 49000. Samples that no stretch covers stay 0.
  streamPieces(sep, signal, in.rate, total, false,
               [&](std::int64_t at, const std::vector<std::vector<float>>& up) {
                 for (int s = 0; s < S; s++)
                   std::copy(up[s].begin(), up[s].end(), out.begin() + s * total + at);
               });
  // Comes after all stretches are stored, because it sums the finished rows. The sum is kept in
  // double and rounded once, so the rows of a column add up to the input sample within float
  // rounding.
  for (std::int64_t i = 0; i < total; i++) {
    double sum = 0;
    for (int s = 0; s < S; s++) sum += out[s * total + i];
    out[S * total + i] = static_cast<float>(in.sample(static_cast<size_t>(i)) - sum);
  }
  return true;
}

// Unlike analyse(), keeps in alive throughout: the residual is computed from it, and its frame
// count is the length of the rows.
py::array_t<float> separateArray(const py::array_t<double, py::array::c_style | py::array::forcecast>& x,
                                 double sr, int streams, const std::string& netDir) {
  failure f;
  audioInput in;
  if (!takeSignal(x, sr, in, f)) raise(f);
  std::vector<float> out;
  int outputs = 0;
  bool ok = false;
  {
    py::gil_scoped_release nogil;
    try {
      ok = separateWaveforms(in, streams, netDir, out, outputs, f);
    } catch (const std::bad_alloc&) {
      // This handler must stand before the next one, since std::bad_alloc is itself a
      // std::exception and would otherwise become RuntimeError.
      f.set(failKind::memory, "out of memory");
      ok = false;
    } catch (const std::exception& e) {
      f.set(failKind::runtime, e.what());
      ok = false;
    }
  }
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

// ---- one file through velmor-separate ----

py::dict processOne(const std::string& path, const std::string& outDir, int streams, bool pictures,
                    bool velmorFiles, double blockSeconds, const std::string& netDir, int channel,
                    double textRate) {
  // A failure that processFile() reports is not raised: it comes back as ok and error in the dict,
  // so a caller going through many files can carry on.
  frontOptions o;
  o.outDir = outDir;
  o.streams = streams;
  o.pictures = pictures;
  o.velmorFiles = velmorFiles;
  o.blockSeconds = blockSeconds;
  o.netDir = netFolder(netDir);
  o.read.channel = channel;
  o.read.textRate = textRate;
  fileReport rep;
  {
    // The paths are C++ strings by now, so nothing of Python is read while the GIL is released.
    py::gil_scoped_release nogil;
    rep = processFile(path, o);
  }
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

// The name _core must match the extension file's, because Python looks up the module's init
// function by it.
PYBIND11_MODULE(_core, m) {
  m.doc() = "The velmor analysis library and audio front end (use the package velmor).";
  m.attr("analysis_rate") = analysisRate;
  // The py::arg names are part of the interface, as Python code may pass them as keywords. No
  // defaults are given, so every argument is required.
  m.def("analyse", &analyse, py::arg("x"), py::arg("sr"), py::arg("streams"), py::arg("net_dir"),
        "Analyses the 1-D float64 signal x at sr samples per second; returns a dict of arrays.");
  m.def("separate", &separateArray, py::arg("x"), py::arg("sr"), py::arg("streams"),
        py::arg("net_dir"),
        "The streams' waveforms and the residual of x at its own rate, (streams + 1) x samples.");
  m.def("group_streams", &groupArrays, py::arg("lags"), py::arg("masks"), py::arg("energy"),
        py::arg("streams"),
        "Groups contours (lags K x F, final masks K x F x C, energy F x C) into streams; returns "
        "(stream_of_contour, stream_masks, stream_pitch_lags).");
  m.def("process_file", &processOne, py::arg("path"), py::arg("out_dir"), py::arg("streams"),
        py::arg("pictures"), py::arg("velmor_files"), py::arg("block_seconds"), py::arg("net_dir"),
        py::arg("channel"), py::arg("text_rate"),
        "Writes the velmor-separate outputs of one file; returns its report as a dict.");
  m.def("output_folder", &outputFolder, py::arg("path"), py::arg("out_dir"),
        "The folder velmor-separate writes the outputs of path into.");
  m.def("base_name", &baseName, py::arg("path"), "The name the outputs of path are called by.");
  m.def(
      "centre_frequencies", []() {
        // A copy, because owning() takes its vector's buffer away and the cached list must stay
        // whole for later calls.
        std::vector<double> v = centreFrequencies();
        const py::ssize_t n = static_cast<py::ssize_t>(v.size());
        return owning(std::move(v), {n});
      },
      "The centre frequencies of the 64 channels in Hz.");
}
