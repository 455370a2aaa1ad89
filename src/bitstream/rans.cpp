// Interleaved rANS: table parsing and building, the RansSection reader and
// writer, and the scalar half steps that define the vector kernels.
#include "bitstream/rans.h"

#include <cassert>
#include <cstring>

namespace kivor {

namespace {

// Little-endian bit reader that fetches a byte only when a field needs more
// bits than it holds, so a table ends at the byte after the last one fetched.
struct TableBits {
  ByteCursor* in;
  uint32_t buffer = 0;
  uint32_t count = 0;

  // Bits fill each byte from the low end. A call leaves fewer than 8 bits behind, so with fields
  // of at most 12 bits the 32-bit buffer cannot overflow.
  [[nodiscard]] int get(uint32_t n, uint32_t* out) {
    while (count < n) {
      uint8_t b = 0;
      if (take_u8(*in, &b) != kOk) return kFail;
      buffer |= static_cast<uint32_t>(b) << count;
      count += 8;
    }
    *out = buffer & ((1u << n) - 1);
    buffer >>= n;
    count -= n;
    return kOk;
  }
};

}  // namespace

int read_frequency_table(ByteCursor& in, uint16_t freq[256]) {
  // All reads go through this copy, and frequencies collect in f, so every early return leaves the
  // caller's cursor and array as they were.
  ByteCursor local = in;
  uint8_t last = 0;
  if (take_u8(local, &last) != kOk) return kFail;
  uint16_t f[256] = {};
  TableBits bits{&local};
  uint32_t sum = 0;
  for (uint32_t s = 0;; ++s) {
    uint32_t k = 0;
    if (bits.get(4, &k) != kOk) return kFail;
    // Class k covers frequencies 2^(k-1) to 2^k - 1, so 13 is the first class that can hold 4096,
    // a symbol owning the whole table.
    if (k > 13) return kFail;
    if (k == 0) {
      uint32_t r = 0;
      if (bits.get(4, &r) != kOk) return kFail;
      // A zero run covers 1 + r symbols. s lands on the run's last one and the loop's increment
      // steps past it: r = 3 at s = 10 leaves 10 to 13 at zero and goes on at 14. A run past last
      // must fail here, because s would miss the equality test that ends the loop and index beyond
      // f.
      s += r;
      if (s > last) return kFail;
    } else if (k == 1) {
      f[s] = 1;
    } else {
      uint32_t v = 0;
      if (bits.get(k - 1, &v) != kOk) return kFail;
      // The leading one bit is implied: k = 5 with v = 3 gives 16 + 3 = 19.
      f[s] = static_cast<uint16_t>((1u << (k - 1)) + v);
    }
    sum += f[s];
    if (s == last) break;
  }
  if (sum != kRansScale) return kFail;
  std::memcpy(freq, f, sizeof f);
  in = local;
  return kOk;
}

void build_rans_table(const uint16_t freq[256], uint32_t bytes_per_sample, uint32_t* table) {
  uint32_t cum = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    const uint32_t f = freq[s];
    if (f == 0) continue;
    assert(cum + f <= kRansScale);
    // f - 1 is stored because f may be 4096, which does not fit in 12 bits.
    const uint32_t base = (rans_symbol_byte(s, bytes_per_sample) << 24) | (f - 1);
    // The rank k is the slot minus cum, so the decoder never needs cum: frequency 3 at cum 10
    // fills slots 10 to 12 with ranks 0 to 2.
    for (uint32_t k = 0; k < f; ++k) table[cum + k] = base | (k << 12);
    cum += f;
  }
}

void build_certainty_table(uint32_t* table) {
  // With f = 4096 and rank j, the decode step computes 4096 * (x >> 12) + (x & 4095), which is x
  // again.
  for (uint32_t j = 0; j < kRansTableEntries; ++j) table[j] = (j << 12) | 4095;
}

int read_rans_section(ByteCursor& in, uint32_t blocks, RansDecoder* out) {
  if (blocks == 0 || blocks > kMaxStateBlocks) return kFail;
  // Per block: 16 states and 2 stream lengths, 4 bytes each.
  if (remaining(in) < 72ull * blocks) return kFail;
  ByteCursor c = in;
  const uint8_t* p = nullptr;
  if (take(c, 64ull * blocks, &p) != kOk) return kFail;
  RansDecoder d;
  d.blocks = blocks;
  for (uint32_t i = 0; i < 16 * blocks; ++i) {
    const uint32_t x = load_u32le(p + 4ull * i);
    // A state of at least 2^15 has x >> 12 of at least 8, so a decode step leaves at least 8 and a
    // single word lifts it back over the lower bound.
    if (x < kRansLower || x >= kRansUpper) return kFail;
    d.state[i] = x;
  }
  const uint32_t streams = 2 * blocks;
  uint32_t lengths[kMaxRansStreams] = {};
  for (uint32_t k = 0; k < streams; ++k)
    if (take_u32le(c, &lengths[k]) != kOk) return kFail;
  // Each stream must fit in what the streams before it left, so no sum can wrap.
  uint64_t left = remaining(c);
  for (uint32_t k = 0; k < streams; ++k) {
    if (lengths[k] > left / 2) return kFail;
    left -= 2ull * lengths[k];
  }
  if (left != 0) return kFail;
  const uint8_t* base = c.cur;
  for (uint32_t k = 0; k < streams; ++k) {
    // The streams point into the input bytes, which must outlive the decoder.
    d.streams[k].words = base;
    d.streams[k].pos = 0;
    d.streams[k].length = lengths[k];
    base += 2ull * lengths[k];
  }
  *out = d;
  in.cur = in.end;
  return kOk;
}

