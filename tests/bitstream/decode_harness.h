// Test-only helpers for the group decoder: a PNM reader, and a walker that
// feeds every record of a .kivor file to decode_group with a ring that holds
// the whole (small) image, then checks the trailer checksums.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bitstream/dec_group.h"
#include "format/container_format.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "format/group_checksum.h"
#include "platform/bytes.h"
#include "support/test_files.h"

namespace kivor::test {

// Samples of a PNM/PAM file in memory order (2-byte samples little-endian).
struct PnmImage {
  uint32_t width = 0, height = 0, channels = 0, maxval = 0;
  std::vector<uint8_t> samples;
};

inline bool parse_pnm(const std::vector<uint8_t>& b, PnmImage* out) {
  size_t pos = 0;
  auto token = [&]() {
    std::string t;
    while (pos < b.size()) {
      if (b[pos] == '#') {
        while (pos < b.size() && b[pos] != '\n') ++pos;
      } else if (isspace(b[pos])) {
        ++pos;
      } else {
        break;
      }
    }
    while (pos < b.size() && !isspace(b[pos])) t += static_cast<char>(b[pos++]);
    return t;
  };
  const std::string magic = token();
  PnmImage img;
  if (magic == "P5" || magic == "P6") {
    img.channels = magic == "P5" ? 1 : 3;
    img.width = std::stoul(token());
    img.height = std::stoul(token());
    img.maxval = std::stoul(token());
  } else if (magic == "P7") {
    for (std::string t = token(); t != "ENDHDR" && !t.empty(); t = token()) {
      if (t == "WIDTH") img.width = std::stoul(token());
      else if (t == "HEIGHT") img.height = std::stoul(token());
      else if (t == "DEPTH") img.channels = std::stoul(token());
      else if (t == "MAXVAL") img.maxval = std::stoul(token());
      else if (t == "TUPLTYPE") token();
    }
  } else {
    return false;
  }
  ++pos;  // the single whitespace byte after the header
  const uint32_t bps = img.maxval > 255 ? 2 : 1;
  const size_t n = static_cast<size_t>(img.width) * img.height * img.channels * bps;
  if (b.size() - pos < n) return false;
  img.samples.assign(b.begin() + pos, b.begin() + pos + n);
  if (bps == 2)
    for (size_t i = 0; i < n; i += 2) std::swap(img.samples[i], img.samples[i + 1]);
  *out = std::move(img);
  return true;
}

// Result of decoding a whole file with the group decoder.
struct WalkResult {
  bool header_ok = false;
  int first_failed_group = -1;  // -1 when every record decoded
  int first_bad_checksum = -1;
  CodingGeometry geo;
  std::vector<uint8_t> samples;  // the whole image, rows in order
};

inline WalkResult walk_file(const std::vector<uint8_t>& file) {
  WalkResult res;
  ByteCursor in{file.data(), file.data() + file.size()};
  ContainerHeader h;
  if (parse_container_header(in, &h) != kOk) return res;
  CodingGeometry geo;
  if (make_geometry(h.width, h.height, h.channels, h.bit_depth, h.maxval, h.level, h.strip_unit,
                    &geo) != kOk)
    return res;
  res.header_ok = true;
  build_lookup_tables();
  std::vector<uint8_t> ring(geo.row_bytes * geo.height + 64, 0xCD);
  const RowSink sink{ring.data(), geo.row_bytes, 0};
  DecodeWorkspace ws;
  if (init_decode_workspace(geo, &ws) != kOk) {
    res.first_failed_group = 0;
    return res;
  }
  std::vector<uint64_t> sums(geo.groups);
  for (uint32_t g = 0; g < geo.groups; ++g) {
    uint32_t len = 0;
    const uint8_t* rec = nullptr;
    if (take_u32le(in, &len) != kOk || len > max_record_length(geo) || take(in, len, &rec) != kOk) {
      res.first_failed_group = static_cast<int>(g);
      return res;
    }
    std::memcpy(ws.record, rec, len);
    std::memset(ws.record + len, 0, kRecordPadding);
    if (decode_group(geo, sink, &ws, g, len) != kOk) {
      res.first_failed_group = static_cast<int>(g);
      return res;
    }
    sums[g] = group_checksum(geo, g, sink.source());
  }
  for (uint32_t g = 0; g < geo.groups; ++g) {
    const uint8_t* b = nullptr;
    if (take(in, 8, &b) != kOk || load_u64le(b) != sums[g]) {
      if (res.first_bad_checksum < 0) res.first_bad_checksum = static_cast<int>(g);
    }
  }
  ring.resize(geo.row_bytes * geo.height);
  res.samples = std::move(ring);
  res.geo = geo;
  return res;
}

}  // namespace kivor::test
