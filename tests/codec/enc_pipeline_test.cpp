/*
 * Encodes synthetic images and fixtures and checks that the file depends on the image and the
 * level alone, not on thread count, kernels, timing or whether rows come from memory or from a
 * file. Most tests code a reference with one thread, compare other runs with it byte for byte, and
 * decode it where exactness matters. Input reaches the encoder as a whole Image, as a streamed
 * PNM, as a RowSource for encode_pipeline, or through the in-memory kv_encode. The kernel tables
 * are shared by the whole process, so tests switch them between runs and put the best ones back.
 * Other tests check that failing runs report an error and that refused ones leave no output.
 */
#include "codec/enc_pipeline.h"

#include <gtest/gtest.h>
#include <kivor/kivor.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "codec/container_builder.h"
#include "codec/file_helpers.h"
#include "codec/kernel_setup.h"
#include "imageio/image_io.h"

namespace kivor {
namespace {

using test::Content;
using test::TestImage;

// Codes from memory and returns the file. Failures are recorded with EXPECT because ASSERT cannot
// be used in a function that returns a value, so the caller still goes on to compare.
std::vector<uint8_t> encode_whole(const TestImage& img, int level, int threads) {
  Image im;
  EXPECT_EQ(test::to_image(img, &im), kOk);
  const std::string out = test::scratch_path("enc.kivor");
  // encode_whole and encode_streamed write to the same path. Removing the old file keeps an
  // earlier result from being read back as this one.
  std::remove(out.c_str());
  EXPECT_EQ(encode_image_file(im, out.c_str(), threads, level), KV_OK)
      << img.width << "x" << img.height << " level " << level << " threads " << threads;
  release_image(&im);
  return test::read_file(out);
}

// An 8-bit PNM stays in its file and is read strip by strip.
std::vector<uint8_t> encode_streamed(const TestImage& img, int level, int threads) {
  const std::string pnm = test::scratch_path("streamed.pnm");
  test::write_file(pnm, test::pnm_bytes(img));
  Image im;
  // The second argument sizes the row ring: 1 for a single thread, otherwise two per thread, so 8
  // threads ask for 16.
  EXPECT_EQ(read_image(pnm.c_str(), threads < 2 ? 1 : 2 * threads, &im), kOk);
  // If the reader had loaded the whole image, the comparison would pass without testing the
  // streamed path.
  EXPECT_TRUE(im.streamed());
  const std::string out = test::scratch_path("enc.kivor");
  std::remove(out.c_str());
  EXPECT_EQ(encode_image_file(im, out.c_str(), threads, level), KV_OK);
  // Released after the encode, because a streamed image still reads its rows from the file while
  // the encoder runs.
  release_image(&im);
  return test::read_file(out);
}

// Returns the decoded PNM and passes the status out through result, so a caller can check both.
// The container goes through a file since the decoder takes paths.
std::vector<uint8_t> decode_to_pnm(const std::vector<uint8_t>& container, int threads,
                                   int* result) {
  const std::string in = test::scratch_path("rt.kivor");
  const std::string out = test::scratch_path("rt.pnm");
  test::write_file(in, container);
  std::remove(out.c_str());
  *result = decode_image_file(in.c_str(), out.c_str(), threads, 0, UINT64_MAX, UINT64_MAX, nullptr);
  return test::read_file(out);
}

struct Shape {
  // Used as the test name suffix, which googletest limits to letters, digits and underscores and
  // requires to be unique.
  const char* name;
  uint32_t w, h, ch, depth;
  Content content;
};

const Shape kShapes[] = {
    {"gray_1x1", 1, 1, 1, 8, Content::kNoise},
    {"rgba16_1x1", 1, 1, 4, 16, Content::kSmooth},
    {"ga8_1x257_one_pixel_wide", 1, 257, 2, 8, Content::kSmooth},
    {"rgb8_129x70", 129, 70, 3, 8, Content::kBlocks},
    {"rgba10_129x257", 129, 257, 4, 10, Content::kSmooth},
    {"gray12_1000x70", 1000, 70, 1, 12, Content::kSmooth},
    {"rgb16_1000x1", 1000, 1, 3, 16, Content::kNoise},
    {"rgb8_4100x70", 4100, 70, 3, 8, Content::kSmooth},
    {"ga16_2048x128_exactly_16_tiles", 2048, 128, 2, 16, Content::kBlocks},
    {"gray8_1300x1040_several_coders", 1300, 1040, 1, 8, Content::kSmooth},
};

class RoundTrip : public ::testing::TestWithParam<Shape> {};

// Every kernel table at one CPU level; set only while no worker runs.
void use_kernels(CpuLevel level) { set_codec_kernels(level); }

TEST_P(RoundTrip, EveryLevelDecodesExactlyAndIsIdenticalForAnyThreadCount) {
  const Shape& s = GetParam();
  // The seed comes from the size, for example 129 * 31 + 70 = 4069 for rgb8_129x70, so every level
  // and every run codes the same samples.
  const TestImage img = test::make_image(s.w, s.h, s.ch, s.depth, s.w * 31 + s.h, s.content);
  const std::vector<uint8_t> pnm = test::pnm_bytes(img);
  const bool avx2 = detect_cpu_level() >= CpuLevel::kAvx2;
  for (int level = 0; level <= 6; ++level) {
    // With AVX2 the previous level ended on the scalar kernels, so the best ones are set again
    // before the reference is coded.
    use_kernels(detect_cpu_level());
    const std::vector<uint8_t> one = encode_whole(img, level, 1);
    ASSERT_GT(one.size(), 32u);
    // Byte 18 of the header holds the level that the decoder sees.
    EXPECT_EQ(one[18], level == 6 ? 5 : level);  // level 6 writes level 5's format
    for (int threads : {2, 16})
      EXPECT_TRUE(encode_whole(img, level, threads) == one)
          << "level " << level << ", threads " << threads;
    for (int threads : {1, 8}) {
      int r = -1;
      const std::vector<uint8_t> back = decode_to_pnm(one, threads, &r);
      EXPECT_EQ(r, kOk) << "level " << level << ", threads " << threads;
      EXPECT_TRUE(back == pnm) << "level " << level << ", threads " << threads;
    }
    // On a machine below AVX2 the scalar comparison is left out.
    if (avx2) {
      // The scalar kernels define the format: the same bytes both ways.
      use_kernels(CpuLevel::kScalar);
      EXPECT_TRUE(encode_whole(img, level, 4) == one) << "scalar, level " << level;
      int r = -1;
      EXPECT_TRUE(decode_to_pnm(one, 4, &r) == pnm) << "scalar, level " << level;
      EXPECT_EQ(r, kOk) << "scalar, level " << level;
    }
  }
  // The tables outlive the test, and the loop may have ended on the scalar ones.
  use_kernels(detect_cpu_level());
}

INSTANTIATE_TEST_SUITE_P(Shapes, RoundTrip, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape>& i) { return i.param.name; });

// Images where level 6 has choices to make: a photo-like RGB scene, a
// screen with flat areas, text strokes and a gradient, a 12-bit slice with
// a flat background around a textured disc (the case a weight fit over
// every block gets wrong), and RGBA art on transparent ground.
enum class Scene { kPhoto, kScreen, kSlice, kSprite };

// Draws one scene in the TestImage layout. The result depends on the arguments alone, which lets a
// test code the same picture at several levels and thread counts.
TestImage make_scene(Scene scene, uint32_t w, uint32_t h, uint32_t seed) {
  const uint32_t ch = scene == Scene::kSlice ? 1 : scene == Scene::kSprite ? 4 : 3;
  const uint32_t depth = scene == Scene::kSlice ? 12 : 8;
  TestImage img{w, h, ch, depth, (1u << depth) - 1, {}};
  img.samples.resize(img.stride() * h);
  uint32_t r = seed * 2654435761u + 1;
  // Steps a xorshift state and returns a value in 0..n-1. Each call sits in a full expression of
  // its own, so the order of the draws, and with it the picture, is fixed.
  auto noise = [&r](uint32_t n) {
    r ^= r << 13;
    r ^= r >> 17;
    r ^= r << 5;
    return static_cast<int32_t>(r % n);
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Values are built as signed numbers so that they may run out of range before the clamp
      // below. Only the first ch of them are stored, so the 255 has no effect on scenes without a
      // fourth channel.
      int32_t v[4] = {0, 0, 0, 255};
      const double fx = x / static_cast<double>(w), fy = y / static_cast<double>(h);
      switch (scene) {
        case Scene::kPhoto: {
          // The waves swing between about 0 and 180. The three channels below share this value
          // with small offsets and separate noise, so they are strongly correlated but not equal.
          // The third can drop to about -25, which the clamp turns into 0.
          const int32_t base = static_cast<int32_t>(90 + 60 * std::sin(6 * fx + 3 * fy) +
                                                    30 * std::cos(17 * fy * fx)) + noise(9);
          v[0] = base + 30 + noise(5);
          v[1] = base + noise(5);
          v[2] = base - 25 + static_cast<int32_t>(40 * fy) + noise(5);
          break;
        }
        case Scene::kScreen: {
          // At 400 x 270 the window spans x 51..349 and y 46..224. Inside, the ground is one flat
          // colour; outside, it is a vertical gradient.
          const bool window = x > w / 8 && x < 7 * w / 8 && y > h / 6 && y < 5 * h / 6;
          // Strokes appear in every other band of 9 rows and slant because x and y are mixed in
          // one term. The blocks of 41 columns leave every fourth one empty, like gaps between
          // words.
          const bool text = window && (y / 9) % 2 == 0 && ((x * 7 + y * 3) / 5) % 3 == 0 &&
                            (x / 41) % 4 != 3;
          const int32_t bg = window ? 236 : 60 + static_cast<int32_t>(120 * fy);
          v[0] = text ? 20 : bg;
          v[1] = text ? 24 : bg + (window ? 0 : 20);
          v[2] = text ? 40 : bg + (window ? 4 : 60);
          break;
        }
        case Scene::kSlice: {
          const double dx = fx - 0.5, dy = fy - 0.5, d = dx * dx + dy * dy;
          // The disc has a radius of about 0.35 of the image, as 0.12 is the squared distance. Its
          // values stay within 300..2760 and the ground within 40..42, so nothing reaches the
          // 12-bit maximum of 4095.
          v[0] = d < 0.12 ? 1500 + static_cast<int32_t>(900 * std::sin(40 * d) +
                                                        300 * std::cos(25 * fx)) + noise(61)
                          : 40 + noise(3);
          break;
        }
        case Scene::kSprite: {
          const double dx = fx - 0.5, dy = fy - 0.45, d = dx * dx + dy * dy;
          const bool inside = d < 0.09;
          // Falls from 200 at the centre to 0 at the edge of the disc, where d reaches 0.09.
          // Outside it the value is negative, but there the colours are set to 0 and shade is not
          // used.
          const int32_t shade = static_cast<int32_t>(200 * (1 - d / 0.09));
          v[0] = inside ? 40 + shade / 2 + noise(7) : 0;
          v[1] = inside ? 80 + shade / 3 + noise(7) : 0;
          v[2] = inside ? 20 + shade + noise(7) : 0;
          // A thin rim with d between 0.08 and 0.09 is half transparent, the inside is opaque, and
          // the ground has both colour and alpha at zero.
          v[3] = inside ? (d > 0.08 ? 128 : 255) : 0;
          break;
        }
      }
      for (uint32_t c = 0; c < ch; ++c) {
        const uint32_t s = static_cast<uint32_t>(std::clamp<int32_t>(v[c], 0, img.maxval));
        // Row offset plus sample offset in bytes. In the 384-wide slice a row takes 768 bytes, so
        // the sample at x = 5, y = 2 starts at 2 * 768 + 5 * 2 = 1546.
        uint8_t* p = &img.samples[y * img.stride() + (uint64_t{x} * ch + c) * img.bps()];
        p[0] = static_cast<uint8_t>(s);
        // The low byte comes first, as the Image layout asks: 1500 is 0x05DC and is stored as DC
        // 05.
        if (img.bps() == 2) p[1] = static_cast<uint8_t>(s >> 8);
      }
    }
  return img;
}

TEST(EncodePipeline, LevelSixIsNeverLargerThanLevelFiveAndDecodesWithTheSameDecoder) {
  const struct {
    const char* name;
    Scene scene;
    uint32_t w, h;
  } cases[] = {
      {"photo", Scene::kPhoto, 520, 300},
      {"screen", Scene::kScreen, 400, 270},
      {"16-bit slice", Scene::kSlice, 384, 260},
      {"RGBA sprite", Scene::kSprite, 300, 280},
  };
  uint64_t total5 = 0, total6 = 0;
  for (const auto& c : cases) {
    // The seed is the sum of width and height, 820 for the photo, so both levels see the same
    // picture in every run.
    const TestImage img = make_scene(c.scene, c.w, c.h, c.w + c.h);
    const std::vector<uint8_t> five = encode_whole(img, 5, 1);
    const std::vector<uint8_t> six = encode_whole(img, 6, 1);
    // Must hold for each image by itself, with equality allowed where the extra work of level 6
    // gains nothing. The totals below then require a gain somewhere.
    EXPECT_LE(six.size(), five.size()) << c.name;
    total5 += five.size();
    total6 += six.size();
    EXPECT_TRUE(encode_whole(img, 6, 16) == six) << c.name;
    int r = -1;
    EXPECT_TRUE(decode_to_pnm(six, 2, &r) == test::pnm_bytes(img)) << c.name;
    EXPECT_EQ(r, kOk) << c.name;
  }
  // The second pass must find something: a level 6 that quietly falls back
  // to level 5 everywhere would pass every check above.
  EXPECT_LT(total6, total5);
}

TEST(EncodePipeline, StreamedInputGivesTheSameFileAsAWholeImage) {
  const struct { uint32_t w, h, ch; } shapes[] = {
      {384, 40 * 128 + 2, 1},  // tall: the row ring wraps many times
      {1000, 257, 3},
      {3000, 520, 1},           // several coders reading strips at once
  };
  for (const auto& s : shapes) {
    const TestImage img = test::make_image(s.w, s.h, s.ch, 8, s.w + s.h, Content::kSmooth);
    for (int level : {0, 3}) {
      // The reference has every row in memory and one thread, so neither ring reuse nor thread
      // timing can influence it.
      const std::vector<uint8_t> whole = encode_whole(img, level, 1);
      for (int threads : {1, 2, 8})
        EXPECT_TRUE(encode_streamed(img, level, threads) == whole)
            << s.w << "x" << s.h << " level " << level << " threads " << threads;
    }
  }
}

TEST(EncodePipeline, ShortLastStripSamplesTheStripAboveWhateverTheTiming) {
  // 8 tile columns, 10 full strips and a last strip of 1, 2 or 4 rows in a
  // group of its own: two coders, so the last group may be coded while the
  // strip above is still unread. The file must not depend on that.
  for (uint32_t rows : {1u, 2u, 4u}) {
    // Level 2: the colour sampling predicts from the row above (MED).
    const TestImage img = test::make_image(1024, 10 * 128 + rows, 3, 8, rows, Content::kBlocks);
    // The 10 full strips of 8 tiles fill exactly five groups of 16, which is why the short strip
    // becomes a sixth group. This reference comes from a whole image, where the strip above is
    // there from the start.
    const std::vector<uint8_t> whole = encode_whole(img, 2, 1);
    // Timing differs from run to run, so the same encode is repeated to give a different order of
    // the coders a chance to show.
    for (int round = 0; round < 3; ++round)
      EXPECT_TRUE(encode_streamed(img, 2, 16) == whole) << rows << " rows, round " << round;
  }
}

TEST(EncodePipeline, ARowRingTooSmallForTheThreadsStillGivesTheSameFile) {
  // Ring hint 1 holds the strips of one group in flight; eight threads would
  // want sixteen. The pipeline must use fewer coders rather than overwrite rows.
  const TestImage img = test::make_image(640, 30 * 128 + 9, 1, 8, 77, Content::kSmooth);
  const std::string pnm = test::scratch_path("small_ring.pgm");
  test::write_file(pnm, test::pnm_bytes(img));
  const std::vector<uint8_t> whole = encode_whole(img, 1, 1);
  // The hint goes straight to the reader and is kept far below the two per thread that
  // encode_streamed would pass for the 8 threads used below.
  for (uint32_t hint : {1u, 2u, 3u}) {
    Image im;
    ASSERT_EQ(read_image(pnm.c_str(), hint, &im), kOk);
    // With a ring as tall as the image no row would be overwritten, and the test would prove
    // nothing.
    ASSERT_LT(im.ring_rows, im.height);
    const std::string out = test::scratch_path("small_ring.kivor");
    EXPECT_EQ(encode_image_file(im, out.c_str(), 8, 1), KV_OK);
    release_image(&im);
    EXPECT_TRUE(test::read_file(out) == whole) << "ring hint " << hint;
  }
}

// The sink for encode_pipeline: ctx is the vector that collects the file. Bytes are appended in
// the order they arrive, so a pipeline that wrote groups out of order would give a different file.
kv_status append_bytes(void* ctx, const void* bytes, size_t n) {
  auto* out = static_cast<std::vector<uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<const uint8_t*>(bytes),
              static_cast<const uint8_t*>(bytes) + n);
  return KV_OK;
}

