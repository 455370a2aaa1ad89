// Whole groups: round trips through the group decoder over levels, channel
// counts, depths and awkward sizes with both kernel tables; the stored
// fallback at its exact edge; independence of the order groups are coded in.
#include "encoder/enc_group.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bitstream/dec_group.h"
#include "format/group_checksum.h"
#include "encoder_test_util.h"

namespace kivor {
namespace {

// Gradients, noise, flat areas and few-colour patches, so that every kind of
// block choice and zero blocks occur.
void fill_image(Image* img, uint32_t width, uint32_t height, uint32_t channels, uint32_t depth,
                uint32_t seed) {
  img->width = width;
  img->height = height;
  img->channels = channels;
  img->bit_depth = depth;
  img->maxval = (1u << depth) - 1;
  // Samples deeper than 8 bits take two bytes, stored low byte first, and rows follow each other
  // without padding.
  const uint32_t bps = depth > 8 ? 2 : 1;
  img->row_stride = static_cast<uint64_t>(width) * channels * bps;
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(img->pixels.allocate(img->row_stride * height));
  std::mt19937 rng(seed);
  const uint32_t mask = (1u << depth) - 1;
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Patches are 40 samples wide and 48 high, and the kind steps by one per patch in either
      // direction: x = 90, y = 50 gives (2 + 1) % 4 = 3. An image needs about 160 columns, or
      // enough rows, to show all four kinds.
      const uint32_t kind = ((x / 40) + (y / 48)) % 4;
      for (uint32_t c = 0; c < channels; ++c) {
        uint32_t v;
        switch (kind) {
          case 0:
            // The patterns are written for 8 bits and shifted up to the real depth, so depth must
            // be at least 8.
            v = (x * (3 + c) + y * 5) << (depth - 8);
            break;
          case 1:
            v = ((x + 2 * y) * 2 << (depth - 8)) + rng() % (8u << (depth - 8));
            break;
          case 2:
            v = (60 + 40 * c) << (depth - 8);
            break;
          default:
            v = ((((x / 3) ^ (y / 5)) & 3) * 50 + 10 * c) << (depth - 8);
            break;
        }
        // Wraps values that outgrow the depth, which puts sharp edges into the gradients: at 8
        // bits, x = 199, y = 0, c = 0 gives 597, stored as 85.
        v &= mask;
        const size_t at = (static_cast<size_t>(y) * width + x) * channels + c;
        if (bps == 1)
          img->pixels.data()[at] = static_cast<uint8_t>(v);
        else
          store_u16le(img->pixels.data() + 2 * at, static_cast<uint16_t>(v));
      }
    }
}

// Keeps its own geometry, workspace and output rows, so a decode shares no buffers with the
// encoder under test. The ring has room for the full image height, and groups decoded one after
// another build up the whole picture.
struct Decoder {
  CodingGeometry geo;
  std::vector<uint8_t> ring;
  DecodeWorkspace ws;

