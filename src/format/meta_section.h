// Metadata section of a version-4 container, right after the trailer: a u32
// item count; per item a 4-byte type, a u32 length and that many bytes; then
// the XXH3-64 of everything before it. The file ends there. Also the kinds of
// items, and where the section starts in a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/geometry.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace kivor {

// The whole section, count to checksum, is at most this long, so a decoder
// never holds more for it and an item count is bounded before it is trusted.
inline constexpr uint64_t kMetaSectionMaxBytes = uint64_t{64} << 20;
inline constexpr size_t kMetaCountSize = 4;
inline constexpr size_t kMetaItemHeadSize = 8;
inline constexpr size_t kMetaChecksumSize = 8;

struct MetaItem {
  uint8_t type[4] = {};
  uint32_t size = 0;
  const uint8_t* data = nullptr;
};

// Kinds of metadata, one bit each (the public KV_META_* bits are the same).
inline constexpr uint32_t kMetaIcc = 1u << 0;              // iCCP
inline constexpr uint32_t kMetaExif = 1u << 1;             // eXIf
inline constexpr uint32_t kMetaXmp = 1u << 2;              // iTXt with the XMP keyword
inline constexpr uint32_t kMetaText = 1u << 3;             // other tEXt, zTXt, iTXt
inline constexpr uint32_t kMetaResolution = 1u << 4;       // pHYs
inline constexpr uint32_t kMetaColourSpace = 1u << 5;      // gAMA, cHRM, sRGB
inline constexpr uint32_t kMetaSignificantBits = 1u << 6;  // sBIT
inline constexpr uint32_t kMetaBackground = 1u << 7;       // bKGD
inline constexpr uint32_t kMetaTime = 1u << 8;             // tIME
inline constexpr uint32_t kMetaKeepable = (1u << 9) - 1;   // what a section can hold
inline constexpr uint32_t kMetaAnimation = 1u << 9;        // APNG frames after the first
inline constexpr uint32_t kMetaOther = 1u << 10;           // any other chunk or item type
inline constexpr uint32_t kMetaScale = 1u << 11;           // a maxval a PNG cannot state

// Leading data bytes that decide a kind: the XMP keyword and its NUL.
inline constexpr size_t kMetaKindPrefix = 18;

// True for the twelve chunk types a section may hold.
bool meta_type_known(const uint8_t type[4]);
// The kind of an item from its type and first data bytes (kMetaKindPrefix
// of them are enough); kMetaOther for a type a section may not hold.
uint32_t meta_kind(const uint8_t type[4], const uint8_t* data, size_t size);

// Items tallied by kind.
struct MetaSummary {
  uint32_t count = 0;
  uint64_t bytes = 0;  // data bytes
  uint32_t kinds = 0;  // kMeta* bits
  uint32_t text = 0;   // items of kind kMetaText
  uint32_t other = 0;  // items of kind kMetaOther
};
void add_to_summary(MetaSummary* s, uint32_t kind, uint64_t size);
void merge_summary(MetaSummary* into, const MetaSummary& s);

// Bytes of a section of `count` items of `data_bytes` together (no overflow
// for any count and data that fit 64 bits apart).
inline uint64_t meta_section_bytes(uint64_t count, uint64_t data_bytes) {
  const uint64_t fixed = kMetaCountSize + kMetaChecksumSize + kMetaItemHeadSize * count;
  return data_bytes > UINT64_MAX - fixed ? UINT64_MAX : fixed + data_bytes;
}

// Bytes of the section for these items; kFail beyond kMetaSectionMaxBytes.
[[nodiscard]] int meta_section_size(const MetaItem* items, uint32_t count, uint64_t* out);

// XXH3-64 (seed 0) over the section's bytes before its checksum.
struct MetaHash {
  alignas(64) unsigned char state[704];
};
void meta_hash_begin(MetaHash* h);
void meta_hash_update(MetaHash* h, const void* bytes, size_t n);
uint64_t meta_hash_digest(const MetaHash& h);

void store_meta_item_head(uint8_t out[kMetaItemHeadSize], const MetaItem& item);

// Hands the section's bytes to piece(bytes, n) in file order, the checksum
// last; stops at the first piece that does not return kOk.
template <typename Piece>
[[nodiscard]] int write_meta_section(const MetaItem* items, uint32_t count, Piece&& piece) {
  MetaHash hash;
  meta_hash_begin(&hash);
  uint8_t b[kMetaItemHeadSize];
  store_u32le(b, count);
  meta_hash_update(&hash, b, kMetaCountSize);
  if (piece(b, kMetaCountSize) != kOk) return kFail;
  for (uint32_t i = 0; i < count; ++i) {
    store_meta_item_head(b, items[i]);
    meta_hash_update(&hash, b, kMetaItemHeadSize);
    if (piece(b, kMetaItemHeadSize) != kOk) return kFail;
    if (items[i].size == 0) continue;
    meta_hash_update(&hash, items[i].data, items[i].size);
    if (piece(items[i].data, items[i].size) != kOk) return kFail;
  }
  store_u64le(b, meta_hash_digest(hash));
  return piece(b, kMetaChecksumSize);
}

// One item of a section being read: where its bytes begin, counted from the
// section's first byte, and the first of them.
struct MetaItemSeen {
  uint8_t type[4] = {};
  uint32_t size = 0;
  uint64_t offset = 0;
  uint8_t prefix[kMetaKindPrefix] = {};
  size_t prefix_len = 0;
};
using MetaItemVisit = void (*)(void* ctx, const MetaItemSeen& item);

// Reads a section whose bytes arrive in pieces of any size, up to the end of
// the file. A piece fails when it shows a count or lengths that cannot fit
// kMetaSectionMaxBytes, or bytes after the checksum; each item is visited
// once all its bytes are in.
struct MetaSectionReader {
  enum class Stage { kCount, kHead, kData, kChecksum, kDone };
  Stage stage = Stage::kCount;
  MetaItemVisit visit = nullptr;
  void* ctx = nullptr;
  uint8_t field[8] = {};
  size_t field_got = 0;
  uint32_t count = 0;
  uint32_t items_read = 0;
  uint64_t offset = 0;     // bytes taken so far
  uint64_t committed = 0;  // the least length the section can still have
  uint32_t data_left = 0;
  MetaItemSeen item;
  bool checksum_ok = false;  // valid once done
  MetaHash hash;
};
void meta_reader_begin(MetaSectionReader* r, MetaItemVisit visit, void* ctx);
[[nodiscard]] int meta_reader_feed(MetaSectionReader* r, const uint8_t* bytes, size_t n);
// kOk when the section was whole (its checksum may still differ).
[[nodiscard]] int meta_reader_finish(const MetaSectionReader& r);

// The whole section in [bytes, bytes + n): kOk when its framing holds, with
// *checksum_ok telling whether its checksum matches.
[[nodiscard]] int read_meta_section(const uint8_t* bytes, size_t n, MetaItemVisit visit,
                                    void* ctx, bool* checksum_ok);

// Reads the 4-byte record length at a file offset; kFail when the file ends.
using RecordLengthAt = int (*)(void* ctx, uint64_t offset, uint32_t* length);
// Offset of the section of a version-4 file: after the header, every record
// (each length checked against the record limit) and the trailer. file_size
// may be UINT64_MAX when unknown; offsets are asked for in ascending order.
[[nodiscard]] int find_meta_section(const CodingGeometry& geo, uint64_t file_size,
                                    RecordLengthAt length_at, void* ctx, uint64_t* offset);

}  // namespace kivor