// Rows the pipeline calls done are overwritten at once: if any coder still
// read them, the file would differ from the one coded without the calls.
struct DoneRows {
  // What the callback has seen so far. Nothing here is locked, so it relies on the pipeline making
  // one call at a time.
  std::vector<uint32_t> firsts;
  uint32_t last_end = 0;
  bool ascending = true;
};

void spoil_done_rows(void* ctx, const uint8_t* base, uint32_t first, uint32_t count,
                     uint64_t stride) {
  DoneRows* d = static_cast<DoneRows*>(ctx);
  // Ranges may leave gaps but may not overlap or go back: after rows 0..127, a call starting at
  // 128 passes and one starting at 64 clears the flag for good.
  d->ascending &= first >= d->last_end;
  d->last_end = first + count;
  d->firsts.push_back(first);
  // base is the address of row first, so this covers exactly the rows reported. Casting away const
  // is valid because the test points the source at its own writable copy.
  std::memset(const_cast<uint8_t*>(base), 0xA5, count * stride);
}

TEST(EncodePipeline, RowsToldDoneAreNeverReadAgain) {
  struct Case { const char* what; uint32_t w, h, level; };
  const Case cases[] = {
      {"three tile columns, many 128-row strips", 300, 40 * 128, 1},
      {"a short last strip of 2 rows, one group per strip", 2048, 6 * 256 + 2, 3},
      {"wide strips split between groups", 2500, 12 * 128 + 64, 0},
  };
  for (const Case& c : cases) {
    const TestImage img = test::make_image(c.w, c.h, 3, 8, 21, Content::kSmooth);
    std::vector<uint8_t> expected;
    // Coded with one thread and no callback, so its rows stay intact and the file can serve as the
    // reference.
    EncodeSource plain(img.width, img.height, 3, 8, 255);
    plain.rows = RowSource{img.samples.data(), img.stride(), 0};
    ASSERT_EQ(encode_pipeline(plain, static_cast<int>(c.level), 1, append_bytes, &expected), KV_OK);
    for (int threads : {1, 2, 5, 16}) {
      // A fresh copy for each thread count, since the callback destroys the rows while the encoder
      // runs.
      std::vector<uint8_t> rows = img.samples;
      rows.resize(rows.size() + 64);
      DoneRows done;
      EncodeSource src = plain;
      // Taken after the resize, which may move the buffer. Size, depth and stride stay those
      // copied from plain.
      src.rows.base = rows.data();
      src.rows_done = spoil_done_rows;
      src.rows_done_ctx = &done;
      std::vector<uint8_t> file;
      ASSERT_EQ(encode_pipeline(src, static_cast<int>(c.level), threads, append_bytes, &file),
                KV_OK);
      EXPECT_TRUE(file == expected) << c.what << ", threads " << threads;
      EXPECT_TRUE(done.ascending) << c.what;
      // Without a single call no row would have been spoilt, and the equal files would say
      // nothing.
      EXPECT_FALSE(done.firsts.empty()) << c.what << ", threads " << threads;
    }
  }
}

