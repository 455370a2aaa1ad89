// Frequency table planning: share codes, context merging with its tie rule,
// per-tile mode, and the TableSection bytes each choice writes.
#include "encoder/table_planning.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bitstream/rans.h"
#include "encoder/enc_rans.h"
#include "encoder_test_util.h"

namespace kivor {
namespace {

struct Planner {
  uint32_t ch;
  uint32_t level;
  uint32_t E;
  std::vector<uint32_t> counts;
  std::vector<int32_t> max_symbol;
  std::vector<uint32_t> tile_counts;
  std::vector<uint8_t> symbols;
  std::vector<uint16_t> zero;
  std::vector<CandidateTable> candidates;
  std::vector<uint32_t> lane_tables, context_tables;
  std::vector<uint8_t> out;
  TablePlan plan;
  GroupEdges edges;

  Planner(uint32_t channels, uint32_t lvl, uint32_t contexts = 12)
      : ch(channels), level(lvl), E(contexts) {
    const uint32_t tables = ch * (E > 16 ? E : 16);
    counts.assign(tables * 256, 0);
    max_symbol.assign(tables, -1);
    tile_counts.assign(16 * ch * 256, 0);
    symbols.assign(static_cast<size_t>(ch) << 19, 0);
    zero.assign(8 * 4 * 4, 0);
    candidates.resize(ch * kCandidateSlots);
    lane_tables.assign(16 * ch * 256, 0);
    context_tables.assign(ch * E * 256, 0);
    edges.last_column_width = 128;
    edges.last_strip_height = 256;
    edges.existing_mask = 0xFFFF;
  }
  void add(uint32_t table, uint32_t symbol, uint32_t n) {
    counts[table * 256 + symbol] += n;
    if (static_cast<int32_t>(symbol) > max_symbol[table]) max_symbol[table] = symbol;
  }
  int run() {
    test::init_coders();
    TablePlanInputs in;
    in.channels = ch;
    in.bytes_per_sample = 1;
    in.level = level;
    in.context_count = E;
    in.rows = level >= 3 ? 256 : 128;
    in.edges = edges;
    in.symbol_counts = counts.data();
    in.max_symbol = max_symbol.data();
    in.tile_counts = level >= 3 ? tile_counts.data() : nullptr;
    in.symbols = symbols.data();
    in.zero_masks = zero.data();
    TablePlanScratch sc{candidates.data(), lane_tables.data(), context_tables.data()};
    out.assign(1 << 16, 0);
    uint64_t pos = 0;
    const int r = plan_and_write_tables(in, sc, out.data(), out.size(), &pos, &plan);
    out.resize(pos);
    return r;
  }
  uint32_t freq(const std::vector<uint32_t>& t, uint32_t index, uint32_t s) const {
    return t[index * 256 + s] & 0xFFFF;
  }
};

// Reads the tables after `skip` bytes and returns how many there are.
uint32_t count_tables(const std::vector<uint8_t>& bytes, size_t skip) {
  ByteCursor in{bytes.data() + skip, bytes.data() + bytes.size()};
  uint32_t n = 0;
  uint16_t f[256];
  while (in.cur != in.end) {
    if (read_frequency_table(in, f) != kOk) return 9999;
    ++n;
  }
  return n;
}

TEST(SharePlanning, IdenticalLanesShareOneTable) {
  Planner p(2, 1);
  for (uint32_t j = 0; j < 16; ++j)
    for (uint32_t c = 0; c < 2; ++c) {
      p.add(j * 2 + c, 0, 500);
      p.add(j * 2 + c, 1, 300);
      p.add(j * 2 + c, 2, 100);
    }
  ASSERT_EQ(p.run(), kOk);
  EXPECT_EQ(p.out[0], 0x0F);  // code 3 for both channels
  EXPECT_EQ(count_tables(p.out, 1), 2u);
  for (uint32_t n = 0; n < 32; ++n)
    EXPECT_EQ(p.freq(p.lane_tables, n, 0), p.freq(p.lane_tables, 0, 0));
}

TEST(SharePlanning, DistinctLanesKeepTheirOwnTables) {
  Planner p(1, 1);
  for (uint32_t j = 0; j < 16; ++j) p.add(j, j, 1000);
  ASSERT_EQ(p.run(), kOk);
  EXPECT_EQ(p.out[0], 0x00);
  EXPECT_EQ(count_tables(p.out, 1), 16u);
  for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(p.freq(p.lane_tables, j, j), 4096u);
}

// The residual coder finds lane j, channel c's table at lane_table_index(j,
// c): the planner must build it there, with channels interleaved in the
// counts.
TEST(SharePlanning, LaneTablesOfEachChannelWhereTheCoderLooks) {
  Planner p(3, 1);
  for (uint32_t j = 0; j < 16; ++j)
    for (uint32_t c = 0; c < 3; ++c) p.add(j * 3 + c, 16 * c + j, 1000);
  ASSERT_EQ(p.run(), kOk);
  for (uint32_t j = 0; j < 16; ++j)
    for (uint32_t c = 0; c < 3; ++c)
      EXPECT_EQ(p.freq(p.lane_tables, lane_table_index(j, c), 16 * c + j), 4096u)
          << "lane " << j << " channel " << c;
}

// Lanes 0..7 hold n of symbol 0, lanes 8..15 n of symbol 2. Four tables of
// four lanes cost 24 + 24 + 32 + 32 bits; one table of all lanes a 6-byte
// table and one bit per sample, 48 + 16n. At n = 4 both cost 112 and the
// smaller lane group wins.
TEST(SharePlanning, SharingOnlyWhenStrictlyCheaper) {
  struct Row {
    uint32_t n, code;
  };
  for (const Row& r : {Row{3, 3}, Row{4, 2}, Row{5, 2}}) {
    Planner p(1, 1);
    for (uint32_t j = 0; j < 16; ++j) p.add(j, j < 8 ? 0 : 2, r.n);
    ASSERT_EQ(p.run(), kOk);
    EXPECT_EQ(p.out[0], r.code) << "n=" << r.n;
    EXPECT_EQ(count_tables(p.out, 1), r.code == 3 ? 1u : 4u);
  }
}

TEST(SharePlanning, LevelZeroFillsGapsUpToMaxSymbolAndMultipliesCounts) {
  Planner p(1, 0);
  p.add(0, 0, 50);
  p.max_symbol[0] = 5;  // symbols 1..5 occur only in uncounted columns
  ASSERT_EQ(p.run(), kOk);
  for (uint32_t s = 0; s <= 5; ++s) EXPECT_GE(p.freq(p.lane_tables, 0, s), 1u) << s;
  EXPECT_EQ(p.counts[0], 200u);  // sampled one column in four
}

TEST(SharePlanning, AbsentLanesGetTheCertainTable) {
  Planner p(1, 1);
  for (uint32_t j = 0; j < 8; ++j) p.add(j, j, 1000);  // lanes 8..15 absent
  ASSERT_EQ(p.run(), kOk);
  EXPECT_EQ(p.out[0], 0x00);
  // The last table (lane 15) is symbol 0 at 4096.
  const std::vector<uint8_t> tail(p.out.end() - 3, p.out.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x00, 0x0D, 0x00}));
}

