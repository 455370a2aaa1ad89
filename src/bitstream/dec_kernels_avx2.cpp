// AVX2 twins of the group decoder's per-column kernels: each must equal its
// scalar function in dec_kernels.cpp bit for bit. 8-bit samples of 16 lanes
// sit in one 128-bit vector and are widened to 16-bit arithmetic in one
// 256-bit vector (lane l in 16-bit element l).
#include <immintrin.h>

#include <cstring>

#include "bitstream/contexts.h"
#include "bitstream/dec_kernels.h"
#include "bitstream/rans_kernels.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "platform/cpu.h"

namespace kivor {

static inline __m128i load128(const void* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
static inline __m256i load256(const void* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
static inline void store128(void* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
static inline void store256(void* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Vector constants of the 8-bit column steps, read from memory where they
// are used. Once the column loops run short of registers, GCC rebuilds a
// constant it can see (up to three instructions) at every use; through an
// opaque pointer each is one load, mostly folded into the instruction that
// uses it.
struct alignas(32) ColumnConsts {
  int16_t w2[16], w4[16], w16[16], w32[16], w63[16], wff[16];
  int8_t b15[16], b31[16];
  uint16_t pick16[16];               // bit l in element l
  int32_t pick32[8];
  uint8_t pick8[16], spread8[16];   // bit l & 7 in byte l; byte l / 8
  int32_t low12[8], lower[8];         // 4095; 2^15, the lowest state
};
static constexpr ColumnConsts kColumnConsts = {
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
    {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16},
    {32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32, 32},
    {63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63},
    {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
    {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15},
    {31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31, 31},
    {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768},
    {1, 2, 4, 8, 16, 32, 64, 128},
    {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1},
    {4095, 4095, 4095, 4095, 4095, 4095, 4095, 4095},
    {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768}};
static inline const ColumnConsts& column_consts() {
  const ColumnConsts* p = &kColumnConsts;
  asm("" : "+r"(p));
  return *p;
}

// All ones in 16-bit element l where bit l of `bits` is set.
static inline __m256i lane_mask16(uint32_t bits) {
  const __m256i pick = load256(column_consts().pick16);
  return _mm256_cmpeq_epi16(_mm256_and_si256(_mm256_set1_epi16(static_cast<int16_t>(bits)), pick),
                            pick);
}
// All ones in byte l where bit l of `bits` is set.
static inline __m128i lane_mask8(uint32_t bits) {
  const ColumnConsts& kc = column_consts();
  const __m128i pick = load128(kc.pick8);
  const __m128i spread = load128(kc.spread8);
  const __m128i b = _mm_shuffle_epi8(_mm_cvtsi32_si128(static_cast<int>(bits)), spread);
  return _mm_cmpeq_epi8(_mm_and_si128(b, pick), pick);
}
// All ones in 32-bit element k where bit k of `bits` is set (8 lanes).
static inline __m256i lane_mask32(uint32_t bits) {
  const __m256i pick = load256(column_consts().pick32);
  return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), pick),
                            pick);
}

// 16 signed 16-bit elements to bytes in lane order: unsigned saturation
// (packus) or the low byte of each (pack_low8).
static inline __m128i packus16(__m256i v) {
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
static inline __m128i packs16(__m256i v) {
  return _mm_packs_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
static inline __m128i pack_low8(__m256i v) {
  return packus16(_mm256_and_si256(v, load256(column_consts().wff)));
}

// Bytes a and b of 16 lanes interleaved: lane l's pair at bytes 2l, 2l + 1.
static inline __m256i interleave16(const void* a, const void* b) {
  const __m128i va = load128(a);
  const __m128i vb = load128(b);
  return _mm256_set_m128i(_mm_unpackhi_epi8(va, vb), _mm_unpacklo_epi8(va, vb));
}

// The weight pairs of linear_sum_u8: base pairs (i, k) from the last one
// down, then per earlier plane p the pairs (b, b + 3) and (b + 1, b + 2).
static constexpr uint8_t kPairs[10][2] = {{0, 2},   {1, 3},   {4, 7},   {5, 6},   {8, 9},
                                          {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 19}};
// Slots of interleaved pair weights: base pair p at p, inter-channel pairs
// of plane p at kInterSlot + 2p and kInterSlot + 2p + 1.
static constexpr uint32_t kInterSlot = 10;
static constexpr uint32_t kPairSlots = kInterSlot + 4;

// The weights of one phase, pair by pair, interleaved as maddubs takes them
// (lane l's w_i, w_k at bytes 2l, 2l + 1). A column run does this once per
// row and parity instead of at every column.
static inline void interleave_pair_weights(const PredictBlock<uint8_t>& b, uint32_t phase,
                                           int8_t (*out)[32]) {
  const int8_t(*wt)[16] = b.weights[phase];
  for (uint32_t p = 0; p < b.n_base / 2; ++p)
    store256(out[p], interleave16(wt[kPairs[p][0]], wt[kPairs[p][1]]));
  for (uint32_t p = 0; p < b.inter_channels && p < 2 && b.n_base + 4 * p + 4 <= kMaxWeights; ++p) {
    const uint32_t k = b.n_base + 4 * p;
    store256(out[kInterSlot + 2 * p], interleave16(wt[k], wt[k + 3]));
    store256(out[kInterSlot + 2 * p + 1], interleave16(wt[k + 1], wt[k + 2]));
  }
}

// Interleaved pair weights of both column parities of one row.
struct PairWeights8 {
  alignas(32) int8_t w[2][kPairSlots][32];  // [x & 1][slot]
};

// One pair (i, k) of linear_sum_u8: maddubs forms saturate16(v_i w_i + v_k w_k),
// then the saturating add.
static inline __m256i add_pair(__m256i s, const uint8_t* vi, const uint8_t* vk, const int8_t* w) {
  return _mm256_adds_epi16(s, _mm256_maddubs_epi16(interleave16(vi, vk), load256(w)));
}

// S of linear_sum_u8 for 16 lanes with kBase base weights (known at
// compile time, so the taps unroll), then the inter-channel pairs; pw holds
// the interleaved pairs of this column's phase.
template <uint32_t kBase>
KV_FORCE_INLINE static inline __m256i linear_sums_u8(const PredictBlock<uint8_t>& b,
                                                            const PredictRows<uint8_t>& r,
                                                            uint32_t x, const int8_t (*pw)[32]) {
  const int xi = static_cast<int>(x);
  auto tap = [&](uint32_t k) { return r.rows[kNeighbourDy[k]] + 16 * (xi + kNeighbourDx[k]); };
  __m256i s = load256(b.start);
  for (uint32_t p = kBase / 2; p-- > 0;) s = add_pair(s, tap(kPairs[p][0]), tap(kPairs[p][1]), pw[p]);
  for (uint32_t p = 0; p < b.inter_channels && p < 2 && kBase + 4 * p + 4 <= kMaxWeights; ++p) {
    const uint8_t* cur = r.inter[p][0] + 16 * x;
    const uint8_t* up = r.inter[p][1] + 16 * x;
    s = add_pair(s, cur, cur - 16, pw[kInterSlot + 2 * p]);
    s = add_pair(s, up, up - 16, pw[kInterSlot + 2 * p + 1]);
  }
  return s;
}

// Must equal predict_lanes_scalar<uint8_t>. `pairs`: the block's
// interleaved weights of row y, or null to interleave them here.
KV_FORCE_INLINE static inline void predict_lanes_u8_avx2_impl(
    const PredictBlock<uint8_t>& b, const PredictRows<uint8_t>& r, uint32_t x, uint32_t y,
    uint8_t* preds, int16_t* sums, const PairWeights8* pairs) {
  const __m128i cmask = load128(b.constant_mask);
  const __m128i cval = load128(b.constant);
  if (y == 0 || x == 0) {
    __m128i v;
    if (y == 0) {
      v = x == 0 ? _mm_set1_epi8(static_cast<char>(b.half)) : load128(r.rows[0] + 16 * (x - 1));
    } else {
      v = load128(r.rows[1]);
    }
    store128(preds, _mm_blendv_epi8(v, cval, cmask));
    store256(sums, _mm256_setzero_si256());
    return;
  }
  const __m128i w = load128(r.rows[0] + 16 * (x - 1));
  const __m128i n = load128(r.rows[1] + 16 * x);
  const __m128i nw = load128(r.rows[1] + 16 * (x - 1));
  // MED: between lo and hi the gradient W + N - NW cannot wrap.
  const __m128i lo = _mm_min_epu8(w, n);
  const __m128i hi = _mm_max_epu8(w, n);
  const __m128i c_ge_hi = _mm_cmpeq_epi8(_mm_max_epu8(nw, hi), nw);
  const __m128i c_le_lo = _mm_cmpeq_epi8(_mm_min_epu8(nw, lo), nw);
  __m128i pred = _mm_sub_epi8(_mm_add_epi8(w, n), nw);
  pred = _mm_blendv_epi8(pred, hi, c_le_lo);
  pred = _mm_blendv_epi8(pred, lo, c_ge_hi);
  __m256i s = _mm256_setzero_si256();
  if (b.linear_lanes != 0) {
    alignas(32) int8_t own[kPairSlots][32];
    const int8_t(*pw)[32] = own;
    if (pairs != nullptr) {
      pw = pairs->w[x & 1];
    } else {
      interleave_pair_weights(b, weight_phase(x, y), own);
    }
    switch (b.n_base) {
      case 4: s = linear_sums_u8<4>(b, r, x, pw); break;
      case 8: s = linear_sums_u8<8>(b, r, x, pw); break;
      case 12: s = linear_sums_u8<12>(b, r, x, pw); break;
      case 16: s = linear_sums_u8<16>(b, r, x, pw); break;
      default: s = linear_sums_u8<20>(b, r, x, pw); break;
    }
    const __m128i lin = packus16(_mm256_srai_epi16(s, 6));  // clamp(S >> 6, 0, 255)
    const __m128i med_mask = load128(b.med_mask);
    pred = _mm_blendv_epi8(lin, pred, med_mask);
    s = _mm256_andnot_si256(_mm256_cvtepi8_epi16(_mm_or_si128(med_mask, cmask)), s);
  }
  store128(preds, _mm_blendv_epi8(pred, cval, cmask));
  store256(sums, s);
}

// Table offsets of context index bytes k by the tables of cs: lanes 0..7 in
// *lo, 8..15 in *hi.
KV_FORCE_INLINE static inline void context_offsets(const ContextSetup& cs, __m128i k, __m256i* lo,
                                                    __m256i* hi) {
  if (cs.indexed) {
    // Table numbers by three 16-entry shuffles (k < 48), then base + 4096 t.
    __m128i t = _mm_shuffle_epi8(load128(cs.context_table), k);
    if (cs.context_count > 16) {
      const ColumnConsts& kc = column_consts();
      const __m128i b15 = load128(kc.b15);
      const __m128i low = _mm_and_si128(k, b15);
      t = _mm_blendv_epi8(t, _mm_shuffle_epi8(load128(cs.context_table + 16), low),
                          _mm_cmpgt_epi8(k, b15));
      t = _mm_blendv_epi8(t, _mm_shuffle_epi8(load128(cs.context_table + 32), low),
                          _mm_cmpgt_epi8(k, load128(kc.b31)));
    }
    const __m256i base = _mm256_set1_epi32(static_cast<int>(cs.context_base));
    *lo = _mm256_add_epi32(base, _mm256_slli_epi32(_mm256_cvtepu8_epi32(t), 12));
    *hi = _mm256_add_epi32(base, _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_srli_si128(t, 8)), 12));
    return;
  }
  const int* table = reinterpret_cast<const int*>(cs.context_offset);
  *lo = _mm256_i32gather_epi32(table, _mm256_cvtepu8_epi32(k), 4);
  *hi = _mm256_i32gather_epi32(table, _mm256_cvtepu8_epi32(_mm_srli_si128(k, 8)), 4);
}

// gather_offsets of two planes sharing the lanes: each half by its own
// setup, where a per-lane half keeps its lane offsets.
[[gnu::noinline]] static void gather_paired_offsets(const ContextSetup& cs, __m128i k,
                                                     uint32_t silent, uint32_t* offsets) {
  const __m256i cert = _mm256_set1_epi32(static_cast<int>(cs.certainty_offset));
  __m256i lo, hi, unused;
  if (cs.half_per_lane[0]) {
    lo = load256(cs.lane_offset);
  } else {
    context_offsets(cs, k, &lo, &unused);
  }
  if (cs.half_per_lane[1]) {
    hi = load256(cs.lane_offset + 8);
  } else {
    context_offsets(*cs.upper, k, &unused, &hi);
  }
  store256(offsets, _mm256_blendv_epi8(lo, cert, lane_mask32(silent & 0xFF)));
  store256(offsets + 8, _mm256_blendv_epi8(hi, cert, lane_mask32((silent >> 8) & 0xFF)));
}

// Offsets of context index bytes k (16 lanes), certainty where silent.
// kPaired: cs may have an upper setup (column runs without one leave the
// test out of their loop).
template <bool kPaired>
static inline void gather_offsets(const ContextSetup& cs, __m128i k, uint32_t silent,
                                  uint32_t* offsets) {
  if constexpr (kPaired)
    if (cs.upper != nullptr) return gather_paired_offsets(cs, k, silent, offsets);
  const __m256i cert = _mm256_set1_epi32(static_cast<int>(cs.certainty_offset));
  __m256i lo, hi;
  context_offsets(cs, k, &lo, &hi);
  store256(offsets, _mm256_blendv_epi8(lo, cert, lane_mask32(silent & 0xFF)));
  store256(offsets + 8, _mm256_blendv_epi8(hi, cert, lane_mask32(silent >> 8)));
}

// Class of activity bytes a (already min(255, sum)): a table of the low
// nibble below 16, else a table of a >> 3 (16 and above share classes by 8s).
static inline __m128i activity_classes(__m128i a) {
  const __m128i small = _mm_setr_epi8(0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
  const __m128i large = _mm_setr_epi8(0, 0, 8, 9, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11);
  const ColumnConsts& kc = column_consts();
  const __m128i nib = load128(kc.b15);
  const __m128i eighths = _mm_min_epu8(_mm_and_si128(_mm_srli_epi16(a, 3), load128(kc.b31)), nib);
  const __m128i below16 = _mm_cmpeq_epi8(_mm_min_epu8(a, nib), a);
  return _mm_blendv_epi8(_mm_shuffle_epi8(large, eighths),
                         _mm_shuffle_epi8(small, _mm_and_si128(a, nib)), below16);
}

// Sub-classes as 16-bit elements: 1 when |(S & 63) - 32| <= 15, else 2, in
// the adaptive_inner lanes; 0 elsewhere.
static inline __m256i sub_classes16(__m256i s, uint32_t adaptive_inner) {
  const ColumnConsts& kc = column_consts();
  const __m256i f = _mm256_sub_epi16(_mm256_and_si256(s, load256(kc.w63)), load256(kc.w32));
  const __m256i near = _mm256_cmpgt_epi16(load256(kc.w16), _mm256_abs_epi16(f));
  return _mm256_and_si256(_mm256_add_epi16(load256(kc.w2), near), lane_mask16(adaptive_inner));
}

// Lanes whose context the activity does not choose: the per-lane table
// offsets, or the certainty context where the lane is silent.
static inline void lane_offsets(const ContextSetup& cs, uint32_t silent, uint32_t* offsets) {
  const __m256i cert = _mm256_set1_epi32(static_cast<int>(cs.certainty_offset));
  store256(offsets, _mm256_blendv_epi8(load256(cs.lane_offset), cert, lane_mask32(silent & 0xFF)));
  store256(offsets + 8,
           _mm256_blendv_epi8(load256(cs.lane_offset + 8), cert, lane_mask32((silent >> 8) & 0xFF)));
}

// Palette lanes take the palette sample over the reconstructed one.
template <typename T>
static inline void take_palette_lanes(const ReconPlane<T>& p, uint32_t x, uint32_t palette, T* lanes) {
  for (uint32_t bits = palette; bits != 0; bits &= bits - 1) {
    const uint32_t j = static_cast<uint32_t>(__builtin_ctz(bits));
    lanes[j] = p.palette[j][x];
  }
}

// Must equal context_lanes_scalar<uint8_t>.
template <bool kPaired = true>
KV_FORCE_INLINE static inline void context_lanes_u8_avx2_impl(const ContextSetup& cs, const uint8_t* prev, const uint16_t* mag_prev,
                           const uint16_t* mag_cur, uint32_t x, uint32_t y, const int16_t* sums,
                           uint32_t silent, uint32_t adaptive_inner, uint32_t* offsets) {
  if (cs.per_lane || (silent & 0xFFFF) == 0xFFFF) return lane_offsets(cs, silent, offsets);
  __m128i q;
  if (y == 0) {
    q = _mm_set1_epi8(static_cast<char>(kFirstRowClass));
  } else {
    const uint32_t c = 16 * x;
    const __m256i n = _mm256_cvtepu8_epi16(load128(prev + c));
    const __m256i ne = _mm256_cvtepu8_epi16(load128(prev + c + 16));
    const __m256i en = load256(mag_prev + c);
    const __m256i ene = load256(mag_prev + c + 16);
    // Column 0 has no left neighbours of its own: NW = N, eNW = eW = eN.
    const __m256i nw = x == 0 ? n : _mm256_cvtepu8_epi16(load128(prev + c - 16));
    const __m256i enw = x == 0 ? en : load256(mag_prev + c - 16);
    const __m256i ew = x == 0 ? en : load256(mag_cur + c - 16);
    // 8-bit magnitudes are at most 128: the sum stays below 1100.
    __m256i sum = _mm256_add_epi16(en, _mm256_abs_epi16(_mm256_sub_epi16(n, nw)));
    sum = _mm256_add_epi16(sum, _mm256_abs_epi16(_mm256_sub_epi16(n, ne)));
    sum = _mm256_add_epi16(sum, _mm256_add_epi16(ew, ew));
    sum = _mm256_add_epi16(sum, _mm256_srli_epi16(_mm256_add_epi16(enw, ene), 1));
    q = activity_classes(packus16(sum));
  }
  __m128i k = q;
  if (has_sub_classes(cs.context_count)) {
    const __m128i sc = packs16(sub_classes16(load256(sums), adaptive_inner));
    k = _mm_add_epi8(_mm_add_epi8(_mm_add_epi8(q, q), q), sc);
  }
  gather_offsets<kPaired>(cs, k, silent, offsets);
}

// Must equal reconstruct_lanes_scalar<uint8_t>.
// kPaired: mode 3 may occur (column runs without it leave its test out).
template <bool kPaired = true>
KV_FORCE_INLINE static inline void reconstruct_lanes_u8_avx2_impl(const ReconPlane<uint8_t>& p, uint32_t x, const int8_t* residuals,
                               const uint8_t* preds, const int16_t* sums, uint32_t negate,
                               uint32_t palette) {
  __m128i r = load128(residuals);
  // |-128| is 0x80, which read unsigned is 128.
  if (p.mags != nullptr) store256(p.mags + 16 * x, _mm256_cvtepu8_epi16(_mm_abs_epi8(r)));
  if (negate != 0) {
    const __m256i s = load256(sums);
    const __m256i even = _mm256_cmpeq_epi16(_mm256_and_si256(s, load256(column_consts().w32)),
                                            _mm256_setzero_si256());
    const __m128i m = _mm_and_si128(packs16(even), lane_mask8(negate));
    r = _mm_blendv_epi8(r, _mm_sub_epi8(_mm_setzero_si128(), r), m);
  }
  if (p.correct != 0) {
    const uint32_t hh = x >> 6;
    // Mode 3: lanes 8..15 from lanes 0..7 of this row (their coefficients are 0).
    const __m256i r0 = _mm256_cvtepi8_epi16(kPaired && p.correct == 3 ? _mm_unpacklo_epi64(r, r)
                                                                       : load128(p.r0));
    __m256i t = _mm256_mullo_epi16(_mm256_cvtepi8_epi16(load128(p.coeff[hh][0])), r0);
    if (p.correct == 2) {
      const __m256i r1 = _mm256_cvtepi8_epi16(load128(p.r1));
      t = _mm256_add_epi16(t, _mm256_mullo_epi16(_mm256_cvtepi8_epi16(load128(p.coeff[hh][1])), r1));
    }
    // |products| <= 16 * 128 each: 16 bits hold the sum; only its low byte matters.
    t = _mm256_srai_epi16(_mm256_add_epi16(t, load256(column_consts().w4)), 3);
    r = _mm_add_epi8(r, pack_low8(t));
  }
  if (p.r_out != nullptr) store128(p.r_out, r);
  __m128i v = _mm_add_epi8(load128(preds), r);
  if (palette != 0) {
    alignas(16) uint8_t tmp[16];
    store128(tmp, v);
    take_palette_lanes(p, x, palette, tmp);
    v = load128(tmp);
  }
  uint8_t* out = p.row + 16 * x;
  store128(out, v);
  if (x == 0) {
    store128(out - 16, v);
    store128(out - 32, v);
    store128(out - 48, v);
  }
}

// 16 lanes of 32-bit values (lo: lanes 0..7, hi: lanes 8..15) to 16-bit
// elements in lane order, unsigned saturation.
static inline __m256i packus32(__m256i lo, __m256i hi) {
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

// Must equal predict_lanes_scalar<uint16_t>.
KV_FORCE_INLINE static inline void predict_lanes_u16_avx2_impl(const PredictBlock<uint16_t>& b, const PredictRows<uint16_t>& r,
                            uint32_t x, uint32_t y, uint16_t* preds, int32_t* sums) {
  const __m256i cmask = load256(b.constant_mask);
  const __m256i cval = load256(b.constant);
  if (y == 0 || x == 0) {
    __m256i v;
    if (y == 0) {
      v = x == 0 ? _mm256_set1_epi16(static_cast<int16_t>(b.half))
                 : load256(r.rows[0] + 16 * (x - 1));
    } else {
      v = load256(r.rows[1]);
    }
    store256(preds, _mm256_blendv_epi8(v, cval, cmask));
    store256(sums, _mm256_setzero_si256());
    store256(sums + 8, _mm256_setzero_si256());
    return;
  }
  const __m256i w = load256(r.rows[0] + 16 * (x - 1));
  const __m256i n = load256(r.rows[1] + 16 * x);
  const __m256i nw = load256(r.rows[1] + 16 * (x - 1));
  const __m256i lo = _mm256_min_epu16(w, n);
  const __m256i hi = _mm256_max_epu16(w, n);
  const __m256i c_ge_hi = _mm256_cmpeq_epi16(_mm256_max_epu16(nw, hi), nw);
  const __m256i c_le_lo = _mm256_cmpeq_epi16(_mm256_min_epu16(nw, lo), nw);
  __m256i pred = _mm256_sub_epi16(_mm256_add_epi16(w, n), nw);
  pred = _mm256_blendv_epi8(pred, hi, c_le_lo);
  pred = _mm256_blendv_epi8(pred, lo, c_ge_hi);
  __m256i s_lo = _mm256_setzero_si256(), s_hi = _mm256_setzero_si256();
  if (b.linear_lanes != 0) {
    const int16_t(*wt)[16] = b.weights[weight_phase(x, y)];
    const int xi = static_cast<int>(x);
    const uint16_t* taps[kMaxWeights];
    for (uint32_t k = 0; k < b.n_base; ++k)
      taps[k] = r.rows[kNeighbourDy[k]] + 16 * (xi + kNeighbourDx[k]);
    uint32_t count = b.n_base;
    for (uint32_t p = 0; p < b.inter_channels && p < 2 && b.n_base + 4 * p + 4 <= kMaxWeights; ++p) {
      const uint16_t* cur = r.inter[p][0] + 16 * x;
      const uint16_t* up = r.inter[p][1] + 16 * x;
      taps[count] = cur;
      taps[count + 1] = up;
      taps[count + 2] = up - 16;
      taps[count + 3] = cur - 16;
      count += 4;
    }
    // Samples minus half fit int16; madd forms each lane's two products
    // exactly. unpacklo/hi work within 128-bit halves: `a` holds lanes
    // 0-3 | 8-11, `c` lanes 4-7 | 12-15.
    const __m256i h = _mm256_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(b.half)));
    __m256i a = _mm256_setzero_si256(), c = _mm256_setzero_si256();
    for (uint32_t j = 0; j + 1 < count; j += 2) {
      const __m256i va = _mm256_sub_epi16(load256(taps[j]), h);
      const __m256i vb = _mm256_sub_epi16(load256(taps[j + 1]), h);
      const __m256i wa = load256(wt[j]);
      const __m256i wb = load256(wt[j + 1]);
      a = _mm256_add_epi32(a, _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb),
                                                _mm256_unpacklo_epi16(wa, wb)));
      c = _mm256_add_epi32(c, _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb),
                                                _mm256_unpackhi_epi16(wa, wb)));
    }
    s_lo = _mm256_add_epi32(load256(b.start), _mm256_permute2x128_si256(a, c, 0x20));
    s_hi = _mm256_add_epi32(load256(b.start + 8), _mm256_permute2x128_si256(a, c, 0x31));
    const __m256i hv = _mm256_set1_epi32(static_cast<int>(b.half));
    const __m256i low = _mm256_set1_epi32(-static_cast<int>(b.half));
    const __m256i top = _mm256_set1_epi32(static_cast<int>(b.half) - 1);
    auto clamp = [&](__m256i s) {
      return _mm256_add_epi32(
          _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(s, 10), low), top), hv);
    };
    const __m256i lin = packus32(clamp(s_lo), clamp(s_hi));
    const __m256i med_mask = load256(b.med_mask);
    pred = _mm256_blendv_epi8(lin, pred, med_mask);
    s_lo = _mm256_and_si256(s_lo, lane_mask32(b.linear_lanes & 0xFF));
    s_hi = _mm256_and_si256(s_hi, lane_mask32((b.linear_lanes >> 8) & 0xFF));
  }
  store256(preds, _mm256_blendv_epi8(pred, cval, cmask));
  store256(sums, s_lo);
  store256(sums + 8, s_hi);
}