TEST(EncodePipeline, OneByOneGrayIsOneStoredGroup) {
  const TestImage img = test::make_image(1, 1, 1, 8, 5);
  const std::vector<uint8_t> file = encode_whole(img, 2, 1);
  // 32 bytes of header, 4 of record length, 2 of record and 8 of checksum, 46 in all.
  ASSERT_EQ(file.size(), 32u + 4 + 2 + 8);
  // The record is the mode byte and the single 8-bit sample, checked in the lines below.
  EXPECT_EQ(load_u32le(&file[32]), 2u);
  EXPECT_EQ(file[36], 1) << "stored";
  EXPECT_EQ(file[37], img.samples[0]);
  EXPECT_EQ(file[19], 4);
  EXPECT_EQ(file[20], 16);
  EXPECT_EQ(file[21], 1);
  EXPECT_EQ(load_u16le(&file[22]), 1);
}

TEST(EncodePipeline, TruncatedStreamedInputFails) {
  const TestImage img = test::make_image(700, 600, 3, 8, 17);
  std::vector<uint8_t> pnm = test::pnm_bytes(img);
  // The PNM header is untouched, so opening the image succeeds. The 5 missing sample bytes are
  // noticed when the encoder reaches the last rows.
  pnm.resize(pnm.size() - 5);
  const std::string path = test::scratch_path("short.ppm");
  test::write_file(path, pnm);
  for (int threads : {1, 2, 8}) {
    Image im;
    ASSERT_EQ(read_image(path.c_str(), threads < 2 ? 1 : 2 * threads, &im), kOk);
    const std::string out = test::scratch_path("short.kivor");
    EXPECT_NE(encode_image_file(im, out.c_str(), threads, 1), KV_OK) << threads;
    // The caller owns the image whether or not the encode worked, so it is released after the
    // failure too.
    release_image(&im);
  }
}

