// AVX2 kernels of the analysis against their scalar definitions.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "analysis/fixed_predictors.h"
#include "analysis/kernels.h"
#include "bitstream/predict.h"
#include "analysis_harness.h"

namespace kivor {
namespace {

// Exact equality of all the sums, with no tolerance: the kernels work in integers, so one residual
// that wraps or costs differently has to show.
bool same(const FixedCosts32& a, const FixedCosts32& b) {
  for (int m = 0; m < 5; ++m)
    if (a.bits[m] != b.bits[m] || a.l1[m] != b.l1[m]) return false;
  return a.bits6 == b.bits6 && a.sum == b.sum;
}

TEST(AnalysisKernels, FixedCostsAvx2MatchesScalar) {
  // Running an AVX2 instruction on a processor without it would kill the whole test program, so
  // each kernel test checks the level before its first call.
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  // The 32 columns start at index 4, which leaves 4 bytes on both sides for the left, upper-left
  // and upper-right neighbours.
  std::vector<uint8_t> row(40), up(40);
  for (uint32_t i = 0; i < 30000; ++i) {
    // Noise, narrow noise, and the extremes 0 / 255 that wrap residuals.
    for (uint32_t k = 0; k < 40; ++k) {
      const uint32_t h = test::noise(k, i, 0), g = test::noise(k, i, 1);
      switch (i % 3) {
        case 0: row[k] = uint8_t(h), up[k] = uint8_t(g); break;
        case 1: row[k] = uint8_t(120 + h % 9), up[k] = uint8_t(120 + g % 9); break;
        default: row[k] = (h & 1) ? 255 : 0, up[k] = (g & 1) ? 255 : 0; break;
      }
    }
    // c6 alternates with i while the kind of data repeats every 3, so within 6 iterations each
    // kind meets both values.
    const uint8_t c6 = (i & 1) ? 128 : 0;
    // The sums add to what the accumulator holds.
    FixedCosts32 a = {{i, 1, 2, 3, 4}, {5, 6, 7, 8, i}, 9, uint64_t{1} << 40}, b = a;
    fixed_costs32_u8_scalar(row.data() + 4, up.data() + 4, c6, &a);
    fixed_costs32_u8_avx2(row.data() + 4, up.data() + 4, c6, &b);
    ASSERT_TRUE(same(a, b)) << "case " << i;
  }
}

// Several rows per call, with the MED-or-flat pair: every row count up to a
// band's 32 (past the 31 rows whose byte sums fit), each spacing, rows of
// alternating 0 / 255 whose residuals all cost 8 bits, and column 0 as an
// inner pixel or predicted from above, which must change exactly its own
// contributions.
TEST(AnalysisKernels, FixedCostsOfRowsAvx2MatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  // A row holds 4 bytes of left margin, the 32 columns and 12 more bytes, so the neighbours of
  // column 0 and column 31 lie in the same row.
  constexpr ptrdiff_t kRowStride = 48;
  // The farthest row read is 1 + 31 * 4 = 125, with 32 rows at spacing 4, and row 0 serves as the
  // row above the first.
  std::vector<uint8_t> plane(kRowStride * 130);
  for (uint32_t rep = 0; rep < 8; ++rep) {
    for (size_t i = 0; i < plane.size(); ++i) {
      const uint32_t h = test::noise(static_cast<uint32_t>(i), rep, 2);
      // The stride is even, so i alone would give vertical stripes; adding the row number flips
      // each row and makes a checkerboard, where left and upper neighbours are the opposite
      // extreme.
      plane[i] = rep % 2 == 0 ? uint8_t(h) : (((i + i / kRowStride) & 1) ? 255 : 0);
    }
    for (bool from_above : {false, true})
      for (uint32_t every : {1u, 2u, 4u})
        for (uint32_t rows = 1; rows <= 32; ++rows) {
          const uint8_t* first = plane.data() + kRowStride + 4;
          // The product is cut to a byte: rep 1 gives 37 and rep 7 gives 259, which becomes 3.
          const uint8_t c6 = static_cast<uint8_t>(rep * 37);
          const auto where = [&] {
            return testing::Message() << "rep " << rep << " every " << every << " rows " << rows
                                      << " from above " << from_above;
          };
          // Distinct nonzero starts show a kernel that overwrites a sum, or adds to the wrong one,
          // where zeros could hide it.
          FixedCosts32 a = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 11, 12}, b = a;
          fixed_costs_rows32_u8_scalar(first, kRowStride, rows, every, c6, from_above, &a);
          fixed_costs_rows32_u8_avx2(first, kRowStride, rows, every, c6, from_above, &b);
          ASSERT_TRUE(same(a, b)) << where();
          // The MED-or-flat sums are those two of the full costs, in both kernels.
          uint64_t fs[2] = {1, 11}, fa[2] = {1, 11};
          med_flat_bits32_u8_scalar(first, kRowStride, rows, every, c6, from_above, fs);
          med_flat_bits32_u8_avx2(first, kRowStride, rows, every, c6, from_above, fa);
          // fs and fa started from 1 and 11, the starting values of bits[0] and bits6 in a, so the
          // totals can be compared directly.
          ASSERT_EQ(fs[0], a.bits[0]) << where();
          ASSERT_EQ(fs[1], a.bits6) << where();
          ASSERT_EQ(fa[0], a.bits[0]) << where();
          ASSERT_EQ(fa[1], a.bits6) << where();
          if (!from_above) continue;
          // From above differs from the inner sums by column 0's residuals alone.
          FixedCosts32 inner = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, 11, 12};
          // Start from the sums with column 0 as an inner pixel, then in each row take out its
          // predicted residual and put in the one from above; the result must equal a.
          fixed_costs_rows32_u8_scalar(first, kRowStride, rows, every, c6, false, &inner);
          for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t* v = first + static_cast<ptrdiff_t>(r * every) * kRowStride;
            const uint8_t* up = v - kRowStride;
            uint32_t p[9];
            // The arguments are left, above, upper left, upper right and the largest sample. p has
            // room for nine predictions, of which the first five are compared.
            fixed_predictions(v[-1], up[0], up[-1], up[1], 255, p);
            for (uint32_t m = 0; m < 5; ++m) {
              // The cast wraps the residual to a signed byte: 0 below 255 gives -255, which
              // becomes 1 and costs 2 bits instead of 8.
              const int8_t e = static_cast<int8_t>(v[0] - up[0]);
              const int8_t i = static_cast<int8_t>(v[0] - p[m]);
              const auto bits = [](int8_t d) {
                // Zigzag folds the sign into the lowest bit, and the cost is the width of the
                // result: 3 becomes 6 and -3 becomes 5, 3 bits each; 0 costs nothing and -128
                // becomes 255, 8 bits.
                return std::bit_width(static_cast<uint8_t>((d * 2) ^ (d >> 7)));
              };
              inner.bits[m] += bits(e) - bits(i);
              // The difference may be negative; in uint64_t it wraps, and the total still comes
              // out right modulo 2^64.
              inner.l1[m] += static_cast<uint64_t>(e < 0 ? -e : e) - (i < 0 ? -i : i);
            }
          }
          // bits6 and sum were not adjusted, so this also requires that predicting column 0 from
          // above leaves them alone.
          ASSERT_TRUE(same(inner, a)) << where();
        }
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Each sample adds its products to a matrix of 64-bit sums. n runs from 1 to the full stride, so
// sizes that are no multiple of a vector's width are covered.
TEST(AnalysisKernels, LsAccumulateAvx2MatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  constexpr uint32_t kStride = 22;
  for (uint32_t n = 1; n <= kStride; ++n) {
    // The matrix keeps its stride of 22 for a smaller n, and 4 more entries follow it. Whole
    // vectors are compared, so a 7 changed outside the part the scalar form writes is seen.
    std::vector<int64_t> a(kStride * kStride + 4, 7), b(kStride * kStride + 4, 7);
    for (uint32_t rep = 0; rep < 50; ++rep) {
      int32_t d[kStride + 3] = {};
      // Values reach 2^17 in magnitude and their products 2^34, so a kernel that multiplied or
      // summed in 32 bits would fail.
      for (uint32_t i = 0; i < n; ++i)
        d[i] = static_cast<int32_t>(test::noise(i, rep, n) % (1u << 18)) - (1 << 17);
      ls_accumulate_scalar(d, n, kStride, a.data());
      ls_accumulate_avx2(d, n, kStride, b.data());
    }
    ASSERT_EQ(a, b) << "n " << n;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, ResidualCostsAvx2MatchesScalarOnAllBytePairs) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> v(65536 + 1), p(65536 + 1);
  for (size_t i = 0; i < 65536; ++i) {
    // The index is the pair: 0x1234 puts 0x12 in v and 0x34 in p, so 65536 entries hold each pair
    // of bytes once.
    v[i] = uint8_t(i >> 8);
    p[i] = uint8_t(i);
  }
  // Offset 1 makes the loads unaligned. It drops the pair (0, 0) at index 0 but gains the zeroed
  // last entry, the same pair, so coverage stays complete.
  for (size_t off : {0, 1}) {
    // The totals run over 2048 calls and are compared only at the end; a failure names the offset,
    // not the pair.
    uint64_t ba = 0, la = 0, bb = 0, lb = 0;
    for (size_t i = 0; i + 32 <= 65536; i += 32) {
      residual_costs32_u8_scalar(&v[i + off], &p[i + off], &ba, &la);
      residual_costs32_u8_avx2(&v[i + off], &p[i + off], &bb, &lb);
    }
    EXPECT_EQ(ba, bb) << "off " << off;
    EXPECT_EQ(la, lb) << "off " << off;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, SymbolsAvx2MatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t rep = 0; rep < 2000; ++rep) {
    int16_t res[128];
    uint8_t adj[128];
    for (uint32_t x = 0; x < 128; ++x) {
      const uint32_t h = test::noise(x, rep, 5);
      // Every residual value, sparse rows, and whole zero blocks.
      res[x] = rep % 4 == 0 ? 0 : static_cast<int16_t>(static_cast<int8_t>(h));
      // One block of 32 columns is cleared, chosen by rep: rep 5 clears block 1, columns 32 to 63,
      // so the flags of the four blocks differ.
      if (rep % 4 == 1 && (x >> 5) == (rep >> 2) % 4) res[x] = 0;
      if (rep % 4 == 2 && h % 7) res[x] = 0;
      // The adjustment comes from bits 8 to 10 of the hash, the residual from bits 0 to 7, so the
      // two vary independently; its range is 0 to 7.
      adj[x] = static_cast<uint8_t>(h >> 8) & 7;
    }
    // With and without adjustments and magnitudes: a null adj is an
    // all-zero one, and a null mag leaves the rest unchanged.
    const uint8_t zero_adj[128] = {};
    // Bit 0 of variant turns adjustments on and bit 1 magnitudes, which gives the four
    // combinations of null and real pointers for the AVX2 kernel.
    for (uint32_t variant = 0; variant < 4; ++variant) {
      const bool with_adj = (variant & 1) != 0, with_mag = (variant & 2) != 0;
      uint8_t sa[128], sb[128];
      uint8_t ma[128], mb[128];
      std::memset(mb, 0xA5, sizeof(mb));
      uint32_t aa[4] = {}, ab[4] = {};
      // Both kernels start from the same -1, 0 or 1, so a result that depends on the incoming
      // value has to depend on it in the same way.
      int32_t xa = static_cast<int32_t>(rep % 3) - 1, xb = xa;
      // The scalar call gets real arrays in each variant, which makes sa and ma complete
      // references whatever the AVX2 call leaves out.
      symbols128_u8_scalar(res, with_adj ? adj : zero_adj, sa, ma, aa, &xa);
      symbols128_u8_avx2(res, with_adj ? adj : nullptr, sb, with_mag ? mb : nullptr, ab, &xb);
      ASSERT_EQ(0, std::memcmp(sa, sb, 128)) << rep << " variant " << variant;
      if (with_mag) {
        ASSERT_EQ(0, std::memcmp(ma, mb, 128)) << rep;
        // The magnitude of each symbol's residual (128 for -128).
        for (uint32_t x = 0; x < 128; ++x) ASSERT_EQ(ma[x], (sa[x] + 1) / 2) << rep << " x " << x;
      } else {
        ASSERT_EQ(mb[rep % 128], 0xA5) << rep << " mag written";
      }
      // The flags, one per block of 32 columns, are compared only as zero or nonzero; the kernels
      // may set different bits.
      for (int q = 0; q < 4; ++q) ASSERT_EQ(aa[q] != 0, ab[q] != 0) << rep;
      ASSERT_EQ(xa, xb) << rep;
      if (!with_mag) {
        // The scalar kernel takes the same null pointers.
        uint8_t sc[128];
        uint32_t ac[4] = {};
        // xa has already been updated, so the third run needs a fresh copy of the starting value.
        int32_t xc = static_cast<int32_t>(rep % 3) - 1;
        symbols128_u8_scalar(res, with_adj ? adj : nullptr, sc, nullptr, ac, &xc);
        ASSERT_EQ(0, std::memcmp(sa, sc, 128)) << rep;
        ASSERT_EQ(xa, xc) << rep;
      }
    }
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Rows of 160 bytes with 8 readable bytes before column 0: noise, narrow
// noise around a level, and only the extremes 0 / 255.
void fill_rows(uint32_t rep, uint32_t nrows, std::vector<std::vector<uint8_t>>* rows) {
  // The rows are built anew on each call, so callers take their row pointers after it and not
  // before.
  rows->assign(nrows, std::vector<uint8_t>(160));
  for (uint32_t k = 0; k < nrows; ++k)
    for (uint32_t x = 0; x < 160; ++x) {
      // Seed 7 and the row number k enter as a sum, which gives each row its own noise within one
      // rep.
      const uint32_t h = test::noise(x, rep, k, 7);
      switch (rep % 3) {
        case 0: (*rows)[k][x] = uint8_t(h); break;
        case 1: (*rows)[k][x] = uint8_t(100 + h % 13); break;
        default: (*rows)[k][x] = (h & 1) ? 255 : 0; break;
      }
    }
}

// Every 16-column start of a tile row, column 0's zeros included, over
// noise, a narrow band (activity near 0: the capped weight) and extremes.
TEST(AnalysisKernels, LsSamplesAvx2MatchesScalarAtEveryStart) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t rep = 0; rep < 600; ++rep) {
    fill_rows(rep, 4, &rows);
    // Column 0 is byte 8, which leaves 8 bytes to its left. The last start, 112, ends at byte 135
    // of 160, so there is room on the right too.
    const uint8_t* r[4] = {&rows[0][8], &rows[1][8], &rows[2][8], &rows[3][8]};
    for (uint32_t x0 = 0; x0 < 128; x0 += 16) {
      // One call turns 16 columns into samples in two separate batches, and each kernel gets its
      // own pair of them.
      int16_t a[2][kLsBatch * kLsBatchStride], b[2][kLsBatch * kLsBatchStride];
      std::memset(a, 0x5A, sizeof(a));
      std::memset(b, 0x5A, sizeof(b));  // what is not written stays alike
      ls_samples16_u8_scalar(r, x0, a[0], a[1]);
      ls_samples16_u8_avx2(r, x0, b[0], b[1]);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "rep " << rep << " x0 " << x0;
      // Column 0 heads the first batch. Its values must be zero, so that its products add nothing
      // when the batch is accumulated.
      if (x0 == 0) {
        for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(a[0][i], 0) << "column 0 value " << i;
      }
    }
  }
}

// Every mode over a block's rows, from unaligned starts, in noise and in the
// 0 / 255 extremes whose residuals wrap; output rows apart, the gaps kept.
TEST(AnalysisKernels, FixedResidualRowsAvx2MatchesScalarForEveryMode) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  // Output rows are 40 apart but 32 wide. The 8 entries between them keep their fill, and since
  // whole vectors are compared, a store that runs over a row's end fails.
  constexpr ptrdiff_t kRowStride = 48, kOutStride = 40;
  std::vector<uint8_t> plane(kRowStride * 34);
  for (uint32_t rep = 0; rep < 200; ++rep) {
    for (size_t i = 0; i < plane.size(); ++i) {
      const uint32_t h = test::noise(static_cast<uint32_t>(i), rep, 4);
      plane[i] = rep % 3 == 2 ? ((h & 1) ? 255 : 0) : static_cast<uint8_t>(rep % 3 ? 100 + h % 7 : h);
    }
    // Starts run from byte 4 to 8 of a row; at 8 the block ends at byte 39, and its upper-right
    // neighbour at 40 is still inside the 48.
    const uint8_t* first = plane.data() + kRowStride + 4 + rep % 5;
    for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 6u, 7u})
      for (uint32_t rows : {1u, 2u, 31u, 32u}) {
        // k is passed for each mode, also where the prediction has no use for it, so both kernels
        // have to agree on when it counts.
        const uint8_t k = static_cast<uint8_t>(test::noise(mode, rep, 3));
        std::vector<int16_t> a(kOutStride * 32, 0x5A5A), b = a;
        fixed_residuals_rows32_u8_scalar(first, kRowStride, rows, mode, k, a.data(), kOutStride);
        fixed_residuals_rows32_u8_avx2(first, kRowStride, rows, mode, k, b.data(), kOutStride);
        ASSERT_EQ(a, b) << "rep " << rep << " mode " << mode << " rows " << rows;
      }
  }
}