// Must equal context_lanes_scalar<uint16_t>: the activity in 32 bits (16-bit
// magnitudes reach 65535), then the 8-bit class lookup.
template <bool kPaired = true>
KV_FORCE_INLINE static inline void context_lanes_u16_avx2_impl(const ContextSetup& cs, const uint16_t* prev,
                            const uint16_t* mag_prev, const uint16_t* mag_cur, uint32_t x,
                            uint32_t y, const int32_t* sums, uint32_t silent,
                            uint32_t adaptive_inner, uint32_t* offsets) {
  if (cs.per_lane || (silent & 0xFFFF) == 0xFFFF) return lane_offsets(cs, silent, offsets);
  __m128i q;
  if (y == 0) {
    q = _mm_set1_epi8(static_cast<char>(kFirstRowClass));
  } else {
    const uint32_t c = 16 * x;
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(cs.shift));
    __m256i a[2];
    for (uint32_t hh = 0; hh < 2; ++hh) {
      const uint32_t o = c + 8 * hh;
      auto w32 = [](const uint16_t* p) { return _mm256_cvtepu16_epi32(load128(p)); };
      const __m256i n = w32(prev + o);
      const __m256i ne = w32(prev + o + 16);
      const __m256i en = w32(mag_prev + o);
      const __m256i ene = w32(mag_prev + o + 16);
      const __m256i nw = x == 0 ? n : w32(prev + o - 16);
      const __m256i enw = x == 0 ? en : w32(mag_prev + o - 16);
      const __m256i ew = x == 0 ? en : w32(mag_cur + o - 16);
      __m256i sum = _mm256_add_epi32(en, _mm256_abs_epi32(_mm256_sub_epi32(n, nw)));
      sum = _mm256_add_epi32(sum, _mm256_abs_epi32(_mm256_sub_epi32(n, ne)));
      sum = _mm256_add_epi32(sum, _mm256_add_epi32(ew, ew));
      sum = _mm256_add_epi32(sum, _mm256_srli_epi32(_mm256_add_epi32(enw, ene), 1));
      a[hh] = _mm256_min_epu32(_mm256_srl_epi32(sum, shift), _mm256_set1_epi32(255));
    }
    q = activity_classes(packus16(packus32(a[0], a[1])));
  }
  __m128i k = q;
  if (has_sub_classes(cs.context_count)) {
    auto sub32 = [&](const int32_t* s, uint32_t bits) {
      const __m256i f = _mm256_sub_epi32(_mm256_and_si256(load256(s), _mm256_set1_epi32(63)),
                                         _mm256_set1_epi32(32));
      const __m256i near = _mm256_cmpgt_epi32(_mm256_set1_epi32(16), _mm256_abs_epi32(f));
      return _mm256_and_si256(_mm256_add_epi32(_mm256_set1_epi32(2), near), lane_mask32(bits));
    };
    const __m128i sc = packus16(packus32(sub32(sums, adaptive_inner & 0xFF),
                                         sub32(sums + 8, (adaptive_inner >> 8) & 0xFF)));
    k = _mm_add_epi8(_mm_add_epi8(_mm_add_epi8(q, q), q), sc);
  }
  gather_offsets<kPaired>(cs, k, silent, offsets);
}