  bool init(const CodingGeometry& enc) {
    geo = enc;
    ring.assign(geo.row_bytes * geo.height, 0);
    return init_decode_workspace(geo, &ws) == kOk;
  }
  int decode(const uint8_t* record, uint64_t length, uint32_t g) {
    std::memcpy(ws.record, record, length);
    // The workspace is reused, so the bytes after a short record may still hold the tail of a
    // longer one. They are cleared before decoding.
    std::memset(ws.record + length, 0, kRecordPadding);
    return decode_group(geo, sink(), &ws, g, length);
  }
  // A view into ring without ownership, valid only until init assigns ring again.
  RowSink sink() { return RowSink{ring.data(), geo.row_bytes, 0}; }
};

// Encodes every group, decodes it and compares every sample and checksum.
void round_trip(const Image& img, uint32_t level, uint32_t* coded_groups) {
  CodingGeometry geo;
  ASSERT_TRUE(test::make_test_geometry(img, level, &geo));
  EncodeWorkspace ws;
  ASSERT_EQ(init_encode_workspace(geo, &ws), kOk);
  Decoder dec;
  ASSERT_TRUE(dec.init(geo));
  for (uint32_t g = 0; g < geo.groups; ++g) {
    encode_group(geo, img.rows(), &ws, g);
    // The stored form is the upper bound for any record, since the encoder can always fall back to
    // it.
    ASSERT_LE(ws.record_length, stored_record_length(geo, g));
    // Checks the encoder's checksum against one computed from the source rows. The decoded rows
    // are compared with the same value below.
    ASSERT_EQ(ws.checksum, group_checksum(geo, g, img.rows()));
    *coded_groups += ws.record[0] == 0;
    ASSERT_EQ(dec.decode(ws.record, ws.record_length, g), kOk) << "group " << g;
    EXPECT_EQ(group_checksum(dec.geo, g, dec.sink().source()), ws.checksum) << "group " << g;
  }
  // Compared only after the last group, when all rows have been filled in.
  for (uint32_t y = 0; y < img.height; ++y)
    ASSERT_EQ(std::memcmp(dec.sink().row(y), img.row_pointer(y), img.row_stride), 0)
        << "row " << y;
}

struct Shape {
  uint32_t width, height, channels, depth;
};

// Sizes just past a multiple of 128 leave a last tile one or two samples wide or high. A width of
// 2200 needs 18 tiles, more than the 16 of one group.
constexpr Shape kShapes[] = {
    {1, 1, 1, 8},     {129, 257, 3, 8}, {130, 70, 4, 8},  {257, 129, 1, 8},
    {200, 140, 2, 8}, {129, 65, 3, 12}, {130, 70, 1, 16}, {70, 130, 2, 9},
    {140, 90, 4, 16}, {2200, 20, 3, 8}, {3, 300, 3, 16},  {600, 150, 3, 8},
};

TEST(GroupEncoder, RoundTripsEveryLevelShapeAndKernelTable) {
  test::init_coders();
  uint32_t coded = 0;
  // On a machine whose detected level is scalar, both passes use the same table.
  for (CpuLevel cpu : {CpuLevel::kScalar, detect_cpu_level()}) {
    test::init_coders(cpu);
    for (const Shape& s : kShapes) {
      Image img;
      // The seed depends only on the shape, so every level and both kernel tables code the same
      // pixels.
      fill_image(&img, s.width, s.height, s.channels, s.depth, s.width * 7 + s.height);
      for (uint32_t level = 0; level <= 5; ++level) {
        SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " ch " << s.channels
                                        << " depth " << s.depth << " level " << level);
        round_trip(img, level, &coded);
      }
    }
  }
  // The kernel choice outlasts the test, so the default is put back for whatever runs next.
  test::init_coders();
  EXPECT_GT(coded, 100u);  // the images are meant to be coded, not stored
}

// Groups coded out of order on another workspace, and with the scalar
// kernels, give the records of the in-order pass.
TEST(GroupEncoder, RecordsDoNotDependOnGroupOrderWorkspaceOrKernels) {
  test::init_coders();
  Image img;
  fill_image(&img, 1300, 300, 3, 8, 5);
  for (uint32_t level : {1u, 4u}) {
    CodingGeometry geo;
    ASSERT_TRUE(test::make_test_geometry(img, level, &geo));
    // With a single group, the forward and backward passes would be the same order.
    ASSERT_GE(geo.groups, 2u);
    EncodeWorkspace a, b;
    ASSERT_EQ(init_encode_workspace(geo, &a), kOk);
    ASSERT_EQ(init_encode_workspace(geo, &b), kOk);
    std::vector<std::vector<uint8_t>> first(geo.groups);
    for (uint32_t g = 0; g < geo.groups; ++g) {
      encode_group(geo, img.rows(), &a, g);
      // Copied out because the workspace's record buffer is used again for the next group.
      first[g].assign(a.record, a.record + a.record_length);
    }
    test::init_coders(CpuLevel::kScalar);
    // Counts down from the last group to 0; testing before the decrement keeps the unsigned index
    // from wrapping inside the loop.
    for (uint32_t g = geo.groups; g-- > 0;) {
      encode_group(geo, img.rows(), &b, g);
      EXPECT_EQ(std::vector<uint8_t>(b.record, b.record + b.record_length), first[g])
          << "level " << level << " group " << g;
    }
    // The next level's forward pass must start from the default kernels again.
    test::init_coders();
  }
}

