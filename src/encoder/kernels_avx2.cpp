// AVX2 twins of the entry builders; each must equal its scalar function in
// kernels.cpp bit for bit. Lanes are planes of 128 columns; the extra-bit
// builder loads eight lanes of eight columns as rows and transposes them to
// one vector per column.
#include <immintrin.h>

#include <bit>

#include "bitstream/rans.h"
#include "encoder/kernels.h"

namespace kivor {

// Eight zero columns, read in place of a lane whose plane is not to be read.
alignas(16) static const uint16_t kZeroColumns[8] = {};

// Bytes p[j * 128 + k] for j, k < 8: out[k / 2] holds column k in its low
// (k even) or high (k odd) 8 bytes, lane j at byte j (0 for lanes not in
// `lanes`, whose planes are not read).
static inline void transpose_u8(const uint8_t* p, uint32_t lanes, __m128i out[4]) {
  __m128i r[8];
  for (uint32_t j = 0; j < 8; ++j) {
    const void* src = (lanes >> j) & 1 ? static_cast<const void*>(p + j * 128) : kZeroColumns;
    r[j] = _mm_loadl_epi64(static_cast<const __m128i*>(src));
  }
  const __m128i a = _mm_unpacklo_epi8(r[0], r[1]);
  const __m128i b = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i c = _mm_unpacklo_epi8(r[4], r[5]);
  const __m128i d = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i ab_lo = _mm_unpacklo_epi16(a, b);
  const __m128i ab_hi = _mm_unpackhi_epi16(a, b);
  const __m128i cd_lo = _mm_unpacklo_epi16(c, d);
  const __m128i cd_hi = _mm_unpackhi_epi16(c, d);
  out[0] = _mm_unpacklo_epi32(ab_lo, cd_lo);
  out[1] = _mm_unpackhi_epi32(ab_lo, cd_lo);
  out[2] = _mm_unpacklo_epi32(ab_hi, cd_hi);
  out[3] = _mm_unpackhi_epi32(ab_hi, cd_hi);
}

static inline __m256i column_u8(const __m128i t[4], uint32_t k) {
  const __m128i v = (k & 1) ? _mm_srli_si128(t[k / 2], 8) : t[k / 2];
  return _mm256_cvtepu8_epi32(v);
}

// Words p[j * 128 + k] for j, k < 8: out[k] is column k, lane j at word j
// (0 for lanes not in `lanes`, as above).
static inline void transpose_u16(const uint16_t* p, uint32_t lanes, __m128i out[8]) {
  __m128i r[8];
  for (uint32_t j = 0; j < 8; ++j) {
    const void* src = (lanes >> j) & 1 ? static_cast<const void*>(p + j * 128) : kZeroColumns;
    r[j] = _mm_loadu_si128(static_cast<const __m128i*>(src));
  }
  for (uint32_t side = 0; side < 2; ++side) {
    const __m128i a = side ? _mm_unpackhi_epi16(r[0], r[1]) : _mm_unpacklo_epi16(r[0], r[1]);
    const __m128i b = side ? _mm_unpackhi_epi16(r[2], r[3]) : _mm_unpacklo_epi16(r[2], r[3]);
    const __m128i c = side ? _mm_unpackhi_epi16(r[4], r[5]) : _mm_unpacklo_epi16(r[4], r[5]);
    const __m128i d = side ? _mm_unpackhi_epi16(r[6], r[7]) : _mm_unpacklo_epi16(r[6], r[7]);
    const __m128i ab_lo = _mm_unpacklo_epi32(a, b);
    const __m128i ab_hi = _mm_unpackhi_epi32(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi32(c, d);
    const __m128i cd_hi = _mm_unpackhi_epi32(c, d);
    out[4 * side + 0] = _mm_unpacklo_epi64(ab_lo, cd_lo);
    out[4 * side + 1] = _mm_unpackhi_epi64(ab_lo, cd_lo);
    out[4 * side + 2] = _mm_unpacklo_epi64(ab_hi, cd_hi);
    out[4 * side + 3] = _mm_unpackhi_epi64(ab_hi, cd_hi);
  }
}

static inline __m256i load8(const int* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

static inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

static inline uint32_t mask8(__m256i v) {
  return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(v)));
}

// The lanes of a half whose quarter bits are `want` (1 low, 2 high, 3 both)
// of a 32-bit vector: a full store, or a 4-lane one at its quarter.
static inline void store_quarters(uint32_t* out, __m256i v, uint32_t want) {
  if (want == 3) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  else if (want == 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
  else _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4), _mm256_extracti128_si256(v, 1));
}

