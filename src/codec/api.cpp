// The public C API over the pipelines: argument checks, options and limits,
// memory and callback sources and sinks. Status words live here only.
#include <kivor/kivor.h>

#include <bit>
#include <cstring>
#include <new>

#include "codec/api_internal.h"
#include "codec/dec_pipeline.h"
#include "codec/enc_pipeline.h"
#include "codec/kernel_setup.h"
#include "format/geometry.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/memory.h"

// Samples of 9..16-bit images are host-order uint16_t for the caller and
// little-endian for the coders: the same bytes only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "libkivor needs a little-endian host");

// The public kinds are the format's own bits.
static_assert(KV_META_ICC == kivor::kMetaIcc && KV_META_EXIF == kivor::kMetaExif &&
              KV_META_XMP == kivor::kMetaXmp && KV_META_TEXT == kivor::kMetaText &&
              KV_META_RESOLUTION == kivor::kMetaResolution &&
              KV_META_COLOUR_SPACE == kivor::kMetaColourSpace &&
              KV_META_SIGNIFICANT_BITS == kivor::kMetaSignificantBits &&
              KV_META_BACKGROUND == kivor::kMetaBackground && KV_META_TIME == kivor::kMetaTime &&
              KV_META_KEEPABLE == kivor::kMetaKeepable &&
              KV_META_ANIMATION == kivor::kMetaAnimation && KV_META_OTHER == kivor::kMetaOther &&
              KV_META_SCALE == kivor::kMetaScale);
// meta_items_of refuses sections by the format's limit, so the public constant has to state the
// same number or callers would be told a wrong bound.
static_assert(KV_MAX_META_BYTES == kivor::kMetaSectionMaxBytes);
static_assert(KV_FORMAT_VERSION == kivor::kFormatVersion &&
              KV_FORMAT_VERSION_META == kivor::kFormatVersionMeta);

