// Interleaved rANS: FrequencyTable parsing, RansTable and certainty table
// building, the RansSection layout, and the 16-lane decode and encode steps
// (two halves of 8 lanes sharing one word stream each). Owns no buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"
#include "platform/result.h"

namespace kivor {

inline constexpr uint32_t kRansScaleBits = 12;
inline constexpr uint32_t kRansScale = 1u << kRansScaleBits;  // M = 4096
inline constexpr uint32_t kRansLower = 1u << 15;               // states lie in [2^15, 2^31)
inline constexpr uint32_t kRansUpper = 1u << 31;
inline constexpr uint32_t kRansLanes = 16;
inline constexpr uint32_t kRansHalfLanes = 8;
// bps * ch * (2 when ch < 3, else 1) is at most 8.
inline constexpr uint32_t kMaxStateBlocks = 8;
inline constexpr uint32_t kMaxRansStreams = 2 * kMaxStateBlocks;
inline constexpr uint32_t kRansTableEntries = 4096;
// Serialised FrequencyTable: 1 byte of `last` and at most 16 bits per symbol.
inline constexpr uint32_t kMaxFrequencyTableBytes = 513;
// Largest Token with a defined meaning (12 extra bits).
inline constexpr uint32_t kMaxToken = 239;

// ---------------------------------------------------------------- tables

// Parses one FrequencyTable (256 frequencies summing to 4096). On failure
// neither `in` nor `freq` changes; on success `in` is after the last byte fetched.
[[nodiscard]] int read_frequency_table(ByteCursor& in, uint16_t freq[256]);

// The zigzag mapping of signed values to codes (0, -1, +1, -2, ... ->
// 0, 1, 2, 3, ...): residual symbols, Token values, weight deltas, mode-7
// parameter steps and colour weights all use it.
inline int32_t zigzag_decode(uint32_t v) {
  return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1)));
}
inline uint32_t zigzag_encode(int32_t r) {
  return (static_cast<uint32_t>(r) << 1) ^ static_cast<uint32_t>(r >> 31);
}

// Table index s -> symbol byte: the signed 8-bit residual for 1 byte per
// sample (0, -1, +1, -2, ...), the Token itself for 2 bytes per sample.
inline uint32_t rans_symbol_byte(uint32_t s, uint32_t bytes_per_sample) {
  if (bytes_per_sample == 2) return s;
  return static_cast<uint32_t>(zigzag_decode(s)) & 0xFF;
}

// Fills 4096 entries: bits 24..31 symbol byte, 12..23 rank k in the symbol,
// 0..11 f - 1. `freq` must sum to 4096 (as read_frequency_table guarantees).
void build_rans_table(const uint16_t freq[256], uint32_t bytes_per_sample, uint32_t* table);

// Symbol 0 at frequency 4096: decoding returns 0, leaves the state as it is
// and takes no word.
void build_certainty_table(uint32_t* table);

// ---------------------------------------------------------------- tokens

// Extra bits of Token t (0 for t < 64); t must be at most kMaxToken.
inline uint32_t token_extra_bits(uint32_t t) { return t < 64 ? 0 : ((t - 64) >> 4) + 2; }

// Zigzag code of Token t with its extra bits.
inline uint32_t token_value(uint32_t t, uint32_t extra) {
  if (t < 64) return t;
  const uint32_t n = token_extra_bits(t);
  return ((16 + (t & 15)) << n) + extra;
}

// Zigzag code v (below 2^17) -> Token, extra-bit count and extra bits.
inline uint32_t make_token(uint32_t v, uint32_t* extra_bits, uint32_t* extra) {
  if (v < 64) {
    *extra_bits = 0;
    *extra = 0;
    return v;
  }
  const uint32_t n = static_cast<uint32_t>(31 - __builtin_clz(v)) - 4;  // v in [16 << n, 32 << n)
  *extra_bits = n;
  *extra = v & ((1u << n) - 1);
  return 64 + 16 * (n - 2) + ((v >> n) - 16);
}

// ---------------------------------------------------------------- decoder

// One forward word stream. `pos` may run past `length` in a damaged record;
// such reads give 0 and never touch memory beyond the stream.
struct RansStream {
  const uint8_t* words = nullptr;
  uint32_t pos = 0;     // words taken so far
  uint32_t length = 0;  // words
};

// Lane states of every state block, lane-contiguous (block b, lane j at
// state[16 b + j]), and the 2B streams: stream 2b feeds lanes 0..7 of block
// b, stream 2b + 1 lanes 8..15.
struct RansDecoder {
  uint32_t blocks = 0;
  alignas(32) uint32_t state[kMaxStateBlocks * kRansLanes] = {};
  RansStream streams[kMaxRansStreams] = {};
};

