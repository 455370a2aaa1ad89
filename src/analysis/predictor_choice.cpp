// Block predictor decision rules. A later candidate replaces the best only
// when strictly cheaper, so ties keep the lower mode.
#include "analysis/predictor_choice.h"

namespace kivor {

uint32_t choose_by_bits(const BlockCosts& b) {
  uint32_t choice = 0;
  int64_t cur = b.bits[0];
  for (uint32_t m = 1; m <= 4; ++m)
    if (b.bits[m] < cur) choice = m, cur = b.bits[m];
  if (b.bits[6] < cur) choice = 6, cur = b.bits[6];
  if (b.offer7 && b.bits[7] < cur) choice = 7, cur = b.bits[7];
  if (b.ls_bits < cur) choice = kChooseLeastSquares;
  return choice;
}

uint32_t choose_8bit(const BlockCosts& b) {
  uint32_t best = 0;
  for (uint32_t m = 1; m <= 4; ++m)
    if (b.l1[m] < b.l1[best]) best = m;
  uint32_t choice;
  int64_t cur;
  // Least squares needs the better l1 and at most 5 % more bits.
  if (b.ls_l1 < b.l1[best] && 100 * b.ls_bits <= 105 * b.bits[best])
    choice = kChooseLeastSquares, cur = b.ls_bits;
  else
    choice = best, cur = b.bits[best];
  if (b.bits[6] < cur) choice = 6, cur = b.bits[6];
  if (b.offer7 && b.bits[7] < cur) choice = 7;
  return choice;
}

uint32_t choose_16bit(const BlockCosts& b) {
  static constexpr uint32_t kL1Modes[] = {0, 1, 2, 3, 4, 8};
  static constexpr uint32_t kBitModes[] = {0, 1, 2, 3, 4, 6, 8};
  uint32_t h = 0;
  for (uint32_t m : kL1Modes)
    if (b.l1[m] < b.l1[h]) h = m;
  // Candidate A: the best l1, candidate B: the fewest bits.
  uint32_t a;
  int64_t cost_a;
  if (b.ls_l1 < b.l1[h]) a = kChooseLeastSquares, cost_a = b.ls_bits;
  else a = h, cost_a = b.bits[h];
  if (b.bits[6] < cost_a) a = 6, cost_a = b.bits[6];
  uint32_t bm = 0;
  for (uint32_t m : kBitModes)
    if (b.bits[m] < b.bits[bm]) bm = m;
  int64_t cost_b = b.bits[bm];
  if (b.ls_bits < cost_b) bm = kChooseLeastSquares, cost_b = b.ls_bits;
  uint32_t choice;
  int64_t cost;
  if (100 * cost_a <= 105 * cost_b) choice = a, cost = cost_a;
  else choice = bm, cost = cost_b;
  if (b.offer7 && b.bits[7] < cost && b.bits[7] < b.bits[6]) choice = 7;
  return choice;
}

}  // namespace kivor
