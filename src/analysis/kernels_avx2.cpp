// AVX2 kernels of the tile analysis: each must equal its scalar twin in
// kernels.cpp bit for bit.
#include <immintrin.h>

#include "analysis/kernels.h"
#include "bitstream/predict.h"

namespace kivor {

static inline __m256i load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sum of the 32 bytes of v.
static inline uint64_t hsum_u8(__m256i v) {
  const __m256i s = _mm256_sad_epu8(v, _mm256_setzero_si256());
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(t, _mm_unpackhi_epi64(t, t))));
}

// Zigzag bit lengths of 32 signed-byte residuals, one per byte (0 .. 8):
// the larger of the low nibble's length and 4 + the high nibble's (0 for a
// zero nibble). The low lookup takes z unmasked: a byte shuffle reads the
// low nibble only, and gives 0 for z >= 128, whose high length 8 wins.
static inline __m256i zigzag_lengths(__m256i r) {
  const __m256i len_lo = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4));
  const __m256i len_hi = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i z = _mm256_xor_si256(_mm256_add_epi8(r, r), _mm256_cmpgt_epi8(_mm256_setzero_si256(), r));
  const __m256i l = _mm256_shuffle_epi8(len_lo, z);
  const __m256i h = _mm256_shuffle_epi8(len_hi, _mm256_and_si256(_mm256_srli_epi16(z, 4), nibble));
  return _mm256_max_epu8(l, h);
}

// Sum of the zigzag bit lengths of 32 signed-byte residuals.
static inline uint64_t zigzag_bits(__m256i r) { return hsum_u8(zigzag_lengths(r)); }

// MED of 32 bytes: c >= hi gives lo, c <= lo gives hi, else a + b - c (in
// range, so the byte wrap of (a - c) + b is exact).
static inline __m256i med8(__m256i w, __m256i n, __m256i nw) {
  const __m256i lo = _mm256_min_epu8(w, n), hi = _mm256_max_epu8(w, n);
  const __m256i ge_hi = _mm256_cmpeq_epi8(_mm256_max_epu8(nw, hi), nw);
  const __m256i le_lo = _mm256_cmpeq_epi8(_mm256_min_epu8(nw, lo), nw);
  __m256i med = _mm256_add_epi8(_mm256_sub_epi8(w, nw), n);
  med = _mm256_blendv_epi8(med, hi, le_lo);
  return _mm256_blendv_epi8(med, lo, ge_hi);
}

// Must equal fixed_costs32_u8_scalar. All 32 pixels at once in bytes:
// residuals wrap like signed bytes, and every prediction stays in 0..255.
void fixed_costs32_u8_avx2(const uint8_t* row, const uint8_t* up, uint8_t c6, FixedCosts32* acc) {
  const __m256i v = load32(row);
  const __m256i w = load32(row - 1);
  const __m256i n = load32(up);
  const __m256i nw = load32(up - 1);
  const __m256i ne = load32(up + 1);
  const __m256i med = med8(w, n, nw);
  // floor((W + N) / 2): the rounded-up mean minus the odd bit.
  const __m256i mean = _mm256_sub_epi8(
      _mm256_avg_epu8(w, n), _mm256_and_si256(_mm256_xor_si256(w, n), _mm256_set1_epi8(1)));
  const __m256i preds[5] = {med, w, n, mean, ne};

  for (int m = 0; m < 5; ++m) {
    const __m256i r = _mm256_sub_epi8(v, preds[m]);
    acc->bits[m] += zigzag_bits(r);
    acc->l1[m] += hsum_u8(_mm256_abs_epi8(r));  // |-128| reads as the byte 128
  }
  acc->bits6 += zigzag_bits(_mm256_sub_epi8(v, _mm256_set1_epi8(static_cast<char>(c6))));
  acc->sum += hsum_u8(v);
}


// Sum of the four 64-bit lanes of v.
static inline uint64_t hsum_u64(__m256i s) {
  const __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(t, _mm_unpackhi_epi64(t, t))));
}

// Must equal fixed_costs_rows32_u8_scalar: fixed_costs32_u8_avx2 row by
// row, with the sums kept in vectors: bit lengths as bytes (at most 8 a row,
// so 31 rows fit before they are widened), magnitudes and samples as the
// 64-bit lanes of SAD.
// With kFromAbove, column 0 takes N for W and NE: every mode then predicts N
// (MED of N, N and NW is N).
template <bool kFromAbove>
static void fixed_costs_rows32(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                               uint32_t every, uint8_t c6, FixedCosts32* acc) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i edge = _mm256_setr_epi32(0xFF, 0, 0, 0, 0, 0, 0, 0);
  const __m256i flat = _mm256_set1_epi8(static_cast<char>(c6));
  __m256i bits[6], l1[5], sum = zero;
  __m256i wide_bits[6];
  for (int m = 0; m < 6; ++m) bits[m] = wide_bits[m] = zero;
  for (int m = 0; m < 5; ++m) l1[m] = zero;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* p = row + static_cast<ptrdiff_t>(r * every) * stride;
    const uint8_t* up = p - stride;
    const __m256i v = load32(p), n = load32(up);
    __m256i w = load32(p - 1), ne = load32(up + 1);
    if constexpr (kFromAbove) {
      w = _mm256_blendv_epi8(w, n, edge);
      ne = _mm256_blendv_epi8(ne, n, edge);
    }
    const __m256i mean = _mm256_sub_epi8(
        _mm256_avg_epu8(w, n), _mm256_and_si256(_mm256_xor_si256(w, n), _mm256_set1_epi8(1)));
    const __m256i preds[5] = {med8(w, n, load32(up - 1)), w, n, mean, ne};
    for (int m = 0; m < 5; ++m) {
      const __m256i d = _mm256_sub_epi8(v, preds[m]);
      bits[m] = _mm256_add_epi8(bits[m], zigzag_lengths(d));
      l1[m] = _mm256_add_epi64(l1[m], _mm256_sad_epu8(_mm256_abs_epi8(d), zero));
    }
    bits[5] = _mm256_add_epi8(bits[5], zigzag_lengths(_mm256_sub_epi8(v, flat)));
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(v, zero));
    if (r % 31 == 30 || r + 1 == rows)
      for (int m = 0; m < 6; ++m) {
        wide_bits[m] = _mm256_add_epi64(wide_bits[m], _mm256_sad_epu8(bits[m], zero));
        bits[m] = zero;
      }
  }
  for (int m = 0; m < 5; ++m) {
    acc->bits[m] += hsum_u64(wide_bits[m]);
    acc->l1[m] += hsum_u64(l1[m]);
  }
  acc->bits6 += hsum_u64(wide_bits[5]);
  acc->sum += hsum_u64(sum);
}

void fixed_costs_rows32_u8_avx2(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                uint32_t every, uint8_t c6, bool from_above, FixedCosts32* acc) {
  if (from_above) fixed_costs_rows32<true>(row, stride, rows, every, c6, acc);
  else fixed_costs_rows32<false>(row, stride, rows, every, c6, acc);
}

// Must equal med_flat_bits32_u8_scalar: the lengths as bytes as in
// fixed_costs_rows32_u8_avx2, widened every 31 rows.
template <bool kFromAbove>
static void med_flat_bits32(const uint8_t* row, ptrdiff_t stride, uint32_t rows, uint32_t every,
                            uint8_t c6, uint64_t bits[2]) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i edge = _mm256_setr_epi32(0xFF, 0, 0, 0, 0, 0, 0, 0);
  const __m256i flat = _mm256_set1_epi8(static_cast<char>(c6));
  __m256i med_len = zero, flat_len = zero, med_sum = zero, flat_sum = zero;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* p = row + static_cast<ptrdiff_t>(r * every) * stride;
    const uint8_t* up = p - stride;
    const __m256i v = load32(p);
    const __m256i n = load32(up);
    __m256i w = load32(p - 1);
    if constexpr (kFromAbove) w = _mm256_blendv_epi8(w, n, edge);
    med_len = _mm256_add_epi8(med_len, zigzag_lengths(_mm256_sub_epi8(v, med8(w, n, load32(up - 1)))));
    flat_len = _mm256_add_epi8(flat_len, zigzag_lengths(_mm256_sub_epi8(v, flat)));
    if (r % 31 == 30 || r + 1 == rows) {
      med_sum = _mm256_add_epi64(med_sum, _mm256_sad_epu8(med_len, zero));
      flat_sum = _mm256_add_epi64(flat_sum, _mm256_sad_epu8(flat_len, zero));
      med_len = flat_len = zero;
    }
  }
  bits[0] += hsum_u64(med_sum);
  bits[1] += hsum_u64(flat_sum);
}

void med_flat_bits32_u8_avx2(const uint8_t* row, ptrdiff_t stride, uint32_t rows, uint32_t every,
                             uint8_t c6, bool from_above, uint64_t bits[2]) {
  if (from_above) med_flat_bits32<true>(row, stride, rows, every, c6, bits);
  else med_flat_bits32<false>(row, stride, rows, every, c6, bits);
}

