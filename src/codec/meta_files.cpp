// Metadata sections of .kivor files on disk or in a stream.
#include "codec/meta_files.h"

#include <cstring>
#include <new>
#include <utility>

#include "format/geometry.h"
#include "platform/bytes.h"

namespace kivor {

namespace {

// Length callback of load_meta_section, where ctx is the File itself. It reads at an absolute
// offset, so it needs no running position. A read of fewer than four bytes fails, so *length is
// not set from a partly filled buffer.
int length_in_file(void* ctx, uint64_t offset, uint32_t* length) {
  uint8_t b[4];
  if (static_cast<const File*>(ctx)->read_at(offset, b, 4) != 4) return kFail;
  *length = load_u32le(b);
  return kOk;
}

// A file read front to back, skipping by seeking where it can.
struct Forward {
  File* file = nullptr;
  bool seekable = false;
  // Offset of the next byte read() will return. Every read through file has to be added here,
  // because skip_to measures its distance from it.
  uint64_t pos = 0;
};

// Moves forward only, since bytes already taken from a stream cannot be had again. Without
// seeking, it reads and discards up to 64 KiB at a time: from pos 100 to offset 70000, full reads
// take 65536 bytes and then 4364.
int skip_to(Forward* f, uint64_t offset) {
  if (offset < f->pos) return kFail;
  if (f->seekable) {
    if (f->file->seek(offset) != kOk) return kFail;
    f->pos = offset;
    return kOk;
  }
  uint8_t buf[1 << 16];
  while (f->pos < offset) {
    const uint64_t left = offset - f->pos;
    const size_t n = f->file->read(buf, left < sizeof buf ? static_cast<size_t>(left) : sizeof buf);
    // The input ended or failed before offset. Without this exit the loop would spin, as pos would
    // stop growing.
    if (n == 0) return kFail;
    f->pos += n;
  }
  return kOk;
}

// Streaming counterpart of length_in_file. It leaves the position four bytes past offset, so the
// offsets asked for must ascend.
int length_ahead(void* ctx, uint64_t offset, uint32_t* length) {
  Forward* f = static_cast<Forward*>(ctx);
  uint8_t b[4];
  if (skip_to(f, offset) != kOk) return kFail;
  const size_t n = f->file->read(b, 4);
  // Counted even when the read is short, to keep pos in step with the file.
  f->pos += n;
  if (n != 4) return kFail;
  *length = load_u32le(b);
  return kOk;
}

// A failure of the file itself, or of its bytes.
kv_status failure() { return last_os_error() != 0 ? KV_ERROR_IO : KV_ERROR_CORRUPT; }

struct ItemList {
  const uint8_t* section = nullptr;
  MetaItem* items = nullptr;
  uint32_t count = 0;
};

// Serves two passes over one section: with items null it just counts, and with storage set it uses
// count as the write index. The data pointers lead into section, so a list is usable only while
// those bytes live.
void list_item(void* ctx, const MetaItemSeen& seen) {
  ItemList* l = static_cast<ItemList*>(ctx);
  if (l->items != nullptr) {
    MetaItem* m = new (&l->items[l->count]) MetaItem;
    std::memcpy(m->type, seen.type, 4);
    m->size = seen.size;
    m->data = l->section + seen.offset;
  }
  ++l->count;
}

}  // namespace

kv_status load_meta_section(const File& file, const ContainerHeader& h, uint64_t max_memory,
                            LoadedMeta* out) {
  CodingGeometry geo;
  if (make_geometry(h.width, h.height, h.channels, h.bit_depth, h.maxval, h.level, h.strip_unit,
                    &geo) != kOk)
    return KV_ERROR_LIMIT_EXCEEDED;
  // failure() tells an I/O error from corrupt bytes by the last OS error, so a stale one must not
  // survive to this point.
  clear_os_error();
  uint64_t size = 0;
  if (file.size(&size) != kOk) return KV_ERROR_IO;
  uint64_t at = 0;
  if (find_meta_section(geo, size, length_in_file, const_cast<File*>(&file), &at) != kOk)
    return failure();
  const uint64_t bytes = size - at;
  // Both limits are tested before the allocation, so a huge file cannot force a huge buffer.
  if (bytes > kMetaSectionMaxBytes) return KV_ERROR_CORRUPT_METADATA;
  if (bytes > max_memory) return KV_ERROR_LIMIT_EXCEEDED;
  LoadedMeta m;
  // The extra byte keeps the request non-zero when the section is empty.
  if (!m.section.allocate(bytes + 1, 8)) return KV_ERROR_OUT_OF_MEMORY;
  if (file.read_at(at, m.section.data(), bytes) != bytes) return failure();
  // Counted and checked whole before the list is made.
  ItemList list;
  list.section = m.section.data();
  if (read_meta_section(list.section, bytes, list_item, &list, &m.checksum_ok) != kOk)
    return KV_ERROR_CORRUPT_METADATA;
  const uint64_t list_bytes = uint64_t{list.count} * sizeof(MetaItem);
  // The subtraction cannot wrap because bytes <= max_memory was established above. With max_memory
  // 1000 and 900 section bytes, the list may take 100.
  if (list_bytes > max_memory - bytes) return KV_ERROR_LIMIT_EXCEEDED;
  if (list.count > 0) {
    if (!m.list.allocate(list_bytes, 8)) return KV_ERROR_OUT_OF_MEMORY;
    list.items = m.list.as<MetaItem>();
    // Back to zero because list_item now writes at this index; the second pass counts up to the
    // same number again.
    list.count = 0;
    (void)read_meta_section(list.section, bytes, list_item, &list, &m.checksum_ok);
  }
  m.count = list.count;
  *out = std::move(m);
  return KV_OK;
}

kv_status scan_meta_section(File& file, const ContainerHeader& h, MetaItemVisit visit, void* ctx,
                            bool* checksum_ok, uint64_t* file_size) {
  CodingGeometry geo;
  if (make_geometry(h.width, h.height, h.channels, h.bit_depth, h.maxval, h.level, h.strip_unit,
                    &geo) != kOk)
    return KV_ERROR_LIMIT_EXCEEDED;
  clear_os_error();
  Forward f;
  f.file = &file;
  f.seekable = file.seekable();
  f.pos = kContainerHeaderSize;
  // Stands for an unknown size when the input cannot seek.
  uint64_t known = UINT64_MAX;
  if (f.seekable && file.size(&known) != kOk) return KV_ERROR_IO;
  uint64_t at = 0;
  // The search stops wherever the last length was read, so the second skip puts the reader on the
  // section's first byte.
  if (find_meta_section(geo, known, length_ahead, &f, &at) != kOk || skip_to(&f, at) != kOk)
    return failure();
  MetaSectionReader reader;
  meta_reader_begin(&reader, visit, ctx);
  uint8_t buf[1 << 16];
  // Reads to the end of the input, which is what makes pos the size of the whole file afterwards.
  for (size_t n; (n = file.read(buf, sizeof buf)) > 0;) {
    f.pos += n;
    if (meta_reader_feed(&reader, buf, n) != kOk) return KV_ERROR_CORRUPT_METADATA;
  }
  // A read of zero bytes means either the end or an error. Testing this before the finish keeps a
  // failed read from being reported as corrupt metadata.
  if (last_os_error() != 0) return KV_ERROR_IO;
  if (meta_reader_finish(reader) != kOk) return KV_ERROR_CORRUPT_METADATA;
  *checksum_ok = reader.checksum_ok;
  *file_size = f.pos;
  return KV_OK;
}

}  // namespace kivor