TEST(ContextPlanning, EmptyChannelWritesOneCertainTable) {
  Planner p(1, 2);
  ASSERT_EQ(p.run(), kOk);
  EXPECT_EQ(p.out, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0x0D, 0x00}));
}

// Context 0 holds n of symbol 0, context 1 n of symbol 1. Apart: 24 + 32
// bits; merged: a 5-byte table and one bit per sample, 40 + 2n. At n = 8
// both cost 56 and the context keeps its own table.
TEST(ContextPlanning, MergingOnlyWhenStrictlyCheaper) {
  struct Row {
    uint32_t n;
    uint64_t mask;
  };
  for (const Row& r : {Row{7, 0x1}, Row{8, 0x3}, Row{9, 0x3}}) {
    Planner p(1, 2);
    p.add(0, 0, r.n);
    p.add(1, 1, r.n);
    ASSERT_EQ(p.run(), kOk);
    EXPECT_EQ(p.plan.context_mask[0], r.mask) << "n=" << r.n;
    EXPECT_EQ(count_tables(p.out, 2), r.mask == 1 ? 1u : 2u);
    // Every context has an entry table; context 5 falls back to the last run.
    EXPECT_EQ(p.freq(p.context_tables, 5, 1), p.freq(p.context_tables, 1, 1));
  }
}

TEST(ContextPlanning, EmptyFirstContextJoinsTheNextRun) {
  Planner p(1, 2);
  p.add(2, 4, 100);
  p.add(2, 5, 100);
  ASSERT_EQ(p.run(), kOk);
  EXPECT_EQ(p.plan.context_mask[0], 0x1u);
  EXPECT_EQ(p.freq(p.context_tables, 0, 4), 2048u);
}

TEST(ContextPlanning, PerTileModeWhenLanesDifferAndContextsMixThem) {
  Planner p(1, 3);
  for (uint32_t j = 0; j < 16; ++j) {
    p.add(0, j, 8192);
    p.tile_counts[j * 256 + j] = 2048;
    for (uint32_t y = 0; y < 256; ++y)
      std::memset(&p.symbols[(static_cast<size_t>(y) * 16 + j) * 128], static_cast<int>(j), 128);
  }
  ASSERT_EQ(p.run(), kOk);
  EXPECT_TRUE(p.plan.per_tile[0]);
  EXPECT_EQ(p.out[0], 0x00);
  EXPECT_EQ(p.out[1], 0x80);  // bit E + 3, share code 0
  EXPECT_EQ(count_tables(p.out, 2), 16u);
  for (uint32_t j = 0; j < 16; ++j) EXPECT_EQ(p.freq(p.lane_tables, j, j), 4096u);
}

TEST(ContextPlanning, PerTileMaskOfThirtySixContexts) {
  Planner p(1, 5, 36);
  for (uint32_t j = 0; j < 16; ++j) {
    p.add(0, j, 8192);
    p.tile_counts[j * 256 + j] = 2048;
  }
  ASSERT_EQ(p.run(), kOk);
  ASSERT_TRUE(p.plan.per_tile[0]);
  const std::vector<uint8_t> mask(p.out.begin(), p.out.begin() + 5);
  EXPECT_EQ(mask, (std::vector<uint8_t>{0, 0, 0, 0, 0x80}));
}

// Context cost 8 x 5 + 16000 bits; the 16-lane per-tile table of the
// TileCounts (weight 4) costs exactly the same, so context mode stays.
TEST(ContextPlanning, PerTileTieKeepsContextMode) {
  Planner p(1, 4);
  p.add(0, 0, 8000);
  p.add(0, 1, 8000);
  for (uint32_t j = 0; j < 16; ++j) {
    p.tile_counts[j * 256 + 0] = 125;
    p.tile_counts[j * 256 + 1] = 125;
  }
  ASSERT_EQ(p.run(), kOk);
  EXPECT_FALSE(p.plan.per_tile[0]);
  EXPECT_EQ(p.plan.context_mask[0], 0x1u);
}

}  // namespace
}  // namespace kivor
