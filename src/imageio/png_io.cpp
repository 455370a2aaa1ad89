// libspng adapter. The library hands out and takes 16-bit samples in host
// order, which on our little-endian hosts is already the Image layout, so
// no byte is exchanged in either direction.
#include "imageio/png_io.h"

#include <spng.h>
#include <zlib.h>

#include <errno.h>

#include <bit>
#include <cstring>
#include <utility>

#include "platform/bytes.h"
#include "platform/files.h"

namespace kivor {

static_assert(std::endian::native == std::endian::little, "samples are held little-endian");

// A stdio stream over a descriptor of its own, so closing it leaves the
// caller's file open.
static FILE* stream_of(const File& file, const char* mode) {
  File own;
  if (own.open_duplicate(file.fd()) != kOk) return nullptr;
  FILE* f = fdopen(own.fd(), mode);
  if (f != nullptr) (void)own.release();
  return f;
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

// A damaged chunk or deflate stream is refused, never coded as if whole.
static int png_failure(int spng_error) {
  return spng_error == SPNG_ECHUNK_CRC || spng_error == SPNG_EZLIB ||
                 spng_error == SPNG_EIDAT_STREAM
             ? kDamagedPng
             : kFail;
}

// Every chunk's CRC, from the signature to the end of the file. The library
// checks the chunks it reads, but stops at the last row of the image, so the
// CRC of the last IDAT chunk would go unchecked.
static int verify_chunk_crcs(const File& file) {
  uint64_t size = 0;
  if (file.size(&size) != kOk) return kFail;
  uint64_t at = 8;
  uint8_t buf[1 << 16];
  while (at + 12 <= size) {
    uint8_t head[8];
    if (file.read_at(at, head, 8) != 8) return kFail;
    const uint64_t len = load_u32be(head);
    if (len > size - at - 12) return kFail;  // cut short: the library says so
    uLong crc = crc32(0L, head + 4, 4);
    for (uint64_t done = 0; done < len;) {
      const size_t n = static_cast<size_t>(len - done < sizeof buf ? len - done : sizeof buf);
      if (file.read_at(at + 8 + done, buf, n) != n) return kFail;
      crc = crc32(crc, buf, static_cast<uInt>(n));
      done += n;
    }
    uint8_t stored[4];
    if (file.read_at(at + 8 + len, stored, 4) != 4) return kFail;
    if (load_u32be(stored) != static_cast<uint32_t>(crc)) return kDamagedPng;
    const bool end = std::memcmp(head + 4, "IEND", 4) == 0;
    at += 12 + len;
    if (end) break;
  }
  return kOk;
}

static int decode_png(spng_ctx* ctx, FILE* file, Image* out) {
  if (spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR) != 0) return kFail;
  if (spng_set_png_file(ctx, file) != 0) return kFail;
  spng_ihdr ihdr{};
  int e = spng_get_ihdr(ctx, &ihdr);
  if (e != 0) return png_failure(e);
  spng_trns trns{};
  e = spng_get_trns(ctx, &trns);
  if (e != 0 && e != SPNG_ECHUNKAVAIL) return png_failure(e);
  const bool has_trns = e == 0;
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
  e = spng_decode_image(ctx, img.pixels.data(), bytes, layout.format, layout.flags);
  if (e != 0) return png_failure(e);
  *out = std::move(img);
  return kOk;
}

int read_png(const File& source, Image* out) {
  if (verify_chunk_crcs(source) == kDamagedPng) return kDamagedPng;
  FILE* file = stream_of(source, "rb");
  if (file == nullptr) return kFail;
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return kFail;
  }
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

int open_png_writer(PngWriter* w, const File& file, uint32_t width, uint32_t height,
                    uint32_t channels, uint32_t bit_depth, int png_level) {
  if (channels < 1 || channels > 4 || png_level < 0 || png_level > 9) return kFail;
  w->file = stream_of(file, "wb");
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
  if (w->file != nullptr && std::fclose(w->file) != 0) {
    note_os_error(errno);
    result = kFail;
  }
  w->file = nullptr;
  return result;
}

}  // namespace kivor
