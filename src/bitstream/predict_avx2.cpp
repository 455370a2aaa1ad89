// AVX2 twins of adaptive_sums_u8_scalar and adaptive_sums_u16_scalar: must
// equal them bit for bit.
#include <immintrin.h>

#include "bitstream/predict_kernels.h"

namespace kivor {

// Bytes a and b of 16 lanes interleaved: lane l's pair at bytes 2l, 2l + 1
// (lanes 0..7 in the low half, 8..15 in the high half).
static inline __m256i interleave16(const uint8_t* a, const uint8_t* b) {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  return _mm256_set_m128i(_mm_unpackhi_epi8(va, vb), _mm_unpacklo_epi8(va, vb));
}

// One pair (i, k): unsigned samples times signed weights, the two products
// of each lane summed with signed saturation (exactly maddubs), then added
// to s with saturation.
static inline __m256i add_pair(__m256i s, const uint8_t* const* taps, const int8_t (*w)[16],
                               uint32_t i, uint32_t k) {
  const __m256i v = interleave16(taps[i], taps[k]);
  const __m256i wt =
      interleave16(reinterpret_cast<const uint8_t*>(w[i]), reinterpret_cast<const uint8_t*>(w[k]));
  return _mm256_adds_epi16(s, _mm256_maddubs_epi16(v, wt));
}

void adaptive_sums_u8_avx2(const uint8_t* const* taps, const int8_t (*weights)[16],
                           uint32_t n_base, uint32_t inter_channels, int16_t* sums) {
  static constexpr uint8_t kPairs[10][2] = {{0, 2},   {1, 3},   {4, 7},   {5, 6},   {8, 9},
                                            {10, 11}, {12, 13}, {14, 15}, {16, 17}, {18, 19}};
  __m256i s = _mm256_set1_epi16(32);
  for (uint32_t p = n_base / 2; p-- > 0;) s = add_pair(s, taps, weights, kPairs[p][0], kPairs[p][1]);
  for (uint32_t p = 0; p < inter_channels; ++p) {
    const uint32_t b = n_base + 4 * p;
    s = add_pair(s, taps, weights, b, b + 3);
    s = add_pair(s, taps, weights, b + 1, b + 2);
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums), s);
}

static inline __m256i load16(const void* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

void adaptive_sums_u16_avx2(const uint16_t* const* taps, const int16_t (*weights)[16], uint32_t n,
                            uint32_t half, int32_t* sums) {
  // Samples minus half fit int16 (depth <= 16); madd forms each lane's two
  // products of a pair exactly in 32 bits. unpacklo/hi interleave within
  // 128-bit halves: `lo` holds lanes 0-3 | 8-11, `hi` lanes 4-7 | 12-15.
  const __m256i h = _mm256_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(half)));
  __m256i lo = _mm256_setzero_si256();
  __m256i hi = _mm256_setzero_si256();
  for (uint32_t j = 0; j + 1 < n; j += 2) {
    const __m256i a = _mm256_sub_epi16(load16(taps[j]), h);
    const __m256i b = _mm256_sub_epi16(load16(taps[j + 1]), h);
    const __m256i wa = load16(weights[j]);
    const __m256i wb = load16(weights[j + 1]);
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b),
                                                _mm256_unpacklo_epi16(wa, wb)));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b),
                                                _mm256_unpackhi_epi16(wa, wb)));
  }
  const __m256i start = _mm256_set1_epi32(512);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums),
                      _mm256_add_epi32(start, _mm256_permute2x128_si256(lo, hi, 0x20)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + 8),
                      _mm256_add_epi32(start, _mm256_permute2x128_si256(lo, hi, 0x31)));
}

}  // namespace kivor
