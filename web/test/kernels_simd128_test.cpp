// Agreement of the WebAssembly SIMD column kernels with their scalar
// definitions on seeded random lanes: every mix of constant, MED and linear
// lanes, every base weight count with inter-channel taps, border rows and
// columns, weights and starts that drive the 16-bit sums into saturation,
// indexed and gathered table choice, every reconstruction option, rANS
// steps near and far from a stream's end, the transposition, and the pixel
// output of every channel count and colour transform; 8-bit and 9- to
// 16-bit samples.
// Built to wasm by tools/build_web.sh and run by kernels.test.mjs.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bitstream/dec_kernels.h"
#include "bitstream/rans.h"
#include "dec_kernels_simd128.h"

using namespace kivor;

namespace {

uint64_t g_rng = 1;
uint32_t rnd() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return static_cast<uint32_t>(g_rng >> 16);
}
uint32_t rnd(uint32_t n) { return rnd() % n; }

char g_report[8192];
size_t g_used = 0;
int g_failures = 0;

void fail(const char* fmt, ...) {
  if (g_failures++ >= 12 || g_used >= sizeof g_report - 200) return;
  va_list ap;
  va_start(ap, fmt);
  g_used += static_cast<size_t>(vsnprintf(g_report + g_used, sizeof g_report - g_used, fmt, ap));
  va_end(ap);
  g_report[g_used++] = '\n';
  g_report[g_used] = 0;
}

// Lane-major rows readable at columns -3 .. 130.
constexpr int kCols = 134;
struct LaneRow {
  alignas(16) uint8_t b[kCols * 16];
  uint8_t* at0() { return b + 3 * 16; }
};

// Bytes that are often extreme, so that sums saturate and MED ties occur.
uint8_t sample() {
  switch (rnd(4)) {
    case 0: return 255;
    case 1: return static_cast<uint8_t>(rnd(4));
    default: return static_cast<uint8_t>(rnd());
  }
}
int8_t weight() {
  switch (rnd(5)) {
    case 0: return 127;
    case 1: return -127;
    case 2: return 0;
    default: return static_cast<int8_t>(static_cast<int>(rnd(255)) - 127);
  }
}
uint32_t column() {
  static constexpr uint32_t kEdges[] = {0, 1, 2, 63, 64, 126, 127};
  return rnd(3) == 0 ? kEdges[rnd(7)] : rnd(128);
}

void fill(LaneRow* r) {
  for (uint8_t& v : r->b) v = sample();
}

void predict_trials(int n) {
  static constexpr uint32_t kBases[] = {4, 8, 12, 16, 20};
  static LaneRow rows[4], inter[2][2];
  for (int t = 0; t < n; ++t) {
    PredictBlock<uint8_t> b{};
    b.linear_lanes = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      const uint32_t kind = rnd(10);  // 0: constant, 1-3: MED, else linear
      b.constant_mask[j] = kind == 0 ? 0xFF : 0;
      b.med_mask[j] = (kind >= 1 && kind <= 3) ? 0xFF : 0;
      if (kind >= 4) b.linear_lanes |= 1u << j;
      b.constant[j] = sample();
      b.start[j] = static_cast<int16_t>(rnd(3) == 0 ? static_cast<int32_t>(rnd(65536)) - 32768
                                                    : 32);
    }
    if (rnd(8) == 0) b.linear_lanes = 0;  // a block with no linear lane at all
    if (b.linear_lanes == 0)
      for (uint32_t j = 0; j < 16; ++j)
        if (!b.constant_mask[j]) b.med_mask[j] = 0xFF;
    for (auto& phase : b.weights)
      for (auto& w : phase)
        for (int8_t& v : w) v = weight();
    b.n_base = kBases[rnd(5)];
    b.inter_channels = b.n_base + 4 <= kMaxWeights ? rnd(b.n_base + 8 <= kMaxWeights ? 3 : 2) : 0;
    b.half = 128;
    if (t % 8 == 0) {  // new rows now and then: each trial reads other columns anyway
      for (auto& r : rows) fill(&r);
      for (auto& p : inter)
        for (auto& r : p) fill(&r);
    }
    PredictRows<uint8_t> pr{};
    for (int k = 0; k < 4; ++k) pr.rows[k] = rows[k].at0();
    for (int p = 0; p < 2; ++p)
      for (int k = 0; k < 2; ++k) pr.inter[p][k] = inter[p][k].at0();
    const uint32_t x = column(), y = rnd(4);
    alignas(16) uint8_t p0[16], p1[16];
    alignas(16) int16_t s0[16], s1[16];
    predict_lanes_scalar<uint8_t>(b, pr, x, y, p0, s0);
    predict_lanes_u8_simd128(b, pr, x, y, p1, s1);
    for (uint32_t j = 0; j < 16; ++j)
      if (p0[j] != p1[j] || s0[j] != s1[j]) {
        fail("predict trial %d x=%u y=%u n_base=%u inter=%u lane %u: pred %u/%u sum %d/%d", t, x,
             y, b.n_base, b.inter_channels, j, p0[j], p1[j], s0[j], s1[j]);
        break;
      }
  }
}