TEST(AnalysisKernels, AdaptiveRowAvx2MatchesScalarForEveryTapCount) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  struct Shape { uint32_t n_base, inter; };
  // A shape has n_base weights on the plane's own neighbours plus 4 for each earlier channel, so
  // {16, 2} makes 24. Earlier channels are combined with 16 base weights only.
  constexpr Shape kShapes[] = {{4, 0}, {8, 0}, {12, 0}, {16, 0}, {20, 0}, {16, 1}, {16, 2}};
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t rep = 0; rep < 600; ++rep) {
    fill_rows(rep, 8, &rows);
    for (const Shape& sh : kShapes) {
      const uint32_t n = sh.n_base + 4 * sh.inter;
      int16_t even[kMaxWeights], odd[kMaxWeights];
      for (uint32_t k = 0; k < n; ++k) {
        // Large weights reach the 16-bit saturation of the pair sums.
        const uint32_t h = test::noise(k, rep, n, 9);
        const int32_t range = rep % 2 ? 255 : 41;
        // A range of 255 gives weights from -127 to 127, and 41 gives -20 to 20, where the sums
        // stay much smaller.
        even[k] = static_cast<int16_t>(static_cast<int32_t>(h % range) - range / 2);
        odd[k] = static_cast<int16_t>(static_cast<int32_t>((h >> 12) % range) - range / 2);
      }
      // Offsets 8 to 10 vary the alignment; at 10 the 128 columns end at byte 137 of 160.
      const uint32_t off = 8 + rep % 3;
      const uint8_t* r[4] = {&rows[0][off], &rows[1][off], &rows[2][off], &rows[3][off]};
      // Rows 0 to 3 belong to the plane being predicted; rows 4 to 7 are two rows for each of two
      // earlier channels, grouped the same way in pr below.
      const uint8_t* in[4] = {&rows[4][off], &rows[5][off], &rows[6][off], &rows[7][off]};
      uint8_t pa[128], pb[128];
      int16_t sa[128], sb[128];
      AdaptiveWeightsU8 w;
      prepare_adaptive_u8(even, odd, sh.n_base, sh.inter, &w);
      adaptive_row_u8_scalar(r, in, w, pa, sa);
      adaptive_row_u8_avx2(r, in, w, pb, sb);
      ASSERT_EQ(0, std::memcmp(sa, sb, sizeof(sa))) << "rep " << rep << " n " << n;
      ASSERT_EQ(0, std::memcmp(pa, pb, sizeof(pa))) << "rep " << rep << " n " << n;
      // Without sums, the same predictions.
      uint8_t pc[128];
      adaptive_row_u8_avx2(r, in, w, pc, nullptr);
      ASSERT_EQ(0, std::memcmp(pa, pc, sizeof(pa))) << "rep " << rep << " n " << n;
      // The prepared weights predict as the decoder does from the sets.
      const PlaneRows<uint8_t> pr = {{r[0], r[1], r[2], r[3]}, {{in[0], in[1]}, {in[2], in[3]}}};
      // The comparison with the decoder's predictor starts at column 1. The weight set goes by the
      // parity of x, so column 1 takes odd and column 2 even.
      for (int x = 1; x < 128; ++x) {
        BlockPredictor bp;
        bp.mode = kModeAdaptiveFirst;
        bp.weights = (x & 1) ? odd : even;
        bp.n_base = sh.n_base;
        bp.inter_channels = sh.inter;
        int32_t sum = 0;
        const uint32_t p = predict_u8(bp, pr, x, 1, &sum);
        // The decoder's sum is 32-bit and the kernel's 16-bit; requiring them equal shows that
        // saturation happens alike, which the clamped prediction alone could hide.
        ASSERT_EQ(sum, sa[x]) << "rep " << rep << " n " << n << " x " << x;
        ASSERT_EQ(p, pa[x]) << "rep " << rep << " n " << n << " x " << x;
      }
    }
  }
}

