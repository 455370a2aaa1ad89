// Monotonic clock for run and per-file timings.
#pragma once

#include <cstdint>

namespace kivor {

// Nanoseconds since an arbitrary fixed point; never goes backwards.
uint64_t clock_now_ns();
inline double seconds_between(uint64_t start_ns, uint64_t end_ns) {
  return static_cast<double>(end_ns) / 1e9 - static_cast<double>(start_ns) / 1e9;
}

// Logical processors this process may run on (at least 1).
int processor_count();

}  // namespace kivor
