// libspng adapter. The library hands out and takes 16-bit samples in host
// order, which on our little-endian hosts is already the Image layout, so
// no byte is exchanged in either direction.
#include "imageio/png_io.h"

#include <spng.h>
#include <zlib.h>

#include <dlfcn.h>
#include <errno.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/threads.h"

namespace kivor {

static_assert(std::endian::native == std::endian::little, "samples are held little-endian");

// libspng is loaded on the first PNG, not with the program: a run of PNM
// files then never maps it, nor the zlib it brings, each a tenth of a
// millisecond of every start. The soname is that of the ABI compiled against.
struct SpngCalls {
  decltype(&spng_ctx_new) ctx_new;
  decltype(&spng_ctx_free) ctx_free;
  decltype(&spng_set_crc_action) set_crc_action;
  decltype(&spng_set_png_buffer) set_png_buffer;
  decltype(&spng_set_png_stream) set_png_stream;
  decltype(&spng_set_png_file) set_png_file;
  decltype(&spng_set_option) set_option;
  decltype(&spng_get_ihdr) get_ihdr;
  decltype(&spng_set_ihdr) set_ihdr;
  decltype(&spng_get_trns) get_trns;
  decltype(&spng_get_plte) get_plte;
  decltype(&spng_decoded_image_size) decoded_image_size;
  decltype(&spng_decode_image) decode_image;
  decltype(&spng_encode_image) encode_image;
  decltype(&spng_encode_row) encode_row;
};

template <typename Fn>
static bool find_call(void* lib, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(dlsym(lib, name));
  return *out != nullptr;
}

static const SpngCalls* load_spng() {
  static SpngCalls calls;
  void* lib = dlopen("libspng.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return nullptr;
  SpngCalls& c = calls;
  const bool all = find_call(lib, "spng_ctx_new", &c.ctx_new) &&
                   find_call(lib, "spng_ctx_free", &c.ctx_free) &&
                   find_call(lib, "spng_set_crc_action", &c.set_crc_action) &&
                   find_call(lib, "spng_set_png_buffer", &c.set_png_buffer) &&
                   find_call(lib, "spng_set_png_stream", &c.set_png_stream) &&
                   find_call(lib, "spng_set_png_file", &c.set_png_file) &&
                   find_call(lib, "spng_set_option", &c.set_option) &&
                   find_call(lib, "spng_get_ihdr", &c.get_ihdr) &&
                   find_call(lib, "spng_set_ihdr", &c.set_ihdr) &&
                   find_call(lib, "spng_get_trns", &c.get_trns) &&
                   find_call(lib, "spng_get_plte", &c.get_plte) &&
                   find_call(lib, "spng_decoded_image_size", &c.decoded_image_size) &&
                   find_call(lib, "spng_decode_image", &c.decode_image) &&
                   find_call(lib, "spng_encode_image", &c.encode_image) &&
                   find_call(lib, "spng_encode_row", &c.encode_row);
  return all ? &calls : nullptr;  // the library stays loaded for the next PNG
}

// Null when the library cannot be loaded: every PNG then fails to open.
static const SpngCalls* spng_calls() {
  static const SpngCalls* const calls = load_spng();
  return calls;
}

// Without the library no PNG opens; the error says why rather than blaming the file.
static int no_spng() {
  note_os_error(ELIBACC);
  return kFail;
}

// A stdio stream over a descriptor of its own, so closing it leaves the
// caller's file open.
static FILE* stream_of(const File& file, const char* mode) {
  File own;
  if (own.open_duplicate(file.fd()) != kOk) return nullptr;
  FILE* f = fdopen(own.fd(), mode);
  if (f != nullptr) (void)own.release();
  return f;
}

// The PNG colour type of each channel count.
static constexpr uint8_t kPngColourType[5] = {0, SPNG_COLOR_TYPE_GRAYSCALE,
                                              SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                              SPNG_COLOR_TYPE_TRUECOLOR,
                                              SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};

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

static int decode_png(const SpngCalls& spng, spng_ctx* ctx, const PngBytes& source,
                      bool with_meta, Image* out) {
  // Every CRC up to IEND is already checked, but the library checks the
  // zlib stream's Adler-32 only while it checks critical chunks' CRCs too.
  if (spng.set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_USE) != 0) return kFail;
  if (spng.set_png_buffer(ctx, source.data, static_cast<size_t>(source.size)) != 0) return kFail;
  spng_ihdr ihdr{};
  int e = spng.get_ihdr(ctx, &ihdr);
  if (e != 0) return png_failure(e);
  spng_trns trns{};
  e = spng.get_trns(ctx, &trns);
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
  if (spng.decoded_image_size(ctx, layout.format, &library_bytes) != 0 || library_bytes != bytes)
    return kFail;
  e = spng.decode_image(ctx, img.pixels.data(), bytes, layout.format, layout.flags);
  if (e != 0) return png_failure(e);
  PngFacts facts;
  facts.colour_type = ihdr.color_type;
  facts.bit_depth = ihdr.bit_depth;
  facts.trns = has_trns;
  facts.channels = img.channels;
  facts.image_depth = img.bit_depth;
  if (ihdr.color_type == SPNG_COLOR_TYPE_INDEXED && spng.get_plte(ctx, &facts.plte) != 0)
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
  const SpngCalls* spng = spng_calls();
  if (spng == nullptr) return no_spng();
  spng_ctx* ctx = spng->ctx_new(0);
  if (ctx == nullptr) return kFail;
  const int result = decode_png(*spng, ctx, file, with_meta, out);
  spng->ctx_free(ctx);
  return result;
}

// One chunk: its length, type, the data in pieces, and the CRC over type and
// data. `write(bytes, n)` gives kOk or kFail.
template <typename Write>
static int put_chunk(Write&& write, const char* type, const uint8_t* const* parts,
                     const uint64_t* sizes, int count) {
  uint64_t len = 0;
  for (int i = 0; i < count; ++i) len += sizes[i];
  uint8_t head[8];
  store_u32be(head, static_cast<uint32_t>(len));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0L, head + 4, 4);
  for (int i = 0; i < count; ++i)
    if (sizes[i] > 0) crc = crc32(crc, parts[i], static_cast<uInt>(sizes[i]));
  uint8_t tail[4];
  store_u32be(tail, static_cast<uint32_t>(crc));
  if (write(head, 8) != kOk) return kFail;
  for (int i = 0; i < count; ++i)
    if (sizes[i] > 0 && write(parts[i], static_cast<size_t>(sizes[i])) != kOk) return kFail;
  return write(tail, 4);
}

