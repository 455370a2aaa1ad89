// BMP reading and writing. All header fields are little-endian and every
// offset and size derived from them is formed in 64 bits.
#include "imageio/bmp.h"

#include <zlib.h>

#include <cstring>
#include <utility>

#include "platform/bytes.h"

namespace kivor {

// Reads uncompressed BMP files into an Image and writes image rows back out as BMP. Both
// directions swap between the file's blue-green-red order and the image's red-green-blue, and
// between bottom-up file rows and top-down image rows. read_bmp checks the header, loads the
// pixels, collects metadata through read_bmp_meta and hands the result over only when every step
// succeeded. For writing, open_bmp_writer must come first: it writes the header and leaves in the
// BmpWriter the layout from which write_bmp_row computes each row's place.
static constexpr uint64_t kBmpHeaderSize = 54;

static int32_t load_i32le(const uint8_t* p) { return static_cast<int32_t>(load_u32le(p)); }

// A V5 info header's colour space that says "the profile follows".
static constexpr uint32_t kProfileEmbedded = 0x4D424544;  // 'MBED'
static constexpr char kIccKeyword[] = "ICC profile";

// The profile as an iCCP chunk's data: keyword, NUL, method 0, deflate stream.
static int icc_chunk_data(const uint8_t* profile, uint64_t size, AlignedBuffer* out,
                          uint32_t* out_size) {
  // sizeof counts the keyword's NUL, so this is 11 letters + NUL + the method byte = 13; the
  // method byte sits at index 12 and the deflate stream starts at 13.
  const uint64_t lead = sizeof kIccKeyword + 1;
  // Worst-case length of the deflate stream. compress2 takes it as the room available and replaces
  // it with the length really used, so out_size is usually smaller than the buffer.
  uLongf packed = compressBound(static_cast<uLong>(size));
  if (!out->allocate(lead + packed, 8)) return kFail;
  std::memcpy(out->data(), kIccKeyword, sizeof kIccKeyword);
  out->data()[lead - 1] = 0;
  if (compress2(out->data() + lead, &packed, profile, static_cast<uLong>(size), 9) != Z_OK)
    return kFail;
  *out_size = static_cast<uint32_t>(lead + packed);
  return kOk;
}

// The resolution of the info header as a pHYs chunk (pixels per metre), and
// an embedded ICC profile of a V5 header as an iCCP chunk. A profile that
// lies outside the file is noted as dropped.
static int read_bmp_meta(const File& file, const uint8_t* head, uint64_t info_size,
                         bool with_meta, ImageMeta* out) {
  ImageMeta m;
  const int32_t x = load_i32le(head + 38);
  const int32_t y = load_i32le(head + 42);
  uint8_t phys[9];
  // Zero or negative in either direction counts as no resolution at all, and no pHYs item is made.
  const bool has_phys = x > 0 && y > 0;
  if (has_phys) {
    store_u32be(phys, static_cast<uint32_t>(x));
    store_u32be(phys + 4, static_cast<uint32_t>(y));
    phys[8] = 1;  // metres
    add_to_summary(&m.found, kMetaResolution, sizeof phys);
  }
  AlignedBuffer icc;
  uint32_t icc_size = 0;
  uint8_t v5[68];
  // A V5 info header is 124 bytes long. The 68 bytes read here are its tail, from byte 56 to the
  // end (56 + 68 = 124), so the profile's offset and size at 112 and 116 appear at v5 + 56 and v5
  // + 60.
  if (info_size >= 124 && file.read_at(14 + 56, v5, sizeof v5) == sizeof v5 &&
      load_u32le(v5) == kProfileEmbedded && load_u32le(v5 + 60) > 0) {
    // Offset and size count from the start of the info header.
    const uint64_t at = 14 + uint64_t{load_u32le(v5 + 56)};
    const uint64_t size = load_u32le(v5 + 60);
    uint64_t file_size = 0;
    // The offset is compared first so that file_size - at cannot wrap. The size limit also bounds
    // the allocation below, since the size comes straight from the header.
    const bool inside = file.size(&file_size) == kOk && at <= file_size &&
                        size <= file_size - at && size < kMetaSectionMaxBytes;
    if (!inside) {
      add_to_summary(&m.dropped, kMetaIcc, size);
    } else if (!with_meta) {
      // Without with_meta the profile is not read, so the tally holds its raw size; with it, the
      // tally holds the size of the compressed iCCP data.
      add_to_summary(&m.found, kMetaIcc, size);
    } else {
      AlignedBuffer profile;
      if (!profile.allocate(size, 8) || file.read_at(at, profile.data(), size) != size ||
          icc_chunk_data(profile.data(), size, &icc, &icc_size) != kOk)
        return kFail;
      add_to_summary(&m.found, kMetaIcc, icc_size);
    }
  }
  // Decided on the complete tally and before anything is stored: an oversized set keeps its counts
  // but gets no items.
  m.oversized = meta_section_bytes(m.found.count, m.found.bytes) > kMetaSectionMaxBytes;
  if (with_meta && !m.oversized && m.found.count > 0) {
    // The room is exactly what was tallied, so the additions below must match the tally item for
    // item: pHYs first, then iCCP.
    if (allocate_meta(&m, m.found.count, m.found.bytes) != kOk) return kFail;
    uint8_t* dst = nullptr;
    if (has_phys && (dst = add_meta_item(&m, "pHYs", sizeof phys)) == nullptr) return kFail;
    if (has_phys) std::memcpy(dst, phys, sizeof phys);
    if (icc_size > 0 && (dst = add_meta_item(&m, "iCCP", icc_size)) == nullptr) return kFail;
    if (icc_size > 0) std::memcpy(dst, icc.data(), icc_size);
  }
  *out = std::move(m);
  return kOk;
}

int read_bmp(File* file, Image* out, bool with_meta) {
  uint8_t head[kBmpHeaderSize];
  if (file->seek(0) != kOk || file->read(head, sizeof head) != sizeof head) return kFail;
  ByteCursor in{head, head + sizeof head};
  const uint8_t* b = nullptr;
  if (take(in, kBmpHeaderSize, &b) != kOk) return kFail;
  if (b[0] != 'B' || b[1] != 'M') return kFail;
  const uint64_t pixel_offset = load_u32le(b + 10);
  const uint64_t info_size = load_u32le(b + 14);
  const int32_t width = load_i32le(b + 18);
  const int32_t height = load_i32le(b + 22);
  const uint32_t bpp = load_u16le(b + 28);
  const uint32_t compression = load_u32le(b + 30);
  const uint32_t colours_used = load_u32le(b + 46);

  if (info_size < 40) return kFail;
  if (width <= 0 || static_cast<uint32_t>(width) > kMaxImageDimension) return kFail;
  // INT32_MIN has no positive counterpart; it is out of range like any other.
  if (height == 0 || height == INT32_MIN) return kFail;
  // A negative height means the file's first row is the top one; the row count is its absolute
  // value.
  const bool top_down = height < 0;
  const uint32_t rows = static_cast<uint32_t>(top_down ? -height : height);
  if (rows > kMaxImageDimension) return kFail;
  if (bpp != 8 && bpp != 24 && bpp != 32) return kFail;
  if (compression != 0) return kFail;

  uint8_t palette[256 * 4];
  // A file may carry fewer than 256 entries; pixel values beyond them then come out black instead
  // of as stray stack bytes.
  std::memset(palette, 0, sizeof palette);
  uint32_t channels = bpp / 8;
  if (bpp == 8) {
    // Zero or an out-of-range colour count means a full palette of 256 entries.
    const uint32_t entries = colours_used >= 1 && colours_used <= 256 ? colours_used : 256;
    // The palette follows the info header, whose length varies, so its place is computed from
    // info_size and not from the 54 bytes already read.
    if (file->seek(14 + info_size) != kOk) return kFail;
    if (file->read(palette, entries * 4u) != entries * 4u) return kFail;
    bool gray = true;
    for (uint32_t i = 0; i < 256 && gray; ++i) {
      const uint8_t* e = palette + 4 * i;
      // One channel is used only if all 256 entries map i to (i, i, i), so that indices can be
      // copied as samples. A two-entry palette of black and white fails at entry 1 and becomes
      // RGB.
      gray = e[0] == i && e[1] == i && e[2] == i;
    }
    channels = gray ? 1 : 3;
  }

  // Built in a local, so that a failure further down leaves the caller's image as it was.
  Image img;
  img.width = static_cast<uint32_t>(width);
  img.height = rows;
  img.channels = channels;
  img.bit_depth = 8;
  img.maxval = 255;
  // (width * bpp + 31) / 32 * 4 cannot overflow: width <= 2^24, bpp <= 32.
  const uint64_t file_row = (static_cast<uint64_t>(img.width) * bpp + 31) / 32 * 4;
  uint64_t file_bytes = 0, needed = 0;
  if (checked_mul(file_row, rows, &needed) != kOk ||
      checked_add(needed, pixel_offset, &needed) != kOk)
    return kFail;
  // Refuse before allocating when the file is known to be too short.
  if (file->size(&file_bytes) == kOk && file_bytes > 0 && file_bytes < needed) return kFail;
  if (allocate_whole_image(&img) != kOk) return kFail;
  AlignedBuffer row;
  // Holds one file row with its filler. Five pixels of 24 bits are 120 bits: (120 + 31) / 32 * 4 =
  // 16 bytes, 15 of samples and 1 of filler that the loops below skip.
  if (!row.allocate(file_row + kImagePadding)) return kFail;
  if (file->seek(pixel_offset) != kOk) return kFail;

  for (uint32_t i = 0; i < rows; ++i) {
    if (file->read(row.data(), file_row) != file_row) return kFail;
    // File rows are read in order; for a bottom-up file of 3 rows, file row 0 goes to image row 2.
    uint8_t* dst = img.row_pointer(top_down ? i : rows - 1 - i);
    const uint8_t* src = row.data();
    const uint32_t w = img.width;
    if (bpp == 8 && channels == 1) {
      std::memcpy(dst, src, w);
    } else if (bpp == 8) {
      for (uint32_t x = 0; x < w; ++x) {
        // Palette entries are blue, green, red and a fourth byte, which is ignored.
        const uint8_t* e = palette + 4u * src[x];
        dst[3 * x] = e[2];
        dst[3 * x + 1] = e[1];
        dst[3 * x + 2] = e[0];
      }
    } else if (bpp == 24) {
      for (uint32_t x = 0; x < w; ++x) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
      }
    } else {
      for (uint32_t x = 0; x < w; ++x) {
        dst[4 * x] = src[4 * x + 2];
        dst[4 * x + 1] = src[4 * x + 1];
        dst[4 * x + 2] = src[4 * x];
        // The fourth byte is kept as the alpha sample, unchanged.
        dst[4 * x + 3] = src[4 * x + 3];
      }
    }
  }
  // A profile outside the file is only counted as dropped, but a failed read, compression or
  // allocation here fails the whole image.
  if (read_bmp_meta(*file, head, info_size, with_meta, &img.meta) != kOk) return kFail;
  *out = std::move(img);
  return kOk;
}