// Must equal reconstruct_lanes_scalar<uint16_t>. Two halves of 8 lanes in
// 32-bit arithmetic (residuals may lie beyond the sample range).
KV_FORCE_INLINE static inline void reconstruct_lanes_u16_avx2_impl(const ReconPlane<uint16_t>& p, uint32_t x,
                                const int32_t* residuals, const uint16_t* preds,
                                const int32_t* sums, uint32_t negate, uint32_t palette) {
  // No 16-bit image is sign-adjusted; keep the rare case on the definition.
  if (negate != 0) return reconstruct_lanes_scalar<uint16_t>(p, x, residuals, preds, sums, negate,
                                                             palette);
  const uint32_t hh = x >> 6;
  const __m256i half = _mm256_set1_epi32(static_cast<int>(p.half));
  const __m256i mask = _mm256_set1_epi32(static_cast<int>(p.mask));
  auto wrap = [&](__m256i v) {
    return _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(v, half), mask), half);
  };
  __m256i v[2], mags[2];
  for (uint32_t h = 0; h < 2; ++h) {
    __m256i r = load256(residuals + 8 * h);
    mags[h] = _mm256_min_epu32(_mm256_abs_epi32(r), _mm256_set1_epi32(65535));
    if (p.correct != 0) {
      auto coeff = [&](uint32_t t) {
        return _mm256_cvtepi8_epi32(_mm_loadl_epi64(
            reinterpret_cast<const __m128i*>(p.coeff[hh][t] + 8 * h)));
      };
      __m256i t = _mm256_mullo_epi32(coeff(0), load256(p.r0 + 8 * h));
      if (p.correct == 2) t = _mm256_add_epi32(t, _mm256_mullo_epi32(coeff(1), load256(p.r1 + 8 * h)));
      t = _mm256_srai_epi32(_mm256_add_epi32(t, _mm256_set1_epi32(4)), 3);
      r = wrap(_mm256_add_epi32(r, t));
    }
    if (p.r_out != nullptr) store256(p.r_out + 8 * h, r);
    const __m256i pr = _mm256_cvtepu16_epi32(load128(preds + 8 * h));
    v[h] = _mm256_and_si256(_mm256_add_epi32(pr, r), mask);
  }
  if (p.mags != nullptr) store256(p.mags + 16 * x, packus32(mags[0], mags[1]));
  __m256i out = packus32(v[0], v[1]);
  if (palette != 0) {
    alignas(32) uint16_t tmp[16];
    store256(tmp, out);
    take_palette_lanes(p, x, palette, tmp);
    out = load256(tmp);
  }
  uint16_t* row = p.row + 16 * x;
  store256(row, out);
  if (x == 0) {
    store256(row - 16, out);
    store256(row - 32, out);
    store256(row - 48, out);
  }
}

