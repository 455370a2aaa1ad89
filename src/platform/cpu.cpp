// CPU detection: the C library's record of the features it found while
// loading the program, or the compiler's cpuid wrappers where there is none.
#include "platform/cpu.h"

#include <cstddef>  // defines __GLIBC__ on glibc systems

#if defined(__x86_64__) && defined(__GLIBC__) && \
    (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#if defined(__clang__)
#define _Bool bool  // the header spells C's boolean, which clang's C++ does not take
#include <sys/platform/x86.h>
#undef _Bool
#else
#include <sys/platform/x86.h>
#endif
#define KV_CPU_FROM_LIBC 1
#endif

namespace kivor {

CpuLevel detect_cpu_level() {
#if defined(KV_CPU_FROM_LIBC)
  // The loader has already run cpuid and checked the OS's YMM support.
  // Asking again would cost a virtual machine one exit per cpuid, and the
  // compiler's wrapper runs a few dozen of them in a constructor of every
  // program that links it, whether it codes anything or not.
  if (CPU_FEATURE_ACTIVE(AVX2) && CPU_FEATURE_ACTIVE(BMI2)) return CpuLevel::kAvx2;
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return CpuLevel::kAvx2;
#endif
  return CpuLevel::kScalar;
}

}  // namespace kivor
