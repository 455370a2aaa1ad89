// WebAssembly SIMD twins of the group decoder's kernels: each must equal its
// scalar function in src/bitstream/dec_kernels.cpp or rans.cpp bit for bit.
// 8-bit: the 16 lanes' samples fill one v128, their 16-bit sums two (lanes
// 0..7 in lo, 8..15 in hi). 16-bit: samples two v128, 32-bit sums four
// (lanes 4q .. 4q + 3 in q). A rANS half's eight states fill two.
#include "dec_kernels_simd128.h"

#include <wasm_simd128.h>

#include <cstring>

#include "bitstream/colour.h"
#include "bitstream/contexts.h"
#include "bitstream/dec_kernels.h"
#include "bitstream/predict.h"
#include "bitstream/rans.h"

namespace kivor {

namespace {

// 16 lanes of 16-bit elements.
struct Lanes16 {
  v128_t lo;
  v128_t hi;
};

// WebAssembly vector loads and stores accept any alignment, so these helpers need 16 accessible
// bytes at p and nothing more. That is why row pointers at arbitrary offsets can be passed
// straight in.
inline v128_t load(const void* p) { return wasm_v128_load(p); }
inline void store(void* p, v128_t v) { wasm_v128_store(p, v); }
// The cast to v128_t* serves to step by 16 bytes: q + 1 is byte 32 - 16 = 16, whatever the element
// type at p. The caller must own 32 readable bytes.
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
// Signed saturation keeps 16-bit masks intact: 0xFFFF is -1 and narrows to 0xFF. narrow_u8 would
// turn the same mask into 0, so comparison results have to come through here.
inline v128_t narrow_s8(Lanes16 v) { return wasm_i8x16_narrow_i16x8(v.lo, v.hi); }
inline v128_t low_bytes(Lanes16 v) {
  // Little-endian, so the even byte positions are the low halves of the 16-bit elements. Nothing
  // saturates: 0x0180 becomes 0x80, where narrow_s8 would give 127. Modulo-256 arithmetic depends
  // on this.
  return wasm_i8x16_shuffle(v.lo, v.hi, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28,
                            30);
}

// All ones in byte l where bit l of `bits` is set.
inline v128_t lane_mask8(uint32_t bits) {
  const v128_t pick = wasm_u8x16_const(1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128);
  // The cast keeps bits 0..15, one per lane. The shuffle below copies the low byte under lanes
  // 0..7 and the high byte under lanes 8..15, and each lane then tests its own bit. With bits =
  // 0x0102, lanes 1 and 8 become 0xFF.
  const v128_t b = wasm_i16x8_splat(static_cast<int16_t>(bits));
  const v128_t spread = wasm_i8x16_shuffle(b, b, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  return wasm_i8x16_eq(wasm_v128_and(spread, pick), pick);
}
// All ones in 16-bit element l where bit l of `bits` is set.
inline Lanes16 lane_mask16(uint32_t bits) {
  // Bits above 15 are dropped by the two & 0xFF, so a wider word may be passed. Comparing the
  // masked value with pick, not with zero, gives all ones for a set bit without a further
  // inversion.
  const v128_t pick = wasm_u16x8_const(1, 2, 4, 8, 16, 32, 64, 128);
  const v128_t lo = wasm_i16x8_splat(static_cast<int16_t>(bits & 0xFF));
  const v128_t hi = wasm_i16x8_splat(static_cast<int16_t>((bits >> 8) & 0xFF));
  return {wasm_i16x8_eq(wasm_v128_and(lo, pick), pick), wasm_i16x8_eq(wasm_v128_and(hi, pick), pick)};
}
// All ones in 32-bit element k where bit k of the low nibble is set.
inline v128_t lane_mask32(uint32_t bits) {
  // Only bits 0..3 count, so callers shift the wanted group of four lanes down first, as
  // store_offsets does with silent >> (4 * q).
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
  // The two products are added to each other first and to S second, and both additions saturate,
  // so the grouping affects the result. With S = -10000 and two products of 32385, the pair
  // saturates to 32767 and S becomes 22767; adding them one at a time would end at 32767.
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
  // The first kBase / 2 pairs cover exactly weights 0 .. kBase - 1 for the sizes 4, 8, 12, 16 and
  // 20; with 8, for instance, the pairs are {0,2}, {1,3}, {4,7}, {5,6}. Since saturating sums are
  // not associative, both the pairing and the order of the pairs are part of the format and cannot
  // be rearranged.
  static constexpr uint8_t kPairs[10][2] = {{0, 2},   {1, 3},   {4, 7},   {5, 6},   {8, 9},
                                            {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 19}};
  const int8_t(*wt)[16] = b.weights[weight_phase(x, y)];
  // The column index goes through int so that a negative neighbour offset steps left; in uint32_t,
  // x + dx would wrap before the multiplication by 16 lanes.
  const int xi = static_cast<int>(x);
  auto tap = [&](uint32_t k) { return r.rows[kNeighbourDy[k]] + 16 * (xi + kNeighbourDx[k]); };
  Lanes16 s = load16(b.start);
  // The condition tests p and then decrements it, so the body sees kBase / 2 - 1 down to 0 without
  // the unsigned counter wrapping inside the loop.
  for (uint32_t p = kBase / 2; p-- > 0;) {
    const uint32_t i = kPairs[p][0], k = kPairs[p][1];
    add_pair(&s, tap(i), tap(k), wt[i], wt[k]);
  }
  // At most two reference planes take part, each with four weights after the base ones, and a
  // group that would run past kMaxWeights is left out whole. With kBase = 8 the groups start at
  // weights 8 and 12.
  for (uint32_t p = 0; p < b.inter_channels && p < 2 && kBase + 4 * p + 4 <= kMaxWeights; ++p) {
    const uint32_t k = kBase + 4 * p;
    const uint8_t* cur = r.inter[p][0] + 16 * x;
    const uint8_t* up = r.inter[p][1] + 16 * x;
    // In weight order the four taps are the current sample, the one above, the one above left and
    // the one to the left. They are paired outer with outer and inner with inner, which matters
    // because of the saturation in add_pair.
    add_pair(&s, cur, cur - 16, wt[k], wt[k + 3]);
    add_pair(&s, up, up - 16, wt[k + 1], wt[k + 2]);
  }
  return s;
}

// Must equal predict_lanes_scalar<uint8_t>.
[[gnu::always_inline]] inline void predict_u8(const PredictBlock<uint8_t>& b,
                                              const PredictRows<uint8_t>& r, uint32_t x,
                                              uint32_t y, uint8_t* preds, int16_t* sums) {
  // Constant lanes take their value from b.constant on both exits of this function, so the other
  // paths may compute anything for them. The masks are full bytes, 0x00 or 0xFF, as bitselect
  // works bit by bit.
  const v128_t cmask = load(b.constant_mask);
  const v128_t cval = load(b.constant);
  // Along the top row and the left column there is no complete W, N, NW triple. The first sample
  // predicts half, the rest of row 0 predicts the left neighbour, and the rest of column 0
  // predicts the sample above.
  if (y == 0 || x == 0) {
    v128_t v;
    if (y == 0) {
      v = x == 0 ? wasm_i8x16_splat(static_cast<int8_t>(b.half)) : load(r.rows[0] + 16 * (x - 1));
    } else {
      v = load(r.rows[1]);
    }
    store(preds, wasm_v128_bitselect(cval, v, cmask));
    // The sums are still read by the later steps, so they must be defined here. S = 0 gives
    // sub-class 2 in an adaptive lane, because |0 - 32| exceeds 15, and it counts as bit 5 clear
    // when signs are adjusted.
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
  // The gradient wraps modulo 256 where NW lies outside lo..hi, and those lanes are overwritten by
  // the next two selects. With W = 10 and N = 20, NW = 12 predicts 18, NW = 5 predicts 20 and NW =
  // 25 predicts 10.
  v128_t pred = wasm_i8x16_sub(wasm_i8x16_add(w, n), nw);
  pred = wasm_v128_bitselect(hi, pred, wasm_u8x16_le(nw, lo));
  pred = wasm_v128_bitselect(lo, pred, wasm_u8x16_ge(nw, hi));
  Lanes16 s = {wasm_i16x8_splat(0), wasm_i16x8_splat(0)};
  // When no lane is linear the whole weighted sum is skipped and S stays 0, which is also what the
  // masking below leaves in lanes that use MED.
  if (b.linear_lanes != 0) {
    // One instantiation per weight count lets the tap loop unroll with a constant bound. Every
    // count other than 4, 8, 12 and 16 runs the 20-weight version, so n_base must be one of the
    // five sizes.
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
    // The linear prediction has been computed for all 16 lanes; the mask brings MED back where a
    // lane does not use it. Unsigned narrowing did the clamp: S = -100 shifts to -2 and becomes 0,
    // S = 20000 shifts to 312 and becomes 255.
    pred = wasm_v128_bitselect(pred, lin, med_mask);
    // Sign extension turns a mask byte 0xFF into 0xFFFF, so andnot clears the full 16-bit sum.
    // Zero extension would leave the high byte of S standing. MED and constant lanes must report S
    // = 0, as the sub-classes and sign decisions are derived from it.
    const Lanes16 zero = widen_s8(wasm_v128_or(med_mask, cmask));
    s = {wasm_v128_andnot(s.lo, zero.lo), wasm_v128_andnot(s.hi, zero.hi)};
  }
  store(preds, wasm_v128_bitselect(cval, pred, cmask));
  store16(sums, s);
}

// Class of activity bytes a (already min(255, sum)): a table of a below 16,
// else a table of a >> 3 (from 16 on, classes change at multiples of 8).
inline v128_t activity_classes(v128_t a) {
  // Swizzle uses the byte as an index and returns 0 from 16 on, so the small table needs no
  // clamping; its result is used for a < 16 alone. Here a = 5 gives class 4.
  const v128_t small = wasm_u8x16_const(0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
  // Entries 0 and 1 stand for a < 16 and are never selected. From there 16..23 is class 8, 24..31
  // class 9, 32..47 class 10, and 48 upwards class 11.
  const v128_t large = wasm_u8x16_const(0, 0, 8, 9, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11);
  const v128_t nib = wasm_i8x16_splat(15);
  // a >> 3 can reach 31, beyond the table, where swizzle would return 0. The minimum with 15 keeps
  // large activities in class 11: a = 200 gives 25, then 15.
  const v128_t eighths = wasm_u8x16_min(wasm_u8x16_shr(a, 3), nib);
  return wasm_v128_bitselect(wasm_i8x16_swizzle(small, a), wasm_i8x16_swizzle(large, eighths),
                             wasm_u8x16_lt(a, wasm_i8x16_splat(16)));
}

// Sub-classes as 16-bit elements: 1 when |(S & 63) - 32| <= 15, else 2, in
// the adaptive_inner lanes; 0 elsewhere.
inline v128_t sub_classes8(Lanes16 s, uint32_t adaptive_inner) {
  const Lanes16 m = lane_mask16(adaptive_inner);
  auto one = [](v128_t v, v128_t mask) {
    // The low six bits of S are the fraction that the prediction shifts away, so f is its distance
    // from one half in 64ths. S = 100 leaves 36 and f = 4, sub-class 1; S = 70 leaves 6 and f =
    // -26, sub-class 2. The AND works on negative S too, as two's complement keeps the floor
    // fraction.
    const v128_t f = wasm_i16x8_sub(wasm_v128_and(v, wasm_i16x8_splat(63)), wasm_i16x8_splat(32));
    // A true comparison is -1, so adding it to 2 yields 1 without a select. The final AND then
    // zeroes the lanes that are not adaptive.
    const v128_t near = wasm_i16x8_gt(wasm_i16x8_splat(16), wasm_i16x8_abs(f));
    return wasm_v128_and(wasm_i16x8_add(wasm_i16x8_splat(2), near), mask);
  };
  return narrow_s8({one(s.lo, m.lo), one(s.hi, m.hi)});
}

// offsets[j] = o[j] for the lanes whose bit of `silent` is clear, else cert.
inline void store_offsets(const v128_t o[4], uint32_t silent, uint32_t cert, uint32_t* offsets) {
  const v128_t c = wasm_i32x4_splat(static_cast<int32_t>(cert));
  // Each vector holds four lanes, so the silent bits move down by four per step. A silent lane
  // gets the certainty offset whatever o holds for it, which lets callers pass meaningless offsets
  // there.
  for (uint32_t q = 0; q < 4; ++q)
    store(offsets + 4 * q, wasm_v128_bitselect(c, o[q], lane_mask32(silent >> (4 * q))));
}

// Offsets of context index bytes k (16 lanes), certainty where silent.
[[gnu::always_inline]] inline void gather_offsets(const ContextSetup& cs, v128_t k, uint32_t silent,
                                                  uint32_t* offsets) {
  // Silence is tested first, then whether the half has per-lane tables, and last the context table
  // of that half. The per-lane offsets come from cs itself for both halves, indexed by the full
  // lane number j, while context tables come from the half's own setup.
  if (cs.upper != nullptr) {
    // Two planes share the lanes: each half by its own setup, lane by lane.
    alignas(16) uint8_t idx[16];
    store(idx, k);
    for (uint32_t j = 0; j < 16; ++j)
      offsets[j] = ((silent >> j) & 1)             ? cs.certainty_offset
                   : half_is_per_lane(cs, j / 8) ? cs.lane_offset[j]
                                                 : half_setup(cs, j / 8).context_offset[idx[j]];
    return;
  }
  if (cs.indexed) {
    // Table numbers by three 16-entry look-ups (k < 48), then base + 4096 t.
    v128_t t = wasm_i8x16_swizzle(load(cs.context_table), k);
    // Swizzle has given 0 for k >= 16, and those lanes are filled in here. With 16 contexts or
    // fewer the second and third table rows are not read at all.
    if (cs.context_count > 16) {
      // The low nibble indexes within a row of 16. For k = 37 the first select picks entry 16 + 5
      // and the second replaces it with entry 32 + 5, so the comparison with 31 has to come after
      // the one with 15. Signed comparison is enough because k stays below 48.
      const v128_t low = wasm_v128_and(k, wasm_i8x16_splat(15));
      t = wasm_v128_bitselect(wasm_i8x16_swizzle(load(cs.context_table + 16), low), t,
                              wasm_i8x16_gt(k, wasm_i8x16_splat(15)));
      t = wasm_v128_bitselect(wasm_i8x16_swizzle(load(cs.context_table + 32), low), t,
                              wasm_i8x16_gt(k, wasm_i8x16_splat(31)));
    }
    // A decoding table has 4096 entries, one per value of the low 12 state bits, hence the shift
    // by 12. Table number 3 yields base + 12288, and decode_half8 later adds the slot within the
    // table.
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
  // Offsets that are not evenly spaced cannot be computed from a table number, and WebAssembly has
  // no gather instruction, so the index bytes go through memory and are looked up one by one.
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
  // Neither case depends on the neighbourhood, so the activity is not computed. If every lane is
  // silent, the lane offsets are loaded and then all replaced by the certainty offset; the mask
  // with 0xFFFF ignores bits beyond the 16 lanes.
  if (cs.per_lane || (silent & 0xFFFF) == 0xFFFF) {
    const v128_t o[4] = {load(cs.lane_offset), load(cs.lane_offset + 4), load(cs.lane_offset + 8),
                         load(cs.lane_offset + 12)};
    return store_offsets(o, silent, cs.certainty_offset, offsets);
  }
  v128_t q;
  // Row 0 has no row above, so prev and mag_prev are not touched and all lanes share one fixed
  // class. Sub-classes are still added below when the setup has them.
  if (y == 0) {
    q = wasm_i8x16_splat(static_cast<int8_t>(kFirstRowClass));
  } else {
    // The column to the right, at c + 16, is read for the last column of a row as well. The sample
    // row and the magnitude row above must therefore have one more readable column with defined
    // contents, or the context would differ from the encoder's.
    const uint32_t c = 16 * x;
    const Lanes16 n = widen_u8(load(prev + c));
    const Lanes16 ne = widen_u8(load(prev + c + 16));
    const Lanes16 en = load16(mag_prev + c);
    const Lanes16 ene = load16(mag_prev + c + 16);
    // Column 0 has no left neighbours of its own: NW = N, eNW = eW = eN.
    const Lanes16 nw = x == 0 ? n : widen_u8(load(prev + c - 16));
    const Lanes16 enw = x == 0 ? en : load16(mag_prev + c - 16);
    // mag_cur is read one column back, so the reconstruction of column x - 1 must have stored its
    // magnitudes before this call. At x = 0 the pointer is not dereferenced.
    const Lanes16 ew = x == 0 ? en : load16(mag_cur + c - 16);
    // 8-bit magnitudes are at most 128: the sum stays below 1100.
    auto sum = [](v128_t n, v128_t nw, v128_t ne, v128_t en, v128_t enw, v128_t ene, v128_t ew) {
      // Activity is eN + |N - NW| + |N - NE| + 2 eW + ((eNW + eNE) >> 1). With N = 100, NW = 90,
      // NE = 103, eN = 4, eW = 3, eNW = 2 and eNE = 5 it is 4 + 10 + 3 + 6 + 3 = 26, which is
      // class 9.
      v128_t s = wasm_i16x8_add(en, wasm_i16x8_abs(wasm_i16x8_sub(n, nw)));
      s = wasm_i16x8_add(s, wasm_i16x8_abs(wasm_i16x8_sub(n, ne)));
      s = wasm_i16x8_add(s, wasm_i16x8_add(ew, ew));
      return wasm_i16x8_add(s, wasm_u16x8_shr(wasm_i16x8_add(enw, ene), 1));
    };
    // The unsigned narrowing doubles as min(255, sum), the form activity_classes expects. Sums
    // from 256 up would otherwise lose their high bits and land in a low class.
    q = activity_classes(narrow_u8({sum(n.lo, nw.lo, ne.lo, en.lo, enw.lo, ene.lo, ew.lo),
                                    sum(n.hi, nw.hi, ne.hi, en.hi, enw.hi, ene.hi, ew.hi)}));
  }
  v128_t k = q;
  // Three contexts belong to each class, so the index is 3q plus the sub-class. Class 9 with
  // sub-class 2 gives 29, and a lane outside adaptive_inner uses 27.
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
  // The magnitudes that steer later contexts are taken from the residual as decoded, before the
  // sign and the correction are applied. Moving that store further down would change the contexts
  // of the next columns and rows.
  v128_t r = load(residuals);
  // |-128| is 0x80, which read unsigned is 128.
  if (p.mags != nullptr) store16(p.mags + 16 * x, widen_u8(wasm_i8x16_abs(r)));
  // A lane flips its residual when its negate bit is set and bit 5 of S is clear, meaning the
  // fraction dropped by the prediction is below one half. S = 70 is 64 + 6 and flips; S = 100 is
  // 64 + 36 and does not.
  if (negate != 0) {
    const Lanes16 s = load16(sums);
    const v128_t bit = wasm_i16x8_splat(32), zero = wasm_i16x8_splat(0);
    const v128_t even = narrow_s8({wasm_i16x8_eq(wasm_v128_and(s.lo, bit), zero),
                                   wasm_i16x8_eq(wasm_v128_and(s.hi, bit), zero)});
    // Negating -128 wraps back to -128. That agrees with the modulo-256 addition to the prediction
    // further down, where +128 and -128 are the same.
    r = wasm_v128_bitselect(wasm_i8x16_neg(r), r, wasm_v128_and(even, lane_mask8(negate)));
  }
  if (p.correct != 0) {
    // Coefficients are stored per 64 columns, so hh moves to the next set at x = 64. This step
    // must follow the sign adjustment, since mode 3 takes its reference from r itself.
    const uint32_t hh = x >> 6;
    // Mode 3: lanes 8..15 from lanes 0..7 of this row (their coefficients are 0).
    const Lanes16 r0 = widen_s8(p.correct == 3 ? wasm_i64x2_shuffle(r, r, 0, 0) : load(p.r0));
    const Lanes16 c0 = widen_s8(load(p.coeff[hh][0]));
    Lanes16 t = {wasm_i16x8_mul(c0.lo, r0.lo), wasm_i16x8_mul(c0.hi, r0.hi)};
    // Mode 2 adds a second reference residual with its own coefficients; r1 and the second
    // coefficient row are read in no other mode.
    if (p.correct == 2) {
      const Lanes16 r1 = widen_s8(load(p.r1));
      const Lanes16 c1 = widen_s8(load(p.coeff[hh][1]));
      t = {wasm_i16x8_add(t.lo, wasm_i16x8_mul(c1.lo, r1.lo)),
           wasm_i16x8_add(t.hi, wasm_i16x8_mul(c1.hi, r1.hi))};
    }
    // |products| <= 16 * 128 each: 16 bits hold the sum; only its low byte matters.
    const v128_t four = wasm_i16x8_splat(4);
    // Adding 4 before the arithmetic shift rounds eighths to the nearest integer, halves upwards.
    // Coefficient 4 with residual 6 gives 28 >> 3 = 3, and with residual -6 gives -20 >> 3 = -2.5
    // floored to -3. A zero coefficient leaves 4 >> 3 = 0, so uncorrected lanes are unchanged.
    t = {wasm_i16x8_shr(wasm_i16x8_add(t.lo, four), 3), wasm_i16x8_shr(wasm_i16x8_add(t.hi, four), 3)};
    r = wasm_i8x16_add(r, low_bytes(t));
  }
  // This is the final residual, after sign and correction, unlike the magnitudes above. A null
  // r_out means that no one wants it.
  if (p.r_out != nullptr) store(p.r_out, r);
  // The sum wraps modulo 256 on purpose: prediction 250 with residual 10 gives 4. Saturating here
  // would break the lossless round trip.
  v128_t v = wasm_i8x16_add(load(preds), r);
  if (palette != 0) {
    alignas(16) uint8_t lanes[16];
    store(lanes, v);
    // The loop visits the set bits from the lowest up, and bits & (bits - 1) removes the one just
    // handled. Row pointers in p.palette are dereferenced for the marked lanes alone, with one
    // sample per column x.
    for (uint32_t bits = palette; bits != 0; bits &= bits - 1) {
      const uint32_t j = static_cast<uint32_t>(__builtin_ctz(bits));
      lanes[j] = p.palette[j][x];
    }
    v = load(lanes);
  }
  uint8_t* out = p.row + 16 * x;
  store(out, v);
  // The first column is copied into the three columns to its left. Predictions in columns 1 and 2
  // can then reach beyond the left edge without a special case, at the price that p.row must have
  // 48 writable samples in front of it.
  if (x == 0) {
    store(out - 16, v);
    store(out - 32, v);
    store(out - 48, v);
  }
}


// Byte controls that move word PrefixCount[m][k] of eight loaded 16-bit
// words into 32-bit lane k (lane k % 4 of vector k / 4), zero-extended: the
// renormalising lanes take the stream's next words in lane order.
struct WordPick {
  // The first index is the mask of renormalising lanes, the second the output vector. Lanes that
  // do not renormalise get a control as well, but the word it fetches is discarded by the caller's
  // select.
  alignas(16) uint8_t m[256][2][16];
  constexpr WordPick() : m() {
    for (uint32_t a = 0; a < 256; ++a)
      for (uint32_t k = 0; k < 8; ++k) {
        uint32_t w = 0;
        // w counts the renormalising lanes below k, which is the position of lane k's word in the
        // stream. For a = 0b00000101 lane 0 takes word 0 and lane 2 takes word 1. As w is at most
        // 7, the byte numbers stay within the 16 loaded.
        for (uint32_t i = 0; i < k; ++i) w += (a >> i) & 1;
        uint8_t* c = m[a][k / 4] + 4 * (k % 4);
        c[0] = static_cast<uint8_t>(2 * w);
        c[1] = static_cast<uint8_t>(2 * w + 1);
        c[2] = 0x80;  // out of range: 0
        c[3] = 0x80;
      }
  }
};
constexpr WordPick kWordPick;

// Must equal rans_decode_half_scalar. The eight table entries are scalar
// loads; a stream with fewer than 8 words left goes to the scalar step, so
// that the words load stays inside it. Arithmetic wraps as uint32_t does.
inline void decode_half8(RansDecoder* d, uint32_t block, uint32_t half, const uint32_t* tables,
                         const uint32_t* offsets, uint8_t* symbols) {
  // Each half of a block reads its own stream, with its own position, and owns eight consecutive
  // states. Halves can therefore be decoded in any order relative to each other.
  RansStream& s = d->streams[2 * block + half];
  // Positions and lengths count 16-bit words. The vector path loads eight words even if it ends up
  // using none, so the test is about the load and not about consumption; the 64-bit addition keeps
  // a position near the top of uint32_t from wrapping past it.
  if (static_cast<uint64_t>(s.pos) + 8 > s.length)
    return rans_decode_half_scalar(d, block, half, tables, offsets, symbols);
  uint32_t* state = d->state + 16 * block + 8 * half;
  const v128_t low12 = wasm_i32x4_splat(4095);
  const v128_t x0 = load(state), x1 = load(state + 4);
  alignas(16) uint32_t slot[8];
  // The low 12 bits of the state choose the entry inside the 4096-entry table that starts at the
  // lane's offset.
  store(slot, wasm_i32x4_add(load(offsets), wasm_v128_and(x0, low12)));
  store(slot + 4, wasm_i32x4_add(load(offsets + 4), wasm_v128_and(x1, low12)));
  const v128_t e0 = wasm_u32x4_make(tables[slot[0]], tables[slot[1]], tables[slot[2]], tables[slot[3]]);
  const v128_t e1 = wasm_u32x4_make(tables[slot[4]], tables[slot[5]], tables[slot[6]], tables[slot[7]]);
  auto next = [&](v128_t x, v128_t e) {
    // Bits 0..11 of an entry hold the frequency minus one, so that 4096 fits, bits 12..23 the
    // slot's rank within its symbol, and bits 24..31 the symbol. Entry 0x41005003 means symbol
    // 0x41, rank 5, frequency 4; a state with x >> 12 = 291 becomes 4 * 291 + 5 = 1169.
    const v128_t f = wasm_i32x4_add(wasm_v128_and(e, low12), wasm_i32x4_splat(1));
    const v128_t rank = wasm_v128_and(wasm_u32x4_shr(e, 12), low12);
    return wasm_i32x4_add(wasm_i32x4_mul(f, wasm_u32x4_shr(x, 12)), rank);
  };
  const v128_t y0 = next(x0, e0), y1 = next(x1, e1);
  const v128_t lower = wasm_i32x4_splat(static_cast<int32_t>(kRansLower));
  // The comparison has to be unsigned, because a state may have its top bit set and would look
  // negative, and so small, to a signed one.
  const v128_t need0 = wasm_u32x4_lt(y0, lower), need1 = wasm_u32x4_lt(y1, lower);
  // Bits 0..3 come from the first four lanes and bits 4..7 from the last four. The result both
  // indexes kWordPick and, through its popcount, says how many words are used.
  const uint32_t m = wasm_i32x4_bitmask(need0) | (wasm_i32x4_bitmask(need1) << 4);
  const v128_t words = wasm_v128_load(s.words + 2 * static_cast<size_t>(s.pos));
  const v128_t w0 = wasm_i8x16_swizzle(words, load(kWordPick.m[m][0]));
  const v128_t w1 = wasm_i8x16_swizzle(words, load(kWordPick.m[m][1]));
  // The position moves on by the number of lanes that took a word, after the load that used the
  // old position. For m = 0b00010010 lane 1 gets the first word, lane 4 the second, and the stream
  // advances by two.
  s.pos += static_cast<uint32_t>(__builtin_popcount(m));
  // The shift clears the low 16 bits, so OR inserts the new word without a carry. Lanes that were
  // not below the limit keep y unchanged.
  store(state, wasm_v128_bitselect(wasm_v128_or(wasm_i32x4_shl(y0, 16), w0), y0, need0));
  store(state + 4, wasm_v128_bitselect(wasm_v128_or(wasm_i32x4_shl(y1, 16), w1), y1, need1));
  // Symbols: byte 3 of each entry.
  const v128_t sym = wasm_i8x16_shuffle(e0, e1, 3, 7, 11, 15, 19, 23, 27, 31, 3, 7, 11, 15, 19,
                                        23, 27, 31);
  // Exactly eight bytes are written, so output for lanes 0..7 does not disturb lanes 8..15 and a
  // buffer of eight symbols is enough.
  wasm_v128_store64_lane(symbols, sym, 0);
}

// Must equal decode_residuals8_scalar.
[[gnu::always_inline]] inline void residuals8(RansDecoder* d, uint32_t halves,
                                              const uint32_t* tables, const uint32_t* offsets,
                                              uint32_t silent, int8_t* residuals) {
  for (uint32_t h = 0; h < 2; ++h) {
    uint8_t* out = reinterpret_cast<uint8_t*>(residuals) + 8 * h;
    // A half whose eight lanes are all silent yields zeros and leaves its states and stream alone.
    // With even one active lane the full half is decoded, and the silent lanes run through the
    // table at the certainty offset.
    if (((silent >> (8 * h)) & 0xFF) == 0xFF) {
      std::memset(out, 0, 8);
      continue;
    }
    // The stream number splits into a block and a half. The symbols are written straight over the
    // residuals, since in 8-bit data the symbol byte is the residual in two's complement and needs
    // no mapping.
    const uint32_t s = half_stream(halves, h);
    decode_half8(d, s >> 1, s & 1, tables, offsets + 8 * h, out);
  }
}

// Bytes of a and b interleaved: the low eight pairs, the high eight pairs.
inline v128_t zip_lo8(v128_t a, v128_t b) {
  return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}
inline v128_t zip_hi8(v128_t a, v128_t b) {
  return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}
inline v128_t zip_lo16(v128_t a, v128_t b) { return wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11); }
inline v128_t zip_hi16(v128_t a, v128_t b) {
  return wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}

// Byte look-ups that interleave three vectors of 16 samples into 48 bytes:
// m[v][c] puts channel c's bytes into output vector v (0x80 elsewhere: 0).
struct RgbPick {
  alignas(16) uint8_t m[3][3][16];
  constexpr RgbPick() : m() {
    // o is the output byte: channel o % 3 of pixel o / 3. Byte 17 lies in vector 1 at position 1
    // and comes from channel 2, sample 5. The other two channels have 0 there, so the three
    // look-ups can be joined with OR.
    for (uint32_t o = 0; o < 48; ++o)
      for (uint32_t c = 0; c < 3; ++c)
        m[o / 16][c][o % 16] = static_cast<uint8_t>(c == o % 3 ? o / 3 : 0x80);
  }
};
constexpr RgbPick kRgbPick;

// The inverse colour transforms of inverse_colour on 16 columns of 8-bit
// planes. Sums wrap modulo 256; adding or subtracting half flips bit 7.
inline void inverse_colour_u8(uint32_t ci, v128_t p0, v128_t p1, v128_t p2, v128_t* r, v128_t* g,
                              v128_t* b) {
  const v128_t h = wasm_i8x16_splat(-128);
  auto add = [](v128_t a, v128_t c) { return wasm_i8x16_add(a, c); };
  auto sub = [](v128_t a, v128_t c) { return wasm_i8x16_sub(a, c); };
  auto flip = [&](v128_t a) { return wasm_v128_xor(a, h); };
  // floor((a + c) / 2) from the rounding average.
  auto floor2 = [](v128_t a, v128_t c) {
    // The built-in average rounds up, so the low bit of a ^ c, set when the sum is odd, is taken
    // off. For 3 and 4 the average is 4 and the result 3. Forming a + c in bytes would lose the
    // ninth bit.
    return wasm_i8x16_sub(wasm_u8x16_avgr(a, c),
                          wasm_v128_and(wasm_v128_xor(a, c), wasm_i8x16_splat(1)));
  };
  switch (ci) {
    // Difference planes are stored around half, which flip removes. With P0 = 100 and P1 = 138 the
    // red sample is 100 + 138 - 128 = 110.
    case 0: *r = flip(add(p0, p1)); *g = p0; *b = flip(add(p0, p2)); break;
    case 1: {
      // q = (sx(P1 - half) + sx(half - P2)) >> 2 in 16 bits.
      const Lanes16 a = widen_s8(flip(p1)), c = widen_s8(sub(h, p2));
      // The sum of two signed bytes needs nine bits, so it is shifted in 16 bits and narrowed
      // afterwards. P1 = 144 and P2 = 120 give 16 and 8, so q = 6; green is P0 - 6, red is green +
      // 16 and blue is green + 8.
      const v128_t q = low_bytes({wasm_i16x8_shr(wasm_i16x8_add(a.lo, c.lo), 2),
                                  wasm_i16x8_shr(wasm_i16x8_add(a.hi, c.hi), 2)});
      *g = sub(p0, q);
      *r = flip(add(*g, p1));
      *b = flip(sub(*g, p2));
      break;
    }
    case 2: *r = p0; *g = flip(sub(p0, p2)); *b = p1; break;
    case 3: *r = p1; *g = p0; *b = p2; break;
    // The statement order matters here: blue uses the mean of red and green, so both outputs must
    // be final first, and the three output pointers must be distinct.
    case 4:
      *r = p0;
      *g = flip(sub(p0, p1));
      *b = add(flip(p2), floor2(*r, *g));
      break;
    case 5: *r = add(flip(p2), floor2(p0, p1)); *g = p0; *b = p1; break;
    case 6: *r = p0; *g = p1; *b = flip(sub(p1, p2)); break;
    case 7: *r = p0; *g = flip(add(p1, p2)); *b = p1; break;
    case 8: *r = flip(add(p0, p2)); *g = p0; *b = p1; break;
    default: *r = flip(add(p0, p1)); *g = p0; *b = flip(sub(*r, p2)); break;  // 9
  }
}

// ---------------------------------------------------------------- 16-bit samples

// 16 lanes of 32-bit elements: lanes 4q .. 4q + 3 in v[q].
struct Lanes32 {
  v128_t v[4];
};
inline Lanes32 load32(const void* p) {
  const v128_t* q = static_cast<const v128_t*>(p);
  return {{wasm_v128_load(q), wasm_v128_load(q + 1), wasm_v128_load(q + 2), wasm_v128_load(q + 3)}};
}
inline void store32(void* p, const Lanes32& a) {
  v128_t* q = static_cast<v128_t*>(p);
  for (int i = 0; i < 4; ++i) wasm_v128_store(q + i, a.v[i]);
}
inline Lanes32 widen_u16(Lanes16 a) {
  return {{wasm_u32x4_extend_low_u16x8(a.lo), wasm_u32x4_extend_high_u16x8(a.lo),
           wasm_u32x4_extend_low_u16x8(a.hi), wasm_u32x4_extend_high_u16x8(a.hi)}};
}
// 32-bit elements within 0 .. 65535 back to 16 bits (unsigned saturation).
inline Lanes16 narrow_u16(const Lanes32& a) {
  // The inputs are read as signed and clamped to 0 .. 65535: -5 becomes 0 and 70000 becomes 65535.
  // Callers mask or clamp beforehand where wrapping is wanted, so that saturation has nothing to
  // do.
  return {wasm_u16x8_narrow_i32x4(a.v[0], a.v[1]), wasm_u16x8_narrow_i32x4(a.v[2], a.v[3])};
}
// All ones in 32-bit element j of the 16 lanes where bit j of `bits` is set.
inline Lanes32 lane_mask32x16(uint32_t bits) {
  return {{lane_mask32(bits), lane_mask32(bits >> 4), lane_mask32(bits >> 8), lane_mask32(bits >> 12)}};
}

// Must equal predict_lanes_scalar<uint16_t>. Samples minus half fit int16,
// and dot products of (sample, sample) pairs with (weight, weight) pairs
// form each lane's two products exactly; 32-bit sums wrap as the scalar's do.
[[gnu::always_inline]] inline void predict_u16(const PredictBlock<uint16_t>& b,
                                               const PredictRows<uint16_t>& r, uint32_t x,
                                               uint32_t y, uint16_t* preds, int32_t* sums) {
  const Lanes16 cmask = load16(b.constant_mask);
  const Lanes16 cval = load16(b.constant);
  auto pick = [](Lanes16 a, Lanes16 c, Lanes16 m) {  // a where m, else c
    return Lanes16{wasm_v128_bitselect(a.lo, c.lo, m.lo), wasm_v128_bitselect(a.hi, c.hi, m.hi)};
  };
  const v128_t zero = wasm_i32x4_splat(0);
  // The borders follow the same rules as in predict_u8, including the zero sums that the context
  // and sign steps read afterwards.
  if (y == 0 || x == 0) {
    Lanes16 v;
    if (y == 0) {
      const v128_t h = wasm_i16x8_splat(static_cast<int16_t>(b.half));
      v = x == 0 ? Lanes16{h, h} : load16(r.rows[0] + 16 * (x - 1));
    } else {
      v = load16(r.rows[1]);
    }
    store16(preds, pick(cval, v, cmask));
    store32(sums, {{zero, zero, zero, zero}});
    return;
  }
  const Lanes16 w = load16(r.rows[0] + 16 * (x - 1));
  const Lanes16 n = load16(r.rows[1] + 16 * x);
  const Lanes16 nw = load16(r.rows[1] + 16 * (x - 1));
  auto med = [](v128_t w, v128_t n, v128_t nw) {
    const v128_t lo = wasm_u16x8_min(w, n), hi = wasm_u16x8_max(w, n);
    // The 16-bit gradient may wrap for samples that use the full range. It is kept where NW lies
    // strictly between the two neighbours, and there the true value fits.
    v128_t p = wasm_i16x8_sub(wasm_i16x8_add(w, n), nw);
    p = wasm_v128_bitselect(hi, p, wasm_u16x8_le(nw, lo));
    return wasm_v128_bitselect(lo, p, wasm_u16x8_ge(nw, hi));
  };
  Lanes16 pred = {med(w.lo, n.lo, nw.lo), med(w.hi, n.hi, nw.hi)};
  Lanes32 s = {{zero, zero, zero, zero}};
  if (b.linear_lanes != 0) {
    const int16_t(*wt)[16] = b.weights[weight_phase(x, y)];
    const int xi = static_cast<int>(x);
    // Gathering the tap pointers first lets one loop serve the base and inter-channel weights. No
    // fixed pairing is needed as in the 8-bit sum, because wrapping 32-bit additions give the same
    // result in any order.
    const uint16_t* taps[kMaxWeights];
    for (uint32_t k = 0; k < b.n_base; ++k)
      taps[k] = r.rows[kNeighbourDy[k]] + 16 * (xi + kNeighbourDx[k]);
    uint32_t count = b.n_base;
    for (uint32_t p = 0; p < b.inter_channels && p < 2 && b.n_base + 4 * p + 4 <= kMaxWeights; ++p) {
      const uint16_t* cur = r.inter[p][0] + 16 * x;
      const uint16_t* up = r.inter[p][1] + 16 * x;
      // The order current, above, above left, left must match the weight order, since taps[j] is
      // multiplied by wt[j]. The 8-bit code uses the same numbering.
      taps[count] = cur;
      taps[count + 1] = up;
      taps[count + 2] = up - 16;
      taps[count + 3] = cur - 16;
      count += 4;
    }
    const v128_t h = wasm_i16x8_splat(static_cast<int16_t>(static_cast<uint16_t>(b.half)));
    s = load32(b.start);
    // count is even: n_base is, and so is every inter-channel group.
    for (uint32_t j = 0; j + 1 < count; j += 2) {
      const Lanes16 va = load16(taps[j]), vb = load16(taps[j + 1]);
      const Lanes16 wa = load16(wt[j]), wb = load16(wt[j + 1]);
      // Samples are centred on half to fit signed 16-bit inputs: with half = 32768, 0 becomes
      // -32768 and 65535 becomes 32767. The weights thus act on centred values, and half is added
      // back after the shift.
      const v128_t a0 = wasm_i16x8_sub(va.lo, h), a1 = wasm_i16x8_sub(va.hi, h);
      const v128_t b0 = wasm_i16x8_sub(vb.lo, h), b1 = wasm_i16x8_sub(vb.hi, h);
      // Interleaving puts a lane's two samples side by side and its two weights likewise, so each
      // 32-bit result of the dot product is va * wa + vb * wb for one lane. The low zip serves
      // four lanes and the high zip the next four, which gives the lane order of Lanes32.
      s.v[0] = wasm_i32x4_add(s.v[0], wasm_i32x4_dot_i16x8(zip_lo16(a0, b0), zip_lo16(wa.lo, wb.lo)));
      s.v[1] = wasm_i32x4_add(s.v[1], wasm_i32x4_dot_i16x8(zip_hi16(a0, b0), zip_hi16(wa.lo, wb.lo)));
      s.v[2] = wasm_i32x4_add(s.v[2], wasm_i32x4_dot_i16x8(zip_lo16(a1, b1), zip_lo16(wa.hi, wb.hi)));
      s.v[3] = wasm_i32x4_add(s.v[3], wasm_i32x4_dot_i16x8(zip_hi16(a1, b1), zip_hi16(wa.hi, wb.hi)));
    }
    const v128_t hv = wasm_i32x4_splat(static_cast<int32_t>(b.half));
    // S >> 10 is a centred prediction, so it is clamped to -half .. half - 1 before half is added.
    // With half = 2048, S = 3000000 shifts to 2929, is held at 2047 and predicts 4095.
    const v128_t low = wasm_i32x4_splat(-static_cast<int32_t>(b.half));
    const v128_t top = wasm_i32x4_splat(static_cast<int32_t>(b.half) - 1);
    Lanes32 lin;
    const Lanes32 keep = lane_mask32x16(b.linear_lanes);
    for (int q = 0; q < 4; ++q) {
      lin.v[q] = wasm_i32x4_add(wasm_i32x4_min(wasm_i32x4_max(wasm_i32x4_shr(s.v[q], 10), low), top), hv);
      // The sum is cleared outside the linear lanes after it has been used for lin. Later steps
      // then see S = 0 for lanes predicted by other means.
      s.v[q] = wasm_v128_and(s.v[q], keep.v[q]);
    }
    pred = pick(pred, narrow_u16(lin), load16(b.med_mask));
  }
  store16(preds, pick(cval, pred, cmask));
  store32(sums, s);
}

// Must equal context_lanes_scalar<uint16_t>: the activity in 32 bits (16-bit
// magnitudes reach 65535), then the 8-bit class look-up.
[[gnu::always_inline]] inline void context_u16(const ContextSetup& cs, const uint16_t* prev,
                                               const uint16_t* mag_prev, const uint16_t* mag_cur,
                                               uint32_t x, uint32_t y, const int32_t* sums,
                                               uint32_t silent, uint32_t adaptive_inner,
                                               uint32_t* offsets) {
  // As in the 8-bit version, these lanes need no neighbourhood, so the offsets come from the setup
  // and the silent ones are replaced.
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
    auto w32 = [](const uint16_t* p) { return widen_u16(load16(p)); };
    const Lanes32 n = w32(prev + c), ne = w32(prev + c + 16);
    const Lanes32 en = w32(mag_prev + c), ene = w32(mag_prev + c + 16);
    const Lanes32 nw = x == 0 ? n : w32(prev + c - 16);
    const Lanes32 enw = x == 0 ? en : w32(mag_prev + c - 16);
    const Lanes32 ew = x == 0 ? en : w32(mag_cur + c - 16);
    Lanes32 a;
    // With 16-bit samples the sum can reach 6 * 65535 = 393210, which is why both the differences
    // and the total are formed in 32 bits.
    for (int k = 0; k < 4; ++k) {
      v128_t sum = wasm_i32x4_add(en.v[k], wasm_i32x4_abs(wasm_i32x4_sub(n.v[k], nw.v[k])));
      sum = wasm_i32x4_add(sum, wasm_i32x4_abs(wasm_i32x4_sub(n.v[k], ne.v[k])));
      sum = wasm_i32x4_add(sum, wasm_i32x4_add(ew.v[k], ew.v[k]));
      sum = wasm_i32x4_add(sum, wasm_u32x4_shr(wasm_i32x4_add(enw.v[k], ene.v[k]), 1));
      // The shift scales the activity to the range of the 8-bit classes and must come before the
      // cap. With a shift of 4, a sum of 800 becomes 50, class 11; capping first would leave 255
      // >> 4 = 15, class 7.
      a.v[k] = wasm_u32x4_min(wasm_u32x4_shr(sum, cs.shift), wasm_i32x4_splat(255));
    }
    q = activity_classes(narrow_u8(narrow_u16(a)));
  }
  v128_t k = q;
  if (has_sub_classes(cs.context_count)) {
    const Lanes32 s = load32(sums);
    const Lanes32 m = lane_mask32x16(adaptive_inner);
    Lanes32 sc;
    for (int i = 0; i < 4; ++i) {
      // The same rule as in sub_classes8, on the low six bits of the 32-bit sum. The results are
      // 0, 1 or 2, so the two narrowings below cannot clamp them.
      const v128_t f = wasm_i32x4_sub(wasm_v128_and(s.v[i], wasm_i32x4_splat(63)), wasm_i32x4_splat(32));
      const v128_t near = wasm_i32x4_gt(wasm_i32x4_splat(16), wasm_i32x4_abs(f));
      sc.v[i] = wasm_v128_and(wasm_i32x4_add(wasm_i32x4_splat(2), near), m.v[i]);
    }
    k = wasm_i8x16_add(wasm_i8x16_add(wasm_i8x16_add(q, q), q), narrow_u8(narrow_u16(sc)));
  }
  gather_offsets(cs, k, silent, offsets);
}

// Must equal reconstruct_lanes_scalar<uint16_t>, in 32-bit arithmetic
// (residuals may lie beyond the sample range).
[[gnu::always_inline]] inline void reconstruct_u16(const ReconPlane<uint16_t>& p, uint32_t x,
                                                   const int32_t* residuals, const uint16_t* preds,
                                                   const int32_t* sums, uint32_t negate,
                                                   uint32_t palette) {
  // No 16-bit image is sign-adjusted; the rare case stays on the definition.
  if (negate != 0)
    return reconstruct_lanes_scalar<uint16_t>(p, x, residuals, preds, sums, negate, palette);
  const uint32_t hh = x >> 6;
  const v128_t half = wasm_i32x4_splat(static_cast<int32_t>(p.half));
  const v128_t mask = wasm_i32x4_splat(static_cast<int32_t>(p.mask));
  // Residuals stay in 32 bits because a token can code a value outside the sample range; it is
  // brought back by the mask when the sample is formed.
  Lanes32 r = load32(residuals);
  const Lanes32 pr = widen_u16(load16(preds));
  Lanes32 mags, v;
  Lanes32 c0, c1, r0, r1;
  if (p.correct != 0) {
    auto coeff = [](const int8_t* c) {
      const Lanes16 w = widen_s8(load(c));
      return Lanes32{{wasm_i32x4_extend_low_i16x8(w.lo), wasm_i32x4_extend_high_i16x8(w.lo),
                      wasm_i32x4_extend_low_i16x8(w.hi), wasm_i32x4_extend_high_i16x8(w.hi)}};
    };
    c0 = coeff(p.coeff[hh][0]);
    r0 = load32(p.r0);
    // The second coefficient row and second reference are loaded in mode 2 alone, and the loop
    // below reads c1 and r1 under the same condition.
    if (p.correct == 2) {
      c1 = coeff(p.coeff[hh][1]);
      r1 = load32(p.r1);
    }
  }
  for (int q = 0; q < 4; ++q) {
    v128_t rq = r.v[q];
    // The magnitude is taken from the decoded residual before the correction and capped at 65535,
    // the largest value a 16-bit magnitude row can hold.
    mags.v[q] = wasm_u32x4_min(wasm_i32x4_abs(rq), wasm_i32x4_splat(65535));
    if (p.correct != 0) {
      v128_t t = wasm_i32x4_mul(c0.v[q], r0.v[q]);
      if (p.correct == 2) t = wasm_i32x4_add(t, wasm_i32x4_mul(c1.v[q], r1.v[q]));
      t = wasm_i32x4_shr(wasm_i32x4_add(t, wasm_i32x4_splat(4)), 3);
      // The corrected residual wraps into -half .. half - 1. With half = 2048 and mask = 4095, a
      // total of 2100 becomes (4148 & 4095) - 2048 = -1996, which is 2100 - 4096. An uncorrected
      // residual is passed on as decoded.
      rq = wasm_i32x4_sub(wasm_v128_and(wasm_i32x4_add(wasm_i32x4_add(rq, t), half), mask), half);
    }
    r.v[q] = rq;
    // Masking makes the sample wrap at the bit depth. Two residuals that differ by a multiple of
    // mask + 1 give the same sample, so the earlier wrap of rq does not affect it.
    v.v[q] = wasm_v128_and(wasm_i32x4_add(pr.v[q], rq), mask);
  }
  if (p.r_out != nullptr) store32(p.r_out, r);
  if (p.mags != nullptr) store16(p.mags + 16 * x, narrow_u16(mags));
  Lanes16 out = narrow_u16(v);
  // Palette lanes are replaced before the row is stored, so the copies to the left of column 0 and
  // all later neighbours see the palette sample.
  if (palette != 0) {
    alignas(16) uint16_t lanes[16];
    store16(lanes, out);
    for (uint32_t bits = palette; bits != 0; bits &= bits - 1) {
      const uint32_t j = static_cast<uint32_t>(__builtin_ctz(bits));
      lanes[j] = p.palette[j][x];
    }
    out = load16(lanes);
  }
  uint16_t* row = p.row + 16 * x;
  store16(row, out);
  // Three columns of padding to the left, as in the 8-bit version; p.row needs 48 writable samples
  // before it.
  if (x == 0) {
    store16(row - 16, out);
    store16(row - 32, out);
    store16(row - 48, out);
  }
}

// Must equal rans_decode_uniform_half_scalar. There is no per-lane shift:
// (x >> 12) << s and slot >> s become products with 2^s and 2^(12 - s),
// exact because slot < 2^12 and the state stays below 2^32.
inline void uniform_half8(RansDecoder* d, uint32_t block, uint32_t half, const uint32_t* nbits,
                          uint32_t* bits) {
  RansStream& s = d->streams[2 * block + half];
  // The same limit as in decode_half8: eight words are loaded regardless of how many are taken, so
  // the last few of a stream go through the scalar step.
  if (static_cast<uint64_t>(s.pos) + 8 > s.length)
    return rans_decode_uniform_half_scalar(d, block, half, nbits, bits);
  uint32_t* state = d->state + 16 * block + 8 * half;
  alignas(16) uint32_t up[8], down[8];
  for (uint32_t k = 0; k < 8; ++k) {
    // For n bits the frequency is 2^(12 - n), so n must not exceed 12. With n = 3 and slot 2748,
    // the value is 2748 * 8 >> 12 = 5 and the rank is 2748 & 511 = 188. With n = 0 the value is 0
    // and the state comes out unchanged.
    up[k] = 1u << (12 - nbits[k]);
    down[k] = 1u << nbits[k];
  }
  const v128_t low12 = wasm_i32x4_splat(4095);
  const v128_t lower = wasm_i32x4_splat(static_cast<int32_t>(kRansLower));
  v128_t y[2], need[2];
  for (uint32_t q = 0; q < 2; ++q) {
    const v128_t x = load(state + 4 * q);
    const v128_t u = load(up + 4 * q);
    const v128_t slot = wasm_v128_and(x, low12);
    store(bits + 4 * q, wasm_u32x4_shr(wasm_i32x4_mul(slot, load(down + 4 * q)), 12));
    y[q] = wasm_i32x4_add(wasm_i32x4_mul(wasm_u32x4_shr(x, 12), u),
                          wasm_v128_and(slot, wasm_i32x4_sub(u, wasm_i32x4_splat(1))));
    need[q] = wasm_u32x4_lt(y[q], lower);
  }
  // The mask covers all eight lanes, because the word a lane takes depends on how many lanes
  // before it renormalise. That is why the states are stored in a second loop, after both halves
  // of the mask are known.
  const uint32_t m = wasm_i32x4_bitmask(need[0]) | (wasm_i32x4_bitmask(need[1]) << 4);
  const v128_t words = wasm_v128_load(s.words + 2 * static_cast<size_t>(s.pos));
  s.pos += static_cast<uint32_t>(__builtin_popcount(m));
  for (uint32_t q = 0; q < 2; ++q) {
    const v128_t w = wasm_i8x16_swizzle(words, load(kWordPick.m[m][q]));
    store(state + 4 * q, wasm_v128_bitselect(wasm_v128_or(wasm_i32x4_shl(y[q], 16), w), y[q], need[q]));
  }
}

// Must equal decode_residuals16_scalar. The extra-bit step is skipped when
// no lane has extra bits: with n = 0 it changes no state and takes no word.
[[gnu::always_inline]] inline int residuals16(RansDecoder* d, uint32_t halves,
                                              const uint32_t* tables, const uint32_t* offsets,
                                              uint32_t silent, int32_t* residuals) {
  for (uint32_t h = 0; h < 2; ++h) {
    int32_t* out = residuals + 8 * h;
    if (((silent >> (8 * h)) & 0xFF) == 0xFF) {
      std::memset(out, 0, 8 * sizeof *out);
      continue;
    }
    // The half-stream number is split in the same way as for 8-bit residuals; block and half are
    // kept because the extra bits below are read from a related stream.
    const uint32_t block = half_stream(halves, h) >> 1, half = half_stream(halves, h) & 1;
    alignas(16) uint8_t tokens[16];
    decode_half8(d, block, half, tables, offsets + 8 * h, tokens);
    const v128_t tb = wasm_v128_load64_zero(tokens);
    // Tokens above the largest valid one end decoding before any shift count is derived from them.
    // The rANS states have already moved on and this half of the output is unwritten, so after
    // kFail the group cannot be continued.
    if (wasm_i8x16_bitmask(wasm_u8x16_gt(tb, wasm_i8x16_splat(static_cast<int8_t>(kMaxToken)))) != 0)
      return kFail;
    const v128_t t16 = wasm_u16x8_extend_low_u8x16(tb);
    v128_t t[2] = {wasm_u32x4_extend_low_u16x8(t16), wasm_u32x4_extend_high_u16x8(t16)};
    v128_t v[2] = {t[0], t[1]};
    const v128_t wide0 = wasm_i32x4_gt(t[0], wasm_i32x4_splat(63));
    const v128_t wide1 = wasm_i32x4_gt(t[1], wasm_i32x4_splat(63));
    // Tokens up to 63 are their own value. Larger ones carry n = ((t - 64) >> 4) + 2 extra bits:
    // 64 covers 64..67, 79 covers 124..127, and 80 continues at 128 with three bits.
    if (wasm_v128_any_true(wasm_v128_or(wide0, wide1))) {
      alignas(16) uint32_t n[8], extra[8];
      const v128_t wide[2] = {wide0, wide1};
      for (uint32_t q = 0; q < 2; ++q)
        store(n + 4 * q, wasm_v128_and(wide[q], wasm_i32x4_add(wasm_u32x4_shr(wasm_i32x4_sub(t[q],
                                                                  wasm_i32x4_splat(64)), 4),
                                                              wasm_i32x4_splat(2))));
      // Extra bits come from the block half the block count further on, in the same half. One wide
      // lane is enough to run all eight; the narrow lanes have n = 0 from the mask, which leaves
      // their states as they are.
      uniform_half8(d, block + d->blocks / 2, half, n, extra);
      // token_value: ((16 + (t & 15)) << n) + extra, the shift a product again.
      alignas(16) uint32_t pow2[8];
      for (uint32_t k = 0; k < 8; ++k) pow2[k] = 1u << n[k];
      for (uint32_t q = 0; q < 2; ++q) {
        // Token 70 has n = 2 and stands for (16 + 6) * 4 = 88 plus its extra bits. The low four
        // bits of t are the digits after an implied leading 16.
        const v128_t big = wasm_i32x4_add(
            wasm_i32x4_mul(wasm_i32x4_add(wasm_v128_and(t[q], wasm_i32x4_splat(15)),
                                          wasm_i32x4_splat(16)),
                           load(pow2 + 4 * q)),
            load(extra + 4 * q));
        // Narrow lanes keep the token itself; the expression for big is meaningless there.
        v[q] = wasm_v128_bitselect(big, t[q], wide[q]);
      }
    }
    // zigzag_decode in each lane: (v >> 1) ^ -(v & 1).
    for (uint32_t q = 0; q < 2; ++q) {
      // Odd values are negative: 89 gives 44 with all bits flipped, which is -45, and 88 gives 44.
      // The shift must be the unsigned one, as v is a non-negative code.
      const v128_t sign = wasm_i32x4_neg(wasm_v128_and(v[q], wasm_i32x4_splat(1)));
      store(out + 4 * q, wasm_v128_xor(wasm_u32x4_shr(v[q], 1), sign));
    }
  }
  return kOk;
}

// The inverse colour transforms on 8 columns of 16-bit planes of depth d:
// wrapping 16-bit sums, masked to d bits at the end (and where a later
// channel reads an earlier one).
inline void inverse_colour_u16(uint32_t ci, uint32_t depth, v128_t p0, v128_t p1, v128_t p2,
                               v128_t* r, v128_t* g, v128_t* b) {
  const v128_t mask = wasm_i16x8_splat(static_cast<int16_t>((1u << depth) - 1));
  const v128_t h = wasm_i16x8_splat(static_cast<int16_t>(1u << (depth - 1)));
  auto add = [](v128_t a, v128_t c) { return wasm_i16x8_add(a, c); };
  auto sub = [](v128_t a, v128_t c) { return wasm_i16x8_sub(a, c); };
  // Sums are allowed to wrap at 16 bits, since 2^depth divides 65536 and the low bits stay right.
  // Masking once at the end is therefore enough, except where a value is halved in between.
  auto wrap = [&](v128_t v) { return wasm_v128_and(v, mask); };
  // floor((a + c) / 2) of d-bit values, without 16-bit overflow.
  auto floor2 = [](v128_t a, v128_t c) {
    return wasm_i16x8_sub(wasm_u16x8_avgr(a, c),
                          wasm_v128_and(wasm_v128_xor(a, c), wasm_i16x8_splat(1)));
  };
  switch (ci) {
    case 0: *r = sub(add(p0, p1), h); *g = p0; *b = sub(add(p0, p2), h); break;
    case 1: {
      // sx(v) = ((v & mask) ^ half) - half; q = floor((sa + sc) / 4) formed as
      // ((sa >> 1) + (sc >> 1) + (sa & sc & 1)) >> 1, which cannot overflow.
      const v128_t sa = sub(wasm_v128_xor(wrap(sub(p1, h)), h), h);
      const v128_t sc = sub(wasm_v128_xor(wrap(sub(h, p2)), h), h);
      // Halving both terms first drops their low bits, and this puts the carry back when both are
      // odd. For 7 and 5, 3 + 2 + 1 = 6 and then 3, which is 12 / 4; without the carry the result
      // would be 2.
      const v128_t both = wasm_v128_and(wasm_v128_and(sa, sc), wasm_i16x8_splat(1));
      const v128_t q =
          wasm_i16x8_shr(add(add(wasm_i16x8_shr(sa, 1), wasm_i16x8_shr(sc, 1)), both), 1);
      *g = sub(p0, q);
      *r = sub(add(*g, p1), h);
      *b = add(sub(*g, p2), h);
      break;
    }
    case 2: *r = p0; *g = add(sub(p0, p2), h); *b = p1; break;
    case 3: *r = p1; *g = p0; *b = p2; break;
    // Green is wrapped at once because floor2 shifts right: a stray bit just above the depth would
    // slide into the valid range, where the final mask cannot remove it.
    case 4:
      *r = p0;
      *g = wrap(add(sub(p0, p1), h));
      *b = add(sub(p2, h), floor2(*r, *g));
      break;
    case 5: *r = add(sub(p2, h), floor2(p0, p1)); *g = p0; *b = p1; break;
    case 6: *r = p0; *g = p1; *b = add(sub(p1, p2), h); break;
    case 7: *r = p0; *g = sub(add(p1, p2), h); *b = p1; break;
    case 8: *r = sub(add(p0, p2), h); *g = p0; *b = p1; break;
    default:  // 9
      *r = wrap(sub(add(p0, p1), h));
      *g = p0;
      *b = add(sub(*r, p2), h);
      break;
  }
  *r = wrap(*r);
  *g = wrap(*g);
  *b = wrap(*b);
}

// Byte look-ups that interleave three vectors of 8 two-byte samples into 48
// bytes: m[v][c] puts channel c's bytes into output vector v (0x80: 0).
struct RgbPick16 {
  alignas(16) uint8_t m[3][3][16];
  constexpr RgbPick16() : m() {
    for (uint32_t o = 0; o < 48; ++o) {
      // Bytes travel in pairs, low byte first. Output byte 21 is the high byte of sample 10, which
      // is channel 1 of pixel 3, so it takes byte 7 of that channel's vector.
      const uint32_t sample = o / 2, part = o % 2;
      for (uint32_t c = 0; c < 3; ++c)
        m[o / 16][c][o % 16] =
            static_cast<uint8_t>(c == sample % 3 ? (sample / 3) * 2 + part : 0x80);
    }
  }
};
constexpr RgbPick16 kRgbPick16;

// These interleave 32-bit units, the last step for four 16-bit channels: (r, g) pairs with (b, a)
// pairs.
inline v128_t zip_lo32(v128_t a, v128_t b) { return wasm_i32x4_shuffle(a, b, 0, 4, 1, 5); }
inline v128_t zip_hi32(v128_t a, v128_t b) { return wasm_i32x4_shuffle(a, b, 2, 6, 3, 7); }

// The four steps of one plane's column, overloaded on the sample width so
// that the column drivers below are written once for both.
[[gnu::always_inline]] inline void predict_stage(const ColumnJob<uint8_t>& job, uint32_t x,
                                                 uint32_t y, uint8_t* preds, int16_t* sums) {
  predict_u8(*job.block, job.rows, x, y, preds, sums);
}
[[gnu::always_inline]] inline void predict_stage(const ColumnJob<uint16_t>& job, uint32_t x,
                                                 uint32_t y, uint16_t* preds, int32_t* sums) {
  predict_u16(*job.block, job.rows, x, y, preds, sums);
}
[[gnu::always_inline]] inline void context_stage(const ColumnJob<uint8_t>& job, uint32_t x,
                                                 uint32_t y, const int16_t* sums, uint32_t silent,
                                                 uint32_t adaptive_inner, uint32_t* offsets) {
  // rows[1] is the row above the current one, the same that the prediction uses for N and NW, so
  // contexts and prediction agree on their neighbours.
  context_u8(*job.contexts, job.rows.rows[1], job.mag_prev, job.mag_cur, x, y, sums, silent,
             adaptive_inner, offsets);
}
[[gnu::always_inline]] inline void context_stage(const ColumnJob<uint16_t>& job, uint32_t x,
                                                 uint32_t y, const int32_t* sums, uint32_t silent,
                                                 uint32_t adaptive_inner, uint32_t* offsets) {
  context_u16(*job.contexts, job.rows.rows[1], job.mag_prev, job.mag_cur, x, y, sums, silent,
              adaptive_inner, offsets);
}
// 8-bit residuals cannot fail: every symbol has its residual.
[[gnu::always_inline]] inline int residual_stage(const ColumnJob<uint8_t>& job,
                                                 uint32_t halves, const uint32_t* offsets,
                                                 uint32_t silent, int8_t* residuals) {
  residuals8(job.rans, halves, job.tables, offsets, silent, residuals);
  return kOk;
}
[[gnu::always_inline]] inline int residual_stage(const ColumnJob<uint16_t>& job,
                                                 uint32_t halves, const uint32_t* offsets,
                                                 uint32_t silent, int32_t* residuals) {
  return residuals16(job.rans, halves, job.tables, offsets, silent, residuals);
}
[[gnu::always_inline]] inline void reconstruct_stage(const ColumnJob<uint8_t>& job, uint32_t x,
                                                     const int8_t* residuals, const uint8_t* preds,
                                                     const int16_t* sums, uint32_t negate,
                                                     uint32_t palette) {
  reconstruct_u8(job.recon, x, residuals, preds, sums, negate, palette);
}
[[gnu::always_inline]] inline void reconstruct_stage(const ColumnJob<uint16_t>& job, uint32_t x,
                                                     const int32_t* residuals,
                                                     const uint16_t* preds, const int32_t* sums,
                                                     uint32_t negate, uint32_t palette) {
  reconstruct_u16(job.recon, x, residuals, preds, sums, negate, palette);
}

// Must equal decode_column_scalar: the steps inlined into one, so that a
// column's lanes stay in registers between them.
template <typename T>
int decode_column(const ColumnJob<T>& job, uint32_t x, uint32_t y, uint32_t halves,
                  uint32_t silent, uint32_t adaptive_inner, uint32_t negate, uint32_t palette) {
  // The four buffers carry the data between the steps: preds and sums from the prediction, offsets
  // from the context choice, residuals from the decoder. Sums feed both the context and the sign
  // adjustment, so they must outlive the first use.
  alignas(16) T preds[16];
  alignas(16) typename LaneTypes<T>::Sum sums[16];
  alignas(16) uint32_t offsets[16];
  alignas(16) typename LaneTypes<T>::Residual residuals[16];
  predict_stage(job, x, y, preds, sums);
  context_stage(job, x, y, sums, silent, adaptive_inner, offsets);
  // On failure the row, magnitudes and residual outputs of this column stay unwritten, but the
  // streams have advanced. The 8-bit stage returns kOk unconditionally, so its test can be removed
  // when inlined.
  if (residual_stage(job, halves, offsets, silent, residuals) != kOk) return kFail;
  reconstruct_stage(job, x, residuals, preds, sums, negate, palette);
  return kOk;
}

// Must equal decode_columns_scalar: plane by plane, in order.
template <typename T>
int decode_columns(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x, uint32_t y,
                   const ColumnLanes<T>& lanes) {
  // The inter-channel taps read the same column x of another plane, so that plane has to be
  // reconstructed there first. A failure stops at once: earlier planes have their column written,
  // later ones do not.
  for (uint32_t c = 0; c < planes; ++c)
    if (decode_column<T>(jobs[c], x, y, lanes.halves[c], lanes.silent[c],
                         lanes.adaptive_inner[c], lanes.negate[c], lanes.palette[c]) != kOk)
      return kFail;
  return kOk;
}

}  // namespace

void predict_lanes_u8_simd128(const PredictBlock<uint8_t>& b, const PredictRows<uint8_t>& r,
                              uint32_t x, uint32_t y, uint8_t* preds, int16_t* sums) {
  // The step as a function of its own. The kernel table filled at the end takes whole-column
  // functions instead, where the same code is inlined.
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

void decode_residuals8_simd128(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                               const uint32_t* offsets, uint32_t silent, int8_t* residuals) {
  residuals8(d, halves, tables, offsets, silent, residuals);
}

// Must equal transpose_lanes_scalar<uint8_t>. Each 16 x 16 block: four rounds
// of out[2i + h] = zip{lo,hi}(in[i], in[i + 8]) rotate the 8 index bits
// (vector, byte) left by one, so after four the two nibbles are exchanged.
void transpose_lanes_u8_simd128(const uint8_t* src, uint8_t* dst) {
  for (uint32_t blk = 0; blk < 8; ++blk) {
    v128_t a[16], b[16];
    // The source holds 16 lanes per column, the result 128 columns per lane, so sample src[16 * c
    // + j] moves to dst[128 * j + c]. Block 2, row 3, lane 5 is src[16 * 35 + 5] and goes to
    // dst[128 * 5 + 35].
    for (uint32_t i = 0; i < 16; ++i) a[i] = load(src + 16 * (16 * blk + i));
    // Each pass does two of the four rounds, from a to b and back to a, so the result ends in a
    // without a copy.
    for (int round = 0; round < 2; ++round) {
      for (uint32_t i = 0; i < 8; ++i) {
        b[2 * i] = zip_lo8(a[i], a[i + 8]);
        b[2 * i + 1] = zip_hi8(a[i], a[i + 8]);
      }
      for (uint32_t i = 0; i < 8; ++i) {
        a[2 * i] = zip_lo8(b[i], b[i + 8]);
        a[2 * i + 1] = zip_hi8(b[i], b[i + 8]);
      }
    }
    for (uint32_t j = 0; j < 16; ++j) store(dst + 128 * j + 16 * blk, a[j]);
  }
}

// Must equal write_pixels_scalar<uint8_t>. All 128 columns are converted
// into a local row; n pixels of it are copied out.
void write_pixels_u8_simd128(const uint8_t* const* planes, uint32_t channels,
                             uint32_t colour_index, uint32_t bit_depth, uint32_t n, uint8_t* out) {
  // A single plane is copied as it is, with no look at colour_index, and just n samples are read.
  if (channels == 1) {
    std::memcpy(out, planes[0], n);
    return;
  }
  // The vector switch treats any index it does not list as transform 9, so indices outside the
  // known range must be turned away here. With one or two channels no transform applies and the
  // index is ignored.
  if (channels >= 3 && colour_index >= kColourTransforms)
    return write_pixels_scalar<uint8_t>(planes, channels, colour_index, bit_depth, n, out);
  // The loop runs over 128 columns whatever n is, so each plane must have 128 readable samples and
  // n must not exceed 128. The local row takes the surplus, and out receives n * channels bytes.
  alignas(16) uint8_t row[128 * 4];
  for (uint32_t x = 0; x < 128; x += 16) {
    const v128_t p0 = load(planes[0] + x);
    const v128_t p1 = load(planes[1] + x);
    if (channels == 2) {
      store(row + 2 * x, zip_lo8(p0, p1));
      store(row + 2 * x + 16, zip_hi8(p0, p1));
      continue;
    }
    v128_t r, g, b;
    inverse_colour_u8(colour_index, p0, p1, load(planes[2] + x), &r, &g, &b);
    if (channels == 3) {
      // Sixteen pixels of three channels fill three vectors, at 3 * x in the row. Each output
      // vector mixes bytes from all three channels, hence three look-ups per store.
      for (uint32_t v = 0; v < 3; ++v)
        store(row + 3 * x + 16 * v,
              wasm_v128_or(wasm_v128_or(wasm_i8x16_swizzle(r, load(kRgbPick.m[v][0])),
                                        wasm_i8x16_swizzle(g, load(kRgbPick.m[v][1]))),
                           wasm_i8x16_swizzle(b, load(kRgbPick.m[v][2]))));
      continue;
    }
    // The fourth plane is not part of the colour transform and is interleaved unchanged. Zipping
    // bytes into (r, g) and (b, a) and then zipping those pairs as 16-bit units puts the four
    // channels of a pixel together.
    const v128_t a = load(planes[3] + x);
    const v128_t rg_lo = zip_lo8(r, g), rg_hi = zip_hi8(r, g);
    const v128_t ba_lo = zip_lo8(b, a), ba_hi = zip_hi8(b, a);
    store(row + 4 * x, zip_lo16(rg_lo, ba_lo));
    store(row + 4 * x + 16, zip_hi16(rg_lo, ba_lo));
    store(row + 4 * x + 32, zip_lo16(rg_hi, ba_hi));
    store(row + 4 * x + 48, zip_hi16(rg_hi, ba_hi));
  }
  std::memcpy(out, row, static_cast<size_t>(n) * channels);
}

int decode_column_u8_simd128(const ColumnJob<uint8_t>& job, uint32_t x, uint32_t y,
                             uint32_t halves, uint32_t silent, uint32_t adaptive_inner,
                             uint32_t negate, uint32_t palette) {
  return decode_column<uint8_t>(job, x, y, halves, silent, adaptive_inner, negate, palette);
}

int decode_columns_u8_simd128(const ColumnJob<uint8_t>* jobs, uint32_t planes, uint32_t x,
                              uint32_t y, const ColumnLanes<uint8_t>& lanes) {
  return decode_columns<uint8_t>(jobs, planes, x, y, lanes);
}

void predict_lanes_u16_simd128(const PredictBlock<uint16_t>& b, const PredictRows<uint16_t>& r,
                               uint32_t x, uint32_t y, uint16_t* preds, int32_t* sums) {
  predict_u16(b, r, x, y, preds, sums);
}

void context_lanes_u16_simd128(const ContextSetup& cs, const uint16_t* prev,
                               const uint16_t* mag_prev, const uint16_t* mag_cur, uint32_t x,
                               uint32_t y, const int32_t* sums, uint32_t silent,
                               uint32_t adaptive_inner, uint32_t* offsets) {
  context_u16(cs, prev, mag_prev, mag_cur, x, y, sums, silent, adaptive_inner, offsets);
}

void reconstruct_lanes_u16_simd128(const ReconPlane<uint16_t>& p, uint32_t x,
                                   const int32_t* residuals, const uint16_t* preds,
                                   const int32_t* sums, uint32_t negate, uint32_t palette) {
  reconstruct_u16(p, x, residuals, preds, sums, negate, palette);
}

int decode_residuals16_simd128(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                               const uint32_t* offsets, uint32_t silent, int32_t* residuals) {
  return residuals16(d, halves, tables, offsets, silent, residuals);
}

// Must equal transpose_lanes_scalar<uint16_t>: 8 x 8 blocks of 16-bit
// samples, three rounds of the same exchange.
void transpose_lanes_u16_simd128(const uint16_t* src, uint16_t* dst) {
  for (uint32_t blk = 0; blk < 16; ++blk)
    for (uint32_t lh = 0; lh < 2; ++lh) {
      v128_t a[8], b[8];
      // A vector holds half the lanes of a column, so lh selects lanes 0..7 or 8..15 and each 8 x
      // 8 block is handled on its own.
      for (uint32_t i = 0; i < 8; ++i) a[i] = load(src + 16 * (8 * blk + i) + 8 * lh);
      // Vector and element number have three bits each, so three rounds exchange them. The count
      // is odd, so b is copied back to a after each round instead of alternating the two arrays.
      for (int round = 0; round < 3; ++round) {
        for (uint32_t i = 0; i < 4; ++i) {
          b[2 * i] = zip_lo16(a[i], a[i + 4]);
          b[2 * i + 1] = zip_hi16(a[i], a[i + 4]);
        }
        for (uint32_t i = 0; i < 8; ++i) a[i] = b[i];
      }
      // Lane 8 * lh + j owns a row of 128 samples, and this block supplies eight of them from
      // column 8 * blk on.
      for (uint32_t j = 0; j < 8; ++j) store(dst + 128 * (8 * lh + j) + 8 * blk, a[j]);
    }
}

// Must equal write_pixels_scalar<uint16_t> (little-endian samples, as
// WebAssembly is).
void write_pixels_u16_simd128(const uint16_t* const* planes, uint32_t channels,
                              uint32_t colour_index, uint32_t bit_depth, uint32_t n,
                              uint8_t* out) {
  if (channels == 1) {
    std::memcpy(out, planes[0], 2 * static_cast<size_t>(n));
    return;
  }
  if (channels >= 3 && colour_index >= kColourTransforms)
    return write_pixels_scalar<uint16_t>(planes, channels, colour_index, bit_depth, n, out);
  // The row is counted in bytes: 128 columns, up to four channels, two bytes per sample. As in the
  // 8-bit writer, whole planes are converted and n pixels copied.
  alignas(16) uint8_t row[128 * 4 * 2];
  for (uint32_t x = 0; x < 128; x += 8) {
    const v128_t p0 = load(planes[0] + x);
    const v128_t p1 = load(planes[1] + x);
    if (channels == 2) {
      // Offsets are in bytes too: eight pixels of two 16-bit channels take 32 bytes, so column x
      // begins at 4 * x; with three channels it is 6 * x and with four 8 * x.
      store(row + 4 * x, zip_lo16(p0, p1));
      store(row + 4 * x + 16, zip_hi16(p0, p1));
      continue;
    }
    v128_t r, g, b;
    inverse_colour_u16(colour_index, bit_depth, p0, p1, load(planes[2] + x), &r, &g, &b);
    if (channels == 3) {
      for (uint32_t v = 0; v < 3; ++v)
        store(row + 6 * x + 16 * v,
              wasm_v128_or(wasm_v128_or(wasm_i8x16_swizzle(r, load(kRgbPick16.m[v][0])),
                                        wasm_i8x16_swizzle(g, load(kRgbPick16.m[v][1]))),
                           wasm_i8x16_swizzle(b, load(kRgbPick16.m[v][2]))));
      continue;
    }
    const v128_t a = load(planes[3] + x);
    // The same two-stage zip as for bytes, one size up: 16-bit samples into (r, g) and (b, a),
    // then 32-bit pairs into pixels.
    const v128_t rg_lo = zip_lo16(r, g), rg_hi = zip_hi16(r, g);
    const v128_t ba_lo = zip_lo16(b, a), ba_hi = zip_hi16(b, a);
    store(row + 8 * x, zip_lo32(rg_lo, ba_lo));
    store(row + 8 * x + 16, zip_hi32(rg_lo, ba_lo));
    store(row + 8 * x + 32, zip_lo32(rg_hi, ba_hi));
    store(row + 8 * x + 48, zip_hi32(rg_hi, ba_hi));
  }
  std::memcpy(out, row, 2 * static_cast<size_t>(n) * channels);
}

int decode_column_u16_simd128(const ColumnJob<uint16_t>& job, uint32_t x, uint32_t y,
                              uint32_t halves, uint32_t silent, uint32_t adaptive_inner,
                              uint32_t negate, uint32_t palette) {
  return decode_column<uint16_t>(job, x, y, halves, silent, adaptive_inner, negate, palette);
}

int decode_columns_u16_simd128(const ColumnJob<uint16_t>* jobs, uint32_t planes, uint32_t x,
                               uint32_t y, const ColumnLanes<uint16_t>& lanes) {
  return decode_columns<uint16_t>(jobs, planes, x, y, lanes);
}

void use_simd128_decode_kernels() {
  // Both sample widths are switched together, and decoding uses these kernels from this call on.
  // The run functions take the column kernel as a template argument, so they call it directly and
  // not through the table.
  g_decode_kernels.u8 = {decode_column_u8_simd128, decode_columns_u8_simd128,
                         decode_run_by_columns<uint8_t, decode_columns_u8_simd128>,
                         transpose_lanes_u8_simd128, write_pixels_u8_simd128};
  g_decode_kernels.u16 = {decode_column_u16_simd128, decode_columns_u16_simd128,
                          decode_run_by_columns<uint16_t, decode_columns_u16_simd128>,
                          transpose_lanes_u16_simd128, write_pixels_u16_simd128};
}

}  // namespace kivor
