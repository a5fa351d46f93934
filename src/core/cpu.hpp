// Which optional instruction sets the processor offers, for code that picks
// a faster path at run time while the build targets plain x86-64.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEMRA_HAVE_AVX2_PATH 1
#endif

namespace vemra {

inline bool cpu_has_avx2() {
#if defined(VEMRA_HAVE_AVX2_PATH)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace vemra