// ---------------------------------------------------------------- output rows

// Must equal transpose_lanes_scalar<uint8_t>. Each 16 x 16 block: four rounds
// of out[2i + h] = unpack{lo,hi}(in[i], in[i + 8]) rotate the 8 index bits
// (vector, byte) left by one, so after four the two nibbles are exchanged.
void transpose_lanes_u8_avx2(const uint8_t* src, uint8_t* dst) {
  for (uint32_t blk = 0; blk < 8; ++blk) {
    __m128i a[16], b[16];
    for (uint32_t i = 0; i < 16; ++i) a[i] = load128(src + 16 * (16 * blk + i));
    for (int round = 0; round < 2; ++round) {
      for (uint32_t i = 0; i < 8; ++i) {
        b[2 * i] = _mm_unpacklo_epi8(a[i], a[i + 8]);
        b[2 * i + 1] = _mm_unpackhi_epi8(a[i], a[i + 8]);
      }
      for (uint32_t i = 0; i < 8; ++i) {
        a[2 * i] = _mm_unpacklo_epi8(b[i], b[i + 8]);
        a[2 * i + 1] = _mm_unpackhi_epi8(b[i], b[i + 8]);
      }
    }
    for (uint32_t j = 0; j < 16; ++j) store128(dst + 128 * j + 16 * blk, a[j]);
  }
}

// Must equal transpose_lanes_scalar<uint16_t>: 8 x 8 blocks of 16-bit
// samples, three rounds of the same exchange.
void transpose_lanes_u16_avx2(const uint16_t* src, uint16_t* dst) {
  for (uint32_t blk = 0; blk < 16; ++blk)
    for (uint32_t lh = 0; lh < 2; ++lh) {
      __m128i a[8], b[8];
      for (uint32_t i = 0; i < 8; ++i) a[i] = load128(src + 16 * (8 * blk + i) + 8 * lh);
      for (int round = 0; round < 3; ++round) {
        for (uint32_t i = 0; i < 4; ++i) {
          b[2 * i] = _mm_unpacklo_epi16(a[i], a[i + 4]);
          b[2 * i + 1] = _mm_unpackhi_epi16(a[i], a[i + 4]);
        }
        for (uint32_t i = 0; i < 8; ++i) a[i] = b[i];
      }
      for (uint32_t j = 0; j < 8; ++j) store128(dst + 128 * (8 * lh + j) + 8 * blk, a[j]);
    }
}

// Byte shuffles that interleave three vectors of 16 (or 8 two-byte) samples
// into 48 bytes: kRgbPick[v][c] puts channel c's bytes into output vector v.
struct RgbPick {
  alignas(16) int8_t m[3][3][16];
  constexpr RgbPick(uint32_t bytes) : m() {
    for (uint32_t o = 0; o < 48; ++o) {
      const uint32_t sample = o / bytes, part = o % bytes;
      const uint32_t pixel = sample / 3, chan = sample % 3;
      for (uint32_t c = 0; c < 3; ++c)
        m[o / 16][c][o % 16] =
            static_cast<int8_t>(c == chan ? static_cast<int>(pixel * bytes + part) : -128);
    }
  }
};
static constexpr RgbPick kRgbPick8(1);
static constexpr RgbPick kRgbPick16(2);

static inline void store_rgb(const RgbPick& pick, __m128i r, __m128i g, __m128i b, uint8_t* out) {
  for (uint32_t v = 0; v < 3; ++v) {
    const __m128i o = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(r, load128(pick.m[v][0])),
                     _mm_shuffle_epi8(g, load128(pick.m[v][1]))),
        _mm_shuffle_epi8(b, load128(pick.m[v][2])));
    store128(out + 16 * v, o);
  }
}

// The inverse colour transforms of inverse_colour on 16 columns of 8-bit
// planes. Sums wrap modulo 256; adding or subtracting half is a flip of bit 7.
static inline void inverse_colour_u8(uint32_t ci, __m128i p0, __m128i p1, __m128i p2, __m128i* r,
                                     __m128i* g, __m128i* b) {
  const __m128i h = _mm_set1_epi8(static_cast<char>(0x80));
  auto floor2 = [](__m128i a, __m128i c) {
    return _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
  };
  switch (ci) {
    case 0:
      *r = _mm_xor_si128(_mm_add_epi8(p0, p1), h);
      *g = p0;
      *b = _mm_xor_si128(_mm_add_epi8(p0, p2), h);
      break;
    case 1: {
      // q = (sx(P1 - half) + sx(half - P2)) >> 2 in 16 bits.
      const __m256i a = _mm256_cvtepi8_epi16(_mm_xor_si128(p1, h));
      const __m256i c = _mm256_cvtepi8_epi16(_mm_sub_epi8(h, p2));
      const __m128i q = pack_low8(_mm256_srai_epi16(_mm256_add_epi16(a, c), 2));
      *g = _mm_sub_epi8(p0, q);
      *r = _mm_xor_si128(_mm_add_epi8(*g, p1), h);
      *b = _mm_xor_si128(_mm_sub_epi8(*g, p2), h);
      break;
    }
    case 2:
      *r = p0;
      *g = _mm_xor_si128(_mm_sub_epi8(p0, p2), h);
      *b = p1;
      break;
    case 3:
      *r = p1;
      *g = p0;
      *b = p2;
      break;
    case 4:
      *r = p0;
      *g = _mm_xor_si128(_mm_sub_epi8(p0, p1), h);
      *b = _mm_add_epi8(_mm_xor_si128(p2, h), floor2(*r, *g));
      break;
    case 5:
      *r = _mm_add_epi8(_mm_xor_si128(p2, h), floor2(p0, p1));
      *g = p0;
      *b = p1;
      break;
    case 6:
      *r = p0;
      *g = p1;
      *b = _mm_xor_si128(_mm_sub_epi8(p1, p2), h);
      break;
    case 7:
      *r = p0;
      *g = _mm_xor_si128(_mm_add_epi8(p1, p2), h);
      *b = p1;
      break;
    case 8:
      *r = _mm_xor_si128(_mm_add_epi8(p0, p2), h);
      *g = p0;
      *b = p1;
      break;
    default:  // 9
      *r = _mm_xor_si128(_mm_add_epi8(p0, p1), h);
      *g = p0;
      *b = _mm_xor_si128(_mm_sub_epi8(*r, p2), h);
      break;
  }
}

