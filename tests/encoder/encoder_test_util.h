// Test helpers of the group encoder: a small PNM/PAM reader into an Image,
// container splitting, and a whole-image encode through encode_group.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/kernels.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "encoder/kernels.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "encoder/enc_group.h"
#include "imageio/image.h"
#include "platform/bytes.h"
#include "platform/cpu.h"
#include "support/test_files.h"

namespace kivor::test {

// Parses P5, P6 and P7 (with its header keywords); 16-bit samples are
// big-endian in the file and become little-endian values in memory.
inline bool parse_pnm(const std::vector<uint8_t>& b, Image* img) {
  size_t p = 0;
  auto skip_space = [&] {
    for (;;) {
      while (p < b.size() && std::isspace(b[p])) ++p;
      if (p < b.size() && b[p] == '#') {
        while (p < b.size() && b[p] != '\n') ++p;
        continue;
      }
      return;
    }
  };
  auto word = [&] {
    skip_space();
    std::string w;
    while (p < b.size() && !std::isspace(b[p])) w += static_cast<char>(b[p++]);
    return w;
  };
  const std::string magic = word();
  uint32_t width = 0, height = 0, channels = 0, maxval = 0;
  if (magic == "P5" || magic == "P6") {
    width = std::stoul(word());
    height = std::stoul(word());
    maxval = std::stoul(word());
    channels = magic == "P5" ? 1 : 3;
    ++p;  // the single whitespace before the samples
  } else if (magic == "P7") {
    for (;;) {
      const std::string k = word();
      if (k == "ENDHDR") break;
      if (k.empty()) return false;
      const std::string v = word();
      if (k == "WIDTH")
        width = std::stoul(v);
      else if (k == "HEIGHT")
        height = std::stoul(v);
      else if (k == "DEPTH")
        channels = std::stoul(v);
      else if (k == "MAXVAL")
        maxval = std::stoul(v);
    }
    ++p;
  } else {
    return false;
  }
  if (!width || !height || !channels || !maxval) return false;
  const uint32_t bps = maxval > 255 ? 2 : 1;
  uint32_t depth = 8;
  while ((1u << depth) - 1 < maxval) ++depth;
  const uint64_t n = static_cast<uint64_t>(width) * height * channels;
  if (b.size() - p < n * bps) return false;
  img->width = width;
  img->height = height;
  img->channels = channels;
  img->maxval = maxval;
  img->row_stride = static_cast<uint64_t>(width) * channels * bps;
  if (!img->pixels.allocate(n * bps, 32)) return false;
  uint8_t* d = img->pixels.data();
  uint32_t top = 0;
  for (uint64_t i = 0; i < n; ++i) {
    if (bps == 1) {
      d[i] = b[p + i];
    } else {
      const uint32_t v = (b[p + 2 * i] << 8) | b[p + 2 * i + 1];
      store_u16le(d + 2 * i, static_cast<uint16_t>(v));
      if (v > top) top = v;
    }
  }
  // Samples above the declared depth are kept by coding 16 bits.
  if (bps == 2 && top > (1u << depth) - 1) depth = 16;
  img->bit_depth = depth;
  return true;
}

struct Container {
  uint8_t header[32] = {};
  std::vector<std::vector<uint8_t>> records;
  std::vector<uint64_t> checksums;
};

// Splits a container into its records and checksums, or returns false.
inline bool split_container(const std::vector<uint8_t>& b, uint32_t groups, Container* out) {
  if (b.size() < 32) return false;
  std::memcpy(out->header, b.data(), 32);
  size_t p = 32;
  for (uint32_t g = 0; g < groups; ++g) {
    if (b.size() - p < 4) return false;
    const uint32_t len = load_u32le(&b[p]);
    p += 4;
    if (b.size() - p < len) return false;
    out->records.emplace_back(b.begin() + p, b.begin() + p + len);
    p += len;
  }
  for (uint32_t g = 0; g < groups; ++g) {
    if (b.size() - p < 8) return false;
    out->checksums.push_back(load_u64le(&b[p]));
    p += 8;
  }
  return p == b.size();
}

// Shared tables and the kernel tables of one CpuLevel (the best one by default).
inline void init_coders(CpuLevel level = detect_cpu_level()) {
  build_lookup_tables();
  init_rans_kernels(level);
  init_predict_kernels(level);
  init_analysis_kernels(level);
  init_encoder_kernels(level);
}

inline bool make_test_geometry(const Image& img, uint32_t level, CodingGeometry* geo) {
  if (make_geometry(img.width, img.height, img.channels, img.bit_depth, img.maxval, level,
                    strip_unit_for_level(level), geo) != kOk)
    return false;
  return true;
}

}  // namespace kivor::test
