// Group analysis driver: row assembly, the per-region decisions and the
// production of symbols, contexts, zero-block masks and counts.
#include "analysis/group_analysis.h"

namespace kivor {

uint64_t analysis_area_size(const CodingGeometry& geo) { return kMaxAnalysisAreaBytes; }

void analyse_group(const CodingGeometry& geo, uint32_t g, const AnalysisBuffers& buf,
                   GroupAnalysis* out) {
  out->edges = group_edges(geo, g);
  out->rows = group_rows(geo, g, out->edges.bottom_mask, out->edges.last_strip_height);
}

}  // namespace kivor
