// Fuzz target: bytes -> image -> encode -> decode -> compare. The first bytes
// choose the shape, level and thread count; the rest are the samples.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/dec_pipeline.h"
#include "codec/enc_pipeline.h"
#include "imageio/image.h"
#include "fuzz_support.h"
#include "platform/cpu.h"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivor;
  if (size < 6) return 0;
  static const bool once = [] {
    fuzz::use_kernels(detect_cpu_level());
    return true;
  }();
  (void)once;
  static const std::string coded = fuzz::scratch_path("kv_roundtrip_fuzz.kivor");
  static const std::string decoded = fuzz::scratch_path("kv_roundtrip_fuzz.pnm");
  const uint32_t width = 1 + (data[0] | (data[1] & 15) << 8);  // 1 .. 4096
  uint32_t height = 1 + (data[2] | (data[1] >> 4 & 1) << 8);   // 1 .. 512
  // At most 2^18 pixels (still up to 32 tiles, two groups), so that each
  // run stays quick under the sanitizers.
  if (uint64_t{width} * height > (1u << 18)) height = (1u << 18) / width;
  const uint32_t channels = 1 + (data[3] & 3);
  const uint32_t depth = 8 + (data[3] >> 2) % 9;
  const int level = (data[4] & 7) % 6;
  const int threads = 1 + (data[4] >> 3 & 3) * 2;  // 1, 3, 5, 7
  const uint8_t* samples = data + 6;
  const size_t sample_count = size - 6;

  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.bit_depth = depth;
  img.maxval = (1u << depth) - 1;
  const uint32_t bps = depth <= 8 ? 1 : 2;
  img.row_stride = uint64_t{width} * channels * bps;
  const uint64_t bytes = img.row_stride * height;
  if (!img.pixels.allocate(bytes + 64, 64, true)) return 0;
  // The fuzz bytes repeat over the image; 2-byte samples are masked to the depth.
  uint8_t* p = img.pixels.data();
  for (uint64_t i = 0; i < bytes; i += bps) {
    const uint8_t lo = sample_count ? samples[i % sample_count] : 0;
    if (bps == 1) {
      p[i] = lo;
    } else {
      const uint8_t hi = sample_count ? samples[(i + 1) % sample_count] : 0;
      const uint32_t v = (lo | hi << 8) & img.maxval;
      p[i] = static_cast<uint8_t>(v);
      p[i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  std::vector<uint8_t> expected(p, p + bytes);

  if (encode_image(&img, coded.c_str(), threads, level) != kOk) __builtin_trap();
  DecodeReport report;
  if (decode_file(coded.c_str(), decoded.c_str(), threads, 0, &report) != kOk) __builtin_trap();
  const std::vector<uint8_t> out = test::read_file(decoded);
  if (out.size() < bytes) __builtin_trap();
  // The PNM writer puts 2-byte samples big-endian after its header.
  const uint8_t* body = out.data() + (out.size() - bytes);
  for (uint64_t i = 0; i < bytes; i += bps) {
    if (bps == 1 ? body[i] != expected[i]
                 : body[i] != expected[i + 1] || body[i + 1] != expected[i])
      __builtin_trap();
  }
  return 0;
}
