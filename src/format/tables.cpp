// The shared lookup tables, built once per process before any coder reads them.
#include "format/tables.h"

#include <cmath>
#include <mutex>

namespace kivor {

float ProbabilityCost[4097];
float Log2Table[4097];
int32_t PrefixCount[256][8];
int32_t SetBitIndex[256][8];

static void build_tables_once() {
  for (int i = 1; i <= 4096; ++i) {
    ProbabilityCost[i] = static_cast<float>(std::log2(4096.0 / static_cast<double>(i)));
    Log2Table[i] = static_cast<float>(std::log2(static_cast<double>(i)));
  }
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