int open_bmp_writer(File* file, BmpWriter* w, uint32_t width, uint32_t height, uint32_t channels,
                    uint32_t bit_depth, uint32_t maxval, uint32_t ppm_x, uint32_t ppm_y) {
  if (bit_depth > 8 || channels == 2 || channels < 1 || channels > 4 || maxval != 255)
    return kFail;
  const uint64_t padded_row = (static_cast<uint64_t>(width) * channels + 3) / 4 * 4;
  // One channel needs the gray palette of 256 four-byte entries between header and pixels: 54 +
  // 1024 = 1078.
  const uint64_t pixel_offset = channels == 1 ? kBmpHeaderSize + 1024 : kBmpHeaderSize;
  uint64_t image_bytes = 0, file_bytes = 0;
  // The header stores the file size and image size in 32 bits, so a larger file cannot be
  // described.
  if (checked_mul(padded_row, height, &image_bytes) != kOk ||
      checked_add(image_bytes, pixel_offset, &file_bytes) != kOk || file_bytes > UINT32_MAX)
    return kFail;
  if (width < 1 || height < 1 || width > kMaxImageDimension || height > kMaxImageDimension)
    return kFail;

  // Sized for the larger case; only the first pixel_offset bytes are written. Fields not set
  // below, compression among them, stay zero.
  uint8_t head[kBmpHeaderSize + 1024];
  std::memset(head, 0, sizeof head);
  head[0] = 'B';
  head[1] = 'M';
  store_u32le(head + 2, static_cast<uint32_t>(file_bytes));
  store_u32le(head + 10, static_cast<uint32_t>(pixel_offset));
  store_u32le(head + 14, 40);
  store_u32le(head + 18, width);
  // A positive height declares bottom-up rows, which write_bmp_row relies on.
  store_u32le(head + 22, height);
  store_u16le(head + 26, 1);
  store_u16le(head + 28, static_cast<uint16_t>(8 * channels));
  store_u32le(head + 34, static_cast<uint32_t>(image_bytes));
  store_u32le(head + 38, ppm_x);
  store_u32le(head + 42, ppm_y);
  store_u32le(head + 46, channels == 1 ? 256 : 0);
  if (channels == 1) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint8_t* e = head + kBmpHeaderSize + 4 * i;
      e[0] = e[1] = e[2] = static_cast<uint8_t>(i);
    }
  }
  if (!w->row.allocate(padded_row, 32, true)) return kFail;
  if (file->write(head, pixel_offset) != kOk) return kFail;
  // Set only once the header is written. Until then a fresh BmpWriter has height 0, and
  // write_bmp_row refuses every row.
  w->width = width;
  w->height = height;
  w->channels = channels;
  w->padded_row = padded_row;
  w->pixel_offset = pixel_offset;
  return kOk;
}

