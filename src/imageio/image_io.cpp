// The ImageReader's dispatch by the first bytes of a file, and the
// ImageWriter that hands decoded rows to the PNM, PNG or BMP writer.
#include "imageio/image_io.h"

#include <cstring>
#include <new>
#include <utility>

#include "imageio/bmp.h"
#include "imageio/png_io.h"
#include "imageio/pnm.h"
#include "platform/bytes.h"

namespace kivor {

static constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

int read_image(const char* path, uint32_t ring_hint, Image* out, bool with_meta) {
  File file;
  if (file.open_read(path) != kOk) return kFail;
  return read_image_file(std::move(file), ring_hint, out, with_meta);
}

int read_image_file(File&& source, uint32_t ring_hint, Image* out, bool with_meta) {
  File file = std::move(source);
  uint8_t magic[8];
  const size_t n = file.read(magic, sizeof magic);
  if (n == sizeof magic && std::memcmp(magic, kPngSignature, sizeof magic) == 0)
    return read_png(file, out, with_meta);
  if (n >= 2 && magic[0] == 'B' && magic[1] == 'M') return read_bmp(&file, out, with_meta);
  if (n < 2 || magic[0] != 'P' || file.seek(2) != kOk) return kFail;
  // read_pnm keeps the file open only inside a streamed Image; our File
  // closes itself on every other path.
  return read_pnm(&file, static_cast<char>(magic[1]), ring_hint, out);
}

OutputFormat output_format_for_name(const char* name) {
  const size_t len = name == nullptr ? 0 : std::strlen(name);
  if (len < 4) return OutputFormat::kPnm;
  char ext[5];
  for (size_t i = 0; i < 4; ++i) {
    const char c = name[len - 4 + i];
    ext[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  ext[4] = '\0';
  if (std::strcmp(ext, ".png") == 0) return OutputFormat::kPng;
  if (std::strcmp(ext, ".bmp") == 0) return OutputFormat::kBmp;
  return OutputFormat::kPnm;
}

// A pHYs chunk's pixels per metre, when it gives them in metres and they fit
// a BMP's signed fields.
static bool bmp_resolution(const MetaItem& item, uint32_t* x, uint32_t* y) {
  if (std::memcmp(item.type, "pHYs", 4) != 0 || item.size != 9 || item.data[8] != 1) return false;
  const uint32_t px = load_u32be(item.data);
  const uint32_t py = load_u32be(item.data + 4);
  if (px < 1 || px > INT32_MAX || py < 1 || py > INT32_MAX) return false;
  *x = px;
  *y = py;
  return true;
}

bool writer_keeps(OutputFormat format, const MetaItem& item) {
  uint32_t x = 0, y = 0;
  switch (format) {
    case OutputFormat::kPng: return meta_type_known(item.type);
    case OutputFormat::kBmp: return bmp_resolution(item, &x, &y);
    case OutputFormat::kPnm: return false;
  }
  return false;
}

struct ImageWriter {
  OutputFormat format = OutputFormat::kPnm;
  File own;              // the output, when the writer opened it by name
  File* target = nullptr;  // where the bytes go
  File spool;            // BMP rows for a target that cannot seek
  File* file = nullptr;  // PNM and BMP rows: the target or the spool
  PngWriter png;
  BmpWriter bmp;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  uint64_t bytes_per_row = 0;
  uint32_t rows_written = 0;
  // PNM stores samples of a maxval below 256 in one byte, whatever the
  // image's bit depth: 2-byte samples are narrowed (they are all below 256).
  bool narrow = false;
};

static int open_writer(ImageWriter* w, uint32_t maxval, int png_level, const MetaItem* meta,
                       uint32_t meta_count, int threads) {
  if (w->format == OutputFormat::kPng)
    return open_png_writer(&w->png, *w->target, w->width, w->height, w->channels, w->bit_depth,
                           png_level, meta, meta_count, threads);
  w->file = w->target;
  if (w->format == OutputFormat::kBmp) {
    if (!w->target->seekable()) {
      if (w->spool.open_anonymous() != kOk) return kFail;
      w->file = &w->spool;
    }
    uint32_t x = kBmpDefaultResolution, y = kBmpDefaultResolution;
    for (uint32_t i = 0; i < meta_count; ++i)
      if (bmp_resolution(meta[i], &x, &y)) break;
    return open_bmp_writer(w->file, &w->bmp, w->width, w->height, w->channels, w->bit_depth,
                           maxval, x, y);
  }
  char head[kMaxPnmHeader];
  const size_t n = format_pnm_header(head, w->width, w->height, w->channels, maxval);
  if (n == 0) return kFail;
  return w->file->write(head, n);
}

int open_image_writer(ImageWriter** out, const char* name, uint32_t width, uint32_t height,
                      uint32_t channels, uint32_t bit_depth, uint32_t maxval, int png_level) {
  *out = nullptr;
  // The file is created before any refusal, as the caller documents.
  File file;
  if (file.open_write(name) != kOk) return kFail;
  ImageWriter* w = nullptr;
  if (open_image_writer_on(&w, &file, output_format_for_name(name), width, height, channels,
                           bit_depth, maxval, png_level) != kOk)
    return kFail;
  w->own = std::move(file);
  w->target = &w->own;
  if (w->file != &w->spool) w->file = w->target;
  *out = w;
  return kOk;
}

int open_image_writer_on(ImageWriter** out, File* target, OutputFormat format, uint32_t width,
                         uint32_t height, uint32_t channels, uint32_t bit_depth, uint32_t maxval,
                         int png_level, const MetaItem* meta, uint32_t meta_count,
                         int threads) {
  *out = nullptr;
  if (width < 1 || width > kMaxImageDimension || height < 1 || height > kMaxImageDimension ||
      channels < 1 || channels > 4 || bit_depth < 8 || bit_depth > 16 || maxval < 1 ||
      maxval > 65535)
    return kFail;
  ImageWriter* w = new (std::nothrow) ImageWriter;
  if (w == nullptr) return kFail;
  w->format = format;
  w->target = target;
  w->narrow = format == OutputFormat::kPnm && bit_depth > 8 && maxval < 256;
  w->width = width;
  w->height = height;
  w->channels = channels;
  w->bit_depth = bit_depth;
  w->bytes_per_row = static_cast<uint64_t>(width) * channels * (bit_depth <= 8 ? 1 : 2);
  if (open_writer(w, maxval, png_level, meta, meta_count, threads) != kOk) {
    // Marks the writer complete so that close reports only its own failure.
    w->rows_written = height;
    (void)close_image_writer(w);
    return kFail;
  }
  *out = w;
  return kOk;
}

// Little-endian samples become the big-endian ones PNM stores.
static void exchange_sample_bytes(uint8_t* p, uint64_t bytes) {
  for (uint64_t i = 0; i + 1 < bytes; i += 2) std::swap(p[i], p[i + 1]);
}

int write_image_rows(ImageWriter* w, uint8_t* rows, uint32_t row_count) {
  if (w == nullptr || row_count > w->height - w->rows_written) return kFail;
  const uint64_t bytes = static_cast<uint64_t>(row_count) * w->bytes_per_row;
  switch (w->format) {
    case OutputFormat::kPnm:
      if (w->narrow) {
        for (uint64_t i = 0; i < bytes / 2; ++i) rows[i] = rows[2 * i];
        if (w->file->write(rows, bytes / 2) != kOk) return kFail;
        w->rows_written += row_count;
        return kOk;
      }
      if (w->bit_depth > 8) exchange_sample_bytes(rows, bytes);
      if (w->file->write(rows, bytes) != kOk) return kFail;
      w->rows_written += row_count;
      return kOk;
    case OutputFormat::kPng:
      for (uint32_t i = 0; i < row_count; ++i) {
        if (write_png_row(&w->png, rows + i * w->bytes_per_row, w->bytes_per_row) != kOk)
          return kFail;
        ++w->rows_written;
      }
      return kOk;
    case OutputFormat::kBmp:
      for (uint32_t i = 0; i < row_count; ++i) {
        if (write_bmp_row(w->file, &w->bmp, rows + i * w->bytes_per_row, w->rows_written) !=
            kOk)
          return kFail;
        ++w->rows_written;
      }
      return kOk;
  }
  return kFail;
}

int close_image_writer(ImageWriter* w) {
  if (w == nullptr) return kOk;
  int result = w->rows_written == w->height ? kOk : kFail;
  if (w->format == OutputFormat::kPng && close_png_writer(&w->png) != kOk) result = kFail;
  // A gathered BMP goes out in one pass, now that every row is in place.
  if (w->file == &w->spool && result == kOk &&
      (w->spool.seek(0) != kOk || copy_file_data(w->spool, *w->target) != kOk))
    result = kFail;
  if (w->own.is_open() && w->own.close() != kOk) result = kFail;
  delete w;
  return result;
}

}  // namespace kivor
