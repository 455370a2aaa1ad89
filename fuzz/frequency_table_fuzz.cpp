// FrequencyTable parser: accepted tables sum to 4096 and survive a canonical
// rewrite; any bytes read as counts normalise to a valid table.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bitstream/rans.h"
#include "encoder/frequency_tables.h"

using namespace kivor;

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

static void check_table(const uint16_t* freq) {
  uint32_t sum = 0;
  for (int s = 0; s < 256; ++s) sum += freq[s];
  check(sum == 4096);
  uint8_t bytes[kMaxFrequencyTableBytes];
  const uint32_t n = write_frequency_table(freq, bytes);
  check(n >= 3 && n <= kMaxFrequencyTableBytes);
  ByteCursor again{bytes, bytes + n};
  uint16_t back[256];
  check(read_frequency_table(again, back) == kOk);
  check(again.cur == again.end);
  check(std::memcmp(back, freq, sizeof back) == 0);
  static uint32_t table[4096];
  build_rans_table(freq, 1, table);
  // Every slot names a symbol whose frequency and rank match its position.
  uint32_t cum = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    for (uint32_t k = 0; k < freq[s]; ++k) {
      const uint32_t e = table[cum + k];
      check((e & 4095) + 1 == freq[s] && ((e >> 12) & 4095) == k &&
            (e >> 24) == rans_symbol_byte(s, 1));
    }
    cum += freq[s];
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteCursor in{data, data + size};
  uint16_t freq[256];
  if (read_frequency_table(in, freq) == kOk) {
    check(in.cur > data && in.cur <= data + size);
    check_table(freq);
  } else {
    check(in.cur == data);
  }
  // The same bytes as counts (32-bit little-endian words).
  uint32_t counts[256] = {};
  for (size_t i = 0; i + 4 <= size && i / 4 < 256; i += 4) {
    counts[i / 4] = load_u32le(data + i);
    // Skew towards few large counts and many small ones.
    if (data[i] & 1) counts[i / 4] &= 0xFF;
  }
  normalize_counts(counts, freq);
  for (int s = 0; s < 256; ++s) check((counts[s] == 0) == (freq[s] == 0) || (s == 0 && freq[0] == 4096));
  check_table(freq);
  return 0;
}