TEST(AnalysisKernels, ContextsAvx2MatchesScalarOverEveryActivity) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::vector<std::vector<uint8_t>> rows;
  for (uint32_t rep = 0; rep < 3000; ++rep) {
    fill_rows(rep, 2, &rows);
    // The rows are passed from index 2, which leaves 2 entries before column 0 and 6 after column
    // 127 for neighbouring magnitudes.
    uint8_t mp[136], mc[136];
    uint8_t adj[128];
    // Magnitudes of 8-bit residuals: 0..128, small ones more often, so that
    // every activity class occurs, and rows at 128 whose activity passes 255.
    const uint32_t range = 1 + rep % 129;
    for (uint32_t x = 0; x < 136; ++x) {
      // The magnitudes of the row above and of the current row come from different hash channels,
      // so their classes do not move together.
      mp[x] = static_cast<uint8_t>(rep % 50 == 49 ? 128 : test::noise(x, rep, 1, 3) % range);
      mc[x] = static_cast<uint8_t>(rep % 50 == 49 ? 128 : test::noise(x, rep, 2, 3) % range);
    }
    for (uint32_t x = 0; x < 128; ++x) adj[x] = static_cast<uint8_t>(test::noise(x, rep, 4) % 6);
    const uint32_t off = 8 + rep % 4;
    // 12 is the number of activity classes; 36 splits each class in three, so dividing such a
    // context by 3 gives the class back.
    for (uint32_t e : {12u, 36u}) {
      uint8_t a[128], b[128];
      contexts128_u8_scalar(&rows[0][off], mp + 2, mc + 2, adj, e, a);
      contexts128_u8_avx2(&rows[0][off], mp + 2, mc + 2, adj, e, b);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "rep " << rep << " E " << e;
    }
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, LsAccumulateBatchAvx2MatchesScalarAtTheValueBound) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  constexpr uint32_t kStride = 24;
  for (uint32_t n = 1; n <= kLsBatchStride; ++n)
    for (uint32_t count = 1; count <= kLsBatch; ++count) {
      // The 3s must survive outside the n by n part in both results, and so must the 4 entries
      // after the matrix.
      std::vector<int64_t> a(kStride * kStride + 4, 3), b(kStride * kStride + 4, 3);
      for (uint32_t rep = 0; rep < 6; ++rep) {
        // Samples past count are no part of the batch: junk that must add nothing.
        int16_t d[kLsBatch * kLsBatchStride];
        std::fill(d + count * kLsBatchStride, d + kLsBatch * kLsBatchStride, int16_t{16320});
        // Within the batch, values from n up to the stride are zero, so a kernel that loads full
        // vectors picks up nothing but zeros there.
        std::fill(d, d + count * kLsBatchStride, int16_t{0});
        for (uint32_t s = 0; s < count; ++s)
          for (uint32_t i = 0; i < n; ++i) {
            // 16320 squared is 266342400, and 8 such products make 2130739200, just under
            // 2147483647: a full batch can be summed in 32 bits before it is widened. A larger
            // bound or batch would break that.
            const uint32_t h = test::noise(i, s + 8 * rep, n * 9 + count);
            // Rep 0: every value at +-16320, where 8 products of one entry
            // come closest to the 32-bit limit.
            d[s * kLsBatchStride + i] = static_cast<int16_t>(
                rep == 0 ? ((h & 1) ? 16320 : -16320) : static_cast<int32_t>(h % 32641) - 16320);
          }
        ls_accumulate_batch_scalar(d, count, n, kStride, a.data());
        ls_accumulate_batch_avx2(d, count, n, kStride, b.data());
      }
      ASSERT_EQ(a, b) << "n " << n << " count " << count;
    }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Checks three steps on the same residuals: the sums over three planes, the costs under given