// Must equal ls_accumulate_scalar. Four products per step: d[i] broadcast
// against d[k .. k+3] sign-extended to 64-bit lanes; the zeros after d[n-1]
// make the last step's extra lanes add nothing.
void ls_accumulate_avx2(const int32_t* d, uint32_t n, uint32_t stride, int64_t* m) {
  for (uint32_t i = 0; i < n; ++i) {
    const __m256i di = _mm256_set1_epi64x(d[i]);
    int64_t* row = m + static_cast<uint64_t>(i) * stride;
    for (uint32_t k = i; k < n; k += 4) {
      const __m256i dk =
          _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k)));
      __m256i* dst = reinterpret_cast<__m256i*>(row + k);
      _mm256_storeu_si256(dst, _mm256_add_epi64(_mm256_loadu_si256(dst), _mm256_mul_epi32(di, dk)));
    }
  }
}

// Must equal residual_costs32_u8_scalar.
void residual_costs32_u8_avx2(const uint8_t* v, const uint8_t* p, uint64_t* bits, uint64_t* l1) {
  const __m256i r = _mm256_sub_epi8(load32(v), load32(p));
  *bits += zigzag_bits(r);
  *l1 += hsum_u8(_mm256_abs_epi8(r));
}

// Must equal symbols128_u8_scalar (kAdj: adj given, kMag: mag given). 32
// columns per step: two loads of 16 int16 packed to bytes (packs works per
// 128-bit half, so the 64-bit quarters are put back in column order), then
// byte arithmetic.
template <bool kAdj, bool kMag>
static void symbols128(const int16_t* res, const uint8_t* adj, uint8_t* sym, uint8_t* mag,
                       uint32_t any[4], int32_t* max_symbol) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  __m256i top = zero;
  for (uint32_t q = 0; q < 4; ++q) {
    const uint32_t x = 32 * q;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + x));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + x + 16));
    __m256i r = _mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), 0xD8);
    if constexpr (kAdj) {
      const __m256i neg = _mm256_cmpeq_epi8(_mm256_and_si256(load32(adj + x), one), one);
      r = _mm256_blendv_epi8(r, _mm256_sub_epi8(zero, r), neg);
    }
    const __m256i z = _mm256_xor_si256(_mm256_add_epi8(r, r), _mm256_cmpgt_epi8(zero, r));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sym + x), z);
    if constexpr (kMag)  // |-128| is the byte 128
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(mag + x), _mm256_abs_epi8(r));
    any[q] |= _mm256_testz_si256(z, z) ? 0u : 1u;
    top = _mm256_max_epu8(top, z);
  }
  __m128i t = _mm_max_epu8(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
  t = _mm_max_epu8(t, _mm_srli_si128(t, 8));
  t = _mm_max_epu8(t, _mm_srli_si128(t, 4));
  t = _mm_max_epu8(t, _mm_srli_si128(t, 2));
  t = _mm_max_epu8(t, _mm_srli_si128(t, 1));
  const int32_t m = _mm_cvtsi128_si32(t) & 0xFF;
  if (m > *max_symbol) *max_symbol = m;
}

void symbols128_u8_avx2(const int16_t* res, const uint8_t* adj, uint8_t* sym, uint8_t* mag,
                        uint32_t any[4], int32_t* max_symbol) {
  if (adj != nullptr) {
    if (mag != nullptr) symbols128<true, true>(res, adj, sym, mag, any, max_symbol);
    else symbols128<true, false>(res, adj, sym, mag, any, max_symbol);
  } else {
    if (mag != nullptr) symbols128<false, true>(res, adj, sym, mag, any, max_symbol);
    else symbols128<false, false>(res, adj, sym, mag, any, max_symbol);
  }
}

}  // namespace kivor

namespace kivor {

static inline void store_widened(int16_t* out, __m256i r) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_cvtepi8_epi16(_mm256_castsi256_si128(r)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                      _mm256_cvtepi8_epi16(_mm256_extracti128_si256(r, 1)));
}

// The residuals of fixed_residuals_rows32_u8_avx2 under one mode: the
// predictions of fixed_costs32_u8_avx2.
template <uint32_t kMode>
static void fixed_residual_rows(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                uint8_t constant, int16_t* out, ptrdiff_t out_stride) {
  const __m256i k = _mm256_set1_epi8(static_cast<char>(constant));
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* v = row + static_cast<ptrdiff_t>(r) * stride;
    const uint8_t* up = v - stride;
    __m256i p;
    if constexpr (kMode == 0) {
      p = med8(load32(v - 1), load32(up), load32(up - 1));
    } else if constexpr (kMode == 1) {
      p = load32(v - 1);
    } else if constexpr (kMode == 2) {
      p = load32(up);
    } else if constexpr (kMode == 3) {
      const __m256i w = load32(v - 1), n = load32(up);
      p = _mm256_sub_epi8(_mm256_avg_epu8(w, n),
                          _mm256_and_si256(_mm256_xor_si256(w, n), _mm256_set1_epi8(1)));
    } else if constexpr (kMode == 4) {
      p = load32(up + 1);
    } else {
      p = k;
    }
    store_widened(out + static_cast<ptrdiff_t>(r) * out_stride, _mm256_sub_epi8(load32(v), p));
  }
}

// Must equal fixed_residuals_rows32_u8_scalar: the mode chosen once per call.
void fixed_residuals_rows32_u8_avx2(const uint8_t* row, ptrdiff_t stride, uint32_t rows,
                                    uint32_t mode, uint8_t constant, int16_t* out,
                                    ptrdiff_t out_stride) {
  switch (mode) {
    case 0: return fixed_residual_rows<0>(row, stride, rows, constant, out, out_stride);
    case 1: return fixed_residual_rows<1>(row, stride, rows, constant, out, out_stride);
    case 2: return fixed_residual_rows<2>(row, stride, rows, constant, out, out_stride);
    case 3: return fixed_residual_rows<3>(row, stride, rows, constant, out, out_stride);
    case 4: return fixed_residual_rows<4>(row, stride, rows, constant, out, out_stride);
    default: return fixed_residual_rows<6>(row, stride, rows, constant, out, out_stride);
  }
}

static inline __m256i interleave16(const uint8_t* a, const uint8_t* b) {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  return _mm256_set_m128i(_mm_unpackhi_epi8(va, vb), _mm_unpacklo_epi8(va, vb));
}

// Must equal adaptive_row_u8_scalar. 16 columns per step, column x0 + l in
// 16-bit lane l; a pair (i, k) is its two samples interleaved as bytes
// against the weights (even i, even k, odd i, odd k) repeated, so maddubs
// forms each lane's saturated pair sum exactly as linear_sum_u8 does.
// The steps of adaptive_row_u8_avx2 over kPairs tap pairs (0: w.pairs),
// so that the pairs' pointers and weights stay in registers.
template <uint32_t kPairs>
static void adaptive_row(const uint8_t* const src[8], const AdaptiveWeightsU8& w, uint8_t* pred,
                         int16_t* sums) {
  const uint32_t np = kPairs != 0 ? kPairs : w.pairs;
  const uint8_t* ta[14];
  const uint8_t* tb[14];
  __m256i wt[14];
  for (uint32_t i = 0; i < np; ++i) {
    ta[i] = src[w.row_a[i]] + w.dx_a[i];
    tb[i] = src[w.row_b[i]] + w.dx_b[i];
    wt[i] = _mm256_set1_epi32(static_cast<int32_t>(w.packed[i]));
  }
  // 32 columns per step: unpacklo/hi interleave within 128-bit halves, so
  // `lo` holds columns 0-7 | 16-23 and `hi` 8-15 | 24-31 (every group
  // starts at an even column, so the weight pattern holds for both).
  const __m256i start = _mm256_set1_epi16(kAdaptiveStart8);
  for (uint32_t x = 0; x < 128; x += 32) {
    __m256i lo = start, hi = start;
    for (uint32_t i = 0; i < np; ++i) {
      const __m256i a = load32(ta[i] + x), b = load32(tb[i] + x);
      lo = _mm256_adds_epi16(lo, _mm256_maddubs_epi16(_mm256_unpacklo_epi8(a, b), wt[i]));
      hi = _mm256_adds_epi16(hi, _mm256_maddubs_epi16(_mm256_unpackhi_epi8(a, b), wt[i]));
    }
    if (sums != nullptr) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x),
                          _mm256_permute2x128_si256(lo, hi, 0x20));  // columns 0-15
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x + 16),
                          _mm256_permute2x128_si256(lo, hi, 0x31));  // columns 16-31
    }
    // packus per 128-bit half puts lo's 8 columns before hi's: 0-15 | 16-31.
    const __m256i p = _mm256_packus_epi16(_mm256_srai_epi16(lo, 6), _mm256_srai_epi16(hi, 6));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pred + x), p);
  }
}