void context_trials(int n) {
  static LaneRow prev;
  alignas(16) static uint16_t mag_prev[kCols * 16], mag_cur[kCols * 16];
  for (int t = 0; t < n; ++t) {
    ContextSetup cs{};
    cs.context_count = rnd(2) ? 36 : 12;
    cs.shift = 0;
    cs.per_lane = rnd(5) == 0;
    cs.certainty_offset = rnd();
    for (uint32_t& o : cs.lane_offset) o = rnd();
    const bool grid = rnd(3) != 0;  // offsets the indexed look-up can serve
    const uint32_t base = rnd(1u << 20);
    for (uint32_t k = 0; k < kMaxContexts; ++k)
      cs.context_offset[k] = grid ? base + 4096 * rnd(256) : rnd();
    index_context_offsets(&cs);
    if (t % 8 == 0) {
      // Smooth rows with small magnitudes reach every activity class; rough
      // ones the top classes. 8-bit magnitudes are at most 128.
      const bool smooth = rnd(2);
      const uint32_t spread = smooth ? 1 + rnd(8) : 256, top = smooth ? 1 + rnd(12) : 129;
      for (uint8_t& v : prev.b) v = static_cast<uint8_t>(smooth ? 100 + rnd(spread) : sample());
      for (size_t i = 0; i < kCols * 16; ++i) {
        mag_prev[i] = static_cast<uint16_t>(rnd(top));
        mag_cur[i] = static_cast<uint16_t>(rnd(top));
      }
    }
    alignas(16) int16_t sums[16];
    for (int16_t& s : sums) s = static_cast<int16_t>(rnd(65536));
    static constexpr uint32_t kSilent[] = {0, 0xFFFF, 0x00FF, 0xFF00};
    const uint32_t silent = rnd(2) ? kSilent[rnd(4)] : (rnd() & 0xFFFF);
    const uint32_t adaptive_inner = rnd() & 0xFFFF;
    const uint32_t x = column(), y = rnd(3);
    alignas(16) uint32_t o0[16], o1[16];
    const uint8_t* p = prev.at0();
    const uint16_t* mp = mag_prev + 3 * 16;
    const uint16_t* mc = mag_cur + 3 * 16;
    context_lanes_scalar<uint8_t>(cs, p, mp, mc, x, y, sums, silent, adaptive_inner, o0);
    context_lanes_u8_simd128(cs, p, mp, mc, x, y, sums, silent, adaptive_inner, o1);
    for (uint32_t j = 0; j < 16; ++j)
      if (o0[j] != o1[j]) {
        fail("context trial %d x=%u y=%u E=%u indexed=%d per_lane=%d lane %u: %u != %u", t, x, y,
             cs.context_count, cs.indexed, cs.per_lane, j, o0[j], o1[j]);
        break;
      }
  }
}