// Reads a RansSection of `blocks` state blocks that must fill `in` exactly:
// initial states (each in [2^15, 2^31)), 2B word counts, the streams. On
// success `in` is at its end; on failure neither `in` nor `out` changes.
[[nodiscard]] int read_rans_section(ByteCursor& in, uint32_t blocks, RansDecoder* out);

// True when some stream has handed out words beyond its end; the decoder asks
// at the end of each row and rejects the record.
bool rans_overrun(const RansDecoder& d);

inline uint32_t rans_next_word(RansStream& s) {
  const uint32_t w = s.pos < s.length ? load_u16le(s.words + 2 * static_cast<size_t>(s.pos)) : 0u;
  ++s.pos;
  return w;
}

// The decode step of one lane; the word comes from the lane's half stream.
inline uint32_t rans_decode_lane(uint32_t* x, const uint32_t* table, RansStream& s) {
  const uint32_t e = table[*x & 4095];
  uint32_t v = ((e & 4095) + 1) * (*x >> 12) + ((e >> 12) & 4095);
  if (v < kRansLower) v = (v << 16) | rans_next_word(s);
  *x = v;
  return e >> 24;
}

// One step of lanes 8h .. 8h+7 of `block`: lane 8h+k decodes with the table at
// tables + offsets[k] (the certainty table for silent lanes) into symbols[k].
// Lanes that renormalise take the half's next words in lane order.
void rans_decode_half_scalar(RansDecoder* d, uint32_t block, uint32_t half,
                             const uint32_t* tables, const uint32_t* offsets, uint8_t* symbols);

// Uniform step of lanes 8h .. 8h+7 of `block`: lane 8h+k reads nbits[k]
// (0..12) bits into bits[k]; nbits 0 leaves the lane untouched.
void rans_decode_uniform_half_scalar(RansDecoder* d, uint32_t block, uint32_t half,
                                     const uint32_t* nbits, uint32_t* bits);

// ---------------------------------------------------------------- encoder

// EncodeEntry: (cumulative frequency << 16) | frequency, frequency 1..4096.
inline constexpr uint32_t make_encode_entry(uint32_t cum, uint32_t freq) {
  return (cum << 16) | freq;
}
// Frequency 4096 at cumulative 0: the state and the stream stay as they are.
inline constexpr uint32_t kIdentityEntry = make_encode_entry(0, 4096);
// Entry of an n-bit uniform value (n = 0..12).
inline constexpr uint32_t uniform_entry(uint32_t n, uint32_t value) {
  return make_encode_entry(value << (12 - n), 1u << (12 - n));
}

// Bytes of one stream region in the encoder's stream buffer; a stream serves
// at most 8 lanes x 128 columns x 256 rows steps, one word each.
inline constexpr uint64_t kRansStreamRegionBytes = 524416;

// Words are written back to front: `write` starts at `end` and moves down,
// never below `begin`.
struct RansEncodeStream {
  uint8_t* begin = nullptr;
  uint8_t* write = nullptr;
  uint8_t* end = nullptr;
};

struct RansEncoder {
  uint32_t blocks = 0;
  alignas(32) uint32_t state[kMaxStateBlocks * kRansLanes] = {};
  RansEncodeStream streams[kMaxRansStreams] = {};
  bool overflow = false;  // a stream ran out of room; the section is unusable
};

// Every state at 2^15; stream k gets bytes [k, k + 1) * region_bytes of
// `stream_buffer` (2 * blocks regions).
void start_rans_encoder(RansEncoder* e, uint32_t blocks, uint8_t* stream_buffer,
                        uint64_t region_bytes);

inline void rans_encode_lane(uint32_t* x, uint32_t entry, bool* emits, uint16_t* word) {
  const uint32_t f = entry & 0xFFFF;
  const uint32_t c = entry >> 16;
  uint32_t v = *x;
  *emits = v >= (f << 19);
  if (*emits) {
    *word = static_cast<uint16_t>(v);
    v >>= 16;
  }
  *x = ((v / f) << 12) + (v % f) + c;
}

// One encode step of lanes 8h .. 8h+7 of `block` with entries[k] for lane
// 8h+k; lanes whose bit k is set in `skip` keep their state and emit nothing.
// The words emitted go in front of the stream's earlier words, lowest lane first.
void rans_encode_half_scalar(RansEncoder* e, uint32_t block, uint32_t half,
                             const uint32_t* entries, uint32_t skip);

// Bytes of the RansSection: 64 B + 8 B + twice the words of all streams.
uint64_t rans_section_size(const RansEncoder& e);

// Writes the section (final states, stream lengths, streams) at out; fails
// without writing when it needs more than `capacity` bytes or a stream overflowed.
[[nodiscard]] int write_rans_section(const RansEncoder& e, uint8_t* out, uint64_t capacity,
                                     uint64_t* written);

}  // namespace kivor