TEST(EncodePipeline, UnwritableOutputAndInvalidImagesFail) {
  // 34 tiles, three groups: four threads code on threads of their own.
  const TestImage img = test::make_image(2100, 200, 2, 8, 3);
  Image im;
  ASSERT_EQ(test::to_image(img, &im), kOk);
  for (int threads : {1, 4}) {
    // The same image goes through all the failing runs, so a failed encode must leave it usable.
    EXPECT_NE(encode_image_file(im, test::scratch_path("no/such/dir.kivor").c_str(), threads, 2), KV_OK);
    EXPECT_NE(encode_image_file(im, "/dev/full", threads, 2), KV_OK);
  }
  const std::string out = test::scratch_path("bad.kivor");
  std::remove(out.c_str());
  // Levels run from 0 to 6, so 7 is the first one refused.
  EXPECT_NE(encode_image_file(im, out.c_str(), 1, 7), KV_OK);
  // Changed after the other runs because it makes the image invalid from here on. The single check
  // below covers both refusals, as they share an output path.
  im.maxval = 256;  // more than 8 bits hold
  EXPECT_NE(encode_image_file(im, out.c_str(), 1, 2), KV_OK);
  EXPECT_FALSE(test::file_exists(out));
  release_image(&im);
}

kv_image_desc desc_of(const TestImage& img) {
  return kv_image_desc{img.width, img.height, img.channels, img.bit_depth, img.maxval, 0};
}