// weights, and the correction that applies those weights.
TEST(AnalysisKernels, InterChannelAvx2MatchesScalarForEveryWeight) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t rep = 0; rep < 400; ++rep) {
    int16_t r[3][64];
    for (uint32_t p = 0; p < 3; ++p)
      for (uint32_t x = 0; x < 64; ++x) {
        const uint32_t h = test::noise(x, rep, p, 11);
        // Full-range residuals (with -128), small ones, and correlated planes.
        int32_t v = rep % 3 == 0 ? static_cast<int8_t>(h) : static_cast<int32_t>(h % 9) - 4;
        // Plane 0 plus -1, 0 or 1 makes planes that follow each other closely; the cast wraps 128
        // to -128, so the values stay signed bytes.
        if (rep % 3 == 2 && p > 0) v = static_cast<int8_t>(r[0][x] + static_cast<int32_t>(h % 3) - 1);
        r[p][x] = static_cast<int16_t>(v);
      }
    int64_t sa[5] = {1, 2, 3, 4, 5}, sb[5] = {1, 2, 3, 4, 5};
    inter_sums64_u8_scalar(r[0], r[1], r[2], sa);
    inter_sums64_u8_avx2(r[0], r[1], r[2], sb);
    for (int k = 0; k < 5; ++k) ASSERT_EQ(sa[k], sb[k]) << rep;
    // The weights run from -16 to 16. 13 and 7 share no factor with 33, so each of the three
    // weights passes through all 33 values, in a different order.
    const int32_t c10 = static_cast<int32_t>(rep % 33) - 16;
    const int32_t c20 = static_cast<int32_t>((rep * 13 + 5) % 33) - 16;
    const int32_t c21 = static_cast<int32_t>((rep * 7) % 33) - 16;
    int64_t ba[4] = {}, bb[4] = {};
    inter_costs64_u8_scalar(r[0], r[1], r[2], c10, c20, c21, ba);
    inter_costs64_u8_avx2(r[0], r[1], r[2], c10, c20, c21, bb);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(ba[k], bb[k]) << rep;
    // The correction works in place on planes 1 and 2, so each kernel gets its own copies and r
    // stays intact.
    int16_t a1[64], a2[64], b1[64], b2[64];
    std::memcpy(a1, r[1], sizeof(a1));
    std::memcpy(a2, r[2], sizeof(a2));
    std::memcpy(b1, r[1], sizeof(b1));
    std::memcpy(b2, r[2], sizeof(b2));
    inter_correct64_u8_scalar(r[0], a1, a2, c10, c20, c21);
    inter_correct64_u8_avx2(r[0], b1, b2, c10, c20, c21);
    ASSERT_EQ(0, std::memcmp(a1, b1, sizeof(a1))) << rep;
    ASSERT_EQ(0, std::memcmp(a2, b2, sizeof(a2))) << rep;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, AssembleRowAvx2MatchesScalarForEveryTransform) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t rep = 0; rep < 60; ++rep)
    for (uint32_t ch : {3u, 4u})
      for (uint32_t t = 0; t < 10; ++t) {
        // 128 pixels of up to 4 channels, plus one byte so that the start can be moved by one.
        uint8_t src[128 * 4 + 1];
        // At i = 0 the remainder test picks the noise branch, so src[i - 1] is not read before the
        // array. In even reps, other bytes lie within 2 of the one before, modulo 256.
        for (uint32_t i = 0; i < sizeof(src); ++i) {
          const uint32_t h = test::noise(i, rep, ch, t);
          // Noise, and near-grey pixels whose differences wrap around 0.
          src[i] = static_cast<uint8_t>(rep % 2 ? h : (i % 3 == 0 ? h : src[i - 1] + h % 5 - 2));
        }
        const uint8_t* s = src + rep % 2;  // unaligned starts
        // Zeroed planes let the whole arrays be compared with three channels too, where the fourth
        // plane only has to be treated alike.
        uint8_t a[4][128] = {}, b[4][128] = {};
        assemble_row128_u8_scalar(s, ch, t, a[0], a[1], a[2], a[3]);
        assemble_row128_u8_avx2(s, ch, t, b[0], b[1], b[2], b[3]);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "rep " << rep << " ch " << ch << " t " << t;
      }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, ZigzagBitsOfWideResidualsAvx2MatchesScalarOnEveryByte) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  // The 32 extra entries let the last start, 255, read a full block of 32.
  int16_t r[256 + 32];
  // 37 is odd, so i * 37 modulo 256 meets each byte once in 256 steps. The inner cast extends the
  // sign, giving residuals from -128 to 127 in 16-bit form.
  for (uint32_t i = 0; i < 256 + 32; ++i) r[i] = static_cast<int16_t>(static_cast<int8_t>(i * 37));
  for (uint32_t off = 0; off < 256; ++off)
    ASSERT_EQ(zigzag_bits32_i16_scalar(r + off), zigzag_bits32_i16_avx2(r + off)) << off;
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, TokensAvx2MatchesScalarOnEveryResidualAndEnd) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  // Every 16-bit residual once, 128 at a time, with ends that cut blocks.
  for (uint32_t base = 0; base < 65536; base += 128) {
    int16_t res[128];
    // 509 is odd, so the 128 values of a row differ modulo 128; with base passing through the
    // multiples of 128, each 16-bit value comes up exactly once.
    for (uint32_t x = 0; x < 128; ++x) res[x] = static_cast<int16_t>(base + x * 509);
    for (uint32_t end : {128u, 0u, 1u, 33u, 100u}) {
      // The shorter ends run for 16 bases only. An end of 33 leaves one column in the second block
      // of 32, 100 cuts the fourth, and 0 leaves none at all.
      if (end != 128 && base % 4096 != 0) continue;
      uint8_t sa[128], sb[128];
      uint16_t ea[128], eb[128], ma[128], mb[128];
      uint32_t aa[4] = {}, ab[4] = {};
      int32_t xa = -1, xb = -1;
      tokens128_u16_scalar(res, end, sa, ea, ma, aa, &xa);
      tokens128_u16_avx2(res, end, sb, eb, mb, ab, &xb);
      // All 128 columns are compared, so both kernels must also write the same output from end
      // onwards.
      ASSERT_EQ(0, std::memcmp(sa, sb, sizeof(sa))) << base << " " << end;
      ASSERT_EQ(0, std::memcmp(ea, eb, sizeof(ea))) << base << " " << end;
      ASSERT_EQ(0, std::memcmp(ma, mb, sizeof(ma))) << base << " " << end;
      for (int q = 0; q < 4; ++q) ASSERT_EQ(aa[q] != 0, ab[q] != 0) << base << " " << end;
      ASSERT_EQ(xa, xb) << base << " " << end;
    }
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, WideContextsAvx2MatchesScalarAtEveryDepth) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t depth = 9; depth <= 16; ++depth)
    for (uint32_t rep = 0; rep < 300; ++rep) {
      uint16_t prow[136], mp[136], mc[136];
      // Magnitude ranges from tiny to the 65535 cap, so that every class and
      // the 255 cap occur.
      const uint32_t range = 1u + (rep * 613u) % 65535u;
      for (uint32_t x = 0; x < 136; ++x) {
        // Adding 20 and 40 to the depth keeps the hash inputs of the three arrays apart, since the
        // depths span only 9 to 16.
        prow[x] = static_cast<uint16_t>(test::noise(x, rep, depth) & ((1u << depth) - 1));
        // Rep 0 has a range of 1, so all magnitudes are 0; rep 106 has 1 + 64978 = 64979, near the
        // top of 16 bits.
        mp[x] = static_cast<uint16_t>(test::noise(x, rep, depth + 20) % range);
        mc[x] = static_cast<uint16_t>(test::noise(x, rep, depth + 40) % range);
      }
      uint8_t a[128], b[128];
      contexts128_u16_scalar(prow + 2, mp + 2, mc + 2, depth, a);
      contexts128_u16_avx2(prow + 2, mp + 2, mc + 2, depth, b);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "depth " << depth << " rep " << rep;
    }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, WideFixedCostsAvx2MatchesScalarAtEveryDepth) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t depth = 9; depth <= 16; ++depth)
    for (uint32_t rep = 0; rep < 400; ++rep) {
      const uint32_t mask = (1u << depth) - 1;
      uint16_t row[24], up[24];
      // The 16 columns start at index 4, and the 4 entries on either side supply neighbours.
      for (uint32_t k = 0; k < 24; ++k) {
        const uint32_t h = test::noise(k, rep, depth, 13), g = test::noise(k, rep, depth, 14);
        switch (rep % 3) {
          case 0: row[k] = uint16_t(h & mask), up[k] = uint16_t(g & mask); break;
          // Values lie within 8 of the middle of the range, at depth 9 from 255 to 263, so
          // residuals are small without being zero throughout.
          case 1: row[k] = uint16_t((mask / 2 + h % 9) & mask), up[k] = uint16_t((mask / 2 + g % 9) & mask); break;
          default: row[k] = (h & 1) ? uint16_t(mask) : 0, up[k] = (g & 1) ? uint16_t(mask) : 0; break;
        }
      }
      const uint32_t c6 = (rep & 1) ? (1u << (depth - 1)) : 0;
      for (bool with8 : {false, true}) {
        // Both structs start at zero, so a sum that is left alone, such as mode 8's when with8 is
        // false, compares equal.
        FixedCosts16 a = {}, b = {};
        fixed_costs16_u16_scalar(row + 4, up + 4, c6, depth, with8, &a);
        fixed_costs16_u16_avx2(row + 4, up + 4, c6, depth, with8, &b);
        ASSERT_EQ(0, std::memcmp(&a, &b, sizeof(a))) << "depth " << depth << " rep " << rep;
      }
    }
}


