// Fuzz target: whole container files through the public decoder, straight
// into exact-size caller memory or streamed through the ring of strips, on
// the single- and the multi-threaded path, with either kernel table; and
// their metadata through kv_read_metadata, which must agree with a decode.
#include <kivor/kivor.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/kernel_setup.h"
#include "platform/cpu.h"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

kv_status read_bytes(void* user, void* buffer, size_t size, size_t* got) {
  Reader* r = static_cast<Reader*>(user);
  const size_t n = size < r->size - r->pos ? size : r->size - r->pos;
  std::memcpy(buffer, r->data + r->pos, n);
  r->pos += n;
  *got = n;
  return KV_OK;
}

// Rows must come in order, each once, inside the image.
struct RowCheck {
  uint32_t next = 0;
};

kv_status take_rows(void* user, const kv_info* info, uint32_t first, uint32_t count, void* rows,
                    size_t bytes_per_row) {
  RowCheck* c = static_cast<RowCheck*>(user);
  const size_t row_bytes = size_t{info->width} * info->channels * info->bytes_per_sample;
  if (first != c->next || count == 0 || first + count > info->height || bytes_per_row < row_bytes)
    __builtin_trap();
  volatile uint8_t sink = static_cast<uint8_t*>(rows)[size_t{count - 1} * bytes_per_row + row_bytes - 1];
  (void)sink;
  c->next = first + count;
  return KV_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivor::set_codec_kernels(size % 2 ? kivor::detect_cpu_level() : kivor::CpuLevel::kScalar);
  kv_options o;
  kv_default_options(&o);
  o.threads = size % 3 == 0 ? 3 : 1;
  // Headers that ask for more are valid but uninteresting here.
  o.max_pixels = uint64_t{1} << 22;
  o.max_memory = uint64_t{1} << 28;
  kv_info info;
  kv_status r = kv_read_info(data, size, &info);
  if (r == KV_OK && size % 4 < 2) {
    const uint64_t bytes = uint64_t{info.width} * info.height * info.channels * info.bytes_per_sample;
    if (bytes > (uint64_t{1} << 26)) return 0;
    std::vector<uint8_t> pixels(bytes);
    r = kv_decode(data, size, &o, pixels.data(), 0);
  } else if (r == KV_OK) {
    Reader reader{data, size, 0};
    RowCheck check;
    kv_info seen;
    r = kv_decode_stream(read_bytes, &reader, &o, take_rows, &check, &seen);
    if ((r == KV_OK || r == KV_ERROR_CHECKSUM_MISMATCH) && check.next != info.height)
      __builtin_trap();
  }
  // Items lie inside the file; a file that decodes whole has a section the
  // reader takes too.
  kv_meta_item items[4];
  uint32_t count = 0;
  const kv_status m = kv_read_metadata(data, size, items, 4, &count);
  if (m == KV_OK || m == KV_ERROR_CHECKSUM_MISMATCH || m == KV_ERROR_OUTPUT_TOO_SMALL) {
    for (uint32_t i = 0; i < count && i < 4; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(items[i].data);
      if (p < data || items[i].size > size || p > data + size - items[i].size) __builtin_trap();
    }
  } else if (count != 0) {
    __builtin_trap();
  }
  if (r == KV_OK && m != KV_OK && m != KV_ERROR_OUTPUT_TOO_SMALL) __builtin_trap();
  switch (r) {
    case KV_OK: case KV_ERROR_NOT_KIVOR: case KV_ERROR_UNSUPPORTED_VERSION: case KV_ERROR_CORRUPT:
    case KV_ERROR_CHECKSUM_MISMATCH: case KV_ERROR_LIMIT_EXCEEDED: case KV_ERROR_OUT_OF_MEMORY:
    case KV_ERROR_CORRUPT_METADATA:
      return 0;
    default: __builtin_trap();
  }
}