// Must equal build_entries_scalar. Scalar loads beat vpgatherdd here (Zen
// gathers cost more than their eight loads): sixteen columns at a time, each
// lane's symbols (and contexts) become 16-bit table indices
// lane_base + 256 * ctx + sym in one vector, stored lane by lane, and each
// entry is then a load of its index and a load from the table. The bad masks
// come from the stored entries afterwards.
template <bool kContext>
static inline void build_entries_loads(const uint8_t* sym, const uint8_t* ctx,
                                       const uint32_t* tables, const uint32_t* lane_base,
                                       uint32_t (*entries)[16], uint32_t columns,
                                       uint32_t lanes) {
  alignas(32) uint16_t index[16][16];  // [lane][column]
  // Lane indices of a partial set one by one: a group of a few tiles visits
  // those lanes alone.
  uint32_t lane_list[16];
  uint32_t count = 0;
  if (lanes != 0xFFFF)
    for (uint32_t m = lanes; m != 0; m &= m - 1) lane_list[count++] = std::countr_zero(m);
  for (uint32_t x0 = 0; x0 < columns; x0 += 16) {
    for (uint32_t i = 0; i < (lanes == 0xFFFF ? 16 : count); ++i) {
      const uint32_t j = lanes == 0xFFFF ? i : lane_list[i];
      __m256i i16 = _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(lane_base[j])),
                                     _mm256_cvtepu8_epi16(load16(sym + j * 128 + x0)));
      if (kContext)
        i16 = _mm256_add_epi16(
            i16, _mm256_slli_epi16(_mm256_cvtepu8_epi16(load16(ctx + j * 128 + x0)), 8));
      _mm256_store_si256(reinterpret_cast<__m256i*>(index[j]), i16);
    }
    if (lanes == 0xFFFF) {
      for (uint32_t k = 0; k < 16; ++k)
        for (uint32_t j = 0; j < 16; ++j) entries[x0 + k][j] = tables[index[j][k]];
      continue;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t j = lane_list[i];
      uint32_t* out = &entries[x0][j];  // column x0 + k at out[16 * k]
      const uint16_t* idx = index[j];
      for (uint32_t k = 0; k < 16; ++k) out[16 * k] = tables[idx[k]];
    }
  }
}

// bad[x] of the lanes in `lanes` from the entries just built; entries of
// other lanes need not be defined and are not read. A group of at most 8
// tiles has no lanes in the high half: one load a column.
template <bool kHigh>
static inline void zero_frequency_masks(const uint32_t (*entries)[16], uint16_t* bad,
                                        uint32_t columns, uint32_t lanes) {
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lane_bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const auto keep = [&](uint32_t m8) {
    const __m256i m = _mm256_set1_epi32(static_cast<int>(m8));
    return _mm256_cmpeq_epi32(_mm256_and_si256(m, lane_bits), lane_bits);
  };
  const __m256i keep_lo = keep(lanes & 0xFF);
  const __m256i keep_hi = keep(lanes >> 8);
  for (uint32_t x = 0; x < columns; ++x) {
    const int* e = reinterpret_cast<const int*>(entries[x]);
    const __m256i lo = lanes == 0xFFFF ? load8(e) : _mm256_maskload_epi32(e, keep_lo);
    uint32_t m = mask8(_mm256_cmpeq_epi32(_mm256_and_si256(lo, low16), zero));
    if constexpr (kHigh) {
      const __m256i hi = lanes == 0xFFFF ? load8(e + 8) : _mm256_maskload_epi32(e + 8, keep_hi);
      m |= mask8(_mm256_cmpeq_epi32(_mm256_and_si256(hi, low16), zero)) << 8;
    }
    bad[x] = static_cast<uint16_t>(m & lanes);
  }
}

