// Entry builders of the residual coder: the AVX2 twins against the scalar
// functions on seeded random planes, both table modes, unaligned planes,
// partial column counts and sets of lanes (nothing outside them may be
// written, and no plane of a lane past them read).
#include "encoder/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

bool have_avx2() { return detect_cpu_level() >= CpuLevel::kAvx2; }

// A whole row, one column quarter, the smallest count.
constexpr uint32_t kColumnCounts[3] = {128, 32, 16};

// Tables of random entries where about one in eight has frequency 0, so the
// bad masks see both values.
std::vector<uint32_t> random_tables(std::mt19937& rng, uint32_t count) {
  std::vector<uint32_t> t(static_cast<size_t>(count) * 256);
  for (auto& e : t) {
    const uint32_t f = (rng() & 7) == 0 ? 0 : 1 + rng() % 4096;
    e = make_encode_entry(rng() & 0xFFFF, f);
  }
  return t;
}

// Sets of lanes to build: the tiles of a narrow group (a prefix), lanes that
// code around zero blocks, and none.
constexpr uint16_t kLaneSets[] = {0xFFFF, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x00FF,
                                  0x7FFF, 0x8000, 0x0FF0, 0xA5A5, 0x1248, 0xF00F, 0x0000};

// Lanes of the quarters that hold some lane of `lanes`.
uint16_t quarters_of(uint16_t lanes) {
  uint32_t m = 0;
  for (uint32_t k = 0; k < 4; ++k)
    if ((lanes >> (4 * k)) & 0xFu) m |= 0xFu << (4 * k);
  return static_cast<uint16_t>(m);
}

// The planes' first `shift` + (last lane of `lanes` + 1) * 128 bytes alone,
// in a buffer of exactly that size: a read of a lane past them leaves it
// (which address sanitizer builds report).
template <typename T>
std::vector<T> planes_up_to(const std::vector<T>& all, uint16_t lanes, uint32_t shift) {
  const size_t n = shift + (lanes == 0 ? 0 : std::bit_width(lanes) * 128u);
  return std::vector<T>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
}

// Sets of lanes against the full scalar build: both builders write the
// entries of exactly those lanes (the others and everything past the column
// count keep the sentinel) and no bad bit of another lane.
TEST(EncoderKernels, BuildEntriesMatchesScalar) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(20261219);
  for (uint32_t round = 0; round < 24; ++round) {
    const bool context = round % 2 == 1;
    const uint32_t ch = 1 + round % 4;
    const uint32_t c = round % ch;
    const uint32_t shift = round % 5;  // unaligned plane starts
    const std::vector<uint32_t> tables = random_tables(rng, context ? 12 : 16 * ch);
    std::vector<uint8_t> sym(2048 + 8), ctx(2048 + 8);
    for (auto& v : sym) v = static_cast<uint8_t>(rng());
    for (auto& v : ctx) v = static_cast<uint8_t>(rng() % 12);
    uint32_t lane_base[16] = {};
    if (!context)
      for (uint32_t j = 0; j < 16; ++j) lane_base[j] = (j * ch + c) * 256;
    const uint32_t columns = kColumnCounts[round % 3];
    const uint8_t* ctx_plane = context ? ctx.data() + shift : nullptr;
    uint32_t full[128][16];
    uint16_t full_bad[128];
    build_entries_scalar(sym.data() + shift, ctx_plane, tables.data(), lane_base, full, full_bad,
                         columns, 0xFFFF);
    for (const uint16_t lanes : kLaneSets) {
      const std::vector<uint8_t> sym_part = planes_up_to(sym, lanes, shift);
      const std::vector<uint8_t> ctx_part = planes_up_to(ctx, lanes, shift);
      uint32_t want[128][16];
      uint16_t want_bad[128];
      std::memset(want, 0xA5, sizeof want);
      std::memset(want_bad, 0x5A, sizeof want_bad);
      for (uint32_t x = 0; x < columns; ++x) {
        for (uint32_t j = 0; j < 16; ++j)
          if ((lanes >> j) & 1) want[x][j] = full[x][j];
        want_bad[x] = static_cast<uint16_t>(full_bad[x] & lanes);
      }
      for (const BuildEntries build : {build_entries_scalar, build_entries_avx2}) {
        uint32_t got[128][16];
        uint16_t got_bad[128];
        std::memset(got, 0xA5, sizeof got);
        std::memset(got_bad, 0x5A, sizeof got_bad);
        build(sym_part.data() + shift, context ? ctx_part.data() + shift : nullptr, tables.data(),
              lane_base, got, got_bad, columns, lanes);
        const char* which = build == build_entries_scalar ? "scalar" : "avx2";
        ASSERT_EQ(0, std::memcmp(want, got, sizeof want))
            << which << " round " << round << " lanes " << lanes;
        ASSERT_EQ(0, std::memcmp(want_bad, got_bad, sizeof want_bad))
            << which << " round " << round << " lanes " << lanes;
      }
    }
  }
}