// Small noisy grey images whose coded record at level 0 is exactly one byte
// longer than the stored one (seed 330), or exactly as long (seed 678).
void noisy_grey(uint32_t seed, Image* img) {
  std::mt19937 rng(seed);
  // Sides run from 8 to 47 and the noise has 1 to 64 values. The order of these draws is part of
  // each seed's meaning: adding or moving one changes the image, and the exact record lengths
  // expected below no longer hold.
  const uint32_t w = 8 + rng() % 40, h = 8 + rng() % 40, amp = 1 + rng() % 64;
  img->width = w;
  img->height = h;
  img->channels = 1;
  img->bit_depth = 8;
  img->maxval = 255;
  img->row_stride = w;
  ASSERT_TRUE(img->pixels.allocate(static_cast<uint64_t>(w) * h));
  for (uint32_t i = 0; i < w * h; ++i)
    img->pixels.data()[i] = static_cast<uint8_t>(100 + rng() % amp);
}

TEST(GroupEncoder, StoredFallbackOnlyWhenCodingIsLongerThanStoring) {
  test::init_coders();
  struct Row {
    uint32_t seed;
    // Coded length minus stored length, while mode is the first record byte that should result.
    uint64_t excess;
    uint8_t mode;
  };
  // One byte too long gives the stored mode 1; a tie stays coded, mode 0. Both records end up with
  // the stored length, so only the mode byte tells them apart.
  for (const Row& r : {Row{330, 1, 1}, Row{678, 0, 0}}) {
    Image img;
    noisy_grey(r.seed, &img);
    CodingGeometry geo;
    ASSERT_TRUE(test::make_test_geometry(img, 0, &geo));
    EncodeWorkspace ws;
    ASSERT_EQ(init_encode_workspace(geo, &ws), kOk);
    const uint64_t stored = stored_record_length(geo, 0);  // S + 1
    ASSERT_EQ(stored, 1ull + img.width * img.height);
    uint64_t coded = 0;
    // Called directly with the largest record length as its limit, to measure the coded size even
    // where encode_group would drop it for the stored form.
    ASSERT_EQ(write_coded_record(geo, img.rows(), &ws, 0, max_record_length(geo), &coded), kOk);
    ASSERT_EQ(coded, stored + r.excess) << "seed " << r.seed;
    encode_group(geo, img.rows(), &ws, 0);
    EXPECT_EQ(ws.record[0], r.mode) << "seed " << r.seed;
    EXPECT_EQ(ws.record_length, stored);
    if (r.mode == 1) {
      EXPECT_EQ(std::memcmp(ws.record + 1, img.pixels.data(), stored - 1), 0);
    }
    Decoder dec;
    ASSERT_TRUE(dec.init(geo));
    ASSERT_EQ(dec.decode(ws.record, ws.record_length, 0), kOk);
    EXPECT_EQ(std::memcmp(dec.ring.data(), img.pixels.data(), stored - 1), 0);
  }
}

