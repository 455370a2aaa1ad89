// Palette sample fill with AVX2: must equal fill_palette_rows_scalar byte for byte.
#include <immintrin.h>

#include "bitstream/dec_palette.h"

namespace kivor {

// A 64-entry byte lookup as four 16-entry shuffles: index bit 4 picks within
// each pair of tables, bit 5 between the pairs. blendv reads each byte's top
// bit, so the index is shifted to bring bit 4 (by 3) or bit 5 (by 2) there;
// what the 16-bit shift carries out of a low byte lands in bits 0..2 of the
// high one, never in its top bit. Indexes below 64 keep shuffle bit 7 clear.
static inline __m256i lookup64(const __m256i t[4], __m256i idx) {
  const __m256i low = _mm256_blendv_epi8(_mm256_shuffle_epi8(t[0], idx),
                                         _mm256_shuffle_epi8(t[1], idx), _mm256_slli_epi16(idx, 3));
  const __m256i high = _mm256_blendv_epi8(_mm256_shuffle_epi8(t[2], idx),
                                          _mm256_shuffle_epi8(t[3], idx), _mm256_slli_epi16(idx, 3));
  return _mm256_blendv_epi8(low, high, _mm256_slli_epi16(idx, 2));
}

void fill_palette_rows_avx2(const uint8_t* colours, const uint8_t (*index)[32], uint8_t* out,
                            uint32_t stride) {
  __m256i t[4];
  for (int i = 0; i < 4; ++i)
    t[i] = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(colours + 16 * i)));
  for (uint32_t y = 0; y < 32; ++y) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(index[y]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + static_cast<size_t>(y) * stride),
                        lookup64(t, idx));
  }
}

}  // namespace kivor
