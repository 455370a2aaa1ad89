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

// AVX2 (with BMI2 and OS support for the YMM state), else scalar.
CpuLevel detect_cpu_level();

}  // namespace kivor