void reconstruct_trials(int n) {
  struct Out {
    LaneRow row;
    alignas(16) uint16_t mags[128 * 16];
    alignas(16) int8_t r_out[16];
  };
  static Out a, b;
  static uint8_t palette[16][128];
  for (int t = 0; t < n; ++t) {
    if (t % 8 == 0) {
      fill(&a.row);
      for (uint16_t& m : a.mags) m = static_cast<uint16_t>(rnd());
      for (int8_t& r : a.r_out) r = static_cast<int8_t>(rnd());
      for (auto& lane : palette)
        for (uint8_t& v : lane) v = static_cast<uint8_t>(rnd());
    }
    std::memcpy(&b, &a, sizeof a);
    alignas(16) int8_t coeff[2][2][16], r0[16], r1[16], residuals[16];
    alignas(16) uint8_t preds[16];
    alignas(16) int16_t sums[16];
    for (auto& h : coeff)
      for (auto& c : h)
        for (int8_t& v : c) v = static_cast<int8_t>(static_cast<int>(rnd(33)) - 16);
    for (uint32_t j = 0; j < 16; ++j) {
      r0[j] = static_cast<int8_t>(rnd());
      r1[j] = static_cast<int8_t>(rnd());
      residuals[j] = static_cast<int8_t>(rnd(4) == 0 ? -128 : static_cast<int>(rnd()));
      preds[j] = sample();
      sums[j] = static_cast<int16_t>(rnd(65536));
    }
    const uint32_t x = column();
    const uint32_t negate = rnd(2) ? rnd() & 0xFFFF : 0;
    const uint32_t pal = rnd(3) == 0 ? rnd() & rnd() & 0xFFFF : 0;
    const uint32_t correct = rnd(3);
    const bool keep_mags = rnd(2), keep_r = rnd(2);
    auto plane = [&](Out& o) {
      ReconPlane<uint8_t> p;
      p.row = o.row.at0();
      p.mags = keep_mags ? o.mags : nullptr;
      p.correct = correct;
      for (int h = 0; h < 2; ++h)
        for (int c = 0; c < 2; ++c) p.coeff[h][c] = coeff[h][c];
      p.r0 = r0;
      p.r1 = r1;
      p.r_out = keep_r ? o.r_out : nullptr;
      for (uint32_t j = 0; j < 16; ++j) p.palette[j] = palette[j];
      return p;
    };
    reconstruct_lanes_scalar<uint8_t>(plane(a), x, residuals, preds, sums, negate, pal);
    reconstruct_lanes_u8_simd128(plane(b), x, residuals, preds, sums, negate, pal);
    if (std::memcmp(&a, &b, sizeof a) != 0) {
      size_t i = 0;
      const uint8_t* pa = reinterpret_cast<const uint8_t*>(&a);
      const uint8_t* pb = reinterpret_cast<const uint8_t*>(&b);
      while (pa[i] == pb[i]) ++i;
      fail("reconstruct trial %d x=%u correct=%u negate=%04x palette=%04x: byte %zu of the outputs",
           t, x, correct, negate, pal, i);
    }
  }
}

void rans_trials(int n) {
  // Three tables of random entries (frequency - 1, rank, symbol): the steps
  // must agree whatever the entries say.
  static uint32_t tables[3 * 4096];
  static uint8_t words[2 * 64];
  // Small frequencies and states near the lower bound make most lanes
  // renormalise, so that steps that end a stream happen often.
  for (uint32_t i = 0; i < 3 * 4096; ++i)
    tables[i] = i < 4096 ? (rnd() & ~4095u) | rnd(8) : rnd() ^ (rnd() << 16);
  for (int t = 0; t < n; ++t) {
    static RansDecoder a, b;
    a.blocks = 1 + rnd(kMaxStateBlocks);
    for (uint32_t& x : a.state)
      x = kRansLower + (rnd(2) ? rnd(1u << 16) : rnd() % (kRansUpper - kRansLower));
    if (t % 8 == 0)
      for (uint8_t& w : words) w = static_cast<uint8_t>(rnd());
    for (RansStream& st : a.streams) {
      st.words = words;
      st.length = rnd(64);
      st.pos = rnd(3) == 0 ? st.length - rnd(st.length + 1) : rnd(st.length + 1);  // often near the end
    }
    b = a;
    const uint32_t block = rnd(a.blocks);
    alignas(16) uint32_t offsets[16];
    for (uint32_t& o : offsets) o = 4096 * rnd(3);
    static constexpr uint32_t kSilent[] = {0, 0xFFFF, 0x00FF, 0xFF00};
    const uint32_t silent = rnd(2) ? kSilent[rnd(4)] : (rnd() & 0xFFFF);
    alignas(16) int8_t r0[16], r1[16];
    std::memset(r0, 0x55, 16);
    std::memset(r1, 0x55, 16);
    for (int step = 0; step < 6; ++step) {
      decode_residuals8_scalar(&a, block, tables, offsets, silent, r0);
      decode_residuals8_simd128(&b, block, tables, offsets, silent, r1);
    }
    if (std::memcmp(r0, r1, 16) != 0 || std::memcmp(a.state, b.state, sizeof a.state) != 0 ||
        a.streams[2 * block].pos != b.streams[2 * block].pos ||
        a.streams[2 * block + 1].pos != b.streams[2 * block + 1].pos)
      fail("rans trial %d block %u silent %04x: residuals, states or positions differ", t, block,
           silent);
  }
}

