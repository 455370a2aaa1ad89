// File helpers of the API: image files in, .kivor files out and back, over
// the same pipelines as memory and streams, with outputs that appear only
// whole. The only users of imageio here.
#include "codec/file_helpers.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "codec/api_internal.h"
#include "codec/dec_pipeline.h"
#include "codec/enc_pipeline.h"
#include "imageio/image_io.h"
#include "format/geometry.h"
#include "platform/files.h"

namespace kivor {

namespace {

bool is_standard_stream(const char* path) { return path[0] == '-' && path[1] == '\0'; }

void note(FileError* e, bool on_output) {
  if (e == nullptr) return;
  e->os_error = last_os_error();
  e->on_output = on_output;
}

// Opens the output on the first write, so that a refusal before any byte
// (a workspace that cannot be had) leaves no file, not even a temporary one.
struct EncodeOut {
  const char* path = nullptr;
  OutputFile out;
  bool opened = false;
  int os_error = 0;
  uint64_t written = 0;
};

kv_status write_encoded(void* ctx, const void* bytes, size_t n) {
  EncodeOut* w = static_cast<EncodeOut*>(ctx);
  if (!w->opened) {
    w->opened = true;
    const int r = is_standard_stream(w->path) ? begin_output_fd(STDOUT_FILENO, &w->out)
                                              : begin_output(w->path, &w->out);
    if (r != kOk) {
      w->os_error = last_os_error();
      return KV_ERROR_IO;
    }
  }
  if (w->out.file.write(bytes, n) == kOk) {
    w->written += n;
    return KV_OK;
  }
  w->os_error = last_os_error();
  return KV_ERROR_IO;
}

// Positional reads of a streamed image: safe from several threads at once.
struct ImageSource {
  const Image* image = nullptr;
  std::atomic<int> os_error{0};
};

kv_status fill_from_image(void* ctx, uint32_t first, uint32_t count, uint8_t* dst,
                          uint64_t stride) {
  ImageSource* s = static_cast<ImageSource*>(ctx);
  if (stride != s->image->row_stride) return KV_ERROR_INVALID_ARGUMENT;
  clear_os_error();
  if (read_rows_at(*s->image, first, count, dst) == kOk) return KV_OK;
  // A file cut short is a damaged image; a failing read is the system's.
  const int os_error = last_os_error();
  if (os_error == 0) return KV_ERROR_UNREADABLE_IMAGE;
  int expected = 0;
  s->os_error.compare_exchange_strong(expected, os_error);
  return KV_ERROR_IO;
}

struct CountingReader {
  File* file = nullptr;
  uint64_t count = 0;
};

kv_status read_file(void* ctx, void* dst, size_t n, size_t* got) {
  CountingReader* r = static_cast<CountingReader*>(ctx);
  clear_os_error();
  *got = r->file->read(dst, n);
  r->count += *got;
  return *got < n && last_os_error() != 0 ? KV_ERROR_IO : KV_OK;
}

struct ImageOut {
  const char* path = nullptr;  // null: verify only
  int format = KV_IMAGE_BY_NAME;
  int png_level = 0;
  OutputFile out;
  bool opened = false;
  ImageWriter* writer = nullptr;
};

OutputFormat format_of(const ImageOut& o) {
  switch (o.format) {
    case KV_IMAGE_PNG: return OutputFormat::kPng;
    case KV_IMAGE_BMP: return OutputFormat::kBmp;
    case KV_IMAGE_PNM: return OutputFormat::kPnm;
    default: break;
  }
  return is_standard_stream(o.path) ? OutputFormat::kPnm : output_format_for_name(o.path);
}

kv_status open_output(void* ctx, const kv_info& info) {
  ImageOut* o = static_cast<ImageOut*>(ctx);
  if (o->path == nullptr) return KV_OK;
  o->opened = true;
  const int r = is_standard_stream(o->path) ? begin_output_fd(STDOUT_FILENO, &o->out)
                                            : begin_output(o->path, &o->out);
  if (r != kOk) return KV_ERROR_IO;
  return open_image_writer_on(&o->writer, &o->out.file, format_of(*o), info.width, info.height,
                              info.channels, info.bit_depth, info.maxval, o->png_level) == kOk
             ? KV_OK
             : KV_ERROR_IO;
}

kv_status write_rows(void* ctx, uint32_t first, uint32_t count, uint8_t* rows, uint64_t stride) {
  ImageOut* o = static_cast<ImageOut*>(ctx);
  if (o->writer == nullptr) return KV_OK;
  return write_image_rows(o->writer, rows, count) == kOk ? KV_OK : KV_ERROR_IO;
}

// The header the file will have; format_version 0 until it is complete.
kv_info info_of_image(const Image& img, int level) {
  CodingGeometry geo;
  const uint32_t lv = static_cast<uint32_t>(level);
  (void)make_geometry(img.width, img.height, img.channels, img.bit_depth, img.maxval, lv,
                      strip_unit_for_level(lv), &geo);
  kv_info info = info_of_header(container_header_of(geo));
  info.format_version = 0;
  return info;
}

// The attributes an output takes over from its input, as the flags ask.
OutputAttributes attributes_of(const char* input, unsigned flags) {
  OutputAttributes a;
  if (flags == 0 || input == nullptr || is_standard_stream(input)) return a;
  if (!read_attributes(input, &a)) return OutputAttributes{};
  a.keep_mode = (flags & KV_KEEP_MODE) != 0;
  a.keep_time = (flags & KV_KEEP_TIME) != 0;
  return a;
}

// Opens an input, "-" meaning standard input.
kv_status open_input(const char* path, File* file, FileError* error) {
  clear_os_error();
  const int opened = is_standard_stream(path) ? file->open_duplicate(STDIN_FILENO)
                                              : file->open_read(path);
  if (opened == kOk) return KV_OK;
  note(error, false);
  return KV_ERROR_IO;
}

// The failure of the latest file helper call on this thread.
thread_local FileError t_last_error;

}  // namespace

kv_status read_input_image(const char* path, uint32_t ring_hint, Image* out, FileError* error) {
  File file;
  if (open_input(path, &file, error) != KV_OK) return KV_ERROR_IO;
  int r = kFail;
  if (file.seekable()) {
    r = read_image_file(std::move(file), ring_hint, out);
  } else {
    // The readers seek; a pipe or FIFO is read once, in order, into memory.
    File memory;
    if (memory.open_anonymous() == kOk && copy_file_data(file, memory) == kOk &&
        memory.seek(0) == kOk)
      r = read_image_file(std::move(memory), ring_hint, out);
  }
  if (r == kOk) return KV_OK;
  note(error, false);
  return r == kDamagedPng ? KV_ERROR_DAMAGED_IMAGE : KV_ERROR_UNREADABLE_IMAGE;
}

kv_status encode_image_file(const Image& img, const char* output, int threads, int level,
                            const OutputAttributes& attributes, FileError* error,
                            uint64_t* written) {
  EncodeSource src(img.width, img.height, img.channels, img.bit_depth, img.maxval);
  src.rows = img.rows();
  ImageSource source;
  source.image = &img;
  if (img.streamed()) {
    src.fill = fill_from_image;
    src.fill_ctx = &source;
    src.fill_concurrent = true;
  }
  EncodeOut out;
  out.path = output;
  kv_status r = encode_pipeline(src, level, threads, write_encoded, &out);
  if (r == KV_OK && commit_output(&out.out, attributes) != kOk) {
    out.os_error = last_os_error();
    r = KV_ERROR_IO;
  }
  if (r != KV_OK && out.opened && !out.out.finished) abandon_output(&out.out);
  if (written != nullptr) *written = r == KV_OK ? out.written : 0;
  if (error != nullptr && r != KV_OK) {
    const int input_error = source.os_error.load();
    error->on_output = input_error == 0;
    error->os_error = input_error != 0 ? input_error : out.os_error;
  }
  return r;
}

kv_status decode_image_file(const char* input, const char* output, int threads, int png_level,
                            uint64_t max_pixels, uint64_t max_memory, kv_info* info, int format,
                            const OutputAttributes& attributes, FileError* error) {
  File in;
  if (open_input(input, &in, error) != KV_OK) return KV_ERROR_IO;
  CountingReader reader;
  reader.file = &in;
  DecodeSource src;
  src.read = read_file;
  src.ctx = &reader;
  if (!in.seekable() || in.size(&src.size) != kOk) src.size = UINT64_MAX;
  ImageOut out;
  out.path = output;
  out.format = format;
  out.png_level = png_level;
  DecodeTarget target;
  target.begin = open_output;
  target.deliver = write_rows;
  target.ctx = &out;
  kv_status r = decode_pipeline(src, threads, max_pixels, max_memory, target, info);
  if (info != nullptr && (r == KV_OK || r == KV_ERROR_CHECKSUM_MISMATCH))
    info->file_size = reader.count;
  const bool output_failed = r == KV_ERROR_IO && out.opened;
  if (r != KV_OK) note(error, output_failed);
  // The writer flushes into the output file, which then goes in place. A
  // mismatched image is complete, and stays for the user to look at.
  // (After any other failure the image is short, and close says so too.)
  const bool keep = r == KV_OK || r == KV_ERROR_CHECKSUM_MISMATCH;
  if (out.writer != nullptr && close_image_writer(out.writer) != kOk && keep) {
    r = KV_ERROR_IO;
    note(error, true);
  }
  if (out.opened) {
    if (keep && commit_output(&out.out, attributes) != kOk) {
      r = KV_ERROR_IO;
      note(error, true);
    }
    if (!out.out.finished) abandon_output(&out.out);
  }
  (void)in.close();
  return r;
}

}  // namespace kivor