// Must equal write_pixels_scalar<uint8_t>. All 128 columns are converted,
// straight into `out` for a whole tile row (the stores cover exactly 128
// pixels), else into a local row of which n pixels are copied out.
void write_pixels_u8_avx2(const uint8_t* const* planes, uint32_t channels, uint32_t colour_index,
                          uint32_t bit_depth, uint32_t n, uint8_t* out) {
  if (channels == 1) {
    std::memcpy(out, planes[0], n);
    return;
  }
  if (channels >= 3 && colour_index >= 10)
    return write_pixels_scalar<uint8_t>(planes, channels, colour_index, bit_depth, n, out);
  alignas(32) uint8_t local[128 * 4];
  uint8_t* row = n == 128 ? out : local;
  for (uint32_t x = 0; x < 128; x += 16) {
    const __m128i p0 = load128(planes[0] + x);
    const __m128i p1 = load128(planes[1] + x);
    if (channels == 2) {
      store128(row + 2 * x, _mm_unpacklo_epi8(p0, p1));
      store128(row + 2 * x + 16, _mm_unpackhi_epi8(p0, p1));
      continue;
    }
    __m128i r, g, b;
    inverse_colour_u8(colour_index, p0, p1, load128(planes[2] + x), &r, &g, &b);
    if (channels == 3) {
      store_rgb(kRgbPick8, r, g, b, row + 3 * x);
      continue;
    }
    const __m128i a = load128(planes[3] + x);
    const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
    const __m128i ba_lo = _mm_unpacklo_epi8(b, a), ba_hi = _mm_unpackhi_epi8(b, a);
    store128(row + 4 * x, _mm_unpacklo_epi16(rg_lo, ba_lo));
    store128(row + 4 * x + 16, _mm_unpackhi_epi16(rg_lo, ba_lo));
    store128(row + 4 * x + 32, _mm_unpacklo_epi16(rg_hi, ba_hi));
    store128(row + 4 * x + 48, _mm_unpackhi_epi16(rg_hi, ba_hi));
  }
  if (row == local) std::memcpy(out, local, static_cast<size_t>(n) * channels);
}

// The inverse colour transforms on 8 columns of 16-bit planes of depth d:
// wrapping 16-bit sums, masked to d bits at the end (and where a later
// channel reads an earlier one).
static inline void inverse_colour_u16(uint32_t ci, uint32_t depth, __m128i p0, __m128i p1,
                                      __m128i p2, __m128i* r, __m128i* g, __m128i* b) {
  const __m128i mask = _mm_set1_epi16(static_cast<int16_t>((1u << depth) - 1));
  const __m128i h = _mm_set1_epi16(static_cast<int16_t>(1u << (depth - 1)));
  auto add = [](__m128i a, __m128i c) { return _mm_add_epi16(a, c); };
  auto sub = [](__m128i a, __m128i c) { return _mm_sub_epi16(a, c); };
  auto wrap = [&](__m128i v) { return _mm_and_si128(v, mask); };
  // floor((a + c) / 2) of d-bit values, without 16-bit overflow.
  auto floor2 = [](__m128i a, __m128i c) {
    return _mm_sub_epi16(_mm_avg_epu16(a, c),
                         _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi16(1)));
  };
  switch (ci) {
    case 0: *r = sub(add(p0, p1), h); *g = p0; *b = sub(add(p0, p2), h); break;
    case 1: {
      // sx(v) = ((v & mask) ^ half) - half; q = floor((sa + sc) / 4) formed as
      // ((sa >> 1) + (sc >> 1) + (sa & sc & 1)) >> 1, which cannot overflow.
      const __m128i sa = sub(_mm_xor_si128(wrap(sub(p1, h)), h), h);
      const __m128i sc = sub(_mm_xor_si128(wrap(sub(h, p2)), h), h);
      const __m128i both = _mm_and_si128(_mm_and_si128(sa, sc), _mm_set1_epi16(1));
      const __m128i q =
          _mm_srai_epi16(add(add(_mm_srai_epi16(sa, 1), _mm_srai_epi16(sc, 1)), both), 1);
      *g = sub(p0, q);
      *r = sub(add(*g, p1), h);
      *b = add(sub(*g, p2), h);
      break;
    }
    case 2: *r = p0; *g = add(sub(p0, p2), h); *b = p1; break;
    case 3: *r = p1; *g = p0; *b = p2; break;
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

// Must equal write_pixels_scalar<uint16_t> (little-endian samples; this
// target is little-endian); whole tile rows go straight into `out` too.
void write_pixels_u16_avx2(const uint16_t* const* planes, uint32_t channels,
                           uint32_t colour_index, uint32_t bit_depth, uint32_t n, uint8_t* out) {
  if (channels == 1) {
    std::memcpy(out, planes[0], 2 * static_cast<size_t>(n));
    return;
  }
  if (channels >= 3 && colour_index >= 10)
    return write_pixels_scalar<uint16_t>(planes, channels, colour_index, bit_depth, n, out);
  alignas(32) uint8_t local[128 * 4 * 2];
  uint8_t* row = n == 128 ? out : local;
  for (uint32_t x = 0; x < 128; x += 8) {
    const __m128i p0 = load128(planes[0] + x);
    const __m128i p1 = load128(planes[1] + x);
    if (channels == 2) {
      store128(row + 4 * x, _mm_unpacklo_epi16(p0, p1));
      store128(row + 4 * x + 16, _mm_unpackhi_epi16(p0, p1));
      continue;
    }
    __m128i r, g, b;
    inverse_colour_u16(colour_index, bit_depth, p0, p1, load128(planes[2] + x), &r, &g, &b);
    if (channels == 3) {
      store_rgb(kRgbPick16, r, g, b, row + 6 * x);
      continue;
    }
    const __m128i a = load128(planes[3] + x);
    const __m128i rg_lo = _mm_unpacklo_epi16(r, g), rg_hi = _mm_unpackhi_epi16(r, g);
    const __m128i ba_lo = _mm_unpacklo_epi16(b, a), ba_hi = _mm_unpackhi_epi16(b, a);
    store128(row + 8 * x, _mm_unpacklo_epi32(rg_lo, ba_lo));
    store128(row + 8 * x + 16, _mm_unpackhi_epi32(rg_lo, ba_lo));
    store128(row + 8 * x + 32, _mm_unpacklo_epi32(rg_hi, ba_hi));
    store128(row + 8 * x + 48, _mm_unpackhi_epi32(rg_hi, ba_hi));
  }
  if (row == local) std::memcpy(out, local, 2 * static_cast<size_t>(n) * channels);
}

// ---------------------------------------------------------------- rANS steps

// One step of lanes 8h .. 8h+7 of `block`, as rans_decode_half_scalar. The
// eight table entries are fetched with scalar loads, which on the processors
// we target finish well before one vector gather. A stream with fewer than 8
// words left goes to the scalar step, so the word load stays inside it.
// The step on lanes x with the words at `words`, read position pos (the
// stream has 8 more words); x and pos are updated, the entries returned.
KV_FORCE_INLINE static inline __m256i rans_step8(__m256i& x, const uint8_t* words,
                                                        uint32_t& pos, const uint32_t* tables,
                                                        const uint32_t* offsets) {
  // The step is a chain from state to state; its masks are loads (see
  // ColumnConsts), which stay off the chain.
  const ColumnConsts& kc = column_consts();
  const __m256i low12 = load256(kc.low12);
  alignas(32) uint32_t slot[8];
  store256(slot, _mm256_add_epi32(load256(offsets), _mm256_and_si256(x, low12)));
  const __m256i e = _mm256_setr_epi32(
      static_cast<int>(tables[slot[0]]), static_cast<int>(tables[slot[1]]),
      static_cast<int>(tables[slot[2]]), static_cast<int>(tables[slot[3]]),
      static_cast<int>(tables[slot[4]]), static_cast<int>(tables[slot[5]]),
      static_cast<int>(tables[slot[6]]), static_cast<int>(tables[slot[7]]));
  const __m256i f_minus_1 = _mm256_and_si256(e, low12);
  const __m256i rank = _mm256_and_si256(_mm256_srli_epi32(e, 12), low12);
  // f <= 4096 and x >> 12 < 2^19: the new state stays below 2^31, so signed
  // compares are exact.
  const __m256i xs = _mm256_srli_epi32(x, 12);
  const __m256i y = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(f_minus_1, xs), xs), rank);
  const __m256i need = _mm256_cmpgt_epi32(load256(kc.lower), y);
  const uint32_t m = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(need)));
  // Lane k that renormalises takes word PrefixCount[m][k] at the read position.
  const __m256i next = _mm256_cvtepu16_epi32(load128(words + 2 * static_cast<size_t>(pos)));
  const __m256i mine = _mm256_permutevar8x32_epi32(next, load256(PrefixCount[m]));
  pos += static_cast<uint32_t>(__builtin_popcount(m));
  x = _mm256_blendv_epi8(y, _mm256_or_si256(_mm256_slli_epi32(y, 16), mine), need);
  return e;
}

// On stream `stream` (half stream & 1 of block stream >> 1), whose 8 lane
// states are at state + 8 stream.
static inline __m256i decode_half_entries(RansDecoder* d, uint32_t stream, const uint32_t* tables,
                                          const uint32_t* offsets) {
  RansStream& s = d->streams[stream];
  uint32_t* state = d->state + 8 * stream;
  __m256i x = load256(state);
  const __m256i e = rans_step8(x, s.words, s.pos, tables, offsets);
  store256(state, x);
  return e;
}