static int write_out(PngWriter* w, const void* bytes, size_t n) {
  if (n == 0 || std::fwrite(bytes, 1, n, w->file) == n) return kOk;
  note_os_error(errno);
  return kFail;
}

// One chunk of the item's own bytes.
static int write_item_chunk(PngWriter* w, const MetaItem& item) {
  const uint8_t* data = item.data;
  const uint64_t size = item.size;
  return put_chunk([w](const void* p, size_t n) { return write_out(w, p, n); },
                   reinterpret_cast<const char*>(item.type), &data, &size, 1);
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
  const SpngCalls* spng = spng_calls();
  if (spng == nullptr) return no_spng();
  w->ctx = spng->ctx_new(SPNG_CTX_ENCODER);
  if (w->ctx == nullptr) return kFail;
  // Without items the library writes to the file itself, as it always has.
  const int set = w->item_count > 0 ? spng->set_png_stream(w->ctx, pass_through, w)
                                    : spng->set_png_file(w->ctx, w->file);
  if (set != 0) return kFail;
  if (spng->set_option(w->ctx, SPNG_IMG_COMPRESSION_LEVEL, png_level) != 0) return kFail;
  // Level 0: stored deflate blocks of unfiltered rows, fastest and raw-sized.
  if (png_level == 0 && spng->set_option(w->ctx, SPNG_FILTER_CHOICE, 0) != 0) return kFail;
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  // Depths 9..15 go out as 16-bit PNG with their sample values unchanged.
  ihdr.bit_depth = bit_depth <= 8 ? 8 : 16;
  ihdr.color_type = kPngColourType[channels];
  if (spng->set_ihdr(w->ctx, &ihdr) != 0) return kFail;
  if (spng->encode_image(w->ctx, nullptr, 0, SPNG_FMT_PNG,
                        SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE) != 0)
    return kFail;
  return kOk;
}