// The AVX2 builder packs lane_base + 256 * ctx + sym into 16 bits: indices
// up to 65535, from large lane bases or from contexts up to 255, must reach
// the same entries as the scalar builder's 32-bit ones (a signed or
// saturating step would miss those above 32767).
TEST(EncoderKernels, BuildEntriesReachesTheTopOfTheIndexRange) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(65535);
  const std::vector<uint32_t> tables = random_tables(rng, 256);
  std::vector<uint8_t> sym(2048), ctx(2048);
  for (auto& v : sym) v = static_cast<uint8_t>(rng());
  for (auto& v : ctx) v = static_cast<uint8_t>(128 + rng() % 128);
  sym[15 * 128 + 127] = 255;
  ctx[15 * 128 + 127] = 255;  // index 65535 in context mode
  uint32_t high_bases[16];
  for (uint32_t j = 0; j < 16; ++j) high_bases[j] = (255 - j) * 256;  // lane 0 reaches 65535
  const uint32_t zero_bases[16] = {};
  for (const bool context : {false, true}) {
    const uint32_t* base = context ? zero_bases : high_bases;
    const uint8_t* ctx_plane = context ? ctx.data() : nullptr;
    uint32_t want[128][16], got[128][16];
    uint16_t want_bad[128], got_bad[128];
    build_entries_scalar(sym.data(), ctx_plane, tables.data(), base, want, want_bad, 128, 0xFFFF);
    build_entries_avx2(sym.data(), ctx_plane, tables.data(), base, got, got_bad, 128, 0xFFFF);
    EXPECT_EQ(0, std::memcmp(want, got, sizeof want)) << "context " << context;
    EXPECT_EQ(0, std::memcmp(want_bad, got_bad, sizeof want_bad)) << "context " << context;
  }
}