// Byte 3 of each entry (the symbol) of lanes 0..7, in the low 8 bytes.
static inline __m128i entry_symbols(__m256i e) {
  const __m256i pick = _mm256_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, 3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, -1);
  const __m256i bytes = _mm256_shuffle_epi8(e, pick);
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
}

// The lanes and read position of one half of a state block, kept in
// registers over a column run (no store of a sample can alias a local), so
// that a step neither waits on the previous step's stores nor recomputes
// its addresses. The run has checked that every stream has room.
struct HalfRegs {
  __m256i x;
  const uint8_t* words;
  uint32_t pos;
};

// decode_residuals8_avx2 of block c's halves h[0], h[1].
KV_FORCE_INLINE static inline void decode_residuals8_regs(HalfRegs* h,
                                                                 const uint32_t* tables,
                                                                 const uint32_t* offsets,
                                                                 uint32_t silent,
                                                                 int8_t* residuals) {
  const __m128i lo = (silent & 0xFF) == 0xFF
                         ? _mm_setzero_si128()
                         : entry_symbols(rans_step8(h[0].x, h[0].words, h[0].pos, tables, offsets));
  const __m128i hi =
      ((silent >> 8) & 0xFF) == 0xFF
          ? _mm_setzero_si128()
          : entry_symbols(rans_step8(h[1].x, h[1].words, h[1].pos, tables, offsets + 8));
  store128(residuals, _mm_unpacklo_epi64(lo, hi));
}

static inline bool eight_words_left(const RansDecoder& d, uint32_t stream) {
  const RansStream& s = d.streams[stream];
  return static_cast<uint64_t>(s.pos) + 8 <= s.length;
}

// kRoom: the caller knows the stream holds 8 more words, so there is no
// fallback call (which would clobber every vector register) to allow for.
// The 8 residual bytes come back in the low half of the result.
template <bool kRoom>
static inline __m128i decode_half8(RansDecoder* d, uint32_t stream, const uint32_t* tables,
                                   const uint32_t* offsets) {
  if (!kRoom && !eight_words_left(*d, stream)) {
    alignas(16) uint8_t out[16] = {};
    rans_decode_half_scalar(d, stream >> 1, stream & 1, tables, offsets, out);
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(out));
  }
  return entry_symbols(decode_half_entries(d, stream, tables, offsets));
}

// Must equal decode_residuals16_scalar. The extra-bit step is skipped when
// no lane has extra bits: with n = 0 it changes no state and takes no word.
KV_FORCE_INLINE static inline int decode_residuals16_avx2_impl(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                            const uint32_t* offsets, uint32_t silent, int32_t* residuals) {
  for (uint32_t h = 0; h < 2; ++h) {
    int32_t* out = residuals + 8 * h;
    if (((silent >> (8 * h)) & 0xFF) == 0xFF) {
      store256(out, _mm256_setzero_si256());
      continue;
    }
    const uint32_t stream = half_stream(halves, h);
    const uint32_t block = stream >> 1, half = stream & 1;
    __m256i t;
    if (eight_words_left(*d, stream)) {
      t = _mm256_srli_epi32(decode_half_entries(d, stream, tables, offsets + 8 * h), 24);
    } else {
      uint8_t tokens[8];
      rans_decode_half_scalar(d, block, half, tables, offsets + 8 * h, tokens);
      t = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(tokens)));
    }
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi32(t, _mm256_set1_epi32(kMaxToken))) != 0)
      return kFail;
    const __m256i wide = _mm256_cmpgt_epi32(t, _mm256_set1_epi32(63));
    const __m256i nbits = _mm256_and_si256(
        wide, _mm256_add_epi32(_mm256_srli_epi32(_mm256_sub_epi32(t, _mm256_set1_epi32(64)), 4),
                               _mm256_set1_epi32(2)));
    __m256i v = t;
    if (_mm256_movemask_epi8(wide) != 0) {
      alignas(32) uint32_t n[8], extra[8];
      store256(n, nbits);
      rans_decode_uniform_half_avx2(d, block + d->blocks / 2, half, n, extra);
      const __m256i big = _mm256_add_epi32(
          _mm256_sllv_epi32(_mm256_add_epi32(_mm256_and_si256(t, _mm256_set1_epi32(15)),
                                             _mm256_set1_epi32(16)),
                            nbits),
          load256(extra));
      v = _mm256_blendv_epi8(t, big, wide);
    }
    // Must equal zigzag_decode in each lane: (v >> 1) ^ -(v & 1).
    const __m256i sign = _mm256_sub_epi32(_mm256_setzero_si256(),
                                          _mm256_and_si256(v, _mm256_set1_epi32(1)));
    store256(out, _mm256_xor_si256(_mm256_srli_epi32(v, 1), sign));
  }
  return kOk;
}

// Must equal decode_residuals8_scalar.
template <bool kRoom = false>
KV_FORCE_INLINE static inline void decode_residuals8_avx2_impl(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                            const uint32_t* offsets, uint32_t silent, int8_t* residuals) {
  // Both halves go out in one 16-byte store: the reconstruction loads all 16
  // lanes at once, and a load that spans two smaller stores waits for them to
  // retire instead of taking their bytes from the store buffer.
  const uint32_t s0 = half_stream(halves, 0), s1 = half_stream(halves, 1);
  const __m128i lo = (silent & 0xFF) == 0xFF
                         ? _mm_setzero_si128()
                         : decode_half8<kRoom>(d, s0, tables, offsets);
  const __m128i hi = ((silent >> 8) & 0xFF) == 0xFF
                         ? _mm_setzero_si128()
                         : decode_half8<kRoom>(d, s1, tables, offsets + 8);
  store128(residuals, _mm_unpacklo_epi64(lo, hi));
}

// ---------------------------------------------------------------- exported kernels

void predict_lanes_u8_avx2(const PredictBlock<uint8_t>& b, const PredictRows<uint8_t>& r,
                           uint32_t x, uint32_t y, uint8_t* preds, int16_t* sums) {
  predict_lanes_u8_avx2_impl(b, r, x, y, preds, sums, nullptr);
}
void context_lanes_u8_avx2(const ContextSetup& cs, const uint8_t* prev, const uint16_t* mag_prev,
                           const uint16_t* mag_cur, uint32_t x, uint32_t y, const int16_t* sums,
                           uint32_t silent, uint32_t adaptive_inner, uint32_t* offsets) {
  context_lanes_u8_avx2_impl(cs, prev, mag_prev, mag_cur, x, y, sums, silent, adaptive_inner,
                             offsets);
}
void reconstruct_lanes_u8_avx2(const ReconPlane<uint8_t>& p, uint32_t x, const int8_t* residuals,
                               const uint8_t* preds, const int16_t* sums, uint32_t negate,
                               uint32_t palette) {
  reconstruct_lanes_u8_avx2_impl(p, x, residuals, preds, sums, negate, palette);
}
void predict_lanes_u16_avx2(const PredictBlock<uint16_t>& b, const PredictRows<uint16_t>& r,
                            uint32_t x, uint32_t y, uint16_t* preds, int32_t* sums) {
  predict_lanes_u16_avx2_impl(b, r, x, y, preds, sums);
}
void context_lanes_u16_avx2(const ContextSetup& cs, const uint16_t* prev,
                            const uint16_t* mag_prev, const uint16_t* mag_cur, uint32_t x,
                            uint32_t y, const int32_t* sums, uint32_t silent,
                            uint32_t adaptive_inner, uint32_t* offsets) {
  context_lanes_u16_avx2_impl(cs, prev, mag_prev, mag_cur, x, y, sums, silent, adaptive_inner,
                              offsets);
}
void reconstruct_lanes_u16_avx2(const ReconPlane<uint16_t>& p, uint32_t x,
                                const int32_t* residuals, const uint16_t* preds,
                                const int32_t* sums, uint32_t negate, uint32_t palette) {
  reconstruct_lanes_u16_avx2_impl(p, x, residuals, preds, sums, negate, palette);
}
void decode_residuals8_avx2(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                            const uint32_t* offsets, uint32_t silent, int8_t* residuals) {
  decode_residuals8_avx2_impl(d, halves, tables, offsets, silent, residuals);
}
int decode_residuals16_avx2(RansDecoder* d, uint32_t halves, const uint32_t* tables,
                            const uint32_t* offsets, uint32_t silent, int32_t* residuals) {
  return decode_residuals16_avx2_impl(d, halves, tables, offsets, silent, residuals);
}