void adaptive_row_u8_avx2(const uint8_t* const* rows, const uint8_t* const* inter,
                          const AdaptiveWeightsU8& w, uint8_t* pred, int16_t* sums) {
  const uint8_t* const src[8] = {rows[0],  rows[1],  rows[2],  rows[3],
                                 inter[0], inter[1], inter[2], inter[3]};
  switch (w.pairs) {
    case 2: return adaptive_row<2>(src, w, pred, sums);
    case 4: return adaptive_row<4>(src, w, pred, sums);
    case 6: return adaptive_row<6>(src, w, pred, sums);
    case 8: return adaptive_row<8>(src, w, pred, sums);
    default: return adaptive_row<0>(src, w, pred, sums);
  }
}

// |a - b| of bytes.
static inline __m256i abs_diff8(__m256i a, __m256i b) {
  return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a));
}

// The activity of 32 columns capped at 255, in bytes: every term is
// non-negative, so saturating sums in any order give min(sum, 255);
// (eNW + eNE) / 2 of magnitudes of at most 128 is exact as the rounded-up
// mean minus the odd bit.
static inline __m256i activity32(const uint8_t* prow, const uint8_t* mp, const uint8_t* mc) {
  const __m256i n = load32(prow), nw = load32(prow - 1), ne = load32(prow + 1);
  const __m256i en = load32(mp), enw = load32(mp - 1), ene = load32(mp + 1);
  const __m256i ew = load32(mc - 1);
  const __m256i half = _mm256_sub_epi8(_mm256_avg_epu8(enw, ene),
                                       _mm256_and_si256(_mm256_xor_si256(enw, ene), _mm256_set1_epi8(1)));
  __m256i s = _mm256_adds_epu8(en, abs_diff8(n, nw));
  s = _mm256_adds_epu8(s, abs_diff8(n, ne));
  s = _mm256_adds_epu8(s, _mm256_adds_epu8(ew, ew));
  return _mm256_adds_epu8(s, half);
}

// Activity classes of 32 activities a = 0..255 (bytes) from two byte
// shuffles: a < 16 by a itself, 16 <= a < 128 by a >> 3 (all 48 and above
// are class 11), after a is capped at 127.
static inline __m256i activity_classes(__m256i a) {
  const __m256i lo_tab =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7));
  const __m256i mid_tab = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 0, 8, 9, 10, 10, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11));
  const __m256i fifteen = _mm256_set1_epi8(15);
  a = _mm256_min_epu8(a, _mm256_set1_epi8(127));
  const __m256i lo = _mm256_shuffle_epi8(lo_tab, _mm256_and_si256(a, fifteen));
  const __m256i mid = _mm256_shuffle_epi8(mid_tab, _mm256_and_si256(_mm256_srli_epi16(a, 3), fifteen));
  return _mm256_blendv_epi8(lo, mid, _mm256_cmpgt_epi8(a, fifteen));
}

// Must equal contexts128_u8_scalar.
void contexts128_u8_avx2(const uint8_t* prow, const uint8_t* mp, const uint8_t* mc,
                         const uint8_t* adj, uint32_t context_count, uint8_t* ctx) {
  for (uint32_t x = 0; x < 128; x += 32) {
    __m256i q = activity_classes(activity32(prow + x, mp + x, mc + x));
    if (context_count == 36) {
      const __m256i s = _mm256_and_si256(_mm256_srli_epi16(load32(adj + x), 1), _mm256_set1_epi8(0x7F));
      q = _mm256_add_epi8(_mm256_add_epi8(q, _mm256_add_epi8(q, q)), s);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ctx + x), q);
  }
}

}  // namespace kivor

namespace kivor {

// Must equal ls_accumulate_batch_scalar. Samples go in pairs (s, s + 1):
// pair[k] holds (d_s[k], d_s+1[k]) as two int16 in one 32-bit lane, so one
// madd forms d_s[i] d_s[k] + d_s+1[i] d_s+1[k] for 8 k at once. The batch's
// sums stay in 32-bit lanes (at most 8 products of at most 16320^2) and are
// widened into m once per row. kChunks = ceil(n / 8) is known at compile
// time, and a short batch is padded with zero samples (their products add
// nothing), so that the four pairs and the row sums stay in registers.
template <uint32_t kChunks>
static void ls_accumulate_batch(const int16_t* d, uint32_t count, uint32_t n, uint32_t stride,
                                int64_t* m) {
  constexpr uint32_t kPairs = kLsBatch / 2;
  const __m256i zero = _mm256_setzero_si256();
  alignas(32) int32_t pair_at[kPairs][8 * kChunks];
  __m256i pk[kPairs][kChunks];
  for (uint32_t p = 0; p < kPairs; ++p) {
    const uint32_t s = 2 * p;
    for (uint32_t c = 0; c < kChunks; ++c) {
      const __m128i a = s < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                        d + s * kLsBatchStride + 8 * c))
                                  : _mm256_castsi256_si128(zero);
      const __m128i b = s + 1 < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                            d + (s + 1) * kLsBatchStride + 8 * c))
                                      : _mm256_castsi256_si128(zero);
      pk[p][c] = _mm256_set_m128i(_mm_unpackhi_epi16(a, b), _mm_unpacklo_epi16(a, b));
      _mm256_store_si256(reinterpret_cast<__m256i*>(&pair_at[p][8 * c]), pk[p][c]);
    }
  }
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const uint32_t rows = n < 8 * kChunks ? n : 8 * kChunks;  // n is at most that
  for (uint32_t i = 0; i < rows; ++i) {
    // Row i's sums over the batch: chunk c holds k = 8c .. 8c + 7; chunks
    // left of the diagonal's are not formed.
    __m256i acc[kChunks];
    const uint32_t c0 = i / 8;
    for (uint32_t c = 0; c < kChunks; ++c) acc[c] = zero;
#pragma GCC unroll 4
    for (uint32_t p = 0; p < kPairs; ++p) {
      const __m256i pi = _mm256_set1_epi32(pair_at[p][i]);
      for (uint32_t c = 0; c < kChunks; ++c)
        if (c >= c0) acc[c] = _mm256_add_epi32(acc[c], _mm256_madd_epi16(pi, pk[p][c]));
    }
    int64_t* row = m + static_cast<uint64_t>(i) * stride;
    for (uint32_t c = 0; c < kChunks; ++c) {
      if (c < c0) continue;
      __m256i a = acc[c];
      // Entries left of the diagonal gain nothing.
      if (c == c0)
        a = _mm256_andnot_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(i % 8)), lane), a);
      __m256i* lo = reinterpret_cast<__m256i*>(row + 8 * c);
      __m256i* hi = reinterpret_cast<__m256i*>(row + 8 * c + 4);
      _mm256_storeu_si256(lo, _mm256_add_epi64(_mm256_loadu_si256(lo),
                                               _mm256_cvtepi32_epi64(_mm256_castsi256_si128(a))));
      _mm256_storeu_si256(hi, _mm256_add_epi64(_mm256_loadu_si256(hi),
                                               _mm256_cvtepi32_epi64(_mm256_extracti128_si256(a, 1))));
    }
  }
}

void ls_accumulate_batch_avx2(const int16_t* d, uint32_t count, uint32_t n, uint32_t stride,
                              int64_t* m) {
  switch ((n + 7) / 8) {
    case 0: return;
    case 1: return ls_accumulate_batch<1>(d, count, n, stride, m);
    case 2: return ls_accumulate_batch<2>(d, count, n, stride, m);
    default: return ls_accumulate_batch<3>(d, count, n, stride, m);
  }
}

}  // namespace kivor

namespace kivor {

static inline __m256i load16x16(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sum of the eight 32-bit lanes of v.
static inline int64_t hsum_i32(__m256i v) {
  const __m256i w = _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(v)),
                                     _mm256_cvtepi32_epi64(_mm256_extracti128_si256(v, 1)));
  __m128i t = _mm_add_epi64(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
  t = _mm_add_epi64(t, _mm_unpackhi_epi64(t, t));
  return _mm_cvtsi128_si64(t);
}

// Must equal inter_sums64_u8_scalar: madd forms pairs of products of
// values of at most 128, so 64 samples stay far inside 32-bit lanes.
void inter_sums64_u8_avx2(const int16_t* r0, const int16_t* r1, const int16_t* r2, int64_t s[5]) {
  __m256i acc[5] = {};
  for (int x = 0; x < 64; x += 16) {
    const __m256i a = load16x16(r0 + x), b = load16x16(r1 + x), c = load16x16(r2 + x);
    acc[0] = _mm256_add_epi32(acc[0], _mm256_madd_epi16(a, a));
    acc[1] = _mm256_add_epi32(acc[1], _mm256_madd_epi16(a, b));
    acc[2] = _mm256_add_epi32(acc[2], _mm256_madd_epi16(b, b));
    acc[3] = _mm256_add_epi32(acc[3], _mm256_madd_epi16(a, c));
    acc[4] = _mm256_add_epi32(acc[4], _mm256_madd_epi16(b, c));
  }
  for (int k = 0; k < 5; ++k) s[k] += hsum_i32(acc[k]);
}

// The low bytes of 32 int16 lanes (a then b) in column order: the signed
// byte each value wraps to.
static inline __m256i low_bytes(__m256i a, __m256i b) {
  const __m256i m = _mm256_set1_epi16(0xFF);
  return _mm256_permute4x64_epi64(
      _mm256_packus_epi16(_mm256_and_si256(a, m), _mm256_and_si256(b, m)), 0xD8);
}

// (c * a + 4) >> 3 and (c0 * a + c1 * b + 4) >> 3 in 16-bit lanes: at most
// 2 * 16 * 128 + 4 in magnitude.
static inline __m256i shift_pred1(__m256i c, __m256i a) {
  return _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(c, a), _mm256_set1_epi16(4)), 3);
}
static inline __m256i shift_pred2(__m256i c0, __m256i a, __m256i c1, __m256i b) {
  const __m256i s = _mm256_add_epi16(_mm256_mullo_epi16(c0, a), _mm256_mullo_epi16(c1, b));
  return _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(4)), 3);
}