void output_trials(int n) {
  alignas(16) static uint8_t lanes[16 * 128], t0[16 * 128], t1[16 * 128];
  alignas(16) static uint8_t planes[4][128];
  static uint8_t o0[4 * 128 + 16], o1[4 * 128 + 16];
  for (int t = 0; t < n; ++t) {
    if (t % 16 == 0) {
      for (uint8_t& v : lanes) v = static_cast<uint8_t>(rnd());
      transpose_lanes_scalar<uint8_t>(lanes, t0);
      transpose_lanes_u8_simd128(lanes, t1);
      if (std::memcmp(t0, t1, sizeof t0) != 0) fail("transpose trial %d differs", t);
    }
    for (auto& p : planes)
      for (uint8_t& v : p) v = sample();
    const uint32_t channels = 1 + rnd(4);
    const uint32_t colour = rnd(11);  // 10: no transform of ours, the scalar fallback
    const uint32_t count = rnd(4) == 0 ? 128 : 1 + rnd(128);
    std::memset(o0, 0xA5, sizeof o0);
    std::memset(o1, 0xA5, sizeof o1);
    const uint8_t* const p[4] = {planes[0], planes[1], planes[2], planes[3]};
    write_pixels_scalar<uint8_t>(p, channels, colour, 8, count, o0);
    write_pixels_u8_simd128(p, channels, colour, 8, count, o1);
    if (std::memcmp(o0, o1, sizeof o0) != 0)
      fail("pixels trial %d channels %u colour %u n %u differ", t, channels, colour, count);
  }
}

// ---------------------------------------------------------------- 16-bit samples

// Lane-major 16-bit rows readable at columns -3 .. 130.
struct LaneRow16 {
  alignas(16) uint16_t b[kCols * 16];
  uint16_t* at0() { return b + 3 * 16; }
};

uint32_t depth() { return 9 + rnd(8); }
// Samples of a depth, often at its ends.
uint16_t sample16(uint32_t d) {
  const uint32_t mask = (1u << d) - 1;
  switch (rnd(4)) {
    case 0: return static_cast<uint16_t>(mask);
    case 1: return static_cast<uint16_t>(rnd(4));
    default: return static_cast<uint16_t>(rnd() & mask);
  }
}
void fill16(LaneRow16* r, uint32_t d) {
  for (uint16_t& v : r->b) v = sample16(d);
}

