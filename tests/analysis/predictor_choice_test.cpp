// The block decision rules: candidate order, strictness and the 105 % rules.
#include <gtest/gtest.h>

#include "analysis/predictor_choice.h"

namespace kivor {
namespace {

// Each mode starts at 1000 in both measures, so a case names just the modes that stand out. The
// two lists are independent: a mode given in `bits` keeps an l1 of 1000 unless `l1` names it too.
// Least squares and mode 7 keep their `BlockCosts` defaults until a test sets them.
BlockCosts costs(std::initializer_list<std::pair<int, int64_t>> bits,
                 std::initializer_list<std::pair<int, int64_t>> l1 = {}) {
  BlockCosts b;
  for (int m = 0; m < 9; ++m) b.bits[m] = b.l1[m] = 1000;
  for (auto [m, v] : bits) b.bits[m] = v;
  for (auto [m, v] : l1) b.l1[m] = v;
  return b;
}

struct Case {
  const char* what;
  BlockCosts b;
  uint32_t expected;
};

TEST(PredictorChoice, ByBits) {
  BlockCosts tie = costs({});
  BlockCosts ls = costs({{2, 500}});
  ls.ls_bits = 500;
  BlockCosts ls_better = costs({{2, 500}});
  ls_better.ls_bits = 499;
  // Mode 7 is compared strictly with mode 6: at 300 against 300 mode 6 stays, at 299 mode 7 wins.
  BlockCosts seven = costs({{6, 300}, {7, 300}});
  seven.offer7 = true;
  BlockCosts seven_wins = costs({{6, 300}, {7, 299}});
  seven_wins.offer7 = true;
  // `offer7` is left unset here, so a cost of 1 bit for mode 7 must be ignored and the tie at 1000
  // goes to mode 0.
  BlockCosts seven_not_offered = costs({{7, 1}});
  const Case cases[] = {
      {"all equal: MED", tie, 0},
      {"N cheapest", costs({{2, 10}}), 2},
      {"W and NE equal: W", costs({{1, 5}, {4, 5}}), 1},
      {"no prediction strictly cheaper", costs({{3, 50}, {6, 49}}), 6},
      {"no prediction equal: fixed mode", costs({{3, 50}, {6, 50}}), 3},
      {"least squares equal: fixed mode", ls, 2},
      {"least squares strictly cheaper", ls_better, kChooseLeastSquares},
      {"mode 7 equal to mode 6: 6", seven, 6},
      {"mode 7 strictly cheaper", seven_wins, 7},
      {"mode 7 not offered", seven_not_offered, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_by_bits(c.b), c.expected) << c.what;
}

TEST(PredictorChoice, EightBitLeastSquaresWithinFivePercent) {
  // Best fixed l1 is mode 1 (l1 100, bits 1000).
  auto with_ls = [](int64_t ls_l1, int64_t ls_bits) {
    // Mode 6 costs 5000 bits so that it cannot interfere until a case lowers it. With 1000 bits
    // for mode 1 the 105 % bound is 1050: least squares may cost 1050 but not 1051, and its l1
    // must also be strictly below 100, however few bits it needs.
    BlockCosts b = costs({{1, 1000}, {0, 2000}, {2, 2000}, {3, 2000}, {4, 2000}, {6, 5000}},
                         {{1, 100}, {0, 200}, {2, 200}, {3, 200}, {4, 200}});
    b.ls_l1 = ls_l1;
    b.ls_bits = ls_bits;
    return b;
  };
  const Case cases[] = {
      {"no least squares: best l1 mode", with_ls(kNoLeastSquares, kNoLeastSquares), 1},
      {"better l1, exactly 105 % bits", with_ls(99, 1050), kChooseLeastSquares},
      {"better l1 by a hair, over 105 % bits", with_ls(99, 1051), 1},
      {"equal l1", with_ls(100, 10), 1},
      {"ties in l1 keep the lower mode",
       costs({{0, 900}, {1, 10}}, {{0, 50}, {1, 50}, {2, 60}, {3, 60}, {4, 60}}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_8bit(c.b), c.expected) << c.what;
  // No prediction beats least squares only when strictly cheaper.
  BlockCosts b = with_ls(99, 1040);
  // Mode 6 is measured against the bits of the choice made so far, not against the best fixed
  // mode: 1039 wins over least squares at 1040 although mode 1 costs just 1000.
  b.bits[6] = 1040;
  EXPECT_EQ(choose_8bit(b), kChooseLeastSquares);
  b.bits[6] = 1039;
  EXPECT_EQ(choose_8bit(b), 6u);
}

TEST(PredictorChoice, SixteenBitCandidatesAAndB) {
  // A = mode 8 by l1 (bits 1050); B = mode 2 by bits (1000).
  auto base = [](int64_t a_bits) {
    BlockCosts b = costs({{8, a_bits}, {2, 1000}, {6, 9000}, {0, 2000}, {1, 2000}, {3, 2000}, {4, 2000}},
                         {{8, 10}, {2, 500}, {0, 900}, {1, 900}, {3, 900}, {4, 900}});
    return b;
  };
  BlockCosts seven = base(1050);
  seven.offer7 = true;
  seven.bits[7] = 900;
  // Lowering mode 6 to 900 makes it the cheapest by bits. A at 1050 then exceeds 105 % of 900,
  // which is 945, so mode 6 is chosen, and mode 7 at 900 is not strictly below it.
  BlockCosts seven_not_below_six = seven;
  seven_not_below_six.bits[6] = 900;
  const Case cases[] = {
      {"A at exactly 105 % of B keeps A", base(1050), 8},
      {"A above 105 % gives B", base(1051), 2},
      {"mode 7 below the choice and below mode 6", seven, 7},
      {"mode 7 not below mode 6 (which wins A and B)", seven_not_below_six, 6},
      {"all equal: MED", costs({}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_16bit(c.b), c.expected) << c.what;
}

// The share is inclusive at 40 %, and 2 of 5 shows that it holds for small totals as well.
TEST(PredictorChoice, RepetitiveFromFortyPercent) {
  EXPECT_TRUE(is_repetitive(40, 100));
  EXPECT_FALSE(is_repetitive(39, 100));
  EXPECT_TRUE(is_repetitive(2, 5));
}

}  // namespace
}  // namespace kivor

#include "analysis/fixed_predictors.h"
#include "analysis_harness.h"

namespace kivor {
namespace {

// The closed forms the costing uses against the shared prediction of an
// inner pixel, on random neighbourhoods and on the corners of the range.
TEST(FixedPredictions, EqualTheSharedPredictor) {
  for (uint32_t depth : {8u, 9u, 12u, 16u}) {
    const uint32_t mask = (1u << depth) - 1, half = 1u << (depth - 1);
    for (uint32_t i = 0; i < 20000; ++i) {
      uint32_t nb[4];
      // The first 16 rounds cover each combination of zero and maximum: bit k of `i` selects the
      // value of neighbour k. Round 5, binary 0101, sets W and NW to the maximum and leaves N and
      // NE at 0.
      for (uint32_t k = 0; k < 4; ++k)
        nb[k] = i < 16 ? (((i >> k) & 1) ? mask : 0) : test::noise(i, k, depth) & mask;
      // Row 1 holds NW, N, NE at columns 0, 1, 2; row 0 holds W at column 0.
      uint8_t r8[2][8] = {};
      uint16_t r16[2][8] = {};
      // `nb` is ordered W, N, NW, NE, while the rows are ordered by column. Column 0 sits at index
      // 3, which leaves room to the left of the pixel, so N goes to index 4 and NW to index 3.
      r8[0][3] = static_cast<uint8_t>(nb[0]);
      r8[1][3] = static_cast<uint8_t>(nb[2]);
      r8[1][4] = static_cast<uint8_t>(nb[1]);
      r8[1][5] = static_cast<uint8_t>(nb[3]);
      r16[0][3] = static_cast<uint16_t>(nb[0]);
      r16[1][3] = static_cast<uint16_t>(nb[2]);
      r16[1][4] = static_cast<uint16_t>(nb[1]);
      r16[1][5] = static_cast<uint16_t>(nb[3]);
      uint32_t p[9];
      fixed_predictions(nb[0], nb[1], nb[2], nb[3], mask, p);
      for (uint32_t m : {0u, 1u, 2u, 3u, 4u, 8u}) {
        BlockPredictor bp;
        bp.mode = m;
        int32_t s;
        uint32_t want;
        // Depth 8 goes through the 8-bit predictor, where mode 8 is left out of the comparison;
        // the wider depths share the 16-bit one, which also needs the middle value `half`.
        if (depth == 8) {
          if (m == 8) continue;
          PlaneRows<uint8_t> r{{r8[0] + 3, r8[1] + 3, r8[1] + 3, r8[1] + 3}, {}};
          want = predict_u8(bp, r, 1, 1, &s);
        } else {
          PlaneRows<uint16_t> r{{r16[0] + 3, r16[1] + 3, r16[1] + 3, r16[1] + 3}, {}};
          want = predict_u16(bp, r, 1, 1, half, &s);
        }
        ASSERT_EQ(p[m], want) << "depth " << depth << " mode " << m << " W " << nb[0] << " N "
                              << nb[1] << " NW " << nb[2] << " NE " << nb[3];
      }
    }
  }
}

}  // namespace
}  // namespace kivor
