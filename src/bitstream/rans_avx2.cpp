// AVX2 twins of the rANS uniform decode step, the encode steps and table
// building; each must equal its scalar function in rans.cpp bit for bit
// (states, values, stream positions, words and table entries). A step whose
// stream has fewer than 8 words left (or room for fewer than 8) goes to the
// scalar function, so vector loads and stores stay inside the stream. The
// table-driven decode step of the group decoder lives with its column kernels
// in dec_kernels_avx2.cpp.
#include <immintrin.h>

#include <bit>

#include "bitstream/rans_kernels.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "platform/cpu.h"

namespace kivor {

static inline __m256i load8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Lanes of `need` (all-ones where the state fell below 2^15) take the stream's
// next words in lane order: lane k takes word PrefixCount[m][k] of the eight
// at the read position.
static inline __m256i renormalize(__m256i x, __m256i need, RansStream& s) {
  const uint32_t m = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(need)));
  if (m == 0) return x;
  const __m128i raw = _mm_loadu_si128(
      reinterpret_cast<const __m128i*>(s.words + 2 * static_cast<size_t>(s.pos)));
  const __m256i words = _mm256_cvtepu16_epi32(raw);
  const __m256i idx = load8(reinterpret_cast<const uint32_t*>(PrefixCount[m]));
  const __m256i mine = _mm256_permutevar8x32_epi32(words, idx);
  const __m256i shifted = _mm256_or_si256(_mm256_slli_epi32(x, 16), mine);
  s.pos += static_cast<uint32_t>(__builtin_popcount(m));
  return _mm256_blendv_epi8(x, shifted, need);
}

static inline bool eight_words_left(const RansStream& s) {
  return static_cast<uint64_t>(s.pos) + 8 <= s.length;
}

void rans_decode_uniform_half_avx2(RansDecoder* d, uint32_t block, uint32_t half,
                                   const uint32_t* nbits, uint32_t* bits) {
  RansStream& s = d->streams[2 * block + half];
  if (!eight_words_left(s)) return rans_decode_uniform_half_scalar(d, block, half, nbits, bits);
  uint32_t* state = d->state + 16 * block + 8 * half;
  const __m256i x = load8(state);
  const __m256i shift = _mm256_sub_epi32(_mm256_set1_epi32(12), load8(nbits));
  const __m256i slot = _mm256_and_si256(x, _mm256_set1_epi32(4095));
  const __m256i low = _mm256_sub_epi32(_mm256_sllv_epi32(_mm256_set1_epi32(1), shift),
                                       _mm256_set1_epi32(1));
  const __m256i y = _mm256_add_epi32(_mm256_sllv_epi32(_mm256_srli_epi32(x, 12), shift),
                                     _mm256_and_si256(slot, low));
  const __m256i need = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(kRansLower)), y);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state), renormalize(y, need, s));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(bits), _mm256_srlv_epi32(slot, shift));
}

// Vector constants of the encode step, read from memory where they are used:
// through an opaque pointer each is one load folded into the instruction that
// uses it, where GCC would otherwise reload or rebuild those it can see.
struct alignas(32) EncodeConsts {
  uint32_t low16[8];     // 0xFFFF
  int32_t shifts[8];     // 31 - k in lane k: bit k of a skip byte to the sign bit
  uint32_t ident[8];     // kIdentityEntry
  int32_t ones[8];       // -1
  int32_t minus_m[8];    // -4096
  int8_t pick[32];       // low 16 bits of each 32-bit word, per 128-bit lane
};
static constexpr EncodeConsts kEncodeConsts = {
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {31, 30, 29, 28, 27, 26, 25, 24},
    {kIdentityEntry, kIdentityEntry, kIdentityEntry, kIdentityEntry, kIdentityEntry,
     kIdentityEntry, kIdentityEntry, kIdentityEntry},
    {-1, -1, -1, -1, -1, -1, -1, -1},
    {-4096, -4096, -4096, -4096, -4096, -4096, -4096, -4096},
    {0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1,
     0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1, -1, -1, -1, -1}};

