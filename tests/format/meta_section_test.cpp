// Metadata section: bytes written read back in pieces of every size, each
// framing fault refused, a flipped checksum told apart from damage, kinds by
// type and XMP keyword, and the walk over the records that finds a section.
#include "format/meta_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/container_format.h"
#include "platform/bytes.h"

namespace kivor {
namespace {

using Bytes = std::vector<uint8_t>;

// The item borrows the string's bytes, so the string must outlive it. The type is copied as four
// bytes without its terminator.
MetaItem item_of(const char* type, const std::string& data) {
  MetaItem m;
  std::memcpy(m.type, type, 4);
  m.size = static_cast<uint32_t>(data.size());
  m.data = reinterpret_cast<const uint8_t*>(data.data());
  return m;
}

Bytes section_of(const std::vector<MetaItem>& items) {
  Bytes out;
  // The writer hands its output over through this callback; however it is split, appending the
  // pieces in order gives the section.
  const int r = write_meta_section(items.data(), static_cast<uint32_t>(items.size()),
                                   [&](const void* p, size_t n) {
                                     const uint8_t* b = static_cast<const uint8_t*>(p);
                                     out.insert(out.end(), b, b + n);
                                     return kOk;
                                   });
  EXPECT_EQ(r, kOk);
  return out;
}

struct Seen {
  std::vector<MetaItemSeen> items;
};

// The reader reports items through a plain function pointer, so the collecting object travels as
// the untyped context.
void remember(void* ctx, const MetaItemSeen& item) { static_cast<Seen*>(ctx)->items.push_back(item); }

// The texts live as long as the test: items point into them.
const std::string kIcc = std::string("ICC profile\0\0", 13) + std::string(300, 'p');
// The explicit length keeps the embedded zero bytes, at which a plain C string would end: 17 for
// the keyword, 5 zeros and 12 of text make 34.
const std::string kXmp = std::string("XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>", 34);
const std::string kText = std::string("Title\0A picture", 15);
const std::string kTime = std::string("\x07\xea\x01\x02\x03\x04\x05", 7);
const std::string kIntent = std::string(1, '\0');
const std::string kNothing;

// The damage table relies on iCCP coming first: its offsets 20 and 40 have to fall inside this
// item's 313 data bytes.
std::vector<MetaItem> sample_items() {
  return {item_of("iCCP", kIcc), item_of("iTXt", kXmp), item_of("tEXt", kText),
          item_of("tIME", kTime), item_of("sRGB", kIntent), item_of("zTXt", kNothing)};
}

TEST(MetaSection, WrittenBytesReadBackInPiecesOfEverySize) {
  const std::vector<MetaItem> items = sample_items();
  const Bytes section = section_of(items);
  uint64_t size = 0;
  ASSERT_EQ(meta_section_size(items.data(), static_cast<uint32_t>(items.size()), &size), kOk);
  ASSERT_EQ(size, section.size());
  EXPECT_EQ(load_u32le(section.data()), items.size());
  // Piece sizes 1 to 40 are all tried, then 137, 234 and so on in steps of 97. The small ones
  // split the count, heads and checksum across feeds, so the reader has to carry partial fields
  // over.
  for (size_t piece = 1; piece <= section.size(); piece += piece < 40 ? 1 : 97) {
    Seen seen;
    MetaSectionReader r;
    meta_reader_begin(&r, remember, &seen);
    for (size_t at = 0; at < section.size(); at += piece) {
      const size_t n = section.size() - at < piece ? section.size() - at : piece;
      ASSERT_EQ(meta_reader_feed(&r, section.data() + at, n), kOk) << piece;
    }
    // Finishing is what tells a complete section from one that merely had no fault so far.
    ASSERT_EQ(meta_reader_finish(r), kOk) << piece;
    EXPECT_TRUE(r.checksum_ok) << piece;
    ASSERT_EQ(seen.items.size(), items.size()) << piece;
    for (size_t i = 0; i < items.size(); ++i) {
      const MetaItemSeen& s = seen.items[i];
      EXPECT_EQ(std::memcmp(s.type, items[i].type, 4), 0);
      ASSERT_EQ(s.size, items[i].size);
      ASSERT_LE(s.offset + s.size, section.size());
      EXPECT_EQ(std::memcmp(section.data() + s.offset, items[i].data, s.size), 0) << i;
      // A short item has a short prefix; a longer one is cut at kMetaKindPrefix.
      EXPECT_EQ(s.prefix_len, s.size < kMetaKindPrefix ? s.size : kMetaKindPrefix);
      EXPECT_EQ(std::memcmp(s.prefix, items[i].data, s.prefix_len), 0);
    }
  }
}

TEST(MetaSection, KindsByTypeAndKeyword) {
  struct KindCase {
    const char* type;
    std::string data;
    uint32_t kind;
  };
  // An iTXt item counts as XMP only when the whole keyword is there and ends with a zero byte; one
  // more letter or one letter less makes it ordinary text.
  const KindCase cases[] = {
      {"iCCP", kIcc, kMetaIcc},
      {"eXIf", "MM\0*", kMetaExif},
      {"iTXt", kXmp, kMetaXmp},
      {"iTXt", std::string("XML:com.adobe.xmpX", 18), kMetaText},  // keyword goes on
      {"iTXt", "XML:com.adobe.xm", kMetaText},                     // too short
      {"tEXt", kText, kMetaText},
      {"zTXt", kText, kMetaText},
      {"pHYs", std::string(9, '\0'), kMetaResolution},
      {"gAMA", std::string(4, '\0'), kMetaColourSpace},
      {"cHRM", std::string(32, '\0'), kMetaColourSpace},
      {"sRGB", std::string(1, '\0'), kMetaColourSpace},
      {"sBIT", "\x05\x06\x05", kMetaSignificantBits},
      {"bKGD", std::string(6, '\0'), kMetaBackground},
      {"tIME", std::string(7, '\0'), kMetaTime},
      {"hIST", "", kMetaOther},
      {"ICCP", kIcc, kMetaOther},  // types are case-sensitive
  };
  for (const KindCase& c : cases) {
    const uint8_t* type = reinterpret_cast<const uint8_t*>(c.type);
    EXPECT_EQ(meta_kind(type, reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()),
              c.kind)
        << c.type << " " << c.data.size();
    // A type counts as known exactly when it maps to something other than kMetaOther, so the two
    // functions have to stay in step.
    EXPECT_EQ(meta_type_known(type), c.kind != kMetaOther) << c.type;
  }
}

// A section with one byte changed, cut, or extended; `checksum_ok` only
// counts when the framing holds.
struct SectionDamage {
  const char* what;
  void (*edit)(Bytes* b);
  int framing;
  bool checksum_ok;
};

// The section is a 4-byte count, then for each item a 4-byte type, a 4-byte length and the data,
// then an 8-byte checksum. So the first head fills bytes 4 to 11, its length sits at 8 and its
// data starts at 12. The flips in data or type keep the framing intact and show only in the
// checksum; wrong counts or lengths move the boundaries and are refused.
const SectionDamage kDamage[] = {
    {"as written", [](Bytes*) {}, kOk, true},
    {"cut inside the count", [](Bytes* b) { b->resize(3); }, kFail, false},
    {"cut after the count", [](Bytes* b) { b->resize(4); }, kFail, false},
    {"cut inside a head", [](Bytes* b) { b->resize(9); }, kFail, false},
    {"cut inside the first item", [](Bytes* b) { b->resize(40); }, kFail, false},
    {"cut before the checksum", [](Bytes* b) { b->resize(b->size() - 8); }, kFail, false},
    {"cut inside the checksum", [](Bytes* b) { b->resize(b->size() - 1); }, kFail, false},
    {"empty", [](Bytes* b) { b->clear(); }, kFail, false},
    {"one byte after the checksum", [](Bytes* b) { b->push_back(0); }, kFail, false},
    {"count one too many", [](Bytes* b) { ++(*b)[0]; }, kFail, false},
    {"count one too few", [](Bytes* b) { --(*b)[0]; }, kFail, false},
    {"count beyond what 64 MiB holds",
     [](Bytes* b) { store_u32le(b->data(), (64u << 20) / 8); }, kFail, false},
    {"first length past the end", [](Bytes* b) { store_u32le(b->data() + 8, 1u << 20); }, kFail,
     false},
    {"first length beyond 64 MiB", [](Bytes* b) { store_u32le(b->data() + 8, 64u << 20); },
     kFail, false},
    {"checksum flipped", [](Bytes* b) { b->back() ^= 0x80; }, kOk, false},
    {"an item byte flipped", [](Bytes* b) { (*b)[20] ^= 1; }, kOk, false},
    {"a type byte flipped", [](Bytes* b) { (*b)[4] ^= 0x20; }, kOk, false},
};

TEST(MetaSection, DamageIsRefusedOrCaughtByTheChecksum) {
  const Bytes good = section_of(sample_items());
  for (const SectionDamage& d : kDamage) {
    Bytes b = good;
    d.edit(&b);
    bool checksum_ok = false;
    // Without a callback the call just checks framing and checksum.
    EXPECT_EQ(read_meta_section(b.data(), b.size(), nullptr, nullptr, &checksum_ok), d.framing)
        << d.what;
    if (d.framing == kOk) {
      EXPECT_EQ(checksum_ok, d.checksum_ok) << d.what;
    }
  }
}

TEST(MetaSection, OversizedSectionsAreRefusedWithoutTheirBytes) {
  // A head that claims more than the limit fails as soon as it is in.
  Bytes head(12, 0);
  store_u32le(head.data(), 1);
  std::memcpy(head.data() + 4, "eXIf", 4);
  // The 20 bytes are the count (4), one item head (8) and the checksum (8). With 1 added, the
  // claimed section is one byte over the limit, and twelve bytes of input are enough to refuse it.
  store_u32le(head.data() + 8, static_cast<uint32_t>(kMetaSectionMaxBytes - 20 + 1));
  MetaSectionReader r;
  meta_reader_begin(&r, nullptr, nullptr);
  EXPECT_EQ(meta_reader_feed(&r, head.data(), head.size()), kFail);
  // One byte less is the largest section there is: accepted whole.
  const std::string big(static_cast<size_t>(kMetaSectionMaxBytes - 20), 'x');
  std::vector<MetaItem> items = {item_of("eXIf", big)};
  uint64_t size = 0;
  ASSERT_EQ(meta_section_size(items.data(), 1, &size), kOk);
  EXPECT_EQ(size, kMetaSectionMaxBytes);
  const Bytes section = section_of(items);
  bool ok = false;
  EXPECT_EQ(read_meta_section(section.data(), section.size(), nullptr, nullptr, &ok), kOk);
  EXPECT_TRUE(ok);
  const std::string bigger(big.size() + 1, 'x');
  items[0] = item_of("eXIf", bigger);
  // The size calculation for writing applies the same limit as the reader.
  EXPECT_EQ(meta_section_size(items.data(), 1, &size), kFail);
}

struct FileBytes {
  const Bytes* b;
};

int length_in(void* ctx, uint64_t offset, uint32_t* length) {
  const Bytes& b = *static_cast<FileBytes*>(ctx)->b;
  // A length field that would run past the data is a failure, as a short read from a file would
  // be.
  if (offset + 4 > b.size()) return kFail;
  *length = load_u32le(b.data() + offset);
  return kOk;
}

TEST(MetaSection, FoundAfterTheRecordsAndTheTrailer) {
  CodingGeometry geo;
  // 2100 x 1 gray: 17 tiles, two groups.
  ASSERT_EQ(make_geometry(2100, 1, 1, 8, 255, 0, 4, &geo), kOk);
  ASSERT_EQ(geo.groups, 2u);
  Bytes file(kContainerHeaderSize, 0);
  for (uint32_t len : {5u, 3u}) {
    Bytes l(4);
    store_u32le(l.data(), len);
    file.insert(file.end(), l.begin(), l.end());
    file.insert(file.end(), len, 0xAB);
  }
  file.insert(file.end(), 16, 0);  // trailer
  // The section begins right after the trailer: header, then 4 + 5 and 4 + 3 bytes of records,
  // then 16.
  const uint64_t expected = file.size();
  FileBytes f{&file};
  uint64_t at = 0;
  ASSERT_EQ(find_meta_section(geo, file.size(), length_in, &f, &at), kOk);
  EXPECT_EQ(at, expected);
  EXPECT_EQ(find_meta_section(geo, file.size() - 1, length_in, &f, &at), kFail)
      << "trailer cut short";
  store_u32le(file.data() + kContainerHeaderSize, static_cast<uint32_t>(max_record_length(geo) + 1));
  // UINT64_MAX as the file size takes the end-of-file check out of play, so the record limit alone
  // has to refuse this length.
  EXPECT_EQ(find_meta_section(geo, UINT64_MAX, length_in, &f, &at), kFail) << "record too long";
  // 1000 is within the record limit, so here the real file size is what rules it out.
  store_u32le(file.data() + kContainerHeaderSize, 1000);
  EXPECT_EQ(find_meta_section(geo, file.size(), length_in, &f, &at), kFail) << "past the end";
}

}  // namespace
}  // namespace kivor