// The four steps of one plane's column, overloaded on the sample width so
// that the column drivers below are written once for both.
KV_FORCE_INLINE static inline void predict_stage(const ColumnJob<uint8_t>& job, uint32_t x,
                                                        uint32_t y, uint8_t* preds, int16_t* sums,
                                                        const PairWeights8* pairs) {
  predict_lanes_u8_avx2_impl(*job.block, job.rows, x, y, preds, sums, pairs);
}
// 16-bit weights are not interleaved in advance.
KV_FORCE_INLINE static inline void predict_stage(const ColumnJob<uint16_t>& job, uint32_t x,
                                                        uint32_t y, uint16_t* preds, int32_t* sums,
                                                        const PairWeights8*) {
  predict_lanes_u16_avx2_impl(*job.block, job.rows, x, y, preds, sums);
}
template <bool kPaired>
KV_FORCE_INLINE static inline void context_stage(const ColumnJob<uint8_t>& job, uint32_t x,
                                                        uint32_t y, const int16_t* sums,
                                                        uint32_t silent, uint32_t adaptive_inner,
                                                        uint32_t* offsets) {
  context_lanes_u8_avx2_impl<kPaired>(*job.contexts, job.rows.rows[1], job.mag_prev, job.mag_cur,
                                      x, y, sums, silent, adaptive_inner, offsets);
}
template <bool kPaired>
KV_FORCE_INLINE static inline void context_stage(const ColumnJob<uint16_t>& job, uint32_t x,
                                                        uint32_t y, const int32_t* sums,
                                                        uint32_t silent, uint32_t adaptive_inner,
                                                        uint32_t* offsets) {
  context_lanes_u16_avx2_impl<kPaired>(*job.contexts, job.rows.rows[1], job.mag_prev, job.mag_cur,
                                       x, y, sums, silent, adaptive_inner, offsets);
}
// 8-bit residuals cannot fail: every symbol has its residual. `regs` (may
// be null): the two halves of `halves` held in registers.
template <bool kRoom>
KV_FORCE_INLINE static inline int residual_stage(const ColumnJob<uint8_t>& job,
                                                        uint32_t halves,
                                                        const uint32_t* offsets, uint32_t silent,
                                                        int8_t* residuals, HalfRegs* regs) {
  if (regs != nullptr) {
    decode_residuals8_regs(regs, job.tables, offsets, silent, residuals);
    return kOk;
  }
  decode_residuals8_avx2_impl<kRoom>(job.rans, halves, job.tables, offsets, silent,
                                     residuals);
  return kOk;
}
// 16-bit steps always check their streams (and are never given registers).
template <bool kRoom>
KV_FORCE_INLINE static inline int residual_stage(const ColumnJob<uint16_t>& job,
                                                        uint32_t halves,
                                                        const uint32_t* offsets, uint32_t silent,
                                                        int32_t* residuals, HalfRegs*) {
  return decode_residuals16_avx2_impl(job.rans, halves, job.tables, offsets, silent,
                                      residuals);
}
template <bool kPaired>
KV_FORCE_INLINE static inline void reconstruct_stage(const ColumnJob<uint8_t>& job,
                                                            uint32_t x, const int8_t* residuals,
                                                            const uint8_t* preds,
                                                            const int16_t* sums, uint32_t negate,
                                                            uint32_t palette) {
  reconstruct_lanes_u8_avx2_impl<kPaired>(job.recon, x, residuals, preds, sums, negate, palette);
}
template <bool kPaired>
KV_FORCE_INLINE static inline void reconstruct_stage(const ColumnJob<uint16_t>& job,
                                                            uint32_t x, const int32_t* residuals,
                                                            const uint16_t* preds,
                                                            const int32_t* sums, uint32_t negate,
                                                            uint32_t palette) {
  reconstruct_lanes_u16_avx2_impl(job.recon, x, residuals, preds, sums, negate, palette);
}

// Must equal decode_column_scalar: the four steps above inlined into one, so
// that a column's intermediate lanes stay in registers. `pairs` (may be
// null): the block's interleaved weights of row y.
template <typename T, bool kRoom = false, bool kPaired = true>
KV_FORCE_INLINE static inline int decode_column_avx2(const ColumnJob<T>& job, uint32_t x,
                                                            uint32_t y, uint32_t halves,
                                                            uint32_t silent,
                                                            uint32_t adaptive_inner,
                                                            uint32_t negate, uint32_t palette,
                                                            const PairWeights8* pairs = nullptr,
                                                            HalfRegs* regs = nullptr) {
  alignas(32) T preds[16];
  alignas(32) typename LaneTypes<T>::Sum sums[16];
  alignas(32) uint32_t offsets[16];
  alignas(32) typename LaneTypes<T>::Residual residuals[16];
  predict_stage(job, x, y, preds, sums, pairs);
  context_stage<kPaired>(job, x, y, sums, silent, adaptive_inner, offsets);
  if (residual_stage<kRoom>(job, halves, offsets, silent, residuals, regs) != kOk)
    return kFail;
  reconstruct_stage<kPaired>(job, x, residuals, preds, sums, negate, palette);
  return kOk;
}

int decode_column_u8_avx2(const ColumnJob<uint8_t>& job, uint32_t x, uint32_t y,
                          uint32_t halves, uint32_t silent, uint32_t adaptive_inner,
                          uint32_t negate, uint32_t palette) {
  return decode_column_avx2<uint8_t>(job, x, y, halves, silent, adaptive_inner, negate,
                                     palette);
}
int decode_column_u16_avx2(const ColumnJob<uint16_t>& job, uint32_t x, uint32_t y,
                           uint32_t halves, uint32_t silent, uint32_t adaptive_inner,
                           uint32_t negate, uint32_t palette) {
  return decode_column_avx2<uint16_t>(job, x, y, halves, silent, adaptive_inner, negate,
                                      palette);
}

// Must equal decode_columns_scalar. Every stage runs for all planes before
// the next, so that the planes' table loads are in flight together; results
// are unchanged because a plane's prediction, table choice and rANS steps
// read nothing of another plane (its own state blocks and streams), and the
// reconstructions, which read earlier planes' residuals, keep plane order.
// `fixed` (may be null): per plane, the table offsets that context_stage
// would give at every column of a run (see fixed_offsets), or null.
// `pairs` (may be null): per plane, the block's interleaved weights of row y.
// `regs` (may be null): per plane, its state block's halves in registers.
// The plane count is a constant, so that the plane loops unroll and each
// plane's lanes stay in registers between the stages.
template <typename T, uint32_t kPlanes, bool kRoom = false, bool kPaired = true>
KV_FORCE_INLINE static inline int decode_columns_avx2(const ColumnJob<T>* jobs, uint32_t x,
                                                             uint32_t y,
                                                             const ColumnLanes<T>& lanes,
                                                             const uint32_t* const* fixed =
                                                                 nullptr,
                                                             const PairWeights8* pairs = nullptr,
                                                             HalfRegs (*regs)[2] = nullptr) {
  alignas(32) T preds[kPlanes][16];
  alignas(32) typename LaneTypes<T>::Sum sums[kPlanes][16];
  alignas(32) uint32_t offsets[kPlanes][16];
  alignas(32) typename LaneTypes<T>::Residual residuals[kPlanes][16];
  const uint32_t* off[kPlanes];
#pragma GCC unroll 4
  for (uint32_t c = 0; c < kPlanes; ++c)
    off[c] = fixed != nullptr && fixed[c] != nullptr ? fixed[c] : offsets[c];
  if (lanes.tables_first) {
    // The table choice reads no sum (E = 12): tables and steps of every
    // plane first, then prediction and reconstruction plane by plane.
    alignas(32) typename LaneTypes<T>::Sum unused[16] = {};
#pragma GCC unroll 4
    for (uint32_t c = 0; c < kPlanes; ++c)
      if (off[c] == offsets[c])
        context_stage<kPaired>(jobs[c], x, y, unused, lanes.silent[c], lanes.adaptive_inner[c],
                      offsets[c]);
#pragma GCC unroll 4
    for (uint32_t c = 0; c < kPlanes; ++c)
      if (residual_stage<kRoom>(jobs[c], lanes.halves[c], off[c], lanes.silent[c],
                                residuals[c], regs ? regs[c] : nullptr) != kOk)
        return kFail;
#pragma GCC unroll 4
    for (uint32_t c = 0; c < kPlanes; ++c) {
      predict_stage(jobs[c], x, y, preds[c], sums[c], pairs ? &pairs[c] : nullptr);
      reconstruct_stage<kPaired>(jobs[c], x, residuals[c], preds[c], sums[c], lanes.negate[c],
                        lanes.palette[c]);
    }
    return kOk;
  }
#pragma GCC unroll 4
  for (uint32_t c = 0; c < kPlanes; ++c) {
    predict_stage(jobs[c], x, y, preds[c], sums[c], pairs ? &pairs[c] : nullptr);
    if (off[c] == offsets[c])
      context_stage<kPaired>(jobs[c], x, y, sums[c], lanes.silent[c], lanes.adaptive_inner[c],
                    offsets[c]);
  }
#pragma GCC unroll 4
  for (uint32_t c = 0; c < kPlanes; ++c)
    if (residual_stage<kRoom>(jobs[c], lanes.halves[c], off[c], lanes.silent[c],
                              residuals[c], regs ? regs[c] : nullptr) != kOk)
      return kFail;
#pragma GCC unroll 4
  for (uint32_t c = 0; c < kPlanes; ++c)
    reconstruct_stage<kPaired>(jobs[c], x, residuals[c], preds[c], sums[c], lanes.negate[c],
                      lanes.palette[c]);
  return kOk;
}