// Several rows per call at every depth, with and without mode 8, column 0 as
// an inner pixel (then the sums of the 16-column kernel) or from above.
TEST(AnalysisKernels, WideFixedCostsOfRowsAvx2MatchesScalarAtEveryDepth) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  constexpr ptrdiff_t kRowStride = 48;
  // With 32 rows at spacing 2, the last row read is 1 + 31 * 2 = 63, inside the 66.
  std::vector<uint16_t> plane(kRowStride * 66);
  for (uint32_t depth = 9; depth <= 16; ++depth)
    for (uint32_t rep = 0; rep < 6; ++rep) {
      const uint32_t mask = (1u << depth) - 1;
      for (size_t i = 0; i < plane.size(); ++i) {
        const uint32_t h = test::noise(static_cast<uint32_t>(i), rep, depth, 15);
        plane[i] = static_cast<uint16_t>(rep % 3 == 2 ? ((h & 1) ? mask : 0)
                                                      : (rep % 3 ? mask / 2 + h % 9 : h) & mask);
      }
      const uint16_t* first = plane.data() + kRowStride + 4;
      const uint32_t c6 = (rep & 1) ? (1u << (depth - 1)) : 0;
      for (bool with8 : {false, true})
        for (bool from_above : {false, true})
          for (uint32_t rows : {1u, 16u, 32u}) {
            // Only the 32-row case skips rows, so one loop covers both adjacent rows and a spacing
            // of 2.
            const uint32_t every = rows == 32 ? 2 : 1;
            FixedCosts16 a = {}, b = {};
            a.bits[7] = b.bits[7] = 5;  // untouched
            fixed_costs_rows32_u16_scalar(first, kRowStride, rows, every, c6, depth, with8,
                                          from_above, &a);
            fixed_costs_rows32_u16_avx2(first, kRowStride, rows, every, c6, depth, with8,
                                        from_above, &b);
            ASSERT_EQ(0, std::memcmp(&a, &b, sizeof(a)))
                << "depth " << depth << " rep " << rep << " rows " << rows << " from above " << from_above;
            // The 16-column kernel treats column 0 as an inner pixel, so its sums match only when
            // from_above is false.
            if (from_above) continue;
            FixedCosts16 c = {};
            // c needs the same 5 as a, because the whole structs are compared.
            c.bits[7] = 5;
            for (uint32_t r = 0; r < rows; ++r) {
              const uint16_t* v = first + static_cast<ptrdiff_t>(r * every) * kRowStride;
              // Two calls of 16 columns cover one row of 32, and their sums over all rows must
              // give what the row kernel gets in one call.
              fixed_costs16_u16_scalar(v, v - kRowStride, c6, depth, with8, &c);
              fixed_costs16_u16_scalar(v + 16, v + 16 - kRowStride, c6, depth, with8, &c);
            }
            ASSERT_EQ(0, std::memcmp(&a, &c, sizeof(a))) << "depth " << depth << " rep " << rep;
          }
    }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Every sample count, both predictors, and pixels from noise, a narrow band
