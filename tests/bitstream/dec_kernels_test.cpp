// The group decoder's 16-lane column kernels: the scalar prediction equals
// the per-lane rule of predict.h, and every AVX2 twin equals its scalar
// function on seeded random rows, blocks and residuals, at both depths.
#include "bitstream/dec_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "bitstream/contexts.h"
#include "bitstream/rans.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "bitstream/predict.h"

namespace kivor {
namespace {

constexpr uint32_t kCols = 136;  // columns -3 .. 132

// Lane-major rows, one sample off vector alignment when `offset` is set.
template <typename T>
struct Rows {
  // Owns the samples of all six rows; base points into this buffer, so it must not be reallocated
  // once the constructor has run.
  std::vector<T> bytes;
  T* base[6];
  explicit Rows(uint32_t offset) : bytes(6 * kCols * 16 + 64) {
    // Column 0 lies 48 samples into its row, so column -3 is the row's first group of 16 lanes.
    // Without an offset, row 1 column 0 starts at 136 * 16 + 48 = 2224.
    for (uint32_t i = 0; i < 6; ++i) base[i] = bytes.data() + offset + i * kCols * 16 + 16 * 3;
  }
  // A copy would have its own samples while base still pointed into the source's. Moving is fine,
  // because a moved vector hands over its heap buffer and the pointers stay valid.
  Rows(const Rows&) = delete;
  Rows(Rows&&) = default;
  // The lane is cast to int so that the index stays signed for the margin columns -3 .. -1.
  T& at(uint32_t row, int x, uint32_t lane) { return base[row][16 * x + static_cast<int>(lane)]; }
};

// The list lengths, 10 here and 11 for 16-bit samples, are repeated as moduli in random_block and
// must change together with them.
const uint32_t kModes8[] = {0, 1, 2, 3, 4, 6, 7, 12, 13, 14};
const uint32_t kModes16[] = {0, 1, 2, 3, 4, 6, 7, 8, 12, 13, 14};

// A block of random lane modes and weights, as the decoder sets one up.
template <typename T>
void random_block(std::mt19937& rng, uint32_t n_base, uint32_t inter, uint32_t depth,
                  PredictBlock<T>* b, uint32_t modes[16], int16_t weights[4][16][kMaxWeights]) {
  // Fills two descriptions of the same sixteen lanes: the block for the 16-lane kernels, and modes
  // with weights for the per-lane predictor they are checked against.
  const bool wide = sizeof(T) == 2;
  const uint32_t mask = (1u << depth) - 1;
  uint32_t adaptive = 0;
  b->linear_lanes = 0;
  for (uint32_t j = 0; j < 16; ++j) {
    modes[j] = wide ? kModes16[rng() % 11] : kModes8[rng() % 10];
    if (is_adaptive_mode(modes[j])) adaptive |= 1u << j;
    if (is_linear_mode(modes[j])) b->linear_lanes |= 1u << j;
    const bool cst = is_constant_mode(modes[j]);
    // The masks are all ones or all zeros in every bit of T, so a kernel can select a lane's
    // result with bitwise operations instead of branches.
    b->constant_mask[j] = cst ? static_cast<T>(~0u) : 0;
    b->med_mask[j] = modes[j] == kModeMed ? static_cast<T>(~0u) : 0;
    b->constant[j] = cst ? static_cast<T>(rng() & mask) : 0;
  }
  // The larger shape is needed only when at least one lane is adaptive. Fixed weights fill just
  // the first four places, so a block without adaptive lanes is cut down to four base weights and
  // no inter-channel ones.
  b->n_base = adaptive != 0 ? n_base : 4;
  b->inter_channels = adaptive != 0 ? inter : 0;
  b->half = 1u << (depth - 1);
  const int32_t wmax = wide ? 2037 : 127;
  for (uint32_t j = 0; j < 16; ++j) {
    const uint32_t m = modes[j];
    // Modes 12 to 14 lie outside the range used to index the fixed tables and fall back to entry
    // 0. That entry is then not used for them, as f is read for linear modes only.
    const FixedWeights& f = wide ? kFixedWeights16[m <= 8 ? m : 0] : kFixedWeights8[m <= 8 ? m : 0];
    const bool adapt = is_adaptive_mode(m);
    b->start[j] = static_cast<typename LaneTypes<T>::Sum>(
        adapt ? (wide ? kAdaptiveStart16 : kAdaptiveStart8) : (is_linear_mode(m) ? f.start : 0));
    // Adaptive weights are drawn anew for each of the four phases, so picking the wrong phase
    // shows up as a mismatch. Fixed weights are the same in all four.
    for (uint32_t ph = 0; ph < 4; ++ph)
      for (uint32_t k = 0; k < kMaxWeights; ++k) {
        int32_t w = 0;
        if (adapt) {
          // The modulus makes the range symmetric: with wmax 127, rng() % 255 gives 0 .. 254 and
          // the subtraction -127 .. 127.
          w = static_cast<int32_t>(rng() % (2 * wmax + 1)) - wmax;
          // Extreme weights now and then, so that 8-bit pairs saturate.
          if (rng() % 8 == 0) w = rng() & 1 ? wmax : -wmax;
        } else if (is_linear_mode(m) && k < 4) {
          w = f.w[k];
        }
        // The same weight is stored in two orders: lane before weight for the scalar predictor,
        // which takes one lane's list as a pointer, and weight before lane for the kernels, which
        // load one weight for sixteen lanes together.
        weights[ph][j][k] = static_cast<int16_t>(w);
        b->weights[ph][k][j] = static_cast<typename LaneTypes<T>::Weight>(w);
      }
  }
}

// Fills all six rows including the margins: three columns to the left of column 0 and three to the
// right of column 127, where the neighbours of edge samples lie.
template <typename T>
void fill_rows(std::mt19937& rng, Rows<T>& r, uint32_t depth) {
  const uint32_t mask = (1u << depth) - 1;
  // About a third of the fills use only 0 and the largest sample, which drives the weighted sums
  // and the clamping to their limits.
  const bool extreme = rng() % 3 == 0;
  for (uint32_t i = 0; i < 6; ++i)
    for (int x = -3; x < 131; ++x)
      for (uint32_t j = 0; j < 16; ++j)
        r.at(i, x, j) = static_cast<T>(extreme ? (rng() & 1 ? mask : 0) : rng() & mask);
}

// Rows 0..3 are the plane's rows y .. y-3, rows 4 and 5 row y of earlier planes
// 0 and 1 (their row y-1 is this plane's row 1, which the rule does not mind).
template <typename T>
PredictRows<T> rows_of(Rows<T>& r) {
  PredictRows<T> pr;
  for (uint32_t k = 0; k < 4; ++k) pr.rows[k] = r.base[k];
  for (uint32_t p = 0; p < 2; ++p) {
    pr.inter[p][0] = r.base[4 + p];
    pr.inter[p][1] = r.base[1];
  }
  return pr;
}

// Runs in one of two ways. Without AVX2 the scalar kernel is checked lane by lane against
// predict_u8 or predict_u16; with it, the scalar kernel is the reference for the AVX2 one. The
// second way is cheaper per round and so gets 200 rounds instead of 40.
template <typename T>
void check_prediction(uint32_t depth, bool against_avx2) {
  std::mt19937 rng(depth * 7 + against_avx2);
  using Sum = typename LaneTypes<T>::Sum;
  struct Shape { uint32_t n_base, inter; };
  // Inter-channel taps are tried only with 16 base weights, and 20 base weights only without taps.
  const Shape shapes[] = {{4, 0}, {8, 0}, {12, 0}, {16, 0}, {20, 0}, {16, 1}, {16, 2}};
  // Columns at the left edge, on both sides of the 32 and 64 boundaries and at the right edge;
  // together with rows 0 and 1 they reach the positions where neighbours are missing.
  const uint32_t xs[] = {0, 1, 2, 31, 32, 63, 64, 126, 127};
  for (uint32_t offset : {0u, 1u}) {
    Rows<T> r(offset);
    for (const Shape sh : shapes)
      for (int round = 0; round < (against_avx2 ? 200 : 40); ++round) {
        fill_rows(rng, r, depth);
        PredictBlock<T> b;
        uint32_t modes[16];
        int16_t weights[4][16][kMaxWeights];
        random_block(rng, sh.n_base, sh.inter, depth, &b, modes, weights);
        const PredictRows<T> pr = rows_of(r);
        for (uint32_t x : xs)
          for (uint32_t y : {0u, 1u, 5u}) {
            alignas(32) T preds[16];
            alignas(32) Sum sums[16];
            predict_lanes_scalar<T>(b, pr, x, y, preds, sums);
            if (against_avx2) {
              alignas(32) T p2[16];
              alignas(32) Sum s2[16];
              if constexpr (sizeof(T) == 1) {
                predict_lanes_u8_avx2(b, pr, x, y, p2, s2);
              } else {
                predict_lanes_u16_avx2(b, pr, x, y, p2, s2);
              }
              for (uint32_t j = 0; j < 16; ++j) {
                ASSERT_EQ(preds[j], p2[j]) << "x " << x << " y " << y << " lane " << j;
                ASSERT_EQ(sums[j], s2[j]) << "x " << x << " y " << y << " lane " << j;
              }
              // The AVX2 run has compared both outputs by now, so it skips the slower per-lane
              // rule below.
              continue;
            }
            for (uint32_t j = 0; j < 16; ++j) {
              // The lane's own predictor over its own plane-major rows.
              std::vector<T> own(7 * kCols);
              PlaneRows<T> rows;
              // Gathers lane j out of the interleaved rows into rows of kCols samples, again with
              // three margin columns on the left: row 1 column 0 lands at 136 + 3 = 139.
              for (uint32_t i = 0; i < 6; ++i)
                for (int c = -3; c < 131; ++c) own[i * kCols + 3 + c] = r.at(i, c, j);
              for (uint32_t k = 0; k < 4; ++k) rows.rows[k] = own.data() + k * kCols + 3;
              for (uint32_t p = 0; p < 2; ++p) {
                rows.inter[p][0] = own.data() + (4 + p) * kCols + 3;
                rows.inter[p][1] = rows.rows[1];
              }
              BlockPredictor bp;
              bp.mode = modes[j];
              bp.constant = b.constant[j];
              // The phase depends on the column as well as the row, so the weights are looked up
              // again for each position, as the kernel has to do by itself.
              bp.weights = weights[weight_phase(x, y)][j];
              // These are the counts of the shape, not those of the block, which random_block may
              // have reduced to 4 and 0. Equal results therefore also show that the reduction
              // changes nothing.
              bp.n_base = sh.n_base;
              bp.inter_channels = sh.inter;
              int32_t s = 0;
              uint32_t want;
              if constexpr (sizeof(T) == 1) {
                want = predict_u8(bp, rows, static_cast<int>(x), static_cast<int>(y), &s);
              } else {
                want = predict_u16(bp, rows, static_cast<int>(x), static_cast<int>(y), b.half, &s);
              }
              ASSERT_EQ(preds[j], want) << "mode " << modes[j] << " x " << x << " y " << y;
              // The raw sum is compared too, not just the sample, because the context choice and
              // the reconstruction take it as input.
              ASSERT_EQ(static_cast<int32_t>(sums[j]), s) << "mode " << modes[j] << " x " << x;
            }
          }
      }
  }
}

TEST(DecodeKernels, ScalarPredictionIsEachLanesBlockPredictor) {
  check_prediction<uint8_t>(8, false);
  for (uint32_t depth : {9u, 12u, 16u}) check_prediction<uint16_t>(depth, false);
}

TEST(DecodeKernels, Avx2PredictionMatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  check_prediction<uint8_t>(8, true);
  for (uint32_t depth : {9u, 12u, 16u}) check_prediction<uint16_t>(depth, true);
}

// Compares the table offsets that the scalar and AVX2 kernels choose for sixteen lanes, from the
// row above, two rows of magnitudes and the prediction sums.
template <typename T>
void check_contexts(uint32_t depth) {
  using Sum = typename LaneTypes<T>::Sum;
  std::mt19937 rng(depth);
  const uint32_t mask = (1u << depth) - 1;
  // An 8-bit residual reaches -128, whose magnitude is 128; 16-bit magnitudes are capped at 65535
  // so that they fit the uint16_t rows.
  const uint32_t mag_max = sizeof(T) == 1 ? 128 : 65535;
  for (uint32_t offset : {0u, 1u}) {
    Rows<T> r(offset);
    // Two rows in one buffer, previous then current, with the same margins as the samples. The 8
    // spare entries make room for the offset of one.
    std::vector<uint16_t> mags(2 * kCols * 16 + 8);
    uint16_t* mag_prev = mags.data() + offset + 16 * 3;
    uint16_t* mag_cur = mag_prev + kCols * 16;
    for (int round = 0; round < 400; ++round) {
      fill_rows(rng, r, depth);
      // Small magnitudes mostly, so that every activity class occurs.
      const uint32_t scale = round % 4 == 0 ? mag_max : (round % 4 == 1 ? 4 : 24);
      for (int c = -3; c < 129; ++c)
        for (int j = 0; j < 16; ++j) {
          mag_prev[16 * c + j] = static_cast<uint16_t>(rng() % (scale + 1));
          mag_cur[16 * c + j] = static_cast<uint16_t>(rng() % (scale + 1));
          // In these rounds the row above is almost flat, so its differences add little and the
          // low activity classes occur as well.
          if (round % 4 == 2) r.at(1, c, j) = static_cast<T>((r.at(1, 0, j) + rng() % 3) & mask);
        }
      ContextSetup cs;
      for (uint32_t j = 0; j < 16; ++j) cs.lane_offset[j] = rng();
      cs.certainty_offset = rng();
      cs.context_count = context_count_for(rng() % 2 ? 5 : 2, sizeof(T));
      // Mostly as the decoder builds them (a base plus whole tables after the
      // fallback), sometimes arbitrary.
      const uint32_t base = 4096 * (rng() % 200);
      // Imitates the fallback: an unset context repeats the offset of the nearest set one below
      // it. If 0 and 3 are set, contexts 1 and 2 use table 0. Context 0 counts as set, so there is
      // always one to fall back to.
      uint32_t last = 0;
      for (uint32_t i = 0; i < kMaxContexts; ++i) {
        if (i == 0 || rng() % 3 == 0) last = i;
        cs.context_offset[i] = round % 5 == 4 ? rng() : base + 4096 * last;
      }
      // Runs once context_offset is complete, and again for the second setup below, whose offsets
      // differ from the ones it was copied with.
      index_context_offsets(&cs);
      cs.shift = depth - 8;
      cs.per_lane = rng() % 8 == 0;
      // Every third round two planes share the lanes: 8..15 choose by `up`.
      ContextSetup up = cs;
      // The second setup starts as a copy of the first and then gets its own offsets. The first
      // keeps a pointer to it, so both have to live until the kernels have run.
      if (round % 3 == 2) {
        const uint32_t up_base = 4096 * (rng() % 200);
        for (uint32_t i = 0; i < kMaxContexts; ++i)
          up.context_offset[i] = round % 5 == 4 ? rng() : up_base + 4096 * (i % 5);
        index_context_offsets(&up);
        cs.upper = &up;
        cs.half_per_lane[0] = cs.per_lane;
        cs.half_per_lane[1] = rng() % 3 == 0;
        // The overall flag may hold only if both halves choose per lane; a mixed pair has to be
        // told apart through half_per_lane.
        cs.per_lane = cs.half_per_lane[0] && cs.half_per_lane[1];
      }
      alignas(32) Sum sums[16];
      for (uint32_t j = 0; j < 16; ++j) sums[j] = static_cast<Sum>(static_cast<int32_t>(rng() % 65536) - 32768);
      // A quarter of the rounds have no silent lane, about a tenth have only silent ones, and the
      // rest a random mix, so that shortcuts for the two uniform cases are reached as well as the
      // general path.
      const uint32_t silent = rng() % 4 == 0 ? 0 : (rng() % 8 == 0 ? 0xFFFF : rng() & 0xFFFF);
      const uint32_t inner = rng() & 0xFFFF;
      // Column 0 and row 0 are where the left and upper neighbours are missing; the other
      // positions take the ordinary path.
      for (uint32_t x : {0u, 1u, 17u, 64u, 127u})
        for (uint32_t y : {0u, 3u}) {
          alignas(32) uint32_t a[16], b[16];
          context_lanes_scalar<T>(cs, r.base[1], mag_prev, mag_cur, x, y, sums, silent, inner, a);
          if constexpr (sizeof(T) == 1) {
            context_lanes_u8_avx2(cs, r.base[1], mag_prev, mag_cur, x, y, sums, silent, inner, b);
          } else {
            context_lanes_u16_avx2(cs, r.base[1], mag_prev, mag_cur, x, y, sums, silent, inner, b);
          }
          for (uint32_t j = 0; j < 16; ++j)
            ASSERT_EQ(a[j], b[j]) << "depth " << depth << " x " << x << " y " << y << " lane " << j;
        }
    }
  }
}

TEST(DecodeKernels, Avx2ContextsMatchScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  check_contexts<uint8_t>(8);
  for (uint32_t depth : {9u, 12u, 16u}) check_contexts<uint16_t>(depth);
}

// Feeds the same residuals, predictions and sums to the scalar and AVX2 reconstruction, each
// writing to its own rows, and then compares samples, residuals and magnitudes.
template <typename T>
void check_reconstruction(uint32_t depth) {
  using Sum = typename LaneTypes<T>::Sum;
  using Residual = typename LaneTypes<T>::Residual;
  std::mt19937 rng(depth + 100);
  const uint32_t mask = (1u << depth) - 1;
  for (uint32_t offset : {0u, 1u}) {
    // Both row sets start as zeros and receive the same writes, so they stay comparable from round
    // to round without being cleared.
    Rows<T> ra(offset), rb(offset);
    std::vector<uint16_t> ma(kCols * 16 + 8), mb(kCols * 16 + 8);
    std::vector<uint8_t> pal(16 * 128);
    for (int round = 0; round < 2000; ++round) {
      alignas(32) Residual res[16], r0[16], r1[16], outa[16], outb[16];
      alignas(32) T preds[16];
      alignas(32) Sum sums[16];
      // Indexed by half, term and lane: lanes 0..7 and 8..15 may use different coefficients, each
      // with one row per earlier residual. The values run from -16 to 16.
      alignas(32) int8_t coeff[2][2][16];
      for (uint32_t j = 0; j < 16; ++j) {
        auto residual = [&]() -> Residual {
          if constexpr (sizeof(T) == 1) {
            // -128 is made frequent because its negation does not fit a signed byte, so negated
            // lanes and magnitudes both have to cope with it.
            return static_cast<int8_t>(rng() % 4 == 0 ? -128 : static_cast<int>(rng() % 256) - 128);
          } else {
            // Tokens reach beyond the sample range: |r| up to 2^16 + 2^15.
            const int32_t big = (1 << 16) + (1 << 15);
            return rng() % 4 == 0 ? static_cast<int32_t>(rng() % (2 * big + 1)) - big
                                  : static_cast<int32_t>(rng() % 64) - 32;
          }
        };
        res[j] = residual();
        r0[j] = residual();
        r1[j] = residual();
        preds[j] = static_cast<T>(rng() & mask);
        sums[j] = static_cast<Sum>(static_cast<int32_t>(rng() % 65536) - 32768);
        for (auto& h : coeff)
          for (auto& c : h) c[j] = static_cast<int8_t>(static_cast<int>(rng() % 33) - 16);
      }
      for (auto& v : pal) v = static_cast<uint8_t>(rng());
      // Column 0 gets a fifth of the rounds, far more than its share of one in 128, because the
      // margin to its left is compared as well.
      const uint32_t x = round % 5 == 0 ? 0 : rng() % 128;
      ReconPlane<T> pa, pb;
      for (ReconPlane<T>* p : {&pa, &pb}) {
        const bool b = p == &pb;
        p->row = (b ? rb : ra).base[0];
        p->mags = rng() % 4 == 0 ? nullptr : (b ? mb : ma).data() + offset;
        p->correct = round % 3;
        for (uint32_t h = 0; h < 2; ++h)
          for (uint32_t t = 0; t < 2; ++t) p->coeff[h][t] = coeff[h][t];
        p->r0 = r0;
        p->r1 = r1;
        p->r_out = b ? outb : outa;
        for (uint32_t j = 0; j < 16; ++j) p->palette[j] = pal.data() + 128 * j;
        p->mask = mask;
        p->half = 1u << (depth - 1);
      }
      // The loop drew this choice separately for each side. It is made equal here, so that either
      // both write magnitudes or neither does.
      pb.mags = pa.mags == nullptr ? nullptr : mb.data() + offset;
      // Negated and palette lanes are tried with 8-bit samples only; for 16-bit samples both masks
      // are zero.
      const uint32_t negate = sizeof(T) == 1 ? rng() & 0xFFFF : 0;
      const uint32_t palette = sizeof(T) == 1 && rng() % 4 == 0 ? rng() & 0xFFFF : 0;
      reconstruct_lanes_scalar<T>(pa, x, res, preds, sums, negate, palette);
      if constexpr (sizeof(T) == 1) {
        reconstruct_lanes_u8_avx2(pb, x, res, preds, sums, negate, palette);
      } else {
        reconstruct_lanes_u16_avx2(pb, x, res, preds, sums, negate, palette);
      }
      // Compares the left margin as well as the written column: c runs from -3 to 0, and 0 stands
      // for column x.
      for (int c = -3; c <= 0; ++c)
        for (uint32_t j = 0; j < 16; ++j) {
          const int col = c == 0 ? static_cast<int>(x) : c;
          ASSERT_EQ(ra.at(0, col, j), rb.at(0, col, j)) << "column " << col << " lane " << j;
        }
      for (uint32_t j = 0; j < 16; ++j) {
        ASSERT_EQ(outa[j], outb[j]) << "lane " << j << " correct " << pa.correct;
        if (pa.mags != nullptr) {
          ASSERT_EQ(ma[offset + 16 * x + j], mb[offset + 16 * x + j]);
        }
      }
    }
  }
}

TEST(DecodeKernels, Avx2ReconstructionMatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  check_reconstruction<uint8_t>(8);
  for (uint32_t depth : {9u, 12u, 16u}) check_reconstruction<uint16_t>(depth);
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Checks the last two steps on the way out, turning lane-major samples into rows and writing rows
// as pixels, with source and destination also shifted by one element.
template <typename T>
void check_output(uint32_t depth) {
  std::mt19937 rng(depth + 200);
  const uint32_t mask = (1u << depth) - 1;
  std::vector<T> lane_major(16 * 128 + 1), a(16 * 128), b(16 * 128);
  for (int round = 0; round < 20; ++round) {
    for (auto& v : lane_major) v = static_cast<T>(rng() & mask);
    for (uint32_t offset : {0u, 1u}) {
      transpose_lanes_scalar<T>(lane_major.data() + offset, a.data());
      if constexpr (sizeof(T) == 1) {
        transpose_lanes_u8_avx2(lane_major.data() + offset, b.data());
      } else {
        transpose_lanes_u16_avx2(lane_major.data() + offset, b.data());
      }
      ASSERT_EQ(a, b) << "transpose, depth " << depth;
    }
  }
  // Planes with extremes now and then; a sentinel after the last byte.
  std::vector<T> planes(4 * 128 + 1);
  // Room for four channels of 128 samples at two bytes each, 1024 bytes, plus 8 for the offset and
  // for bytes that should stay untouched.
  std::vector<uint8_t> oa(4 * 128 * 2 + 8), ob(4 * 128 * 2 + 8);
  // The ten colour transforms are tried only with three or four channels; one and two channels use
  // index 0. The widths lie around multiples of 8 and 16, where a vector loop hands over to its
  // tail.
  for (uint32_t ch = 1; ch <= 4; ++ch)
    for (uint32_t ci = 0; ci < (ch >= 3 ? 10u : 1u); ++ci)
      for (uint32_t n : {1u, 7u, 8u, 15u, 16u, 17u, 100u, 127u, 128u})
        for (uint32_t offset : {0u, 1u}) {
          for (auto& v : planes)
            v = static_cast<T>(rng() % 4 == 0 ? (rng() & 1 ? mask : 0) : rng() & mask);
          const T* p[4];
          for (uint32_t c = 0; c < 4; ++c) p[c] = planes.data() + offset + 128 * c;
          // Both buffers get the same filler and are compared in full, so a write beyond n pixels
          // on one side alone shows up as a difference.
          std::fill(oa.begin(), oa.end(), 0xA5);
          std::fill(ob.begin(), ob.end(), 0xA5);
          write_pixels_scalar<T>(p, ch, ci, depth, n, oa.data() + offset);
          if constexpr (sizeof(T) == 1) {
            write_pixels_u8_avx2(p, ch, ci, depth, n, ob.data() + offset);
          } else {
            write_pixels_u16_avx2(p, ch, ci, depth, n, ob.data() + offset);
          }
          ASSERT_EQ(oa, ob) << "depth " << depth << " channels " << ch << " colour " << ci
                            << " n " << n;
        }
}

TEST(DecodeKernels, Avx2OutputRowsMatchScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  check_output<uint8_t>(8);
  for (uint32_t depth : {9u, 10u, 12u, 16u}) check_output<uint16_t>(depth);
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

// Tables of random frequency shapes plus the certainty table at the end.
std::vector<uint32_t> random_tables(std::mt19937& rng, uint32_t count, uint32_t bps) {
  // Lays out count tables of 4096 entries one after the other, so table i starts at 4096 * i and
  // the certainty table at 4096 * count. The tests build their offsets on this layout.
  std::vector<uint32_t> t((count + 1) * 4096);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t freq[256] = {};
    // Even tables use at most 12 symbols and odd ones up to 255, which gives both steep and flat
    // distributions.
    const uint32_t used = 1 + rng() % (i % 2 ? 255 : 12);
    uint32_t left = 4096;
    for (uint32_t s = 0; s < used && left > 0; ++s) {
      // The frequencies have to add up to 4096. Each takes at most left / 2 + 1, which never
      // exceeds what is left, and the last symbol takes the whole remainder. A table with one
      // symbol gives it all 4096.
      const uint32_t f = s + 1 == used ? left : 1 + rng() % (left / 2 + 1);
      freq[s] = static_cast<uint16_t>(f);
      left -= f;
    }
    freq[0] = static_cast<uint16_t>(freq[0] + left);
    if (i + 1 == count)
      for (auto& f : freq) f = 16;  // every symbol byte, 240..255 included
    build_rans_table(freq, bps, t.data() + 4096 * i);
  }
  build_certainty_table(t.data() + 4096 * count);
  return t;
}

// Block 0 and its companion block 1 with random states, over four streams
// of `words` random words each.
RansDecoder random_two_block_decoder(std::mt19937& rng, uint32_t words,
                                     std::vector<uint8_t>* bytes) {
  // The 64 spare bytes are random like the rest, so a step that took them as stream data instead
  // of reading zero words past the end would differ from the scalar one.
  bytes->assign(2 * 4 * words + 64, 0);
  for (auto& b : *bytes) b = static_cast<uint8_t>(rng());
  RansDecoder d;
  d.blocks = 2;
  // Each block has 16 states and two streams. The states start anywhere in 2^15 .. 2^31 - 1.
  for (uint32_t i = 0; i < 32; ++i) d.state[i] = (1u << 15) + rng() % ((1u << 31) - (1u << 15));
  for (uint32_t k = 0; k < 4; ++k) {
    d.streams[k].words = bytes->data() + 2 * words * k;
    d.streams[k].length = words;
  }
  // The decoder points into the caller's vector, which has to outlive it and must not be resized
  // while it is in use.
  return d;
}

TEST(DecodeKernels, Avx2ResidualStepsMatchScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  build_lookup_tables();
  std::mt19937 rng(300);
  const std::vector<uint32_t> tables = random_tables(rng, 6, 1);
  for (int round = 0; round < 40; ++round) {
    // Streams long enough for many steps, or a few words short so that the
    // last steps read past the end (zero words, as the scalar step gives).
    const uint32_t words = round % 4 == 0 ? 3 + rng() % 20 : 4000;
    std::vector<uint8_t> bytes;
    RansDecoder a = random_two_block_decoder(rng, words, &bytes);
    // The copy shares the stream words, which are only read, but has its own states and positions,
    // so both kernels start from the same point and advance independently.
    RansDecoder b = a;
    for (int step = 0; step < 600; ++step) {
      alignas(32) uint32_t offsets[16];
      for (uint32_t l = 0; l < 16; ++l) offsets[l] = 4096 * (rng() % 7);  // 6: certainty
      // A third of the steps silence exactly one half, lanes 0..7 or 8..15, so that a whole stream
      // has nothing to do; the others silence random lanes.
      const uint32_t silent = rng() % 3 == 0 ? (rng() & 1 ? 0xFF : 0xFF00) : rng() & 0xFFFF;
      // One block's halves, or any two streams of the two blocks.
      uint32_t halves = block_halves(rng() % 2);
      if (round % 2) {
        // Adding 1 to 3 modulo 4 yields a stream other than s0: for s0 = 3 and an added 1 it is
        // stream 0. The two halves thus never share one stream position.
        const uint32_t s0 = rng() % 4, s1 = (s0 + 1 + rng() % 3) % 4;
        // The low byte names the stream of lanes 0..7 and the next byte that of lanes 8..15; the
        // shift binds tighter than the or.
        halves = s0 | s1 << 8;
      }
      alignas(16) int8_t ra[16], rb[16];
      decode_residuals8_scalar(&a, halves, tables.data(), offsets, silent, ra);
      decode_residuals8_avx2(&b, halves, tables.data(), offsets, silent, rb);
      ASSERT_EQ(0, std::memcmp(ra, rb, 16)) << "round " << round << " step " << step;
      ASSERT_EQ(0, std::memcmp(a.state, b.state, sizeof(a.state))) << "step " << step;
      for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(a.streams[k].pos, b.streams[k].pos);
    }
  }
}

TEST(DecodeKernels, Avx2SixteenBitResidualStepsMatchScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  build_lookup_tables();
  std::mt19937 rng(301);
  // Tokens of the odd tables reach 255, so some rounds end on a rejected token.
  const std::vector<uint32_t> tables = random_tables(rng, 6, 2);
  // Counts the rounds that ended on a rejected token. The check at the end needs at least one, as
  // otherwise the error path would go untested without notice.
  int rejected = 0;
  for (int round = 0; round < 60; ++round) {
    const uint32_t words = round % 4 == 0 ? 3 + rng() % 20 : 4000;
    std::vector<uint8_t> bytes;
    RansDecoder a = random_two_block_decoder(rng, words, &bytes);
    RansDecoder b = a;
    for (int step = 0; step < 400; ++step) {
      alignas(32) uint32_t offsets[16];
      // Mostly small-token tables, so that many halves need no extra bits.
      for (uint32_t l = 0; l < 16; ++l) offsets[l] = 4096 * (rng() % 4 == 0 ? rng() % 7 : 0);
      const uint32_t silent = rng() % 3 == 0 ? (rng() & 1 ? 0xFF : 0xFF00) : rng() & 0xFFFF;
      alignas(32) int32_t ra[16], rb[16];
      const int ca =
          decode_residuals16_scalar(&a, block_halves(0), tables.data(), offsets, silent, ra);
      const int cb =
          decode_residuals16_avx2(&b, block_halves(0), tables.data(), offsets, silent, rb);
      ASSERT_EQ(ca, cb) << "round " << round << " step " << step;
      if (ca != kOk) {
        // Both kernels have returned the same code, and that is all that is compared after a
        // rejection: residuals, states and positions are left out and the round ends.
        ++rejected;
        break;
      }
      ASSERT_EQ(0, std::memcmp(ra, rb, sizeof(ra))) << "round " << round << " step " << step;
      ASSERT_EQ(0, std::memcmp(a.state, b.state, sizeof(a.state))) << "step " << step;
      for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(a.streams[k].pos, b.streams[k].pos);
    }
  }
  EXPECT_GT(rejected, 0);
}

// Whole rows of columns, one plane, as the decoder runs them: the fused AVX2
// column equals the scalar composition in samples, magnitudes, states and
// stream positions.
template <typename T>
void check_columns(uint32_t depth) {
  using Residual = typename LaneTypes<T>::Residual;
  std::mt19937 rng(depth + 400);
  const uint32_t mask = (1u << depth) - 1;
  const std::vector<uint32_t> tables = random_tables(rng, 6, sizeof(T));
  for (int round = 0; round < 12; ++round) {
    Rows<T> ra(0), rb(0);
    fill_rows(rng, ra, depth);
    // Only the samples are copied. Both buffers have the same size, so the assignment reuses the
    // existing storage and the base pointers of rb stay valid.
    rb.bytes = ra.bytes;
    std::vector<uint16_t> ma(2 * kCols * 16), mb;
    for (auto& m : ma) m = static_cast<uint16_t>(rng() % 40);
    mb = ma;
    // Two blocks have four streams of 4500 words, 36000 bytes in all, followed by 64 spare bytes.
    std::vector<uint8_t> words(2 * 2 * 9000 + 64);
    for (auto& w : words) w = static_cast<uint8_t>(rng());
    RansDecoder da;
    da.blocks = 2;
    for (uint32_t i = 0; i < 32; ++i) da.state[i] = (1u << 15) + rng() % ((1u << 31) - (1u << 15));
    for (uint32_t k = 0; k < 4; ++k) {
      da.streams[k].words = words.data() + 2 * 4500 * k;
      da.streams[k].length = 4500;
    }
    RansDecoder db = da;
    PredictBlock<T> block;
    uint32_t modes[16];
    int16_t weights[4][16][kMaxWeights];
    // The rounds cycle through 8 base weights without taps, 12 with one and 16 with two.
    random_block(rng, 8 + 4 * (round % 3), round % 3, depth, &block, modes, weights);
    ContextSetup cs;
    for (uint32_t j = 0; j < 16; ++j) cs.lane_offset[j] = 4096 * (rng() % 7);
    // The first six contexts get a table each and all later ones share table 5, so every offset
    // stays within the tables built above.
    for (uint32_t i = 0; i < kMaxContexts; ++i) cs.context_offset[i] = 4096 * (i < 6 ? i : 5);
    cs.certainty_offset = 4096 * 6;
    cs.context_count = context_count_for(round % 2 ? 5 : 2, sizeof(T));
    cs.shift = depth - 8;
    cs.per_lane = round % 5 == 0;
    index_context_offsets(&cs);
    alignas(32) int8_t coeff[2][16];
    for (auto& c : coeff)
      for (auto& v : c) v = static_cast<int8_t>(static_cast<int>(rng() % 33) - 16);
    // The earlier residuals are zero here; varied ones are covered by check_reconstruction, and
    // chained ones by check_plane_columns.
    alignas(32) Residual r0[16] = {}, r1[16] = {}, outa[16], outb[16];
    std::vector<uint8_t> pal(16 * 128);
    for (auto& v : pal) v = static_cast<uint8_t>(rng());
    // Both jobs share the block, contexts, tables, coefficients and palette and differ only in
    // what decoding changes: rows, magnitudes, decoder and residual output. A job holds pointers,
    // so all of these must outlive it.
    auto job_of = [&](Rows<T>& r, std::vector<uint16_t>& m, RansDecoder& d, Residual* out) {
      ColumnJob<T> job;
      job.block = &block;
      job.rows = rows_of(r);
      job.contexts = &cs;
      job.mag_prev = m.data() + 16 * 3;
      job.mag_cur = m.data() + kCols * 16 + 16 * 3;
      job.rans = &d;
      job.tables = tables.data();
      job.recon.row = r.base[0];
      // This is the same row as mag_cur: the magnitudes written for one column are the left
      // neighbours of the next, so the columns have to be decoded in ascending order.
      job.recon.mags = m.data() + kCols * 16 + 16 * 3;
      job.recon.correct = round % 3;
      for (uint32_t h = 0; h < 2; ++h) {
        job.recon.coeff[h][0] = coeff[0];
        job.recon.coeff[h][1] = coeff[1];
      }
      job.recon.r0 = r0;
      job.recon.r1 = r1;
      job.recon.r_out = out;
      for (uint32_t j = 0; j < 16; ++j) job.recon.palette[j] = pal.data() + 128 * j;
      job.recon.mask = mask;
      job.recon.half = 1u << (depth - 1);
      return job;
    };
    const ColumnJob<T> ja = job_of(ra, ma, da, outa);
    const ColumnJob<T> jb = job_of(rb, mb, db, outb);
    const uint32_t y = round % 4 == 0 ? 0 : 2;
    // Taking the and of two random masks leaves each lane silent with a chance of one in four, so
    // most lanes really decode.
    const uint32_t silent_lanes = rng() & 0xFFFF & (rng() & 0xFFFF);
    for (uint32_t x = 0; x < 128; ++x) {
      const uint32_t silent = x % 32 == 31 ? 0xFFFF : silent_lanes;
      // The first row and the first column get no inner lanes, and the negated lanes are drawn
      // from the inner ones only.
      const uint32_t inner = x > 0 && y > 0 ? rng() & 0xFFFF : 0;
      const uint32_t negate = sizeof(T) == 1 ? inner & rng() : 0;
      const uint32_t palette = sizeof(T) == 1 && x % 16 == 3 ? rng() & 0xFFFF : 0;
      // Even columns step on block 0 and odd ones on block 1, so both sets of states and all four
      // streams are in use.
      const uint32_t halves = block_halves(x & 1);
      const int ca = decode_column_scalar<T>(ja, x, y, halves, silent, inner, negate, palette);
      int cb;
      if constexpr (sizeof(T) == 1) {
        cb = decode_column_u8_avx2(jb, x, y, halves, silent, inner, negate, palette);
      } else {
        cb = decode_column_u16_avx2(jb, x, y, halves, silent, inner, negate, palette);
      }
      ASSERT_EQ(ca, cb) << "x " << x;
      if (ca != kOk) break;
      ASSERT_EQ(0, std::memcmp(da.state, db.state, sizeof(da.state))) << "x " << x;
      for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(da.streams[k].pos, db.streams[k].pos);
      ASSERT_EQ(0, std::memcmp(outa, outb, sizeof(outa))) << "x " << x;
    }
    // The whole buffers are compared, margins and other rows included, so a stray write outside
    // the decoded columns is found too.
    ASSERT_EQ(ra.bytes, rb.bytes) << "samples, round " << round;
    ASSERT_EQ(ma, mb) << "magnitudes, round " << round;
  }
}

// How check_plane_columns drives the kernels: one column at a time, or runs
// of columns cut as the decoder cuts them (at column 1, at a right edge and
// at each 32-column block), side by side or (inter-channel taps and table
// choices that read the sums) plane after plane.
struct PlaneDrive {
  const char* what;
  // When set, planes 1 and 2 may also predict from the samples of earlier planes; otherwise the
  // test gives them no inter-channel taps.
  bool tables_first;
  bool runs;
  // Makes the run functions finish each plane before the next one, and lets the test use contexts
  // that depend on the prediction sums. Without it every plane has the 12 contexts of the activity
  // classes alone.
  bool in_order;
};

// The modes are separate entries because each takes another path through the kernels. Plane after
// plane is tried only for runs with the tables chosen first.
constexpr PlaneDrive kPlaneDrives[] = {
    {"columns, separate planes", false, false, false},
    {"columns, tables first", true, false, false},
    {"runs, separate planes", false, true, false},
    {"runs, tables first", true, true, false},
    {"runs, plane after plane", true, true, true},
};

// Column runs [x0, x1) of a 128-column row as the decoder cuts them with its
// right edge at 77.
constexpr std::pair<uint32_t, uint32_t> kColumnRuns[] = {{0, 1},   {1, 32},  {32, 64},
                                                         {64, 77}, {77, 96}, {96, 128}};

// Several planes of one column at once, as the decoder runs planes without
// inter-channel taps: the AVX2 twin (stages side by side) equals the scalar
// plane-by-plane order, with the correction reading earlier planes. Runs of
// columns also alternate state blocks between even and odd columns when
// there are fewer than 3 planes.
template <typename T>
void check_plane_columns(uint32_t depth, uint32_t planes, const PlaneDrive& drive) {
  const bool tables_first = drive.tables_first;
  using Residual = typename LaneTypes<T>::Residual;
  std::mt19937 rng(depth + 500 + planes);
  const uint32_t mask = (1u << depth) - 1;
  const std::vector<uint32_t> tables = random_tables(rng, 6, sizeof(T));
  for (int round = 0; round < 6; ++round) {
    std::vector<Rows<T>> ra, rb;  // never copied: base points into bytes
    std::vector<std::vector<uint16_t>> ma, mb;
    ra.reserve(planes);
    rb.reserve(planes);
    for (uint32_t c = 0; c < planes; ++c) {
      ra.emplace_back(0);
      fill_rows(rng, ra.back(), depth);
      rb.emplace_back(0);
      // Same size again, so the samples are copied into the existing buffer and base keeps
      // pointing at it.
      rb.back().bytes = ra.back().bytes;
      ma.emplace_back(2 * kCols * 16);
      for (auto& m : ma.back()) m = static_cast<uint16_t>(rng() % 40);
      mb.push_back(ma.back());
    }
    RansDecoder da;
    // 16-bit: the companions follow; runs of 1 or 2 planes use twice the blocks.
    da.blocks = (drive.runs && planes <= 2 ? 4 : 2) * planes;
    std::vector<uint8_t> words(2 * 4500 * 2 * da.blocks + 64);  // 2B streams of 4500 words
    for (auto& w : words) w = static_cast<uint8_t>(rng());
    for (uint32_t i = 0; i < 16 * da.blocks; ++i)
      da.state[i] = (1u << 15) + rng() % ((1u << 31) - (1u << 15));
    // Odd rounds of runs: streams short enough that the later runs find too
    // few words left for a whole run, and some read past their end.
    const uint32_t length = drive.runs && round % 2 ? 300 : 4500;
    for (uint32_t k = 0; k < 2 * da.blocks; ++k) {
      da.streams[k].words = words.data() + 2 * 4500 * k;
      // The streams stay 4500 words apart even when their length is 300, so the words beyond the
      // end are random. A step that ignores the length therefore reads something other than the
      // zero words it should see.
      da.streams[k].length = length;
    }
    RansDecoder db = da;
    std::vector<PredictBlock<T>> blocks(planes);
    std::vector<ContextSetup> cs(planes);
    for (uint32_t c = 0; c < planes; ++c) {
      uint32_t modes[16];
      int16_t weights[4][16][kMaxWeights];
      // Tables first: planes 1 and 2 weigh the earlier planes' samples. 16
      // base weights at most: 20 occur only without colour.
      const uint32_t inter = tables_first && c < 3 ? c : 0;
      // The base weights go through 4, 8, 12 and 16. Plane 1 gets one inter-channel tap and plane
      // 2 two, while planes 0 and 3 have none.
      random_block(rng, 4 + 4 * (round % 4), inter, depth, &blocks[c], modes, weights);
      for (uint32_t j = 0; j < 16; ++j) cs[c].lane_offset[j] = 4096 * (rng() % 7);
      // Shifting by the plane number gives neighbouring planes different tables for the same
      // context, so a kernel that mixes up its planes is caught.
      for (uint32_t i = 0; i < kMaxContexts; ++i) cs[c].context_offset[i] = 4096 * ((i + c) % 6);
      cs[c].certainty_offset = 4096 * 6;
      cs[c].context_count = drive.in_order ? context_count_for(5, sizeof(T)) : 12;
      cs[c].shift = depth - 8;
      cs[c].per_lane = (round + c) % 4 == 0;
      index_context_offsets(&cs[c]);
    }
    // Every third round the planes stand for pairs of planes sharing the
    // lanes: lanes 8..15 choose their tables by another setup and step on a
    // stream of another block.
    const bool paired = round % 3 == 2 && planes < 4;  // shared lanes leave at most 3
    // Sized once and never grown, so the addresses stored in cs below stay valid for the whole
    // round.
    std::vector<ContextSetup> upper(cs);
    if (paired)
      for (uint32_t c = 0; c < planes; ++c) {
        // The shift differs from that of the lower setup by c + 1, which is 1 to 3 here, so for
        // each context the two halves read different tables.
        for (uint32_t i = 0; i < kMaxContexts; ++i)
          upper[c].context_offset[i] = 4096 * ((i + 2 * c + 1) % 6);
        index_context_offsets(&upper[c]);
        cs[c].upper = &upper[c];
        cs[c].half_per_lane[0] = cs[c].per_lane;
        cs[c].half_per_lane[1] = (round + c) % 3 == 0;
        cs[c].per_lane = cs[c].half_per_lane[0] && cs[c].half_per_lane[1];
      }
    // Half 0 of block c and half 1 of the next plane's block: all streams
    // distinct; odd columns of one or two planes on the second set of blocks.
    auto halves_of = [&](uint32_t c, uint32_t odd) {
      // With one or two planes the odd columns move on by as many blocks as there are planes:
      // plane 1 of 2 uses block 1 in even columns and block 3 in odd ones.
      const uint32_t shift = planes <= 2 ? planes * odd : 0;
      if (!paired) return block_halves(c + shift);
      // With three planes, plane 2 takes stream 4 for lanes 0..7 and, wrapping round to block 0,
      // stream 1 for lanes 8..15. Each stream is then used by one half only.
      return 2 * (c + shift) | (2 * ((c + 1) % planes + shift) + 1) << 8;
    };
    alignas(32) int8_t coeff[2][16];
    for (auto& c : coeff)
      for (auto& v : c) v = static_cast<int8_t>(static_cast<int>(rng() % 33) - 16);
    // Paired 8-bit planes 0 and 1: lanes 8..15 corrected from lanes 0..7.
    alignas(32) int8_t coeff_upper[16] = {};
    // Lanes 0..7 keep a zero coefficient, as they are the source of this correction and not its
    // target.
    for (uint32_t j = 8; j < 16; ++j) coeff_upper[j] = coeff[0][j];
    // Residuals of planes 0 to 2. A plane leaves its own here and later planes read them, so an
    // error in an early plane spreads to the later ones as it would in the decoder.
    alignas(32) Residual used_a[3][16] = {}, used_b[3][16] = {};
    std::vector<uint8_t> pal(16 * 128);
    for (auto& v : pal) v = static_cast<uint8_t>(rng());
    auto jobs_of = [&](std::vector<Rows<T>>& r, std::vector<std::vector<uint16_t>>& m,
                       RansDecoder& d, Residual (*used)[16]) {
      std::vector<ColumnJob<T>> jobs(planes);
      for (uint32_t c = 0; c < planes; ++c) {
        ColumnJob<T>& job = jobs[c];
        job.block = &blocks[c];
        job.rows = rows_of(r[c]);
        for (uint32_t q = 0; q < 2 && q < planes; ++q) {
          job.rows.inter[q][0] = r[q].base[0];
          job.rows.inter[q][1] = r[q].base[1];
        }
        job.contexts = &cs[c];
        job.mag_prev = m[c].data() + 16 * 3;
        job.mag_cur = m[c].data() + kCols * 16 + 16 * 3;
        job.rans = &d;
        job.tables = tables.data();
        job.recon.row = r[c].base[0];
        job.recon.mags = m[c].data() + kCols * 16 + 16 * 3;
        // In odd rounds the plane number doubles as the number of earlier residuals used: none for
        // plane 0, one for plane 1, two for plane 2. Plane 3 is never corrected.
        job.recon.correct = c < 3 && round % 2 ? c : 0;
        for (uint32_t h = 0; h < 2; ++h) {
          job.recon.coeff[h][0] = coeff[0];
          job.recon.coeff[h][1] = coeff[1];
        }
        if (paired && sizeof(T) == 1 && round % 2 && c == 0) {
          // Paired rounds are 2 and 5, so with the odd-round condition only round 5 tries this
          // mode, and only on the first plane.
          job.recon.correct = 3;
          for (uint32_t h = 0; h < 2; ++h) job.recon.coeff[h][0] = coeff_upper;
        }
        job.recon.r0 = used[0];
        job.recon.r1 = used[1];
        // Only the first three planes pass residuals on; a fourth has no slot in the arrays and so
        // gets no output pointer.
        job.recon.r_out = c < 3 ? used[c] : nullptr;
        for (uint32_t j = 0; j < 16; ++j) job.recon.palette[j] = pal.data() + 128 * j;
        job.recon.mask = mask;
        job.recon.half = 1u << (depth - 1);
      }
      return jobs;
    };
    const std::vector<ColumnJob<T>> ja = jobs_of(ra, ma, da, used_a);
    const std::vector<ColumnJob<T>> jb = jobs_of(rb, mb, db, used_b);
    // Rows of both parities: the weight phase follows the row's.
    const uint32_t y = round % 3 == 0 ? 0 : round % 3 == 1 ? 2 : 3;
    bool rejected = false;
    if (drive.runs) {
      for (const auto& [x0, x1] : kColumnRuns) {
        // Element 0 serves the even columns and element 1 the odd ones. Only the streams differ
        // between them; the masks are the same for the whole run.
        ColumnLanes<T> lanes[2];
        for (uint32_t c = 0; c < planes; ++c) {
          // One run with a whole silent half per plane (a right edge), which
          // the unchecked steps skip as the checked ones do.
          const uint32_t half_silent = x0 == 64 ? (c & 1 ? 0xFF00 : 0x00FF) : 0;
          // The run from 96 is silent in all lanes. Elsewhere each lane is silent with a chance of
          // one in four, on top of the silent half in the run from 64.
          const uint32_t silent =
              x0 == 96 ? 0xFFFF : half_silent | (rng() & 0xFFFF & (rng() & 0xFFFF));
          // The mask holds for a whole run, which is why column 0 is a run of its own: it must
          // have no inner lanes, while the columns from 1 on may.
          const uint32_t inner = x0 > 0 && y > 0 ? rng() & 0xFFFF : 0;
          const uint32_t negate = sizeof(T) == 1 ? inner & rng() : 0;
          const uint32_t palette = sizeof(T) == 1 && c < 3 && x0 == 32 ? rng() & 0xFFFF : 0;
          for (uint32_t odd = 0; odd < 2; ++odd) {
            lanes[odd].tables_first = tables_first;
            lanes[odd].halves[c] = halves_of(c, odd);
            lanes[odd].silent[c] = silent;
            lanes[odd].adaptive_inner[c] = inner;
            lanes[odd].negate[c] = negate;
            lanes[odd].palette[c] = palette;
          }
        }
        const int ca = decode_column_run_scalar<T>(ja.data(), planes, x0, x1, y, lanes,
                                                   !drive.in_order);
        int cb;
        if constexpr (sizeof(T) == 1) {
          cb = decode_column_run_u8_avx2(jb.data(), planes, x0, x1, y, lanes, !drive.in_order);
        } else {
          cb = decode_column_run_u16_avx2(jb.data(), planes, x0, x1, y, lanes, !drive.in_order);
        }
        ASSERT_EQ(ca, cb) << drive.what << ", columns " << x0 << " .. " << x1;
        // A rejection stops the runs of this round before states and positions are compared, and
        // the flag keeps the samples out of the comparison as well.
        if (ca != kOk) {
          rejected = true;
          break;
        }
        ASSERT_EQ(0, std::memcmp(da.state, db.state, sizeof(da.state)))
            << drive.what << ", columns " << x0 << " .. " << x1;
        for (uint32_t k = 0; k < 2 * da.blocks; ++k)
          ASSERT_EQ(da.streams[k].pos, db.streams[k].pos);
      }
    }
    for (uint32_t x = 0; x < 128 && !drive.runs; ++x) {
      ColumnLanes<T> lanes;
      lanes.tables_first = tables_first;
      for (uint32_t c = 0; c < planes; ++c) {
        lanes.halves[c] = halves_of(c, 0);
        // Every 32nd column is silent in all lanes, so a step that must consume nothing occurs
        // between ordinary ones.
        lanes.silent[c] = x % 32 == 31 ? 0xFFFF : rng() & 0xFFFF & (rng() & 0xFFFF);
        lanes.adaptive_inner[c] = x > 0 && y > 0 ? rng() & 0xFFFF : 0;
        lanes.negate[c] = sizeof(T) == 1 ? lanes.adaptive_inner[c] & rng() : 0;
        lanes.palette[c] = sizeof(T) == 1 && c < 3 && x % 16 == 3 ? rng() & 0xFFFF : 0;
      }
      const int ca = decode_columns_scalar<T>(ja.data(), planes, x, y, lanes);
      int cb;
      if constexpr (sizeof(T) == 1) {
        cb = decode_columns_u8_avx2(jb.data(), planes, x, y, lanes);
      } else {
        cb = decode_columns_u16_avx2(jb.data(), planes, x, y, lanes);
      }
      ASSERT_EQ(ca, cb) << "x " << x;
      // A rejected Token ends the record; the column's samples do not matter.
      if (ca != kOk) {
        rejected = true;
        break;
      }
      ASSERT_EQ(0, std::memcmp(da.state, db.state, sizeof(da.state))) << "x " << x;
      for (uint32_t k = 0; k < 2 * da.blocks; ++k) ASSERT_EQ(da.streams[k].pos, db.streams[k].pos);
    }
    // The planes may have stopped at different stages when the token was rejected, so neither
    // samples nor magnitudes are compared for this round.
    if (rejected) continue;
    for (uint32_t c = 0; c < planes; ++c) {
      ASSERT_EQ(ra[c].bytes, rb[c].bytes)
          << drive.what << ": samples of plane " << c << ", round " << round;
      ASSERT_EQ(ma[c], mb[c]) << drive.what << ": magnitudes of plane " << c << ", round " << round;
    }
  }
}

// Four plane counts with five ways of driving them and two sample widths make 40 combinations of
// six rounds each.
TEST(DecodeKernels, Avx2PlaneColumnsMatchScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  build_lookup_tables();
  for (uint32_t planes : {1u, 2u, 3u, 4u})
    for (const PlaneDrive& drive : kPlaneDrives) {
      check_plane_columns<uint8_t>(8, planes, drive);
      check_plane_columns<uint16_t>(12, planes, drive);
    }
}

// Runs the single-plane column at the narrowest and widest sample depths in use here, with 10 bits
// between them, where the context shift is 2.
TEST(DecodeKernels, Avx2ColumnsMatchScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  build_lookup_tables();
  check_columns<uint8_t>(8);
  for (uint32_t depth : {10u, 16u}) check_columns<uint16_t>(depth);
}

}  // namespace
}  // namespace kivor