// Must equal zigzag_bits32_i16_scalar.
uint64_t zigzag_bits32_i16_avx2(const int16_t* r) {
  return zigzag_bits(low_bytes(load16x16(r), load16x16(r + 16)));
}

// Must equal inter_costs64_u8_scalar. 32 columns per step as bytes.
void inter_costs64_u8_avx2(const int16_t* r0, const int16_t* r1, const int16_t* r2, int32_t c10,
                           int32_t c20, int32_t c21, int64_t b[4]) {
  const __m256i k10 = _mm256_set1_epi16(static_cast<int16_t>(c10));
  const __m256i k20 = _mm256_set1_epi16(static_cast<int16_t>(c20));
  const __m256i k21 = _mm256_set1_epi16(static_cast<int16_t>(c21));
  for (int x = 0; x < 64; x += 32) {
    const __m256i a0 = load16x16(r0 + x), a1 = load16x16(r0 + x + 16);
    const __m256i b0 = load16x16(r1 + x), b1 = load16x16(r1 + x + 16);
    const __m256i c0 = load16x16(r2 + x), c1 = load16x16(r2 + x + 16);
    b[0] += zigzag_bits(low_bytes(b0, b1));
    b[1] += zigzag_bits(low_bytes(_mm256_sub_epi16(b0, shift_pred1(k10, a0)),
                                  _mm256_sub_epi16(b1, shift_pred1(k10, a1))));
    b[2] += zigzag_bits(low_bytes(c0, c1));
    b[3] += zigzag_bits(low_bytes(_mm256_sub_epi16(c0, shift_pred2(k20, a0, k21, b0)),
                                  _mm256_sub_epi16(c1, shift_pred2(k20, a1, k21, b1))));
  }
}

// Must equal inter_correct64_u8_scalar: results wrapped to signed bytes by
// shifting them through the top of the 16-bit lane.
void inter_correct64_u8_avx2(const int16_t* r0, int16_t* r1, int16_t* r2, int32_t c10, int32_t c20,
                             int32_t c21) {
  const __m256i k10 = _mm256_set1_epi16(static_cast<int16_t>(c10));
  const __m256i k20 = _mm256_set1_epi16(static_cast<int16_t>(c20));
  const __m256i k21 = _mm256_set1_epi16(static_cast<int16_t>(c21));
  auto wrap = [](__m256i v) { return _mm256_srai_epi16(_mm256_slli_epi16(v, 8), 8); };
  for (int x = 0; x < 64; x += 16) {
    const __m256i a = load16x16(r0 + x), b = load16x16(r1 + x), c = load16x16(r2 + x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r1 + x),
                        wrap(_mm256_sub_epi16(b, shift_pred1(k10, a))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r2 + x),
                        wrap(_mm256_sub_epi16(c, shift_pred2(k20, a, k21, b))));
  }
}

}  // namespace kivor

namespace kivor {

static inline __m128i load16b(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Channels of 16 RGB pixels (48 bytes): each plane gathers its bytes from
// the three loads with one shuffle per load (-1 lanes give 0).
static inline void split_rgb16(const uint8_t* s, __m128i* r, __m128i* g, __m128i* b) {
  const __m128i a0 = load16b(s), a1 = load16b(s + 16), a2 = load16b(s + 32);
  const __m128i r0 = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i r1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i r2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i g0 = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i g1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i g2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  const __m128i b0 = _mm_setr_epi8(2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i b1 = _mm_setr_epi8(-1, -1, -1, -1, -1, 1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1);
  const __m128i b2 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15);
  *r = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, r0), _mm_shuffle_epi8(a1, r1)),
                    _mm_shuffle_epi8(a2, r2));
  *g = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, g0), _mm_shuffle_epi8(a1, g1)),
                    _mm_shuffle_epi8(a2, g2));
  *b = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, b0), _mm_shuffle_epi8(a1, b1)),
                    _mm_shuffle_epi8(a2, b2));
}

// Channels of 16 RGBA pixels (64 bytes): each load grouped by channel
// (RRRR GGGG BBBB AAAA of its 4 pixels), then a 4 x 4 transpose of 32-bit
// groups.
static inline void split_rgba16(const uint8_t* s, __m128i* r, __m128i* g, __m128i* b, __m128i* a) {
  const __m128i by_channel = _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m128i x0 = _mm_shuffle_epi8(load16b(s), by_channel);
  const __m128i x1 = _mm_shuffle_epi8(load16b(s + 16), by_channel);
  const __m128i x2 = _mm_shuffle_epi8(load16b(s + 32), by_channel);
  const __m128i x3 = _mm_shuffle_epi8(load16b(s + 48), by_channel);
  const __m128i t0 = _mm_unpacklo_epi32(x0, x1);  // R0 R1 G0 G1
  const __m128i t1 = _mm_unpacklo_epi32(x2, x3);  // R2 R3 G2 G3
  const __m128i t2 = _mm_unpackhi_epi32(x0, x1);  // B0 B1 A0 A1
  const __m128i t3 = _mm_unpackhi_epi32(x2, x3);  // B2 B3 A2 A3
  *r = _mm_unpacklo_epi64(t0, t1);
  *g = _mm_unpackhi_epi64(t0, t1);
  *b = _mm_unpacklo_epi64(t2, t3);
  *a = _mm_unpackhi_epi64(t2, t3);
}

static inline __m128i dif8(__m128i a, __m128i c) {
  return _mm_xor_si128(_mm_sub_epi8(a, c), _mm_set1_epi8(static_cast<char>(0x80)));
}
static inline __m128i avg_floor8(__m128i a, __m128i c) {
  return _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
}

// The planes of forward transform t (0..9) from R, G, B, for any lane
// width: dif(a, c) and avg(a, c) as the transform defines them, y(R, G, B)
// transform 1's first plane.
template <typename V, typename Dif, typename Avg, typename Y>
static inline void transform_planes(uint32_t t, V R, V G, V B, Dif dif, Avg avg, Y y, V* o0,
                                    V* o1, V* o2) {
  switch (t) {
    case 0: *o0 = G, *o1 = dif(R, G), *o2 = dif(B, G); break;
    case 1: *o0 = y(R, G, B), *o1 = dif(R, G), *o2 = dif(G, B); break;
    case 2: *o0 = R, *o1 = B, *o2 = dif(R, G); break;
    case 3: *o0 = G, *o1 = R, *o2 = B; break;
    case 4: *o0 = R, *o1 = dif(R, G), *o2 = dif(B, avg(R, G)); break;
    case 5: *o0 = G, *o1 = B, *o2 = dif(R, avg(G, B)); break;
    case 6: *o0 = R, *o1 = G, *o2 = dif(G, B); break;
    case 7: *o0 = R, *o1 = B, *o2 = dif(G, B); break;
    case 8: *o0 = G, *o1 = B, *o2 = dif(R, G); break;
    default: *o0 = G, *o1 = dif(R, G), *o2 = dif(R, B); break;
  }
}

// Must equal assemble_row128_u8_scalar: the forward transforms in bytes,
// 16 pixels per step. dif(a, c) = (a - c) ^ 0x80; transform 1's quarter
// sum is formed in 16-bit lanes (it always fits a signed byte).
void assemble_row128_u8_avx2(const uint8_t* src, uint32_t channels, uint32_t transform,
                             uint8_t* p0, uint8_t* p1, uint8_t* p2, uint8_t* p3) {
  for (uint32_t x = 0; x < 128; x += 16) {
    __m128i R, G, B, A;
    if (channels == 4) {
      split_rgba16(src + 4 * x, &R, &G, &B, &A);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p3 + x), A);
    } else {
      split_rgb16(src + 3 * x, &R, &G, &B);
    }
    __m128i o0, o1, o2;
    // Transform 1's quarter sum in 16-bit lanes (it always fits a signed byte).
    auto y = [](__m128i r, __m128i g, __m128i b) {
      const __m128i d0 = _mm_sub_epi8(r, g), d1 = _mm_sub_epi8(b, g);
      const __m128i lo = _mm_srai_epi16(_mm_add_epi16(_mm_cvtepi8_epi16(d0), _mm_cvtepi8_epi16(d1)), 2);
      const __m128i hi = _mm_srai_epi16(_mm_add_epi16(_mm_cvtepi8_epi16(_mm_srli_si128(d0, 8)),
                                                      _mm_cvtepi8_epi16(_mm_srli_si128(d1, 8))),
                                        2);
      return _mm_add_epi8(g, _mm_packs_epi16(lo, hi));
    };
    transform_planes(transform, R, G, B, dif8, avg_floor8, y, &o0, &o1, &o2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p0 + x), o0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p1 + x), o1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p2 + x), o2);
  }
}

}  // namespace kivor