// Raw bytes of filtered rows per band (rounded to whole rows): large enough
// that a band's thread start and flush marker cost nothing, small enough that
// a few bands in flight per thread stay a small part of the image.
inline constexpr uint64_t kBandBytes = 1u << 20;
inline constexpr uint32_t kWindowBytes = 32768;  // deflate's window: the dictionary
inline constexpr int kMaxBandThreads = 64;

struct PngBand {
  AlignedBuffer out;  // deflated bytes
  uint64_t out_size = 0;
  uLong adler = 1;    // of the band's filtered bytes
  uint64_t filtered_bytes = 0;
  int result = kOk;
};

struct PngBands {
  File out;  // a descriptor of its own on the caller's file
  int level = 1;
  uint32_t threads = 1;
  uint32_t height = 0;
  uint32_t bpp = 0;          // bytes per pixel: the filters' distance
  uint64_t row_bytes = 0;    // of a row as stored: big-endian samples, no filter byte
  bool wide = false;
  uint32_t band_rows = 0;
  uint32_t batch_bands = 0;  // bands gathered before they are coded at once
  // Raw rows: the previous row (zero above the image), then the batch's rows.
  AlignedBuffer raw;
  uint32_t raw_rows = 0;     // rows of the batch gathered
  // Filtered rows of the batch, after the window of the bytes before them.
  AlignedBuffer filtered;
  uint64_t carried = 0;      // bytes of that window, 0 .. kWindowBytes
  PngBand band[kMaxBandThreads];
  uLong adler = 1;           // of every filtered byte so far
  uint32_t rows_done = 0;
  bool started = false;      // the zlib header is out
  bool failed = false;
};

static uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// One row under filter f (0 none .. 4 Paeth), with its previous row `up`.
static void filter_row(uint32_t f, const uint8_t* row, const uint8_t* up, uint64_t n, uint32_t bpp,
                       uint8_t* dst) {
  for (uint64_t i = 0; i < n; ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = up[i];
    const int c = i >= bpp ? up[i - bpp] : 0;
    int pred = 0;
    switch (f) {
      case 1: pred = a; break;
      case 2: pred = b; break;
      case 3: pred = (a + b) >> 1; break;
      case 4: pred = paeth(a, b, c); break;
      default: break;
    }
    dst[i] = static_cast<uint8_t>(row[i] - pred);
  }
}

// The filter whose bytes, read as signed, have the smallest sum of
// magnitudes (the first such), then the row under it after its type byte.
static void filter_best(const uint8_t* row, const uint8_t* up, uint64_t n, uint32_t bpp,
                        uint8_t* scratch, uint8_t* dst) {
  uint64_t best_sum = UINT64_MAX;
  uint32_t best = 0;
  for (uint32_t f = 0; f < 5; ++f) {
    filter_row(f, row, up, n, bpp, scratch);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(scratch[i])));
    if (sum < best_sum) {
      best_sum = sum;
      best = f;
    }
  }
  dst[0] = static_cast<uint8_t>(best);
  filter_row(best, row, up, n, bpp, dst + 1);
}

static uint32_t band_row_count(const PngBands& b, uint32_t k) {
  const uint32_t first = k * b.band_rows;
  return b.raw_rows - first < b.band_rows ? b.raw_rows - first : b.band_rows;
}

