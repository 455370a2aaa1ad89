// PNG metadata: every chunk a .kivor file keeps is read with its own bytes in
// file order, chunks it cannot keep are tallied, sBIT and bKGD follow the
// coded image's layout, and the writer puts the items back before the first
// IDAT with their exact bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "imageio/image_io.h"
#include "imageio_test_util.h"
#include "support/png_chunks.h"

namespace kivor {
namespace {

using test::Bytes;
using test::PngChunk;

// Builds small PNG files from chosen chunks, reads them with metadata asked for, and compares the
// items held by the Image with the chunks put in. The write test goes the other way: it hands
// items to an ImageWriter, then takes the finished file apart again. Both sides are compared as
// ordered PngChunk lists, so an item out of place fails the check just as a missing one does. The
// tests that touch files use a TempDir of their own, where read_with_meta replaces in.png on each
// call, so a later read of that path sees the file written last.
constexpr uint32_t kW = 5, kH = 3;

// Samples start 3, 32, 61 and wrap at 256. As 29 is odd, no value repeats within 256 samples, so
// the 45 samples of a 5 x 3 image all differ and a shifted or swapped one shows.
Bytes rgb_rows(uint32_t w = kW, uint32_t h = kH) {
  Bytes rows(size_t{w} * h * 3);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<uint8_t>(i * 29 + 3);
  return rows;
}

// Copies the items out of the image, so the list stays valid after the image is released. The type
// is four bytes, and the explicit length 4 means no terminator is needed.
std::vector<PngChunk> items_of(const Image& img) {
  std::vector<PngChunk> out;
  for (uint32_t i = 0; i < img.meta.item_count(); ++i) {
    const MetaItem& m = img.meta.items()[i];
    out.push_back({std::string(reinterpret_cast<const char*>(m.type), 4),
                   Bytes(m.data, m.data + m.size)});
  }
  return out;
}

// Leaves in.png in the folder after the read, so a test can read the same bytes again without
// asking for metadata.
int read_with_meta(const test::TempDir& dir, const Bytes& png, Image* img) {
  const std::string path = dir.file("in.png");
  test::write_file(path, png);
  return read_image(path.c_str(), 1, img, true);
}

// The library is left no CRC of an ancillary chunk to check: a damaged one,
// before or after the image data, kept or not, is the reader's to refuse.
TEST(PngMetadata, DamagedAncillaryChunksAreRefused) {
  test::TempDir dir;
  struct Case { const char* what; bool before; PngChunk chunk; };
  const Case cases[] = {{"tEXt before IDAT", true, {"tEXt", test::bytes_of_text("a\0b")}},
                        {"tEXt after IDAT", false, {"tEXt", test::bytes_of_text("a\0b")}},
                        {"private chunk before IDAT", true, {"kvTs", {1, 2, 3}}},
                        {"private chunk after IDAT", false, {"kvTs", {1, 2, 3}}}};
  for (const Case& c : cases) {
    const std::vector<PngChunk> one = {c.chunk};
    Bytes png = test::make_png_file(kW, kH, 8, 2, 3, rgb_rows(), c.before ? one : std::vector<PngChunk>{},
                                    c.before ? std::vector<PngChunk>{} : one);
    Image img;
    // The undamaged file has to read first: the refusal below can then come only from the one byte
    // changed in between.
    ASSERT_EQ(read_with_meta(dir, png, &img), kOk) << c.what;
    release_image(&img);
    // The chunk's CRC: its data ends 4 bytes before the next chunk's type.
    size_t at = 8;
    // Here `at` is the offset of a chunk's length field, with the type 4 bytes on. A step is the
    // data length plus 12 for length, type and CRC: IHDR at 8 with 13 data bytes leads to 33. The
    // loop has no end test and relies on the chunk being in the file.
    while (std::memcmp(&png[at + 4], c.chunk.type.data(), 4) != 0)
      at += 12 + ((size_t{png[at]} << 24) | (size_t{png[at + 1]} << 16) |
                  (size_t{png[at + 2]} << 8) | png[at + 3]);
    // Past the 8 bytes of length and type and the data lies the first CRC byte; for the 3-byte
    // kvTs chunk that is at + 11. XOR with a nonzero value is sure to change it.
    png[at + 8 + c.chunk.data.size()] ^= 0x21;
    EXPECT_EQ(read_with_meta(dir, png, &img), kDamagedPng) << c.what;
    // Damage is refused even when the caller does not want the metadata.
    EXPECT_EQ(read_image(dir.file("in.png").c_str(), 1, &img), kDamagedPng) << c.what;
  }
}

TEST(PngMetadata, EveryKeptChunkIsReadInFileOrderWithItsBytes) {
  test::TempDir dir;
  std::vector<PngChunk> kept = test::every_kept_chunk();
  // Texts and the time may also follow the image data.
  const std::vector<PngChunk> after = {kept[kept.size() - 3], kept.back()};
  std::vector<PngChunk> before(kept.begin(), kept.end() - 3);
  // With the third last chunk moved behind the image data, the file ends in another order than
  // `kept`: second last, third last, last. The expected order is therefore taken from the file
  // below.
  before.push_back(kept[kept.size() - 2]);
  const std::vector<PngChunk> others = {{"oFFs", {0, 0, 0, 1, 0, 0, 0, 2, 0}},
                                        {"kvTs", {1, 2, 3}}};
  // Placed among the kept chunks, so that leaving it out must not disturb the items on either
  // side.
  before.insert(before.begin() + 2, others[0]);
  std::vector<PngChunk> tail = after;
  tail.push_back(others[1]);
  const Bytes png = test::make_png_file(kW, kH, 8, 2, 3, rgb_rows(), before, tail);

  Image img;
  ASSERT_EQ(read_with_meta(dir, png, &img), kOk);
  std::vector<PngChunk> in_order;
  for (const PngChunk& c : test::ancillary_chunks(png))
    if (c.type != "oFFs" && c.type != "kvTs") in_order.push_back(c);
  EXPECT_EQ(items_of(img), in_order);
  EXPECT_EQ(img.meta.found.count, 13u);
  EXPECT_EQ(img.meta.found.kinds, kMetaKeepable);
  EXPECT_EQ(img.meta.found.text, 3u);
  EXPECT_FALSE(img.meta.oversized);
  EXPECT_EQ(img.meta.dropped.kinds, kMetaOther);
  // Counts chunks, not kinds: oFFs before the image data and kvTs after it.
  EXPECT_EQ(img.meta.dropped.other, 2u);
  EXPECT_EQ(test::image_samples(img), rgb_rows());

  // Without asking, the same tally and no bytes.
  Image plain;
  const std::string path = dir.file("in.png");
  ASSERT_EQ(read_image(path.c_str(), 1, &plain), kOk);
  EXPECT_EQ(plain.meta.found.count, 13u);
  EXPECT_EQ(plain.meta.found.bytes, img.meta.found.bytes);
  EXPECT_EQ(plain.meta.item_count(), 0u);
  EXPECT_EQ(plain.meta.dropped.other, 2u);
}

// A PNG of another layout and what its chunks become.
struct RefitCase {
  const char* what;
  uint8_t depth, colour;
  // Samples per pixel in the file, 1 for a palette index; the Image may end up with more.
  uint32_t png_channels;
  std::vector<PngChunk> before;
  std::vector<PngChunk> expected;  // items, in order
  // PLTE and tRNS count neither as items nor as dropped, since they go into the samples.
  uint32_t dropped_kinds;
};

// Three entries, so index 1 is (200, 0, 5) and index 3 is the first one out of range.
const std::vector<PngChunk> kPalette = {
    {"PLTE", {10, 20, 30, 200, 0, 5, 1, 2, 3}}};

std::vector<RefitCase> refit_cases() {
  const PngChunk plte = kPalette[0];
  // Relies on the list starting with the ICC profile. The same profile is dropped when gray turns
  // into RGBA and kept when gray+alpha stays as it is.
  const PngChunk icc = test::every_kept_chunk()[0];
  // A bKGD colour is stored as 16-bit big-endian values: index 1 becomes 0,200 0,0 0,5. Gray 2 of
  // 2 bits becomes 2 * 255 / 3 = 170, while gray 4 is above the maximum of 3. Gray that becomes
  // RGBA repeats its sBIT value three times, and an added alpha gets the full sample depth, 8 or
  // 16.
  return {
      {"palette: bKGD index becomes its colour", 8, 3, 1,
       {{"sBIT", {5, 6, 5}}, plte, {"bKGD", {1}}},
       {{"sBIT", {5, 6, 5}}, {"bKGD", {0, 200, 0, 0, 0, 5}}}, 0},
      {"palette with tRNS: alpha gets full significance", 8, 3, 1,
       {{"sBIT", {5, 6, 5}}, plte, {"tRNS", {0, 9}}},
       {{"sBIT", {5, 6, 5, 8}}}, 0},
      {"2-bit gray: bKGD scaled as the samples", 2, 0, 1,
       {{"sBIT", {2}}, {"bKGD", {0, 2}}},
       {{"sBIT", {2}}, {"bKGD", {0, 170}}}, 0},
      {"gray with tRNS becomes RGBA; its gray profile goes", 8, 0, 1,
       {icc, {"sBIT", {7}}, {"bKGD", {0, 7}}, {"tRNS", {0, 4}}},
       {{"sBIT", {7, 7, 7, 8}}, {"bKGD", {0, 7, 0, 7, 0, 7}}}, kMetaIcc},
      {"16-bit RGB with tRNS: 16-bit alpha", 16, 2, 3,
       {{"sBIT", {12, 12, 12}}, {"tRNS", {0, 1, 0, 2, 0, 3}}},
       {{"sBIT", {12, 12, 12, 16}}}, 0},
      {"gray+alpha keeps its profile", 8, 4, 2,
       {icc, {"bKGD", {0, 99}}},
       {icc, {"bKGD", {0, 99}}}, 0},
      {"sBIT of the wrong size", 8, 2, 3, {{"sBIT", {5, 6}}}, {}, kMetaSignificantBits},
      {"sBIT above the depth", 8, 2, 3, {{"sBIT", {5, 9, 5}}}, {}, kMetaSignificantBits},
      {"bKGD index past the palette", 8, 3, 1, {plte, {"bKGD", {3}}}, {}, kMetaBackground},
      {"bKGD gray above the depth", 2, 0, 1, {{"bKGD", {0, 4}}}, {}, kMetaBackground},
      {"a second pHYs is dropped, a second text kept", 8, 2, 3,
       {{"pHYs", {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"tEXt", test::bytes_of_text(std::string("a\0b", 3))},
        {"pHYs", {0, 0, 0, 2, 0, 0, 0, 2, 0}},
        {"tEXt", test::bytes_of_text(std::string("a\0b", 3))}},
       {{"pHYs", {0, 0, 0, 1, 0, 0, 0, 1, 0}},
        {"tEXt", test::bytes_of_text(std::string("a\0b", 3))},
        {"tEXt", test::bytes_of_text(std::string("a\0b", 3))}},
       kMetaResolution},
      {"an APNG: the animation cannot be kept", 8, 2, 3,
       {{"acTL", {0, 0, 0, 2, 0, 0, 0, 0}},
        {"fcTL", Bytes(26, 0)},
        {"tEXt", test::bytes_of_text(std::string("a\0b", 3))}},
       {{"tEXt", test::bytes_of_text(std::string("a\0b", 3))}}, kMetaAnimation},
  };
}

TEST(PngMetadata, ChunksFollowTheLayoutOfTheCodedImage) {
  test::TempDir dir;
  for (const RefitCase& c : refit_cases()) {
    // Rounds up to whole bytes: five 2-bit pixels are 10 bits and take 2 bytes.
    const uint32_t row_bytes = (kW * c.png_channels * c.depth + 7) / 8;
    Bytes rows(size_t{row_bytes} * kH, 0);
    // Palette rows cycle through 0, 1 and 2 to stay inside the three entries.
    for (size_t i = 0; i < rows.size(); ++i)
      rows[i] = c.colour == 3 ? uint8_t(i % 3) : uint8_t(i * 7);
    if (c.depth < 8)
      for (uint8_t& b : rows) b &= 0x55;  // any packed value is fine
    const Bytes png = test::make_png_file(kW, kH, c.depth, c.colour, c.png_channels, rows, c.before);
    Image img;
    // A chunk that does not fit costs only itself; the image must still read.
    ASSERT_EQ(read_with_meta(dir, png, &img), kOk) << c.what;
    EXPECT_EQ(items_of(img), c.expected) << c.what;
    EXPECT_EQ(img.meta.dropped.kinds, c.dropped_kinds) << c.what;
  }
}

TEST(PngMetadata, OversizedItemsAreTalliedButNotRead) {
  test::TempDir dir;
  const PngChunk big{"eXIf", Bytes(size_t{kMetaSectionMaxBytes} - 20 + 1, 7)};
  const Bytes png = test::make_png_file(kW, kH, 8, 2, 3, rgb_rows(), {big});
  Image img;
  // Too much metadata is no read error: the chunk is counted in `found` and `oversized` is set,
  // which tells this image from one without metadata.
  ASSERT_EQ(read_with_meta(dir, png, &img), kOk);
  EXPECT_TRUE(img.meta.oversized);
  EXPECT_EQ(img.meta.found.count, 1u);
  EXPECT_EQ(img.meta.item_count(), 0u);
}

// Writes `rows` with the items through the ImageWriter into a PNG.
Bytes write_png(const test::TempDir& dir, uint32_t w, uint32_t h, const Bytes& rows,
                const std::vector<MetaItem>& items, int level) {
  const std::string path = dir.file("out.png");
  File f;
  if (f.open_write(path.c_str()) != kOk) return {};
  ImageWriter* writer = nullptr;
  if (open_image_writer_on(&writer, &f, OutputFormat::kPng, w, h, 3, 8, 255, level,
                           items.data(), static_cast<uint32_t>(items.size())) != kOk)
    return {};
  // write_image_rows is given a writable buffer, so it gets a copy and the caller's rows stay fit
  // for comparison.
  Bytes copy = rows;
  const int wr = write_image_rows(writer, copy.data(), h);
  // The writer is closed first, even after a failed write, and the file after it, so the bytes are
  // complete before they are read back. An empty result stands for failure.
  if (close_image_writer(writer) != kOk || wr != kOk || f.close() != kOk) return {};
  return test::read_file(path);
}

TEST(PngMetadata, WrittenBackBeforeTheFirstIdatWithTheirBytes) {
  test::TempDir dir;
  std::vector<PngChunk> chunks = test::every_kept_chunk();
  std::vector<MetaItem> items;
  for (const PngChunk& c : chunks) {
    MetaItem m;
    std::memcpy(m.type, c.type.data(), 4);
    m.size = static_cast<uint32_t>(c.data.size());
    // Points into `chunks` without copying, so `chunks` must stay alive and unchanged while the
    // items are in use.
    m.data = c.data.data();
    items.push_back(m);
  }
  // A type no PNG writer keeps is left out.
  const Bytes hist = {0, 1};
  MetaItem other;
  std::memcpy(other.type, "hIST", 4);
  other.size = 2;
  other.data = hist.data();
  // Put in the middle, so that skipping it must not cut off or reorder the items that follow.
  // `chunks` does not hold it, so the comparisons below fail if it is written.
  items.insert(items.begin() + 3, other);

  // Small and large images (several IDAT chunks), stored and compressed.
  for (const uint32_t size : {kW, 300u}) {
    for (const int level : {0, 9}) {
      // Gives 5 x 3 and 300 x 151 images.
      const Bytes rows = rgb_rows(size, size / 2 + 1);
      const Bytes out = write_png(dir, size, size / 2 + 1, rows, items, level);
      ASSERT_FALSE(out.empty()) << size << " " << level;
      const std::vector<PngChunk> all = test::png_chunks(out);
      ASSERT_GE(all.size(), 3u);
      // The value all.size() means no IDAT seen yet.
      size_t first_idat = all.size(), idats = 0;
      for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(all[i].crc_ok) << all[i].type;
        if (all[i].type == "IDAT") {
          if (first_idat == all.size()) first_idat = i;
          ++idats;
        }
      }
      EXPECT_EQ(all.front().type, "IHDR");
      EXPECT_EQ(all.back().type, "IEND");
      // Stored, the large image is 151 rows of 1 + 900 bytes, 136051 in all; compressed, no number
      // of chunks is demanded.
      if (size > kW && level == 0) {
        EXPECT_GT(idats, 1u) << "several IDAT chunks";
      }
      // Every item, as given, between IHDR and the first IDAT.
      EXPECT_EQ(std::vector<PngChunk>(all.begin() + 1, all.begin() + first_idat), chunks);
      Image back;
      const std::string path = dir.file("out.png");
      ASSERT_EQ(read_image(path.c_str(), 1, &back, true), kOk);
      EXPECT_EQ(test::image_samples(back), rows);
      EXPECT_EQ(items_of(back), chunks);
    }
  }
  // Without items the library writes the file alone: no ancillary chunk.
  const Bytes plain = write_png(dir, kW, kH, rgb_rows(), {}, 0);
  EXPECT_TRUE(test::ancillary_chunks(plain).empty());
}

TEST(PngMetadata, WhatEachWriterKeeps) {
  struct KeepCase {
    const char* type;
    Bytes data;
    bool png, bmp;
  };
  // A pHYs chunk holds two 32-bit big-endian densities and a unit byte, 1 for the metre: here
  // 0x0EC4 = 3780 and 0x03E8 = 1000. BMP takes it only with that unit, all 9 bytes, and densities
  // from 1 to 2147483647, so 0x80000000 is one too many. PNG goes by the type in these cases and
  // keeps even the short one.
  const KeepCase cases[] = {
      {"pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x03, 0xE8, 1}, true, true},
      {"pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x03, 0xE8, 0}, true, false},  // aspect only
      {"pHYs", {0x80, 0, 0, 0, 0, 0, 0x03, 0xE8, 1}, true, false},     // beyond a BMP field
      {"pHYs", {0, 0, 0, 0, 0, 0, 0x03, 0xE8, 1}, true, false},
      {"pHYs", {0, 0, 0x0E, 0xC4, 0, 0, 0x03, 0xE8}, true, false},     // short
      {"iCCP", {'a', 0, 0}, true, false},
      {"tIME", Bytes(7, 1), true, false},
      {"hIST", {0, 1}, false, false},
  };
  for (const KeepCase& c : cases) {
    MetaItem m;
    std::memcpy(m.type, c.type, 4);
    m.size = static_cast<uint32_t>(c.data.size());
    m.data = c.data.data();
    EXPECT_EQ(writer_keeps(OutputFormat::kPng, m), c.png) << c.type;
    EXPECT_EQ(writer_keeps(OutputFormat::kBmp, m), c.bmp) << c.type << " " << int(c.data[0]);
    EXPECT_FALSE(writer_keeps(OutputFormat::kPnm, m)) << c.type;
  }
}

}  // namespace
}  // namespace kivor
