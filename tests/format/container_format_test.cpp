/*
 * Pins down the 32-byte container header from both sides. Headers are written and compared with
 * literal bytes, then parsed back through a cursor; a table of byte edits, applied to a freshly
 * built valid header, marks which values the parser accepts. The last test contrasts the full
 * parser with the peek, which looks at less. The edits depend on exact offsets, so a layout change
 * has to be carried into the literal bytes and the table alike.
 */
#include "format/container_format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace kivor {
namespace {

// Leaves the version at the struct's default. The edit table needs this baseline to be accepted,
// since otherwise a kFail row could pass for the wrong reason.
std::array<uint8_t, 32> valid_header_bytes() {  // 8-bit RGB, level 0
  ContainerHeader h;
  h.width = 640;
  h.height = 480;
  h.channels = 3;
  h.bit_depth = 8;
  h.maxval = 255;
  h.level = 0;
  h.strip_unit = 4;
  h.tiles_per_group = 16;
  h.bytes_per_sample = 1;
  std::array<uint8_t, 32> b{};
  write_container_header(h, b.data());
  return b;
}

TEST(ContainerHeader, WrittenBytesParseBack) {
  ContainerHeader h;
  h.width = 1u << 24;
  h.height = 70000;
  h.channels = 4;
  h.bit_depth = 12;
  h.maxval = 4000;
  h.level = 5;
  h.strip_unit = 8;
  h.tiles_per_group = 16;
  h.bytes_per_sample = 2;
  uint8_t b[32];
  write_container_header(h, b);
  // Multi-byte fields are little-endian: after the five magic bytes and version 3, width 2^24 is
  // 0, 0, 0, 1, and height 70000, which is 0x11170, is 0x70, 0x11, 1, 0.
  const uint8_t expected_start[] = {'K', 'I', 'V', 'O', 'R', 3, 0, 0, 0, 1, 0x70, 0x11, 1, 0};
  EXPECT_EQ(std::memcmp(b, expected_start, sizeof expected_start), 0);
  EXPECT_EQ(b[22], 1);
  EXPECT_EQ(b[23], 0);
  for (int i = 24; i < 32; ++i) EXPECT_EQ(b[i], 0) << i;
  ByteCursor in{b, b + 32};
  ContainerHeader p;
  ASSERT_EQ(parse_container_header(in, &p), kOk);
  // The parser must consume exactly the header, leaving the cursor on what follows.
  EXPECT_EQ(in.cur, b + 32);
  EXPECT_EQ(p.width, h.width);
  EXPECT_EQ(p.height, h.height);
  EXPECT_EQ(p.channels, 4);
  EXPECT_EQ(p.bit_depth, 12);
  EXPECT_EQ(p.maxval, 4000);
  EXPECT_EQ(p.level, 5);
  EXPECT_EQ(p.strip_unit, 8);
  EXPECT_EQ(p.bytes_per_sample, 2);
  EXPECT_EQ(p.version, kFormatVersion);
  h.version = kFormatVersionMeta;
  write_container_header(h, b);
  EXPECT_EQ(b[5], 4);
  ByteCursor again{b, b + 32};
  ASSERT_EQ(parse_container_header(again, &p), kOk);
  EXPECT_EQ(p.version, kFormatVersionMeta);
}

struct HeaderEdit {
  const char* what;
  size_t offset;
  // An initializer_list doesn't own its elements; they stay valid here because the table has
  // static storage.
  std::initializer_list<uint8_t> bytes;  // written from offset on
  int expected;
};

// The seven-byte rows start at offset 15 because depth, maxval and bytes per sample have to agree:
// 12, 0xFF, 0x0F gives depth 12 with maxval 4095, and the last byte sets 2 bytes per sample.
const HeaderEdit kHeaderEdits[] = {
    {"strip unit 8 is valid at level 0", 19, {8}, kOk},
    {"strip unit 4 is valid at level 5", 18, {5}, kOk},
    {"reserved bytes are ignored", 22, {0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, kOk},
    {"width 2^24", 6, {0, 0, 0, 1}, kOk},
    {"maxval below 255 at 8 bits", 16, {1, 0}, kOk},
    {"bit depth 12, 2 bytes, maxval 4095", 15, {12, 0xFF, 0x0F, 0, 4, 16, 2}, kOk},
    {"wrong magic", 0, {'k'}, kFail},
    {"version 2", 5, {2}, kFail},
    {"version 4: metadata after the trailer", 5, {4}, kOk},
    {"version 5", 5, {5}, kFail},
    {"width 0", 6, {0, 0, 0, 0}, kFail},
    {"width 2^24 + 1", 6, {1, 0, 0, 1}, kFail},
    {"height 0", 10, {0, 0, 0, 0}, kFail},
    {"height 2^24 + 1", 10, {1, 0, 0, 1}, kFail},
    {"channels 0", 14, {0}, kFail},
    {"channels 5", 14, {5}, kFail},
    {"bit depth 7", 15, {7}, kFail},
    {"bit depth 17, 2 bytes", 15, {17, 0xFF, 0, 0, 4, 16, 2}, kFail},
    {"maxval 0", 16, {0, 0}, kFail},
    {"maxval 256 at 8 bits", 16, {0, 1}, kFail},
    {"maxval 4096 at 12 bits", 15, {12, 0, 0x10, 0, 4, 16, 2}, kFail},
    {"level 6", 18, {6}, kFail},
    {"strip unit 2", 19, {2}, kFail},
    {"tiles per group 8", 20, {8}, kFail},
    {"bit depth 12 with 1 byte per sample", 15, {12}, kFail},
    {"bit depth 8 with 2 bytes per sample", 21, {2}, kFail},
};

TEST(ContainerHeader, EditsOfAValidHeader) {
  for (const HeaderEdit& e : kHeaderEdits) {
    std::array<uint8_t, 32> bytes = valid_header_bytes();
    size_t i = e.offset;
    for (uint8_t v : e.bytes) bytes[i++] = v;
    ByteCursor in{bytes.data(), bytes.data() + bytes.size()};
    ContainerHeader h;
    // A marker value: a failed parse must leave the output struct as it was.
    h.width = 77;
    EXPECT_EQ(parse_container_header(in, &h), e.expected) << e.what;
    if (e.expected != kOk) {
      EXPECT_EQ(h.width, 77u) << "changed on failure: " << e.what;
    }
  }
}

TEST(ContainerHeader, ShortInputAndFrontEndPeek) {
  std::array<uint8_t, 32> bytes = valid_header_bytes();
  ByteCursor in{bytes.data(), bytes.data() + 31};
  ContainerHeader h;
  EXPECT_EQ(parse_container_header(in, &h), kFail);
  EXPECT_EQ(peek_container_header(bytes.data(), 31, &h), HeaderPeek::kNotKivor);
  EXPECT_EQ(peek_container_header(bytes.data(), 32, &h), HeaderPeek::kOk);
  EXPECT_EQ(h.width, 640u);
  bytes[14] = 9;  // the peek applies only the magic and version checks
  EXPECT_EQ(peek_container_header(bytes.data(), 32, &h), HeaderPeek::kOk);
  bytes[5] = 4;
  EXPECT_EQ(peek_container_header(bytes.data(), 32, &h), HeaderPeek::kOk);
  EXPECT_EQ(h.version, 4);
  bytes[5] = 5;
  EXPECT_EQ(peek_container_header(bytes.data(), 32, &h), HeaderPeek::kBadVersion);
  // The version byte is still 5 here, so this also shows that the magic is judged before the
  // version.
  bytes[1] = 'X';
  EXPECT_EQ(peek_container_header(bytes.data(), 32, &h), HeaderPeek::kNotKivor);
}

}  // namespace
}  // namespace kivor
