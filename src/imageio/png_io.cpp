// libspng adapter. The library hands out and takes 16-bit samples in host
// order, which on our little-endian hosts is already the Image layout, so
// no byte is exchanged in either direction.
#include "imageio/png_io.h"

#include <spng.h>

#include <bit>
#include <cstring>
#include <utility>

#include "platform/bytes.h"
#include "platform/files.h"

namespace kivor {

static_assert(std::endian::native == std::endian::little, "samples are held little-endian");

static FILE* open_stdio(const char* path, const char* mode) {
  if (path == nullptr || path[0] == '\0' || strnlen(path, kMaxPathBytes + 1) > kMaxPathBytes)
    return nullptr;
  return std::fopen(path, mode);
}

// Channels, library format and decode flags for one IHDR.
struct PngLayout {
  uint32_t channels = 0;
  int format = 0;
  int flags = 0;
};

static int png_layout(const spng_ihdr& ihdr, bool has_trns, PngLayout* out) {
  const bool wide = ihdr.bit_depth == 16;
  PngLayout l;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_TRUECOLOR:
    case SPNG_COLOR_TYPE_INDEXED:
      if (has_trns) {
        l = {4, wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, SPNG_DECODE_TRNS};
      } else if (ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE) {
        l = {1, wide ? SPNG_FMT_PNG : SPNG_FMT_G8, 0};
      } else {
        l = {3, wide ? SPNG_FMT_PNG : SPNG_FMT_RGB8, 0};
      }
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      l = {2, SPNG_FMT_PNG, 0};
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      l = {4, wide ? SPNG_FMT_PNG : SPNG_FMT_RGBA8, 0};
      break;
    default:
      return kFail;
  }
  *out = l;
  return kOk;
}

static int decode_png(spng_ctx* ctx, FILE* file, Image* out) {
  // Chunk checksum errors are ignored and the data used.
  if (spng_set_crc_action(ctx, SPNG_CRC_USE, SPNG_CRC_USE) != 0) return kFail;
  if (spng_set_png_file(ctx, file) != 0) return kFail;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx, &ihdr) != 0) return kFail;
  spng_trns trns{};
  const bool has_trns = spng_get_trns(ctx, &trns) == 0;
  PngLayout layout;
  if (png_layout(ihdr, has_trns, &layout) != kOk) return kFail;
  if (ihdr.width < 1 || ihdr.width > kMaxImageDimension || ihdr.height < 1 ||
      ihdr.height > kMaxImageDimension)
    return kFail;

  Image img;
  img.width = ihdr.width;
  img.height = ihdr.height;
  img.channels = layout.channels;
  img.bit_depth = ihdr.bit_depth == 16 ? 16 : 8;
  img.maxval = ihdr.bit_depth == 16 ? 65535 : 255;
  if (allocate_whole_image(&img) != kOk) return kFail;
  const uint64_t bytes = static_cast<uint64_t>(img.height) * img.row_stride;
  size_t library_bytes = 0;
  // The library's idea of the size must match the layout the coders assume.
  if (spng_decoded_image_size(ctx, layout.format, &library_bytes) != 0 || library_bytes != bytes)
    return kFail;
  if (spng_decode_image(ctx, img.pixels.data(), bytes, layout.format, layout.flags) != 0)
    return kFail;
  *out = std::move(img);
  return kOk;
}

int read_png(const char* path, Image* out) {
  FILE* file = open_stdio(path, "rb");
  if (file == nullptr) return kFail;
  spng_ctx* ctx = spng_ctx_new(0);
  int result = kFail;
  if (ctx != nullptr) {
    result = decode_png(ctx, file, out);
    spng_ctx_free(ctx);
  }
  std::fclose(file);
  return result;
}

static int start_png(PngWriter* w, uint32_t width, uint32_t height, uint32_t channels,
                     uint32_t bit_depth, int png_level) {
  static constexpr uint8_t kColourType[5] = {0, SPNG_COLOR_TYPE_GRAYSCALE,
                                             SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                             SPNG_COLOR_TYPE_TRUECOLOR,
                                             SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  w->ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (w->ctx == nullptr) return kFail;
  if (spng_set_png_file(w->ctx, w->file) != 0) return kFail;
  if (spng_set_option(w->ctx, SPNG_IMG_COMPRESSION_LEVEL, png_level) != 0) return kFail;
  // Level 0: stored deflate blocks of unfiltered rows, fastest and raw-sized.
  if (png_level == 0 && spng_set_option(w->ctx, SPNG_FILTER_CHOICE, 0) != 0) return kFail;
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  // Depths 9..15 go out as 16-bit PNG with their sample values unchanged.
  ihdr.bit_depth = bit_depth <= 8 ? 8 : 16;
  ihdr.color_type = kColourType[channels];
  if (spng_set_ihdr(w->ctx, &ihdr) != 0) return kFail;
  if (spng_encode_image(w->ctx, nullptr, 0, SPNG_FMT_PNG,
                        SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0)
    return kFail;
  return kOk;
}

int open_png_writer(PngWriter* w, const char* name, uint32_t width, uint32_t height,
                    uint32_t channels, uint32_t bit_depth, int png_level) {
  if (channels < 1 || channels > 4 || png_level < 0 || png_level > 9) return kFail;
  w->file = open_stdio(name, "wb");
  if (w->file == nullptr) return kFail;
  if (start_png(w, width, height, channels, bit_depth, png_level) != kOk) {
    (void)close_png_writer(w);
    return kFail;
  }
  return kOk;
}

int write_png_row(PngWriter* w, const uint8_t* row, size_t bytes) {
  const int r = spng_encode_row(w->ctx, row, bytes);
  return r == 0 || r == SPNG_EOI ? kOk : kFail;
}

int close_png_writer(PngWriter* w) {
  if (w->ctx != nullptr) spng_ctx_free(w->ctx);
  w->ctx = nullptr;
  int result = kOk;
  if (w->file != nullptr && std::fclose(w->file) != 0) result = kFail;
  w->file = nullptr;
  return result;
}

}  // namespace kivor
