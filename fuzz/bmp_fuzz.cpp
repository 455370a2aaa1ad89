// Fuzz target: BMP bytes through the ImageReader, and a readable image
// written back as BMP and read again, which must give the same samples.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "imageio/image_io.h"
#include "fuzz_support.h"

// Headers may declare gigabytes; above this size an allocation fails as an
// ordinary refusal instead of touching shadow memory for it.
extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivor;
  static const std::string in = fuzz::scratch_path("kv_bmp_fuzz");
  static const std::string out = fuzz::scratch_path("kv_bmp_fuzz", ".bmp");
  if (size < 2 || data[0] != 'B' || data[1] != 'M') return 0;  // other formats have their own targets
  if (!fuzz::write_whole(in, data, size)) return 0;
  Image img;
  const bool with_meta = (size & 1) != 0;
  if (read_image(in.c_str(), 1, &img, with_meta) != kOk) return 0;
  if (img.meta.item_count() != (with_meta && !img.meta.oversized ? img.meta.found.count : 0))
    std::abort();
  const uint64_t bytes = uint64_t(img.height) * img.row_stride;
  if (!img.streamed() && img.bit_depth == 8 && img.channels != 2 && img.maxval == 255 &&
      bytes <= (1u << 22)) {
    ImageWriter* w = nullptr;
    int ok = open_image_writer(&w, out.c_str(), img.width, img.height, img.channels, 8, 255, 0);
    if (ok == kOk) ok = write_image_rows(w, img.pixels.data(), img.height);
    if (close_image_writer(w) != kOk) ok = kFail;
    if (ok != kOk) std::abort();
    Image back;
    if (read_image(out.c_str(), 1, &back) != kOk || back.channels != img.channels ||
        std::memcmp(back.pixels.data(), img.pixels.data(), bytes) != 0)
      std::abort();
    release_image(&back);
  }
  release_image(&img);
  return 0;
}