// and the extremes 0 / 255 (the wrapped differences of every kind).
TEST(AnalysisKernels, ColourKindCostsAvx2MatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t rep = 0; rep < 600; ++rep) {
    ColourSamples8 s;
    // Each colour is filled as one run of 4 * 32 bytes, the samples together with the neighbours
    // they are predicted from.
    uint8_t* planes[3] = {&s.r[0][0], &s.g[0][0], &s.b[0][0]};
    for (uint32_t c = 0; c < 3; ++c)
      for (uint32_t i = 0; i < 4 * 32; ++i) {
        const uint32_t h = test::noise(i, rep, c);
        switch (rep % 3) {
          case 0: planes[c][i] = static_cast<uint8_t>(h); break;
          case 1: planes[c][i] = static_cast<uint8_t>(120 + h % 9); break;
          default: planes[c][i] = (h & 1) ? 255 : 0; break;
        }
      }
    // n runs from 0 to 32, so an empty batch is included. All 32 columns are filled in any case,
    // so a kernel that counts past n gets different sums.
    const uint32_t n = rep % 33;
    // The predictor changes only after all 33 values of n have passed, so each n is tried with
    // both.
    const bool left_only = (rep / 33) % 2 != 0;
    uint64_t a[10], b[10];
    for (uint32_t m = 0; m < 10; ++m) a[m] = b[m] = m * rep;  // the sums add on
    colour_kind_costs8_scalar(&s, n, left_only, a);
    colour_kind_costs8_avx2(&s, n, left_only, b);
    for (uint32_t m = 0; m < 10; ++m)
      ASSERT_EQ(a[m], b[m]) << "rep " << rep << " n " << n << " left_only " << left_only << " kind " << m;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Runs of equal bytes of every length, left0 equal to row[0] or not, and
// junk at row[-1] and row[128], which must not count.
TEST(AnalysisKernels, EqualPairsAvx2MatchesScalarAndCountsEachPairOnce) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  uint8_t buf[136];
  // row[-4] to row[131] are valid, which leaves junk on both sides of the 128 bytes under test.
  uint8_t* row = buf + 4;
  for (uint32_t rep = 0; rep < 2000; ++rep) {
    uint32_t expected = 0;
    for (int x = -4; x < 132; ++x) {
      const uint32_t h = test::noise(static_cast<uint32_t>(x + 4), rep, 5);
      // Rep r repeats the last byte with a chance of r mod 8 in 8.
      const bool repeat = x > -4 && (h & 7) < rep % 8;
      row[x] = repeat ? row[x - 1] : static_cast<uint8_t>(h >> 8);
      // The bytes themselves are compared, not repeat, because noise can equal its left neighbour
      // by chance. Only the 127 pairs inside the row count here.
      if (x >= 1 && x < 128 && row[x] == row[x - 1]) ++expected;
    }
    // Even reps need a value that differs from row[0]; adding 1 does that even for 255, which the
    // cast wraps to 0.
    const uint32_t left0 = (rep & 1) ? row[0] : static_cast<uint8_t>(row[0] + 1);
    expected += (rep & 1) ? 1 : 0;
    // expected is worked out here without either kernel, so an error shared by both would still
    // fail.
    ASSERT_EQ(equal_pairs128_u8_scalar(row, left0), expected) << "rep " << rep;
    ASSERT_EQ(equal_pairs128_u8_avx2(row, left0), expected) << "rep " << rep;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Every fixed mode and depth over a block's rows, in noise and at the
// extremes 0 / max whose residuals wrap; the costs of the same residuals.
TEST(AnalysisKernels, WideFixedResidualsAndCostsAvx2MatchScalarAtEveryDepth) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  constexpr ptrdiff_t kRowStride = 48, kOutStride = 40;
  std::vector<uint16_t> plane(kRowStride * 34), pred(32);
  for (uint32_t depth = 9; depth <= 16; ++depth)
    for (uint32_t rep = 0; rep < 24; ++rep) {
      const uint32_t max = (1u << depth) - 1;
      for (size_t i = 0; i < plane.size(); ++i) {
        const uint32_t h = test::noise(static_cast<uint32_t>(i), rep, depth, 6);
        plane[i] = static_cast<uint16_t>(rep % 3 == 2 ? ((h & 1) ? max : 0)
                                                      : (rep % 3 ? 300 + h % 9 : h) & max);
      }
      const uint16_t* first = plane.data() + kRowStride + 4 + rep % 5;
      for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, 6u, 7u, 8u}) {
        // k covers the full range of the depth, up to 65535 at 16 bits, so it has to be handled as
        // unsigned.
        const uint32_t k = test::noise(mode, rep, depth, 7) & max;
        std::vector<int16_t> a(kOutStride * 32, 0x5A5A), b = a;
        fixed_residuals_rows32_u16_scalar(first, kRowStride, 32, mode, k, depth, a.data(), kOutStride);
        fixed_residuals_rows32_u16_avx2(first, kRowStride, 32, mode, k, depth, b.data(), kOutStride);
        ASSERT_EQ(a, b) << "depth " << depth << " rep " << rep << " mode " << mode;
      }
      // Predictions are samples taken 7 apart from the plane, so they are valid for the depth but
      // mostly far from the pixels they are set against.
      for (uint32_t x = 0; x < 32; ++x) pred[x] = plane[(rep + 7 * x) % plane.size()];
      uint64_t ba = 1, la = 2, bb = 1, lb = 2;
      residual_costs32_u16_scalar(first, pred.data(), depth, &ba, &la);
      residual_costs32_u16_avx2(first, pred.data(), depth, &bb, &lb);
      ASSERT_EQ(ba, bb) << "depth " << depth << " rep " << rep;
      ASSERT_EQ(la, lb) << "depth " << depth << " rep " << rep;
    }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Sums below, inside and above the range of every depth's predictions.