std::vector<uint8_t> encode_memory(const TestImage& img, int level) {
  const kv_image_desc d = desc_of(img);
  // The buffer has the largest size the image can need and is cut to the bytes written afterwards,
  // so the comparisons see no unused tail.
  std::vector<uint8_t> out(kv_max_encoded_size(&d));
  kv_options o;
  // The defaults are filled in first; setting the level before this call would let them overwrite
  // it.
  kv_default_options(&o);
  o.level = level;
  size_t written = 0;
  EXPECT_EQ(kv_encode(&d, img.samples.data(), &o, out.data(), out.size(), &written), KV_OK);
  out.resize(written);
  return out;
}

// Sizes the sample buffer from the header, then decodes. If damage makes the header unreadable, it
// returns an error at once and leaves samples as they were.
kv_status decode_memory(const std::vector<uint8_t>& file, std::vector<uint8_t>* samples) {
  kv_info info;
  if (kv_read_info(file.data(), file.size(), &info) != KV_OK) return KV_ERROR_CORRUPT;
  // The 64-bit factor in front makes the whole product 64-bit. The buffer is also filled with
  // zeros, so samples from an earlier decode cannot pass for new ones.
  samples->assign(uint64_t{info.width} * info.height * info.channels * info.bytes_per_sample, 0);
  return kv_decode(file.data(), file.size(), nullptr, samples->data(), 0);
}

