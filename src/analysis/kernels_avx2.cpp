// AVX2 kernels of the tile analysis: each must equal its scalar twin in
// kernels.cpp bit for bit.
#include <immintrin.h>

#include "analysis/kernels.h"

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

// Sum of the zigzag bit lengths of 32 signed-byte residuals: the larger of
// the low nibble's length and 4 + the high nibble's (0 for a zero nibble).
static inline uint64_t zigzag_bits(__m256i r) {
  const __m256i len_lo = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4));
  const __m256i len_hi = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 5, 6, 6, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i z = _mm256_xor_si256(_mm256_add_epi8(r, r), _mm256_cmpgt_epi8(_mm256_setzero_si256(), r));
  const __m256i l = _mm256_shuffle_epi8(len_lo, _mm256_and_si256(z, nibble));
  const __m256i h = _mm256_shuffle_epi8(len_hi, _mm256_and_si256(_mm256_srli_epi16(z, 4), nibble));
  return hsum_u8(_mm256_max_epu8(l, h));
}

// Must equal fixed_costs32_u8_scalar. All 32 pixels at once in bytes:
// residuals wrap like signed bytes, and every prediction stays in 0..255.
void fixed_costs32_u8_avx2(const uint8_t* row, const uint8_t* up, uint8_t c6, FixedCosts32* acc) {
  const __m256i v = load32(row);
  const __m256i w = load32(row - 1);
  const __m256i n = load32(up);
  const __m256i nw = load32(up - 1);
  const __m256i ne = load32(up + 1);
  const __m256i lo = _mm256_min_epu8(w, n), hi = _mm256_max_epu8(w, n);
  // MED: c >= hi gives lo, c <= lo gives hi, else a + b - c (in range, so
  // the byte wrap of (a - c) + b is exact).
  const __m256i ge_hi = _mm256_cmpeq_epi8(_mm256_max_epu8(nw, hi), nw);
  const __m256i le_lo = _mm256_cmpeq_epi8(_mm256_min_epu8(nw, lo), nw);
  __m256i med = _mm256_add_epi8(_mm256_sub_epi8(w, nw), n);
  med = _mm256_blendv_epi8(med, hi, le_lo);
  med = _mm256_blendv_epi8(med, lo, ge_hi);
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

// Must equal symbols128_u8_scalar. 32 columns per step: two loads of 16
// int16 packed to bytes (packs works per 128-bit half, so the 64-bit
// quarters are put back in column order), then byte arithmetic.
void symbols128_u8_avx2(const int16_t* res, const uint8_t* adj, uint8_t* sym, uint16_t* mag,
                        uint32_t any[4], int32_t* max_symbol) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  __m256i top = zero;
  for (uint32_t q = 0; q < 4; ++q) {
    const uint32_t x = 32 * q;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + x));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(res + x + 16));
    __m256i r = _mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), 0xD8);
    const __m256i neg = _mm256_cmpeq_epi8(_mm256_and_si256(load32(adj + x), one), one);
    r = _mm256_blendv_epi8(r, _mm256_sub_epi8(zero, r), neg);
    const __m256i z = _mm256_xor_si256(_mm256_add_epi8(r, r), _mm256_cmpgt_epi8(zero, r));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sym + x), z);
    const __m256i a = _mm256_abs_epi8(r);  // |-128| is the byte 128
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mag + x),
                        _mm256_cvtepu8_epi16(_mm256_castsi256_si128(a)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mag + x + 16),
                        _mm256_cvtepu8_epi16(_mm256_extracti128_si256(a, 1)));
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

}  // namespace kivor
