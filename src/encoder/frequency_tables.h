// Encoder side of FrequencyTables: count normalisation to 12-bit
// frequencies, the canonical serialisation, and EncodeTables.
#pragma once

#include <cstdint>

#include "bitstream/rans.h"

namespace kivor {

// 256 counts -> 256 frequencies summing to 4096, every counted symbol at
// least 1. No counts at all gives symbol 0 the whole 4096.
void normalize_counts(const uint32_t counts[256], uint16_t freq[256]);

// Writes the canonical form (longest zero runs, bits packed from the low end
// of each byte) at out, which must hold kMaxFrequencyTableBytes; returns the
// byte count. `freq` must sum to 4096.
uint32_t write_frequency_table(const uint16_t freq[256], uint8_t* out);

// EncodeTable: entry s = (cum(s) << 16) | f(s), 256 entries (1 KiB).
void build_encode_table(const uint16_t freq[256], uint32_t table[256]);

}  // namespace kivor
