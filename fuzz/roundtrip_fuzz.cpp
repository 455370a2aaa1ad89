// Fuzz target: bytes -> image -> encode -> decode -> compare, through the
// public API, from and into rows with padding. The first bytes choose the
// shape, level, thread count and paths; the rest are the samples.
#include <kivor/kivor.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Rows {
  const uint8_t* pixels;
  size_t stride;
};

kv_status give_rows(void* user, uint32_t first, uint32_t count, void* rows, size_t bytes_per_row) {
  const Rows* r = static_cast<const Rows*>(user);
  for (uint32_t y = 0; y < count; ++y)
    std::memcpy(static_cast<uint8_t*>(rows) + y * bytes_per_row, r->pixels + (first + y) * r->stride,
                bytes_per_row);
  return KV_OK;
}

kv_status append(void* user, const void* bytes, size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  out->insert(out->end(), static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + size);
  return KV_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const uint32_t width = 1 + (data[0] | (data[1] & 15) << 8);  // 1 .. 4096
  uint32_t height = 1 + (data[2] | (data[1] >> 4 & 1) << 8);   // 1 .. 512
  // At most 2^18 pixels (still up to 32 tiles, two groups), so that each
  // run stays quick under the sanitizers.
  if (uint64_t{width} * height > (1u << 18)) height = (1u << 18) / width;
  kv_image_desc d;
  std::memset(&d, 0, sizeof d);
  d.width = width;
  d.height = height;
  d.channels = 1 + (data[3] & 3);
  d.bit_depth = 8 + (data[3] >> 2) % 9;
  d.maxval = 0;
  const uint32_t bps = d.bit_depth <= 8 ? 1 : 2;
  const size_t row_bytes = size_t{width} * d.channels * bps;
  d.bytes_per_row = row_bytes + (data[5] & 7) * bps;  // padded rows
  kv_options o;
  kv_default_options(&o);
  o.level = (data[4] & 7) % 6;
  o.threads = 1 + (data[4] >> 3 & 3) * 2;  // 1, 3, 5, 7
  const bool streamed = (data[5] >> 3) & 1;
  const uint8_t* samples = data + 6;
  const size_t sample_count = size - 6;

  // The fuzz bytes repeat over the image; 2-byte samples are masked to the depth.
  std::vector<uint8_t> pixels(d.bytes_per_row * height, 0xA5);
  const uint32_t mask = (1u << d.bit_depth) - 1;
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = pixels.data() + y * d.bytes_per_row;
    for (size_t i = 0; i < row_bytes; i += bps) {
      const size_t k = y * row_bytes + i;
      const uint8_t lo = sample_count ? samples[k % sample_count] : 0;
      if (bps == 1) {
        row[i] = lo;
      } else {
        const uint8_t hi = sample_count ? samples[(k + 1) % sample_count] : 0;
        const uint16_t v = static_cast<uint16_t>((lo | hi << 8) & mask);
        std::memcpy(row + i, &v, 2);
      }
    }
  }

  std::vector<uint8_t> coded;
  if (streamed) {
    const Rows rows{pixels.data(), d.bytes_per_row};
    if (kv_encode_stream(&d, give_rows, const_cast<Rows*>(&rows), &o, append, &coded) != KV_OK)
      __builtin_trap();
  } else {
    coded.resize(kv_max_encoded_size(&d));
    size_t written = 0;
    if (kv_encode(&d, pixels.data(), &o, coded.data(), coded.size(), &written) != KV_OK)
      __builtin_trap();
    coded.resize(written);
  }
  // Decoded into rows of another padding, whose padding must stay untouched.
  const size_t out_stride = row_bytes + ((data[5] >> 4) & 3) * 4;
  std::vector<uint8_t> back(out_stride * height + 1, 0x5A);
  if (kv_decode(coded.data(), coded.size(), &o, back.data(), out_stride) != KV_OK) __builtin_trap();
  for (uint32_t y = 0; y < height; ++y) {
    if (std::memcmp(back.data() + y * out_stride, pixels.data() + y * d.bytes_per_row, row_bytes) != 0)
      __builtin_trap();
    for (size_t i = row_bytes; i < out_stride; ++i)
      if (back[y * out_stride + i] != 0x5A) __builtin_trap();
  }
  if (back.back() != 0x5A) __builtin_trap();
  return 0;
}
