// Fuzz target: PNG bytes through the ImageReader (every other input with the
// bytes of its metadata), and a readable image written back as PNG with its
// items and read again, which must give the same samples and items.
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
  static const std::string in = fuzz::scratch_path("kv_png_fuzz");
  static const std::string out = fuzz::scratch_path("kv_png_fuzz", ".png");
  if (size < 8 || std::memcmp(data, "\x89PNG", 4) != 0) return 0;  // other formats have their own targets
  if (!fuzz::write_whole(in, data, size)) return 0;
  Image img;
  const bool with_meta = (size & 1) != 0;
  if (read_image(in.c_str(), 1, &img, with_meta) != kOk) return 0;
  const ImageMeta& meta = img.meta;
  // Bytes only when asked for, and then of every item found, unless too many.
  const uint32_t expected = with_meta && !meta.oversized ? meta.found.count : 0;
  if (meta.item_count() != expected) std::abort();
  const uint64_t bytes = uint64_t(img.height) * img.row_stride;
  if (!img.streamed() && bytes <= (1u << 20)) {
    File target;
    ImageWriter* w = nullptr;
    int ok = target.open_write(out.c_str());
    if (ok == kOk)
      ok = open_image_writer_on(&w, &target, OutputFormat::kPng, img.width, img.height,
                                img.channels, img.bit_depth, img.maxval,
                                static_cast<int>(size % 10), meta.items(), meta.item_count());
    if (ok == kOk) ok = write_image_rows(w, img.pixels.data(), img.height);
    if (close_image_writer(w) != kOk) ok = kFail;
    if (target.close() != kOk) ok = kFail;
    if (ok != kOk) std::abort();
    Image back;
    if (read_image(out.c_str(), 1, &back, true) != kOk || back.channels != img.channels ||
        back.bit_depth != img.bit_depth ||
        std::memcmp(back.pixels.data(), img.pixels.data(), bytes) != 0 ||
        !fuzz::same_meta_items(back.meta, meta))
      std::abort();
    release_image(&back);
  }
  release_image(&img);
  return 0;
}
