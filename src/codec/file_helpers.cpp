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
#include "codec/meta_files.h"
#include "imageio/image_io.h"
#include "imageio/pnm.h"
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
// Pieces smaller than the buffer are gathered: a small image's header,
// record and trailer then go out in one write.
struct EncodeOut {
  const char* path = nullptr;
  OutputFile out;
  bool opened = false;
  int os_error = 0;
  uint64_t written = 0;
  size_t held = 0;
  uint8_t buffer[1 << 16];
};

kv_status flush_encoded(EncodeOut* w) {
  if (w->held == 0) return KV_OK;
  const size_t n = w->held;
  w->held = 0;
  if (w->out.file.write(w->buffer, n) == kOk) return KV_OK;
  w->os_error = last_os_error();
  return KV_ERROR_IO;
}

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
  w->written += n;
  if (n <= sizeof w->buffer - w->held) {
    std::memcpy(w->buffer + w->held, bytes, n);
    w->held += n;
    return KV_OK;
  }
  if (flush_encoded(w) != KV_OK) return KV_ERROR_IO;
  if (n < sizeof w->buffer) {
    std::memcpy(w->buffer, bytes, n);
    w->held = n;
    return KV_OK;
  }
  if (w->out.file.write(bytes, n) == kOk) return KV_OK;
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

// Maps the sample bytes of a streamed image whose file holds all of them;
// false leaves the image to be read strip by strip (a file cut short then
// fails where its missing rows are read).
bool map_rows(const Image& img, FileMapping* out) {
  uint64_t end = 0;
  if (checked_mul(img.row_stride, img.height, &end) != kOk ||
      checked_add(end, img.first_row_offset, &end) != kOk)
    return false;
  return out->map_read(img.source, end, kImagePadding) == kOk;
}

void forget_rows(void* ctx, const uint8_t* base, uint32_t, uint32_t count, uint64_t stride) {
  static_cast<const FileMapping*>(ctx)->forget(base, uint64_t{count} * stride);
}

struct CountingReader {
  File* file = nullptr;
  uint64_t count = 0;
  // Bytes already taken from a stream, handed out again first.
  const uint8_t* prefix = nullptr;
  size_t prefix_left = 0;
};

kv_status read_file(void* ctx, void* dst, size_t n, size_t* got) {
  CountingReader* r = static_cast<CountingReader*>(ctx);
  if (r->prefix_left > 0) {
    *got = n < r->prefix_left ? n : r->prefix_left;
    std::memcpy(dst, r->prefix, *got);
    r->prefix += *got;
    r->prefix_left -= *got;
    r->count += *got;
    return KV_OK;
  }
  clear_os_error();
  *got = r->file->read(dst, n);
  r->count += *got;
  return *got < n && last_os_error() != 0 ? KV_ERROR_IO : KV_OK;
}