void predict16_trials(int n) {
  static constexpr uint32_t kBases[] = {4, 8, 12, 16, 20};
  static LaneRow16 rows[4], inter[2][2];
  uint32_t d = 16;
  for (int t = 0; t < n; ++t) {
    if (t % 8 == 0) {  // a new depth with new rows now and then
      d = depth();
      for (auto& r : rows) fill16(&r, d);
      for (auto& p : inter)
        for (auto& r : p) fill16(&r, d);
    }
    PredictBlock<uint16_t> b{};
    b.linear_lanes = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      const uint32_t kind = rnd(10);  // 0: constant, 1-3: MED, else linear
      b.constant_mask[j] = kind == 0 ? 0xFFFF : 0;
      b.med_mask[j] = (kind >= 1 && kind <= 3) ? 0xFFFF : 0;
      if (kind >= 4) b.linear_lanes |= 1u << j;
      b.constant[j] = sample16(d);
      b.start[j] = rnd(3) == 0 ? static_cast<int32_t>(rnd(1u << 20)) - (1 << 19) : 512;
    }
    for (auto& phase : b.weights)
      for (auto& w : phase)
        for (int16_t& v : w) v = static_cast<int16_t>(rnd(5) == 0 ? (rnd(2) ? 2047 : -2048)
                                                                  : static_cast<int>(rnd(4096)) - 2048);
    b.n_base = kBases[rnd(5)];
    b.inter_channels = b.n_base + 4 <= kMaxWeights ? rnd(b.n_base + 8 <= kMaxWeights ? 3 : 2) : 0;
    b.half = 1u << (d - 1);
    PredictRows<uint16_t> pr{};
    for (int k = 0; k < 4; ++k) pr.rows[k] = rows[k].at0();
    for (int p = 0; p < 2; ++p)
      for (int k = 0; k < 2; ++k) pr.inter[p][k] = inter[p][k].at0();
    const uint32_t x = column(), y = rnd(4);
    alignas(16) uint16_t p0[16], p1[16];
    alignas(16) int32_t s0[16], s1[16];
    predict_lanes_scalar<uint16_t>(b, pr, x, y, p0, s0);
    predict_lanes_u16_simd128(b, pr, x, y, p1, s1);
    for (uint32_t j = 0; j < 16; ++j)
      if (p0[j] != p1[j] || s0[j] != s1[j]) {
        fail("predict16 trial %d depth %u x=%u y=%u n_base=%u inter=%u lane %u: pred %u/%u sum %d/%d",
             t, d, x, y, b.n_base, b.inter_channels, j, p0[j], p1[j], s0[j], s1[j]);
        break;
      }
  }
}

void context16_trials(int n) {
  static LaneRow16 prev;
  alignas(16) static uint16_t mag_prev[kCols * 16], mag_cur[kCols * 16];
  for (int t = 0; t < n; ++t) {
    const uint32_t d = depth();
    ContextSetup cs{};
    cs.context_count = rnd(2) ? 36 : 12;
    cs.shift = d - 8;
    cs.per_lane = rnd(5) == 0;
    cs.certainty_offset = rnd();
    for (uint32_t& o : cs.lane_offset) o = rnd();
    const bool grid = rnd(3) != 0;
    const uint32_t base = rnd(1u << 20);
    for (uint32_t k = 0; k < kMaxContexts; ++k)
      cs.context_offset[k] = grid ? base + 4096 * rnd(256) : rnd();
    index_context_offsets(&cs);
    // Smooth rows with small magnitudes reach every class; 16-bit
    // magnitudes go up to 65535.
    const bool smooth = rnd(2);
    const uint32_t spread = smooth ? 1 + rnd(8u << cs.shift) : 1u << d;
    const uint32_t top = smooth ? 1 + rnd(12u << cs.shift) : 65536;
    for (uint16_t& v : prev.b) v = static_cast<uint16_t>((100 + rnd(spread)) & ((1u << d) - 1));
    for (size_t i = 0; i < kCols * 16; ++i) {
      mag_prev[i] = static_cast<uint16_t>(rnd(top));
      mag_cur[i] = static_cast<uint16_t>(rnd(top));
    }
    alignas(16) int32_t sums[16];
    for (int32_t& v : sums) v = static_cast<int32_t>(rnd() ^ (rnd() << 16));
    const uint32_t silent = rnd(2) ? (rnd(2) ? 0 : 0xFFFF) : (rnd() & 0xFFFF);
    const uint32_t adaptive_inner = rnd() & 0xFFFF;
    const uint32_t x = column(), y = rnd(3);
    alignas(16) uint32_t o0[16], o1[16];
    const uint16_t* p = prev.at0();
    const uint16_t* mp = mag_prev + 3 * 16;
    const uint16_t* mc = mag_cur + 3 * 16;
    context_lanes_scalar<uint16_t>(cs, p, mp, mc, x, y, sums, silent, adaptive_inner, o0);
    context_lanes_u16_simd128(cs, p, mp, mc, x, y, sums, silent, adaptive_inner, o1);
    for (uint32_t j = 0; j < 16; ++j)
      if (o0[j] != o1[j]) {
        fail("context16 trial %d depth %u x=%u y=%u E=%u lane %u: %u != %u", t, d, x, y,
             cs.context_count, j, o0[j], o1[j]);
        break;
      }
  }
}

