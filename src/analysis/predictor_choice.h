// Block predictor decision rules: which mode a block takes from its measured
// costs. Pure functions of the sums, so every tie rule is testable alone.
#pragma once

#include <cstdint>

namespace kivor {

// Stands for "no least-squares predictor": above every real sum, and
// 105 % of it still fits 64 bits.
inline constexpr int64_t kNoLeastSquares = (int64_t{1} << 51) - 1;
// Returned for the least-squares predictor (written as mode 12 + class).
inline constexpr uint32_t kChooseLeastSquares = 100;

// Sums of one block over its cost rows, indexed by mode (0..4, 6, 7, 8;
// other entries unused). bits[7] counts only when mode 7 is offered.
struct BlockCosts {
  int64_t bits[9] = {};
  int64_t l1[9] = {};
  int64_t ls_bits = kNoLeastSquares;
  int64_t ls_l1 = kNoLeastSquares;
  bool offer7 = false;
};

// 16-bit levels 1 and 2, 8-bit level 1, repetitive 8-bit tiles.
uint32_t choose_by_bits(const BlockCosts& b);
// 8-bit levels 2..5 on a tile that is not repetitive.
uint32_t choose_8bit(const BlockCosts& b);
// 16-bit levels 3..5 (mode 8 offered).
uint32_t choose_16bit(const BlockCosts& b);
// The repetitive-tile test of 8-bit levels 2..5.
inline bool is_repetitive(int64_t equal, int64_t total) { return 100 * equal >= 40 * total; }

}  // namespace kivor