// The column loops of decode_run_columns; regs as in decode_columns_avx2.
template <typename T, uint32_t kPlanes, bool kRoom, bool kPaired>
KV_FORCE_INLINE static inline int run_loops(const ColumnJob<T>* local, uint32_t x0,
                                                   uint32_t x1, uint32_t y,
                                                   const ColumnLanes<T>* lanes, bool side_by_side,
                                                   HalfRegs (*regs)[2]) {
  // The weight pairs of 8-bit linear lanes, interleaved once for the run.
  PairWeights8 pairs[sizeof(T) == 1 ? kPlanes : 1];
  if constexpr (sizeof(T) == 1)
    for (uint32_t c = 0; c < kPlanes; ++c)
      if (y > 0 && x1 > 1 && local[c].block->linear_lanes != 0)
        for (uint32_t odd = 0; odd < 2; ++odd)
          interleave_pair_weights(*local[c].block, weight_phase(odd, y), pairs[c].w[odd]);
  const PairWeights8* pw = sizeof(T) == 1 ? pairs : nullptr;
  if (side_by_side) {
    // Planes whose table choice is per lane (or all silent) take the same
    // offsets at every column of the run: context_lanes returns lane_offsets
    // for them whatever x, y and the sums.
    // Without such a plane the loop is the plain one.
    alignas(32) uint32_t offsets[2][kPlanes][16];
    const uint32_t* fixed[2][kPlanes];
    bool any = false;
    for (uint32_t odd = 0; odd < 2; ++odd)
      for (uint32_t c = 0; c < kPlanes; ++c) {
        const ContextSetup& cs = *local[c].contexts;
        const uint32_t silent = lanes[odd].silent[c];
        fixed[odd][c] = nullptr;
        if (cs.per_lane || (silent & 0xFFFF) == 0xFFFF) {
          lane_offsets(cs, silent, offsets[odd][c]);
          fixed[odd][c] = offsets[odd][c];
          any = true;
        }
      }
    if (any) {
      for (uint32_t x = x0; x < x1; ++x)
        if (decode_columns_avx2<T, kPlanes, kRoom, kPaired>(local, x, y, lanes[x & 1],
                                                            fixed[x & 1], pw,
                                                   regs) != kOk)
          return kFail;
      return kOk;
    }
    for (uint32_t x = x0; x < x1; ++x)
      if (decode_columns_avx2<T, kPlanes, kRoom, kPaired>(local, x, y, lanes[x & 1], nullptr, pw,
                                                          regs) !=
          kOk)
        return kFail;
    return kOk;
  }
  for (uint32_t x = x0; x < x1; ++x) {
    const ColumnLanes<T>& l = lanes[x & 1];
#pragma GCC unroll 4
    for (uint32_t c = 0; c < kPlanes; ++c)
      if (decode_column_avx2<T, kRoom, kPaired>(local[c], x, y, l.halves[c], l.silent[c],
                                       l.adaptive_inner[c], l.negate[c], l.palette[c],
                                       pw ? &pw[c] : nullptr, regs ? regs[c] : nullptr) != kOk)
        return kFail;
  }
  return kOk;
}

// Must equal decode_column_run_scalar. The jobs are copied into locals that
// no store of a sample can alias, so their fields stay in registers across
// the run, and the plane count is a constant of each loop. With kRoom every
// stream holds the 8 words a column may take from it for the whole run, and
// when each 8-bit plane keeps one state block of its own at both column
// parities (three and four planes), that block's lanes and read positions
// stay in registers for the run.
template <typename T, uint32_t kPlanes, bool kRoom, bool kPaired>
static int decode_run_columns(const ColumnJob<T>* local, uint32_t x0, uint32_t x1, uint32_t y,
                              const ColumnLanes<T>* lanes, bool side_by_side) {
  if constexpr (kRoom && sizeof(T) == 1) {
    // Half h of plane c steps on stream s, whose 8 lane states are at 8 s.
    bool own = true;
    uint32_t used = 0;
    for (uint32_t c = 0; c < kPlanes; ++c) {
      own = own && lanes[0].halves[c] == lanes[1].halves[c];
      for (uint32_t h = 0; h < 2; ++h) {
        const uint32_t bit = 1u << half_stream(lanes[0].halves[c], h);
        own = own && (used & bit) == 0;
        used |= bit;
      }
    }
    if (own) {
      RansDecoder& d = *local[0].rans;
      HalfRegs regs[kPlanes][2];
      for (uint32_t c = 0; c < kPlanes; ++c)
        for (uint32_t h = 0; h < 2; ++h) {
          const uint32_t st = half_stream(lanes[0].halves[c], h);
          regs[c][h] = {load256(d.state + 8 * st), d.streams[st].words, d.streams[st].pos};
        }
      const int r =
          run_loops<T, kPlanes, kRoom, kPaired>(local, x0, x1, y, lanes, side_by_side, regs);
      for (uint32_t c = 0; c < kPlanes; ++c)
        for (uint32_t h = 0; h < 2; ++h) {
          const uint32_t st = half_stream(lanes[0].halves[c], h);
          store256(d.state + 8 * st, regs[c][h].x);
          d.streams[st].pos = regs[c][h].pos;
        }
      return r;
    }
  }
  return run_loops<T, kPlanes, kRoom, kPaired>(local, x0, x1, y, lanes, side_by_side, nullptr);
}

// Whether every stream holds what the run's 8-bit steps may take: a stream
// serves one half of one block, and a column takes at most one word from it
// for each lane of the half that steps (silent lanes take none). Each step
// loads 8 words at the read position, so a stream that steps needs 8 words
// beyond what the run can take.
template <typename T>
static bool run_has_room(const RansDecoder& d, uint32_t x0, uint32_t x1,
                         const ColumnLanes<T>* lanes, uint32_t planes) {
  uint64_t take[kMaxRansStreams] = {};
  const uint32_t columns[2] = {(x1 - x0 + 1 - (x0 & 1)) / 2, (x1 - x0 + (x0 & 1)) / 2};
  for (uint32_t odd = 0; odd < 2; ++odd)
    for (uint32_t c = 0; c < planes; ++c) {
      const uint32_t steps = ~lanes[odd].silent[c];
      for (uint32_t h = 0; h < 2; ++h)
        take[half_stream(lanes[odd].halves[c], h)] +=
            static_cast<uint64_t>(columns[odd]) * __builtin_popcount((steps >> (8 * h)) & 0xFF);
    }
  for (uint32_t k = 0; k < 2 * d.blocks; ++k)
    if (take[k] != 0 && static_cast<uint64_t>(d.streams[k].pos) + take[k] + 8 > d.streams[k].length)
      return false;
  return true;
}

// A run on its loops with (kRoom) or without room checked in advance; 16-bit
// steps check their streams themselves.
template <typename T, uint32_t kPlanes, bool kPaired>
static int decode_run_loops(const ColumnJob<T>* local, uint32_t x0, uint32_t x1, uint32_t y,
                            const ColumnLanes<T>* lanes, bool side_by_side) {
  if constexpr (sizeof(T) == 1)
    if (run_has_room(*local[0].rans, x0, x1, lanes, kPlanes))
      return decode_run_columns<T, kPlanes, true, kPaired>(local, x0, x1, y, lanes, side_by_side);
  return decode_run_columns<T, kPlanes, false, kPaired>(local, x0, x1, y, lanes, side_by_side);
}

template <typename T, uint32_t kPlanes>
static int decode_run_avx2(const ColumnJob<T>* jobs, uint32_t x0, uint32_t x1, uint32_t y,
                           const ColumnLanes<T>* lanes, bool side_by_side) {
  ColumnJob<T> local[kPlanes];
  for (uint32_t c = 0; c < kPlanes; ++c) local[c] = jobs[c];
  // Runs of planes sharing their lanes have loops of their own, so that the
  // others keep theirs as they were. Shared lanes leave at most 3 row planes.
  if constexpr (kPlanes < 4) {
    bool paired = false;
    for (uint32_t c = 0; c < kPlanes; ++c)
      paired = paired || local[c].contexts->upper != nullptr || local[c].recon.correct == 3;
    if (paired) return decode_run_loops<T, kPlanes, true>(local, x0, x1, y, lanes, side_by_side);
  }
  return decode_run_loops<T, kPlanes, false>(local, x0, x1, y, lanes, side_by_side);
}

template <typename T>
static int decode_run_avx2(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x0, uint32_t x1,
                           uint32_t y, const ColumnLanes<T>* lanes, bool side_by_side) {
  switch (planes) {
    case 1: return decode_run_avx2<T, 1>(jobs, x0, x1, y, lanes, side_by_side);
    case 2: return decode_run_avx2<T, 2>(jobs, x0, x1, y, lanes, side_by_side);
    case 3: return decode_run_avx2<T, 3>(jobs, x0, x1, y, lanes, side_by_side);
    default: return decode_run_avx2<T, 4>(jobs, x0, x1, y, lanes, side_by_side);
  }
}

int decode_column_run_u8_avx2(const ColumnJob<uint8_t>* jobs, uint32_t planes, uint32_t x0,
                              uint32_t x1, uint32_t y, const ColumnLanes<uint8_t>* lanes,
                              bool side_by_side) {
  return decode_run_avx2<uint8_t>(jobs, planes, x0, x1, y, lanes, side_by_side);
}
int decode_column_run_u16_avx2(const ColumnJob<uint16_t>* jobs, uint32_t planes, uint32_t x0,
                               uint32_t x1, uint32_t y, const ColumnLanes<uint16_t>* lanes,
                               bool side_by_side) {
  return decode_run_avx2<uint16_t>(jobs, planes, x0, x1, y, lanes, side_by_side);
}

template <typename T>
static int decode_columns_by_count(const ColumnJob<T>* jobs, uint32_t planes, uint32_t x,
                                   uint32_t y, const ColumnLanes<T>& lanes) {
  switch (planes) {
    case 1: return decode_columns_avx2<T, 1>(jobs, x, y, lanes);
    case 2: return decode_columns_avx2<T, 2>(jobs, x, y, lanes);
    case 3: return decode_columns_avx2<T, 3>(jobs, x, y, lanes);
    default: return decode_columns_avx2<T, 4>(jobs, x, y, lanes);
  }
}

int decode_columns_u8_avx2(const ColumnJob<uint8_t>* jobs, uint32_t planes, uint32_t x,
                           uint32_t y, const ColumnLanes<uint8_t>& lanes) {
  return decode_columns_by_count<uint8_t>(jobs, planes, x, y, lanes);
}
int decode_columns_u16_avx2(const ColumnJob<uint16_t>* jobs, uint32_t planes, uint32_t x,
                            uint32_t y, const ColumnLanes<uint16_t>& lanes) {
  return decode_columns_by_count<uint16_t>(jobs, planes, x, y, lanes);
}

}  // namespace kivor