// Band k of the batch: its rows filtered into place, then deflated alone,
// with the 32 KiB of filtered bytes before it as the dictionary.
static int filter_band(PngBands* b, uint32_t k) {
  const uint64_t stored = b->row_bytes + 1;
  AlignedBuffer scratch;
  if (!scratch.allocate(b->row_bytes, 32)) return kFail;
  const uint32_t rows = band_row_count(*b, k);
  for (uint32_t y = k * b->band_rows; y < k * b->band_rows + rows; ++y) {
    const uint8_t* row = b->raw.data() + (y + 1) * b->row_bytes;
    uint8_t* dst = b->filtered.data() + kWindowBytes + y * stored;
    filter_best(row, row - b->row_bytes, b->row_bytes, b->bpp, scratch.data(), dst);
  }
  return kOk;
}

static int deflate_band(PngBands* b, uint32_t k, bool last) {
  PngBand& band = b->band[k];
  const uint64_t stored = b->row_bytes + 1;
  const uint8_t* in = b->filtered.data() + kWindowBytes + uint64_t{k} * b->band_rows * stored;
  const uint64_t n = uint64_t{band_row_count(*b, k)} * stored;
  // The window: the bytes just before, from this batch or the last one's tail.
  const uint64_t before = (in - b->filtered.data()) - (kWindowBytes - b->carried);
  const uint64_t dict = before < kWindowBytes ? before : kWindowBytes;
  z_stream z{};
  // Raw deflate: the zlib header and Adler-32 go around the joined bands.
  // Z_FILTERED suits filtered rows (the smaller file on photos and 16-bit images).
  if (deflateInit2(&z, b->level, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return kFail;
  int r = Z_OK;
  if (dict > 0) r = deflateSetDictionary(&z, in - dict, static_cast<uInt>(dict));
  const uint64_t bound = deflateBound(&z, static_cast<uLong>(n)) + 16;
  if (r != Z_OK || !band.out.allocate(bound, 32)) {
    deflateEnd(&z);
    return kFail;
  }
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = band.out.data();
  z.avail_out = static_cast<uInt>(bound);
  // A sync flush ends every band but the last on a byte boundary, so that
  // the bands' bytes join into one stream.
  r = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
  band.out_size = bound - z.avail_out;
  deflateEnd(&z);
  if (r != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) return kFail;
  band.adler = adler32(1L, in, static_cast<uInt>(n));
  band.filtered_bytes = n;
  return kOk;
}

struct BandRun {
  PngBands* b = nullptr;
  uint32_t bands = 0;
  uint32_t step = 1;
  bool deflating = false;
  bool last = false;  // the batch ends the image
};

static void run_bands(BandRun* run, uint32_t first) {
  PngBands* b = run->b;
  for (uint32_t k = first; k < run->bands; k += run->step) {
    const int r = run->deflating ? deflate_band(b, k, run->last && k + 1 == run->bands)
                                 : filter_band(b, k);
    if (r != kOk) b->band[k].result = kFail;
  }
}

struct BandThread {
  BandRun* run = nullptr;
  uint32_t first = 0;
};

static void* band_thread(void* p) {
  BandThread* t = static_cast<BandThread*>(p);
  run_bands(t->run, t->first);
  return nullptr;
}

// Every band of the batch through one step, on up to b->threads threads,
// thread i taking bands i, i + n, ...; the share of a thread that could not
// be started runs here afterwards.
static void bands_at_once(BandRun* run) {
  const uint32_t n = run->b->threads < run->bands ? run->b->threads : run->bands;
  run->step = n;  // fixed before any thread reads it
  BandThread records[kMaxBandThreads];
  ThreadHandle handles[kMaxBandThreads];
  uint32_t started = 1;
  for (; started < n; ++started) {
    records[started] = BandThread{run, started};
    if (start_thread(&handles[started], band_thread, &records[started]) != kOk) break;
  }
  run_bands(run, 0);
  for (uint32_t i = 1; i < started; ++i) join_thread(&handles[i]);
  for (uint32_t i = started; i < n; ++i) run_bands(run, i);
}

static auto file_writer(File* f) {
  return [f](const void* p, size_t n) { return f->write(p, n); };
}

// The gathered rows: filtered, deflated, written in order, band by band.
static int code_batch(PngBands* b) {
  if (b->raw_rows == 0) return kOk;
  const bool last = b->rows_done + b->raw_rows == b->height;
  const uint32_t bands = (b->raw_rows + b->band_rows - 1) / b->band_rows;
  for (uint32_t k = 0; k < bands; ++k) b->band[k].result = kOk;
  BandRun run;
  run.b = b;
  run.bands = bands;
  run.last = last;
  bands_at_once(&run);
  for (uint32_t k = 0; k < bands; ++k)
    if (b->band[k].result != kOk) return kFail;
  run.deflating = true;
  bands_at_once(&run);
  for (uint32_t k = 0; k < bands; ++k) {
    PngBand& band = b->band[k];
    if (band.result != kOk) return kFail;
    b->adler = adler32_combine(b->adler, band.adler, static_cast<z_off_t>(band.filtered_bytes));
    // The zlib header before the first band: deflate, 32 KiB window, no dictionary.
    uint8_t header[2] = {0x78, 0x01};
    const int flevel = b->level < 2 ? 0 : b->level < 6 ? 1 : b->level == 6 ? 2 : 3;
    header[1] = static_cast<uint8_t>(flevel << 6);
    header[1] = static_cast<uint8_t>(header[1] + (31 - (0x78 * 256 + header[1]) % 31) % 31);
    uint8_t trailer[4];
    store_u32be(trailer, static_cast<uint32_t>(b->adler));
    const bool first = !b->started;
    const bool end = last && k + 1 == bands;
    const uint8_t* parts[3] = {header, band.out.data(), trailer};
    const uint64_t sizes[3] = {first ? 2u : 0u, band.out_size, end ? 4u : 0u};
    if (put_chunk(file_writer(&b->out), "IDAT", parts, sizes, 3) != kOk) return kFail;
    b->started = true;
    band.out.reset();
  }
  // The batch's last row and last 32 KiB of filtered bytes go on to the next.
  const uint64_t stored = b->row_bytes + 1;
  std::memcpy(b->raw.data(), b->raw.data() + uint64_t{b->raw_rows} * b->row_bytes, b->row_bytes);
  const uint64_t total = b->carried + uint64_t{b->raw_rows} * stored;
  const uint64_t keep = total < kWindowBytes ? total : kWindowBytes;
  std::memmove(b->filtered.data() + kWindowBytes - keep,
               b->filtered.data() + kWindowBytes + uint64_t{b->raw_rows} * stored - keep, keep);
  b->carried = keep;
  b->rows_done += b->raw_rows;
  b->raw_rows = 0;
  return kOk;
}

static int start_bands(PngWriter* w, const File& file, uint32_t width, uint32_t height,
                       uint32_t channels, uint32_t bit_depth, int png_level, int threads) {
  PngBands* b = new (std::nothrow) PngBands;
  if (b == nullptr) return kFail;
  w->bands = b;
  if (b->out.open_duplicate(file.fd()) != kOk) return kFail;
  b->level = png_level;
  b->threads = threads < 1 ? 1u : threads > kMaxBandThreads ? kMaxBandThreads : static_cast<uint32_t>(threads);
  b->height = height;
  b->wide = bit_depth > 8;
  b->bpp = channels * (b->wide ? 2 : 1);
  b->row_bytes = uint64_t{width} * b->bpp;
  const uint64_t rows = kBandBytes / (b->row_bytes + 1);
  b->band_rows = rows < 1 ? 1u : rows > height ? height : static_cast<uint32_t>(rows);
  b->batch_bands = b->threads;
  const uint64_t batch_rows = uint64_t{b->band_rows} * b->batch_bands;
  uint64_t raw = 0, filtered = 0;
  if (checked_mul(batch_rows + 1, b->row_bytes, &raw) != kOk ||
      checked_mul(batch_rows, b->row_bytes + 1, &filtered) != kOk ||
      !b->raw.allocate(raw, 64, true) || !b->filtered.allocate(filtered + kWindowBytes, 64))
    return kFail;
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t ihdr[13];
  store_u32be(ihdr, width);
  store_u32be(ihdr + 4, height);
  ihdr[8] = static_cast<uint8_t>(b->wide ? 16 : 8);
  ihdr[9] = kPngColourType[channels];
  ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, no interlace
  const uint8_t* part = ihdr;
  const uint64_t size = sizeof ihdr;
  if (b->out.write(kSignature, 8) != kOk ||
      put_chunk(file_writer(&b->out), "IHDR", &part, &size, 1) != kOk)
    return kFail;
  for (uint32_t i = 0; i < w->item_count; ++i) {
    const MetaItem& item = w->items[i];
    const uint8_t* data = item.data;
    const uint64_t item_size = item.size;
    if (meta_type_known(item.type) &&
        put_chunk(file_writer(&b->out), reinterpret_cast<const char*>(item.type), &data,
                  &item_size, 1) != kOk)
      return kFail;
  }
  return kOk;
}

static int add_band_row(PngBands* b, const uint8_t* row, size_t bytes) {
  if (b->failed || bytes != b->row_bytes || b->rows_done + b->raw_rows >= b->height) return kFail;
  uint8_t* dst = b->raw.data() + uint64_t{b->raw_rows + 1} * b->row_bytes;
  if (b->wide) {
    for (uint64_t i = 0; i + 1 < bytes; i += 2) {  // PNG stores samples big-endian
      dst[i] = row[i + 1];
      dst[i + 1] = row[i];
    }
  } else {
    std::memcpy(dst, row, bytes);
  }
  ++b->raw_rows;
  const bool full = b->raw_rows == b->band_rows * b->batch_bands;
  if ((full || b->rows_done + b->raw_rows == b->height) && code_batch(b) != kOk) {
    b->failed = true;
    return kFail;
  }
  return kOk;
}

static int finish_bands(PngBands* b) {
  static const uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  if (b->failed || b->rows_done != b->height) return kFail;
  return b->out.write(kEnd, sizeof kEnd);
}

int open_png_writer(PngWriter* w, const File& file, uint32_t width, uint32_t height,
                    uint32_t channels, uint32_t bit_depth, int png_level, const MetaItem* items,
                    uint32_t item_count, int threads) {
  if (channels < 1 || channels > 4 || png_level < 0 || png_level > 9) return kFail;
  if (item_count > 0 && items == nullptr) return kFail;
  w->items = items;
  w->item_count = item_count;
  if (png_level > 0) {
    if (start_bands(w, file, width, height, channels, bit_depth, png_level, threads) != kOk) {
      (void)close_png_writer(w);
      return kFail;
    }
    return kOk;
  }
  w->file = stream_of(file, "wb");
  if (w->file == nullptr) return kFail;
  if (start_png(w, width, height, channels, bit_depth, png_level) != kOk) {
    (void)close_png_writer(w);
    return kFail;
  }
  return kOk;
}

int write_png_row(PngWriter* w, const uint8_t* row, size_t bytes) {
  if (w->bands != nullptr) return add_band_row(w->bands, row, bytes);
  // A writer without bands has a context, so the library is loaded.
  const int r = spng_calls()->encode_row(w->ctx, row, bytes);
  return r == 0 || r == SPNG_EOI ? kOk : kFail;
}

int close_png_writer(PngWriter* w) {
  if (w->ctx != nullptr) spng_calls()->ctx_free(w->ctx);
  w->ctx = nullptr;
  int result = kOk;
  if (w->bands != nullptr) {
    result = finish_bands(w->bands);
    if (w->bands->out.is_open() && w->bands->out.close() != kOk) result = kFail;
    delete w->bands;
    w->bands = nullptr;
  }
  if (w->file != nullptr && std::fclose(w->file) != 0) {
    note_os_error(errno);
    result = kFail;
  }
  w->file = nullptr;
  return result;
}

}  // namespace kivor
