// CPU detection through the compiler's cpuid wrappers.
#include "platform/cpu.h"

namespace kivor {

CpuLevel detect_cpu_level() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2")) return CpuLevel::kAvx2;
#endif
  return CpuLevel::kScalar;
}

}  // namespace kivor