void build_entries_avx2(const uint8_t* sym, const uint8_t* ctx, const uint32_t* tables,
                        const uint32_t* lane_base, uint32_t (*entries)[16], uint16_t* bad,
                        uint32_t columns, uint32_t lanes) {
  if (ctx != nullptr)
    build_entries_loads<true>(sym, ctx, tables, lane_base, entries, columns, lanes);
  else build_entries_loads<false>(sym, ctx, tables, lane_base, entries, columns, lanes);
  if (lanes >> 8) zero_frequency_masks<true>(entries, bad, columns, lanes);
  else zero_frequency_masks<false>(entries, bad, columns, lanes);
}

void build_extra_entries_avx2(const uint8_t* sym, const uint16_t* ext, uint32_t (*extra)[16],
                              uint16_t* bad, uint16_t* identity, uint32_t columns,
                              uint32_t lanes) {
  const __m256i ident = _mm256_set1_epi32(static_cast<int>(kIdentityEntry));
  const __m256i one = _mm256_set1_epi32(1);
  for (uint32_t x0 = 0; x0 < columns; x0 += 8) {
    uint32_t big_bits[8] = {};
    uint32_t same_bits[8] = {};
    for (uint32_t g = 0; g < 2; ++g) {
      const uint32_t half = (lanes >> (8 * g)) & 0xFFu;
      if (half == 0) continue;
      // Entries of the wanted lanes' quarters are stored; lanes outside
      // `lanes` are computed from zero columns and dropped from the masks.
      const uint32_t want = (half & 0x0Fu ? 1u : 0u) | (half & 0xF0u ? 2u : 0u);
      __m128i s[4];
      __m128i v[8];
      transpose_u8(sym + g * 1024 + x0, half, s);
      transpose_u16(ext + g * 1024 + x0, half, v);
      for (uint32_t k = 0; k < 8; ++k) {
        const __m256i t = column_u8(s, k);
        const __m256i value = _mm256_cvtepu16_epi32(v[k]);
        const __m256i big = _mm256_cmpgt_epi32(t, _mm256_set1_epi32(static_cast<int>(kMaxToken)));
        const __m256i coded =
            _mm256_andnot_si256(big, _mm256_cmpgt_epi32(t, _mm256_set1_epi32(63)));
        // Tokens 64 .. kMaxToken: the entry's frequency is 2^s with s = 12 - n
        // in 0 .. 10, its cumulative value << s; other lanes are blended away.
        const __m256i shift = _mm256_sub_epi32(
            _mm256_set1_epi32(10), _mm256_srli_epi32(_mm256_sub_epi32(t, _mm256_set1_epi32(64)), 4));
        const __m256i uni = _mm256_or_si256(
            _mm256_sllv_epi32(value, _mm256_add_epi32(shift, _mm256_set1_epi32(16))),
            _mm256_sllv_epi32(one, shift));
        const __m256i e = _mm256_blendv_epi8(ident, uni, coded);
        store_quarters(&extra[x0 + k][8 * g], e, want);
        big_bits[k] |= (mask8(big) & half) << (8 * g);
        same_bits[k] |= (mask8(_mm256_cmpeq_epi32(e, ident)) & half) << (8 * g);
      }
    }
    for (uint32_t k = 0; k < 8; ++k) {
      bad[x0 + k] = static_cast<uint16_t>(bad[x0 + k] | big_bits[k]);
      identity[x0 + k] = static_cast<uint16_t>(same_bits[k]);
    }
  }
}

}  // namespace kivor
