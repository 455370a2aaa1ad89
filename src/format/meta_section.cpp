// Metadata section: kinds of items, the section's checksum, the reader that
// takes its bytes in pieces, and the walk over the records that finds it.
#include "format/meta_section.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>
#include <new>

#include "format/container_format.h"

namespace kivor {

// Classifies metadata items by their four-byte type, tallies them, and reads the section that
// follows the trailer. The reader is a state machine fed in pieces of any size: begin, then feeds,
// then finish. It goes from the item count through each item's head and data to the checksum,
// hashing all that precedes the checksum as it arrives. read_meta_section runs that sequence over
// one buffer, while find_meta_section walks the group records to learn where the section starts.
static_assert(sizeof(XXH3_state_t) <= sizeof(MetaHash::state), "MetaHash too small");
// meta_hash_begin constructs the library's state inside MetaHash's own array, so a library whose
// state needs more room or stricter alignment must stop the build.
static_assert(alignof(XXH3_state_t) <= alignof(MetaHash), "MetaHash underaligned");

namespace {

struct KnownType {
  // Five chars leave room for the literal's NUL; lookups compare the first four.
  char type[5];
  uint32_t kind;
};

constexpr KnownType kKnownTypes[] = {
    {"iCCP", kMetaIcc},        {"eXIf", kMetaExif},       {"iTXt", kMetaText},
    {"tEXt", kMetaText},       {"zTXt", kMetaText},       {"pHYs", kMetaResolution},
    {"gAMA", kMetaColourSpace}, {"cHRM", kMetaColourSpace}, {"sRGB", kMetaColourSpace},
    {"sBIT", kMetaSignificantBits}, {"bKGD", kMetaBackground}, {"tIME", kMetaTime},
};

constexpr char kXmpKeyword[kMetaKindPrefix + 1] = "XML:com.adobe.xmp";  // with its NUL

const KnownType* known(const uint8_t type[4]) {
  for (const KnownType& k : kKnownTypes)
    if (std::memcmp(type, k.type, 4) == 0) return &k;
  return nullptr;
}

XXH3_state_t* state_of(MetaHash* h) { return reinterpret_cast<XXH3_state_t*>(h->state); }

}  // namespace

bool meta_type_known(const uint8_t type[4]) { return known(type) != nullptr; }

// The data is read only for an iTXt item of at least kMetaKindPrefix bytes, and no further than
// that prefix, so the prefix the reader keeps is enough to classify an item.
uint32_t meta_kind(const uint8_t type[4], const uint8_t* data, size_t size) {
  const KnownType* k = known(type);
  if (k == nullptr) return kMetaOther;
  if (std::memcmp(type, "iTXt", 4) == 0 && size >= kMetaKindPrefix &&
      std::memcmp(data, kXmpKeyword, kMetaKindPrefix) == 0)
    return kMetaXmp;
  return k->kind;
}

void add_to_summary(MetaSummary* s, uint32_t kind, uint64_t size) {
  ++s->count;
  s->bytes += size;
  // A repeated kind leaves this set unchanged, while count and bytes still grow.
  s->kinds |= kind;
  if (kind == kMetaText) ++s->text;
  if (kind == kMetaOther) ++s->other;
}

void merge_summary(MetaSummary* into, const MetaSummary& s) {
  into->count += s.count;
  into->bytes += s.bytes;
  into->kinds |= s.kinds;
  into->text += s.text;
  into->other += s.other;
}

int meta_section_size(const MetaItem* items, uint32_t count, uint64_t* out) {
  uint64_t total = meta_section_bytes(count, 0);
  // Stopping once the limit is passed means the total overshoots by at most one 32-bit size, so a
  // long list cannot wrap it.
  for (uint32_t i = 0; i < count && total <= kMetaSectionMaxBytes; ++i) total += items[i].size;
  if (total > kMetaSectionMaxBytes) return kFail;
  *out = total;
  return kOk;
}

void meta_hash_begin(MetaHash* h) {
  // Placement new starts the state's lifetime in the array and has to precede the memset and reset
  // that work on it.
  XXH3_state_t* s = new (h->state) XXH3_state_t;
  std::memset(s, 0, sizeof *s);
  (void)XXH3_64bits_reset(s);
}

void meta_hash_update(MetaHash* h, const void* bytes, size_t n) {
  (void)XXH3_64bits_update(state_of(h), bytes, n);
}

uint64_t meta_hash_digest(const MetaHash& h) {
  return XXH3_64bits_digest(reinterpret_cast<const XXH3_state_t*>(h.state));
}

void store_meta_item_head(uint8_t out[kMetaItemHeadSize], const MetaItem& item) {
  std::memcpy(out, item.type, 4);
  store_u32le(out + 4, item.size);
}

void meta_reader_begin(MetaSectionReader* r, MetaItemVisit visit, void* ctx) {
  *r = MetaSectionReader{};
  r->visit = visit;
  r->ctx = ctx;
  // The budget starts at the size of an empty section; feeding adds the heads and then each item's
  // size as it becomes known.
  r->committed = meta_section_bytes(0, 0);
  meta_hash_begin(&r->hash);
}

// Gathers a fixed-size field; true once all `size` bytes are in.
static bool gather(MetaSectionReader* r, size_t size, const uint8_t** p, size_t* n) {
  // Takes what the field lacks or what the piece holds, whichever is less. An 8-byte field fed 3
  // and then 10 bytes takes 3, then 5, and leaves 5 for the next stage.
  const size_t k = size - r->field_got < *n ? size - r->field_got : *n;
  std::memcpy(r->field + r->field_got, *p, k);
  r->field_got += k;
  r->offset += k;
  *p += k;
  *n -= k;
  if (r->field_got < size) return false;
  // Cleared for the next field; the gathered bytes stay in r->field for the caller to decode.
  r->field_got = 0;
  return true;
}

// After a count or an item: the next item's head, or the checksum.
static void next_field(MetaSectionReader* r) {
  r->stage = r->items_read < r->count ? MetaSectionReader::Stage::kHead
                                      : MetaSectionReader::Stage::kChecksum;
}

int meta_reader_feed(MetaSectionReader* r, const uint8_t* p, size_t n) {
  using Stage = MetaSectionReader::Stage;
  // An incomplete field has used up the piece, so the loop ends there and the stage and field_got
  // carry the position into the next call.
  while (n > 0) {
    switch (r->stage) {
      case Stage::kCount:
        if (!gather(r, kMetaCountSize, &p, &n)) break;
        meta_hash_update(&r->hash, r->field, kMetaCountSize);
        r->count = load_u32le(r->field);
        // Every item needs its head: a count that cannot fit is refused here.
        r->committed += uint64_t{kMetaItemHeadSize} * r->count;
        if (r->committed > kMetaSectionMaxBytes) return kFail;
        next_field(r);
        break;
      case Stage::kHead:
        if (!gather(r, kMetaItemHeadSize, &p, &n)) break;
        meta_hash_update(&r->hash, r->field, kMetaItemHeadSize);
        std::memcpy(r->item.type, r->field, 4);
        r->item.size = load_u32le(r->field + 4);
        // The offset already counts the head, so this is where the item's data begins within the
        // section.
        r->item.offset = r->offset;
        r->item.prefix_len = 0;
        r->committed += r->item.size;
        // Refuses an oversized item from its head alone, before any of its data is taken.
        if (r->committed > kMetaSectionMaxBytes) return kFail;
        r->data_left = r->item.size;
        r->stage = Stage::kData;
        break;
      case Stage::kData: {
        const size_t k = r->data_left < n ? r->data_left : n;
        // The prefix may arrive over several pieces; once it is full, room is 0 and later data is
        // only hashed and counted.
        const size_t room = kMetaKindPrefix - r->item.prefix_len;
        const size_t keep = k < room ? k : room;
        std::memcpy(r->item.prefix + r->item.prefix_len, p, keep);
        r->item.prefix_len += keep;
        meta_hash_update(&r->hash, p, k);
        r->data_left -= static_cast<uint32_t>(k);
        r->offset += k;
        p += k;
        n -= k;
        break;
      }
      case Stage::kChecksum:
        if (!gather(r, kMetaChecksumSize, &p, &n)) break;
        // A mismatch is not a failure of the feed: it still returns kOk, and the caller has to
        // look at checksum_ok.
        r->checksum_ok = load_u64le(r->field) == meta_hash_digest(r->hash);
        r->stage = Stage::kDone;
        break;
      case Stage::kDone:
        return kFail;  // bytes after the section
    }
    // An item is whole once its last byte is in, also an empty one.
    if (r->stage == Stage::kData && r->data_left == 0) {
      // Tested after the switch, so an item of size 0 is visited in the same pass that read its
      // head.
      ++r->items_read;
      // The visitor runs before the checksum is compared, and the next head overwrites r->item.
      if (r->visit != nullptr) r->visit(r->ctx, r->item);
      next_field(r);
    }
  }
  return kOk;
}

// Feeding cannot tell a pause from a truncated section, so one that ends before its checksum is
// complete is caught here.
int meta_reader_finish(const MetaSectionReader& r) {
  return r.stage == MetaSectionReader::Stage::kDone ? kOk : kFail;
}

int read_meta_section(const uint8_t* bytes, size_t n, MetaItemVisit visit, void* ctx,
                      bool* checksum_ok) {
  MetaSectionReader r;
  meta_reader_begin(&r, visit, ctx);
  if (meta_reader_feed(&r, bytes, n) != kOk || meta_reader_finish(r) != kOk) return kFail;
  *checksum_ok = r.checksum_ok;
  return kOk;
}

// Each record takes 4 length bytes plus its length. Two groups with lengths 100 and 50 give 32 +
// 104 + 54 = 190, and the 16-byte trailer puts the section at 206.
int find_meta_section(const CodingGeometry& geo, uint64_t file_size, RecordLengthAt length_at,
                      void* ctx, uint64_t* offset) {
  const uint64_t max_record = max_record_length(geo);
  uint64_t at = kContainerHeaderSize;
  for (uint32_t g = 0; g < geo.groups; ++g) {
    uint32_t length = 0;
    // Comparing at with file_size first keeps the unsigned subtraction from wrapping when the
    // previous record's length ran past the end.
    if (at > file_size || file_size - at < 4) return kFail;
    if (length_at(ctx, at, &length) != kOk || length > max_record) return kFail;
    at += 4 + uint64_t{length};
  }
  const uint64_t trailer = uint64_t{8} * geo.groups;
  // An offset equal to file_size still succeeds, and then no bytes follow the trailer.
  if (at > file_size || file_size - at < trailer) return kFail;
  *offset = at + trailer;
  return kOk;
}

}  // namespace kivor
