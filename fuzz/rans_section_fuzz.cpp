// RansSection reader and the group decoder's residual steps over damaged
// sections: no read outside the input, overruns reported, and the vector
// steps agree with the scalar ones.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bitstream/dec_kernels.h"
#include "bitstream/rans.h"
#include "format/tables.h"
#include "platform/cpu.h"

using namespace kivor;

static void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Three fixed tables for each sample size, then the certainty table.
static uint32_t g_tables[2][4 * 4096];

static void build_tables() {
  for (uint32_t bps = 1; bps <= 2; ++bps) {
    uint16_t f[3][256] = {};
    f[0][0] = 4000;
    f[0][1] = 96;
    for (int s = 0; s < 256; ++s) f[1][s] = 16;
    f[2][239] = 1000;
    f[2][64] = 1000;
    f[2][3] = 2096;
    for (int t = 0; t < 3; ++t) build_rans_table(f[t], bps, g_tables[bps - 1] + 4096 * t);
    build_certainty_table(g_tables[bps - 1] + 3 * 4096);
  }
}

static bool same(const RansDecoder& a, const RansDecoder& b) {
  if (std::memcmp(a.state, b.state, sizeof a.state) != 0) return false;
  for (uint32_t k = 0; k < 2 * a.blocks; ++k)
    if (a.streams[k].pos != b.streams[k].pos) return false;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  static DecodeResiduals8 best8 = decode_residuals8_scalar;
  static DecodeResiduals16 best16 = decode_residuals16_scalar;
  if (!ready) {
    build_tables();
    build_lookup_tables();  // the lane-packing tables of the vector steps
    if (detect_cpu_level() >= CpuLevel::kAvx2) {
      best8 = decode_residuals8_avx2;
      best16 = decode_residuals16_avx2;
    }
    ready = true;
  }
  if (size < 2) return 0;
  const uint32_t bps = 1 + (data[0] & 1);
  const uint32_t blocks = ((data[0] >> 1) & 7) + 1;
  const uint32_t seed = data[1];
  // An exact-size copy of the section, so that any stray read is caught.
  const size_t n = size - 2;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[n + 1]);
  if (n != 0) std::memcpy(buf.get(), data + 2, n);
  ByteCursor in{buf.get(), buf.get() + n};
  RansDecoder d;
  if (read_rans_section(in, blocks, &d) != kOk) return 0;
  check(in.cur == in.end);
  for (uint32_t i = 0; i < 16 * blocks; ++i) check(d.state[i] >= kRansLower && d.state[i] < kRansUpper);
  RansDecoder v = d;
  const uint32_t* tables = g_tables[bps - 1];
  uint32_t rng = seed * 2654435761u + 1;
  const uint32_t token_blocks = bps == 2 ? (blocks + 1) / 2 : blocks;
  for (int step = 0; step < 4096; ++step) {
    rng = rng * 1103515245u + 12345u;
    const uint32_t halves = block_halves((rng >> 8) % token_blocks);
    // Mostly busy lanes; now and then a silent half, whose stream is not touched.
    const uint32_t silent = (rng >> 20) % 8 == 0 ? 0xFFu << (8 * ((rng >> 23) & 1)) : 0;
    uint32_t offsets[16];
    for (uint32_t k = 0; k < 16; ++k) offsets[k] = 4096 * ((rng >> (2 * (k % 8) + k / 8)) & 3);
    if (bps == 1) {
      int8_t a[16], b[16];
      decode_residuals8_scalar(&d, halves, tables, offsets, silent, a);
      best8(&v, halves, tables, offsets, silent, b);
      check(std::memcmp(a, b, sizeof a) == 0);
    } else {
      int32_t a[16], b[16];
      const int ra = decode_residuals16_scalar(&d, halves, tables, offsets, silent, a);
      const int rb = best16(&v, halves, tables, offsets, silent, b);
      check(ra == rb);
      if (ra != kOk) break;  // a Token above 239: the record is rejected
      check(std::memcmp(a, b, sizeof a) == 0);
    }
    check(same(d, v));
    if (step % 128 == 127 && rans_overrun(d)) break;
  }
  return 0;
}
