// WebAssembly SIMD twins of the group decoder's 8-bit column kernels: each
// must equal its scalar function in src/bitstream/dec_kernels.cpp bit for
// bit. The 16 lanes' samples fill one v128; their 16-bit sums two (lanes
// 0..7 in lo, 8..15 in hi). The rANS step stays scalar: its table loads are
// per lane either way.
#include "dec_kernels_simd128.h"

#include <wasm_simd128.h>

#include "bitstream/contexts.h"
#include "bitstream/dec_kernels.h"
#include "bitstream/predict.h"

namespace kivor {

namespace {

// 16 lanes of 16-bit elements.
struct Lanes16 {
  v128_t lo;
  v128_t hi;
};

inline v128_t load(const void* p) { return wasm_v128_load(p); }
inline void store(void* p, v128_t v) { wasm_v128_store(p, v); }
inline Lanes16 load16(const void* p) {
  const v128_t* q = static_cast<const v128_t*>(p);
  return {wasm_v128_load(q), wasm_v128_load(q + 1)};
}
inline void store16(void* p, Lanes16 v) {
  v128_t* q = static_cast<v128_t*>(p);
  wasm_v128_store(q, v.lo);
  wasm_v128_store(q + 1, v.hi);
}

// Bytes to 16-bit elements, zero- or sign-extended.
inline Lanes16 widen_u8(v128_t v) {
  return {wasm_u16x8_extend_low_u8x16(v), wasm_u16x8_extend_high_u8x16(v)};
}
inline Lanes16 widen_s8(v128_t v) {
  return {wasm_i16x8_extend_low_i8x16(v), wasm_i16x8_extend_high_i8x16(v)};
}
// Back to bytes: unsigned saturation, signed saturation, or the low byte.
inline v128_t narrow_u8(Lanes16 v) { return wasm_u8x16_narrow_i16x8(v.lo, v.hi); }
inline v128_t narrow_s8(Lanes16 v) { return wasm_i8x16_narrow_i16x8(v.lo, v.hi); }
inline v128_t low_bytes(Lanes16 v) {
  return wasm_i8x16_shuffle(v.lo, v.hi, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28,
                            30);
}

// All ones in byte l where bit l of `bits` is set.
inline v128_t lane_mask8(uint32_t bits) {
  const v128_t pick = wasm_u8x16_const(1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128);
  const v128_t b = wasm_i16x8_splat(static_cast<int16_t>(bits));
  const v128_t spread = wasm_i8x16_shuffle(b, b, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  return wasm_i8x16_eq(wasm_v128_and(spread, pick), pick);
}
// All ones in 16-bit element l where bit l of `bits` is set.
inline Lanes16 lane_mask16(uint32_t bits) {
  const v128_t pick = wasm_u16x8_const(1, 2, 4, 8, 16, 32, 64, 128);
  const v128_t lo = wasm_i16x8_splat(static_cast<int16_t>(bits & 0xFF));
  const v128_t hi = wasm_i16x8_splat(static_cast<int16_t>((bits >> 8) & 0xFF));
  return {wasm_i16x8_eq(wasm_v128_and(lo, pick), pick), wasm_i16x8_eq(wasm_v128_and(hi, pick), pick)};
}
// All ones in 32-bit element k where bit k of the low nibble is set.
inline v128_t lane_mask32(uint32_t bits) {
  const v128_t pick = wasm_u32x4_const(1, 2, 4, 8);
  return wasm_i32x4_eq(wasm_v128_and(wasm_i32x4_splat(static_cast<int32_t>(bits & 15)), pick),
                       pick);
}

// One pair (i, k) of linear_sum_u8: each product of an unsigned sample and a
// weight within -127..127 is exact in 16 bits, their sum saturates as
// saturate16 does, and so does its addition to S.
inline void add_pair(Lanes16* s, const uint8_t* vi, const uint8_t* vk, const int8_t* wi,
                     const int8_t* wk) {
  const Lanes16 a = widen_u8(load(vi)), b = widen_u8(load(vk));
  const Lanes16 u = widen_s8(load(wi)), v = widen_s8(load(wk));
  s->lo = wasm_i16x8_add_sat(
      s->lo, wasm_i16x8_add_sat(wasm_i16x8_mul(a.lo, u.lo), wasm_i16x8_mul(b.lo, v.lo)));
  s->hi = wasm_i16x8_add_sat(
      s->hi, wasm_i16x8_add_sat(wasm_i16x8_mul(a.hi, u.hi), wasm_i16x8_mul(b.hi, v.hi)));
}

// S of linear_sum_u8 for 16 lanes with kBase base weights (the taps unroll),
// the base pairs from the last one down, then the inter-channel pairs.
template <uint32_t kBase>
inline Lanes16 linear_sums_u8(const PredictBlock<uint8_t>& b, const PredictRows<uint8_t>& r,
                              uint32_t x, uint32_t y) {
  static constexpr uint8_t kPairs[10][2] = {{0, 2},   {1, 3},   {4, 7},   {5, 6},   {8, 9},
                                            {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 19}};
  const int8_t(*wt)[16] = b.weights[weight_phase(x, y)];
  const int xi = static_cast<int>(x);
  auto tap = [&](uint32_t k) { return r.rows[kNeighbourDy[k]] + 16 * (xi + kNeighbourDx[k]); };
  Lanes16 s = load16(b.start);
  for (uint32_t p = kBase / 2; p-- > 0;) {
    const uint32_t i = kPairs[p][0], k = kPairs[p][1];
    add_pair(&s, tap(i), tap(k), wt[i], wt[k]);
  }
  for (uint32_t p = 0; p < b.inter_channels && p < 2 && kBase + 4 * p + 4 <= kMaxWeights; ++p) {
    const uint32_t k = kBase + 4 * p;
    const uint8_t* cur = r.inter[p][0] + 16 * x;
    const uint8_t* up = r.inter[p][1] + 16 * x;
    add_pair(&s, cur, cur - 16, wt[k], wt[k + 3]);
    add_pair(&s, up, up - 16, wt[k + 1], wt[k + 2]);
  }
  return s;
}

// Must equal predict_lanes_scalar<uint8_t>.
[[gnu::always_inline]] inline void predict_u8(const PredictBlock<uint8_t>& b,
                                              const PredictRows<uint8_t>& r, uint32_t x,
                                              uint32_t y, uint8_t* preds, int16_t* sums) {
  const v128_t cmask = load(b.constant_mask);
  const v128_t cval = load(b.constant);
  if (y == 0 || x == 0) {
    v128_t v;
    if (y == 0) {
      v = x == 0 ? wasm_i8x16_splat(static_cast<int8_t>(b.half)) : load(r.rows[0] + 16 * (x - 1));
    } else {
      v = load(r.rows[1]);
    }
    store(preds, wasm_v128_bitselect(cval, v, cmask));
    store16(sums, {wasm_i16x8_splat(0), wasm_i16x8_splat(0)});
    return;
  }
  const v128_t w = load(r.rows[0] + 16 * (x - 1));
  const v128_t n = load(r.rows[1] + 16 * x);
  const v128_t nw = load(r.rows[1] + 16 * (x - 1));
  // MED: between lo and hi the gradient W + N - NW cannot wrap; where NW is
  // both >= hi and <= lo (all equal) lo wins, as in predict_med.
  const v128_t lo = wasm_u8x16_min(w, n);
  const v128_t hi = wasm_u8x16_max(w, n);
  v128_t pred = wasm_i8x16_sub(wasm_i8x16_add(w, n), nw);
  pred = wasm_v128_bitselect(hi, pred, wasm_u8x16_le(nw, lo));
  pred = wasm_v128_bitselect(lo, pred, wasm_u8x16_ge(nw, hi));
  Lanes16 s = {wasm_i16x8_splat(0), wasm_i16x8_splat(0)};
  if (b.linear_lanes != 0) {
    switch (b.n_base) {
      case 4: s = linear_sums_u8<4>(b, r, x, y); break;
      case 8: s = linear_sums_u8<8>(b, r, x, y); break;
      case 12: s = linear_sums_u8<12>(b, r, x, y); break;
      case 16: s = linear_sums_u8<16>(b, r, x, y); break;
      default: s = linear_sums_u8<20>(b, r, x, y); break;
    }
    // clamp(S >> 6, 0, 255)
    const v128_t lin = narrow_u8({wasm_i16x8_shr(s.lo, 6), wasm_i16x8_shr(s.hi, 6)});
    const v128_t med_mask = load(b.med_mask);
    pred = wasm_v128_bitselect(pred, lin, med_mask);
    const Lanes16 zero = widen_s8(wasm_v128_or(med_mask, cmask));
    s = {wasm_v128_andnot(s.lo, zero.lo), wasm_v128_andnot(s.hi, zero.hi)};
  }
  store(preds, wasm_v128_bitselect(cval, pred, cmask));
  store16(sums, s);
}

// Class of activity bytes a (already min(255, sum)): a table of a below 16,
// else a table of a >> 3 (from 16 on, classes change at multiples of 8).
inline v128_t activity_classes(v128_t a) {
  const v128_t small = wasm_u8x16_const(0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
  const v128_t large = wasm_u8x16_const(0, 0, 8, 9, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11);
  const v128_t nib = wasm_i8x16_splat(15);
  const v128_t eighths = wasm_u8x16_min(wasm_u8x16_shr(a, 3), nib);
  return wasm_v128_bitselect(wasm_i8x16_swizzle(small, a), wasm_i8x16_swizzle(large, eighths),
                             wasm_u8x16_lt(a, wasm_i8x16_splat(16)));
}

// Sub-classes as 16-bit elements: 1 when |(S & 63) - 32| <= 15, else 2, in
// the adaptive_inner lanes; 0 elsewhere.
inline v128_t sub_classes8(Lanes16 s, uint32_t adaptive_inner) {
  const Lanes16 m = lane_mask16(adaptive_inner);
  auto one = [](v128_t v, v128_t mask) {
    const v128_t f = wasm_i16x8_sub(wasm_v128_and(v, wasm_i16x8_splat(63)), wasm_i16x8_splat(32));
    const v128_t near = wasm_i16x8_gt(wasm_i16x8_splat(16), wasm_i16x8_abs(f));
    return wasm_v128_and(wasm_i16x8_add(wasm_i16x8_splat(2), near), mask);
  };
  return narrow_s8({one(s.lo, m.lo), one(s.hi, m.hi)});
}

// offsets[j] = o[j] for the lanes whose bit of `silent` is clear, else cert.
inline void store_offsets(const v128_t o[4], uint32_t silent, uint32_t cert, uint32_t* offsets) {
  const v128_t c = wasm_i32x4_splat(static_cast<int32_t>(cert));
  for (uint32_t q = 0; q < 4; ++q)
    store(offsets + 4 * q, wasm_v128_bitselect(c, o[q], lane_mask32(silent >> (4 * q))));
}

// Offsets of context index bytes k (16 lanes), certainty where silent.
inline void gather_offsets(const ContextSetup& cs, v128_t k, uint32_t silent, uint32_t* offsets) {
  if (cs.indexed) {
    // Table numbers by three 16-entry look-ups (k < 48), then base + 4096 t.
    v128_t t = wasm_i8x16_swizzle(load(cs.context_table), k);
    if (cs.context_count > 16) {
      const v128_t low = wasm_v128_and(k, wasm_i8x16_splat(15));
      t = wasm_v128_bitselect(wasm_i8x16_swizzle(load(cs.context_table + 16), low), t,
                              wasm_i8x16_gt(k, wasm_i8x16_splat(15)));
      t = wasm_v128_bitselect(wasm_i8x16_swizzle(load(cs.context_table + 32), low), t,
                              wasm_i8x16_gt(k, wasm_i8x16_splat(31)));
    }
    const v128_t base = wasm_i32x4_splat(static_cast<int32_t>(cs.context_base));
    const v128_t t_lo = wasm_u16x8_extend_low_u8x16(t), t_hi = wasm_u16x8_extend_high_u8x16(t);
    const v128_t o[4] = {
        wasm_i32x4_add(base, wasm_i32x4_shl(wasm_u32x4_extend_low_u16x8(t_lo), 12)),
        wasm_i32x4_add(base, wasm_i32x4_shl(wasm_u32x4_extend_high_u16x8(t_lo), 12)),
        wasm_i32x4_add(base, wasm_i32x4_shl(wasm_u32x4_extend_low_u16x8(t_hi), 12)),
        wasm_i32x4_add(base, wasm_i32x4_shl(wasm_u32x4_extend_high_u16x8(t_hi), 12))};
    store_offsets(o, silent, cs.certainty_offset, offsets);
    return;
  }
  alignas(16) uint8_t idx[16];
  store(idx, k);
  for (uint32_t j = 0; j < 16; ++j)
    offsets[j] = ((silent >> j) & 1) ? cs.certainty_offset : cs.context_offset[idx[j]];
}

// Must equal context_lanes_scalar<uint8_t> (8-bit: shift 0).
[[gnu::always_inline]] inline void context_u8(const ContextSetup& cs, const uint8_t* prev,
                                              const uint16_t* mag_prev, const uint16_t* mag_cur,
                                              uint32_t x, uint32_t y, const int16_t* sums,
                                              uint32_t silent, uint32_t adaptive_inner,
                                              uint32_t* offsets) {
  if (cs.per_lane || (silent & 0xFFFF) == 0xFFFF) {
    const v128_t o[4] = {load(cs.lane_offset), load(cs.lane_offset + 4), load(cs.lane_offset + 8),
                         load(cs.lane_offset + 12)};
    return store_offsets(o, silent, cs.certainty_offset, offsets);
  }
  v128_t q;
  if (y == 0) {
    q = wasm_i8x16_splat(static_cast<int8_t>(kFirstRowClass));
  } else {
    const uint32_t c = 16 * x;
    const Lanes16 n = widen_u8(load(prev + c));
    const Lanes16 ne = widen_u8(load(prev + c + 16));
    const Lanes16 en = load16(mag_prev + c);
    const Lanes16 ene = load16(mag_prev + c + 16);
    // Column 0 has no left neighbours of its own: NW = N, eNW = eW = eN.
    const Lanes16 nw = x == 0 ? n : widen_u8(load(prev + c - 16));
    const Lanes16 enw = x == 0 ? en : load16(mag_prev + c - 16);
    const Lanes16 ew = x == 0 ? en : load16(mag_cur + c - 16);
    // 8-bit magnitudes are at most 128: the sum stays below 1100.
    auto sum = [](v128_t n, v128_t nw, v128_t ne, v128_t en, v128_t enw, v128_t ene, v128_t ew) {
      v128_t s = wasm_i16x8_add(en, wasm_i16x8_abs(wasm_i16x8_sub(n, nw)));
      s = wasm_i16x8_add(s, wasm_i16x8_abs(wasm_i16x8_sub(n, ne)));
      s = wasm_i16x8_add(s, wasm_i16x8_add(ew, ew));
      return wasm_i16x8_add(s, wasm_u16x8_shr(wasm_i16x8_add(enw, ene), 1));
    };
    q = activity_classes(narrow_u8({sum(n.lo, nw.lo, ne.lo, en.lo, enw.lo, ene.lo, ew.lo),
                                    sum(n.hi, nw.hi, ne.hi, en.hi, enw.hi, ene.hi, ew.hi)}));
  }
  v128_t k = q;
  if (has_sub_classes(cs.context_count))
    k = wasm_i8x16_add(wasm_i8x16_add(wasm_i8x16_add(q, q), q),
                       sub_classes8(load16(sums), adaptive_inner));
  gather_offsets(cs, k, silent, offsets);
}

// Must equal reconstruct_lanes_scalar<uint8_t>.
[[gnu::always_inline]] inline void reconstruct_u8(const ReconPlane<uint8_t>& p, uint32_t x,
                                                  const int8_t* residuals, const uint8_t* preds,
                                                  const int16_t* sums, uint32_t negate,
                                                  uint32_t palette) {
  v128_t r = load(residuals);
  // |-128| is 0x80, which read unsigned is 128.
  if (p.mags != nullptr) store16(p.mags + 16 * x, widen_u8(wasm_i8x16_abs(r)));
  if (negate != 0) {
    const Lanes16 s = load16(sums);
    const v128_t bit = wasm_i16x8_splat(32), zero = wasm_i16x8_splat(0);
    const v128_t even = narrow_s8({wasm_i16x8_eq(wasm_v128_and(s.lo, bit), zero),
                                   wasm_i16x8_eq(wasm_v128_and(s.hi, bit), zero)});
    r = wasm_v128_bitselect(wasm_i8x16_neg(r), r, wasm_v128_and(even, lane_mask8(negate)));
  }
  if (p.correct != 0) {
    const uint32_t hh = x >> 6;
    const Lanes16 r0 = widen_s8(load(p.r0));
    const Lanes16 c0 = widen_s8(load(p.coeff[hh][0]));
    Lanes16 t = {wasm_i16x8_mul(c0.lo, r0.lo), wasm_i16x8_mul(c0.hi, r0.hi)};
    if (p.correct == 2) {
      const Lanes16 r1 = widen_s8(load(p.r1));
      const Lanes16 c1 = widen_s8(load(p.coeff[hh][1]));
      t = {wasm_i16x8_add(t.lo, wasm_i16x8_mul(c1.lo, r1.lo)),
           wasm_i16x8_add(t.hi, wasm_i16x8_mul(c1.hi, r1.hi))};
    }
    // |products| <= 16 * 128 each: 16 bits hold the sum; only its low byte matters.
    const v128_t four = wasm_i16x8_splat(4);
    t = {wasm_i16x8_shr(wasm_i16x8_add(t.lo, four), 3), wasm_i16x8_shr(wasm_i16x8_add(t.hi, four), 3)};
    r = wasm_i8x16_add(r, low_bytes(t));
  }
  if (p.r_out != nullptr) store(p.r_out, r);
  v128_t v = wasm_i8x16_add(load(preds), r);
  if (palette != 0) {
    alignas(16) uint8_t lanes[16];
    store(lanes, v);
    for (uint32_t bits = palette; bits != 0; bits &= bits - 1) {
      const uint32_t j = static_cast<uint32_t>(__builtin_ctz(bits));
      lanes[j] = p.palette[j][x];
    }
    v = load(lanes);
  }
  uint8_t* out = p.row + 16 * x;
  store(out, v);
  if (x == 0) {
    store(out - 16, v);
    store(out - 32, v);
    store(out - 48, v);
  }
}

}  // namespace

void predict_lanes_u8_simd128(const PredictBlock<uint8_t>& b, const PredictRows<uint8_t>& r,
                              uint32_t x, uint32_t y, uint8_t* preds, int16_t* sums) {
  predict_u8(b, r, x, y, preds, sums);
}

void context_lanes_u8_simd128(const ContextSetup& cs, const uint8_t* prev,
                              const uint16_t* mag_prev, const uint16_t* mag_cur, uint32_t x,
                              uint32_t y, const int16_t* sums, uint32_t silent,
                              uint32_t adaptive_inner, uint32_t* offsets) {
  context_u8(cs, prev, mag_prev, mag_cur, x, y, sums, silent, adaptive_inner, offsets);
}

void reconstruct_lanes_u8_simd128(const ReconPlane<uint8_t>& p, uint32_t x,
                                  const int8_t* residuals, const uint8_t* preds,
                                  const int16_t* sums, uint32_t negate, uint32_t palette) {
  reconstruct_u8(p, x, residuals, preds, sums, negate, palette);
}

// Must equal decode_column_scalar<uint8_t>: the steps inlined into one, so
// that a column's lanes stay in registers between them.
int decode_column_u8_simd128(const ColumnJob<uint8_t>& job, uint32_t x, uint32_t y,
                             uint32_t state_block, uint32_t silent, uint32_t adaptive_inner,
                             uint32_t negate, uint32_t palette) {
  alignas(16) uint8_t preds[16];
  alignas(16) int16_t sums[16];
  alignas(16) uint32_t offsets[16];
  alignas(16) int8_t residuals[16];
  predict_u8(*job.block, job.rows, x, y, preds, sums);
  context_u8(*job.contexts, job.rows.rows[1], job.mag_prev, job.mag_cur, x, y, sums, silent,
             adaptive_inner, offsets);
  decode_residuals8_scalar(job.rans, state_block, job.tables, offsets, silent, residuals);
  reconstruct_u8(job.recon, x, residuals, preds, sums, negate, palette);
  return kOk;
}

// Must equal decode_columns_scalar<uint8_t>: plane by plane, in order.
int decode_columns_u8_simd128(const ColumnJob<uint8_t>* jobs, uint32_t planes, uint32_t x,
                              uint32_t y, const ColumnLanes<uint8_t>& lanes) {
  for (uint32_t c = 0; c < planes; ++c)
    (void)decode_column_u8_simd128(jobs[c], x, y, lanes.state_block[c], lanes.silent[c],
                                   lanes.adaptive_inner[c], lanes.negate[c], lanes.palette[c]);
  return kOk;
}

void use_simd128_decode_kernels() {
  g_decode_kernels.u8.column = decode_column_u8_simd128;
  g_decode_kernels.u8.columns = decode_columns_u8_simd128;
}

}  // namespace kivor
