// CLOCK_MONOTONIC and the scheduler's affinity mask.
#include "platform/clock.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

namespace kivor {

uint64_t clock_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int processor_count() {
#if defined(__linux__)  // the WebAssembly build has no affinity mask
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace kivor
