// The container: a 32-byte header, one length-prefixed record per group, and
// one 64-bit checksum per group as the trailer; version 4 adds a metadata
// section after the trailer (format/meta_section.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/geometry.h"
#include "platform/bytes.h"
#include "platform/result.h"

namespace kivor {

inline constexpr size_t kContainerHeaderSize = 32;
inline constexpr uint8_t kContainerMagic[5] = {'K', 'I', 'V', 'O', 'R'};
inline constexpr uint8_t kFormatVersion = 3;
// The same records and trailer, then a metadata section.
inline constexpr uint8_t kFormatVersionMeta = 4;

struct ContainerHeader {
  uint8_t version = kFormatVersion;  // kFormatVersion or kFormatVersionMeta
  uint32_t width = 0;            // 1 .. 2^24
  uint32_t height = 0;
  uint8_t channels = 0;          // 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA
  uint8_t bit_depth = 0;         // 8 .. 16
  uint16_t maxval = 0;
  uint8_t level = 0;
  uint8_t strip_unit = 0;        // strip height = 32 * strip_unit
  uint8_t tiles_per_group = 0;
  uint8_t bytes_per_sample = 0;
};

// The header of a file coded with this geometry.
ContainerHeader container_header_of(const CodingGeometry& geo);

// Fills the 32 header bytes as the encoder writes them.
void write_container_header(const ContainerHeader& h, uint8_t out[kContainerHeaderSize]);

// Full validation for decoding; the caller's record changes only on success.
[[nodiscard]] int parse_container_header(ByteCursor& in, ContainerHeader* out);

// The front end's checks: at least 32 bytes and the magic, then the version.
enum class HeaderPeek { kOk, kNotKivor, kBadVersion };
HeaderPeek peek_container_header(const uint8_t* bytes, size_t size, ContainerHeader* out);

}  // namespace kivor