// A streamed image is read through its row ring, whose rows wrap around:
// records and checksums equal those of the whole image.
TEST(GroupEncoder, StreamedRowsCodeLikeAWholeImage) {
  test::init_coders();
  Image whole;
  fill_image(&whole, 2100, 300, 3, 8, 11);
  std::mt19937 rng(4);
  // Strip 2 starts at row 256, so it is noise throughout, while strip 1 is noise only from row 200
  // on.
  for (uint32_t y = 200; y < 300; ++y)  // noise: the last strip's groups are stored
    for (uint64_t i = 0; i < whole.row_stride; ++i) whole.row_pointer(y)[i] = rng();
  Image streamed;
  streamed.width = whole.width;
  streamed.height = whole.height;
  streamed.channels = whole.channels;
  streamed.bit_depth = whole.bit_depth;
  streamed.maxval = whole.maxval;
  streamed.row_stride = whole.row_stride;
  // That is 273 rows, so image row 273 lands in the slot of row 0 and rows 273 to 299 reuse the
  // first 27 slots.
  streamed.ring_rows = 2 * 128 + 17;  // two strips and a bit: strip 2 wraps
  ASSERT_TRUE(streamed.ring.allocate(streamed.row_stride * streamed.ring_rows));
  ASSERT_TRUE(streamed.streamed());
  for (uint32_t level : {0u, 2u}) {
    CodingGeometry geo;
    ASSERT_TRUE(test::make_test_geometry(whole, level, &geo));
    EncodeWorkspace a, b;
    ASSERT_EQ(init_encode_workspace(geo, &a), kOk);
    ASSERT_EQ(init_encode_workspace(geo, &b), kOk);
    uint32_t stored = 0;
    for (uint32_t g = 0; g < geo.groups; ++g) {
      // Refills the rows this group reads just before it is coded, since later rows may have taken
      // their slots. Rows shared with the previous group are simply copied again.
      for (uint32_t y = strip_first_row(geo, group_first_strip(geo, g));
           y < group_rows_needed(geo, g); ++y)
        std::memcpy(streamed.row_pointer(y), whole.row_pointer(y), whole.row_stride);
      encode_group(geo, whole.rows(), &a, g);
      encode_group(geo, streamed.rows(), &b, g);
      // The first byte is 1 for a stored group and 0 for a coded one, so the sum counts stored
      // groups.
      stored += a.record[0];
      ASSERT_EQ(b.record_length, a.record_length) << "group " << g;
      EXPECT_EQ(std::memcmp(a.record, b.record, a.record_length), 0) << "group " << g;
      EXPECT_EQ(a.checksum, b.checksum) << "group " << g;
    }
    // Both kinds must occur, or one of the two paths would go untested through the ring.
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, geo.groups);
  }
}

TEST(GroupEncoder, LastGroupStoresOnlyItsTiles) {
  test::init_coders();
  Image img;
  fill_image(&img, 17 * 128 - 5, 3, 2, 16, 9);  // group 1 holds one tile, 123 wide
  std::mt19937 rng(3);
  for (uint64_t i = 0; i < img.row_stride * img.height; ++i) img.pixels.data()[i] = rng();
  CodingGeometry geo;
  ASSERT_TRUE(test::make_test_geometry(img, 2, &geo));
  ASSERT_EQ(geo.groups, 2u);
  EncodeWorkspace ws;
  ASSERT_EQ(init_encode_workspace(geo, &ws), kOk);
  // Group 1 is encoded without group 0 before it, as a group needs nothing from its predecessors.
  encode_group(geo, img.rows(), &ws, 1);
  ASSERT_EQ(ws.record[0], 1);  // noise does not compress
  // One mode byte, then 3 rows of 123 pixels with 2 channels of 2 bytes: 1 + 1476 = 1477.
  ASSERT_EQ(ws.record_length, 1u + 3 * 123 * 2 * 2);
  // Stored rows are packed at the tile's own width, 492 bytes apart, while the source skips the 16
  // full tiles of group 0, 8192 bytes into each row.
  for (uint32_t y = 0; y < 3; ++y)
    EXPECT_EQ(std::memcmp(ws.record + 1 + y * 123 * 4, img.row_pointer(y) + 16 * 128 * 4, 123 * 4),
              0);
}

}  // namespace
}  // namespace kivor