int write_bmp_row(File* file, BmpWriter* w, const uint8_t* src, uint32_t r) {
  if (r >= w->height) return kFail;
  uint8_t* dst = w->row.data();
  const uint32_t n = w->width;
  if (w->channels == 1) {
    std::memcpy(dst, src, n);
  } else if (w->channels == 3) {
    // Samples go through the writer's own buffer, so the caller's row is not modified by the swap.
    for (uint32_t x = 0; x < n; ++x) {
      dst[3 * x] = src[3 * x + 2];
      dst[3 * x + 1] = src[3 * x + 1];
      dst[3 * x + 2] = src[3 * x];
    }
  } else {
    for (uint32_t x = 0; x < n; ++x) {
      dst[4 * x] = src[4 * x + 2];
      dst[4 * x + 1] = src[4 * x + 1];
      dst[4 * x + 2] = src[4 * x];
      dst[4 * x + 3] = src[4 * x + 3];
    }
  }
  // The filler bytes after the samples were zeroed at allocation and are never written.
  const uint64_t at = w->pixel_offset + static_cast<uint64_t>(w->height - 1 - r) * w->padded_row;
  // Each row seeks to its own place, so rows may come in any order. With width 5, 3 channels and
  // height 3, row 0 goes to 54 + 2 * 16 = 86.
  if (file->seek(at) != kOk) return kFail;
  return file->write(dst, w->padded_row);
}

}  // namespace kivor