namespace kivor {

namespace {

// An explicit thread count above this is refused, while an automatic one is cut down to it: on 96
// processors, threads 0 gives 64 and threads 96 is an error.
constexpr int kMaxApiThreads = 64;

// Invariant: pos never exceeds capacity, so capacity - pos cannot wrap.
struct MemoryWriter {
  uint8_t* out = nullptr;
  size_t capacity = 0;
  size_t pos = 0;
};

// A write that does not fit is refused whole and leaves pos alone. With capacity 100 and pos 96, 4
// bytes still fit and 5 return KV_ERROR_OUTPUT_TOO_SMALL.
kv_status write_memory(void* ctx, const void* bytes, size_t n) {
  MemoryWriter* w = static_cast<MemoryWriter*>(ctx);
  if (n > w->capacity - w->pos) return KV_ERROR_OUTPUT_TOO_SMALL;
  std::memcpy(w->out + w->pos, bytes, n);
  w->pos += n;
  return KV_OK;
}

struct MemoryReader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

// Running out of data is not an error here: the read comes back short, then with *got = 0, which
// the decode pipeline takes as the end of the file.
kv_status read_memory(void* ctx, void* dst, size_t n, size_t* got) {
  MemoryReader* r = static_cast<MemoryReader*>(ctx);
  const size_t left = r->size - r->pos;
  const size_t k = n < left ? n : left;
  if (k > 0) std::memcpy(dst, r->data + r->pos, k);
  r->pos += k;
  *got = k;
  return KV_OK;
}

// The caller's read_rows, then the range check a fill of untrusted rows needs.
struct StreamRows {
  kv_read_rows_fn read_rows = nullptr;
  void* user = nullptr;
  const ImageFacts* facts = nullptr;
};

// Rows are checked after the callback has written them, because their values are unknown before.
// An oversized sample turns into KV_ERROR_INVALID_ARGUMENT, and a failure of the callback itself
// is passed on unchanged.
kv_status fill_from_caller(void* ctx, uint32_t first, uint32_t count, uint8_t* dst,
                           uint64_t stride) {
  const StreamRows* s = static_cast<const StreamRows*>(ctx);
  const kv_status r = s->read_rows(s->user, first, count, dst, static_cast<size_t>(stride));
  if (r != KV_OK) return r;
  return samples_fit(*s->facts, dst, stride, count) ? KV_OK : KV_ERROR_INVALID_ARGUMENT;
}

// info is filled by begin_stream, which the pipeline calls before it delivers the first strip, so
// deliver_to_caller can hand out its address.
struct StreamOut {
  kv_write_rows_fn write_rows = nullptr;
  void* user = nullptr;
  kv_info info;
};

kv_status begin_stream(void* ctx, const kv_info& info) {
  static_cast<StreamOut*>(ctx)->info = info;
  return KV_OK;
}

// Record lengths of a file in memory.
int length_in_memory(void* ctx, uint64_t offset, uint32_t* length) {
  const MemoryReader* m = static_cast<const MemoryReader*>(ctx);
  // The offset is compared first so that the subtraction cannot wrap. An offset equal to size
  // passes the first test and fails the second, with 0 bytes left.
  if (offset > m->size || m->size - offset < 4) return kFail;
  *length = load_u32le(m->data + offset);
  return kOk;
}

kv_status deliver_to_caller(void* ctx, uint32_t first, uint32_t count, uint8_t* rows,
                            uint64_t stride) {
  StreamOut* s = static_cast<StreamOut*>(ctx);
  return s->write_rows(s->user, &s->info, first, count, rows, static_cast<size_t>(stride));
}

}  // namespace

// Nothing is written to *out unless every field passes. The meta array is not copied, only pointed
// to, so it must outlive the call that uses the result.
kv_status resolve_options(const kv_options* options, ResolvedOptions* out) {
  kv_options o;
  kv_default_options(&o);
  if (options != nullptr) o = *options;
  // Flag bits outside the known four are refused rather than ignored, and a metadata count without
  // an array is an error, while an array with count 0 is accepted.
  if (o.level < 0 || o.level > static_cast<int>(kMaxEncoderLevel) || o.threads < 0 || o.threads > kMaxApiThreads ||
      o.png_level < 0 || o.png_level > 9 || o.image_format < KV_IMAGE_BY_NAME ||
      o.image_format > KV_IMAGE_BMP ||
      (o.file_flags & ~(KV_KEEP_MODE | KV_KEEP_TIME | KV_KEEP_META | KV_MAP_FILES)) != 0 ||
      (o.meta_count > 0 && o.meta == nullptr))
    return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions r;
  r.level = o.level;
  r.threads = o.threads;
  if (r.threads == 0) {
    r.threads = processor_count();
    // The processor count may come back below 1; the pipeline accepts no fewer than one thread.
    if (r.threads < 1) r.threads = 1;
    if (r.threads > kMaxApiThreads) r.threads = kMaxApiThreads;
  }
  r.max_pixels = o.max_pixels;
  r.max_memory = o.max_memory;
  r.png_level = o.png_level;
  r.image_format = o.image_format;
  r.file_flags = o.file_flags;
  r.meta = o.meta;
  r.meta_count = o.meta_count;
  *out = r;
  select_codec_kernels_once();
  return KV_OK;
}

// *out is written only on success. The bounds on width, channels and depth come first, as the
// shift and the products below rely on them.
kv_status check_image_desc(const kv_image_desc* desc, ImageFacts* out) {
  if (desc == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  const kv_image_desc& d = *desc;
  if (d.width < 1 || d.width > kMaxDimension || d.height < 1 || d.height > kMaxDimension ||
      d.channels < 1 || d.channels > 4 || d.bit_depth < 8 || d.bit_depth > 16)
    return KV_ERROR_INVALID_ARGUMENT;
  ImageFacts f;
  f.width = d.width;
  f.height = d.height;
  f.channels = d.channels;
  f.bit_depth = d.bit_depth;
  // A depth of 10 gives 1023. A maxval of 0 stands for this full range, and a larger one than the
  // mask is refused.
  f.sample_mask = (1u << d.bit_depth) - 1;
  f.maxval = d.maxval == 0 ? f.sample_mask : d.maxval;
  if (f.maxval > f.sample_mask) return KV_ERROR_INVALID_ARGUMENT;
  f.bytes_per_sample = d.bit_depth <= 8 ? 1 : 2;
  // Widened to 64 bits before multiplying. A row of 100 pixels with 3 channels at 10 bits takes
  // 100 * 3 * 2 = 600 bytes.
  f.row_bytes = static_cast<uint64_t>(d.width) * d.channels * f.bytes_per_sample;
  // A stride of 0 means tightly packed rows; any other value must cover at least one row, or rows
  // would overlap.
  f.stride = d.bytes_per_row == 0 ? f.row_bytes : d.bytes_per_row;
  if (f.stride < f.row_bytes) return KV_ERROR_INVALID_ARGUMENT;
  *out = f;
  return KV_OK;
}

bool samples_fit(const ImageFacts& f, const uint8_t* rows, uint64_t stride, uint32_t count) {
  // A full byte or a full 16-bit word cannot hold too large a sample, so only depths 9 to 15 need
  // a scan. Depth 8 is the lowest that check_image_desc lets through.
  if (f.bytes_per_sample == 1 || f.bit_depth == 16) return true;
  const uint16_t mask = static_cast<uint16_t>(f.sample_mask);
  const uint64_t n = f.row_bytes / 2;
  for (uint32_t y = 0; y < count; ++y) {
    const uint8_t* row = rows + y * stride;
    // Collects the excess bits of a whole row, so the test is made once per row instead of once
    // per sample. At 10 bits the mask is 0x03FF, and a sample of 0x0400 leaves 0x0400 here.
    uint16_t any = 0;
    for (uint64_t i = 0; i < n; ++i) any |= static_cast<uint16_t>(load_u16le(row + 2 * i) & ~mask);
    if (any != 0) return false;
  }
  return true;
}

EncodeSource encode_source_of(const ImageFacts& f) {
  return EncodeSource(f.width, f.height, f.channels, f.bit_depth, f.maxval);
}

// Called once for each item while a section is read. Items past the capacity are still counted,
// which is how a caller learns the size of array it needs.
void collect_meta_item(void* ctx, const MetaItemSeen& seen) {
  ItemCollector* c = static_cast<ItemCollector*>(ctx);
  if (c->count < c->capacity) {
    kv_meta_item& item = c->items[c->count];
    std::memcpy(item.type, seen.type, 4);
    item.size = seen.size;
    // The item points into the section rather than owning a copy, so it is valid only as long as
    // the section's memory.
    item.data = c->section != nullptr ? c->section + seen.offset : nullptr;
    if (c->kinds != nullptr) c->kinds[c->count] = meta_kind(seen.type, seen.prefix, seen.prefix_len);
  }
  ++c->count;
  c->bytes += seen.size;
}

// Converts the items' descriptions only: the payload pointers are carried over, so the callers'
// data must stay in place until encoding ends. *total is 0 on every failure.
kv_status meta_items_of(const kv_meta_item* items, uint32_t count, const MetaItem* extra,
                        uint32_t extra_count, AlignedBuffer* storage, uint32_t* total) {
  *total = 0;
  if (count > 0 && items == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  // The section's size bounds the count before anything is allocated for it.
  uint64_t size = meta_section_bytes(uint64_t{count} + extra_count, 0);
  // Adding stops as soon as the sum passes the limit, so a huge count does not mean a long walk
  // over the items.
  for (uint32_t i = 0; i < count && size <= kMetaSectionMaxBytes; ++i) size += items[i].size;
  for (uint32_t i = 0; i < extra_count && size <= kMetaSectionMaxBytes; ++i) size += extra[i].size;
  if (size > kMetaSectionMaxBytes) return KV_ERROR_LIMIT_EXCEEDED;
  const uint64_t n = uint64_t{count} + extra_count;
  // Without items, storage stays unallocated and the total of 0 tells the pipeline there is
  // nothing to read from it.
  if (n == 0) return KV_OK;
  if (!storage->allocate(n * sizeof(MetaItem), alignof(MetaItem) < 8 ? 8 : alignof(MetaItem)))
    return KV_ERROR_OUT_OF_MEMORY;
  MetaItem* out = storage->as<MetaItem>();
  for (uint32_t i = 0; i < count; ++i) {
    // The storage is raw memory, so each element is constructed in place before its fields are
    // set.
    MetaItem* m = new (&out[i]) MetaItem;
    std::memcpy(m->type, items[i].type, 4);
    m->size = items[i].size;
    m->data = static_cast<const uint8_t*>(items[i].data);
  }
  for (uint32_t i = 0; i < extra_count; ++i) new (&out[count + i]) MetaItem(extra[i]);
  *total = static_cast<uint32_t>(n);
  return KV_OK;
}

}  // namespace kivor

using namespace kivor;

extern "C" {

const char* kv_version(void) { return "1.3.0"; }

// Without data the kind is judged from the type alone, with an empty prefix. A null item gives 0,
// which has no kind bit set.
uint32_t kv_meta_kind(const kv_meta_item* item) {
  if (item == nullptr) return 0;
  const uint8_t* type = reinterpret_cast<const uint8_t*>(item->type);
  if (item->data == nullptr) return meta_kind(type, nullptr, 0);
  return meta_kind(type, static_cast<const uint8_t*>(item->data), item->size);
}

const char* kv_status_text(kv_status status) {
  switch (status) {
    case KV_OK: return "ok";
    case KV_ERROR_INVALID_ARGUMENT: return "invalid argument";
    case KV_ERROR_NOT_KIVOR: return "not a KIVOR file";
    case KV_ERROR_UNSUPPORTED_VERSION: return "unsupported format version";
    case KV_ERROR_CORRUPT: return "corrupt data";
    case KV_ERROR_CHECKSUM_MISMATCH: return "checksum mismatch";
    case KV_ERROR_LIMIT_EXCEEDED: return "image exceeds the set limits";
    case KV_ERROR_OUT_OF_MEMORY: return "out of memory";
    case KV_ERROR_IO: return "input/output error";
    case KV_ERROR_OUTPUT_TOO_SMALL: return "output buffer too small";
    case KV_ERROR_UNREADABLE_IMAGE: return "cannot read the image (PNM P5 / P6 / P7, PNG or BMP)";
    case KV_ERROR_DAMAGED_IMAGE: return "damaged PNG (checksum)";
    case KV_ERROR_CORRUPT_METADATA: return "corrupt metadata";
  }
  // Reached for values outside the enumeration, which a C caller can pass; the switch has no
  // default case.
  return "unknown status";
}

void kv_default_options(kv_options* options) {
  if (options == nullptr) return;
  // Clearing the whole struct also sets the fields not assigned below, among them meta and
  // meta_count, so the defaults carry no metadata.
  std::memset(options, 0, sizeof *options);
  options->level = 2;
  options->threads = 1;
  options->max_pixels = KV_DEFAULT_MAX_PIXELS;
  options->max_memory = KV_DEFAULT_MAX_MEMORY;
  options->png_level = 0;
  options->image_format = KV_IMAGE_BY_NAME;
  options->file_flags = 0;
}

kv_status kv_read_info(const void* data, size_t size, kv_info* info) {
  if (data == nullptr || info == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  ContainerHeader h;
  const kv_status r = read_container_header(static_cast<const uint8_t*>(data), size, &h);
  // A corrupt header still fills *info, because read_container_header then returns the fields it
  // could peek at. For other failures *info is left untouched.
  if (r == KV_OK || r == KV_ERROR_CORRUPT) *info = info_of_header(h);
  return r;
}

// Returns 0 for a description that cannot be encoded. The bound covers the header, samples and
// per-group overhead; metadata items are not counted in it.
uint64_t kv_max_encoded_size(const kv_image_desc* desc) {
  ImageFacts f;
  if (check_image_desc(desc, &f) != KV_OK) return 0;
  // Every group stored: its samples, a mode byte, a length and a checksum.
  // Strips of 128 rows give the most groups.
  CodingGeometry geo;
  // A strip unit is 32 rows, so the 4 here gives the strips of 128 rows.
  if (make_geometry(f.width, f.height, f.channels, f.bit_depth, f.maxval, 0, 4, &geo) != kOk)
    return 0;
  // The 13 bytes per group are 1 for the mode, 4 for the length and 8 for the checksum.
  return kContainerHeaderSize + f.row_bytes * f.height + 13ull * geo.groups;
}

kv_status kv_encode(const kv_image_desc* desc, const void* pixels, const kv_options* options,
                    void* out, size_t capacity, size_t* written) {
  // Cleared before any check, so every failure after this point leaves a length of 0.
  if (written != nullptr) *written = 0;
  ImageFacts f;
  kv_status r = check_image_desc(desc, &f);
  if (r != KV_OK) return r;
  // A null output with capacity 0 is allowed; the first bytes written then fail with
  // KV_ERROR_OUTPUT_TOO_SMALL.
  if (pixels == nullptr || written == nullptr || (out == nullptr && capacity > 0))
    return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions o;
  r = resolve_options(options, &o);
  if (r != KV_OK) return r;
  const uint8_t* rows = static_cast<const uint8_t*>(pixels);
  // The whole image is at hand, so it is scanned once before coding; the streaming encoder checks
  // each batch of rows as it arrives.
  if (!samples_fit(f, rows, f.stride, f.height)) return KV_ERROR_INVALID_ARGUMENT;
  EncodeSource src = encode_source_of(f);
  // The 0 says that the rows form no ring: the image is addressed directly with the caller's
  // stride.
  src.rows = RowSource{rows, f.stride, 0};
  AlignedBuffer meta;
  r = meta_items_of(o.meta, o.meta_count, nullptr, 0, &meta, &src.meta_count);
  if (r != KV_OK) return r;
  src.meta = meta.as<MetaItem>();
  MemoryWriter w;
  w.out = static_cast<uint8_t*>(out);
  w.capacity = capacity;
  r = encode_pipeline(src, o.level, o.threads, write_memory, &w);
  if (r == KV_OK) *written = w.pos;
  return r;
}

// The header is read twice: here to learn the row size that the stride must cover, then again by
// the pipeline, whose reader starts at position 0.
kv_status kv_decode(const void* data, size_t size, const kv_options* options, void* pixels,
                    size_t bytes_per_row) {
  if (data == nullptr || pixels == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions o;
  kv_status r = resolve_options(options, &o);
  if (r != KV_OK) return r;
  kv_info info;
  r = kv_read_info(data, size, &info);
  if (r != KV_OK) return r;
  const uint64_t row_bytes = static_cast<uint64_t>(info.width) * info.channels *
                             info.bytes_per_sample;
  const uint64_t stride = bytes_per_row == 0 ? row_bytes : bytes_per_row;
  if (stride < row_bytes) return KV_ERROR_INVALID_ARGUMENT;
  MemoryReader reader;
  reader.data = static_cast<const uint8_t*>(data);
  reader.size = size;
  DecodeSource src;
  src.read = read_memory;
  src.ctx = &reader;
  // Knowing the size lets the pipeline refuse a file too short for its claimed groups before it
  // allocates anything.
  src.size = size;
  DecodeTarget target;
  // Groups are decoded straight into the caller's rows, without a ring. Checksums are compared
  // after all groups are decoded, so on KV_ERROR_CHECKSUM_MISMATCH the pixels are already filled
  // in, and on a corrupt record they may be partly written.
  target.direct = static_cast<uint8_t*>(pixels);
  target.direct_stride = stride;
  return decode_pipeline(src, o.threads, o.max_pixels, o.max_memory, target, nullptr);
}

// Reads the section twice, first without a callback to validate it, then to collect, so a
// malformed section hands out no item. Pointers in the items lead into the caller's data. Null
// items with capacity 0 ask for the count alone.
kv_status kv_read_metadata(const void* data, size_t size, kv_meta_item* items, uint32_t capacity,
                           uint32_t* count) {
  if (data == nullptr || count == nullptr || (items == nullptr && capacity > 0))
    return KV_ERROR_INVALID_ARGUMENT;
  *count = 0;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  ContainerHeader h;
  const kv_status r = read_container_header(bytes, size, &h);
  if (r != KV_OK) return r;
  // Other format versions carry no metadata section, so this is success with a count of 0.
  if (h.version != kFormatVersionMeta) return KV_OK;
  CodingGeometry geo;
  if (make_geometry(h.width, h.height, h.channels, h.bit_depth, h.maxval, h.level, h.strip_unit,
                    &geo) != kOk)
    return KV_ERROR_LIMIT_EXCEEDED;
  MemoryReader file;
  file.data = bytes;
  file.size = size;
  uint64_t at = 0;
  // The section lies behind the image's records, so the search needs their lengths, supplied by
  // length_in_memory from the same buffer.
  if (find_meta_section(geo, size, length_in_memory, &file, &at) != kOk) return KV_ERROR_CORRUPT;
  // Checked whole before any item is handed out.
  bool checksum_ok = false;
  if (read_meta_section(bytes + at, size - at, nullptr, nullptr, &checksum_ok) != kOk)
    return KV_ERROR_CORRUPT_METADATA;
  ItemCollector out;
  out.section = bytes + at;
  out.items = items;
  out.capacity = capacity;
  (void)read_meta_section(bytes + at, size - at, collect_meta_item, &out, &checksum_ok);
  *count = out.count;
  // *count is already the full number here, so the caller can enlarge the array and call again.
  // This result takes precedence over a checksum mismatch, which still delivers its items.
  if (out.count > capacity) return KV_ERROR_OUTPUT_TOO_SMALL;
  return checksum_ok ? KV_OK : KV_ERROR_CHECKSUM_MISMATCH;
}

kv_status kv_encode_stream(const kv_image_desc* desc, kv_read_rows_fn read_rows,
                           void* read_user, const kv_options* options, kv_write_fn write,
                           void* write_user) {
  // Streamed rows land in the ring below, tightly packed, so the caller's bytes_per_row has no
  // meaning here and is cleared in a copy instead of being checked.
  kv_image_desc packed;
  if (desc != nullptr) {
    packed = *desc;
    packed.bytes_per_row = 0;
  }
  ImageFacts f;
  kv_status r = check_image_desc(desc != nullptr ? &packed : nullptr, &f);
  if (r != KV_OK) return r;
  if (read_rows == nullptr || write == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions o;
  r = resolve_options(options, &o);
  if (r != KV_OK) return r;
  AlignedBuffer meta;
  uint32_t meta_count = 0;
  r = meta_items_of(o.meta, o.meta_count, nullptr, 0, &meta, &meta_count);
  if (r != KV_OK) return r;
  // The ring grows with the thread count, since more threads keep more groups in progress at once.
  const uint32_t ring_rows = row_ring_rows(f.width, f.height, ring_groups_for_threads(o.threads));
  uint64_t bytes = 0;
  // A size that overflows 64 bits could never be allocated, so it is reported as out of memory.
  if (checked_mul(ring_rows, f.row_bytes, &bytes) != kOk || checked_add(bytes, 64, &bytes) != kOk)
    return KV_ERROR_OUT_OF_MEMORY;
  AlignedBuffer ring;
  if (!ring.allocate(bytes, 64)) return KV_ERROR_OUT_OF_MEMORY;
  StreamRows rows;
  rows.read_rows = read_rows;
  rows.user = read_user;
  // rows and f live on this stack frame and are used through pointers; that holds because
  // encode_pipeline returns before they go away.
  rows.facts = &f;
  EncodeSource src = encode_source_of(f);
  src.rows = RowSource{ring.data(), f.row_bytes, ring_rows};
  src.fill = fill_from_caller;
  src.fill_ctx = &rows;
  src.meta = meta.as<MetaItem>();
  src.meta_count = meta_count;
  return encode_pipeline(src, o.level, o.threads, write, write_user);
}

// Rows reach the caller strip by strip before the trailer is read, so a checksum mismatch is
// reported only after all rows have been delivered.
kv_status kv_decode_stream(kv_read_fn read, void* read_user, const kv_options* options,
                           kv_write_rows_fn write_rows, void* write_user, kv_info* info) {
  if (read == nullptr) return KV_ERROR_INVALID_ARGUMENT;
  ResolvedOptions o;
  const kv_status r = resolve_options(options, &o);
  if (r != KV_OK) return r;
  DecodeSource src;
  src.read = read;
  src.ctx = read_user;
  StreamOut out;
  out.write_rows = write_rows;
  out.user = write_user;
  DecodeTarget target;
  target.begin = begin_stream;
  // With no write_rows the file is still decoded in full and its checksums compared, which makes
  // the call a test of the file.
  target.deliver = write_rows != nullptr ? deliver_to_caller : nullptr;
  target.ctx = &out;
  // info, if given, is filled from the header before decoding starts; its metadata counts follow
  // only after the trailer has been read.
  return decode_pipeline(src, o.threads, o.max_pixels, o.max_memory, target, info);
}

}  // extern "C"
