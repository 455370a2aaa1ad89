// Image release, the RowRing size, and the sequential and positional row
// reads of a streamed 8-bit PNM.
#include "imageio/image.h"

#include <cstring>
#include <new>

#include "imageio/image_io.h"
#include "platform/bytes.h"

namespace kivor {

// Manages the storage behind an Image: its sample buffers, its metadata items, and the ring
// through which a streamed file is read. allocate_meta must precede add_meta_item, and
// allocate_row_ring must precede both row reads. Sequential reads advance rows_read and fill the
// ring, while positional reads go to the caller's buffer and leave both alone.
void release_image(Image* img) {
  img->pixels.reset();
  img->ring.reset();
  (void)img->source.close();
  *img = Image();
}

int allocate_meta(ImageMeta* m, uint32_t count, uint64_t bytes) {
  m->filled = 0;
  m->used = 0;
  if (count == 0) return kOk;
  if (!m->list.allocate(uint64_t{count} * sizeof(MetaItem), 8)) return kFail;
  // The buffer is raw memory, so each MetaItem is constructed in place before use.
  for (uint32_t i = 0; i < count; ++i) new (&m->list.as<MetaItem>()[i]) MetaItem;
  // One byte more, so that a list of empty items still has a place to point at.
  return m->bytes.allocate(bytes + 1, 8) ? kOk : kFail;
}

uint8_t* add_meta_item(ImageMeta* m, const char type[4], uint32_t size) {
  const uint64_t count = m->list.size() / sizeof(MetaItem);
  // The spare byte is taken off again, and the free room is found by subtraction so that a huge
  // size cannot wrap past the check.
  if (m->filled >= count || size > m->bytes.size() - 1 - m->used) return nullptr;
  MetaItem& item = m->list.as<MetaItem>()[m->filled++];
  std::memcpy(item.type, type, 4);
  item.size = size;
  uint8_t* at = m->bytes.data() + m->used;
  item.data = at;
  m->used += size;
  return at;
}

// Width, channels and bit depth must be set before this.
static int set_row_stride(Image* img) {
  uint64_t stride = 0;
  if (checked_mul(img->width, img->channels, &stride) != kOk) return kFail;
  if (checked_mul(stride, img->bytes_per_sample(), &stride) != kOk) return kFail;
  img->row_stride = stride;
  return kOk;
}

static int buffer_bytes(uint64_t rows, uint64_t stride, uint64_t* out) {
  uint64_t bytes = 0;
  if (checked_mul(rows, stride, &bytes) != kOk) return kFail;
  return checked_add(bytes, kImagePadding, out);
}

int allocate_row_ring(Image* img, uint32_t ring_hint) {
  if (set_row_stride(img) != kOk) return kFail;
  const uint32_t rows = row_ring_rows(img->width, img->height, ring_hint);
  uint64_t bytes = 0;
  if (rows == 0 || buffer_bytes(rows, img->row_stride, &bytes) != kOk) return kFail;
  if (!img->ring.allocate(bytes, 64)) return kFail;
  // Set only after the allocation; row_pointer divides by it once the ring exists.
  img->ring_rows = rows;
  img->rows_read = 0;
  return kOk;
}

int allocate_whole_image(Image* img) {
  if (set_row_stride(img) != kOk) return kFail;
  uint64_t bytes = 0;
  if (buffer_bytes(img->height, img->row_stride, &bytes) != kOk) return kFail;
  return img->pixels.allocate_dense(bytes) ? kOk : kFail;
}

int read_rows_sequential(Image* img, uint32_t up_to) {
  if (!img->streamed()) return kOk;
  if (up_to > img->height) up_to = img->height;
  while (img->rows_read < up_to) {
    const uint32_t slot = img->rows_read % img->ring_rows;
    uint32_t n = up_to - img->rows_read;
    // A read stops at the ring's end to stay contiguous. With 256 ring rows, going from row 200 to
    // 300 takes 56 rows, then 44 from slot 0, overwriting the oldest rows.
    if (n > img->ring_rows - slot) n = img->ring_rows - slot;
    // Within the ring, so the product was checked when the ring was allocated.
    const uint64_t bytes = static_cast<uint64_t>(n) * img->row_stride;
    if (img->source.read(img->row_pointer(img->rows_read), bytes) != bytes) return kFail;
    img->rows_read += n;
  }
  return kOk;
}

int read_rows_at(const Image& img, uint32_t first, uint32_t count, uint8_t* dst) {
  if (!img.streamed() || !img.source.is_open()) return kFail;
  // Written as a subtraction because first + count could wrap in 32 bits.
  if (first > img.height || count > img.height - first) return kFail;
  const uint64_t bytes = static_cast<uint64_t>(count) * img.row_stride;
  const uint64_t offset = img.first_row_offset + static_cast<uint64_t>(first) * img.row_stride;
  return img.source.read_at(offset, dst, bytes) == bytes ? kOk : kFail;
}

}  // namespace kivor
