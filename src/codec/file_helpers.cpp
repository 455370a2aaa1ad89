// File helpers of the API: image files in, .kivor files out and back, over
// the same pipelines as memory and streams. The only users of imageio here.
#include <kivor/kivor.h>

#include <cstring>

#include "codec/file_helpers.h"

#include "codec/api_internal.h"
#include "codec/dec_pipeline.h"
#include "codec/enc_pipeline.h"
#include "imageio/image.h"
#include "imageio/image_io.h"
#include "platform/files.h"

namespace kivor {

namespace {

// Creates the output on the first write, so that a refusal before any byte
// (a workspace that cannot be had) leaves no file.
struct FileWriter {
  const char* path = nullptr;
  File file;
};

kv_status write_file(void* ctx, const void* bytes, size_t n) {
  FileWriter* w = static_cast<FileWriter*>(ctx);
  if (!w->file.is_open() && w->file.open_write(w->path) != kOk) return KV_ERROR_IO;
  return w->file.write(bytes, n) == kOk ? KV_OK : KV_ERROR_IO;
}

// Positional reads of a streamed image: safe from several threads at once.
kv_status fill_from_image(void* ctx, uint32_t first, uint32_t count, uint8_t* dst,
                          uint64_t stride) {
  const Image* img = static_cast<const Image*>(ctx);
  if (stride != img->row_stride) return KV_ERROR_INVALID_ARGUMENT;
  return read_rows_at(*img, first, count, dst) == kOk ? KV_OK : KV_ERROR_IO;
}

kv_status read_file(void* ctx, void* dst, size_t n, size_t* got) {
  *got = static_cast<File*>(ctx)->read(dst, n);
  return KV_OK;
}

struct ImageOut {
  const char* path = nullptr;  // null: verify only
  int png_level = 0;
  ImageWriter* writer = nullptr;
};

kv_status open_output(void* ctx, const kv_info& info) {
  ImageOut* o = static_cast<ImageOut*>(ctx);
  if (o->path == nullptr) return KV_OK;
  return open_image_writer(&o->writer, o->path, info.width, info.height, info.channels,
                           info.bit_depth, info.maxval, o->png_level) == kOk
             ? KV_OK
             : KV_ERROR_IO;
}

kv_status write_rows(void* ctx, uint32_t first, uint32_t count, uint8_t* rows, uint64_t stride) {
  ImageOut* o = static_cast<ImageOut*>(ctx);
  if (o->writer == nullptr) return KV_OK;
  return write_image_rows(o->writer, rows, count) == kOk ? KV_OK : KV_ERROR_IO;
}

kv_info info_of_image(const Image& img, int level) {
  kv_info info;
  std::memset(&info, 0, sizeof info);
  info.width = img.width;
  info.height = img.height;
  info.channels = img.channels;
  info.bit_depth = img.bit_depth;
  info.maxval = img.maxval;
  info.level = static_cast<uint32_t>(level);
  info.bytes_per_sample = img.bytes_per_sample();
  info.strip_height = level < 3 ? 128 : 256;
  return info;
}

}  // namespace

kv_status encode_image_file(const Image& img, const char* output, int threads, int level) {
  EncodeSource src(img.width, img.height, img.channels, img.bit_depth, img.maxval);
  src.rows = img.rows();
  if (img.streamed()) {
    src.fill = fill_from_image;
    src.fill_ctx = const_cast<Image*>(&img);
    src.fill_concurrent = true;
  }
  FileWriter out;
  out.path = output;
  kv_status r = encode_pipeline(src, level, threads, write_file, &out);
  if (out.file.is_open() && out.file.close() != kOk && r == KV_OK) r = KV_ERROR_IO;
  return r;
}

kv_status decode_image_file(const char* input, const char* output, int threads, int png_level,
                            uint64_t max_pixels, uint64_t max_memory, kv_info* info) {
  File in;
  if (in.open_read(input) != kOk) return KV_ERROR_IO;
  DecodeSource src;
  src.read = read_file;
  src.ctx = &in;
  if (in.size(&src.size) != kOk) return KV_ERROR_IO;
  ImageOut out;
  out.path = output;
  out.png_level = png_level;
  DecodeTarget target;
  target.begin = open_output;
  target.deliver = write_rows;
  target.ctx = &out;
  kv_status r = decode_pipeline(src, threads, max_pixels, max_memory, target, info);
  // A failing close loses written data: a failure even after a mismatch.
  // (After any other failure the image is short, and close says so too.)
  if (out.writer != nullptr && close_image_writer(out.writer) != kOk &&
      (r == KV_OK || r == KV_ERROR_CHECKSUM_MISMATCH))
    r = KV_ERROR_IO;
  (void)in.close();
  return r;
}

}  // namespace kivor

using namespace kivor;

extern "C" {

kv_status kv_encode_file(const char* image_path, const char* kivor_path,
                         const kv_options* options, kv_info* image) {
  if (image_path == nullptr || kivor_path == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions o;
  kv_status r = resolve_options(options, &o);
  if (r != KV_OK) return r;
  Image img;
  const uint32_t ring_hint = o.threads < 2 ? 1u : 2u * static_cast<uint32_t>(o.threads);
  if (read_image(image_path, ring_hint, &img) != kOk) return KV_ERROR_UNREADABLE_IMAGE;
  if (image != nullptr) *image = info_of_image(img, o.level);
  r = encode_image_file(img, kivor_path, o.threads, o.level);
  release_image(&img);
  if (r == KV_OK && image != nullptr) image->format_version = KV_FORMAT_VERSION;
  return r;
}

kv_status kv_decode_file(const char* kivor_path, const char* image_path,
                         const kv_options* options, kv_info* info) {
  if (kivor_path == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions o;
  kv_status r = resolve_options(options, &o);
  if (r != KV_OK) return r;
  return decode_image_file(kivor_path, image_path, o.threads, o.png_level, o.max_pixels,
                           o.max_memory, info);
}

kv_status kv_read_file_info(const char* path, kv_info* info, uint64_t* file_size) {
  if (path == nullptr || info == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  File f;
  if (f.open_read(path) != kOk) return KV_ERROR_IO;
  uint8_t bytes[kContainerHeaderSize];
  const size_t n = f.read(bytes, sizeof bytes);
  uint64_t size = 0;
  if (file_size != nullptr) *file_size = f.size(&size) == kOk ? size : UINT64_MAX;
  return kv_read_info(bytes, n, info);
}

}  // extern "C"