TEST(AnalysisKernels, WideLinearPredictionsAvx2MatchScalarAtEveryDepth) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t depth = 9; depth <= 16; ++depth)
    for (uint32_t rep = 0; rep < 40; ++rep) {
      const int32_t half = 1 << (depth - 1);
      int32_t sums[128];
      for (uint32_t x = 0; x < 128; ++x) {
        // Up to 1.5 times the range either side, in units of 1/1024.
        const uint32_t h = test::noise(x, rep, depth, 8);
        // At depth 9, half is 256 and the sums span -786432 to 786431, that is -768 to just under
        // 768 in whole sample steps, against a range of 512 values.
        sums[x] = static_cast<int32_t>(h % (6u * static_cast<uint32_t>(half) * 1024u)) - 3 * half * 1024;
      }
      uint16_t a[128], b[128];
      linear_predictions128_u16_scalar(sums, static_cast<uint32_t>(half), a);
      linear_predictions128_u16_avx2(sums, static_cast<uint32_t>(half), b);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "depth " << depth << " rep " << rep;
    }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Every transform and depth over the whole range with wrapping differences,
// into separate planes and in place.
TEST(AnalysisKernels, WideForwardColourAvx2MatchesScalarForEveryTransform) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t depth = 9; depth <= 16; ++depth)
    for (uint32_t rep = 0; rep < 8; ++rep) {
      const uint32_t mask = (1u << depth) - 1;
      uint16_t in[3][128];
      for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t x = 0; x < 128; ++x) {
          const uint32_t h = test::noise(x, rep, depth, 20 + k);
          // Odd reps mix the maximum with 0 and 2, so differences wrap: at depth 9, 0 - 511
          // becomes 1 modulo 512.
          in[k][x] = static_cast<uint16_t>((rep & 1) ? ((h & 1) ? mask : h & 3) : h & mask);
        }
      for (uint32_t t = 0; t < 10; ++t) {
        uint16_t a[3][128], b[3][128];
        forward_colour128_u16_scalar(t, in[0], in[1], in[2], depth, a[0], a[1], a[2]);
        forward_colour128_u16_avx2(t, in[0], in[1], in[2], depth, b[0], b[1], b[2]);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "depth " << depth << " transform " << t;
        // In place, the outputs overwrite the inputs, so a kernel has to load all three channels
        // of a pixel before it stores any result for it.
        std::memcpy(b, in, sizeof(b));
        forward_colour128_u16_avx2(t, b[0], b[1], b[2], depth, b[0], b[1], b[2]);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "in place, depth " << depth << " transform " << t;
        // The run before has replaced the inputs, so they are restored for the scalar form.
        std::memcpy(b, in, sizeof(b));
        forward_colour128_u16_scalar(t, b[0], b[1], b[2], depth, b[0], b[1], b[2]);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "scalar in place, depth " << depth << " transform " << t;
      }
    }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Every sample count and depth, pixels from noise and the extremes 0 / max
