// Count normalisation, canonical FrequencyTable serialisation, EncodeTables.
#include "encoder/frequency_tables.h"

#include <bit>
#include <cassert>

namespace kivor {

void normalize_counts(const uint32_t counts[256], uint16_t freq[256]) {
  uint64_t total = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    total += counts[s];
    freq[s] = 0;
  }
  if (total == 0) {
    freq[0] = kRansScale;
    return;
  }
  // Symbols past the last counted one keep frequency 0 and take no part.
  uint32_t end = 256;
  while (counts[end - 1] == 0) --end;
  uint32_t f[256];
  uint64_t sum = 0;
  uint32_t m = 0;
  for (uint32_t s = 0; s < end; ++s) {
    f[s] = 0;
    if (counts[s] == 0) continue;
    uint64_t v = (static_cast<uint64_t>(counts[s]) * kRansScale + total / 2) / total;
    if (v == 0) v = 1;
    f[s] = static_cast<uint32_t>(v);
    sum += v;
    if (f[s] > f[m]) m = s;
  }
  if (f[m] + static_cast<uint64_t>(kRansScale) > sum) {
    // The largest frequency absorbs the whole difference, up or down.
    f[m] = static_cast<uint32_t>(f[m] + kRansScale - sum);
  } else {
    // Many symbols were raised to 1: shave the largest ones one unit at a time.
    for (uint64_t excess = sum - kRansScale; excess > 0; --excess) {
      uint32_t best = 256;
      for (uint32_t s = 0; s < end; ++s)
        if (f[s] >= 2 && (best == 256 || f[s] > f[best])) best = s;
      if (best == 256) break;
      --f[best];
    }
  }
  for (uint32_t s = 0; s < end; ++s) freq[s] = static_cast<uint16_t>(f[s]);
}

namespace {

struct BitWriter {
  uint8_t* out;
  uint32_t bytes = 0;
  uint32_t buffer = 0;
  uint32_t count = 0;

  void put(uint32_t value, uint32_t n) {
    buffer |= value << count;
    count += n;
    while (count >= 8) {
      out[bytes++] = static_cast<uint8_t>(buffer);
      buffer >>= 8;
      count -= 8;
    }
  }
  void flush() {
    if (count > 0) out[bytes++] = static_cast<uint8_t>(buffer);
    buffer = 0;
    count = 0;
  }
};

}  // namespace

uint32_t write_frequency_table(const uint16_t freq[256], uint8_t* out) {
  uint32_t last = 255;
  while (last > 0 && freq[last] == 0) --last;
  out[0] = static_cast<uint8_t>(last);
  BitWriter w{out + 1};
  for (uint32_t s = 0; s <= last; ++s) {
    const uint32_t f = freq[s];
    assert(f <= kRansScale);
    const uint32_t k = static_cast<uint32_t>(std::bit_width(f));
    w.put(k, 4);
    if (k >= 2) {
      w.put(f - (1u << (k - 1)), k - 1);
    } else if (k == 0) {
      // f(last) is non-zero, so a run never passes last.
      uint32_t r = 0;
      while (r < 15 && s + 1 + r <= last && freq[s + 1 + r] == 0) ++r;
      w.put(r, 4);
      s += r;
    }
  }
  w.flush();
  return 1 + w.bytes;
}

void build_encode_table(const uint16_t freq[256], uint32_t table[256]) {
  uint32_t cum = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    table[s] = make_encode_entry(cum, freq[s]);
    cum += freq[s];
  }
}

}  // namespace kivor