namespace kivor {

static inline __m256i load_u16x8(const uint16_t* p) {
  return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The 16-bit activity of 8 columns in 32-bit lanes (up to 5 * 65535),
// shifted and capped at 255.
static inline __m256i activity8_u16(const uint16_t* prow, const uint16_t* mp, const uint16_t* mc,
                                    __m128i shift) {
  const __m256i n = load_u16x8(prow), nw = load_u16x8(prow - 1), ne = load_u16x8(prow + 1);
  const __m256i en = load_u16x8(mp), enw = load_u16x8(mp - 1), ene = load_u16x8(mp + 1);
  const __m256i ew = load_u16x8(mc - 1);
  __m256i s = _mm256_add_epi32(en, _mm256_abs_epi32(_mm256_sub_epi32(n, nw)));
  s = _mm256_add_epi32(s, _mm256_abs_epi32(_mm256_sub_epi32(n, ne)));
  s = _mm256_add_epi32(s, _mm256_add_epi32(ew, ew));
  s = _mm256_add_epi32(s, _mm256_srli_epi32(_mm256_add_epi32(enw, ene), 1));
  return _mm256_min_epi32(_mm256_srl_epi32(s, shift), _mm256_set1_epi32(255));
}

// Must equal contexts128_u16_scalar. 32 columns per step: four groups of
// 8 activities narrowed to bytes in column order, then the byte classes.
void contexts128_u16_avx2(const uint16_t* prow, const uint16_t* mp, const uint16_t* mc,
                          uint32_t bit_depth, uint8_t* ctx) {
  const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(bit_depth - 8));
  for (uint32_t x = 0; x < 128; x += 32) {
    __m256i a[4];
    for (uint32_t k = 0; k < 4; ++k) a[k] = activity8_u16(prow + x + 8 * k, mp + x + 8 * k, mc + x + 8 * k, shift);
    // packus works per 128-bit half; permute restores column order.
    const __m256i w01 = _mm256_permute4x64_epi64(_mm256_packus_epi32(a[0], a[1]), 0xD8);
    const __m256i w23 = _mm256_permute4x64_epi64(_mm256_packus_epi32(a[2], a[3]), 0xD8);
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(w01, w23), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ctx + x), activity_classes(b));
  }
}

}  // namespace kivor

namespace kivor {

static inline __m256i load16u(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Sum of the sixteen unsigned 16-bit lanes of v.
static inline uint64_t hsum_u16(__m256i v) {
  const __m256i z = _mm256_setzero_si256();
  const __m256i s = _mm256_add_epi32(_mm256_unpacklo_epi16(v, z), _mm256_unpackhi_epi16(v, z));
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 8));
  t = _mm_add_epi32(t, _mm_srli_si128(t, 4));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(t));
}

// Wrapped residuals of 16 lanes: ((v - p + half) & mask) - half; the 16-bit
// arithmetic wraps modulo 2^16, which the mask of at most 16 bits ignores.
static inline __m256i wrap16(__m256i v, __m256i p, __m256i half, __m256i mask) {
  return _mm256_sub_epi16(_mm256_and_si256(_mm256_add_epi16(_mm256_sub_epi16(v, p), half), mask), half);
}

// Bit lengths (0 .. 16) of the zigzag codes of 16 wrapped residuals in
// 16-bit lanes: per byte the larger of its nibbles' lengths, then the high
// byte's plus 8 when it is not zero, else the low byte's.
static inline __m256i wide_lengths(__m256i r) {
  const __m256i z = _mm256_xor_si256(_mm256_slli_epi16(r, 1), _mm256_srai_epi16(r, 15));
  const __m256i len_lo = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4));
  const __m256i len_hi = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i bw = _mm256_max_epu8(_mm256_shuffle_epi8(len_lo, _mm256_and_si256(z, nibble)),
                                     _mm256_shuffle_epi8(len_hi, _mm256_and_si256(_mm256_srli_epi16(z, 4), nibble)));
  const __m256i lo = _mm256_and_si256(bw, _mm256_set1_epi16(0xFF));
  const __m256i hi = _mm256_srli_epi16(bw, 8);
  const __m256i hi8 = _mm256_and_si256(_mm256_add_epi16(hi, _mm256_set1_epi16(8)),
                                       _mm256_cmpgt_epi16(hi, _mm256_setzero_si256()));
  return _mm256_max_epi16(lo, hi8);
}

// Adds the bit lengths and magnitudes of the wrapped residuals v - p of 16
// lanes.
static inline void wide_costs(__m256i v, __m256i p, __m256i half, __m256i mask, uint64_t* bits,
                              uint64_t* l1) {
  const __m256i r = wrap16(v, p, half, mask);
  *bits += hsum_u16(wide_lengths(r));
  if (l1) *l1 += hsum_u16(_mm256_abs_epi16(r));  // |-32768| reads as 32768
}


// The fixed predictions of fixed_costs16_u16_avx2 for one mode.
template <uint32_t kMode>
static inline __m256i fixed_prediction16(const uint16_t* v, const uint16_t* up, __m256i k,
                                         __m256i max) {
  if constexpr (kMode == 1) return load16u(v - 1);
  if constexpr (kMode == 2) return load16u(up);
  if constexpr (kMode == 4) return load16u(up + 1);
  if constexpr (kMode == 6) return k;
  const __m256i w = load16u(v - 1), n = load16u(up), nw = load16u(up - 1);
  if constexpr (kMode == 0) {
    const __m256i lo = _mm256_min_epu16(w, n), hi = _mm256_max_epu16(w, n);
    const __m256i ge_hi = _mm256_cmpeq_epi16(_mm256_max_epu16(nw, hi), nw);
    const __m256i le_lo = _mm256_cmpeq_epi16(_mm256_min_epu16(nw, lo), nw);
    __m256i med = _mm256_add_epi16(_mm256_sub_epi16(w, nw), n);
    med = _mm256_blendv_epi8(med, hi, le_lo);
    return _mm256_blendv_epi8(med, lo, ge_hi);
  }
  if constexpr (kMode == 3)
    return _mm256_sub_epi16(_mm256_avg_epu16(w, n),
                            _mm256_and_si256(_mm256_xor_si256(w, n), _mm256_set1_epi16(1)));
  // Mode 8: W + N - NW clamped to 0 .. max, in 32-bit lanes.
  const __m256i z = _mm256_setzero_si256();
  auto grad = [&](__m256i a, __m256i b, __m256i c) {
    const __m256i g = _mm256_sub_epi32(_mm256_add_epi32(a, b), c);
    return _mm256_min_epi32(_mm256_max_epi32(g, z), max);
  };
  const __m256i g_lo = grad(_mm256_unpacklo_epi16(w, z), _mm256_unpacklo_epi16(n, z),
                            _mm256_unpacklo_epi16(nw, z));
  const __m256i g_hi = grad(_mm256_unpackhi_epi16(w, z), _mm256_unpackhi_epi16(n, z),
                            _mm256_unpackhi_epi16(nw, z));
  return _mm256_packus_epi32(g_lo, g_hi);
}

template <uint32_t kMode>
static void fixed_residual_rows16(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                  uint32_t constant, uint32_t bit_depth, int16_t* out,
                                  ptrdiff_t out_stride) {
  const uint32_t mask32 = (1u << bit_depth) - 1;
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>(mask32));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(1u << (bit_depth - 1)));
  const __m256i k = _mm256_set1_epi16(static_cast<int16_t>(constant));
  const __m256i max = _mm256_set1_epi32(static_cast<int>(mask32));
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* v = row + static_cast<ptrdiff_t>(r) * stride;
    const uint16_t* up = v - stride;
    int16_t* o = out + static_cast<ptrdiff_t>(r) * out_stride;
    for (uint32_t x = 0; x < 32; x += 16) {
      const __m256i p = fixed_prediction16<kMode>(v + x, up + x, k, max);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + x), wrap16(load16u(v + x), p, half, mask));
    }
  }
}

