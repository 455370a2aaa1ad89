// Agreement of the WebAssembly SIMD kernels with their scalar definitions on
// seeded random lanes, for 8-bit and 9- to 16-bit samples: every mix of
// constant, MED and linear lanes, every base weight count with inter-channel
// taps, border rows and columns, weights and starts that drive the sums into
// saturation, indexed and gathered table choice, every reconstruction option,
// rANS steps near and far from a stream's end (and rejected tokens), the
// transposition, and the pixel output of every channel count and colour
// transform. Built to wasm by tools/build_web.sh, run by kernels.test.mjs.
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

// The twins of each sample width, and the value ranges the decoder keeps.
template <typename T>
struct Width;
template <>
struct Width<uint8_t> {
  static constexpr auto predict = predict_lanes_u8_simd128;
  static constexpr auto context = context_lanes_u8_simd128;
  static constexpr auto reconstruct = reconstruct_lanes_u8_simd128;
  static constexpr auto transpose = transpose_lanes_u8_simd128;
  static constexpr auto write_pixels = write_pixels_u8_simd128;
  static uint32_t depth() { return 8; }
  // Weights within -127..127; starts of fixed and adaptive modes, or any.
  static int8_t weight() {
    switch (rnd(5)) {
      case 0: return 127;
      case 1: return -127;
      case 2: return 0;
      default: return static_cast<int8_t>(static_cast<int>(rnd(255)) - 127);
    }
  }
  static int16_t start() { return static_cast<int16_t>(rnd(3) == 0 ? rnd(65536) : 32); }
  static int16_t sum() { return static_cast<int16_t>(rnd(65536)); }
  static constexpr uint32_t kMaxMagnitude = 128;
  static int8_t residual(uint32_t) {
    return static_cast<int8_t>(rnd(4) == 0 ? -128 : static_cast<int>(rnd()));
  }
};
template <>
struct Width<uint16_t> {
  static constexpr auto predict = predict_lanes_u16_simd128;
  static constexpr auto context = context_lanes_u16_simd128;
  static constexpr auto reconstruct = reconstruct_lanes_u16_simd128;
  static constexpr auto transpose = transpose_lanes_u16_simd128;
  static constexpr auto write_pixels = write_pixels_u16_simd128;
  static uint32_t depth() { return 9 + rnd(8); }
  static int16_t weight() {
    return static_cast<int16_t>(rnd(5) == 0 ? (rnd(2) ? 2047 : -2048)
                                            : static_cast<int>(rnd(4096)) - 2048);
  }
  static int32_t start() { return rnd(3) == 0 ? static_cast<int32_t>(rnd(1u << 20)) - (1 << 19) : 512; }
  static int32_t sum() { return static_cast<int32_t>(rnd() ^ (rnd() << 16)); }
  static constexpr uint32_t kMaxMagnitude = 65535;
  // Decoded residuals reach 2^16 + 2^15 in magnitude.
  static int32_t residual(uint32_t half) {
    return rnd(3) == 0 ? static_cast<int32_t>(rnd(3u << 16)) - (3 << 15)
                       : static_cast<int32_t>(rnd(2 * half)) - static_cast<int32_t>(half);
  }
};

// Lane-major rows readable at columns -3 .. 130.
constexpr int kCols = 134;
template <typename T>
struct LaneRow {
  alignas(16) T b[kCols * 16];
  T* at0() { return b + 3 * 16; }
};

// Samples of depth d, often at its ends, so that sums saturate and MED ties.
template <typename T>
T sample(uint32_t d) {
  const uint32_t mask = (1u << d) - 1;
  switch (rnd(4)) {
    case 0: return static_cast<T>(mask);
    case 1: return static_cast<T>(rnd(4));
    default: return static_cast<T>(rnd() & mask);
  }
}
template <typename T>
void fill(LaneRow<T>* r, uint32_t d) {
  for (T& v : r->b) v = sample<T>(d);
}
uint32_t column() {
  static constexpr uint32_t kEdges[] = {0, 1, 2, 63, 64, 126, 127};
  return rnd(3) == 0 ? kEdges[rnd(7)] : rnd(128);
}
uint32_t silent_lanes() {
  static constexpr uint32_t kSilent[] = {0, 0xFFFF, 0x00FF, 0xFF00};
  return rnd(2) ? kSilent[rnd(4)] : (rnd() & 0xFFFF);
}