// The constants and the word-packing table, both behind opaque pointers that
// the step loop keeps in registers.
struct EncodeRefs {
  const EncodeConsts* c;
  const int32_t (*set_bit_index)[8];
};
static inline EncodeRefs encode_refs() {
  const EncodeConsts* c = &kEncodeConsts;
  const int32_t(*sbi)[8] = SetBitIndex;
  asm("" : "+r"(c), "+r"(sbi));
  return {c, sbi};
}

static inline __m256i load8(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
static inline __m256i load8(const int8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The arithmetic of the vector step on the eight states x with their entries:
// the new states, and in *emit_mask the lanes that emit the low half of their
// old state. Lanes whose bit is set in `skip` keep their state and emit nothing.
KV_FORCE_INLINE static inline __m256i encode_lanes8(__m256i x, __m256i entries, uint32_t skip,
                                                    const EncodeConsts& kc, uint32_t* emit_mask) {
  // Skipped lanes take the identity entry, which keeps the state and never
  // emits (states stay below 2^31 = 4096 << 19), so no blend with the old
  // state is needed; their own entries may be anything.
  const __m256i skip_sign =
      _mm256_sllv_epi32(_mm256_set1_epi32(static_cast<int>(skip)), load8(kc.shifts));
  const __m256i entry = _mm256_castps_si256(
      _mm256_blendv_ps(_mm256_castsi256_ps(entries),
                       _mm256_castsi256_ps(load8(kc.ident)), _mm256_castsi256_ps(skip_sign)));
  const __m256i f = _mm256_and_si256(entry, load8(kc.low16));
  const __m256i c = _mm256_srli_epi32(entry, 16);
  const __m256i f1 = _mm256_add_epi32(f, load8(kc.ones));
  // x >= f << 19 exactly when x >> 19 > f - 1; both sides are below 4096.
  const __m256i emit = _mm256_cmpgt_epi32(_mm256_srli_epi32(x, 19), f1);
  *emit_mask = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(emit)));
  const __m256i v = _mm256_blendv_epi8(x, _mm256_srli_epi32(x, 16), emit);
  // v < 2^31 and v / f < 2^19: the float quotient is off by at most one, so
  // exactly one of r < 0 (q one too big) and r >= f (one too small) can hold,
  // and either moves the new state by 4096 - f: sign(f - 4096, over - under)
  // is that move with its sign. Both tests read the same r.
  const __m256 vf = _mm256_cvtepi32_ps(v);
  const __m256 ff = _mm256_cvtepi32_ps(f);
  const __m256i q = _mm256_cvttps_epi32(_mm256_div_ps(vf, ff));
  const __m256i r = _mm256_sub_epi32(v, _mm256_mullo_epi32(q, f));
  const __m256i under = _mm256_srai_epi32(r, 31);
  const __m256i over = _mm256_cmpgt_epi32(r, f1);
  const __m256i fix = _mm256_sign_epi32(_mm256_add_epi32(f, load8(kc.minus_m)),
                                        _mm256_sub_epi32(over, under));
  const __m256i y0 = _mm256_add_epi32(_mm256_add_epi32(_mm256_slli_epi32(q, 12), r), c);
  return _mm256_add_epi32(y0, fix);
}

// The vector step itself on 8 lanes at `state` and their stream; the stream
// has room for 8 more words.
KV_FORCE_INLINE static inline void encode_half8(uint32_t* state, RansEncodeStream& s,
                                                       const uint32_t* entries, uint32_t skip,
                                                       const EncodeRefs& k) {
  const EncodeConsts& kc = *k.c;
  const __m256i x = load8(state);
  uint32_t m = 0;
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(state),
                      encode_lanes8(x, load8(entries), skip, kc, &m));
  // Emitting lanes' words move to the top of the vector in lane order; one
  // 16-byte store ends at the old write pointer. It is made even when no lane
  // emits: the bytes below the write pointer are free, and a branch on the
  // data-dependent emit mask mispredicts often.
  const __m256i idx = load8(k.set_bit_index[m]);
  const __m256i words = _mm256_permutevar8x32_epi32(x, idx);
  const __m256i w16 = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(words, load8(kc.pick)), 0x08);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s.write - 16), _mm256_castsi256_si128(w16));
  s.write -= 2u * static_cast<uint32_t>(__builtin_popcount(m));
}