// Must equal fixed_residuals_rows32_u16_scalar: the mode chosen once per call.
void fixed_residuals_rows32_u16_avx2(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                     uint32_t mode, uint32_t constant, uint32_t bit_depth,
                                     int16_t* out, ptrdiff_t out_stride) {
  switch (mode) {
    case 0: return fixed_residual_rows16<0>(row, stride, rows, constant, bit_depth, out, out_stride);
    case 1: return fixed_residual_rows16<1>(row, stride, rows, constant, bit_depth, out, out_stride);
    case 2: return fixed_residual_rows16<2>(row, stride, rows, constant, bit_depth, out, out_stride);
    case 3: return fixed_residual_rows16<3>(row, stride, rows, constant, bit_depth, out, out_stride);
    case 4: return fixed_residual_rows16<4>(row, stride, rows, constant, bit_depth, out, out_stride);
    case 8: return fixed_residual_rows16<8>(row, stride, rows, constant, bit_depth, out, out_stride);
    default: return fixed_residual_rows16<6>(row, stride, rows, constant, bit_depth, out, out_stride);
  }
}

// Must equal residual_costs32_u16_scalar: wide_costs on each half.
void residual_costs32_u16_avx2(const uint16_t* v, const uint16_t* p, uint32_t bit_depth,
                               uint64_t* bits, uint64_t* l1) {
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>((1u << bit_depth) - 1));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(1u << (bit_depth - 1)));
  wide_costs(load16u(v), load16u(p), half, mask, bits, l1);
  wide_costs(load16u(v + 16), load16u(p + 16), half, mask, bits, l1);
}

// Must equal linear_predictions128_u16_scalar: S >> 10 clamped to -half ..
// half - 1, plus half, 8 sums per vector, packed to 16 bits in order.
void linear_predictions128_u16_avx2(const int32_t* sums, uint32_t half, uint16_t* pred) {
  const __m256i h = _mm256_set1_epi32(static_cast<int>(half));
  const __m256i lo = _mm256_set1_epi32(-static_cast<int>(half));
  const __m256i hi = _mm256_set1_epi32(static_cast<int>(half) - 1);
  auto one = [&](const int32_t* s) {
    const __m256i p = _mm256_srai_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)), 10);
    return _mm256_add_epi32(_mm256_min_epi32(_mm256_max_epi32(p, lo), hi), h);
  };
  for (uint32_t x = 0; x < 128; x += 16) {
    const __m256i a = one(sums + x), b = one(sums + x + 8);  // 0 .. 2 half - 1
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pred + x),
                        _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
  }
}


// Sum of the eight 32-bit lanes of v.
static inline uint64_t hsum_u32(__m256i v) {
  __m128i t = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i z = _mm_setzero_si128();
  t = _mm_add_epi64(_mm_unpacklo_epi32(t, z), _mm_unpackhi_epi32(t, z));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(t, _mm_unpackhi_epi64(t, t))));
}

// Must equal fixed_costs_rows32_u16_scalar. Sums stay in vectors: bit
// lengths in 16-bit lanes (at most 16 per sample, 2 samples a lane a row,
// so 2047 rows fit), magnitudes (at most 32768) and samples in 32-bit lanes.
// Slot 5 holds mode 8; with kFromAbove every mode's prediction of column 0
// becomes N.
template <bool kWith8, bool kFromAbove>
static void fixed_costs_rows16(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                               uint32_t every, uint32_t c6, uint32_t bit_depth, FixedCosts16* acc) {
  constexpr uint32_t kModes = kWith8 ? 6 : 5;
  const uint32_t mask32 = (1u << bit_depth) - 1;
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>(mask32));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(1u << (bit_depth - 1)));
  const __m256i flat = _mm256_set1_epi16(static_cast<int16_t>(c6));
  const __m256i max = _mm256_set1_epi32(static_cast<int>(mask32));
  const __m256i edge = _mm256_setr_epi32(0xFFFF, 0, 0, 0, 0, 0, 0, 0);
  const __m256i zero = _mm256_setzero_si256();
  __m256i bits[kModes + 1], l1[kModes], sum = zero;
  for (auto& v : bits) v = zero;
  for (auto& v : l1) v = zero;
  auto magnitudes = [&](__m256i r) {
    const __m256i a = _mm256_abs_epi16(r);  // |-32768| reads as 32768
    return _mm256_add_epi32(_mm256_unpacklo_epi16(a, zero), _mm256_unpackhi_epi16(a, zero));
  };
  for (uint32_t r = 0; r < rows; ++r) {
    const uint16_t* v = row + static_cast<ptrdiff_t>(r * every) * stride;
    const uint16_t* up = v - stride;
    for (uint32_t x = 0; x < 32; x += 16) {
      const __m256i s = load16u(v + x);
      __m256i preds[kModes] = {fixed_prediction16<0>(v + x, up + x, flat, max),
                               fixed_prediction16<1>(v + x, up + x, flat, max),
                               fixed_prediction16<2>(v + x, up + x, flat, max),
                               fixed_prediction16<3>(v + x, up + x, flat, max),
                               fixed_prediction16<4>(v + x, up + x, flat, max)};
      if constexpr (kWith8) preds[5] = fixed_prediction16<8>(v + x, up + x, flat, max);
      if (kFromAbove && x == 0) {
        const __m256i n = load16u(up);
        for (auto& p : preds) p = _mm256_blendv_epi8(p, n, edge);
      }
      for (uint32_t m = 0; m < kModes; ++m) {
        const __m256i d = wrap16(s, preds[m], half, mask);
        bits[m] = _mm256_add_epi16(bits[m], wide_lengths(d));
        l1[m] = _mm256_add_epi32(l1[m], magnitudes(d));
      }
      bits[kModes] = _mm256_add_epi16(bits[kModes], wide_lengths(wrap16(s, flat, half, mask)));
      sum = _mm256_add_epi32(sum, _mm256_add_epi32(_mm256_unpacklo_epi16(s, zero),
                                                   _mm256_unpackhi_epi16(s, zero)));
    }
  }
  static constexpr uint32_t kSlot[6] = {0, 1, 2, 3, 4, 8};
  for (uint32_t m = 0; m < kModes; ++m) {
    acc->bits[kSlot[m]] += hsum_u16(bits[m]);
    acc->l1[kSlot[m]] += hsum_u32(l1[m]);
  }
  acc->bits6 += hsum_u16(bits[kModes]);
  acc->sum += hsum_u32(sum);
}

void fixed_costs_rows32_u16_avx2(const uint16_t* row, ptrdiff_t stride, uint32_t rows,
                                 uint32_t every, uint32_t c6, uint32_t bit_depth, bool with8,
                                 bool from_above, FixedCosts16* acc) {
  if (with8) {
    if (from_above) fixed_costs_rows16<true, true>(row, stride, rows, every, c6, bit_depth, acc);
    else fixed_costs_rows16<true, false>(row, stride, rows, every, c6, bit_depth, acc);
  } else {
    if (from_above) fixed_costs_rows16<false, true>(row, stride, rows, every, c6, bit_depth, acc);
    else fixed_costs_rows16<false, false>(row, stride, rows, every, c6, bit_depth, acc);
  }
}

// Must equal fixed_costs16_u16_scalar.
void fixed_costs16_u16_avx2(const uint16_t* row, const uint16_t* up, uint32_t c6,
                            uint32_t bit_depth, bool with8, FixedCosts16* acc) {
  const uint32_t mask32 = (1u << bit_depth) - 1;
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>(mask32));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(1u << (bit_depth - 1)));
  const __m256i v = load16u(row), w = load16u(row - 1), n = load16u(up), nw = load16u(up - 1),
                ne = load16u(up + 1);
  const __m256i lo = _mm256_min_epu16(w, n), hi = _mm256_max_epu16(w, n);
  const __m256i ge_hi = _mm256_cmpeq_epi16(_mm256_max_epu16(nw, hi), nw);
  const __m256i le_lo = _mm256_cmpeq_epi16(_mm256_min_epu16(nw, lo), nw);
  __m256i med = _mm256_add_epi16(_mm256_sub_epi16(w, nw), n);
  med = _mm256_blendv_epi8(med, hi, le_lo);
  med = _mm256_blendv_epi8(med, lo, ge_hi);
  const __m256i mean = _mm256_sub_epi16(
      _mm256_avg_epu16(w, n), _mm256_and_si256(_mm256_xor_si256(w, n), _mm256_set1_epi16(1)));
  const __m256i preds[5] = {med, w, n, mean, ne};
  for (int m = 0; m < 5; ++m) wide_costs(v, preds[m], half, mask, &acc->bits[m], &acc->l1[m]);
  if (with8) {
    // W + N - NW clamped to 0 .. mask, in 32-bit lanes.
    const __m256i z = _mm256_setzero_si256();
    auto grad = [&](__m256i a, __m256i b, __m256i c) {
      const __m256i g = _mm256_sub_epi32(_mm256_add_epi32(a, b), c);
      return _mm256_min_epi32(_mm256_max_epi32(g, z), _mm256_set1_epi32(static_cast<int>(mask32)));
    };
    const __m256i g_lo = grad(_mm256_unpacklo_epi16(w, z), _mm256_unpacklo_epi16(n, z),
                              _mm256_unpacklo_epi16(nw, z));
    const __m256i g_hi = grad(_mm256_unpackhi_epi16(w, z), _mm256_unpackhi_epi16(n, z),
                              _mm256_unpackhi_epi16(nw, z));
    wide_costs(v, _mm256_packus_epi32(g_lo, g_hi), half, mask, &acc->bits[8], &acc->l1[8]);
  }
  wide_costs(v, _mm256_set1_epi16(static_cast<int16_t>(c6)), half, mask, &acc->bits6, nullptr);
  acc->sum += hsum_u16(v);
}

}  // namespace kivor

