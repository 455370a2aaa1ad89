// Run-time CPU feature level, used to pick kernel tables once at start-up.
#pragma once

namespace kivor {

enum class CpuLevel { kScalar = 0, kAvx2 = 1 };

// AVX2 (with BMI2 and OS support for the YMM state), else scalar.
CpuLevel detect_cpu_level();

}  // namespace kivor