void rans_encode_half_avx2(RansEncoder* e, uint32_t block, uint32_t half, const uint32_t* entries,
                           uint32_t skip) {
  RansEncodeStream& s = e->streams[2 * block + half];
  if (s.write - s.begin < 16) return rans_encode_half_scalar(e, block, half, entries, skip);
  encode_half8(e->state + 16 * block + 8 * half, s, entries, skip, encode_refs());
}

// Both halves; each stream has room for 8 more words.
KV_FORCE_INLINE static inline void encode_halves(RansEncoder* e, uint32_t block,
                                                        const uint32_t* entries, uint32_t skip,
                                                        const EncodeRefs& k) {
  uint32_t* state = e->state + 16 * block;
  RansEncodeStream* s = e->streams + 2 * block;
  if ((skip >> 8) != 0xFFu) encode_half8(state + 8, s[1], entries + 8, skip >> 8, k);
  if ((skip & 0xFFu) != 0xFFu) encode_half8(state, s[0], entries, skip & 0xFFu, k);
}

static inline bool room_for(const RansEncodeStream& s, uint64_t bytes) {
  return static_cast<uint64_t>(s.write - s.begin) >= bytes;
}

KV_FORCE_INLINE static inline void encode_block16(RansEncoder* e, uint32_t block,
                                                         const uint32_t* entries, uint32_t skip,
                                                         const EncodeRefs& k) {
  if (!room_for(e->streams[2 * block + 1], 16) || !room_for(e->streams[2 * block], 16))
    return rans_encode_block_scalar(e, block, entries, skip);
  encode_halves(e, block, entries, skip, k);
}

void rans_encode_block_avx2(RansEncoder* e, uint32_t block, const uint32_t* entries,
                            uint32_t skip) {
  encode_block16(e, block, entries, skip, encode_refs());
}

// Must equal rans_encode_steps_scalar. When every stream has room for 8 words
// per step, no step can need the scalar fallback, so the loop makes no call;
// otherwise each step checks.
void rans_encode_steps_avx2(RansEncoder* e, const RansBlockStep* steps, uint32_t n) {
  bool room = true;
  for (uint32_t k = 0; k < 2 * e->blocks; ++k) room = room && room_for(e->streams[k], 16ull * n);
  const EncodeRefs k = encode_refs();
  if (room) {
    for (uint32_t i = 0; i < n; ++i)
      encode_halves(e, steps[i].block, steps[i].entries, steps[i].skip, k);
    return;
  }
  for (uint32_t i = 0; i < n; ++i)
    encode_block16(e, steps[i].block, steps[i].entries, steps[i].skip, k);
}

// kTopWords.s[m]: the byte shuffle that moves the 16-bit words of the set
// bits of m, lowest first, to the top of a 128-bit vector (the rest become
// 0), so that a 16-byte store ending at a stream's write pointer puts them in
// front of its earlier words.
struct TopWords {
  alignas(16) int8_t s[256][16];
};
static constexpr TopWords make_top_words() {
  TopWords t{};
  for (uint32_t m = 0; m < 256; ++m) {
    for (uint32_t i = 0; i < 16; ++i) t.s[m][i] = -1;
    uint32_t pos = 8 - static_cast<uint32_t>(std::popcount(m));
    for (uint32_t b = 0; b < 8; ++b) {
      if (!((m >> b) & 1)) continue;
      t.s[m][2 * pos] = static_cast<int8_t>(2 * b);
      t.s[m][2 * pos + 1] = static_cast<int8_t>(2 * b + 1);
      ++pos;
    }
  }
  return t;
}
static constexpr TopWords kTopWords = make_top_words();

