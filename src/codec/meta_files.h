// Metadata sections of .kivor files: found by walking the record lengths
// (seeking where the file can, reading through where it cannot), checked,
// and read into memory for a writer that needs the items before the image.
#pragma once

#include <kivor/kivor.h>

#include <cstdint>

#include "format/container_format.h"
#include "format/meta_section.h"
#include "platform/files.h"
#include "platform/memory.h"

namespace kivor {

// The items of a section, pointing into its bytes.
struct LoadedMeta {
  AlignedBuffer section;
  AlignedBuffer list;  // MetaItem[count]
  uint32_t count = 0;
  bool checksum_ok = false;

  const MetaItem* items() const { return list.as<MetaItem>(); }
};

// Reads the section of a seekable file of version 4 (header h) into memory:
// KV_OK (checksum_ok tells whether it matched), KV_ERROR_CORRUPT for record
// lengths and a trailer that do not fit the file, KV_ERROR_CORRUPT_METADATA
// for a section that does not hold together or exceeds kMetaSectionMaxBytes,
// KV_ERROR_LIMIT_EXCEEDED when its bytes exceed max_memory,
// KV_ERROR_OUT_OF_MEMORY, KV_ERROR_IO.
[[nodiscard]] kv_status load_meta_section(const File& file, const ContainerHeader& h,
                                          uint64_t max_memory, LoadedMeta* out);

// Reads a file of version 4 from just after its header to its end, handing
// each item of the section to visit: KV_OK with *checksum_ok and the bytes
// of the whole file in *file_size, KV_ERROR_CORRUPT (the records),
// KV_ERROR_CORRUPT_METADATA, KV_ERROR_LIMIT_EXCEEDED (a header of more tiles
// than this decoder counts), KV_ERROR_IO.
[[nodiscard]] kv_status scan_meta_section(File& file, const ContainerHeader& h,
                                          MetaItemVisit visit, void* ctx, bool* checksum_ok,
                                          uint64_t* file_size);

}  // namespace kivor