// As above for the extra-bit entries: bad bits of other lanes stay as they
// were, identity bits of other lanes are 0, and entries of lanes outside
// `lanes` but inside one of its quarters may be written.
TEST(EncoderKernels, BuildExtraEntriesMatchesScalar) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(7);
  for (uint32_t round = 0; round < 16; ++round) {
    const uint32_t shift = round % 3;
    std::vector<uint8_t> sym(2048 + 8);
    std::vector<uint16_t> ext(2048 + 8);
    // Every Token value appears, above kMaxToken included; extra bits are
    // in range for their Token on even rounds and any 16-bit value otherwise.
    for (size_t i = 0; i < sym.size(); ++i) {
      const uint32_t t = round < 2 ? static_cast<uint32_t>(i % 256) : rng() & 0xFF;
      sym[i] = static_cast<uint8_t>(t);
      const uint32_t n = t >= 64 && t <= kMaxToken ? token_extra_bits(t) : 0;
      ext[i] = static_cast<uint16_t>(round % 2 == 0 ? rng() & ((1u << n) - 1) : rng());
    }
    const uint32_t columns = kColumnCounts[round % 3];
    uint16_t start_bad[128];
    for (auto& b : start_bad) b = static_cast<uint16_t>(rng());
    uint32_t full[128][16];
    uint16_t full_bad[128], full_id[128];
    std::memcpy(full_bad, start_bad, sizeof full_bad);
    build_extra_entries_scalar(sym.data() + shift, ext.data() + shift, full, full_bad, full_id,
                               columns, 0xFFFF);
    for (const uint16_t lanes : kLaneSets) {
      const std::vector<uint8_t> sym_part = planes_up_to(sym, lanes, shift);
      const std::vector<uint16_t> ext_part = planes_up_to(ext, lanes, shift);
      const uint16_t free_lanes = quarters_of(lanes) & ~lanes;
      uint32_t want[128][16];
      uint16_t want_bad[128], want_id[128];
      std::memset(want, 0xA5, sizeof want);
      std::memset(want_id, 0x5A, sizeof want_id);
      std::memcpy(want_bad, start_bad, sizeof want_bad);
      for (uint32_t x = 0; x < columns; ++x) {
        for (uint32_t j = 0; j < 16; ++j)
          if ((lanes >> j) & 1) want[x][j] = full[x][j];
        want_bad[x] = static_cast<uint16_t>(start_bad[x] | (full_bad[x] & lanes));
        want_id[x] = static_cast<uint16_t>(full_id[x] & lanes);
      }
      for (const BuildExtraEntries build : {build_extra_entries_scalar, build_extra_entries_avx2}) {
        uint32_t got[128][16];
        uint16_t got_bad[128], got_id[128];
        std::memset(got, 0xA5, sizeof got);
        std::memset(got_id, 0x5A, sizeof got_id);
        std::memcpy(got_bad, start_bad, sizeof got_bad);
        build(sym_part.data() + shift, ext_part.data() + shift, got, got_bad, got_id, columns,
              lanes);
        for (uint32_t x = 0; x < columns; ++x)
          for (uint32_t j = 0; j < 16; ++j)
            if ((free_lanes >> j) & 1) want[x][j] = got[x][j];
        const char* which = build == build_extra_entries_scalar ? "scalar" : "avx2";
        ASSERT_EQ(0, std::memcmp(want, got, sizeof want))
            << which << " round " << round << " lanes " << lanes;
        ASSERT_EQ(0, std::memcmp(want_bad, got_bad, sizeof want_bad))
            << which << " round " << round << " lanes " << lanes;
        ASSERT_EQ(0, std::memcmp(want_id, got_id, sizeof want_id))
            << which << " round " << round << " lanes " << lanes;
      }
    }
  }
}

// Whole-block steps: states, written words and overflow agree, also when a
// stream has room for fewer than 8 words.
TEST(EncoderKernels, EncodeBlockMatchesScalar) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  build_lookup_tables();  // the lane-packing tables of the vector step
  std::mt19937 rng(99);
  constexpr uint64_t kRegion = 256;
  for (uint32_t round = 0; round < 8; ++round) {
    std::vector<uint8_t> buf_a(4 * kRegion), buf_b(4 * kRegion);
    RansEncoder a, b;
    start_rans_encoder(&a, 2, buf_a.data(), kRegion);
    start_rans_encoder(&b, 2, buf_b.data(), kRegion);
    for (uint32_t step = 0; step < 400; ++step) {
      uint32_t entries[16];
      for (auto& e : entries) {
        const uint32_t f = (rng() & 3) == 0 ? 4096 : 1 + rng() % (1u << (rng() % 13));
        e = make_encode_entry(rng() % (4097 - f), f);
      }
      const uint32_t block = rng() & 1;
      const uint32_t skip = (rng() & 3) == 0 ? 0xFF00u : (round % 2 ? rng() & 0xFFFF : 0);
      rans_encode_block_scalar(&a, block, entries, skip);
      rans_encode_block_avx2(&b, block, entries, skip);
      ASSERT_EQ(0, std::memcmp(a.state, b.state, sizeof a.state)) << round << " " << step;
      ASSERT_EQ(a.overflow, b.overflow);
      for (uint32_t k = 0; k < 4; ++k)
        ASSERT_EQ(0, std::memcmp(a.streams[k].write, b.streams[k].write,
                                 static_cast<size_t>(a.streams[k].end - a.streams[k].write)))
            << "round " << round << " step " << step << " stream " << k;
    }
    EXPECT_TRUE(a.overflow);  // 400 steps overrun 128 words
  }
}