template <typename T>
void predict_trials(int n) {
  static constexpr uint32_t kBases[] = {4, 8, 12, 16, 20};
  static LaneRow<T> rows[4], inter[2][2];
  uint32_t d = 8;
  for (int t = 0; t < n; ++t) {
    if (t % 8 == 0) {  // a new depth and new rows now and then
      d = Width<T>::depth();
      for (auto& r : rows) fill(&r, d);
      for (auto& p : inter)
        for (auto& r : p) fill(&r, d);
    }
    PredictBlock<T> b{};
    b.linear_lanes = 0;
    for (uint32_t j = 0; j < 16; ++j) {
      const uint32_t kind = rnd(10);  // 0: constant, 1-3: MED, else linear
      b.constant_mask[j] = kind == 0 ? static_cast<T>(~0u) : 0;
      b.med_mask[j] = (kind >= 1 && kind <= 3) ? static_cast<T>(~0u) : 0;
      if (kind >= 4) b.linear_lanes |= 1u << j;
      b.constant[j] = sample<T>(d);
      b.start[j] = Width<T>::start();
    }
    if (rnd(8) == 0) {  // a block with no linear lane at all
      b.linear_lanes = 0;
      for (uint32_t j = 0; j < 16; ++j)
        if (!b.constant_mask[j]) b.med_mask[j] = static_cast<T>(~0u);
    }
    for (auto& phase : b.weights)
      for (auto& w : phase)
        for (auto& v : w) v = Width<T>::weight();
    b.n_base = kBases[rnd(5)];
    b.inter_channels = b.n_base + 4 <= kMaxWeights ? rnd(b.n_base + 8 <= kMaxWeights ? 3 : 2) : 0;
    b.half = 1u << (d - 1);
    PredictRows<T> pr{};
    for (int k = 0; k < 4; ++k) pr.rows[k] = rows[k].at0();
    for (int p = 0; p < 2; ++p)
      for (int k = 0; k < 2; ++k) pr.inter[p][k] = inter[p][k].at0();
    const uint32_t x = column(), y = rnd(4);
    alignas(16) T p0[16], p1[16];
    alignas(16) typename LaneTypes<T>::Sum s0[16], s1[16];
    predict_lanes_scalar<T>(b, pr, x, y, p0, s0);
    Width<T>::predict(b, pr, x, y, p1, s1);
    for (uint32_t j = 0; j < 16; ++j)
      if (p0[j] != p1[j] || s0[j] != s1[j]) {
        fail("predict depth %u trial %d x=%u y=%u n_base=%u inter=%u lane %u: pred %u/%u sum %d/%d",
             d, t, x, y, b.n_base, b.inter_channels, j, p0[j], p1[j], s0[j], s1[j]);
        break;
      }
  }
}

