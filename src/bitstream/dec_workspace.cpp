// Allocation of the group decoder's per-thread buffers.
#include "bitstream/dec_group.h"

namespace kivor {

int init_decode_workspace(const CodingGeometry& geo, DecodeWorkspace* ws) {
  const uint64_t ch = geo.channels;
  const uint64_t bps = geo.bytes_per_sample;
  const uint64_t table_entries = (geo.context_count + 16) * ch * 4096 + 4128;
  if (!ws->record_storage.allocate(max_record_length(geo) + kRecordPadding, 64, true))
    return kFail;
  ws->record = ws->record_storage.data();
  if (!ws->tables.allocate(table_entries * 4, 32)) return kFail;
  if (!ws->side.allocate(ch * 17152, 32)) return kFail;
  if (!ws->work.allocate(2097152, 32)) return kFail;
  if (geo.level > 0 && bps == 2) {
    const uint64_t wide = (ch * 17408 + 16383) / 16384 * 16384 + 4096;
    if (!ws->wide.allocate(wide, 4096)) return kFail;
  }
  if (!ws->samples.allocate(bps * 196608, 32)) return kFail;
  if (!ws->extra.allocate(group_scratch_bytes(), 64, true)) return kFail;
  construct_group_scratch(ws->extra.data());
  // Certainty table: symbol 0 with frequency 4096, after the group's tables.
  uint32_t* cert = ws->tables.as<uint32_t>() + (geo.context_count + 16) * ch * 4096 + 32;
  for (uint32_t j = 0; j < 4096; ++j) cert[j] = (j << 12) | 4095;
  ws->record_length = 0;
  ws->checksum = 0;
  return kOk;
}

}  // namespace kivor
