// Little-endian loads and stores, checked 64-bit size arithmetic, and the
// cursor through which every untrusted byte is read. Nothing reads past `end`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/result.h"

namespace kivor {

inline uint16_t load_u16le(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// PNG numbers are big-endian.
inline uint32_t load_u32be(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void store_u32be(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint64_t load_u64le(const uint8_t* p) {
  return static_cast<uint64_t>(load_u32le(p)) | (static_cast<uint64_t>(load_u32le(p + 4)) << 32);
}
inline void store_u16le(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Overflow-checked size arithmetic: fails instead of wrapping.
[[nodiscard]] inline int checked_mul(uint64_t a, uint64_t b, uint64_t* out) {
  if (__builtin_mul_overflow(a, b, out)) return kFail;
  return kOk;
}
[[nodiscard]] inline int checked_add(uint64_t a, uint64_t b, uint64_t* out) {
  if (__builtin_add_overflow(a, b, out)) return kFail;
  return kOk;
}

// A view of untrusted bytes.
struct ByteCursor {
  const uint8_t* cur;
  const uint8_t* end;
};

inline size_t remaining(const ByteCursor& in) { return static_cast<size_t>(in.end - in.cur); }

// Takes the next n bytes, or fails without moving.
[[nodiscard]] inline int take(ByteCursor& in, size_t n, const uint8_t** out) {
  if (remaining(in) < n) return kFail;
  *out = in.cur;
  in.cur += n;
  return kOk;
}

[[nodiscard]] inline int take_u8(ByteCursor& in, uint8_t* out) {
  if (in.cur == in.end) return kFail;
  *out = *in.cur++;
  return kOk;
}

[[nodiscard]] inline int take_u32le(ByteCursor& in, uint32_t* out) {
  const uint8_t* b = nullptr;
  if (take(in, 4, &b) != kOk) return kFail;
  *out = load_u32le(b);
  return kOk;
}

}  // namespace kivor
