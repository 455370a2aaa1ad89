// Fuzz target of the group encoder: an image made of the input bytes is coded
// group by group and decoded back; every record must decode to the image,
// never exceed its stored size, and carry the image's checksum.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bitstream/dec_group.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "format/group_checksum.h"
#include "encoder/enc_group.h"
#include "imageio/image.h"
#include "platform/cpu.h"
#include "fuzz_support.h"

namespace {

using namespace kivor;

// Workspaces depend only on channels, bytes per sample and level; the last
// pair is kept so that runs of one kind do not allocate tens of megabytes each.
struct Coders {
  uint32_t kind = ~0u;
  EncodeWorkspace enc;
  DecodeWorkspace dec;
};
Coders g_coders;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const bool once = [] {
    build_lookup_tables();
    fuzz::use_kernels(detect_cpu_level());
    return true;
  }();
  (void)once;
  // 1 .. 2048 x 1 .. 512: wide images give several groups and partial tiles.
  const uint32_t width = 1 + (data[0] | ((data[1] & 7) << 8));
  const uint32_t height = 1 + (data[2] | (((data[1] >> 3) & 1) << 8));
  const uint32_t channels = 1 + (data[3] & 3);
  const uint32_t depth = 8 + (data[3] >> 2) % 9;
  // Bit 4 of byte 1 turns level 5 into 6, which codes level 5 first, so the
  // seeds found before level 6 still reach what they reached.
  const uint32_t level = data[4] % 6 == 5 && (data[1] & 0x10) ? 6 : data[4] % 6;
  // Samples repeat the remaining bytes; byte 5 adds a per-row drift so that
  // short inputs still make smooth or noisy images.
  const uint8_t drift = data[5];
  const uint8_t* src = data + 6;
  const size_t n = size - 6;
  if (n == 0) return 0;
  const uint64_t samples = static_cast<uint64_t>(width) * height * channels;
  if (samples > (1u << 20)) return 0;

  const uint32_t bps = depth > 8 ? 2 : 1;
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.bit_depth = depth;
  img.maxval = (1u << depth) - 1;
  img.row_stride = static_cast<uint64_t>(width) * channels * bps;
  if (!img.pixels.allocate(samples * bps)) return 0;
  const uint32_t mask = (1u << depth) - 1;
  for (uint64_t i = 0; i < samples; ++i) {
    const uint64_t row = i / (static_cast<uint64_t>(width) * channels);
    uint32_t v = src[i % n];
    if (bps == 2) v = (v << 8 | src[(i * 7 + 3) % n]) & mask;
    v = (v + static_cast<uint32_t>(row * drift)) & mask;
    if (bps == 1)
      img.pixels.data()[i] = static_cast<uint8_t>(v);
    else {
      img.pixels.data()[2 * i] = static_cast<uint8_t>(v);
      img.pixels.data()[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }

  CodingGeometry geo;
  const uint32_t coded = coded_level_for(level);
  if (make_geometry(width, height, channels, depth, img.maxval, coded, strip_unit_for_level(coded),
                    &geo) != kOk)
    return 0;
  geo.encoder_level = level;
  std::vector<uint8_t> ring(geo.row_bytes * height);
  const RowSink out{ring.data(), geo.row_bytes, 0};

  Coders& c = g_coders;
  const uint32_t kind = (channels * 2 + bps) * 8 + level;
  if (c.kind != kind) {
    c.kind = ~0u;
    if (init_encode_workspace(geo, &c.enc) != kOk || init_decode_workspace(geo, &c.dec) != kOk)
      return 0;
    c.kind = kind;
  }
  for (uint32_t g = 0; g < geo.groups; ++g) {
    encode_group(geo, img.rows(), &c.enc, g);
    if (c.enc.record_length > stored_record_length(geo, g)) __builtin_trap();
    if (c.enc.checksum != group_checksum(geo, g, img.rows())) __builtin_trap();
    std::memcpy(c.dec.record, c.enc.record, c.enc.record_length);
    std::memset(c.dec.record + c.enc.record_length, 0, kRecordPadding);
    if (decode_group(geo, out, &c.dec, g, c.enc.record_length) != kOk) __builtin_trap();
  }
  for (uint32_t y = 0; y < height; ++y)
    if (std::memcmp(out.row(y), img.row_pointer(y), img.row_stride) != 0) __builtin_trap();
  return 0;
}
