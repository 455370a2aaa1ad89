// What the tile analysis does at each level: which stages run, which block
// predictors compete and how they are chosen, which rows and lanes each
// stage samples, and how symbols are counted. The stages read this table;
// none of them tests the level itself.
#pragma once

#include <cstdint>

namespace kivor {

// How a block's predictor is chosen (predictor_choice.h holds the rules).
enum class BlockChoice : uint8_t {
  kMed,         // every block MED, nothing costed
  kMedOrFlat,   // MED, or mode 6 when it costs strictly fewer bits
  kFewestBits,  // choose_by_bits
  kWeighed,     // choose_8bit (choose_by_bits on a repetitive tile), choose_16bit
};

// Rows of a band whose samples the 8-bit block costs read.
enum class CostRows : uint8_t {
  kEveryFourth,  // y mod 4 = 2
  kOdd,
  kAll,
};

// How SymbolCounts is filled.
enum class Counting : uint8_t {
  kLaneSampled,  // per lane and channel, every fourth column
  kLane,         // per lane and channel, every column
  kContext,      // per channel and context, every column; contexts are written
};

struct LevelPlan {
  // Colour transforms (3 or 4 channels).
  bool colour_per_tile8;        // 8-bit: a transform per tile, else one per group
  bool colour_left_only8;       // 8-bit: costs predict from W alone on every 16th row
  uint8_t colour_lane_step16;   // 16-bit: costs sample every n-th lane
  // Block modes.
  BlockChoice choice8, choice16;
  bool gradient16;              // 16-bit: mode 8 costed and offered
  CostRows cost_rows8;          // 16-bit blocks cost their odd rows
  // Least-squares weight sets.
  bool least_squares;
  bool activity_classes;        // three classes per channel, by the blocks' MED l1
  uint8_t ls_step, ls_step_gray;  // statistics of every n-th row (gray: 1 channel)
  bool sign_adjust8;            // 8-bit least-squares residuals are sign adjusted
  // Inter-channel weights (3 or 4 channels; 8-bit ones at every level).
  bool inter_channel16;
  uint8_t inter_step8;          // 8-bit sums every n-th row
  // Palette blocks (8-bit, 3 channels), counts.
  bool palettes;
  bool tile_counts8;            // 8-bit TileCounts, every fourth column
  Counting counting;
};

inline constexpr LevelPlan kLevelPlans[6] = {
    // Level 0
    {.colour_per_tile8 = true, .colour_left_only8 = true, .colour_lane_step16 = 4,
     .choice8 = BlockChoice::kMedOrFlat, .choice16 = BlockChoice::kMed,
     .gradient16 = false, .cost_rows8 = CostRows::kEveryFourth,
     .least_squares = false, .activity_classes = false, .ls_step = 21, .ls_step_gray = 21,
     .sign_adjust8 = false, .inter_channel16 = false, .inter_step8 = 4,
     .palettes = false, .tile_counts8 = false, .counting = Counting::kLaneSampled},
    // Level 1
    {.colour_per_tile8 = true, .colour_left_only8 = true, .colour_lane_step16 = 1,
     .choice8 = BlockChoice::kFewestBits, .choice16 = BlockChoice::kFewestBits,
     .gradient16 = false, .cost_rows8 = CostRows::kOdd,
     .least_squares = true, .activity_classes = false, .ls_step = 21, .ls_step_gray = 21,
     .sign_adjust8 = false, .inter_channel16 = true, .inter_step8 = 4,
     .palettes = false, .tile_counts8 = false, .counting = Counting::kLane},
    // Level 2
    {.colour_per_tile8 = false, .colour_left_only8 = false, .colour_lane_step16 = 1,
     .choice8 = BlockChoice::kWeighed, .choice16 = BlockChoice::kFewestBits,
     .gradient16 = false, .cost_rows8 = CostRows::kOdd,
     .least_squares = true, .activity_classes = false, .ls_step = 21, .ls_step_gray = 21,
     .sign_adjust8 = false, .inter_channel16 = true, .inter_step8 = 2,
     .palettes = false, .tile_counts8 = false, .counting = Counting::kContext},
    // Level 3
    {.colour_per_tile8 = false, .colour_left_only8 = false, .colour_lane_step16 = 1,
     .choice8 = BlockChoice::kWeighed, .choice16 = BlockChoice::kWeighed,
     .gradient16 = true, .cost_rows8 = CostRows::kAll,
     .least_squares = true, .activity_classes = false, .ls_step = 21, .ls_step_gray = 21,
     .sign_adjust8 = false, .inter_channel16 = true, .inter_step8 = 1,
     .palettes = true, .tile_counts8 = true, .counting = Counting::kContext},
    // Level 4
    {.colour_per_tile8 = false, .colour_left_only8 = false, .colour_lane_step16 = 1,
     .choice8 = BlockChoice::kWeighed, .choice16 = BlockChoice::kWeighed,
     .gradient16 = true, .cost_rows8 = CostRows::kAll,
     .least_squares = true, .activity_classes = false, .ls_step = 13, .ls_step_gray = 9,
     .sign_adjust8 = true, .inter_channel16 = true, .inter_step8 = 1,
     .palettes = true, .tile_counts8 = true, .counting = Counting::kContext},
    // Level 5
    {.colour_per_tile8 = false, .colour_left_only8 = false, .colour_lane_step16 = 1,
     .choice8 = BlockChoice::kWeighed, .choice16 = BlockChoice::kWeighed,
     .gradient16 = true, .cost_rows8 = CostRows::kAll,
     .least_squares = true, .activity_classes = true, .ls_step = 9, .ls_step_gray = 9,
     .sign_adjust8 = true, .inter_channel16 = true, .inter_step8 = 1,
     .palettes = true, .tile_counts8 = true, .counting = Counting::kContext},
};

// Couplings the stages rely on: a choice past MED or flat reads the
// least-squares costs, and choose_16bit reads mode 8's.
constexpr bool plan_is_consistent(const LevelPlan& p) {
  const bool ls8 = p.choice8 != BlockChoice::kMed && p.choice8 != BlockChoice::kMedOrFlat;
  const bool ls16 = p.choice16 != BlockChoice::kMed && p.choice16 != BlockChoice::kMedOrFlat;
  return p.least_squares == ls8 && p.least_squares == ls16 &&
         p.gradient16 == (p.choice16 == BlockChoice::kWeighed) &&
         (p.least_squares || !p.activity_classes);
}
static_assert(plan_is_consistent(kLevelPlans[0]) && plan_is_consistent(kLevelPlans[1]) &&
              plan_is_consistent(kLevelPlans[2]) && plan_is_consistent(kLevelPlans[3]) &&
              plan_is_consistent(kLevelPlans[4]) && plan_is_consistent(kLevelPlans[5]));

// Levels are 0..5 (checked where the header is parsed).
inline const LevelPlan& level_plan(uint32_t level) { return kLevelPlans[level]; }

}  // namespace kivor
