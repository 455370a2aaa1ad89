// Encoder level 6: level 5's format with the choices that pay most made
// again by coded size, in a second pass per group; the group keeps the
// smallest record it found, so it is never larger than at level 5.
#pragma once

#include <cstdint>

#include "analysis/group_analysis.h"
#include "encoder/enc_group.h"
#include "encoder/table_planning.h"

namespace kivor {

// What one coding of a group leaves behind besides its record: the
// analysis (in the workspace) and the table plan.
struct CodedPass {
  const GroupAnalysis* analysis = nullptr;
  TablePlan plan;
};

// write_coded_record with a second pass's hints (null for a first pass) and
// the ContextPlane to write.
[[nodiscard]] int write_coded_pass(const CodingGeometry& geo, const RowSource& rows,
                                   EncodeWorkspace* ws, uint32_t g, uint64_t capacity,
                                   const PassHints* hints, uint8_t* context_plane,
                                   uint64_t* length, CodedPass* pass);

// Bytes of EncodeWorkspace::search_hints: symbol costs, saved block modes
// and inter-channel weights.
inline constexpr uint64_t kSearchCostEntries = 4ull * 36 * 256;
inline constexpr uint64_t kSearchHintBytes =
    kSearchCostEntries * 2 + sizeof(GroupAnalysis::modes) + sizeof(GroupAnalysis::inter_channel);

// encode_group at encoder level 6 (geo.level 5).
void encode_group_searched(const CodingGeometry& geo, const RowSource& rows, EncodeWorkspace* ws,
                           uint32_t g);

}  // namespace kivor