void reconstruct16_trials(int n) {
  struct Out {
    LaneRow16 row;
    alignas(16) uint16_t mags[128 * 16];
    alignas(16) int32_t r_out[16];
  };
  static Out a, b;
  static uint8_t palette[16][128];  // the plane's palette samples are bytes at every depth
  for (int t = 0; t < n; ++t) {
    const uint32_t d = depth();
    const uint32_t half = 1u << (d - 1), mask = (1u << d) - 1;
    if (t % 8 == 0) {
      fill16(&a.row, 16);
      for (uint16_t& m : a.mags) m = static_cast<uint16_t>(rnd());
      for (int32_t& r : a.r_out) r = static_cast<int32_t>(rnd());
      for (auto& lane : palette)
        for (uint8_t& v : lane) v = static_cast<uint8_t>(rnd());
    }
    std::memcpy(&b, &a, sizeof a);
    alignas(16) int8_t coeff[2][2][16];
    alignas(16) int32_t r0[16], r1[16], residuals[16], sums[16];
    alignas(16) uint16_t preds[16];
    for (auto& h : coeff)
      for (auto& c : h)
        for (int8_t& v : c) v = static_cast<int8_t>(static_cast<int>(rnd(33)) - 16);
    // Decoded residuals reach 2^16 + 2^15 in magnitude.
    auto residual = [&]() {
      return rnd(3) == 0 ? static_cast<int32_t>(rnd(3u << 16)) - (3 << 15)
                         : static_cast<int32_t>(rnd(2 * half)) - static_cast<int32_t>(half);
    };
    for (uint32_t j = 0; j < 16; ++j) {
      r0[j] = residual();
      r1[j] = residual();
      residuals[j] = residual();
      preds[j] = sample16(d);
      sums[j] = static_cast<int32_t>(rnd());
    }
    const uint32_t x = column();
    const uint32_t negate = rnd(8) == 0 ? rnd() & 0xFFFF : 0;
    const uint32_t pal = rnd(3) == 0 ? rnd() & rnd() & 0xFFFF : 0;
    const uint32_t correct = rnd(3);
    const bool keep_mags = rnd(2), keep_r = rnd(2);
    auto plane = [&](Out& o) {
      ReconPlane<uint16_t> p;
      p.row = o.row.at0();
      p.mags = keep_mags ? o.mags : nullptr;
      p.correct = correct;
      for (int h = 0; h < 2; ++h)
        for (int c = 0; c < 2; ++c) p.coeff[h][c] = coeff[h][c];
      p.r0 = r0;
      p.r1 = r1;
      p.r_out = keep_r ? o.r_out : nullptr;
      for (uint32_t j = 0; j < 16; ++j) p.palette[j] = palette[j];
      p.mask = mask;
      p.half = half;
      return p;
    };
    reconstruct_lanes_scalar<uint16_t>(plane(a), x, residuals, preds, sums, negate, pal);
    reconstruct_lanes_u16_simd128(plane(b), x, residuals, preds, sums, negate, pal);
    if (std::memcmp(&a, &b, sizeof a) != 0)
      fail("reconstruct16 trial %d depth %u x=%u correct=%u palette=%04x: outputs differ", t, d,
           x, correct, pal);
  }
}

