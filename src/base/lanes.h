// lanes: vectors of doubles (GCC vector extensions) for loops that run
// several independent computations side by side, one per lane. Every lane
// sees exactly the multiplies and adds of its own computation, in the same
// order, so the results do not depend on the vector width. Four-lane code
// runs only where the processor has 256-bit double arithmetic (AVX), in
// functions compiled for it with __attribute__((target("avx"))); the build
// forbids fused multiply-adds, so those functions round exactly as the rest.
// Vector values are never passed to or returned from functions, which keeps
// the calling conventions of both kinds of code apart.
#ifndef VELMOR_LANES_H
#define VELMOR_LANES_H

#include <atomic>

namespace lanes {

typedef double two __attribute__((vector_size(16)));
typedef double four __attribute__((vector_size(32)));

// The widest the processor allows: 4 with AVX, else 2.
inline int widest() {
  static const int w = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") ? 4 : 2;
  }();
  return w;
}

inline std::atomic<int>& widthSetting() {
  static std::atomic<int> w{widest()};
  return w;
}

// Lanes per vector for the loops that follow: 4 where the processor allows,
// else 2.
inline int width() { return widthSetting().load(std::memory_order_relaxed); }

// Limits the loops to two lanes (n = 2) or lets them use the widest the
// processor allows (any other n); tests and benchmarks compare the two.
inline void setWidth(int n) {
  widthSetting().store(n != 2 ? widest() : 2);
}

// Whether the processor has 512-bit double arithmetic (AVX-512F), which a
// few of the four-lane loops use to run two of their four-lane steps in one
// register; each lane still sees the same multiplies and adds in the same
// order, so the results are those of the four-lane code.
inline bool widest512() {
  static const bool w = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return w;
}

inline std::atomic<bool>& use512Setting() {
  static std::atomic<bool> w{widest512()};
  return w;
}

// True when the four-lane loops may use 512-bit registers: the processor
// has them and the width is 4.
inline bool use512() { return width() == 4 && use512Setting().load(std::memory_order_relaxed); }

// Lets the four-lane loops use 512-bit registers where the processor has
// them (on = true, the default) or keeps them to 256 bits; tests and
// benchmarks compare the two.
inline void setUse512(bool on) { use512Setting().store(on && widest512()); }

}  // namespace lanes

#endif  // VELMOR_LANES_H
