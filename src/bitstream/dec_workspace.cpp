// Allocation of the group decoder's per-thread buffers.
#include "bitstream/dec_group.h"

#include "bitstream/dec_palette.h"
#include "bitstream/dec_record.h"
#include "bitstream/rans.h"

namespace kivor {

static bool has_palette_blocks(const CodingGeometry& geo) {
  return geo.bytes_per_sample == 1 && geo.channels == 3 && geo.level >= 3;
}

uint64_t decode_workspace_bytes(const CodingGeometry& geo) {
  uint64_t n = max_record_length(geo) + kRecordPadding;
  n += table_area_entries(geo.context_count, geo.channels) * 4;
  if (has_palette_blocks(geo)) n += palette_samples_bytes(geo.strip_height);
  return n + group_scratch_bytes();
}

int init_decode_workspace(const CodingGeometry& geo, DecodeWorkspace* ws) {
  // Not zeroed: whoever places a record here zeroes the padding after it, and
  // the untouched pages of a buffer this large are never faulted in.
  if (!ws->record_storage.allocate(max_record_length(geo) + kRecordPadding, 64)) return kFail;
  ws->record = ws->record_storage.data();
  if (!ws->tables.allocate(table_area_entries(geo.context_count, geo.channels) * 4, 32))
    return kFail;
  // Palette blocks exist only in 8-bit RGB groups from level 3 on.
  if (has_palette_blocks(geo)) {
    if (!ws->work.allocate(palette_samples_bytes(geo.strip_height), 32)) return kFail;
  }
  if (!ws->extra.allocate(group_scratch_bytes(), 64, true)) return kFail;
  construct_group_scratch(ws->extra.data());
  build_certainty_table(ws->tables.as<uint32_t>() +
                        certainty_table_offset(geo.context_count, geo.channels));
  ws->record_length = 0;
  ws->checksum = 0;
  return kOk;
}

}  // namespace kivor