void residuals16_trials(int n) {
  // Tables whose symbols are tokens, a few above kMaxToken.
  static uint32_t tables[3 * 4096];
  static uint8_t words[2 * 64];
  for (uint32_t i = 0; i < 3 * 4096; ++i) {
    const uint32_t token = rnd(50) == 0 ? 240 + rnd(16) : rnd(2) ? rnd(64) : 64 + rnd(176);
    tables[i] = (token << 24) | (rnd() & 0xFFF000u) | (i < 4096 ? rnd(8) : rnd(4096));
  }
  for (int t = 0; t < n; ++t) {
    static RansDecoder a, b;
    a.blocks = 2 * (1 + rnd(kMaxStateBlocks / 2));
    for (uint32_t& x : a.state)
      x = kRansLower + (rnd(2) ? rnd(1u << 16) : rnd() % (kRansUpper - kRansLower));
    if (t % 8 == 0)
      for (uint8_t& w : words) w = static_cast<uint8_t>(rnd());
    for (RansStream& st : a.streams) {
      st.words = words;
      st.length = rnd(64);
      st.pos = rnd(3) == 0 ? st.length - rnd(st.length + 1) : rnd(st.length + 1);
    }
    b = a;
    const uint32_t block = rnd(a.blocks / 2);
    alignas(16) uint32_t offsets[16];
    for (uint32_t& o : offsets) o = 4096 * rnd(3);
    const uint32_t silent = rnd(2) ? (rnd(2) ? 0 : 0x00FF) : (rnd() & 0xFFFF);
    alignas(16) int32_t r0[16], r1[16];
    for (int step = 0; step < 4; ++step) {
      const int k0 = decode_residuals16_scalar(&a, block, tables, offsets, silent, r0);
      const int k1 = decode_residuals16_simd128(&b, block, tables, offsets, silent, r1);
      if (k0 != k1 || std::memcmp(a.state, b.state, sizeof a.state) != 0 ||
          std::memcmp(a.streams, b.streams, sizeof a.streams) != 0 ||
          (k0 == kOk && std::memcmp(r0, r1, sizeof r0) != 0)) {
        fail("residuals16 trial %d step %d block %u silent %04x: results differ", t, step, block,
             silent);
        break;
      }
      if (k0 != kOk) break;
    }
  }
}

void output16_trials(int n) {
  alignas(16) static uint16_t lanes[16 * 128], t0[16 * 128], t1[16 * 128];
  alignas(16) static uint16_t planes[4][128];
  static uint8_t o0[8 * 128 + 16], o1[8 * 128 + 16];
  for (int t = 0; t < n; ++t) {
    const uint32_t d = depth();
    if (t % 16 == 0) {
      for (uint16_t& v : lanes) v = static_cast<uint16_t>(rnd());
      transpose_lanes_scalar<uint16_t>(lanes, t0);
      transpose_lanes_u16_simd128(lanes, t1);
      if (std::memcmp(t0, t1, sizeof t0) != 0) fail("transpose16 trial %d differs", t);
    }
    for (auto& p : planes)
      for (uint16_t& v : p) v = sample16(d);
    const uint32_t channels = 1 + rnd(4);
    const uint32_t colour = rnd(11);
    const uint32_t count = rnd(4) == 0 ? 128 : 1 + rnd(128);
    std::memset(o0, 0xA5, sizeof o0);
    std::memset(o1, 0xA5, sizeof o1);
    const uint16_t* const p[4] = {planes[0], planes[1], planes[2], planes[3]};
    write_pixels_scalar<uint16_t>(p, channels, colour, d, count, o0);
    write_pixels_u16_simd128(p, channels, colour, d, count, o1);
    if (std::memcmp(o0, o1, sizeof o0) != 0)
      fail("pixels16 trial %d depth %u channels %u colour %u n %u differ", t, d, channels, colour,
           count);
  }
}

}  // namespace

extern "C" {

// Runs n trials of each kernel from `seed`; returns the number of mismatches.
__attribute__((visibility("default"))) int kvw_test_kernels(uint32_t seed, int n) {
  g_rng = 0x9E3779B97F4A7C15ull ^ seed;
  g_failures = 0;
  g_used = 0;
  g_report[0] = 0;
  predict_trials(n);
  context_trials(n);
  reconstruct_trials(n);
  rans_trials(n);
  output_trials(n / 4);
  predict16_trials(n);
  context16_trials(n / 4);
  reconstruct16_trials(n);
  residuals16_trials(n);
  output16_trials(n / 4);
  return g_failures;
}

// The first mismatches in words.
__attribute__((visibility("default"))) const char* kvw_test_report() { return g_report; }

}  // extern "C"
