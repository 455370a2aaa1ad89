// Lookup tables shared by every coder: bit costs of 12-bit probabilities and
// log2 for the encoder, bit positions within a byte for packing and unpacking
// rANS words. Read-only once built.
#pragma once

#include <cstdint>

namespace kivor {

// ProbabilityCost and Log2Table are indexed 1..4096 (entry 0 unused); the
// two byte tables are [256][8].
extern float ProbabilityCost[4097];
extern float Log2Table[4097];
extern int32_t PrefixCount[256][8];
extern int32_t SetBitIndex[256][8];

// Builds all four once per process; safe to call from several threads.
void build_lookup_tables();

}  // namespace kivor