// A thread keeps its last workspace for its next file of the same shape.
// Files coded one after another on one thread, through shapes that change
// and come back, and decoded after a damaged file of the same shape, must be
// what a fresh thread codes and what was coded.
TEST(EncodePipeline, WorkspacesKeptBetweenFilesCodeAsFreshOnes) {
  struct Step { uint32_t w, h, ch, depth; int level; Content content; };
  // The first two steps share a shape at levels 5 and 6, the next ones change it, and the eighth
  // comes back to 700 x 300. The order matters because each file meets the workspace left by the
  // one before.
  const Step steps[] = {
      {700, 300, 3, 8, 5, Content::kBlocks}, {700, 300, 3, 8, 6, Content::kBlocks},
      {129, 70, 3, 8, 5, Content::kNoise},
      {300, 260, 3, 8, 2, Content::kSmooth}, {1000, 40, 1, 16, 2, Content::kNoise},
      {640, 129, 1, 16, 2, Content::kBlocks}, {129, 257, 4, 10, 1, Content::kSmooth},
      {700, 300, 3, 8, 5, Content::kSmooth}, {64, 64, 2, 8, 0, Content::kNoise},
  };
  std::vector<TestImage> images;
  std::vector<std::vector<uint8_t>> files;
  uint32_t seed = 40;
  // All files are coded on this one thread in sequence. The comparison runs come in a separate
  // loop, on other threads, so they do not disturb it.
  for (const Step& s : steps) {
    images.push_back(test::make_image(s.w, s.h, s.ch, s.depth, seed++, s.content));
    files.push_back(encode_memory(images.back(), s.level));
  }
  for (size_t i = 0; i < images.size(); ++i) {
    std::vector<uint8_t> fresh;
    // A new thread has no workspace from earlier files. Joining at once makes the result ready to
    // compare and keeps the runs apart.
    std::thread t([&] { fresh = encode_memory(images[i], steps[i].level); });
    t.join();
    EXPECT_TRUE(files[i] == fresh) << "step " << i;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::vector<uint8_t> damaged = files[i];
    // XOR with a nonzero value is sure to change the middle byte, so the decode below must fail.
    damaged[damaged.size() / 2] ^= 0x5A;
    std::vector<uint8_t> samples;
    EXPECT_NE(decode_memory(damaged, &samples), KV_OK) << "step " << i;
    // Follows the failed decode on the same thread, so anything that one left half done in the
    // workspace would show up in the status or the samples.
    EXPECT_EQ(decode_memory(files[i], &samples), KV_OK) << "step " << i;
    EXPECT_TRUE(samples == images[i].samples) << "step " << i;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, while Clang answers through __has_feature.
#define KV_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The query sits in an inner #if because a preprocessor without __has_feature could not parse the
// call, even behind a defined() test on the same line.
#define KV_UNDER_SANITIZER 1
#endif
#endif

// Runs in a child process whose address space cannot hold one workspace.
[[noreturn]] void encode_without_memory(const TestImage& img, const std::string& out) {
  // Reports through the exit code: 2 if the setup fails, 1 if an encode succeeds or leaves a file,
  // 0 if every attempt is refused cleanly. The image is allocated before the limit is set, so the
  // refusal falls on the encoder.
  Image im;
  if (test::to_image(img, &im) != kOk) _exit(2);
  // The first number in statm is the size of the process's address space in pages.
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f == nullptr || std::fscanf(f, "%lu", &pages) != 1) _exit(2);
  std::fclose(f);
  rlimit rl;
  // Allows 4 MiB, or 4,194,304 bytes, beyond what is mapped already. A fixed limit would depend on
  // how much the test program itself takes up.
  rl.rlim_cur = rl.rlim_max = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (4u << 20);
  if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(2);
  // One workspace on the caller, and several set up on threads at once
  // (or on the caller when no thread can start in so little room).
  for (int threads : {1, 4}) {
    if (encode_image_file(im, out.c_str(), threads, 2) == KV_OK || test::file_exists(out)) _exit(1);
  }
  _exit(0);
}

TEST(EncodePipeline, RefusedWorkspaceLeavesNoOutputFile) {
#ifdef KV_UNDER_SANITIZER
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
  // This style starts the test program again for the child and runs just this test there, so
  // threads and kept workspaces of earlier tests are not carried into it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TestImage img = test::make_image(1300, 2100, 3, 8, 3);  // 187 tiles: 4 coders
  const std::string out = test::scratch_path("refused.kivor");
  std::remove(out.c_str());
  // The exit code alone decides; the empty pattern accepts any error output.
  EXPECT_EXIT(encode_without_memory(img, out), ::testing::ExitedWithCode(0), "");
#endif
}

// Files the encoder must write byte for byte, from an independent
// implementation of the format.
TEST(EncodePipeline, FormatVectorsAreReproduced) {
  const std::string dir = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/encode";
  const char* names[] = {"flat-c1-d8-1x1.pgm",        "smooth-c4-d8-129x65.pam",
                         "grad-c3-d16-2100x20.ppm",   "smooth-c1-d8-1000x200.pgm",
                         "pertile-c1-d8-2048x64.pgm", "noise-c2-d8-3x300.pam",
                         "smooth-c3-d9-40x300.ppm",   "mixed-c3-d8-200x140.ppm"};
  for (const char* name : names) {
    // Drops the 4-character extension. With level 3, "flat-c1-d8-1x1.pgm" leads to the expected
    // file "flat-c1-d8-1x1.L3.kivor".
    const std::string base = std::string(name).substr(0, std::strlen(name) - 4);
    for (int level = 0; level <= 5; ++level) {
      const std::vector<uint8_t> expected =
          test::read_file(dir + "/" + base + ".L" + std::to_string(level) + ".kivor");
      // Stops at an expected file that is missing or empty, with its name, before any encode is
      // compared with it.
      ASSERT_FALSE(expected.empty()) << base;
      // One thread with the scalar kernels, four with the machine's best.
      for (int threads : {1, 4}) {
        // Covers both kernel sets and both thread modes in two runs. The second run sets the
        // detected level, so the best kernels are in place when the test ends.
        use_kernels(threads == 1 ? CpuLevel::kScalar : detect_cpu_level());
        Image im;
        ASSERT_EQ(read_image((dir + "/" + name).c_str(), threads < 2 ? 1 : 2 * threads, &im), kOk);
        const std::string out = test::scratch_path("vector.kivor");
        EXPECT_EQ(encode_image_file(im, out.c_str(), threads, level), KV_OK);
        release_image(&im);
        EXPECT_TRUE(test::read_file(out) == expected)
            << base << " level " << level << " threads " << threads;
      }
    }
  }
}

}  // namespace
}  // namespace kivor