namespace kivor {

// The ten plane kinds of colour_choice.cpp of 32 pixels in bytes, at half
// 128 and mask 255: dif(a, c) = (a - c) ^ 0x80, and the wrapped signed
// differences of kind 7 summed and quartered without leaving bytes.
static inline void plane_kinds8(__m256i r, __m256i g, __m256i b, __m256i k[10]) {
  const __m256i top = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i one = _mm256_set1_epi8(1);
  // Arithmetic shift right by 1 of signed bytes: shift the biased value.
  auto half_down = [&](__m256i v) {
    const __m256i u = _mm256_and_si256(_mm256_srli_epi16(_mm256_xor_si256(v, top), 1),
                                       _mm256_set1_epi8(0x7F));
    return _mm256_sub_epi8(u, _mm256_set1_epi8(0x40));
  };
  auto avg_floor = [&](__m256i a, __m256i c) {
    return _mm256_sub_epi8(_mm256_avg_epu8(a, c), _mm256_and_si256(_mm256_xor_si256(a, c), one));
  };
  const __m256i rg = _mm256_sub_epi8(r, g), bg = _mm256_sub_epi8(b, g);
  k[0] = g;
  k[1] = r;
  k[2] = b;
  k[3] = _mm256_xor_si256(rg, top);
  k[4] = _mm256_xor_si256(bg, top);
  k[5] = _mm256_xor_si256(_mm256_sub_epi8(g, b), top);
  k[6] = _mm256_xor_si256(_mm256_sub_epi8(r, b), top);
  // floor((rg + bg) / 4) as floor(floor((rg + bg) / 2) / 2); the inner
  // floor is (rg & bg) + ((rg ^ bg) >> 1), which stays in a signed byte.
  const __m256i h = _mm256_add_epi8(_mm256_and_si256(rg, bg), half_down(_mm256_xor_si256(rg, bg)));
  k[7] = _mm256_add_epi8(g, half_down(h));
  k[8] = _mm256_xor_si256(_mm256_sub_epi8(b, avg_floor(r, g)), top);
  k[9] = _mm256_xor_si256(_mm256_sub_epi8(r, avg_floor(g, b)), top);
}

// Must equal colour_kind_costs8_scalar. Lanes at and past n get a zero
// residual, whose bit length is 0.
void colour_kind_costs8_avx2(const ColourSamples8* s, uint32_t n, bool left_only,
                             uint64_t kind[10]) {
  const __m256i lane = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                        17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
  const __m256i inside = _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(n)), lane);
  __m256i k[4][10];
  const uint32_t positions = left_only ? 2 : 4;
  for (uint32_t p = 0; p < positions; ++p)
    plane_kinds8(load32(s->r[p]), load32(s->g[p]), load32(s->b[p]), k[p]);
  for (int m = 0; m < 10; ++m) {
    const __m256i pred = left_only ? k[1][m] : med8(k[1][m], k[2][m], k[3][m]);
    kind[m] += zigzag_bits(_mm256_and_si256(_mm256_sub_epi8(k[0][m], pred), inside));
  }
}

}  // namespace kivor

namespace kivor {

static inline __m256i load_u8_16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Must equal ls_samples16_u8_scalar. Column x0 + l in 16-bit lane l. The
// weight min(32767, 65536 / (a + 2)) comes from a float division, exact
// after truncation: the quotient's distance to the next integer, at least
// 1 / (a + 2), is far above the division's rounding error. (64 d wt +
// 16384) >> 15 is (d wt + 256) >> 9, formed by madd of (d, 1) with (wt,
// 256). Then an 8 x 8 transpose in each 128-bit half: register l ends as
// column l's values | column l + 8's.
void ls_samples16_u8_avx2(const uint8_t* const rows[4], uint32_t x0, int16_t* even, int16_t* odd) {
  const uint8_t* r0 = rows[0] + x0;
  const uint8_t* r1 = rows[1] + x0;
  const uint8_t* r2 = rows[2] + x0;
  const __m256i W = load_u8_16(r0 - 1);
  const __m256i N = load_u8_16(r1), NW = load_u8_16(r1 - 1), NE = load_u8_16(r1 + 1);
  // Taps 1 .. 7 (dx, dy): (0, 1) (-1, 1) (1, 1) (-2, 0) (1, 2) (2, 1) (-2, 1),
  // then the sample itself.
  __m256i d[8] = {N, NW, NE, load_u8_16(r0 - 2), load_u8_16(r2 + 1), load_u8_16(r1 + 2),
                  load_u8_16(r1 - 2), load_u8_16(r0)};
  for (auto& v : d) v = _mm256_sub_epi16(v, W);
  const __m256i a = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_abs_epi16(_mm256_sub_epi16(NE, N)), _mm256_abs_epi16(_mm256_sub_epi16(NW, N))),
      _mm256_abs_epi16(_mm256_sub_epi16(NW, W)));
  const __m256 num = _mm256_set1_ps(65536.0f);
  const __m256i two = _mm256_set1_epi32(2);
  auto weight = [&](__m128i a8) {
    const __m256 q = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_cvtepu16_epi32(a8), two));
    return _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_div_ps(num, q)), _mm256_set1_epi32(32767));
  };
  const __m256i w_lo = weight(_mm256_castsi256_si128(a));       // lanes 0-7
  const __m256i w_hi = weight(_mm256_extracti128_si256(a, 1));  // lanes 8-15
  // wt in 16-bit lanes (at most 32767), in column order.
  const __m256i wt = _mm256_permute4x64_epi64(_mm256_packs_epi32(w_lo, w_hi), 0xD8);
  const __m256i one_r = _mm256_set1_epi16(1);
  const __m256i w_pair_lo = _mm256_unpacklo_epi16(wt, _mm256_set1_epi16(256));
  const __m256i w_pair_hi = _mm256_unpackhi_epi16(wt, _mm256_set1_epi16(256));
  __m256i v[8];
  for (int i = 0; i < 8; ++i) {
    const __m256i lo = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(d[i], one_r), w_pair_lo), 9);
    const __m256i hi = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(d[i], one_r), w_pair_hi), 9);
    v[i] = _mm256_packs_epi32(lo, hi);  // per half: its 8 columns in order
  }
  const __m256i t0 = _mm256_unpacklo_epi16(v[0], v[1]), t1 = _mm256_unpackhi_epi16(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi16(v[2], v[3]), t3 = _mm256_unpackhi_epi16(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi16(v[4], v[5]), t5 = _mm256_unpackhi_epi16(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi16(v[6], v[7]), t7 = _mm256_unpackhi_epi16(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
  const __m256i s[8] = {_mm256_unpacklo_epi64(u0, u4), _mm256_unpackhi_epi64(u0, u4),
                        _mm256_unpacklo_epi64(u1, u5), _mm256_unpackhi_epi64(u1, u5),
                        _mm256_unpacklo_epi64(u2, u6), _mm256_unpackhi_epi64(u2, u6),
                        _mm256_unpacklo_epi64(u3, u7), _mm256_unpackhi_epi64(u3, u7)};
  for (uint32_t l = 0; l < 8; ++l) {
    int16_t* dst = ((l & 1) ? odd : even) + (l >> 1) * kLsBatchStride;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(s[l]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * kLsBatchStride),
                     _mm256_extracti128_si256(s[l], 1));
  }
  if (x0 == 0) _mm_storeu_si128(reinterpret_cast<__m128i*>(even), _mm_setzero_si128());
}

}  // namespace kivor

namespace kivor {

// Must equal equal_pairs128_u8_scalar: byte compares of the row against
// itself one column on, 32 columns per mask; column 0's compare with the
// left border is replaced by the one with left0.
uint32_t equal_pairs128_u8_avx2(const uint8_t* row, uint32_t left0) {
  uint32_t equal = row[0] == left0;
  for (uint32_t x = 0; x < 128; x += 32) {
    uint32_t m = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(load32(row + x), load32(row + x - 1))));
    if (x == 0) m &= ~1u;
    equal += static_cast<uint32_t>(_mm_popcnt_u32(m));
  }
  return equal;
}

}  // namespace kivor

