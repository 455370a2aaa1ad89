// Side information writing: the SideInfoSection of every coded group of the
// encode vectors, decoded by the format's readers and written again by the
// encoder, must come back byte for byte; plus the plain colour bytes and the
// palette section's empty form.
#include "encoder/enc_side_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder_test_util.h"
#include "side_info_source.h"

namespace kivor {
namespace {

const std::string kDir = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/encode/";

// Palette fields are not copied. They keep the state of a fresh GroupAnalysis, which
// write_palette_section codes as length zero.
void to_analysis(const test::PlainSideInfo& p, GroupAnalysis* a) {
  std::memcpy(a->zero_masks, p.zero_masks, sizeof(p.zero_masks));
  std::memcpy(a->modes, p.modes, sizeof(p.modes));
  std::memcpy(a->params, p.params, sizeof(p.params));
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t c = 0; c < 4; ++c)
      for (uint32_t k = 0; k < 3; ++k) {
        // Weights are copied whole whatever the count says. The copy size is that of the source
        // array, so the destination must be at least as large.
        a->weights[i][c][k].count = p.weight_count[i][c][k];
        std::memcpy(a->weights[i][c][k].w, p.weights[i][c][k], sizeof(p.weights[i][c][k]));
      }
  std::memcpy(a->transforms, p.transforms, 16);
  std::memcpy(a->inter_channel, p.inter_channel, sizeof(p.inter_channel));
}

TEST(SideInfoWriting, RewritesEveryVectorSectionExactly) {
  test::init_coders();
  std::vector<std::string> images;
  for (const auto& e : std::filesystem::directory_iterator(kDir)) {
    const std::string ext = e.path().extension().string();
    if (ext == ".pgm" || ext == ".ppm" || ext == ".pam") images.push_back(e.path().string());
  }
  // directory_iterator gives no fixed order; sorting makes runs visit the images, and report
  // failures, in the same order.
  std::sort(images.begin(), images.end());
  uint32_t sections = 0;
  for (const std::string& path : images) {
    Image img;
    ASSERT_TRUE(test::parse_pnm(test::read_file(path), &img)) << path;
    for (uint32_t level = 0; level <= 5; ++level) {
      CodingGeometry geo;
      ASSERT_TRUE(test::make_test_geometry(img, level, &geo));
      // Each image has one container per level beside it: a.ppm at level 3 is compared with
      // a.L3.kivor.
      const std::string kivor =
          path.substr(0, path.rfind('.')) + ".L" + std::to_string(level) + ".kivor";
      test::Container file;
      // The split takes the group count from the geometry: it reads that many length-prefixed
      // records, then as many 8-byte checksums, and fails if bytes are left over.
      ASSERT_TRUE(test::split_container(test::read_file(kivor), geo.groups, &file)) << kivor;
      for (uint32_t g = 0; g < geo.groups; ++g) {
        auto plain = std::make_unique<test::PlainSideInfo>();
        const std::vector<uint8_t>& rec = file.records[g];
        if (!test::extract_side_info(rec.data(), rec.size(), geo, plain.get()))
          continue;  // stored
        auto a = std::make_unique<GroupAnalysis>();
        to_analysis(*plain, a.get());
        const SideInfoLayout f = side_info_layout(geo);
        std::vector<uint8_t> out(1 << 20);
        uint64_t pos = 0;
        ASSERT_EQ(write_side_information(f, *a, out.data(), out.size(), &pos), kOk);
        // Cutting the buffer to the written length makes the comparison below check the section's
        // size as well as its bytes.
        out.resize(pos);
        EXPECT_EQ(out, plain->section) << kivor << " group " << g;
        ++sections;
      }
    }
  }
  // Groups without extractable side information are skipped above, so this count keeps the test
  // from passing with hardly anything compared.
  EXPECT_GT(sections, 100u);
}

TEST(SideInfoWriting, ColourBytesOfSixteenBitColour) {
  auto a = std::make_unique<GroupAnalysis>();
  // The modulo keeps each index within 0 to 9, the range that validation accepts; lane 9 gets 9
  // and lane 10 starts again at 0.
  for (uint32_t j = 0; j < 16; ++j) a->transforms[j] = static_cast<uint8_t>(j % 10);
  a->inter_channel[1][95] = -16;
  std::vector<uint8_t> out(1000, 0xEE);
  uint64_t pos = 2;
  ASSERT_EQ(write_colour_bytes({3, 2, 0, 4}, *a, out.data(), out.size(), &pos), kOk);
  EXPECT_EQ(pos, 3u);  // level 0: one index for all lanes
  EXPECT_EQ(out[2], 0);
  pos = 0;
  ASSERT_EQ(write_colour_bytes({4, 2, 1, 4}, *a, out.data(), out.size(), &pos), kOk);
  // Above level 0 there is one index byte per lane, then 96 weights for every 64 rows. A strip
  // unit of 4 means 128 rows, so 16 + 2 * 96 = 208 bytes.
  EXPECT_EQ(pos, 16u + 2 * 96);
  EXPECT_EQ(out[9], 9);
  // Offset 207 is the last byte, the final weight of the second set: -16 in two's complement is
  // 0xF0.
  EXPECT_EQ(out[16 + 96 + 95], 0xF0);
}

TEST(SideInfoWriting, GroupWithoutPaletteBlocksWritesLengthZero) {
  auto a = std::make_unique<GroupAnalysis>();
  std::vector<uint8_t> out(16, 0xEE);
  uint64_t pos = 1;
  ASSERT_EQ(write_palette_section({3, 1, 3, 8}, *a, out.data(), out.size(), &pos), kOk);
  // Starting at 1, the four-byte length ends at 5; the byte there must keep its 0xEE filler, since
  // no payload follows.
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(load_u32le(&out[1]), 0u);
  EXPECT_EQ(out[5], 0xEE);
}

TEST(SideInfoWriting, SectionBeyondTheCapacityFails) {
  auto a = std::make_unique<GroupAnalysis>();
  std::vector<uint8_t> out(12, 0xEE);
  uint64_t pos = 4;
  EXPECT_EQ(write_side_information({4, 1, 5, 8}, *a, out.data(), out.size(), &pos), kFail);
  // A refused section leaves the position where it was, so the caller can still use the space from
  // there.
  EXPECT_EQ(pos, 4u);
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Palette blocks with new and reused palettes, written and decoded back:
// every pixel of a palette block must come back as its palette colour.
TEST(PaletteWriting, RoundTripThroughTheDecoder) {
  test::init_coders();
  auto a = std::make_unique<GroupAnalysis>();
  std::vector<uint32_t> colours(kPaletteBlocks * kMaxPaletteColours, 0);
  std::vector<uint8_t> index(kPaletteBlocks * 1024, 0);
  // The analysis holds only pointers to palette storage, so both vectors must outlive its use and
  // must not be resized after this.
  a->palette_colours = colours.data();
  a->palette_index = index.data();
  std::mt19937 rng(7);
  struct Block {
    uint32_t r, q, j, k;
    bool reuse;
  };
  // These land at positions 3, 19, 96, 511 and 510. They cover the smallest size used, 2, the
  // largest, 64, and a size of 0, which marks position 510 as no palette block.
  const Block blocks[] = {{0, 0, 3, 2, false},
                          {0, 1, 3, 2, true},
                          {1, 2, 0, 64, false},
                          {7, 3, 15, 5, false},
                          {7, 3, 14, 0, false}};
  for (const Block& b : blocks) {
    const uint32_t at = b.r * 64 + b.q * 16 + b.j;
    a->palette_size[at] = static_cast<uint8_t>(b.k);
    a->palette_reuse[at] = b.reuse;
  }
  // The last palette block seen in position order, which is the one a reusing block refers to.
  // Block 19 therefore takes the palette of block 3. The first palette block must not be a reusing
  // one, as nothing precedes it.
  uint32_t prev = 0;
  for (uint32_t at = 0; at < kPaletteBlocks; ++at) {
    const uint32_t k = a->palette_size[at];
    if (!k) continue;
    uint32_t* c = &colours[at * kMaxPaletteColours];
    if (a->palette_reuse[at]) {
      std::memcpy(c, &colours[prev * kMaxPaletteColours], 4 * kMaxPaletteColours);
    } else {
      // Since i is below 64, the XOR stays inside 24 bits, matching the three colour bytes
      // compared later.
      for (uint32_t i = 0; i < k; ++i) c[i] = (rng() & 0xFFFFFF) ^ (i << 16);
    }
    // Runs, copies from above and jumps, so that every rank context occurs.
    for (uint32_t p = 0; p < 1024; ++p) {
      const uint32_t v = rng() % 8;
      // Values 0 to 2 repeat the previous pixel, 3 and 4 the one above, and 5 to 7 draw a new
      // index. Where the source pixel does not exist, as at p = 0, a new index is drawn too, so
      // every index stays below k.
      index[at * 1024 + p] = static_cast<uint8_t>(
          v < 3 && p > 0 ? index[at * 1024 + p - 1]
                         : (v < 5 && p >= 32 ? index[at * 1024 + p - 32] : rng() % k));
    }
    prev = at;
  }
  std::vector<uint8_t> out(1 << 20);
  uint64_t pos = 0;
  ASSERT_EQ(write_palette_section({3, 1, 3, 8}, *a, out.data(), out.size(), &pos), kOk);
  // The leading length counts the payload alone, without its own four bytes.
  ASSERT_EQ(load_u32le(out.data()), pos - 4);
  std::vector<uint8_t> samples, flags;
  ASSERT_TRUE(test::decode_palette_plain(out.data() + 4, pos - 4, 256, &samples, &flags));
  for (uint32_t at = 0; at < kPaletteBlocks; ++at) {
    const uint32_t r = at / 64, q = (at / 16) % 4, j = at % 16;
    EXPECT_EQ(flags[(r * 4 + q) * 16 + j], a->palette_size[at] != 0) << at;
    if (!a->palette_size[at]) continue;
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < 32; ++y)
      for (uint32_t x = 0; x < 32; ++x) {
        const uint32_t colour = colours[at * kMaxPaletteColours + index[at * 1024 + y * 32 + x]];
        for (uint32_t p = 0; p < 3; ++p) {
          // Samples are ordered by plane, lane, row and column, with 256 rows of 128 samples per
          // lane. Block 19 (r 0, q 1, lane 3) starts in plane 0 at 3 * 256 * 128 + 32 = 98336.
          const size_t s =
              ((static_cast<size_t>(p) * 16 + j) * 256 + 32 * r + y) * 128 + 32 * q + x;
          // Plane p holds byte p of the colour, lowest byte first.
          wrong += samples[s] != ((colour >> (8 * p)) & 0xFF);
        }
      }
    EXPECT_EQ(wrong, 0u) << "block " << at;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// A valid group of an 8-bit RGB image at level 5 with one adaptive block,
// one colour weight and two palette blocks; each edit must be refused.
struct ValidGroup {
  std::unique_ptr<GroupAnalysis> a = std::make_unique<GroupAnalysis>();
  std::vector<uint32_t> colours = std::vector<uint32_t>(kPaletteBlocks * kMaxPaletteColours, 0);
  std::vector<uint8_t> index = std::vector<uint8_t>(kPaletteBlocks * 1024, 0);
  ValidGroup() {
    a->modes[1 * 256 + 2 * 64 + 1 * 16 + 5] = 13;  // band 1, q 2, channel 1, lane 5
    WeightSets& ws = a->weights[0][1][1];
    ws.count = 1;
    ws.w[0][1] = 10;
    // This weight is derived, not free: with 10 as the only other own weight it must be 54, and an
    // edit below shows that 55 is refused.
    ws.w[0][0] = 64 - 10;
    ws.w[0][16] = 3;  // inter-channel weights of plane 0
    // The fourth inter-channel weight is derived as well; it balances the 3 above, and replacing
    // it with 0 makes the group invalid.
    ws.w[0][19] = -3;
    a->inter_channel[1][40] = -16;
    a->palette_colours = colours.data();
    a->palette_index = index.data();
    // Both blocks get identical palettes because block 70 is marked as reusing that of block 3.
    // Index 2 is the highest that three colours allow.
    for (uint32_t b : {3u, 70u}) {
      a->palette_size[b] = 3;
      colours[b * kMaxPaletteColours + 1] = 0x123456;
      colours[b * kMaxPaletteColours + 2] = 0xFFFFFF;
      index[b * 1024 + 7] = 2;
    }
    a->palette_reuse[70] = 1;
  }
};

TEST(SideInfoWriting, ValuesTheDecoderWouldRejectAreRefused) {
  const SideInfoLayout f{3, 1, 5, 8};  // 256-row strips
  {
    // The unedited group must pass first; otherwise the refusals below would prove nothing about
    // the edits.
    ValidGroup v;
    EXPECT_TRUE(side_information_valid(f, *v.a));
  }
  struct Edit {
    const char* what;
    void (*apply)(ValidGroup&);
    SideInfoLayout format;
  };
  const Edit edits[] = {
      {"mode 5", [](ValidGroup& v) { v.a->modes[0] = 5; }, f},
      {"mode 11", [](ValidGroup& v) { v.a->modes[9] = 11; }, f},
      {"mode 8 in an 8-bit image", [](ValidGroup& v) { v.a->modes[0] = 8; }, f},
      {"mode 13 at level 4", [](ValidGroup&) {}, {3, 1, 4, 8}},
      {"mode 15", [](ValidGroup& v) { v.a->modes[0] = 15; }, f},
      {"mode 7 at level 0",
       [](ValidGroup& v) {
         // Clears the mode 13 block set by the constructor, which is already refused at level 4,
         // so that it does not stand beside the mode under test.
         std::memset(v.a->modes, 0, sizeof(v.a->modes));
         v.a->modes[0] = 7;
       },
       {3, 1, 0, 4}},
      {"flat block of a 16-bit image at level 0",
       [](ValidGroup& v) {
         std::memset(v.a->modes, 0, sizeof(v.a->modes));
         v.a->modes[0] = 6;
       },
       {3, 2, 0, 4}},
      {"own weight out of range", [](ValidGroup& v) { v.a->weights[0][1][1].w[0][2] = 128; }, f},
      {"W weight not the derived one", [](ValidGroup& v) { v.a->weights[0][1][1].w[0][0] = 55; },
       f},
      {"fourth inter-channel weight not derived",
       [](ValidGroup& v) { v.a->weights[0][1][1].w[0][19] = 0; }, f},
      {"colour index 10", [](ValidGroup& v) { v.a->transforms[4] = 10; }, f},
      {"colour weight 17", [](ValidGroup& v) { v.a->inter_channel[0][3] = 17; }, f},
      {"palette of 1 colour", [](ValidGroup& v) { v.a->palette_size[9] = 1; }, f},
      {"index beyond the palette", [](ValidGroup& v) { v.index[3 * 1024 + 9] = 3; }, f},
      {"reuse of a different palette",
       [](ValidGroup& v) { v.colours[70 * kMaxPaletteColours + 2] = 1; }, f},
  };
  for (const Edit& e : edits) {
    // A fresh group for each edit keeps one change from causing the refusal expected of the next.
    ValidGroup v;
    e.apply(v);
    EXPECT_FALSE(side_information_valid(e.format, *v.a)) << e.what;
  }
}

}  // namespace
}  // namespace kivor
