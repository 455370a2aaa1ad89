// Records built in the test: stored records of partial tiles, and every
// rejection rule of the record layout, side information and palette blocks.
#include <gtest/gtest.h>

#include "bitstream/dec_group.h"
#include "bitstream/dec_palette.h"
#include "bitstream/dec_record.h"
#include "bitstream/decode_harness.h"
#include "bitstream/record_builder.h"

namespace kivor {
namespace {

using test::Bytes;
using test::DecodeFixture;

// Gray 8-bit level 0, 130 x 40: two tiles, the second 2 pixels wide.
Bytes gray_level0_record() {
  DecodeFixture f(130, 40, 1, 8, 0);
  Bytes tables{0x03};  // share code 3: one table for all 16 lanes
  test::append(tables, test::table_only_zero());
  // A symbol that owns the whole 4096 range leaves a rANS state unchanged, so pixels decode
  // without taking any words and the streams can be empty. Many records in these tests rely on
  // this.
  return test::coded_record(tables, test::side_info_bytes(f.geo, {}), {}, nullptr,
                            test::idle_rans_section(2));
}

TEST(DecodeRecord, MinimalCodedRecordPredictsEverySample) {
  DecodeFixture f(130, 40, 1, 8, 0);
  ASSERT_EQ(f.decode(gray_level0_record()), kOk);
  // Zero residuals under MED from the half start: every sample is 128.
  for (uint32_t y = 0; y < 40; ++y)
    for (uint32_t x = 0; x < 130; ++x) ASSERT_EQ(f.sample(x, y, 0), 128u) << x << "," << y;
}

TEST(DecodeRecord, EditsOfAValidRecordAreRejected) {
  const Bytes base = gray_level0_record();
  struct Edit {
    const char* what;
    std::function<void(Bytes&)> edit;
    int expected;
  };
  // Offset of the side length: the mode byte, the share code byte and a 3-byte table come first,
  // which makes 5. A change in the size of table_only_zero would shift it and make the edit hit
  // another field.
  const size_t side_len_at = 1 + 1 + 3;
  const Edit kEdits[] = {
      {"unchanged", [](Bytes&) {}, kOk},
      {"empty record", [](Bytes& r) { r.clear(); }, kFail},
      {"record mode 2", [](Bytes& r) { r[0] = 2; }, kFail},
      {"share code bit above the channels", [](Bytes& r) { r[1] = 0x07; }, kFail},
      {"table code 14", [](Bytes& r) { r[3] = 0x0E; }, kFail},
      {"table sum not 4096", [](Bytes& r) { r[3] = 0x0C; }, kFail},
      {"side length beyond the record",
       [&](Bytes& r) { r[side_len_at + 1] = 0x40; }, kFail},
      {"rANS section one byte short", [](Bytes& r) { r.pop_back(); }, kFail},
      {"rANS section one byte long", [](Bytes& r) { r.push_back(0); }, kFail},
      {"initial state below 2^15",
       [&](Bytes& r) {
         // The section for two blocks ends with 128 bytes of states (2 x 16 lanes x 4 bytes) and
         // 16 bytes of stream lengths, as the streams are empty. Byte 1 covers bits 8 to 15 of the
         // first state, so 0x7F there leaves at most 0x7FFF when the upper bytes are zero.
         const size_t states = r.size() - 16 - 128;
         r[states + 1] = 0x7F;
       },
       kFail},
      {"initial state at 2^31",
       [&](Bytes& r) {
         const size_t states = r.size() - 16 - 128;
         // Clearing byte 1 and setting the top byte to 0x80 gives 0x80000000, the first value past
         // the accepted range.
         r[states + 1] = 0;
         r[states + 3] = 0x80;
       },
       kFail},
  };
  for (const Edit& e : kEdits) {
    // A new fixture for each edit keeps a failed decode from influencing the next case.
    DecodeFixture f(130, 40, 1, 8, 0);
    Bytes r = base;
    e.edit(r);
    EXPECT_EQ(f.decode(r), e.expected) << e.what;
  }
}

TEST(DecodeRecord, ContextMaskForms) {
  struct Case {
    const char* what;
    uint32_t depth;
    uint16_t mask;
    int tables;
    int expected;
  };
  // In the plain form each set bit brings one table, so 0x0021 needs two. In an 8-bit image bit 15
  // selects the per-lane form, with the share code in bits 12 and 13: 0xB000 is code 3 with one
  // table, 0x8000 is code 0 with 16. The table count has to match the mask in the accepted cases.
  constexpr Case kCases[] = {
      {"only bit 0: one table for every context", 8, 0x0001, 1, kOk},
      {"bits 0 and 5", 8, 0x0021, 2, kOk},
      {"bit 0 clear", 8, 0x0002, 1, kFail},
      {"context bit above E - 1", 8, 0x1001, 1, kFail},
      {"per-lane mode, share code 3", 8, 0xB000, 1, kOk},
      {"per-lane mode, share code 0", 8, 0x8000, 16, kOk},
      {"per-lane mode with a context bit", 8, 0xB001, 1, kFail},
      {"per-lane mode with bit E + 2", 8, 0xF000, 1, kFail},
      {"per-lane mode in a 16-bit image", 12, 0xB000, 1, kFail},
      {"16-bit context mask", 12, 0x0001, 1, kOk},
  };
  for (const Case& c : kCases) {
    DecodeFixture f(130, 40, 1, c.depth, 2);
    // The mask is stored low byte first, ahead of the tables.
    Bytes tables{static_cast<uint8_t>(c.mask), static_cast<uint8_t>(c.mask >> 8)};
    for (int i = 0; i < c.tables; ++i) test::append(tables, test::table_only_zero());
    // A gray image needs twice as many state blocks once its samples take two bytes, which depth
    // 12 does.
    const uint32_t blocks = c.depth == 8 ? 2 : 4;
    const Bytes r = test::coded_record(tables, test::side_info_bytes(f.geo, {}), {}, nullptr,
                                       test::idle_rans_section(blocks));
    EXPECT_EQ(f.decode(r), c.expected) << c.what;
  }
  DecodeFixture f(130, 40, 1, 8, 2);
  // The mode byte is followed by just one of the two mask bytes, so the record ends inside the
  // mask.
  EXPECT_EQ(f.decode(Bytes{0, 0x01}), kFail) << "record not longer than its masks";
}

Bytes gray_record_with(const DecodeFixture& f, const test::SidePlan& side) {
  const uint32_t blocks = f.geo.state_blocks;
  Bytes tables;
  // Levels 0 and 1 begin the tables with a share code byte, higher levels with a context mask.
  // Both are set here to call for exactly one table. Share code 0x03 covers a single channel, so
  // the fixture must be gray.
  if (f.geo.level <= 1) {
    tables.push_back(0x03);
  } else {
    tables.assign(context_mask_bytes(f.geo.context_count), 0);
    tables[0] = 0x01;
  }
  test::append(tables, test::table_only_zero());
  return test::coded_record(tables, test::side_info_bytes(f.geo, side), {}, nullptr,
                            test::idle_rans_section(blocks));
}

TEST(DecodeSideInfo, BlockModeValidityPerLevelAndDepth) {
  struct Case {
    uint32_t level, depth, mode;
    int expected;
  };
  // Mode 8 needs two-byte samples and level 3 or more; modes 13 and 14 need level 5. Neighbouring
  // cases change one of these conditions: mode 8 passes at level 3 with depth 12, but fails at
  // level 2 or with depth 8.
  constexpr Case kCases[] = {
      {1, 8, 0, kOk},   {1, 8, 4, kOk},    {1, 8, 5, kFail},  {1, 8, 6, kOk},
      {1, 8, 7, kOk},   {1, 8, 8, kFail},  {1, 8, 9, kFail},  {1, 8, 10, kFail},
      {1, 8, 11, kFail}, {1, 8, 12, kOk},  {1, 8, 13, kFail}, {3, 12, 8, kOk},
      {2, 12, 8, kFail}, {3, 8, 8, kFail}, {4, 8, 13, kFail}, {5, 8, 13, kOk},
      {5, 8, 14, kOk},  {5, 12, 14, kOk},  {5, 8, 15, kFail},
  };
  for (const Case& c : kCases) {
    DecodeFixture f(130, 40, 1, c.depth, c.level);
    test::SidePlan side;
    // One block of lane 1 in band 0 carries the mode under test.
    side.mode = [&](uint32_t r, uint32_t q, uint32_t, uint32_t j) {
      return (r == 0 && q == 1 && j == 1) ? c.mode : 0u;
    };
    EXPECT_EQ(f.decode(gray_record_with(f, side)), c.expected)
        << "level " << c.level << " depth " << c.depth << " mode " << c.mode;
  }
}

// The predicate the reader and the encoder's check share, over every mode
// a 4-bit mode tree can give: bit m of each mask is set where mode m is valid.
TEST(DecodeSideInfo, ValidBlockModesOfEveryLevelAndSampleWidth) {
  struct Case {
    uint32_t level, bytes_per_sample;
    uint16_t modes;
  };
  constexpr uint16_t kBase = 0x10DF;  // 0..4, 6, 7, 12
  // Rows are level, bytes per sample and mask. The last one, 0x10DF | 0x6100 = 0x71DF, allows
  // modes 0 to 4, 6 to 8 and 12 to 14.
  constexpr Case kCases[] = {
      {0, 1, 0x0041}, {0, 2, 0x0001}, {1, 1, kBase}, {1, 2, kBase},
      {2, 2, kBase},  {3, 1, kBase},  {3, 2, kBase | 0x100}, {4, 2, kBase | 0x100},
      {5, 1, kBase | 0x6000}, {5, 2, kBase | 0x6100},
  };
  for (const Case& c : kCases) {
    // Just these two fields are filled in, so a rule that came to depend on another layout field
    // would need it set here too.
    SideInfoLayout l;
    l.level = c.level;
    l.bytes_per_sample = c.bytes_per_sample;
    for (uint32_t m = 0; m < 16; ++m)
      EXPECT_EQ(block_mode_valid(l, m), ((c.modes >> m) & 1) != 0)
          << "level " << c.level << " bps " << c.bytes_per_sample << " mode " << m;
  }
}

TEST(DecodeSideInfo, WeightRanges) {
  struct Case {
    const char* what;
    uint32_t depth, level;
    uint32_t j;
    int32_t delta;
    int expected;
  };
  // The W weight is not coded but derived as 64 minus the delta at 8 bits, or 1024 minus it at 16
  // bits, and it must be in range as well. A delta of -60 gives 124 and passes; -127 gives 191 and
  // fails. At 16 bits, 2037 gives -1013.
  constexpr Case kCases[] = {
      {"8-bit weight 127", 8, 1, 1, 127, kOk},
      {"8-bit weight 128", 8, 1, 1, 128, kFail},
      {"8-bit weight -60, derived W weight 124", 8, 1, 3, -60, kOk},
      {"8-bit derived W weight 64 + 127 = 191", 8, 1, 2, -127, kFail},
      {"16-bit weight 2037, derived W weight -1013", 12, 1, 1, 2037, kOk},
      {"16-bit weight 2038", 12, 1, 1, 2038, kFail},
      {"16-bit weight 1000", 12, 1, 1, 1000, kOk},
      {"16-bit derived W weight 1024 + 1100", 12, 1, 1, -1100, kFail},
  };
  for (const Case& c : kCases) {
    DecodeFixture f(130, 40, 1, c.depth, c.level);
    test::SidePlan side;
    // A single block uses mode 12 and the others mode 0, and one delta is nonzero, so a rejection
    // can be traced to that value.
    side.mode = [](uint32_t r, uint32_t q, uint32_t, uint32_t j) {
      return (r == 0 && q == 0 && j == 0) ? 12u : 0u;
    };
    const uint32_t jj = c.j;
    const int32_t dd = c.delta;
    side.weight_delta = [=](uint32_t j) { return j == jj ? dd : 0; };
    EXPECT_EQ(f.decode(gray_record_with(f, side)), c.expected) << c.what;
  }
}

TEST(DecodeSideInfo, EightBitColourIndexAndWeights) {
  struct Case {
    uint32_t index;
    int32_t weight;
    int expected;
  };
  // Indexes 0 to 9 and weights -16 to 16 are accepted. Each failing case breaks one limit and
  // leaves the other value at 0.
  constexpr Case kCases[] = {{9, 16, kOk}, {10, 0, kFail}, {0, -16, kOk}, {0, 17, kFail}};
  for (const Case& c : kCases) {
    DecodeFixture f(130, 40, 3, 8, 1);
    test::SidePlan side;
    side.colour_index = c.index;
    side.colour_weight = c.weight;
    // 0x3F holds three 2-bit share codes of 3, one per channel, so three tables follow.
    Bytes tables{0x3F};
    for (int i = 0; i < 3; ++i) test::append(tables, test::table_only_zero());
    const Bytes r = test::coded_record(tables, test::side_info_bytes(f.geo, side), {}, nullptr,
                                       test::idle_rans_section(3));
    EXPECT_EQ(f.decode(r), c.expected) << c.index << " " << c.weight;
  }
}

// 16-bit RGB: one plain colour byte at level 0, 16 + 192 at level 1 (H = 128).
TEST(DecodeRecord, SixteenBitColourBytes) {
  struct Case {
    const char* what;
    uint32_t level;
    size_t at;
    uint8_t value;
    int drop;
    int expected;
  };
  constexpr Case kCases[] = {
      {"level 0 index 9", 0, 0, 9, 0, kOk},
      {"level 0 index 10", 0, 0, 10, 0, kFail},
      {"level 1 valid", 1, 0, 0, 0, kOk},
      {"level 1 lane 15 index 10", 1, 15, 10, 0, kFail},
      {"level 1 weight 16", 1, 16, 16, 0, kOk},
      {"level 1 weight -16", 1, 207, 0xF0, 0, kOk},
      {"level 1 weight 17", 1, 100, 17, 0, kFail},
      {"level 1 weight -17", 1, 207, 0xEF, 0, kFail},
      {"level 1 one colour byte short", 1, 0, 0, 1, kFail},
  };
  for (const Case& c : kCases) {
    DecodeFixture f(130, 40, 3, 16, c.level);
    // At level 1 the first 16 bytes are one index per lane and the other 192 are signed weights,
    // so offset 207 is the last weight. 0xF0 reads as -16 and 0xEF as -17.
    Bytes colour(c.level == 0 ? 1 : 16 + 2 * 6 * 16, 0);
    colour[c.at] = c.value;
    // When a byte is dropped, the rANS section is left out as well. Otherwise its first byte would
    // be read as the missing colour byte and the record would fail for another reason.
    colour.resize(colour.size() - c.drop);
    Bytes tables{0x3F};
    for (int i = 0; i < 3; ++i) test::append(tables, test::table_only_zero());
    Bytes r = test::coded_record(tables, test::side_info_bytes(f.geo, {}), colour, nullptr,
                                 c.drop ? Bytes{} : test::idle_rans_section(6));
    EXPECT_EQ(f.decode(r), c.expected) << c.what;
  }
}

TEST(DecodeRecord, SixteenBitTokensAbove239AreRejected) {
  DecodeFixture f(130, 40, 1, 12, 0);
  for (const Bytes& table : {test::table_only_zero(), test::table_only_240()}) {
    Bytes tables{0x03};
    test::append(tables, table);
    const Bytes r = test::coded_record(tables, test::side_info_bytes(f.geo, {}), {}, nullptr,
                                       test::idle_rans_section(4));
    // The table's length tells the two cases apart: table_only_zero is 3 bytes long. This holds as
    // long as table_only_240 has a different length.
    EXPECT_EQ(f.decode(r), table.size() == 3 ? kOk : kFail);
  }
}

TEST(DecodeRecord, ZeroBlocksAndOutsideLanesTakeNoWords) {
  // Two symbols at 2048 renormalise a lane at every step; with empty streams
  // only silent pixels can decode. Every block a zero block: decodes.
  // One block coded: its lane needs words and the record is rejected.
  for (bool one_coded : {false, true}) {
    DecodeFixture f(130, 40, 1, 8, 0);
    test::SidePlan side;
    // Returning 1 marks a zero block. With one_coded set, the first block of lane 0 is the sole
    // exception.
    side.zero = [&](uint32_t r, uint32_t q, uint32_t, uint32_t j) {
      return (one_coded && r == 0 && q == 0 && j == 0) ? 0u : 1u;
    };
    Bytes tables{0x03};
    // With frequency 2048 a step roughly halves the state: 32768 becomes 8 x 2048 plus at most
    // 2047, no more than 18431. That is below 2^15, so the lane must take a word, and its stream
    // has none.
    test::append(tables, test::table_two_halves());
    const Bytes r = test::coded_record(tables, test::side_info_bytes(f.geo, side), {}, nullptr,
                                       test::idle_rans_section(2));
    EXPECT_EQ(f.decode(r), one_coded ? kFail : kOk);
  }
}

// A 150 x 70 group of one strip codes 128 rows; its last stream is cut
// short. Rows 70 and below are never decoded, so a cut that only they would
// notice leaves the image whole; a deeper cut is rejected at the row that
// overruns, with the rows before it already in the ring.
TEST(DecodeRecord, StreamCutShortIsRejectedUnlessOnlyRowsBelowTheImageNeedIt) {
  const std::string dir = std::string(KV_SOURCE_DIR) + "/tests/fixtures/vectors/decode/";
  const Bytes file = test::read_file(dir + "l0c1d8.kivor");
  test::PnmImage img;
  ASSERT_TRUE(test::parse_pnm(test::read_file(dir + "l0c1d8.pnm"), &img));
  // The file keeps the record length in bytes 32 to 35, and the record itself follows at 36.
  const uint32_t len = load_u32le(file.data() + 32);
  const Bytes whole(file.begin() + 36, file.begin() + 36 + len);
  DecodeFixture f(150, 70, 1, 8, 0);
  ASSERT_EQ(f.decode(whole), kOk);
  // Streams are the record's tail; find the section start: the lengths sum
  // to what follows them.
  const uint32_t blocks = 2;
  // For two blocks the section is 128 bytes of states, four 32-bit lengths and then the streams in
  // 2-byte words. The loop bound keeps the length reads inside the record, and the 64-bit total
  // cannot overflow. A real match is at least 129, so 0 can stand for not found.
  size_t lengths_at = 0;
  for (size_t start = 1; start + 72 * blocks <= whole.size(); ++start) {
    const size_t at = start + 64 * blocks;
    uint64_t total = 0;
    for (uint32_t k = 0; k < 2 * blocks; ++k) total += load_u32le(whole.data() + at + 4 * k);
    if (at + 8 * blocks + 2 * total == whole.size()) {
      lengths_at = at;
      break;
    }
  }
  ASSERT_NE(lengths_at, 0u);
  const uint32_t last = load_u32le(whole.data() + lengths_at + 4 * 3);
  // Ensures that both cuts below are real and differ: for a length of 9 they keep 8 and 2 words.
  ASSERT_GT(last, 8u);
  struct Case {
    const char* name;
    uint32_t keep;  // words left in the last stream
    int result;
    uint32_t rows_intact;
  };
  for (const Case& c : {Case{"one word short", last - 1, kOk, 70},
                        Case{"three quarters short", last / 4, kFail, 1}}) {
    SCOPED_TRACE(c.name);
    Bytes rec = whole;
    // The length is lowered together with the bytes removed, so the lengths still add up to the
    // tail. The decoder then meets the cut while decoding rows, not in a check of the section's
    // size. This works because the last stream ends the record.
    store_u32le(rec.data() + lengths_at + 4 * 3, c.keep);
    rec.resize(rec.size() - 2 * (last - c.keep));
    DecodeFixture g(150, 70, 1, 8, 0);
    EXPECT_EQ(g.decode(rec), c.result);
    // Rows are compared after a failed decode too; the deeper cut must still leave row 0 correct.
    for (uint32_t y = 0; y < c.rows_intact; ++y)
      for (uint32_t x = 0; x < 150; ++x) ASSERT_EQ(g.sample(x, y, 0), img.samples[150 * y + x]);
  }
}

TEST(DecodeRecord, StoredRecordsOfPartialTiles) {
  // 130 x 3 RGB 16-bit: tile 0 is 128 wide, tile 1 two pixels wide.
  DecodeFixture f(130, 3, 3, 16, 1);
  // A stored record is the byte 1 followed by whole tiles in turn, not image rows. Inside a tile
  // the samples run by row, pixel and channel, low byte first.
  Bytes rec{1};
  for (uint32_t t = 0; t < 2; ++t)
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = (t ? 128 : 0); x < (t ? 130 : 128); ++x)
        for (uint32_t c = 0; c < 3; ++c) {
          // Values reach 2929, so both bytes matter and swapped bytes would show.
          const uint32_t v = (x * 7 + y * 1000 + c * 13) & 0xFFFF;
          rec.push_back(static_cast<uint8_t>(v));
          rec.push_back(static_cast<uint8_t>(v >> 8));
        }
  ASSERT_EQ(f.decode(rec), kOk);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 130; ++x)
      for (uint32_t c = 0; c < 3; ++c)
        ASSERT_EQ(f.sample(x, y, c), (x * 7 + y * 1000 + c * 13) & 0xFFFF);
  Bytes shorter = rec;
  shorter.pop_back();
  EXPECT_EQ(f.decode(shorter), kFail);
  Bytes longer = rec;
  longer.push_back(0);
  EXPECT_EQ(f.decode(longer), kFail);
  // The last group of an image holds only its own tiles: 17 tiles, group 1 has one.
  DecodeFixture g(17 * 128 - 5, 2, 1, 8, 0);
  Bytes last{1};
  for (uint32_t i = 0; i < 123 * 2; ++i) last.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(g.decode(last, 1), kOk);
  EXPECT_EQ(g.sample(16 * 128 + 122, 1, 0), 245u);
  last.push_back(0);
  EXPECT_EQ(g.decode(last, 1), kFail);
}

