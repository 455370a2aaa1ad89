// Container header serialisation and validation.
#include "format/container_format.h"

#include <cstring>

namespace kivor {

// Converts the 32-byte container header between its struct and its little-endian bytes. Writing
// goes from a geometry through container_header_of to write_container_header. Reading goes through
// unpack, which parse_container_header follows with a range check of every field and
// peek_container_header uses after looking at magic and version alone. The byte offsets in the
// writer and in unpack must change together.
ContainerHeader container_header_of(const CodingGeometry& geo) {
  ContainerHeader h;
  h.width = geo.width;
  h.height = geo.height;
  h.channels = static_cast<uint8_t>(geo.channels);
  h.bit_depth = static_cast<uint8_t>(geo.bit_depth);
  h.maxval = static_cast<uint16_t>(geo.maxval);
  h.level = static_cast<uint8_t>(geo.level);
  h.strip_unit = static_cast<uint8_t>(geo.strip_unit);
  h.tiles_per_group = kTilesPerGroup;
  h.bytes_per_sample = static_cast<uint8_t>(geo.bytes_per_sample);
  return h;
}

void write_container_header(const ContainerHeader& h, uint8_t out[kContainerHeaderSize]) {
  // No store below reaches bytes 24 to 31, so this is what gives them a fixed value.
  std::memset(out, 0, kContainerHeaderSize);
  std::memcpy(out, kContainerMagic, 5);
  out[5] = h.version;
  store_u32le(out + 6, h.width);
  store_u32le(out + 10, h.height);
  out[14] = h.channels;
  out[15] = h.bit_depth;
  store_u16le(out + 16, h.maxval);
  out[18] = h.level;
  out[19] = h.strip_unit;
  out[20] = h.tiles_per_group;
  out[21] = h.bytes_per_sample;
  store_u16le(out + 22, 1);
}

static bool version_known(uint8_t v) { return v == kFormatVersion || v == kFormatVersionMeta; }

static ContainerHeader unpack(const uint8_t* b) {
  ContainerHeader h;
  h.version = b[5];
  h.width = load_u32le(b + 6);
  h.height = load_u32le(b + 10);
  h.channels = b[14];
  h.bit_depth = b[15];
  h.maxval = load_u16le(b + 16);
  h.level = b[18];
  h.strip_unit = b[19];
  h.tiles_per_group = b[20];
  h.bytes_per_sample = b[21];
  return h;
}

int parse_container_header(ByteCursor& in, ContainerHeader* out) {
  const uint8_t* b = nullptr;
  if (take(in, kContainerHeaderSize, &b) != kOk) return kFail;  // short file
  if (std::memcmp(b, kContainerMagic, 5) != 0 || !version_known(b[5])) return kFail;
  const ContainerHeader h = unpack(b);
  constexpr uint32_t kMax = 1u << 24;
  if (h.width < 1 || h.width > kMax || h.height < 1 || h.height > kMax) return kFail;
  if (h.channels < 1 || h.channels > 4) return kFail;
  if (h.bit_depth < 8 || h.bit_depth > 16 || h.maxval == 0 || h.level > 5) return kFail;
  // A maxval the bit depth cannot hold would make every decode a mismatch.
  if (h.maxval > (1u << h.bit_depth) - 1) return kFail;
  if (h.strip_unit != 4 && h.strip_unit != 8) return kFail;
  if (h.tiles_per_group != 16) return kFail;
  // The stored size must equal the one make_geometry derives from the depth: 1 for depth 8, 2 for
  // 9 to 16.
  if (h.bytes_per_sample != (h.bit_depth <= 8 ? 1 : 2)) return kFail;
  *out = h;
  return kOk;
}

HeaderPeek peek_container_header(const uint8_t* bytes, size_t size, ContainerHeader* out) {
  // The size test comes first so that neither memcmp nor unpack reads past a short buffer; a short
  // input gets the same answer as a wrong magic.
  if (size < kContainerHeaderSize || std::memcmp(bytes, kContainerMagic, 5) != 0)
    return HeaderPeek::kNotKivor;
  if (!version_known(bytes[5])) return HeaderPeek::kBadVersion;
  *out = unpack(bytes);
  return HeaderPeek::kOk;
}

}  // namespace kivor
