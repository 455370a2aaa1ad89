// Builds small in-memory images and runs the group analysis on them with
// buffers of the sizes the group encoder hands over.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "analysis/group_analysis.h"
#include "format/geometry.h"
#include "imageio/image.h"
#include "platform/bytes.h"
#include "platform/memory.h"

namespace kivor::test {

using SampleFn = std::function<uint32_t(uint32_t x, uint32_t y, uint32_t c)>;

// A deterministic hash of (x, y, c, seed), for noise images.
inline uint32_t noise(uint32_t x, uint32_t y, uint32_t c, uint32_t seed = 1) {
  // Multiplication binds before xor, and unsigned overflow wraps. c and seed enter only as their
  // sum, so channel 1 with seed 1 equals channel 0 with seed 2.
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ (c + seed) * 0xC2B2AE3Du;
  // A product's low bits depend only on its factors' low bits; the shifts bring high bits down,
  // which tests need because they keep values such as h % 32.
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return h;
}

// Call init first, then scribble if wanted, then run, then the accessors. buf holds raw pointers
// into the buffers above it, so reallocating one of them means setting buf again.
struct AnalysisHarness {
  Image img;
  CodingGeometry geo;
  AlignedBuffer sym, ctx, extra, counts, tiles, area;
  AnalysisBuffers buf;
  std::unique_ptr<GroupAnalysis> ga = std::make_unique<GroupAnalysis>();

  bool init(uint32_t width, uint32_t height, uint32_t channels, uint32_t depth, uint32_t level,
            const SampleFn& fn) {
    img.width = width;
    img.height = height;
    img.channels = channels;
    img.bit_depth = depth;
    // Depth 8 gives 255 and depth 12 gives 4095; the same value is the mask that lets fn return
    // any 32-bit number, for example 300 stored as 44.
    img.maxval = (1u << depth) - 1;
    const uint32_t bps = depth > 8 ? 2 : 1;
    img.row_stride = static_cast<uint64_t>(width) * channels * bps;
    if (!img.pixels.allocate(img.row_stride * height + 64)) return false;
    for (uint32_t y = 0; y < height; ++y) {
      uint8_t* row = img.pixels.data() + y * img.row_stride;
      for (uint32_t x = 0; x < width; ++x)
        for (uint32_t c = 0; c < channels; ++c) {
          const uint32_t v = fn(x, y, c) & img.maxval;
          const uint64_t i = static_cast<uint64_t>(x) * channels + c;
          if (bps == 1) row[i] = static_cast<uint8_t>(v);
          else store_u16le(row + 2 * i, static_cast<uint16_t>(v));
        }
    }
    // The geometry must be ready before allocate_buffers, which takes the channel count and the
    // area size from it.
    if (make_geometry(width, height, channels, depth, img.maxval, level,
                      strip_unit_for_level(level), &geo) != kOk)
      return false;
    return allocate_buffers();
  }

  // The analysis buffers for geo.
  bool allocate_buffers() {
    const uint64_t ch = geo.channels;
    // 1 << 19 is 16 lanes of 128 columns by 256 rows. Extra bits are 16-bit, so that plane takes
    // twice the bytes; each count table is 256 counters of 4 bytes.
    if (!sym.allocate(ch * (1u << 19) + 64) || !ctx.allocate(ch * (1u << 19) + 64) ||
        !extra.allocate(ch * (1u << 20) + 64) || !counts.allocate(4ull * 36 * 1024) ||
        !tiles.allocate(4ull * 16 * 1024) || !area.allocate(analysis_area_size(geo)))
      return false;
    buf.symbol_plane = sym.data();
    buf.context_plane = ctx.data();
    buf.extra_plane = extra.as<uint16_t>();
    buf.symbol_counts = counts.as<uint32_t>();
    buf.tile_counts = tiles.as<uint32_t>();
    buf.area = area.data();
    return true;
  }

  // Fills every buffer with a pattern, so that outputs the analysis forgot
  // to write cannot pass by chance.
  void scribble(uint8_t v) {
    std::memset(sym.data(), v, sym.size());
    std::memset(ctx.data(), v, ctx.size());
    std::memset(extra.data(), v, extra.size());
    std::memset(counts.data(), v, counts.size());
    std::memset(tiles.data(), v, tiles.size());
    std::memset(area.data(), v, area.size());
  }

  void run(uint32_t g) { analyse_group(geo, img.rows(), g, buf, ga.get()); }

  const GroupAnalysis& out() const { return *ga; }
  // The layout depends on the mask of the last analysis, so symbol() and extra_bits() are
  // meaningful only after run().
  PlaneLayout plane() const { return plane_layout(geo.channels, ga->edges.existing_mask); }
  uint8_t symbol(uint32_t y, uint32_t c, uint32_t j, uint32_t x) const {
    return sym.data()[plane().at(y, c, j) + x];
  }
  uint16_t extra_bits(uint32_t y, uint32_t c, uint32_t j, uint32_t x) const {
    return extra.as<uint16_t>()[plane().at(y, c, j) + x];
  }
  // The strides leave room for 4 blocks, 4 channels and 16 lanes per band: band 1, q 2, c 1, j 3
  // is entry 256 + 128 + 16 + 3 = 403.
  uint32_t mode(uint32_t band, uint32_t q, uint32_t c, uint32_t j) const {
    return ga->modes[band * 256 + q * 64 + c * 16 + j];
  }
  uint64_t lane_count_total(uint32_t table) const {
    uint64_t n = 0;
    for (uint32_t s = 0; s < 256; ++s) n += counts.as<uint32_t>()[table * 256 + s];
    return n;
  }
};

}  // namespace kivor::test