template <typename T>
void context_trials(int n) {
  static LaneRow<T> prev;
  alignas(16) static uint16_t mag_prev[kCols * 16], mag_cur[kCols * 16];
  uint32_t d = 8;
  for (int t = 0; t < n; ++t) {
    if (t % 8 == 0) {
      // Smooth rows with small magnitudes reach every activity class; rough
      // ones the top classes.
      d = Width<T>::depth();
      const uint32_t shift = d - 8;
      const bool smooth = rnd(2);
      const uint32_t spread = 1 + rnd(8u << shift), top = 1 + rnd(12u << shift);
      for (T& v : prev.b)
        v = smooth ? static_cast<T>((100 + rnd(spread)) & ((1u << d) - 1)) : sample<T>(d);
      for (size_t i = 0; i < kCols * 16; ++i) {
        mag_prev[i] = static_cast<uint16_t>(rnd(smooth ? top : Width<T>::kMaxMagnitude + 1));
        mag_cur[i] = static_cast<uint16_t>(rnd(smooth ? top : Width<T>::kMaxMagnitude + 1));
      }
    }
    ContextSetup cs{};
    cs.context_count = rnd(2) ? 36 : 12;
    cs.shift = d - 8;
    cs.per_lane = rnd(5) == 0;
    cs.certainty_offset = rnd();
    for (uint32_t& o : cs.lane_offset) o = rnd();
    const bool grid = rnd(3) != 0;  // offsets the indexed look-up can serve
    const uint32_t base = rnd(1u << 20);
    for (uint32_t k = 0; k < kMaxContexts; ++k)
      cs.context_offset[k] = grid ? base + 4096 * rnd(256) : rnd();
    index_context_offsets(&cs);
    // Now and then two planes share the lanes: 8..15 by their own setup.
    ContextSetup up = cs;
    if (rnd(3) == 0) {
      for (uint32_t k = 0; k < kMaxContexts; ++k) up.context_offset[k] = rnd();
      index_context_offsets(&up);
      cs.upper = &up;
      cs.half_per_lane[0] = cs.per_lane;
      cs.half_per_lane[1] = rnd(3) == 0;
      cs.per_lane = cs.half_per_lane[0] && cs.half_per_lane[1];
    }
    alignas(16) typename LaneTypes<T>::Sum sums[16];
    for (auto& s : sums) s = Width<T>::sum();
    const uint32_t silent = silent_lanes();
    const uint32_t adaptive_inner = rnd() & 0xFFFF;
    const uint32_t x = column(), y = rnd(3);
    alignas(16) uint32_t o0[16], o1[16];
    const T* p = prev.at0();
    const uint16_t* mp = mag_prev + 3 * 16;
    const uint16_t* mc = mag_cur + 3 * 16;
    context_lanes_scalar<T>(cs, p, mp, mc, x, y, sums, silent, adaptive_inner, o0);
    Width<T>::context(cs, p, mp, mc, x, y, sums, silent, adaptive_inner, o1);
    for (uint32_t j = 0; j < 16; ++j)
      if (o0[j] != o1[j]) {
        fail("context depth %u trial %d x=%u y=%u E=%u indexed=%d per_lane=%d lane %u: %u != %u",
             d, t, x, y, cs.context_count, cs.indexed, cs.per_lane, j, o0[j], o1[j]);
        break;
      }
  }
}