static inline __m128i load4(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Words of the lanes `mine` (of the eight words at `words`) in front of the
// stream's earlier ones; the stream has room for 8 more words.
KV_FORCE_INLINE static inline void put_words(RansEncodeStream& s, __m128i words, uint32_t mine) {
  const __m128i pick = _mm_load_si128(reinterpret_cast<const __m128i*>(kTopWords.s[mine]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s.write - 16), _mm_shuffle_epi8(words, pick));
  s.write -= 2u * static_cast<uint32_t>(__builtin_popcount(mine));
}

// Two steps a and b of different blocks, each coding lanes 0 .. 3 alone, in
// one vector: a's lanes 0 .. 3 in lanes 0 .. 3, b's in 4 .. 7. They touch
// different states and streams, so together they are the two steps in turn.
KV_FORCE_INLINE static inline void encode_pair4(RansEncoder* e, const RansBlockStep& a,
                                                const RansBlockStep& b, const EncodeRefs& k) {
  const EncodeConsts& kc = *k.c;
  uint32_t* sa = e->state + 16 * a.block;
  uint32_t* sb = e->state + 16 * b.block;
  const __m256i x = _mm256_set_m128i(load4(sb), load4(sa));
  const __m256i entries = _mm256_set_m128i(load4(b.entries), load4(a.entries));
  const uint32_t skip = (a.skip & 0xFu) | (b.skip & 0xFu) << 4;
  uint32_t m = 0;
  const __m256i y = encode_lanes8(x, entries, skip, kc, &m);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sa), _mm256_castsi256_si128(y));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sb), _mm256_extracti128_si256(y, 1));
  // The low halves of the old states in lane order: words 0, 2, .., 14 of x.
  const __m128i words = _mm256_castsi256_si128(
      _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, load8(kc.pick)), 0x08));
  put_words(e->streams[2 * a.block], words, m & 0x0Fu);
  put_words(e->streams[2 * b.block], words, m & 0xF0u);
}

void rans_encode_steps_narrow_avx2(RansEncoder* e, const RansBlockStep* steps, uint32_t n) {
  bool room = true;
  for (uint32_t k = 0; k < 2 * e->blocks; ++k) room = room && room_for(e->streams[k], 16ull * n);
  if (!room) return rans_encode_steps_avx2(e, steps, n);
  const EncodeRefs k = encode_refs();
  uint32_t i = 0;
  while (i < n) {
    // Only a step and the next of a lower block: within a column blocks go
    // down, so pairs stay within columns and keep to the same blocks column
    // after column. A pair across columns would chain every state of a row
    // into one, each pair waiting for the one before.
    if (i + 1 < n && steps[i].block > steps[i + 1].block) {
      encode_pair4(e, steps[i], steps[i + 1], k);
      i += 2;
      continue;
    }
    encode_half8(e->state + 16 * steps[i].block, e->streams[2 * steps[i].block],
                 steps[i].entries, steps[i].skip & 0xFFu, k);
    ++i;
  }
}

// Must equal build_rans_table. Each symbol's run is written 8 entries at a
// time, ranks counting up in bits 12..23; a run's last store may spill into
// the slots of the symbols after it, which rewrite them, except at the end of
// the table, where a run that would spill past slot 4095 goes entry by entry.
void build_rans_table_avx2(const uint16_t freq[256], uint32_t bytes_per_sample, uint32_t* table) {
  const __m256i ranks = _mm256_setr_epi32(0, 1 << 12, 2 << 12, 3 << 12, 4 << 12, 5 << 12, 6 << 12,
                                          7 << 12);
  const __m256i step = _mm256_set1_epi32(8 << 12);
  uint32_t cum = 0;
  for (uint32_t s = 0; s < 256; ++s) {
    const uint32_t f = freq[s];
    if (f == 0) continue;
    const uint32_t base = (rans_symbol_byte(s, bytes_per_sample) << 24) | (f - 1);
    if (cum + ((f + 7) & ~7u) > kRansTableEntries) {
      for (uint32_t k = 0; k < f; ++k) table[cum + k] = base | (k << 12);
    } else {
      __m256i v = _mm256_or_si256(_mm256_set1_epi32(static_cast<int>(base)), ranks);
      for (uint32_t k = 0; k < f; k += 8) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(table + cum + k), v);
        v = _mm256_add_epi32(v, step);
      }
    }
    cum += f;
  }
}

}  // namespace kivor
