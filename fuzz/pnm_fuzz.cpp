// Fuzz target: PNM/PAM bytes through the ImageReader, then every row read
// both ways and written back through the PNM writer.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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
  static const std::string in = fuzz::scratch_path("kv_pnm_fuzz");
  if (!fuzz::write_whole(in, data, size)) return 0;
  Image img;
  if (read_image(in.c_str(), 1 + (size & 3), &img) != kOk) return 0;
  // Row reads are only worth running on images small enough to be real.
  if (uint64_t(img.height) * img.row_stride <= (1u << 22)) {
    if (img.streamed()) {
      const uint32_t step = img.ring_rows < img.height ? img.ring_rows / 2 : img.height;
      for (uint32_t r = 0; r < img.height + step; r += step)
        if (read_rows_sequential(&img, r + step) != kOk) break;
      for (uint32_t r = 0; r < img.height; r += step) {
        const uint32_t n = img.height - r < step ? img.height - r : step;
        (void)read_rows_at(img, r, n, img.row_pointer(r));
      }
    }
    ImageWriter* w = nullptr;
    if (open_image_writer(&w, kNullDevice, img.width, img.height, img.channels, img.bit_depth,
                          img.maxval, 0) == kOk) {
      if (!img.streamed()) (void)write_image_rows(w, img.pixels.data(), img.height);
      (void)close_image_writer(w);
    }
  }
  release_image(&img);
  return 0;
}
