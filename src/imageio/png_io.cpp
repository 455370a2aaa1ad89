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

// The whole file, read once: the chunk walks and the library all read it here.
struct PngBytes {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Every chunk's CRC, from the signature to IEND. The library checks only the
// chunks it reads and stops at the last row of the image, so the CRC of the
// last IDAT chunk would go unchecked; after this pass it checks none.
static int verify_chunk_crcs(const PngBytes& file) {
  const uint64_t size = file.size;
  uint64_t at = 8;
  while (at + 12 <= size) {
    const uint8_t* head = file.data + at;
    const uint64_t len = load_u32be(head);
    if (len > size - at - 12) return kFail;  // cut short: the library says so
    // One call: a chunk length field never exceeds what zlib takes at once.
    const uLong crc = crc32(crc32(0L, head + 4, 4), head + 8, static_cast<uInt>(len));
    if (load_u32be(head + 8 + len) != static_cast<uint32_t>(crc)) return kDamagedPng;
    const bool end = std::memcmp(head + 4, "IEND", 4) == 0;
    at += 12 + len;
    if (end) break;
  }
  return kOk;
}

// What decides how the PNG's ancillary chunks map onto the coded image,
// whose channels and depth can differ from the file's (palettes and tRNS
// expanded, low gray depths scaled to 8 bits).
struct PngFacts {
  uint8_t colour_type = 0;
  uint8_t bit_depth = 0;
  bool trns = false;
  spng_plte plte{};
  uint32_t channels = 0;     // of the Image
  uint32_t image_depth = 0;  // 8 or 16
};

// sBIT in the image's layout: one depth per channel, alpha (new with tRNS)
// at full depth. False for a chunk that does not match its colour type.
static bool refit_sbit(const PngFacts& f, const uint8_t* d, uint32_t n, uint8_t out[6],
                       uint32_t* out_n) {
  static constexpr uint8_t kBytes[7] = {1, 0, 3, 3, 2, 0, 4};
  if (f.colour_type > 6 || n != kBytes[f.colour_type] || n == 0) return false;
  const uint32_t limit = f.colour_type == SPNG_COLOR_TYPE_INDEXED ? 8 : f.bit_depth;
  for (uint32_t i = 0; i < n; ++i)
    if (d[i] == 0 || d[i] > limit) return false;
  if (f.channels == n) {
    std::memcpy(out, d, n);
  } else if (f.channels == 4 && (n == 1 || n == 3)) {
    for (uint32_t i = 0; i < 3; ++i) out[i] = d[n == 1 ? 0 : i];
    out[3] = static_cast<uint8_t>(f.image_depth);
  } else {
    return false;
  }
  *out_n = f.channels;
  return true;
}

// bKGD in the image's layout: a gray or an RGB value at the image's depth.
static bool refit_bkgd(const PngFacts& f, const uint8_t* d, uint32_t n, uint8_t out[6],
                       uint32_t* out_n) {
  uint32_t rgb[3] = {0, 0, 0};
  const uint32_t top = f.bit_depth >= 16 ? 65535u : (1u << f.bit_depth) - 1;
  switch (f.colour_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: {
      if (n != 2) return false;
      uint32_t v = (uint32_t{d[0]} << 8) | d[1];
      if (v > top) return false;
      if (f.bit_depth < 8) v = v * 255 / top;  // as the library scales the samples
      rgb[0] = rgb[1] = rgb[2] = v;
      break;
    }
    case SPNG_COLOR_TYPE_TRUECOLOR:
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      if (n != 6) return false;
      for (uint32_t i = 0; i < 3; ++i) {
        rgb[i] = (uint32_t{d[2 * i]} << 8) | d[2 * i + 1];
        if (rgb[i] > top) return false;
      }
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      if (n != 1 || d[0] >= f.plte.n_entries) return false;
      rgb[0] = f.plte.entries[d[0]].red;
      rgb[1] = f.plte.entries[d[0]].green;
      rgb[2] = f.plte.entries[d[0]].blue;
      break;
    default:
      return false;
  }
  *out_n = f.channels <= 2 ? 2 : 6;
  for (uint32_t i = 0; i < *out_n / 2; ++i) {
    out[2 * i] = static_cast<uint8_t>(rgb[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(rgb[i]);
  }
  return true;
}

struct PngChunk {
  uint64_t at = 0;  // of its length field
  uint32_t length = 0;
  uint8_t type[4] = {};
};

// What a chunk is to the coded file.
enum class ChunkRole { kPixels, kKeep, kAnimation, kOther };

static ChunkRole chunk_role(const uint8_t type[4]) {
  if (meta_type_known(type)) return ChunkRole::kKeep;
  if (std::memcmp(type, "acTL", 4) == 0 || std::memcmp(type, "fcTL", 4) == 0 ||
      std::memcmp(type, "fdAT", 4) == 0)
    return ChunkRole::kAnimation;
  // Critical chunks and tRNS are the image itself.
  if ((type[0] & 0x20) == 0 || std::memcmp(type, "tRNS", 4) == 0) return ChunkRole::kPixels;
  return ChunkRole::kOther;
}

// The kept types a PNG may hold once: a second one is dropped, since the
// items all go in before the image data, where a reader sees both.
static int single_type_index(const uint8_t type[4]) {
  static constexpr char kOnce[][5] = {"iCCP", "sRGB", "gAMA", "cHRM", "sBIT",
                                      "bKGD", "pHYs", "tIME", "eXIf"};
  for (int i = 0; i < static_cast<int>(sizeof kOnce / sizeof kOnce[0]); ++i)
    if (std::memcmp(type, kOnce[i], 4) == 0) return i;
  return -1;
}

// One pass over the chunks after the signature, to IEND. Counting (fill
// false) tallies found and dropped items; filling adds the found ones, with
// their bytes, in the same order.
static int walk_png_meta(const PngBytes& file, const PngFacts& f, bool fill, ImageMeta* m) {
  const uint64_t size = file.size;
  uint32_t seen_once = 0;
  for (uint64_t at = 8; at + 12 <= size;) {
    const uint8_t* head = file.data + at;
    PngChunk c;
    c.at = at;
    c.length = load_u32be(head);
    std::memcpy(c.type, head + 4, 4);
    if (c.length > size - at - 12) break;  // cut short: the library has read what it could
    at += 12 + uint64_t{c.length};
    if (std::memcmp(c.type, "IEND", 4) == 0) break;
    const ChunkRole role = chunk_role(c.type);
    if (role == ChunkRole::kPixels) continue;
    if (role == ChunkRole::kAnimation) {
      if (!fill) m->dropped.kinds |= kMetaAnimation;
      continue;
    }
    if (role == ChunkRole::kOther) {
      if (!fill) add_to_summary(&m->dropped, kMetaOther, c.length);
      continue;
    }
    // The first bytes decide the kind; sBIT and bKGD are read whole.
    const uint8_t* lead = file.data + c.at + 8;
    const size_t lead_n = c.length < kMetaKindPrefix ? c.length : kMetaKindPrefix;
    const uint32_t kind = meta_kind(c.type, lead, lead_n);
    uint8_t refit[6];
    uint32_t refit_n = 0;
    bool fits = true;
    const bool layout = kind == kMetaSignificantBits || kind == kMetaBackground;
    if (kind == kMetaSignificantBits) fits = refit_sbit(f, lead, c.length, refit, &refit_n);
    if (kind == kMetaBackground) fits = refit_bkgd(f, lead, c.length, refit, &refit_n);
    // A gray profile cannot describe the RGBA image a gray PNG with tRNS becomes.
    if (kind == kMetaIcc && f.colour_type == SPNG_COLOR_TYPE_GRAYSCALE && f.trns) fits = false;
    const int once = single_type_index(c.type);
    if (once >= 0) {
      if ((seen_once >> once) & 1) fits = false;
      seen_once |= 1u << once;
    }
    const uint32_t bytes = layout ? refit_n : c.length;
    if (!fill) {
      add_to_summary(fits ? &m->found : &m->dropped, kind, bytes);
      continue;
    }
    if (!fits) continue;
    uint8_t* dst = add_meta_item(m, reinterpret_cast<const char*>(c.type), bytes);
    if (dst == nullptr) return kFail;
    if (layout) {
      std::memcpy(dst, refit, refit_n);
    } else if (bytes > 0) {
      std::memcpy(dst, file.data + c.at + 8, bytes);
    }
  }
  return kOk;
}

static int read_png_meta(const PngBytes& file, const PngFacts& f, bool with_bytes,
                         ImageMeta* out) {
  ImageMeta m;
  if (walk_png_meta(file, f, false, &m) != kOk) return kFail;
  m.oversized = meta_section_bytes(m.found.count, m.found.bytes) > kMetaSectionMaxBytes;
  if (with_bytes && !m.oversized && m.found.count > 0) {
    if (allocate_meta(&m, m.found.count, m.found.bytes) != kOk) return kFail;
    if (walk_png_meta(file, f, true, &m) != kOk || m.filled != m.found.count) return kFail;
  }
  *out = std::move(m);
  return kOk;
}

static int decode_png(spng_ctx* ctx, const PngBytes& source, bool with_meta, Image* out) {
  // Every CRC up to IEND is already checked, but the library checks the
  // zlib stream's Adler-32 only while it checks critical chunks' CRCs too.
  if (spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_USE) != 0) return kFail;
  if (spng_set_png_buffer(ctx, source.data, static_cast<size_t>(source.size)) != 0) return kFail;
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
  PngFacts facts;
  facts.colour_type = ihdr.color_type;
  facts.bit_depth = ihdr.bit_depth;
  facts.trns = has_trns;
  facts.channels = img.channels;
  facts.image_depth = img.bit_depth;
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && spng_get_plte(ctx, &facts.plte) != 0)
    return kFail;
  if (read_png_meta(source, facts, with_meta, &img.meta) != kOk) return kFail;
  *out = std::move(img);
  return kOk;
}

int read_png(const File& source, Image* out, bool with_meta) {
  uint64_t size = 0;
  if (source.size(&size) != kOk || size < 8 || size > SIZE_MAX) return kFail;
  AlignedBuffer bytes;
  if (!bytes.allocate(size, 64)) return kFail;
  if (source.read_at(0, bytes.data(), static_cast<size_t>(size)) != size) return kFail;
  const PngBytes file{bytes.data(), size};
  if (verify_chunk_crcs(file) == kDamagedPng) return kDamagedPng;
  spng_ctx* ctx = spng_ctx_new(0);
  if (ctx == nullptr) return kFail;
  const int result = decode_png(ctx, file, with_meta, out);
  spng_ctx_free(ctx);
  return result;
}

static int write_out(PngWriter* w, const void* bytes, size_t n) {
  if (n == 0 || std::fwrite(bytes, 1, n, w->file) == n) return kOk;
  note_os_error(errno);
  return kFail;
}

// One chunk of the item's own bytes; the CRC covers type and data.
static int write_item_chunk(PngWriter* w, const MetaItem& item) {
  uint8_t head[8];
  store_u32be(head, item.size);
  std::memcpy(head + 4, item.type, 4);
  uLong crc = crc32(0L, item.type, 4);
  if (item.size > 0) crc = crc32(crc, item.data, item.size);
  uint8_t tail[4];
  store_u32be(tail, static_cast<uint32_t>(crc));
  if (write_out(w, head, 8) != kOk || write_out(w, item.data, item.size) != kOk) return kFail;
  return write_out(w, tail, 4);
}

// The library's bytes pass through unchanged; where its first IDAT chunk
// starts, the items' chunks go first. Splits of the bytes may fall anywhere.
static int pass_through(spng_ctx*, void* user, void* data, size_t n) {
  PngWriter* w = static_cast<PngWriter*>(user);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    if (w->injected || w->seen < w->next_chunk) {
      const uint64_t gap = w->next_chunk - w->seen;
      const size_t k = w->injected || gap > n ? n : static_cast<size_t>(gap);
      if (write_out(w, p, k) != kOk) return SPNG_IO_ERROR;
      w->seen += k;
      p += k;
      n -= k;
      continue;
    }
    const size_t k = sizeof w->head - w->head_got < n ? sizeof w->head - w->head_got : n;
    std::memcpy(w->head + w->head_got, p, k);
    w->head_got += k;
    w->seen += k;
    p += k;
    n -= k;
    if (w->head_got < sizeof w->head) continue;
    w->head_got = 0;
    if (std::memcmp(w->head + 4, "IDAT", 4) == 0) {
      for (uint32_t i = 0; i < w->item_count; ++i)
        if (meta_type_known(w->items[i].type) && write_item_chunk(w, w->items[i]) != kOk)
          return SPNG_IO_ERROR;
      w->injected = true;
    }
    w->next_chunk = w->seen + uint64_t{load_u32be(w->head)} + 4;  // data and CRC
    if (write_out(w, w->head, sizeof w->head) != kOk) return SPNG_IO_ERROR;
  }
  return 0;
}

static int start_png(PngWriter* w, uint32_t width, uint32_t height, uint32_t channels,
                     uint32_t bit_depth, int png_level) {
  static constexpr uint8_t kColourType[5] = {0, SPNG_COLOR_TYPE_GRAYSCALE,
                                             SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                             SPNG_COLOR_TYPE_TRUECOLOR,
                                             SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  w->ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  if (w->ctx == nullptr) return kFail;
  // Without items the library writes to the file itself, as it always has.
  const int set = w->item_count > 0 ? spng_set_png_stream(w->ctx, pass_through, w)
                                    : spng_set_png_file(w->ctx, w->file);
  if (set != 0) return kFail;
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
                    uint32_t channels, uint32_t bit_depth, int png_level, const MetaItem* items,
                    uint32_t item_count) {
  if (channels < 1 || channels > 4 || png_level < 0 || png_level > 9) return kFail;
  if (item_count > 0 && items == nullptr) return kFail;
  w->items = items;
  w->item_count = item_count;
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