struct ImageOut {
  const char* path = nullptr;  // null: verify only
  int format = KV_IMAGE_BY_NAME;
  int png_level = 0;
  int threads = 1;  // for PNG compression
  OutputFile out;
  bool opened = false;
  ImageWriter* writer = nullptr;
  const MetaItem* meta = nullptr;  // for the writer; valid until it is closed
  uint32_t meta_count = 0;
  // A PNM of several threads' rows is decoded straight into the file's pages.
  bool may_map = false;
  FileMapping mapped;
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

// A PNM output file whose rows the decoders write in place: the header,
// then every row at the image's stride, with no copy and no writer between.
// A device, a pipe, one-byte samples of a 2-byte image, or a file system
// that cannot reserve the blocks leave the rows to the writer.
kv_status place_rows(void* ctx, const kv_info& info, uint8_t** rows, uint64_t* stride) {
  ImageOut* o = static_cast<ImageOut*>(ctx);
  if (!o->may_map || (info.bit_depth > 8 && info.maxval < 256)) return KV_OK;
  o->opened = true;
  if (begin_output(o->path, &o->out) != kOk) return KV_ERROR_IO;
  if (o->out.direct) return KV_OK;
  char head[kMaxPnmHeader];
  const size_t n = format_pnm_header(head, info.width, info.height, info.channels, info.maxval);
  const uint64_t row_bytes = uint64_t{info.width} * info.channels * info.bytes_per_sample;
  if (n == 0 || o->out.file.seek(0) != kOk ||
      o->mapped.map_write(o->out.file, n + row_bytes * info.height) != kOk)
    return KV_OK;
  std::memcpy(o->mapped.data(), head, n);
  *rows = o->mapped.data() + n;
  *stride = row_bytes;
  return KV_OK;
}

kv_status open_output(void* ctx, const kv_info& info) {
  ImageOut* o = static_cast<ImageOut*>(ctx);
  if (o->path == nullptr || o->mapped.data() != nullptr) return KV_OK;
  if (!o->opened) {
    o->opened = true;
    const int r = is_standard_stream(o->path) ? begin_output_fd(STDOUT_FILENO, &o->out)
                                              : begin_output(o->path, &o->out);
    if (r != kOk) return KV_ERROR_IO;
  }
  return open_image_writer_on(&o->writer, &o->out.file, format_of(*o), info.width, info.height,
                              info.channels, info.bit_depth, info.maxval, o->png_level, o->meta,
                              o->meta_count, o->threads) == kOk
             ? KV_OK
             : KV_ERROR_IO;
}

// A writer that needs the items before the image (PNG, BMP) gets them from
// a version-4 file read ahead: its section into memory. A stream is first
// copied into an anonymous file, since the section lies at its end; the
// header bytes of a stream of another version are read again from `head`.
kv_status read_meta_ahead(File* in, uint8_t head[kContainerHeaderSize], CountingReader* reader,
                          uint64_t max_pixels, uint64_t max_memory, LoadedMeta* meta,
                          bool* loaded) {
  const bool seekable = in->seekable();
  const size_t n = seekable ? in->read_at(0, head, kContainerHeaderSize)
                            : in->read(head, kContainerHeaderSize);
  ContainerHeader h;
  // Any fault of the header, or an image beyond the limit, is the decoder's
  // to report.
  if (read_container_header(head, n, &h) != KV_OK || h.version != kFormatVersionMeta ||
      uint64_t{h.width} * h.height > max_pixels) {
    if (!seekable) {
      reader->prefix = head;
      reader->prefix_left = n;
    }
    return KV_OK;
  }
  if (!seekable) {
    File spool;
    if (spool.open_anonymous() != kOk || spool.write(head, n) != kOk ||
        copy_file_data(*in, spool) != kOk || spool.seek(0) != kOk)
      return KV_ERROR_IO;
    *in = std::move(spool);
  }
  const kv_status r = load_meta_section(*in, h, max_memory, meta);
  *loaded = r == KV_OK;
  return r;
}

// Bits and counts of what an output does not keep.
void set_lost(const MetaSummary& lost, uint32_t more_kinds, kv_info* info) {
  info->meta_lost = lost.kinds | more_kinds;
  info->meta_lost_text = lost.text;
  info->meta_lost_other = lost.other;
}

kv_status write_rows(void* ctx, uint32_t first, uint32_t count, uint8_t* rows, uint64_t stride) {
  ImageOut* o = static_cast<ImageOut*>(ctx);
  // Rows decoded in place are already in the file.
  o->mapped.forget(rows, uint64_t{count} * stride);
  if (o->writer == nullptr) return KV_OK;
  return write_image_rows(o->writer, rows, count) == kOk ? KV_OK : KV_ERROR_IO;
}

// The header the file will have; format_version 0 until it is complete.
kv_info info_of_image(const Image& img, int level) {
  CodingGeometry geo;
  const uint32_t lv = coded_level_for(static_cast<uint32_t>(level));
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

// The size of a file of which n bytes were just read: a stream's is what it
// holds, read to its end; UINT64_MAX when unknown.
uint64_t size_after_reading(File* f, bool stream, size_t n) {
  uint64_t size = 0;
  if (stream) {
    uint8_t rest[1 << 16];
    size = n;
    for (size_t k; (k = f->read(rest, sizeof rest)) > 0;) size += k;
  } else if (f->size(&size) != kOk) {
    size = UINT64_MAX;
  }
  return size;
}

// Opens a .kivor file ("-": standard input) and reads up to the header's
// bytes of it: KV_OK or KV_ERROR_IO, noted as the input's failure.
kv_status open_with_header(const char* path, File* f, uint8_t bytes[kContainerHeaderSize],
                           size_t* n) {
  clear_os_error();
  if ((is_standard_stream(path) ? f->open_duplicate(STDIN_FILENO) : f->open_read(path)) != kOk) {
    note(&t_last_error, false);
    return KV_ERROR_IO;
  }
  *n = f->read(bytes, kContainerHeaderSize);
  return KV_OK;
}

}  // namespace

kv_status read_input_image(const char* path, uint32_t ring_hint, Image* out, FileError* error,
                           bool with_meta) {
  File file;
  if (open_input(path, &file, error) != KV_OK) return KV_ERROR_IO;
  int r = kFail;
  if (file.seekable()) {
    r = read_image_file(std::move(file), ring_hint, out, with_meta);
  } else {
    // The readers seek; a pipe or FIFO is read once, in order, into memory.
    File memory;
    if (memory.open_anonymous() == kOk && copy_file_data(file, memory) == kOk &&
        memory.seek(0) == kOk)
      r = read_image_file(std::move(memory), ring_hint, out, with_meta);
  }
  if (r == kOk) return KV_OK;
  note(error, false);
  return r == kDamagedPng ? KV_ERROR_DAMAGED_IMAGE : KV_ERROR_UNREADABLE_IMAGE;
}

kv_status encode_image_file(const Image& img, const char* output, int threads, int level,
                            const OutputAttributes& attributes, FileError* error,
                            uint64_t* written, const MetaItem* meta, uint32_t meta_count,
                            bool map_files) {
  EncodeSource src(img.width, img.height, img.channels, img.bit_depth, img.maxval);
  src.rows = img.rows();
  src.meta = meta;
  src.meta_count = meta_count;
  ImageSource source;
  source.image = &img;
  FileMapping mapped;
  // One thread maps only the first image it codes: a later one finds memory
  // of its ring's size in the C library's heap, already faulted in, which a
  // read fills faster than a mapping is set up and torn down (a batch of
  // small files would pay that once per file).
  static thread_local bool t_read_one = false;
  const bool may_map = map_files && (threads > 1 || !t_read_one);
  if (img.streamed() && threads == 1) t_read_one = true;
  if (img.streamed() && may_map && map_rows(img, &mapped)) {
    // Every row at once, straight from the file's pages: no copy into fresh
    // memory, and the coders never wait for a strip to be read.
    src.rows = RowSource{mapped.data() + img.first_row_offset, img.row_stride, 0};
    src.rows_done = forget_rows;
    src.rows_done_ctx = &mapped;
  } else if (img.streamed()) {
    src.fill = fill_from_image;
    src.fill_ctx = &source;
    src.fill_concurrent = true;
  }
  EncodeOut out;
  out.path = output;
  kv_status r = encode_pipeline(src, level, threads, write_encoded, &out);
  if (r == KV_OK && out.opened) r = flush_encoded(&out);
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
                            const OutputAttributes& attributes, FileError* error,
                            bool keep_meta, bool map_files) {
  File in;
  if (open_input(input, &in, error) != KV_OK) return KV_ERROR_IO;
  ImageOut out;
  out.path = output;
  out.format = format;
  out.png_level = png_level;
  out.threads = threads;
  const OutputFormat image_format = output != nullptr ? format_of(out) : OutputFormat::kPnm;
  CountingReader reader;
  reader.file = &in;
  uint8_t head[kContainerHeaderSize];
  LoadedMeta meta;
  bool loaded = false;
  if (keep_meta && output != nullptr && image_format != OutputFormat::kPnm) {
    const kv_status r =
        read_meta_ahead(&in, head, &reader, max_pixels, max_memory, &meta, &loaded);
    if (r != KV_OK) {
      note(error, false);
      return r;
    }
    // What the section holds counts against the limit like the decoder's own.
    const uint64_t held = meta.section.size() + meta.list.size();
    max_memory = held < max_memory ? max_memory - held : 0;
    out.meta = meta.items();
    out.meta_count = meta.count;
  }
  DecodeSource src;
  src.read = read_file;
  src.ctx = &reader;
  if (!in.seekable() || in.size(&src.size) != kOk) src.size = UINT64_MAX;
  MetaSummary in_file;
  DecodeTarget target;
  target.begin = open_output;
  target.deliver = write_rows;
  target.ctx = &out;
  out.may_map = map_files && threads > 1 && output != nullptr && !is_standard_stream(output) &&
                image_format == OutputFormat::kPnm;
  if (out.may_map) {
    target.place = place_rows;
    // PNM holds 2-byte samples big-endian.
    target.exchange_wide = true;
  }
  target.meta = &in_file;
  kv_info seen;
  std::memset(&seen, 0, sizeof seen);
  kv_status r = decode_pipeline(src, threads, max_pixels, max_memory, target, &seen);
  if (r == KV_OK || r == KV_ERROR_CHECKSUM_MISMATCH) {
    seen.file_size = reader.count;
    if (output != nullptr) {
      // Items read ahead reached the writer, which kept what its format holds;
      // without them, nothing of the section reached the image.
      MetaSummary lost;
      if (loaded) {
        for (uint32_t i = 0; i < meta.count; ++i) {
          const MetaItem& m = meta.items()[i];
          if (!writer_keeps(image_format, m))
            add_to_summary(&lost, meta_kind(m.type, m.data, m.size), m.size);
        }
      } else {
        lost = in_file;
      }
      const uint32_t full = seen.bit_depth <= 8 ? 255u : 65535u;
      set_lost(lost, image_format == OutputFormat::kPng && seen.maxval != full ? kMetaScale : 0,
               &seen);
    }
  }
  // The header reaches the caller once it was valid, whatever came after.
  if (info != nullptr && seen.width != 0) *info = seen;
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
  const uint32_t ring_hint = ring_groups_for_threads(o.threads);
  const bool keep = (o.file_flags & KV_KEEP_META) != 0;
  r = read_input_image(image_path, ring_hint, &img, &t_last_error, keep);
  if (r != KV_OK) return r;
  MetaSummary lost = img.meta.dropped;
  if (!keep) merge_summary(&lost, img.meta.found);
  if (image != nullptr) {
    *image = info_of_image(img, o.level);
    set_lost(lost, 0, image);
  }
  AlignedBuffer meta;
  uint32_t meta_count = 0;
  r = keep && img.meta.oversized ? KV_ERROR_LIMIT_EXCEEDED : KV_OK;
  if (r == KV_OK)
    r = meta_items_of(o.meta, o.meta_count, keep ? img.meta.items() : nullptr,
                      keep ? img.meta.item_count() : 0, &meta, &meta_count);
  uint64_t written = 0;
  if (r == KV_OK)
    r = encode_image_file(img, kivor_path, o.threads, o.level,
                          attributes_of(image_path, o.file_flags), &t_last_error, &written,
                          meta.as<MetaItem>(), meta_count, (o.file_flags & KV_MAP_FILES) != 0);
  release_image(&img);
  if (r == KV_OK && image != nullptr) {
    image->format_version = meta_count > 0 ? KV_FORMAT_VERSION_META : KV_FORMAT_VERSION;
    image->file_size = written;
    image->meta_count = meta_count;
    for (uint32_t i = 0; i < meta_count; ++i) image->meta_bytes += meta.as<MetaItem>()[i].size;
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
                           attributes_of(kivor_path, o.file_flags), &t_last_error,
                           (o.file_flags & KV_KEEP_META) != 0, (o.file_flags & KV_MAP_FILES) != 0);
}

kv_status kv_read_file_info(const char* path, kv_info* info, uint64_t* file_size) {
  t_last_error = FileError{};
  if (path == nullptr || info == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  File f;
  uint8_t bytes[kContainerHeaderSize];
  size_t n = 0;
  if (open_with_header(path, &f, bytes, &n) != KV_OK) return KV_ERROR_IO;
  const uint64_t size = size_after_reading(&f, is_standard_stream(path), n);
  if (file_size != nullptr) *file_size = size;
  const kv_status r = kv_read_info(bytes, n, info);
  if (r == KV_OK || r == KV_ERROR_CORRUPT) info->file_size = size == UINT64_MAX ? 0 : size;
  return r;
}

kv_status kv_read_file_metadata(const char* path, kv_info* info, kv_meta_item* items,
                                uint32_t* kinds, uint32_t capacity, uint32_t* count) {
  t_last_error = FileError{};
  if (path == nullptr || count == nullptr || (items == nullptr && capacity > 0))
    return KV_ERROR_INVALID_ARGUMENT;
  *count = 0;
  File f;
  uint8_t bytes[kContainerHeaderSize];
  size_t n = 0;
  if (open_with_header(path, &f, bytes, &n) != KV_OK) return KV_ERROR_IO;
  const bool standard = is_standard_stream(path);
  kv_info h;
  kv_status r = kv_read_info(bytes, n, &h);
  if (r != KV_OK && r != KV_ERROR_CORRUPT) return r;
  ContainerHeader header;
  if (r == KV_ERROR_CORRUPT || read_container_header(bytes, n, &header) != KV_OK ||
      header.version != kFormatVersionMeta) {
    const uint64_t size = size_after_reading(&f, standard, n);
    h.file_size = size == UINT64_MAX ? 0 : size;
    if (info != nullptr) *info = h;
    return r;
  }
  ItemCollector types;
  types.items = items;
  types.kinds = kinds;
  types.capacity = capacity;
  bool checksum_ok = false;
  uint64_t size = 0;
  r = scan_meta_section(f, header, collect_meta_item, &types, &checksum_ok, &size);
  if (r == KV_ERROR_IO) note(&t_last_error, false);
  if (r == KV_OK) {
    h.file_size = size;
    h.meta_count = types.count;
    h.meta_bytes = types.bytes;
  } else if (!standard && f.size(&size) == kOk) {
    h.file_size = size;
  }
  if (info != nullptr) *info = h;
  if (r != KV_OK) return r;
  *count = types.count;
  if (types.count > capacity) return KV_ERROR_OUTPUT_TOO_SMALL;
  return checksum_ok ? KV_OK : KV_ERROR_CHECKSUM_MISMATCH;
}

int kv_last_os_error(int* on_output) {
  if (on_output != nullptr) *on_output = t_last_error.on_output ? 1 : 0;
  return t_last_error.os_error;
}

void kv_remove_pending_outputs(void) { remove_pending_outputs(); }

void kv_release_memory(void) {
  release_kept_encode_workspace();
  release_kept_decode_workspace();
}

}  // extern "C"