// (the wrapped differences of every kind).
TEST(AnalysisKernels, WideColourKindCostsAvx2MatchesScalarAtEveryDepth) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t depth = 9; depth <= 16; ++depth)
    for (uint32_t rep = 0; rep < 300; ++rep) {
      const uint32_t mask = (1u << depth) - 1;
      ColourSamples16 s;
      for (uint32_t p = 0; p < 4; ++p)
        for (uint32_t i = 0; i < 16; ++i) {
          const uint32_t h = test::noise(i, rep, depth, 30 + p);
          // Even reps keep the low bits as noise, and odd reps turn the lowest bit into 0 or the
          // maximum. Shifts of 5 and 10 give the three colours different bits of one hash.
          auto pick = [&](uint32_t v) {
            return static_cast<uint16_t>(rep % 2 ? ((v & 1) ? mask : 0) : v & mask);
          };
          s.r[p][i] = pick(h);
          s.g[p][i] = pick(h >> 5);
          s.b[p][i] = pick(h >> 10);
        }
      // The batch size runs from 1 to 16, while all 16 columns hold data, so reading past n would
      // change the sums.
      const uint32_t n = 1 + rep % 16;
      uint64_t a[10], b[10];
      // Starting from multiples of 3 checks that the kernels add to the sums they are given.
      for (int k = 0; k < 10; ++k) a[k] = b[k] = static_cast<uint64_t>(k) * 3;
      colour_kind_costs16_scalar(&s, n, depth, a);
      colour_kind_costs16_avx2(&s, n, depth, b);
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "depth " << depth << " rep " << rep;
    }
}

}  // namespace
}  // namespace kivor