template <typename T>
void reconstruct_trials(int n) {
  using Residual = typename LaneTypes<T>::Residual;
  struct Out {
    LaneRow<T> row;
    alignas(16) uint16_t mags[128 * 16];
    alignas(16) Residual r_out[16];
  };
  static Out a, b;
  static uint8_t palette[16][128];  // palette samples are bytes at every depth
  for (int t = 0; t < n; ++t) {
    const uint32_t d = Width<T>::depth();
    const uint32_t half = 1u << (d - 1), mask = (1u << d) - 1;
    if (t % 8 == 0) {
      fill(&a.row, 8 * sizeof(T));
      for (uint16_t& m : a.mags) m = static_cast<uint16_t>(rnd());
      for (Residual& r : a.r_out) r = static_cast<Residual>(rnd());
      for (auto& lane : palette)
        for (uint8_t& v : lane) v = static_cast<uint8_t>(rnd());
    }
    std::memcpy(&b, &a, sizeof a);
    alignas(16) int8_t coeff[2][2][16];
    alignas(16) Residual r0[16], r1[16], residuals[16];
    alignas(16) typename LaneTypes<T>::Sum sums[16];
    alignas(16) T preds[16];
    for (auto& h : coeff)
      for (auto& c : h)
        for (int8_t& v : c) v = static_cast<int8_t>(static_cast<int>(rnd(33)) - 16);
    for (uint32_t j = 0; j < 16; ++j) {
      r0[j] = Width<T>::residual(half);
      r1[j] = Width<T>::residual(half);
      residuals[j] = Width<T>::residual(half);
      preds[j] = sample<T>(d);
      sums[j] = Width<T>::sum();
    }
    const uint32_t x = column();
    const uint32_t negate = rnd(3) == 0 ? rnd() & 0xFFFF : 0;
    const uint32_t pal = rnd(3) == 0 ? rnd() & rnd() & 0xFFFF : 0;
    // Mode 3 (8-bit): lanes 8..15 from lanes 0..7, whose coefficients are 0.
    const uint32_t correct = rnd(sizeof(T) == 1 ? 4 : 3);
    if (correct == 3)
      for (auto& h : coeff)
        for (uint32_t j = 0; j < 8; ++j) h[0][j] = 0;
    const bool keep_mags = rnd(2), keep_r = rnd(2);
    auto plane = [&](Out& o) {
      ReconPlane<T> p;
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
    reconstruct_lanes_scalar<T>(plane(a), x, residuals, preds, sums, negate, pal);
    Width<T>::reconstruct(plane(b), x, residuals, preds, sums, negate, pal);
    if (std::memcmp(&a, &b, sizeof a) != 0) {
      size_t i = 0;
      const uint8_t* pa = reinterpret_cast<const uint8_t*>(&a);
      const uint8_t* pb = reinterpret_cast<const uint8_t*>(&b);
      while (pa[i] == pb[i]) ++i;
      fail("reconstruct depth %u trial %d x=%u correct=%u negate=%04x palette=%04x: byte %zu of "
           "the outputs",
           d, t, x, correct, negate, pal, i);
    }
  }
}

template <typename T>
void output_trials(int n) {
  alignas(16) static T lanes[16 * 128], t0[16 * 128], t1[16 * 128];
  alignas(16) static T planes[4][128];
  static uint8_t o0[4 * 128 * sizeof(T) + 16], o1[4 * 128 * sizeof(T) + 16];
  for (int t = 0; t < n; ++t) {
    const uint32_t d = Width<T>::depth();
    if (t % 16 == 0) {
      for (T& v : lanes) v = static_cast<T>(rnd());
      transpose_lanes_scalar<T>(lanes, t0);
      Width<T>::transpose(lanes, t1);
      if (std::memcmp(t0, t1, sizeof t0) != 0) fail("transpose depth %u trial %d differs", d, t);
    }
    for (auto& p : planes)
      for (T& v : p) v = sample<T>(d);
    const uint32_t channels = 1 + rnd(4);
    const uint32_t colour = rnd(11);  // 10: no transform of ours, the scalar fallback
    const uint32_t count = rnd(4) == 0 ? 128 : 1 + rnd(128);
    std::memset(o0, 0xA5, sizeof o0);
    std::memset(o1, 0xA5, sizeof o1);
    const T* const p[4] = {planes[0], planes[1], planes[2], planes[3]};
    write_pixels_scalar<T>(p, channels, colour, d, count, o0);
    Width<T>::write_pixels(p, channels, colour, d, count, o1);
    if (std::memcmp(o0, o1, sizeof o0) != 0)
      fail("pixels depth %u trial %d channels %u colour %u n %u differ", d, t, channels, colour,
           count);
  }
}

// Random states (half of them near the lower bound, so that most lanes
// renormalise) and streams of `words`, often near their end.
void random_decoder(RansDecoder* d, uint32_t blocks, const uint8_t* words) {
  d->blocks = blocks;
  for (uint32_t& x : d->state)
    x = kRansLower + (rnd(2) ? rnd(1u << 16) : rnd() % (kRansUpper - kRansLower));
  for (RansStream& st : d->streams) {
    st.words = words;
    st.length = rnd(64);
    st.pos = rnd(3) == 0 ? st.length - rnd(st.length + 1) : rnd(st.length + 1);
  }
}

bool same_decoders(const RansDecoder& a, const RansDecoder& b) {
  return std::memcmp(a.state, b.state, sizeof a.state) == 0 &&
         std::memcmp(a.streams, b.streams, sizeof a.streams) == 0;
}

// Table entries of three tables: the first of small frequencies. Symbols
// are 8-bit residual bytes, or tokens (a few above kMaxToken).
void random_tables(uint32_t* tables, bool tokens) {
  for (uint32_t i = 0; i < 3 * 4096; ++i) {
    const uint32_t token = rnd(50) == 0 ? 240 + rnd(16) : rnd(2) ? rnd(64) : 64 + rnd(176);
    const uint32_t symbol = tokens ? token : rnd(256);
    tables[i] = (symbol << 24) | (rnd() & 0xFFF000u) | (i < 4096 ? rnd(8) : rnd(4096));
  }
}

void rans_trials(int n, bool sixteen) {
  static uint32_t tables[3 * 4096];
  static uint8_t words[2 * 64];
  random_tables(tables, sixteen);
  for (int t = 0; t < n; ++t) {
    static RansDecoder a, b;
    if (t % 8 == 0)
      for (uint8_t& w : words) w = static_cast<uint8_t>(rnd());
    // The 16-bit step takes its extra bits from block + blocks / 2.
    random_decoder(&a, sixteen ? 2 * (1 + rnd(kMaxStateBlocks / 2)) : 1 + rnd(kMaxStateBlocks),
                   words);
    b = a;
    // One block's halves, or (8-bit, two planes sharing the lanes) half 0 of
    // two blocks.
    const uint32_t block = rnd(sixteen ? a.blocks / 2 : a.blocks);
    uint32_t halves = block_halves(block);
    if (!sixteen && a.blocks > 1 && rnd(2)) halves = 2 * block | 2 * ((block + 1) % a.blocks) << 8;
    alignas(16) uint32_t offsets[16];
    for (uint32_t& o : offsets) o = 4096 * rnd(3);
    const uint32_t silent = silent_lanes();
    for (int step = 0; step < 6; ++step) {
      bool same;
      int k0 = kOk;
      if (sixteen) {
        alignas(16) int32_t r0[16], r1[16];
        k0 = decode_residuals16_scalar(&a, halves, tables, offsets, silent, r0);
        const int k1 = decode_residuals16_simd128(&b, halves, tables, offsets, silent, r1);
        same = k0 == k1 && (k0 != kOk || std::memcmp(r0, r1, sizeof r0) == 0);
      } else {
        alignas(16) int8_t r0[16], r1[16];
        decode_residuals8_scalar(&a, halves, tables, offsets, silent, r0);
        decode_residuals8_simd128(&b, halves, tables, offsets, silent, r1);
        same = std::memcmp(r0, r1, sizeof r0) == 0;
      }
      if (!same || !same_decoders(a, b)) {
        fail("rans %s trial %d step %d block %u silent %04x: results differ",
             sixteen ? "16-bit" : "8-bit", t, step, block, silent);
        break;
      }
      if (k0 != kOk) break;
    }
  }
}

}  // namespace

extern "C" {

// Runs about n trials of each kernel from `seed`; returns the number of
// mismatches.
__attribute__((visibility("default"))) int kvw_test_kernels(uint32_t seed, int n) {
  g_rng = 0x9E3779B97F4A7C15ull ^ seed;
  g_failures = 0;
  g_used = 0;
  g_report[0] = 0;
  predict_trials<uint8_t>(n);
  predict_trials<uint16_t>(n);
  context_trials<uint8_t>(n);
  context_trials<uint16_t>(n / 4);
  reconstruct_trials<uint8_t>(n);
  reconstruct_trials<uint16_t>(n);
  output_trials<uint8_t>(n / 4);
  output_trials<uint16_t>(n / 4);
  rans_trials(n, false);
  rans_trials(n, true);
  return g_failures;
}

// The first mismatches in words.
__attribute__((visibility("default"))) const char* kvw_test_report() { return g_report; }

}  // extern "C"