using namespace kivor;

extern "C" {

kv_status kv_encode_file(const char* image_path, const char* kivor_path,
                         const kv_options* options, kv_info* image) {
  t_last_error = FileError{};
  if (image_path == nullptr || kivor_path == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions o;
  kv_status r = resolve_options(options, &o);
  if (r != KV_OK) return r;
  Image img;
  const uint32_t ring_hint = o.threads < 2 ? 1u : 2u * static_cast<uint32_t>(o.threads);
  r = read_input_image(image_path, ring_hint, &img, &t_last_error);
  if (r != KV_OK) return r;
  if (image != nullptr) *image = info_of_image(img, o.level);
  uint64_t written = 0;
  r = encode_image_file(img, kivor_path, o.threads, o.level,
                        attributes_of(image_path, o.file_flags), &t_last_error, &written);
  release_image(&img);
  if (r == KV_OK && image != nullptr) {
    image->format_version = KV_FORMAT_VERSION;
    image->file_size = written;
  }
  return r;
}

kv_status kv_decode_file(const char* kivor_path, const char* image_path,
                         const kv_options* options, kv_info* info) {
  t_last_error = FileError{};
  if (kivor_path == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions o;
  const kv_status r = resolve_options(options, &o);
  if (r != KV_OK) return r;
  return decode_image_file(kivor_path, image_path, o.threads, o.png_level, o.max_pixels,
                           o.max_memory, info, o.image_format,
                           attributes_of(kivor_path, o.file_flags), &t_last_error);
}

kv_status kv_read_file_info(const char* path, kv_info* info, uint64_t* file_size) {
  t_last_error = FileError{};
  if (path == nullptr || info == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  clear_os_error();
  File f;
  const bool standard = is_standard_stream(path);
  if ((standard ? f.open_duplicate(STDIN_FILENO) : f.open_read(path)) != kOk) {
    note(&t_last_error, false);
    return KV_ERROR_IO;
  }
  uint8_t bytes[kContainerHeaderSize];
  const size_t n = f.read(bytes, sizeof bytes);
  uint64_t size = 0;
  if (standard) {
    // A stream's size is what it holds: read to its end.
    uint8_t rest[1 << 16];
    size = n;
    for (size_t k; (k = f.read(rest, sizeof rest)) > 0;) size += k;
  } else if (f.size(&size) != kOk) {
    size = UINT64_MAX;
  }
  if (file_size != nullptr) *file_size = size;
  const kv_status r = kv_read_info(bytes, n, info);
  if (r == KV_OK || r == KV_ERROR_CORRUPT) info->file_size = size == UINT64_MAX ? 0 : size;
  return r;
}

int kv_last_os_error(int* on_output) {
  if (on_output != nullptr) *on_output = t_last_error.on_output ? 1 : 0;
  return t_last_error.os_error;
}

void kv_remove_pending_outputs(void) { remove_pending_outputs(); }

}  // extern "C"