// Random entries, frequency 4096 for about one in four.
std::vector<uint32_t> random_entries(std::mt19937& rng, size_t n) {
  std::vector<uint32_t> entries(n);
  for (auto& e : entries) {
    const uint32_t f = (rng() & 3) == 0 ? 4096 : 1 + rng() % (1u << (rng() % 13));
    e = make_encode_entry(rng() % (4097 - f), f);
  }
  return entries;
}

// `steps` in runs of random length through the scalar steps and through
// `steps_avx2`, into `blocks` state blocks of `region` bytes a stream: the same
// states, words and overflow after every run, and an overflow at the end.
void expect_steps_match_scalar(std::mt19937& rng, const std::vector<RansBlockStep>& steps,
                               uint32_t blocks, uint64_t region, EncodeSteps steps_avx2) {
  std::vector<uint8_t> buf_a(2 * blocks * region), buf_b(2 * blocks * region);
  RansEncoder a, b;
  start_rans_encoder(&a, blocks, buf_a.data(), region);
  start_rans_encoder(&b, blocks, buf_b.data(), region);
  for (uint32_t i = 0; i < steps.size();) {
    const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(steps.size()) - i, rng() % 40);
    rans_encode_steps_scalar(&a, &steps[i], n);
    steps_avx2(&b, &steps[i], n);
    i += n;
    ASSERT_EQ(0, std::memcmp(a.state, b.state, sizeof a.state)) << "after step " << i;
    ASSERT_EQ(a.overflow, b.overflow) << "after step " << i;
    for (uint32_t k = 0; k < 2 * blocks; ++k) {
      ASSERT_EQ(a.streams[k].write - buf_a.data(), b.streams[k].write - buf_b.data());
      ASSERT_EQ(0, std::memcmp(a.streams[k].write, b.streams[k].write,
                               static_cast<size_t>(a.streams[k].end - a.streams[k].write)))
          << "after step " << i << ", stream " << k;
    }
  }
  EXPECT_TRUE(a.overflow);
}

// Rows of block steps as the residual coder hands them over, in runs of
// random length, into streams that run out of room (room for the first rows
// at once, then for less than a row, then none): the same states, words and
// overflow as the scalar steps, whatever the skipped lanes' entries hold.
TEST(EncoderKernels, EncodeStepsMatchScalar) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  build_lookup_tables();
  std::mt19937 rng(123);
  std::vector<uint32_t> entries = random_entries(rng, 16 * 4000);
  std::vector<RansBlockStep> steps(4000);
  for (uint32_t i = 0; i < steps.size(); ++i)
    steps[i] = {&entries[16 * i], static_cast<uint32_t>(rng() % 3),
                static_cast<uint32_t>((rng() & 3) == 0 ? 0xFF00u | (rng() & 0xFF)
                                                       : rng() & rng() & 0xFFFF)};
  // Skipped lanes hold whatever the residual coder left there: stale or
  // unbuilt entries, frequency 0 among them. They must not matter.
  for (uint32_t i = 0; i < steps.size(); ++i)
    for (uint32_t j = 0; j < 16; ++j)
      if ((steps[i].skip >> j) & 1) entries[16 * i + j] = (rng() & 1) ? rng() : rng() & 0xFFFF0000u;
  // 4000 steps overrun 1024 words a stream.
  expect_steps_match_scalar(rng, steps, 3, 2048, rans_encode_steps_avx2);
}

