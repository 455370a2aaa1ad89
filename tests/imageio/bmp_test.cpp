// BMP: every accepted and rejected kind of file, and the writer's exact
// bottom-up output with its refusals.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "imageio/image_io.h"
#include "imageio_test_util.h"
#include "platform/bytes.h"

namespace kivor {
namespace {

using test::Bytes;

// The defaults describe a valid 3 x 2 file at 24 bits, so a test states only what it changes.
// Fields aren't kept consistent with each other: colours_used may disagree with the palette, which
// one of the rejection cases needs.
struct BmpShape {
  int32_t width = 3;
  int32_t height = 2;  // negative: top-down
  uint16_t bpp = 24;
  uint32_t compression = 0;
  uint32_t info_size = 40;
  uint32_t colours_used = 0;
  Bytes palette;       // 4 bytes per entry, as stored
  int64_t pixel_offset = -1;  // -1: right after the palette
};

// Row y of the picture (0 = top) in file order (blue, green, red[, alpha]).
static uint8_t pixel_byte(uint32_t x, uint32_t y, uint32_t k) { return uint8_t(x * 50 + y * 9 + k * 3 + 1); }

// A BMP whose stored rows hold pixel_byte, or `index_rows` for 8-bit files.
static Bytes make_bmp(const BmpShape& s, const Bytes& indexes = {}) {
  // Widened before negation, because -INT32_MIN doesn't fit in 32 bits.
  const uint64_t rows = uint64_t(s.height < 0 ? -int64_t(s.height) : s.height);
  // Rows are padded to a multiple of four bytes: 5 pixels at 24 bits take 15 bytes and are stored
  // in 16.
  const uint64_t file_row = (uint64_t(s.width) * s.bpp + 31) / 32 * 4;
  // A short info header still gets the 54 bytes every reader looks at.
  const uint64_t head = 14 + std::max<uint64_t>(s.info_size, 40);
  const uint64_t offset =
      s.pixel_offset >= 0 ? uint64_t(s.pixel_offset) : head + s.palette.size();
  // Fields not set below stay 0, among them the file size at byte 2. Many files built here are
  // still expected to read, so a reader that insisted on that field would break these tests.
  Bytes b(head, 0);
  b[0] = 'B';
  b[1] = 'M';
  store_u32le(&b[10], uint32_t(offset));
  store_u32le(&b[14], s.info_size);
  store_u32le(&b[18], uint32_t(s.width));
  store_u32le(&b[22], uint32_t(s.height));
  store_u16le(&b[26], 1);
  store_u16le(&b[28], s.bpp);
  store_u32le(&b[30], s.compression);
  store_u32le(&b[46], s.colours_used);
  b.insert(b.end(), s.palette.begin(), s.palette.end());
  b.resize(offset, 0);
  // Shapes too large to be meant get their headers only.
  const bool small = s.width >= 1 && s.width <= 64 && rows <= 64 && s.bpp % 8 == 0;
  for (uint32_t i = 0; small && i < rows; ++i) {
    // A positive height stores the bottom row first: with 3 rows, i = 0 holds picture row 2.
    const uint32_t y = uint32_t(s.height < 0 ? i : rows - 1 - i);  // picture row stored i-th
    Bytes row(file_row, 0);
    for (int32_t x = 0; x < s.width; ++x) {
      // Indexes are given top row first and without padding, so they're addressed by picture row
      // y, not by the stored row i.
      if (s.bpp == 8)
        row[x] = indexes[y * s.width + x];
      else
        for (uint32_t k = 0; k < s.bpp / 8u; ++k) row[x * (s.bpp / 8) + k] = pixel_byte(x, y, k);
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

static Bytes gray_palette(uint32_t entries) {
  Bytes p;
  // Blue, green and red all equal the index; with 256 such entries the reader is expected to give
  // a one-channel image.
  for (uint32_t i = 0; i < entries; ++i) p.insert(p.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
  return p;
}

// The image the 24- or 32-bit files above must give, in R, G, B[, A].
static Bytes expected_direct(uint32_t w, uint32_t h, uint32_t ch) {
  Bytes out;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      out.insert(out.end(), {pixel_byte(x, y, 2), pixel_byte(x, y, 1), pixel_byte(x, y, 0)});
      if (ch == 4) out.push_back(pixel_byte(x, y, 3));
    }
  return out;
}

static int read_bytes_as_image(const Bytes& file, Image* img) {
  test::TempDir dir;
  const std::string path = dir.file("in.bmp");
  test::write_file(path, file);
  return read_image(path.c_str(), 1, img);
}

TEST(BmpReader, BottomUpAndTopDownGiveTheSameImage) {
  for (uint16_t bpp : {24, 32}) {
    for (int32_t h : {3, -3}) {
      BmpShape s;
      s.width = 5;  // 15 bytes a row at 24 bits: one filler byte
      s.height = h;
      s.bpp = bpp;
      Image img;
      ASSERT_EQ(read_bytes_as_image(make_bmp(s), &img), kOk) << bpp << " " << h;
      EXPECT_EQ(img.width, 5u);
      EXPECT_EQ(img.height, 3u);
      EXPECT_EQ(img.channels, bpp / 8u);
      EXPECT_EQ(img.bit_depth, 8u);
      EXPECT_EQ(img.maxval, 255u);
      EXPECT_FALSE(img.streamed());
      EXPECT_EQ(test::image_samples(img), expected_direct(5, 3, bpp / 8)) << bpp << " " << h;
    }
  }
}

TEST(BmpReader, ThirtyTwoBitAlphaIsKeptEvenWhenZero) {
  BmpShape s;
  s.bpp = 32;
  s.width = 2;
  s.height = 1;
  Bytes file = make_bmp(s);
  // Pixels start at byte 54 and take four bytes, so these are the two alpha bytes. With both at 0
  // the image is fully transparent, and a reader that took this to mean "no alpha" would fail the
  // channel check.
  file[54 + 3] = 0;
  file[54 + 7] = 0;
  Image img;
  ASSERT_EQ(read_bytes_as_image(file, &img), kOk);
  ASSERT_EQ(img.channels, 4u);
  const Bytes px = test::image_samples(img);
  EXPECT_EQ(px[3], 0);
  EXPECT_EQ(px[7], 0);
  EXPECT_EQ(px[0], file[54 + 2]);  // red from the third byte
}

TEST(BmpReader, EightBitGrayOrPalette) {
  // Chosen to hit the cases below: 200 is the entry that gets a colour, and 16, 200 and 255 lie
  // beyond a 16-entry palette.
  const Bytes indexes{0, 1, 2, 200, 255, 16};  // 3 x 2
  struct Case {
    const char* what;
    Bytes palette;
    uint32_t colours_used;
    uint32_t channels;
  };
  Bytes colour = gray_palette(256);
  colour[4 * 200] = 9;  // entry 200: blue 9, green 200, red 200
  // A colours_used of 0 stands for 256, and 300 is cut to 256. With 16 entries the missing ones
  // read as black, so the ramp is broken and the result has three channels.
  const Case cases[] = {
      {"full gray ramp", gray_palette(256), 0, 1},
      {"gray ramp, colours used 256", gray_palette(256), 256, 1},
      {"gray ramp, colours used 300 reads 256", gray_palette(256), 300, 1},
      {"colours used 16: the rest counts as 0", gray_palette(16), 16, 3},
      {"one colour entry", colour, 0, 3},
  };
  for (const Case& c : cases) {
    BmpShape s;
    s.bpp = 8;
    s.palette = c.palette;
    s.colours_used = c.colours_used;
    Image img;
    ASSERT_EQ(read_bytes_as_image(make_bmp(s, indexes), &img), kOk) << c.what;
    ASSERT_EQ(img.channels, c.channels) << c.what;
    const Bytes px = test::image_samples(img);
    for (size_t i = 0; i < indexes.size(); ++i) {
      const uint8_t v = indexes[i];
      if (c.channels == 1) {
        EXPECT_EQ(px[i], v) << c.what;
        continue;
      }
      // Decided by the palette the file holds: index 16 with 16 entries expects 0 in the three
      // channels.
      const bool known = v < c.palette.size() / 4;
      const uint8_t* e = c.palette.data() + 4 * v;
      EXPECT_EQ(px[3 * i], known ? e[2] : 0) << c.what << " red of " << int(v);
      EXPECT_EQ(px[3 * i + 1], known ? e[1] : 0) << c.what;
      EXPECT_EQ(px[3 * i + 2], known ? e[0] : 0) << c.what;
    }
  }
}

TEST(BmpReader, LargerInfoHeaderMovesThePalette) {
  BmpShape s;
  s.bpp = 8;
  // The palette follows the info header, so it starts at 14 + 124 = 138 instead of 54.
  s.info_size = 124;
  s.palette = gray_palette(256);
  Image img;
  ASSERT_EQ(read_bytes_as_image(make_bmp(s, {1, 2, 3, 4, 5, 6}), &img), kOk);
  EXPECT_EQ(img.channels, 1u);
  EXPECT_EQ(test::image_samples(img), (Bytes{1, 2, 3, 4, 5, 6}));
}

TEST(BmpReader, Rejections) {
  struct Case {
    const char* what;
    BmpShape shape;
    size_t cut = 0;  // bytes removed from the end
  };
  auto with = [](auto edit) {
    BmpShape s;
    edit(s);
    return s;
  };
  // Width 100 is over make_bmp's limit of 64, so those files have no pixel rows. The short palette
  // then ends the file after 40 of the 1024 bytes its 256 entries need, and the cut header is 53
  // bytes long.
  const Case cases[] = {
      {"compressed", with([](BmpShape& s) { s.compression = 1; })},
      {"bit fields", with([](BmpShape& s) { s.bpp = 32; s.compression = 3; })},
      {"16 bits", with([](BmpShape& s) { s.bpp = 16; })},
      {"4 bits", with([](BmpShape& s) { s.bpp = 4; })},
      {"1 bit", with([](BmpShape& s) { s.bpp = 1; })},
      {"info header of 12 bytes", with([](BmpShape& s) { s.info_size = 12; })},
      {"info header of 39 bytes", with([](BmpShape& s) { s.info_size = 39; })},
      {"width 0", with([](BmpShape& s) { s.width = 0; })},
      {"negative width", with([](BmpShape& s) { s.width = -3; })},
      {"width 2^24 + 1", with([](BmpShape& s) { s.width = (1 << 24) + 1; })},
      {"height 0", with([](BmpShape& s) { s.height = 0; })},
      {"height -2^24 - 1", with([](BmpShape& s) { s.height = -(1 << 24) - 1; })},
      {"height INT32_MIN", with([](BmpShape& s) { s.height = INT32_MIN; })},
      {"short palette", with([](BmpShape& s) { s.bpp = 8; s.colours_used = 256; s.width = 100;
                                              s.palette = gray_palette(10); })},
      {"last row one byte short", with([](BmpShape&) {}), 1},
      {"no pixel data after the offset", with([](BmpShape& s) { s.pixel_offset = 1000; s.width = 100; })},
      {"header cut short", with([](BmpShape& s) { s.width = 100; }), 1},
  };
  // Counted before the first read, so a rejection path that leaves its file open shows up at the
  // end.
  const size_t fds = test::open_fd_count();
  for (const Case& c : cases) {
    const BmpShape& s = c.shape;
    Bytes file = make_bmp(s, Bytes(64 * 64, 1));
    // For the short last row the file shrinks from 78 to 77 bytes. The missing byte is filler,
    // since 9 pixel bytes are stored in 12, and the file must still be refused.
    if (c.cut != 0) file.resize(file.size() - c.cut);
    Image img;
    EXPECT_EQ(read_bytes_as_image(file, &img), kFail) << c.what;
    EXPECT_EQ(img.width, 0u) << c.what;
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

TEST(BmpWriter, ThreeByOneRgbFileIs66Bytes) {
  test::TempDir dir;
  // The upper-case extension has to select BMP as well.
  const std::string path = dir.file("a.BMP");
  ASSERT_EQ(test::write_through_writer(path, 3, 1, 3, 8, 255, {1, 2, 3, 4, 5, 6, 7, 8, 9}), kOk);
  // 66 is 54 header bytes plus one row of 9 pixel bytes and 3 of filler; the pixels are stored
  // with red and blue exchanged.
  Bytes expected(54, 0);
  expected[0] = 'B';
  expected[1] = 'M';
  store_u32le(&expected[2], 66);
  store_u32le(&expected[10], 54);
  store_u32le(&expected[14], 40);
  store_u32le(&expected[18], 3);
  store_u32le(&expected[22], 1);
  store_u16le(&expected[26], 1);
  store_u16le(&expected[28], 24);
  store_u32le(&expected[34], 12);
  store_u32le(&expected[38], 2835);
  store_u32le(&expected[42], 2835);
  expected.insert(expected.end(), {3, 2, 1, 6, 5, 4, 9, 8, 7, 0, 0, 0});
  EXPECT_EQ(test::read_file(path), expected);
}

TEST(BmpWriter, GrayFileHasTheRampPaletteAndBottomUpRows) {
  test::TempDir dir;
  const std::string path = dir.file("g.bmp");
  ASSERT_EQ(test::write_through_writer(path, 2, 2, 1, 8, 255, {10, 20, 30, 40}), kOk);
  const Bytes f = test::read_file(path);
  // 1078 is 54 header bytes plus 256 palette entries of 4 bytes; the two rows of 2 pixels are
  // padded to 4 bytes, which adds 8.
  ASSERT_EQ(f.size(), 1078u + 8u);
  EXPECT_EQ(load_u32le(&f[2]), 1086u);
  EXPECT_EQ(load_u32le(&f[10]), 1078u);
  EXPECT_EQ(load_u16le(&f[28]), 8u);
  EXPECT_EQ(load_u32le(&f[46]), 256u);
  EXPECT_EQ(Bytes(f.begin() + 54, f.begin() + 1078), gray_palette(256));
  EXPECT_EQ(Bytes(f.begin() + 1078, f.end()), (Bytes{30, 40, 0, 0, 10, 20, 0, 0}));
}

TEST(BmpWriter, WrittenFilesReadBackUnchanged) {
  test::TempDir dir;
  for (uint32_t ch : {1u, 3u, 4u}) {
    // Seven pixels take 7, 21 or 28 bytes for 1, 3 and 4 channels, so rows with 1, 3 and 0 filler
    // bytes are covered.
    const uint32_t w = 7, h = 5;
    Bytes samples(w * h * ch);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i * 31 + ch);
    const std::string path = dir.file("rt" + std::to_string(ch) + ".bmp");
    ASSERT_EQ(test::write_through_writer(path, w, h, ch, 8, 255, samples), kOk);
    Image img;
    ASSERT_EQ(read_image(path.c_str(), 1, &img), kOk) << ch;
    EXPECT_EQ(img.channels, ch);
    EXPECT_EQ(test::image_samples(img), samples) << ch;
  }
}

TEST(BmpWriter, RefusalsLeaveTheCreatedFile) {
  struct Case { const char* what; uint32_t width, height, channels, depth, maxval; };
  // The last case would need 2^24 x 3 x 100 bytes, about 5.03 billion, while the size field of a
  // BMP holds at most 4294967295. The dimensions alone have to be enough to refuse it, before a
  // row is handed over.
  constexpr Case kCases[] = {
      {"16-bit", 4, 4, 3, 16, 65535},
      {"9-bit", 4, 4, 1, 9, 511},
      {"gray+alpha", 4, 4, 2, 8, 255},
      {"maxval 100", 4, 4, 1, 8, 100},
      {"file size beyond 32 bits", 1u << 24, 100, 3, 8, 255},
  };
  test::TempDir dir;
  for (const Case& c : kCases) {
    const std::string path = dir.file(std::string(c.what) + ".bmp");
    ImageWriter* w = nullptr;
    EXPECT_EQ(open_image_writer(&w, path.c_str(), c.width, c.height, c.channels, c.depth,
                                c.maxval, 0),
              kFail)
        << c.what;
    EXPECT_EQ(w, nullptr);
    EXPECT_TRUE(path_exists(path.c_str())) << c.what;
  }
}

// The metadata of a BMP as the reader gives it.
struct BmpMetaRead {
  std::vector<std::pair<std::string, Bytes>> items;
  uint32_t dropped_kinds = 0;
};

static BmpMetaRead read_bmp_meta_of(const Bytes& file) {
  test::TempDir dir;
  const std::string path = dir.file("m.bmp");
  test::write_file(path, file);
  Image img;
  BmpMetaRead out;
  EXPECT_EQ(read_image(path.c_str(), 1, &img, true), kOk);
  for (uint32_t i = 0; i < img.meta.item_count(); ++i) {
    // Copied out, because the items belong to img, which ends with this function.
    const MetaItem& m = img.meta.items()[i];
    out.items.push_back({std::string(reinterpret_cast<const char*>(m.type), 4),
                         Bytes(m.data, m.data + m.size)});
  }
  EXPECT_EQ(img.meta.found.count, img.meta.item_count());
  out.dropped_kinds = img.meta.dropped.kinds;
  return out;
}

TEST(BmpMetadata, ResolutionBecomesAPhysItem) {
  struct ResolutionCase {
    int32_t x, y;
    bool item;
  };
  // A zero or negative value on one axis is enough to drop the item.
  for (const ResolutionCase c : {ResolutionCase{3780, 1000, true}, {1, 1, true}, {0, 0, false},
                                 {2835, 0, false}, {-5, 2835, false}}) {
    Bytes b = make_bmp(BmpShape{});
    store_u32le(&b[38], uint32_t(c.x));
    store_u32le(&b[42], uint32_t(c.y));
    const BmpMetaRead m = read_bmp_meta_of(b);
    if (!c.item) {
      EXPECT_TRUE(m.items.empty()) << c.x << " " << c.y;
      continue;
    }
    ASSERT_EQ(m.items.size(), 1u);
    Bytes phys(9, 0);
    // BMP stores these values little-endian, a pHYs chunk big-endian; its ninth byte, 1, gives the
    // unit as the metre, which matches the pixels per metre of a BMP.
    store_u32be(&phys[0], uint32_t(c.x));
    store_u32be(&phys[4], uint32_t(c.y));
    phys[8] = 1;
    EXPECT_EQ(m.items[0].first, "pHYs");
    EXPECT_EQ(m.items[0].second, phys) << c.x;
  }
}

TEST(BmpMetadata, EmbeddedProfileOfAV5HeaderBecomesAnIccpItem) {
  BmpShape shape;
  shape.info_size = 124;
  Bytes b = make_bmp(shape);
  Bytes profile(700);
  for (size_t i = 0; i < profile.size(); ++i) profile[i] = uint8_t(i * 31 + i / 7);
  store_u32le(&b[14 + 56], 0x4D424544);  // 'MBED'
  // The profile offset counts from the start of the info header, not of the file, hence the 14
  // taken off: the file is 162 bytes long here, so the field says 148.
  store_u32le(&b[14 + 112], uint32_t(b.size() - 14));
  store_u32le(&b[14 + 116], uint32_t(profile.size()));
  Bytes with_profile = test::concat(b, profile);
  const BmpMetaRead m = read_bmp_meta_of(with_profile);
  ASSERT_EQ(m.items.size(), 1u);
  EXPECT_EQ(m.items[0].first, "iCCP");
  const Bytes& chunk = m.items[0].second;
  ASSERT_GT(chunk.size(), 13u);
  // An iCCP chunk starts with a name, its zero byte and a compression method byte of 0, 13 bytes
  // here; the rest is a zlib stream.
  EXPECT_EQ(std::memcmp(chunk.data(), "ICC profile\0\0", 13), 0);
  Bytes inflated(profile.size() + 10);
  uLongf n = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &n, chunk.data() + 13, chunk.size() - 13), Z_OK);
  inflated.resize(n);
  EXPECT_EQ(inflated, profile);
  EXPECT_EQ(m.dropped_kinds, 0u);

  // A profile that does not lie inside the file is noted, and the image read.
  const BmpMetaRead cut = read_bmp_meta_of(test::concat(b, Bytes(profile.begin(), profile.end() - 1)));
  // The read itself must succeed, which the helper checks; the loss is reported through
  // dropped_kinds.
  EXPECT_TRUE(cut.items.empty());
  EXPECT_EQ(cut.dropped_kinds, kMetaIcc);
  // Another colour space type has no profile.
  store_u32le(&with_profile[14 + 56], 0x73524742);  // 'sRGB'
  EXPECT_TRUE(read_bmp_meta_of(with_profile).items.empty());
}

TEST(BmpMetadata, WriterTakesItsResolutionFromAPhysItem) {
  test::TempDir dir;
  // 0x0EC4 is 3780 and 0x03E8 is 1000, with unit 1. The array after it has unit 0, so its 3 and 2
  // are just a ratio.
  const Bytes phys = {0, 0, 0x0E, 0xC4, 0, 0, 0x03, 0xE8, 1};
  const Bytes aspect = {0, 0, 0, 3, 0, 0, 0, 2, 0};
  auto item = [](const char* type, const Bytes& data) {
    MetaItem m;
    std::memcpy(m.type, type, 4);
    m.size = uint32_t(data.size());
    m.data = data.data();
    return m;
  };
  struct WriteCase {
    std::vector<MetaItem> items;
    uint32_t x, y;
  };
  // The second case puts an item of another type first, so the writer has to choose by type and
  // not by position.
  const WriteCase cases[] = {
      {{}, 2835, 2835},
      {{item("tEXt", aspect), item("pHYs", phys)}, 3780, 1000},
      {{item("pHYs", aspect)}, 2835, 2835},  // no unit: nothing a BMP can say
  };
  for (const WriteCase& c : cases) {
    const std::string path = dir.file("w.bmp");
    File f;
    ASSERT_EQ(f.open_write(path.c_str()), kOk);
    ImageWriter* w = nullptr;
    ASSERT_EQ(open_image_writer_on(&w, &f, OutputFormat::kBmp, 3, 1, 3, 8, 255, 0,
                                   c.items.data(), uint32_t(c.items.size())),
              kOk);
    Bytes row(9, 7);
    EXPECT_EQ(write_image_rows(w, row.data(), 1), kOk);
    // The writer is closed first, then the file by the code that opened it; the bytes are read
    // back once both are done.
    EXPECT_EQ(close_image_writer(w), kOk);
    ASSERT_EQ(f.close(), kOk);
    const Bytes out = test::read_file(path);
    ASSERT_EQ(out.size(), 66u);
    EXPECT_EQ(load_u32le(&out[38]), c.x);
    EXPECT_EQ(load_u32le(&out[42]), c.y);
  }
}

}  // namespace
}  // namespace kivor