// PaletteSection built with the range encoder in the decoder's syntax.
struct PaletteWriter {
  // The models adapt while coding, so they must start with the same values as the decoder's and be
  // used in the same order, or the two drift apart.
  BitModel flag = 1024, reuse = 1024, size_tree[64], entries[3][256], first[6], second[6],
           ranks[6][64];
  // The encoder writes through a pointer into this buffer, so it must not be resized before
  // finish(), which cuts it to the written length.
  Bytes buf = Bytes(1 << 16);
  RangeEncoder e;
  PaletteWriter() {
    reset_bit_models(size_tree, 64);
    reset_bit_models(&entries[0][0], 768);
    reset_bit_models(first, 6);
    reset_bit_models(second, 6);
    reset_bit_models(&ranks[0][0], 384);
    e.start(buf.data(), buf.size());
  }
  void rank(uint32_t ctx, uint32_t r) {
    // The same binarisation as in the decoder: rank 0 is one bit, rank 1 is the bits 1 and 0, and
    // rank 2 is two 1 bits followed by tree code 0.
    e.encode_bit(&first[ctx], r > 0);
    if (r == 0) return;
    e.encode_bit(&second[ctx], r > 1);
    if (r > 1) e.encode_tree(ranks[ctx], 6, r - 2);
  }
  Bytes finish() {
    buf.resize(e.finish());
    return buf;
  }
};