// Steps of a group of at most 4 tiles (lanes 4 .. 15 always skipped), with
// runs of one block that cannot be paired: the narrow vector steps agree
// with the scalar ones as above.
TEST(EncoderKernels, NarrowEncodeStepsMatchScalar) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  build_lookup_tables();
  std::mt19937 rng(414);
  std::vector<uint32_t> entries = random_entries(rng, 16 * 3000);
  std::vector<RansBlockStep> steps(3000);
  uint32_t block = 0;
  for (uint32_t i = 0; i < steps.size(); ++i) {
    if (rng() % 4 != 0) block = rng() % 4;  // a quarter repeat the block before
    const uint32_t live = (rng() & 3) == 0 ? rng() & 0xF : (rng() & 1 ? 0 : rng() & rng() & 0xF);
    steps[i] = {&entries[16 * i], block, 0xFFF0u | live};
    for (uint32_t j = 0; j < 16; ++j)  // skipped lanes hold anything
      if ((steps[i].skip >> j) & 1) entries[16 * i + j] = rng();
  }
  // 3000 steps of up to 4 words overrun 512 words a stream.
  expect_steps_match_scalar(rng, steps, 4, 1024, rans_encode_steps_narrow_avx2);
}

// The vector quotient is corrected by one either way: states just below and
// at multiples of every frequency, large enough that the float quotient
// rounds, must still give the exact remainder.
TEST(EncoderKernels, EncodeBlockDividesExactlyForEveryFrequency) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  build_lookup_tables();
  std::vector<uint8_t> buf_a(32 * 64), buf_b(32 * 64);
  for (uint32_t f = 1; f <= 4096; ++f) {
    RansEncoder a, b;
    start_rans_encoder(&a, 1, buf_a.data(), 1024);
    start_rans_encoder(&b, 1, buf_b.data(), 1024);
    // Highest states that do not renormalise: below f << 19.
    const uint64_t top = (static_cast<uint64_t>(f) << 19) - 1;
    const uint64_t k = top / f;
    const uint64_t states[16] = {k * f - 1, k * f, k * f - f + 1, top, (k / 2) * f - 1,
                                 (k / 2) * f, (k / 3) * f + f - 1, 32768, k * f - 2,
                                 (k - 1) * f, (k - 7) * f - 1, (k / 5) * f, top - f,
                                 (k / 9) * f + 1, 32769, 65535};
    uint32_t entries[16];
    for (uint32_t j = 0; j < 16; ++j) {
      a.state[j] = b.state[j] = static_cast<uint32_t>(std::max<uint64_t>(states[j], 32768));
      entries[j] = make_encode_entry(4096 - f, f);
    }
    rans_encode_block_scalar(&a, 0, entries, 0);
    rans_encode_block_avx2(&b, 0, entries, 0);
    ASSERT_EQ(0, std::memcmp(a.state, b.state, 64)) << "f " << f;
  }
}

// The scalar builder's masks: frequency 0 marks a lane bad; Tokens above
// kMaxToken are bad and get the identity entry, as do Tokens below 64.
TEST(EncoderKernels, ScalarMasksMarkUncodableLanes) {
  std::vector<uint32_t> table(256, make_encode_entry(0, 16));
  table[5] = make_encode_entry(100, 0);
  std::vector<uint8_t> sym(2048, 1);
  sym[3 * 128 + 7] = 5;
  sym[9 * 128 + 7] = 240;
  sym[9 * 128 + 8] = 64;
  std::vector<uint16_t> ext(2048, 1);
  const uint32_t base[16] = {};
  uint32_t entries[128][16], extra[128][16];
  uint16_t bad[128], identity[128];
  build_entries_scalar(sym.data(), nullptr, table.data(), base, entries, bad, 128, 0xFFFF);
  EXPECT_EQ(bad[7], 1u << 3);
  build_extra_entries_scalar(sym.data(), ext.data(), extra, bad, identity, 128, 0xFFFF);
  EXPECT_EQ(bad[7], (1u << 3) | (1u << 9));
  EXPECT_EQ(extra[7][9], kIdentityEntry);
  EXPECT_EQ(identity[8], 0xFFFFu & ~(1u << 9));
  EXPECT_EQ(extra[8][9], uniform_entry(2, 1));
}

}  // namespace
}  // namespace kivor
