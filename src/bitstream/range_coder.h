// Range coder: adaptive bit models, the carry-propagating encoder, and the
// decoder that reads zero bytes past the end of its section. Owns no buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivor {

// Probability that the next bit is 0, in units of 1/2048. Callers own arrays
// of models and reset them to kBitModelInit at the start of every record.
using BitModel = uint16_t;
inline constexpr BitModel kBitModelInit = 1024;

inline void reset_bit_models(BitModel* models, size_t n) {
  for (size_t i = 0; i < n; ++i) models[i] = kBitModelInit;
}

// Reads exactly the bytes [cursor, end) of one section; past the end every
// byte reads as 0 and the cursor stays at end, so the decoder never fails.
struct RangeDecoder {
  uint32_t range = 0xFFFFFFFFu;
  uint32_t code = 0;
  const uint8_t* cursor = nullptr;
  const uint8_t* end = nullptr;

  void start(const uint8_t* bytes, size_t length) {
    cursor = bytes;
    end = bytes + length;
    // The first byte is the encoder's initial cache, always 0.
    if (cursor != end) ++cursor;
    code = 0;
    for (int i = 0; i < 4; ++i) code = (code << 8) | next_byte();
    range = 0xFFFFFFFFu;
  }

  uint32_t decode_bit(BitModel* model) {
    uint32_t p = *model;
    const uint32_t bound = (range >> 11) * p;
    uint32_t bit;
    if (code < bound) {
      bit = 0;
      range = bound;
      p += (2048 - p) >> 5;
    } else {
      bit = 1;
      code -= bound;
      range -= bound;
      p -= p >> 5;
    }
    *model = static_cast<BitModel>(p);
    normalize();
    return bit;
  }

  uint32_t decode_direct_bit() {
    const uint32_t bound = (range >> 11) << 10;
    uint32_t bit;
    if (code < bound) {
      bit = 0;
      range = bound;
    } else {
      bit = 1;
      code -= bound;
      range -= bound;
    }
    normalize();
    return bit;
  }

  // n-bit value, most significant bit first; models has 2^n entries (index 0 unused).
  uint32_t decode_tree(BitModel* models, uint32_t n) {
    uint32_t node = 1;
    for (uint32_t i = 0; i < n; ++i) node = 2 * node + decode_bit(&models[node]);
    return node - (1u << n);
  }

  // n <= 32 direct bits, most significant first.
  uint32_t decode_direct_bits(uint32_t n) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) v = (v << 1) | decode_direct_bit();
    return v;
  }

 private:
  uint32_t next_byte() { return cursor != end ? *cursor++ : 0u; }
  void normalize() {
    while (range < (1u << 24)) {
      range <<= 8;
      code = (code << 8) | next_byte();
    }
  }
};

// Writes into a caller buffer of `capacity` bytes. Bytes beyond the capacity
// are counted but never stored: size() keeps the true section length, and
// overflowed() tells the caller to discard the section (store the group).
struct RangeEncoder {
  uint64_t low = 0;  // 33 significant bits; bit 32 is the pending carry
  uint32_t range = 0xFFFFFFFFu;
  uint8_t cache = 0;
  uint64_t pending = 1;  // the cache byte plus the 0xFF bytes held back behind it
  uint8_t* out = nullptr;
  uint64_t capacity = 0;
  uint64_t written = 0;

  void start(uint8_t* buffer, uint64_t buffer_capacity) {
    low = 0;
    range = 0xFFFFFFFFu;
    cache = 0;
    pending = 1;
    out = buffer;
    capacity = buffer_capacity;
    written = 0;
  }

  void encode_bit(BitModel* model, uint32_t bit) {
    uint32_t p = *model;
    const uint32_t bound = (range >> 11) * p;
    if (bit == 0) {
      range = bound;
      p += (2048 - p) >> 5;
    } else {
      low += bound;
      range -= bound;
      p -= p >> 5;
    }
    *model = static_cast<BitModel>(p);
    normalize();
  }

  void encode_direct_bit(uint32_t bit) {
    const uint32_t bound = (range >> 11) << 10;
    if (bit == 0) {
      range = bound;
    } else {
      low += bound;
      range -= bound;
    }
    normalize();
  }

  void encode_tree(BitModel* models, uint32_t n, uint32_t value) {
    uint32_t node = 1;
    for (uint32_t i = n; i-- > 0;) {
      const uint32_t bit = (value >> i) & 1;
      encode_bit(&models[node], bit);
      node = 2 * node + bit;
    }
  }

  void encode_direct_bits(uint32_t n, uint32_t value) {
    for (uint32_t i = n; i-- > 0;) encode_direct_bit((value >> i) & 1);
  }

  // Flushes the coder; returns the section length (which exceeds the
  // capacity when the section did not fit).
  uint64_t finish() {
    for (int i = 0; i < 5; ++i) shift_low();
    return written;
  }

  uint64_t size() const { return written; }
  bool overflowed() const { return written > capacity; }

  // Byte output with carry propagation through the held-back 0xFF bytes.
  void shift_low() {
    if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
      const uint8_t carry = static_cast<uint8_t>(low >> 32);
      put(static_cast<uint8_t>(cache + carry));
      for (; pending > 1; --pending) put(static_cast<uint8_t>(0xFF + carry));
      cache = static_cast<uint8_t>(low >> 24);
      pending = 1;
    } else {
      ++pending;
    }
    low = (low << 8) & 0xFFFFFFFFu;
  }

 private:
  void put(uint8_t b) {
    if (written < capacity) out[written] = b;
    ++written;
  }
  void normalize() {
    while (range < (1u << 24)) {
      range <<= 8;
      shift_low();
    }
  }
};

}  // namespace kivor