bool rans_overrun(const RansDecoder& d) {
  for (uint32_t k = 0; k < 2 * d.blocks; ++k)
    if (d.streams[k].pos > d.streams[k].length) return true;
  return false;
}

void rans_decode_half_scalar(RansDecoder* d, uint32_t block, uint32_t half,
                             const uint32_t* tables, const uint32_t* offsets, uint8_t* symbols) {
  uint32_t* x = d->state + 16 * block + 8 * half;
  RansStream& s = d->streams[2 * block + half];
  // Lanes in ascending order: the lowest lane that renormalises takes the next word.
  for (uint32_t k = 0; k < 8; ++k)
    symbols[k] = static_cast<uint8_t>(rans_decode_lane(&x[k], tables + offsets[k], s));
}

void rans_decode_uniform_half_scalar(RansDecoder* d, uint32_t block, uint32_t half,
                                     const uint32_t* nbits, uint32_t* bits) {
  uint32_t* x = d->state + 16 * block + 8 * half;
  RansStream& s = d->streams[2 * block + half];
  for (uint32_t k = 0; k < 8; ++k) {
    const uint32_t shift = 12 - nbits[k];
    const uint32_t slot = x[k] & 4095;
    // An n-bit value acts as a symbol of frequency 2^shift: the slot's high bits are the value,
    // the rest its rank. With n = 3, slot 1300 gives value 2 and rank 276.
    bits[k] = slot >> shift;
    uint32_t v = ((x[k] >> 12) << shift) + (slot & ((1u << shift) - 1));
    if (v < kRansLower) v = (v << 16) | rans_next_word(s);
    x[k] = v;
  }
}

void start_rans_encoder(RansEncoder* e, uint32_t blocks, uint8_t* stream_buffer,
                        uint64_t region_bytes) {
  assert(blocks >= 1 && blocks <= kMaxStateBlocks);
  e->blocks = blocks;
  for (uint32_t i = 0; i < 16 * blocks; ++i) e->state[i] = kRansLower;
  for (uint32_t k = 0; k < 2 * blocks; ++k) {
    RansEncodeStream& s = e->streams[k];
    s.begin = stream_buffer + k * region_bytes;
    s.end = s.begin + region_bytes;
    s.write = s.end;
  }
  e->overflow = false;
}

// rANS is last in, first out, so steps must be encoded in the reverse of the order they are
// decoded in.
void rans_encode_half_scalar(RansEncoder* e, uint32_t block, uint32_t half,
                             const uint32_t* entries, uint32_t skip) {
  uint32_t* x = e->state + 16 * block + 8 * half;
  RansEncodeStream& s = e->streams[2 * block + half];
  uint16_t words[8];
  uint32_t n = 0;
  for (uint32_t k = 0; k < 8; ++k) {
    // A skipped lane's entry is never used, so it may hold frequency 0, which would otherwise
    // divide by zero.
    if ((skip >> k) & 1) continue;
    bool emits = false;
    rans_encode_lane(&x[k], entries[k], &emits, &words[n]);
    n += emits;
  }
  if (n == 0) return;
  if (static_cast<uint64_t>(s.write - s.begin) < 2ull * n) {
    // The lane states have already advanced without their words, so the flag is final until the
    // encoder is restarted.
    e->overflow = true;
    return;
  }
  // The step's words go in as one group in ascending lane order, matching the order in which the
  // forward-reading decoder hands them out.
  s.write -= 2 * n;
  for (uint32_t i = 0; i < n; ++i) store_u16le(s.write + 2 * i, words[i]);
}

uint64_t rans_section_size(const RansEncoder& e) {
  uint64_t bytes = 72ull * e.blocks;
  for (uint32_t k = 0; k < 2 * e.blocks; ++k)
    bytes += static_cast<uint64_t>(e.streams[k].end - e.streams[k].write);
  return bytes;
}

int write_rans_section(const RansEncoder& e, uint8_t* out, uint64_t capacity, uint64_t* written) {
  if (e.overflow) return kFail;
  const uint64_t size = rans_section_size(e);
  if (size > capacity) return kFail;
  uint8_t* p = out;
  for (uint32_t i = 0; i < 16 * e.blocks; ++i, p += 4) store_u32le(p, e.state[i]);
  // Lengths are stored in 16-bit words, hence the halved byte distance.
  for (uint32_t k = 0; k < 2 * e.blocks; ++k, p += 4)
    store_u32le(p, static_cast<uint32_t>((e.streams[k].end - e.streams[k].write) / 2));
  for (uint32_t k = 0; k < 2 * e.blocks; ++k) {
    const uint64_t n = static_cast<uint64_t>(e.streams[k].end - e.streams[k].write);
    if (n != 0) std::memcpy(p, e.streams[k].write, n);
    p += n;
  }
  *written = size;
  return kOk;
}

}  // namespace kivor