namespace kivor {

// Must equal forward_colour128_u16_scalar, 16 pixels per step in 16-bit
// lanes: differences wrap modulo 2^16, which the mask of at most 16 bits
// ignores; transform 1's quarter sum is floor(floor((s1 + s2) / 2) / 2) with
// the inner floor (s1 & s2) + ((s1 ^ s2) >> 1), inside int16. Each step
// loads its three inputs before it stores, so outputs may be the inputs.
void forward_colour128_u16_avx2(uint32_t transform, const uint16_t* r, const uint16_t* g,
                                const uint16_t* b, uint32_t bit_depth, uint16_t* p0,
                                uint16_t* p1, uint16_t* p2) {
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>((1u << bit_depth) - 1));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(1u << (bit_depth - 1)));
  const __m256i one = _mm256_set1_epi16(1);
  auto dif = [&](__m256i a, __m256i c) {
    return _mm256_and_si256(_mm256_add_epi16(_mm256_sub_epi16(a, c), half), mask);
  };
  auto avg = [&](__m256i a, __m256i c) {
    return _mm256_sub_epi16(_mm256_avg_epu16(a, c), _mm256_and_si256(_mm256_xor_si256(a, c), one));
  };
  for (uint32_t x = 0; x < 128; x += 16) {
    const __m256i R = load16u(r + x), G = load16u(g + x), B = load16u(b + x);
    __m256i o0, o1, o2;
    auto y = [&](__m256i rr, __m256i gg, __m256i bb) {
      const __m256i s1 = _mm256_sub_epi16(dif(rr, gg), half), s2 = _mm256_sub_epi16(dif(bb, gg), half);
      const __m256i h = _mm256_add_epi16(_mm256_and_si256(s1, s2),
                                         _mm256_srai_epi16(_mm256_xor_si256(s1, s2), 1));
      return _mm256_and_si256(_mm256_add_epi16(gg, _mm256_srai_epi16(h, 1)), mask);
    };
    transform_planes(transform, R, G, B, dif, avg, y, &o0, &o1, &o2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p0 + x), o0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p1 + x), o1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p2 + x), o2);
  }
}

}  // namespace kivor

namespace kivor {

// Must equal tokens128_u16_scalar. 16 columns per step in 16-bit lanes: n
// = floor(log2 z) from the zigzag length of wide_lengths, then the shift
// z >> (n - 4) as the high half of z * 2^(20 - n) and the extra-bit mask
// 2^(n - 4) - 1, each looked up by n as a low and a high byte (n fills both
// bytes of its lane, so one byte shuffle serves each).
void tokens128_u16_avx2(const int16_t* res, uint32_t end, uint8_t* sym, uint16_t* ext,
                        uint16_t* mag, uint32_t any[4], int32_t* max_symbol) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i end_v = _mm256_set1_epi16(static_cast<int16_t>(end < 128 ? end : 128));
  const __m256i shift_lo = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<char>(0x80), 0x40, 0x20));
  const __m256i shift_hi = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0, 0, 0));
  const __m256i mask_lo = _mm256_broadcastsi128_si256(_mm_setr_epi8(
      0, 0, 0, 0, 0, 0, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, -1, -1, -1, -1));
  const __m256i mask_hi = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x03, 0x07));
  const __m256i low_byte = _mm256_set1_epi16(0x00FF), high_byte = _mm256_set1_epi16(-256);
  const __m256i fifteen = _mm256_set1_epi16(15);
  auto by_n = [&](__m256i lo_tab, __m256i hi_tab, __m256i n2) {
    return _mm256_or_si256(_mm256_and_si256(_mm256_shuffle_epi8(lo_tab, n2), low_byte),
                           _mm256_and_si256(_mm256_shuffle_epi8(hi_tab, n2), high_byte));
  };
  __m256i top = zero;
  for (uint32_t q = 0; q < 4; ++q) {
    __m256i tok[2];
    for (uint32_t h = 0; h < 2; ++h) {
      const uint32_t x = 32 * q + 16 * h;
      const __m256i inside = _mm256_cmpgt_epi16(
          end_v, _mm256_add_epi16(lane, _mm256_set1_epi16(static_cast<int16_t>(x))));
      const __m256i r = _mm256_and_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + x)), inside);
      const __m256i z = _mm256_xor_si256(_mm256_slli_epi16(r, 1), _mm256_srai_epi16(r, 15));
      const __m256i len = wide_lengths(r);
      const __m256i big = _mm256_cmpgt_epi16(len, _mm256_set1_epi16(6));  // z >= 64
      const __m256i n = _mm256_and_si256(_mm256_sub_epi16(len, _mm256_set1_epi16(1)), fifteen);
      const __m256i n2 = _mm256_or_si256(n, _mm256_slli_epi16(n, 8));
      const __m256i lead = _mm256_mulhi_epu16(z, by_n(shift_lo, shift_hi, n2));  // z >> (n - 4)
      const __m256i tok_big = _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(n, _mm256_set1_epi16(2)), 4),
                                               _mm256_and_si256(lead, fifteen));
      tok[h] = _mm256_blendv_epi8(z, tok_big, big);
      const __m256i e = _mm256_and_si256(big, _mm256_and_si256(z, by_n(mask_lo, mask_hi, n2)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ext + x), e);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(mag + x), _mm256_abs_epi16(r));  // |-32768| = 32768
      top = _mm256_max_epu16(top, tok[h]);
    }
    // Tokens are at most 223: bytes, put back in column order after packus.
    const __m256i t8 = _mm256_permute4x64_epi64(_mm256_packus_epi16(tok[0], tok[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sym + 32 * q), t8);
    any[q] |= _mm256_testz_si256(t8, t8) ? 0u : 1u;
  }
  __m128i t = _mm_max_epu16(_mm256_castsi256_si128(top), _mm256_extracti128_si256(top, 1));
  t = _mm_max_epu16(t, _mm_srli_si128(t, 8));
  t = _mm_max_epu16(t, _mm_srli_si128(t, 4));
  t = _mm_max_epu16(t, _mm_srli_si128(t, 2));
  const int32_t m = _mm_cvtsi128_si32(t) & 0xFFFF;
  if (m > *max_symbol) *max_symbol = m;
}

}  // namespace kivor

namespace kivor {

// The ten plane kinds of colour_choice.cpp of 16 pixels in 16-bit lanes:
// dif(a, c) = (a - c + half) & mask, kind 7's quarter sum as in
// forward_colour128_u16_avx2.
static inline void plane_kinds16(__m256i r, __m256i g, __m256i b, __m256i half, __m256i mask,
                                 __m256i k[10]) {
  const __m256i one = _mm256_set1_epi16(1);
  auto dif = [&](__m256i a, __m256i c) {
    return _mm256_and_si256(_mm256_add_epi16(_mm256_sub_epi16(a, c), half), mask);
  };
  auto avg = [&](__m256i a, __m256i c) {
    return _mm256_sub_epi16(_mm256_avg_epu16(a, c), _mm256_and_si256(_mm256_xor_si256(a, c), one));
  };
  k[0] = g;
  k[1] = r;
  k[2] = b;
  k[3] = dif(r, g);
  k[4] = dif(b, g);
  k[5] = dif(g, b);
  k[6] = dif(r, b);
  const __m256i s1 = _mm256_sub_epi16(k[3], half), s2 = _mm256_sub_epi16(k[4], half);
  const __m256i h = _mm256_add_epi16(_mm256_and_si256(s1, s2), _mm256_srai_epi16(_mm256_xor_si256(s1, s2), 1));
  k[7] = _mm256_and_si256(_mm256_add_epi16(g, _mm256_srai_epi16(h, 1)), mask);
  k[8] = dif(b, avg(r, g));
  k[9] = dif(r, avg(g, b));
}

// Must equal colour_kind_costs16_scalar. Lanes at and past n get a zero
// residual, whose bit length is 0.
void colour_kind_costs16_avx2(const ColourSamples16* s, uint32_t n, uint32_t bit_depth,
                              uint64_t kind[10]) {
  const __m256i mask = _mm256_set1_epi16(static_cast<int16_t>((1u << bit_depth) - 1));
  const __m256i half = _mm256_set1_epi16(static_cast<int16_t>(1u << (bit_depth - 1)));
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m256i inside = _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<int16_t>(n)), lane);
  __m256i k[4][10];
  for (uint32_t p = 0; p < 4; ++p)
    plane_kinds16(load16u(s->r[p]), load16u(s->g[p]), load16u(s->b[p]), half, mask, k[p]);
  for (int m = 0; m < 10; ++m) {
    // MED of W, N, NW: c >= hi gives lo, c <= lo gives hi, else a + b - c.
    const __m256i a = k[1][m], b = k[2][m], c = k[3][m];
    const __m256i lo = _mm256_min_epu16(a, b), hi = _mm256_max_epu16(a, b);
    __m256i med = _mm256_add_epi16(_mm256_sub_epi16(a, c), b);
    med = _mm256_blendv_epi8(med, hi, _mm256_cmpeq_epi16(_mm256_min_epu16(c, lo), c));
    med = _mm256_blendv_epi8(med, lo, _mm256_cmpeq_epi16(_mm256_max_epu16(c, hi), c));
    kind[m] += hsum_u16(wide_lengths(_mm256_and_si256(wrap16(k[0][m], med, half, mask), inside)));
  }
}

}  // namespace kivor
