// Decoder-side half of the side-information re-encoding test: parses a
// recorded group with the format's readers into plain arrays.
#include "side_info_source.h"

#include <vector>

#include "bitstream/dec_record.h"
#include "bitstream/dec_side_info.h"

namespace kivor::test {

// Reads the record in its stored order. `*out` must come in zeroed, since mask bits are only ever
// added; a false return can leave `section` already filled.
bool extract_side_info(const uint8_t* record, size_t length, const CodingGeometry& geo,
                       PlainSideInfo* out) {
  if (length < 2 || record[0] != kRecordCoded) return false;
  const uint32_t ch = geo.channels, bps = geo.bytes_per_sample, level = geo.level;
  ByteCursor in{record + 1, record + length};
  std::vector<uint32_t> area(table_area_entries(geo.context_count, ch));
  GroupTables tables;
  // The tables themselves are not used: reading them is what moves the cursor to the side
  // information behind them.
  if (read_table_section(in, ch, bps, level, area.data(), &tables) != kOk) return false;
  // Taken before the length is read, so that `section` keeps the prefix, while the range decoder
  // gets only the `n` bytes after it.
  const uint8_t* start = in.cur;
  const uint8_t* bytes = nullptr;
  uint32_t n = 0;
  if (read_length_prefixed(in, &bytes, &n) != kOk) return false;
  out->section.assign(start, in.cur);
  const SideInfoLayout layout = side_info_layout(geo);
  RangeDecoder rd;
  rd.start(bytes, n);
  static SideInfo s;  // large; the tests run on one thread
  if (decode_side_info(layout, rd, &s) != kOk) return false;
  for (uint32_t r = 0; r < layout.bands; ++r)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < ch; ++c)
        for (uint32_t j = 0; j < 16; ++j) {
          if (s.zero[r][q][c][j]) out->zero_masks[r][q][c] |= static_cast<uint16_t>(1u << j);
          // Level 0 keeps flat flags as mode 6.
          out->modes[r * 256 + q * 64 + c * 16 + j] = s.mode[r][q][c][j];
          out->params[r * 256 + q * 64 + c * 16 + j] = s.param[r][q][c][j];
        }
  for (uint32_t i = 0; i < side_info_regions(layout); ++i)
    for (uint32_t c = 0; c < ch; ++c)
      for (uint32_t k = 0; k < kAdaptiveModes; ++k) {
        // The count is derived by comparing phases 1 to 3 with phase 0: one differing weight in
        // phase 3 alone gives 4, four equal phases give 1. All four are copied either way.
        bool four = false;
        for (uint32_t ph = 1; ph < 4; ++ph)
          for (uint32_t j = 0; j < kMaxWeights; ++j)
            four |= s.weights[i][c][k][ph][j] != s.weights[i][c][k][0][j];
        out->weight_count[i][c][k] = four ? 4 : 1;
        for (uint32_t ph = 0; ph < 4; ++ph)
          for (uint32_t j = 0; j < kMaxWeights; ++j)
            out->weights[i][c][k][ph][j] = s.weights[i][c][k][ph][j];
      }
  // For other formats both arrays keep what the caller had in them. The largest index below is 48
  // + 2 * 16 + 15 = 95, the last of 96.
  if (bps == 1 && ch >= 3) {
    for (uint32_t j = 0; j < 16; ++j) out->transforms[j] = s.colour_index[j];
    for (uint32_t i = 0; i < side_info_regions(layout); ++i)
      for (uint32_t h = 0; h < 2; ++h)
        for (uint32_t t = 0; t < 3; ++t)
          for (uint32_t j = 0; j < 16; ++j)
            out->inter_channel[i][h * 48 + t * 16 + j] = s.colour_weight[i][h][t][j];
  }
  return true;
}

}  // namespace kivor::test

#include "bitstream/dec_palette.h"

namespace kivor::test {

bool decode_palette_plain(const uint8_t* bytes, size_t length, uint32_t strip_height,
                          std::vector<uint8_t>* samples, std::vector<uint8_t>* flags) {
  // Sized before `p.samples` takes the pointer; resizing later could leave it dangling. A rejected
  // section leaves `samples` overwritten but `flags` untouched.
  samples->assign(palette_samples_bytes(strip_height), 0);
  PaletteBlocks p;
  p.samples = samples->data();
  p.strip_height = strip_height;
  clear_palette_blocks(&p);
  if (decode_palette_section(bytes, length, &p) != kOk) return false;
  // `sizeof` counts bytes, so this end pointer is right only while a flag is one byte wide.
  flags->assign(&p.flag[0][0][0], &p.flag[0][0][0] + sizeof(p.flag));
  return true;
}

}  // namespace kivor::test
