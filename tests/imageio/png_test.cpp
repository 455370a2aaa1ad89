// PNG through libspng: every colour type and depth read to the right Image,
// written back with identical sample values (PNG and PNM), tRNS expansion,
// damaged checksums, and the compression level of the writer.
#include <gtest/gtest.h>
#include <spng.h>

#include <cstring>

#include "imageio/image_io.h"
#include "imageio_test_util.h"
#include "platform/bytes.h"

namespace kivor {
namespace {

using test::Bytes;

constexpr uint32_t kW = 5, kH = 3;

struct PngCase {
  const char* what;
  uint8_t colour_type;
  uint8_t depth;
  bool trns;
  uint32_t channels;   // of the Image
  uint32_t bit_depth;  // of the Image
};

constexpr PngCase kCases[] = {
    {"gray 1-bit", 0, 1, false, 1, 8},
    {"gray 2-bit", 0, 2, false, 1, 8},
    {"gray 8", 0, 8, false, 1, 8},
    {"gray 16", 0, 16, false, 1, 16},
    {"gray 8 with tRNS", 0, 8, true, 4, 8},
    {"gray 16 with tRNS", 0, 16, true, 4, 16},
    {"RGB 8", 2, 8, false, 3, 8},
    {"RGB 16", 2, 16, false, 3, 16},
    {"RGB 8 with tRNS", 2, 8, true, 4, 8},
    {"RGB 16 with tRNS", 2, 16, true, 4, 16},
    {"palette 8-bit", 3, 8, false, 3, 8},
    {"palette 2-bit", 3, 2, false, 3, 8},
    {"palette with tRNS", 3, 8, true, 4, 8},
    {"gray+alpha 8", 4, 8, false, 2, 8},
    {"gray+alpha 16", 4, 16, false, 2, 16},
    {"RGBA 8", 6, 8, false, 4, 8},
    {"RGBA 16", 6, 16, false, 4, 16},
};

constexpr uint32_t kPaletteEntries = 6;
constexpr uint8_t kPalette[kPaletteEntries][3] = {{10, 20, 30}, {200, 0, 5}, {1, 2, 3},
                                                  {255, 255, 255}, {0, 0, 0}, {90, 91, 92}};
constexpr uint8_t kPaletteAlpha[3] = {0, 128, 77};  // entries beyond are opaque

static uint32_t png_channels(uint8_t colour_type) {
  switch (colour_type) {
    case 0: case 3: return 1;
    case 2: return 3;
    case 4: return 2;
    default: return 4;
  }
}

// Sample k of pixel (x, y) as stored in the PNG (an index for palettes).
static uint32_t value(const PngCase& c, uint32_t x, uint32_t y, uint32_t k) {
  const uint32_t v = x * 37 + y * 101 + k * 53 + 7 + (c.depth == 16 ? x * 4099u : 0);
  if (c.colour_type == 3) return v % (c.depth == 2 ? 4 : kPaletteEntries);
  return v & ((1u << c.depth) - 1);
}

// Rows in the PNG's own layout: packed low depths, 16-bit big-endian.
static Bytes png_rows(const PngCase& c) {
  const uint32_t pc = png_channels(c.colour_type);
  const uint64_t row_bits = uint64_t(kW) * pc * c.depth;
  Bytes out;
  for (uint32_t y = 0; y < kH; ++y) {
    Bytes row((row_bits + 7) / 8, 0);
    uint64_t bit = 0;
    for (uint32_t x = 0; x < kW; ++x)
      for (uint32_t k = 0; k < pc; ++k, bit += c.depth) {
        const uint32_t v = value(c, x, y, k);
        if (c.depth == 16) {
          row[bit / 8] = uint8_t(v >> 8);
          row[bit / 8 + 1] = uint8_t(v);
        } else {
          row[bit / 8] |= uint8_t(v << (8 - c.depth - bit % 8));
        }
      }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

static void put_sample(Bytes* out, uint32_t v, uint32_t bit_depth) {
  out->push_back(uint8_t(v));
  if (bit_depth > 8) out->push_back(uint8_t(v >> 8));  // little-endian in memory
}

// The Image the case must read to, worked out without the library.
static Bytes expected_image(const PngCase& c) {
  const uint32_t full = c.depth == 16 ? 65535 : 255;
  Bytes out;
  for (uint32_t y = 0; y < kH; ++y)
    for (uint32_t x = 0; x < kW; ++x) {
      uint32_t px[4] = {0, 0, 0, full};
      uint32_t n = png_channels(c.colour_type);
      for (uint32_t k = 0; k < n; ++k) px[k] = value(c, x, y, k);
      if (c.colour_type == 0 && c.depth < 8) px[0] = px[0] * 255 / ((1u << c.depth) - 1);
      if (c.colour_type == 3) {
        const uint32_t i = px[0];
        for (uint32_t k = 0; k < 3; ++k) px[k] = kPalette[i][k];
        px[3] = i < 3 ? kPaletteAlpha[i] : 255;
        n = 3;
      }
      if (c.trns && c.colour_type == 0) {
        px[1] = px[2] = px[0];
        px[3] = px[0] == value(c, 1, 0, 0) ? 0 : full;
      } else if (c.trns && c.colour_type == 2) {
        const bool hit = px[0] == value(c, 1, 0, 0) && px[1] == value(c, 1, 0, 1) &&
                         px[2] == value(c, 1, 0, 2);
        px[3] = hit ? 0 : full;
      }
      const uint32_t channels = c.trns ? 4 : n;
      for (uint32_t k = 0; k < channels; ++k) put_sample(&out, px[k], c.bit_depth);
    }
  return out;
}

static void make_png(const std::string& path, const PngCase& c) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  ASSERT_EQ(spng_set_png_file(ctx, f), 0);
  spng_ihdr ihdr{};
  ihdr.width = kW;
  ihdr.height = kH;
  ihdr.bit_depth = c.depth;
  ihdr.color_type = c.colour_type;
  ASSERT_EQ(spng_set_ihdr(ctx, &ihdr), 0);
  if (c.colour_type == 3) {
    spng_plte plte{};
    plte.n_entries = c.depth == 2 ? 4 : kPaletteEntries;
    for (uint32_t i = 0; i < plte.n_entries; ++i)
      plte.entries[i] = {kPalette[i][0], kPalette[i][1], kPalette[i][2], 255};
    ASSERT_EQ(spng_set_plte(ctx, &plte), 0);
  }
  if (c.trns) {
    spng_trns trns{};
    trns.gray = uint16_t(value(c, 1, 0, 0));
    trns.red = uint16_t(value(c, 1, 0, 0));
    trns.green = uint16_t(value(c, 1, 0, 1));
    trns.blue = uint16_t(value(c, 1, 0, 2));
    trns.n_type3_entries = 3;
    std::memcpy(trns.type3_alpha, kPaletteAlpha, 3);
    ASSERT_EQ(spng_set_trns(ctx, &trns), 0);
  }
  Bytes rows = png_rows(c);
  // The raw format is the PNG's own big-endian layout, whatever the host.
  ASSERT_EQ(spng_encode_image(ctx, rows.data(), rows.size(), SPNG_FMT_RAW, SPNG_ENCODE_FINALIZE),
            0);
  spng_ctx_free(ctx);
  std::fclose(f);
}

struct RawPng {
  spng_ihdr ihdr{};
  std::vector<uint16_t> values;  // every sample of the file
};

// Decodes a written PNG on its own terms: big-endian samples, no expansion.
static RawPng decode_raw(const std::string& path) {
  RawPng out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  spng_ctx* ctx = spng_ctx_new(0);
  size_t n = 0;
  Bytes raw;
  if (spng_set_png_file(ctx, f) == 0 && spng_get_ihdr(ctx, &out.ihdr) == 0 &&
      spng_decoded_image_size(ctx, SPNG_FMT_RAW, &n) == 0) {
    raw.resize(n);
    if (spng_decode_image(ctx, raw.data(), n, SPNG_FMT_RAW, 0) != 0) raw.clear();
  }
  spng_ctx_free(ctx);
  std::fclose(f);
  if (out.ihdr.bit_depth == 16)
    for (size_t i = 0; i + 1 < raw.size(); i += 2) out.values.push_back(uint16_t(raw[i] << 8 | raw[i + 1]));
  else
    out.values.assign(raw.begin(), raw.end());
  return out;
}

static std::vector<uint16_t> sample_values(const Bytes& samples, uint32_t bit_depth) {
  if (bit_depth > 8) return test::wide_values(samples);
  return std::vector<uint16_t>(samples.begin(), samples.end());
}

TEST(PngReader, EveryColourTypeAndDepth) {
  test::TempDir dir;
  for (const PngCase& c : kCases) {
    const std::string path = dir.file("in.png");
    make_png(path, c);
    Image img;
    ASSERT_EQ(read_image(path.c_str(), 1, &img), kOk) << c.what;
    EXPECT_EQ(img.width, kW) << c.what;
    EXPECT_EQ(img.height, kH) << c.what;
    EXPECT_EQ(img.channels, c.channels) << c.what;
    EXPECT_EQ(img.bit_depth, c.bit_depth) << c.what;
    EXPECT_EQ(img.maxval, c.bit_depth == 16 ? 65535u : 255u) << c.what;
    EXPECT_FALSE(img.streamed()) << c.what;
    EXPECT_EQ(test::image_samples(img), expected_image(c)) << c.what;
  }
}

// PNG -> Image -> PNG keeps every value, in the file as well as read back;
// PNG -> Image -> PNM likewise.
TEST(PngWriter, WrittenBackWithIdenticalSamples) {
  test::TempDir dir;
  for (const PngCase& c : kCases) {
    const std::string in = dir.file("in.png");
    make_png(in, c);
    Image img;
    ASSERT_EQ(read_image(in.c_str(), 1, &img), kOk) << c.what;
    const Bytes samples = test::image_samples(img);
    const std::vector<uint16_t> values = sample_values(samples, img.bit_depth);

    for (const char* name : {"out.png", "out.pam"}) {
      const std::string out = dir.file(name);
      ASSERT_EQ(test::write_through_writer(out, img.width, img.height, img.channels,
                                           img.bit_depth, img.maxval, samples, 6),
                kOk)
          << c.what << " " << name;
      Image back;
      ASSERT_EQ(read_image(out.c_str(), 1, &back), kOk) << c.what << " " << name;
      EXPECT_EQ(back.channels, img.channels) << c.what << " " << name;
      EXPECT_EQ(back.bit_depth, img.bit_depth) << c.what << " " << name;
      EXPECT_EQ(test::image_samples(back), samples) << c.what << " " << name;
    }
    const RawPng raw = decode_raw(dir.file("out.png"));
    EXPECT_EQ(raw.ihdr.bit_depth, img.bit_depth == 16 ? 16 : 8) << c.what;
    EXPECT_EQ(raw.values, values) << c.what;
  }
}

// Depth 12 from a PNM goes out as a 16-bit PNG holding the same values.
TEST(PngWriter, PnmToPngKeepsValues) {
  test::TempDir dir;
  const std::string in = std::string(KV_SOURCE_DIR) + "/tests/fixtures/imageio/noise-c3-d12-64x40.ppm";
  Image img;
  ASSERT_EQ(read_image(in.c_str(), 1, &img), kOk);
  ASSERT_EQ(img.bit_depth, 12u);
  const Bytes samples = test::image_samples(img);
  const std::string out = dir.file("out.PNG");
  ASSERT_EQ(test::write_through_writer(out, img.width, img.height, img.channels, img.bit_depth,
                                       img.maxval, samples),
            kOk);
  const RawPng raw = decode_raw(out);
  EXPECT_EQ(raw.ihdr.bit_depth, 16);
  EXPECT_EQ(raw.ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR);
  EXPECT_EQ(raw.values, test::wide_values(samples));
}

// Offset of the data of the first chunk of this type, or 0.
static size_t find_chunk(const Bytes& png, const char* type, uint32_t* length) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t len = uint32_t(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
    if (std::memcmp(&png[at + 4], type, 4) == 0) {
      *length = len;
      return at + 8;
    }
    at += 12 + size_t(len);
  }
  return 0;
}

// CRC-32 of a chunk's type and data, bit by bit.
uint32_t chunk_crc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Gives the chunk whose data starts at `data` the CRC of its bytes as they are now.
void refit_crc(Bytes& png, size_t data, uint32_t len) {
  const uint32_t crc = chunk_crc(&png[data - 4], len + 4);
  for (int k = 0; k < 4; ++k) png[data + len + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
}

// A damaged file is refused, never coded with wrong samples: a chunk CRC,
// or (with the CRC made to fit) the zlib checksum of the image data.
TEST(PngReader, DamagedChecksumsAreRefused) {
  test::TempDir dir;
  const std::string path = dir.file("in.png");
  make_png(path, kCases[6]);  // RGB 8
  const Bytes good = test::read_file(path);
  struct Case { const char* what; const char* chunk; bool refit_crc; };
  const Case cases[] = {{"IHDR CRC", "IHDR", false},
                        {"IDAT CRC", "IDAT", false},
                        {"IDAT data under a fitting CRC", "IDAT", true}};
  for (const Case& c : cases) {
    Bytes png = good;
    uint32_t len = 0;
    const size_t data = find_chunk(png, c.chunk, &len);
    ASSERT_NE(data, 0u) << c.what;
    if (c.refit_crc) {
      png[data + len - 5] ^= 0x01;  // inside the Adler-32 at the end of the zlib stream
      refit_crc(png, data, len);
    } else {
      png[data + len] ^= 0x5A;  // first byte of the chunk's CRC
    }
    test::write_file(path, png);
    Image img;
    EXPECT_EQ(read_image(path.c_str(), 1, &img), kDamagedPng) << c.what;
  }
}

TEST(PngReader, DamagedFilesFail) {
  test::TempDir dir;
  const std::string path = dir.file("in.png");
  make_png(path, kCases[6]);
  const Bytes good = test::read_file(path);
  uint32_t len = 0;
  const size_t idat = find_chunk(good, "IDAT", &len);
  ASSERT_NE(idat, 0u);
  struct Case { const char* what; Bytes bytes; };
  ASSERT_GT(good.size(), 33u);
  Bytes zero_width = good;  // IHDR width at 16, bit depth at 24
  Bytes bad_depth = good;
  for (size_t i = 16; i < 20; ++i) zero_width.at(i) = 0;
  bad_depth.at(24) = 5;
  // Invalid fields under a fitting CRC: refused for what they say.
  refit_crc(zero_width, 16, 13);
  refit_crc(bad_depth, 16, 13);
  const Case cases[] = {
      {"signature only", Bytes(good.begin(), good.begin() + 8)},
      {"cut inside IHDR", Bytes(good.begin(), good.begin() + 20)},
      {"cut inside IDAT", Bytes(good.begin(), good.begin() + idat + len / 2)},
      {"cut before the first IDAT", Bytes(good.begin(), good.begin() + idat - 8)},
      {"width 0", zero_width},
      {"bit depth 5", bad_depth},
  };
  const size_t fds = test::open_fd_count();
  for (const Case& c : cases) {
    test::write_file(path, c.bytes);
    Image img;
    EXPECT_EQ(read_image(path.c_str(), 1, &img), kFail) << c.what;
    EXPECT_EQ(img.pixels.data(), nullptr) << c.what;
  }
  EXPECT_EQ(test::open_fd_count(), fds);
}

// A compressed PNG is deflated in bands of about 1 MiB of rows, several
// bands at once: rows handed over in odd pieces, bands of one row and a last
// short band must give the same bytes whatever the thread count, and the
// samples back.
TEST(PngWriter, CompressedBandsDoNotDependOnTheThreadCount) {
  test::TempDir dir;
  struct Shape { const char* what; uint32_t w, h, ch, depth; };
  const Shape shapes[] = {{"RGB 8, five bands", 1500, 700, 3, 8},
                          {"RGBA 16, bands of 436 rows", 300, 2000, 4, 16},
                          {"rows longer than a band", 400000, 3, 3, 8},
                          {"one gray row", 1000, 1, 1, 8}};
  for (const Shape& s : shapes) {
    const uint32_t bps = s.depth > 8 ? 2 : 1;
    const uint64_t row = uint64_t{s.w} * s.ch * bps;
    Bytes samples(row * s.h);
    uint32_t noise = 7;
    for (uint64_t i = 0; i < samples.size(); ++i) {
      noise = noise * 1103515245u + 12345u;
      samples[i] = static_cast<uint8_t>(i % row / 7 + i / row * 3 + (noise >> 29));
    }
    for (const int level : {1, 6}) {
      Bytes first;
      for (const int threads : {1, 2, 7}) {
        const std::string path = dir.file("bands.png");
        File f;
        ASSERT_EQ(f.open_write(path.c_str()), kOk);
        ImageWriter* w = nullptr;
        ASSERT_EQ(open_image_writer_on(&w, &f, OutputFormat::kPng, s.w, s.h, s.ch, s.depth,
                                       (1u << s.depth) - 1, level, nullptr, 0, threads),
                  kOk)
            << s.what;
        Bytes rows = samples;
        int wr = kOk;
        for (uint32_t y = 0; y < s.h && wr == kOk;) {
          const uint32_t n = s.h - y < 37 ? s.h - y : 37;
          wr = write_image_rows(w, rows.data() + y * row, n);
          y += n;
        }
        EXPECT_EQ(wr, kOk) << s.what;
        EXPECT_EQ(close_image_writer(w), kOk) << s.what;
        ASSERT_EQ(f.close(), kOk);
        const Bytes png = test::read_file(path);
        if (threads == 1) first = png;
        EXPECT_TRUE(png == first) << s.what << ", level " << level << ", threads " << threads;
        Image back;
        ASSERT_EQ(read_image(path.c_str(), 1, &back), kOk) << s.what;
        EXPECT_TRUE(test::image_samples(back) == samples) << s.what << ", level " << level;
      }
    }
  }
}

TEST(PngWriter, LevelZeroIsStoredAndLevelNineIsSmaller) {
  test::TempDir dir;
  const uint32_t w = 64, h = 64;
  Bytes samples(w * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w * 3; ++x) samples[y * w * 3 + x] = uint8_t(x / 3 + y);
  const std::string stored = dir.file("l0.png"), small = dir.file("l9.png");
  ASSERT_EQ(test::write_through_writer(stored, w, h, 3, 8, 255, samples, 0), kOk);
  ASSERT_EQ(test::write_through_writer(small, w, h, 3, 8, 255, samples, 9), kOk);

  const Bytes png = test::read_file(stored);
  uint32_t len = 0;
  const size_t idat = find_chunk(png, "IDAT", &len);
  ASSERT_NE(idat, 0u);
  ASSERT_GE(len, 3u);
  EXPECT_EQ((png[idat + 2] >> 1) & 3, 0) << "first deflate block is not stored";
  // Stored blocks of unfiltered rows: filter byte 0 and the samples verbatim.
  const size_t first_row = idat + 2 + 5;
  ASSERT_LT(first_row + 1 + w * 3, png.size());
  EXPECT_EQ(png[first_row], 0);
  EXPECT_EQ(Bytes(png.begin() + first_row + 1, png.begin() + first_row + 1 + w * 3),
            Bytes(samples.begin(), samples.begin() + w * 3));
  EXPECT_GE(png.size(), h * (1 + w * 3));
  EXPECT_LT(test::read_file(small).size() * 4, png.size());
  for (const std::string& p : {stored, small}) {
    Image img;
    ASSERT_EQ(read_image(p.c_str(), 1, &img), kOk) << p;
    EXPECT_EQ(test::image_samples(img), samples) << p;
  }
}

}  // namespace
}  // namespace kivor
