// Run-time CPU feature level, used to pick kernel tables once at start-up.
#pragma once

namespace kivor {

enum class CpuLevel { kScalar = 0, kAvx2 = 1 };

// The AVX2 twins (*_avx2.cpp) are built for x86 targets only; elsewhere (the
// WebAssembly build) the kernel tables never name them and stay scalar.
#if defined(__x86_64__) || defined(__i386__)
inline constexpr bool kHaveAvx2Kernels = true;
#else
inline constexpr bool kHaveAvx2Kernels = false;
#endif

// Kernels force inlining where a column's lanes must stay in registers.
// Instrumented builds (sanitizers, fuzzing) leave it to the compiler: forced,
// the decoder's kernel file alone takes many minutes and gigabytes to build.
#if defined(KV_INSTRUMENTED)
#define KV_FORCE_INLINE
#else
#define KV_FORCE_INLINE [[gnu::always_inline]]
#endif

// AVX2 (with BMI2 and OS support for the YMM state), else scalar.
CpuLevel detect_cpu_level();

}  // namespace kivor
