// The shared lookup tables, built once per process before any coder reads them.
#include "format/tables.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace kivor {

float ProbabilityCost[4097];
float Log2Table[4097];
int32_t PrefixCount[256][8];
int32_t SetBitIndex[256][8];

#if defined(__GNUC__) && !defined(__clang__)
// GCC evaluates log2 while compiling, correctly rounded; for every entry
// that is also the C library's result (format_tests compares the two), and
// 8192 calls of it were a tenth of a millisecond of every run.
struct Log2Tables {
  float cost[4097];
  float log2[4097];
};

static constexpr Log2Tables compile_log2_tables() {
  Log2Tables t{};
  for (int i = 1; i <= 4096; ++i) {
    t.cost[i] = static_cast<float>(__builtin_log2(4096.0 / static_cast<double>(i)));
    t.log2[i] = static_cast<float>(__builtin_log2(static_cast<double>(i)));
  }
  return t;
}

static constexpr Log2Tables kLog2Tables = compile_log2_tables();
#endif

static void build_tables_once() {
#if defined(__GNUC__) && !defined(__clang__)
  std::memcpy(ProbabilityCost, kLog2Tables.cost, sizeof ProbabilityCost);
  std::memcpy(Log2Table, kLog2Tables.log2, sizeof Log2Table);
#else
  for (int i = 1; i <= 4096; ++i) {
    ProbabilityCost[i] = static_cast<float>(std::log2(4096.0 / static_cast<double>(i)));
    Log2Table[i] = static_cast<float>(std::log2(static_cast<double>(i)));
  }
#endif
  for (int a = 0; a < 256; ++a) {
    int count = 0;
    for (int k = 0; k < 8; ++k) {
      PrefixCount[a][k] = count;
      if (a & (1 << k)) ++count;
    }
    const int pop = count;
    int col = 8 - pop;
    for (int k = 0; k < 8; ++k) SetBitIndex[a][k] = 0;
    for (int k = 0; k < 8; ++k)
      if (a & (1 << k)) SetBitIndex[a][col++] = k;
  }
}

void build_lookup_tables() {
  static std::once_flag once;
  std::call_once(once, build_tables_once);
}

}  // namespace kivor