TEST(DecodePalette, SectionRules) {
  uint8_t samples[3 * 16 * 128 * 128];
  PaletteBlocks p;
  p.samples = samples;
  p.strip_height = 128;
  {
    // Size code 62 (64 colours) is valid, 63 is not.
    for (uint32_t code : {62u, 63u}) {
      // Nothing is encoded after the size code, so the accepted case also needs the decoder to
      // carry on past the last written symbol without failing.
      PaletteWriter w;
      w.e.encode_bit(&w.flag, 1);
      w.e.encode_tree(w.size_tree, 6, code);
      const Bytes b = w.finish();
      EXPECT_EQ(decode_palette_section(b.data(), b.size(), &p), code == 62 ? kOk : kFail);
    }
  }
  {
    // n = 2: the first pixel's candidates are 0, 1; rank 2 is beyond them.
    for (uint32_t r : {1u, 2u}) {
      PaletteWriter w;
      w.e.encode_bit(&w.flag, 1);
      w.e.encode_tree(w.size_tree, 6, 0);
      // The tree number cycles 0, 1, 2 over the values, which forms the colours (10, 20, 30) and
      // (40, 50, 60).
      for (uint32_t v : {10u, 20u, 30u, 40u, 50u, 60u}) w.e.encode_tree(w.entries[(v / 10 - 1) % 3], 8, v);
      // Context 3 is the one for a pixel with no neighbours. Nothing is written after this rank.
      w.rank(3, r);
      const Bytes b = w.finish();
      const int expected = r == 1 ? kOk : kFail;
      ASSERT_EQ(decode_palette_section(b.data(), b.size(), &p), expected);
      if (expected == kOk) {
        // Block 0 of lane 0: first pixel index 1 (40, 50, 60); the others copy it.
        EXPECT_TRUE(p.flag[0][0][0]);
        EXPECT_EQ(palette_sample(p, 0, 0, 0)[0], 40);
        // Row 31, column 31 is the far corner of the block, so the copied index has to reach that
        // far; plane 2 holds the third byte of the colour.
        EXPECT_EQ(palette_sample(p, 2, 0, 31)[31], 60);
        EXPECT_FALSE(p.flag[0][0][1]);
      }
    }
  }
}

}  // namespace
}  // namespace kivor
