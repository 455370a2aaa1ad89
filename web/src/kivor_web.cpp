// The browser build's entry points over the public API: a header read into a
// flat array, and a whole-file decode into memory the call allocates once the
// header is known, so that the page's JavaScript never lays out a C struct.
#include <kivor/kivor.h>

#include <cstdint>
#include <cstdlib>

#include "codec/kernel_setup.h"
#if KV_WEB_SIMD128
#include "dec_kernels_simd128.h"
#endif

namespace {

// The library's scalar tables with the SIMD twins in, chosen before the
// first call: set_codec_kernels keeps the library's own choice away.
void select_kernels_once() {
  static bool done = false;  // one thread: a page's module has no others
  if (done) return;
  kivor::set_codec_kernels(kivor::CpuLevel::kScalar);
#if KV_WEB_SIMD128
  kivor::use_simd128_decode_kernels();
#endif
  done = true;
}

// JavaScript hands over 64-bit limits as doubles; 0 keeps the default.
uint64_t limit_of(double v, uint64_t fallback) {
  if (!(v > 0)) return fallback;
  return v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
}

}  // namespace

extern "C" {

// fields[0..8]: width, height, channels, bit_depth, maxval, level,
// bytes_per_sample, strip_height, format_version, written whenever
// kv_read_info writes its kv_info (also on KV_ERROR_CORRUPT, for display).
KV_API int kvw_read_info(const void* data, size_t size, uint32_t* fields) {
  if (fields == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  kv_info info;
  const kv_status r = kv_read_info(data, size, &info);
  if (r == KV_OK || r == KV_ERROR_CORRUPT) {
    const uint32_t f[9] = {info.width,     info.height, info.channels,
                           info.bit_depth, info.maxval, info.level,
                           info.bytes_per_sample, info.strip_height, info.format_version};
    for (int i = 0; i < 9; ++i) fields[i] = f[i];
  }
  return r;
}

// kv_decode on the caller's thread into packed rows that this call
// allocates: *pixels receives them on KV_OK and on KV_ERROR_CHECKSUM_MISMATCH
// (the whole damaged image), for the caller to free; else it stays null. The
// pixel limit is checked before the rows are allocated, so a header that
// claims a huge image is refused as kv_decode would refuse it, not as out of
// memory.
KV_API int kvw_decode(const void* data, size_t size, double max_pixels, double max_memory,
                      void** pixels) {
  if (pixels == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  *pixels = nullptr;
  select_kernels_once();
  kv_options o;
  kv_default_options(&o);
  o.threads = 1;  // a page's workers share no memory
  o.max_pixels = limit_of(max_pixels, o.max_pixels);
  o.max_memory = limit_of(max_memory, o.max_memory);
  kv_info info;
  kv_status r = kv_read_info(data, size, &info);
  if (r != KV_OK) return r;
  const uint64_t count = static_cast<uint64_t>(info.width) * info.height;
  if (count > o.max_pixels) return KV_ERROR_LIMIT_EXCEEDED;
  const uint64_t bytes = count * info.channels * info.bytes_per_sample;
  if (bytes > SIZE_MAX) return KV_ERROR_OUT_OF_MEMORY;
  void* out = std::malloc(static_cast<size_t>(bytes));
  if (out == nullptr) return KV_ERROR_OUT_OF_MEMORY;
  r = kv_decode(data, size, &o, out, 0);
  if (r == KV_OK || r == KV_ERROR_CHECKSUM_MISMATCH)
    *pixels = out;
  else
    std::free(out);
  return r;
}

}  // extern "C"
