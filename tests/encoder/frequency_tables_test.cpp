// Count normalisation, canonical table serialisation and EncodeTables, and a
// walk over the format vectors: every table of every coded record parses,
// and those our encoder would write are rewritten byte for byte.
#include "encoder/frequency_tables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bitstream/rans.h"
#include "format/geometry.h"
#include "support/test_files.h"

namespace kivor {
namespace {

std::vector<uint16_t> normalized(const std::vector<uint32_t>& counts) {
  std::vector<uint32_t> c(256, 0);
  std::copy(counts.begin(), counts.end(), c.begin());
  std::vector<uint16_t> f(256);
  normalize_counts(c.data(), f.data());
  return f;
}

TEST(NormalizeCounts, KnownCases) {
  {
    const auto f = normalized({1, 1, 1});
    EXPECT_EQ(f[0], 1366);
    EXPECT_EQ(f[1], 1365);
    EXPECT_EQ(f[2], 1365);
  }
  {
    const auto f = normalized({});
    EXPECT_EQ(f[0], 4096);
    for (uint32_t s = 1; s < 256; ++s) EXPECT_EQ(f[s], 0);
  }
  {
    // 32 and 1 first (sum 4224); the excess comes off the largest, lowest first.
    std::vector<uint32_t> c(256);
    for (uint32_t s = 0; s < 256; ++s) c[s] = s < 128 ? 1000 : 1;
    const auto f = normalized(c);
    for (uint32_t s = 0; s < 256; ++s) EXPECT_EQ(f[s], s < 128 ? 31 : 1) << s;
  }
  {
    // Same counts, the large ones on odd symbols: the excess of 128 is taken
    // from every large symbol once, never from a frequency of 1.
    std::vector<uint32_t> c(256);
    for (uint32_t s = 0; s < 256; ++s) c[s] = s & 1 ? 1000 : 1;
    const auto f = normalized(c);
    for (uint32_t s = 0; s < 256; ++s) EXPECT_EQ(f[s], s & 1 ? 31 : 1) << s;
  }
  {
    // 100 counts raised from 0 to 1 and three that round to 1365: the excess
    // of 99 is below 1365, so the first largest takes it all.
    std::vector<uint32_t> c(256, 0);
    c[10] = c[20] = c[30] = 1000000;
    for (uint32_t s = 100; s < 200; ++s) c[s] = 1;
    const auto f = normalized(c);
    EXPECT_EQ(f[10], 1365 - 99);
    EXPECT_EQ(f[20], 1365);
    EXPECT_EQ(f[30], 1365);
  }
  {
    // The first largest on ties absorbs the difference upwards.
    const auto f = normalized({0, 5, 5, 3});
    EXPECT_EQ(f[1], 1575 + (4096 - 1575 - 1575 - 945));
    EXPECT_EQ(f[2], 1575);
    EXPECT_EQ(f[3], 945);
  }
  {
    // One symbol, whatever its count.
    const auto f = normalized({0, 0, 0, 0, 0, 0, 0xFFFFFFFFu});
    EXPECT_EQ(f[6], 4096);
  }
}

TEST(NormalizeCounts, ExcessIsShavedInRoundsLowestSymbolFirst) {
  // 200 counts of 1 round to 0 and are raised to 1; 56 counts of 200 round to
  // 72. F = 4232: the excess 136 exceeds 72, so two full rounds take 112 and
  // the third takes the last 24 from the lowest large symbols.
  std::vector<uint32_t> c(256, 1);
  for (uint32_t s = 100; s < 156; ++s) c[s] = 200;
  const auto f = normalized(c);
  for (uint32_t s = 0; s < 256; ++s) {
    const uint32_t want = s < 100 || s >= 156 ? 1 : s < 124 ? 69 : 70;
    EXPECT_EQ(f[s], want) << s;
  }
}

TEST(NormalizeCounts, RandomCountsGiveValidTables) {
  std::mt19937 rng(21);
  for (int iter = 0; iter < 2000; ++iter) {
    std::vector<uint32_t> c(256, 0);
    const uint32_t used = 1 + rng() % 256;
    const uint32_t scale = 1u << (rng() % 31);
    for (uint32_t i = 0; i < used; ++i) c[rng() % 256] = rng() % 3 == 0 ? 1 : 1 + rng() % scale;
    const auto f = normalized(c);
    uint32_t sum = 0;
    for (uint32_t s = 0; s < 256; ++s) {
      sum += f[s];
      if (c[s] == 0) ASSERT_EQ(f[s], 0) << iter;
      else ASSERT_GE(f[s], 1) << iter;
    }
    ASSERT_EQ(sum, 4096u) << iter;
  }
}

std::vector<uint8_t> written(const std::vector<uint16_t>& f) {
  std::vector<uint8_t> out(kMaxFrequencyTableBytes + 8, 0xEE);
  const uint32_t n = write_frequency_table(f.data(), out.data());
  EXPECT_LE(n, kMaxFrequencyTableBytes);
  for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE);
  out.resize(n);
  return out;
}

TEST(WriteFrequencyTable, KnownBytes) {
  std::vector<uint16_t> f(256, 0);
  f[0] = 4096;
  EXPECT_EQ(written(f), (std::vector<uint8_t>{0x00, 0x0D, 0x00}));

  // f = {0: 100, 21: 3996}: code 7 + 6 bits, runs of 16 and 4 zeros (codes
  // 0/15 and 0/3), code 12 + 11 bits. Packed from the low bit:
  // 0111 100100 | 0000 1111 | 0000 0011 | 1100 11111001100
  std::fill(f.begin(), f.end(), 0);
  f[0] = 100;
  f[21] = 3996;
  const std::vector<uint8_t> b = written(f);
  ASSERT_EQ(b.size(), 1u + 6u);
  EXPECT_EQ(b[0], 21);
  uint64_t bits = 0;
  for (size_t i = 1; i < b.size(); ++i) bits |= static_cast<uint64_t>(b[i]) << (8 * (i - 1));
  EXPECT_EQ(bits & 0xF, 7u);
  EXPECT_EQ((bits >> 4) & 0x3F, 100u - 64);
  EXPECT_EQ((bits >> 10) & 0xFF, 0xF0u);  // code 0, run 15
  EXPECT_EQ((bits >> 18) & 0xFF, 0x30u);  // code 0, run 3
  EXPECT_EQ((bits >> 26) & 0xF, 12u);
  EXPECT_EQ((bits >> 30) & 0x7FF, 3996u - 2048);
  EXPECT_EQ(bits >> 41, 0u);  // the final byte's high bits are 0
}

TEST(WriteFrequencyTable, RandomTablesParseBackAndAreCanonical) {
  std::mt19937 rng(8);
  for (int iter = 0; iter < 3000; ++iter) {
    std::vector<uint32_t> c(256, 0);
    const uint32_t used = 1 + rng() % (iter % 3 == 0 ? 256 : 12);
    for (uint32_t i = 0; i < used; ++i) c[rng() % 256] = 1 + rng() % 5000;
    const auto f = normalized(c);
    const auto b = written(f);
    ByteCursor in{b.data(), b.data() + b.size()};
    std::vector<uint16_t> back(256);
    ASSERT_EQ(read_frequency_table(in, back.data()), kOk) << iter;
    ASSERT_EQ(in.cur, in.end) << iter;
    ASSERT_EQ(back, f) << iter;
  }
  // The longest serial form: 256 symbols with 15-bit codes or longer.
  std::vector<uint16_t> f(256, 8);
  f[0] = 4096 - 255 * 8;
  EXPECT_LE(written(f).size(), kMaxFrequencyTableBytes);
}

TEST(EncodeTable, EntriesHoldCumulativeAndFrequency) {
  std::vector<uint16_t> f(256, 0);
  f[0] = 4093;
  f[3] = 1;
  f[255] = 2;
  std::vector<uint32_t> t(256);
  build_encode_table(f.data(), t.data());
  EXPECT_EQ(t[0], make_encode_entry(0, 4093));
  EXPECT_EQ(t[3], make_encode_entry(4093, 1));
  EXPECT_EQ(t[255], make_encode_entry(4094, 2));
  std::fill(f.begin(), f.end(), 0);
  f[0] = 4096;
  build_encode_table(f.data(), t.data());
  EXPECT_EQ(t[0], kIdentityEntry);
}

// ---------------------------------------------------------------- format vectors

struct VectorStats {
  uint64_t records = 0, tables = 0, rewritten = 0, sections = 0;
};

// Walks the coded records of one file: parses every FrequencyTable (checking
// the canonical rewrite when `canonical`) and the RansSection at the end.
void walk_file(const std::vector<uint8_t>& f, bool canonical, const std::string& name,
               VectorStats* st) {
  ASSERT_GE(f.size(), 32u) << name;
  const uint32_t width = load_u32le(&f[6]), height = load_u32le(&f[10]);
  const uint32_t ch = f[14], level = f[18], strip_unit = f[19], bps = f[21];
  const uint32_t H = 32 * strip_unit;
  const uint64_t tiles = uint64_t{(width + 127) / 128} * ((height + H - 1) / H);
  const uint64_t groups = (tiles + 15) / 16;
  const uint32_t E = context_count_for(level, bps);
  const uint32_t blocks = bps * ch * (ch < 3 ? 2 : 1);
  ByteCursor file{f.data() + 32, f.data() + f.size()};
  for (uint64_t g = 0; g < groups; ++g) {
    uint32_t len = 0;
    ASSERT_EQ(take_u32le(file, &len), kOk) << name;
    const uint8_t* rec = nullptr;
    ASSERT_EQ(take(file, len, &rec), kOk) << name;
    ByteCursor in{rec, rec + len};
    uint8_t mode = 0;
    ASSERT_EQ(take_u8(in, &mode), kOk);
    if (mode == 1) continue;
    ++st->records;
    uint32_t counts[4] = {};
    if (level <= 1) {
      uint8_t share = 0;
      ASSERT_EQ(take_u8(in, &share), kOk);
      static constexpr uint32_t kLog[4] = {0, 1, 2, 4};
      for (uint32_t n = 0; n < 16 * ch; ++n)
        if ((n / ch) % (1u << kLog[(share >> (2 * (n % ch))) & 3]) == 0) ++counts[n % ch];
    } else {
      const uint32_t mask_bytes = (E + 4) / 8;
      for (uint32_t c = 0; c < ch; ++c) {
        const uint8_t* m = nullptr;
        ASSERT_EQ(take(in, mask_bytes, &m), kOk);
        uint64_t mask = 0;
        for (uint32_t i = 0; i < mask_bytes; ++i) mask |= uint64_t{m[i]} << (8 * i);
        if ((mask >> (E + 3)) & 1) {
          static constexpr uint32_t kTables[4] = {16, 8, 4, 1};
          counts[c] = kTables[(mask >> E) & 3];
        } else {
          counts[c] = static_cast<uint32_t>(__builtin_popcountll(mask & ((1ull << E) - 1)));
        }
      }
    }
    for (uint32_t c = 0; c < ch; ++c) {
      for (uint32_t t = 0; t < counts[c]; ++t) {
        const uint8_t* start = in.cur;
        std::vector<uint16_t> freq(256);
        ASSERT_EQ(read_frequency_table(in, freq.data()), kOk) << name << " group " << g;
        ++st->tables;
        if (canonical) {
          const std::vector<uint8_t> orig(start, in.cur);
          ASSERT_EQ(written(freq), orig) << name << " group " << g;
          ++st->rewritten;
        }
      }
    }
    uint32_t l1 = 0;
    const uint8_t* skip = nullptr;
    ASSERT_EQ(take_u32le(in, &l1), kOk);
    ASSERT_EQ(take(in, l1, &skip), kOk);
    if (bps == 2 && ch >= 3) {
      ASSERT_EQ(take(in, level == 0 ? 1 : H / 64 * 96 + 16, &skip), kOk);
    }
    if (bps == 1 && ch == 3 && level >= 3) {
      uint32_t l2 = 0;
      ASSERT_EQ(take_u32le(in, &l2), kOk);
      ASSERT_EQ(take(in, l2, &skip), kOk);
    }
    RansDecoder d;
    ASSERT_EQ(read_rans_section(in, blocks, &d), kOk) << name << " group " << g;
    ++st->sections;
  }
}

TEST(FormatVectors, TablesParseAndOurSerialisationMatches) {
  const std::filesystem::path root = std::filesystem::path(KV_SOURCE_DIR) / "tests/fixtures/vectors";
  if (!std::filesystem::exists(root)) GTEST_SKIP() << "no vectors";
  VectorStats enc, dec;
  for (const char* sub : {"encode", "decode"}) {
    const bool canonical = std::string(sub) == "encode";
    for (const auto& e : std::filesystem::directory_iterator(root / sub)) {
      if (e.path().extension() != ".kivor") continue;
      walk_file(test::read_file(e.path()), canonical, e.path().filename().string(),
                canonical ? &enc : &dec);
    }
  }
  EXPECT_GT(enc.rewritten, 100u);
  EXPECT_GT(dec.tables, 100u);
  EXPECT_GT(enc.sections + dec.sections, 50u);
  std::printf("encode vectors: %lu records, %lu tables rewritten; decode vectors: %lu records, %lu tables\n",
              (unsigned long)enc.records, (unsigned long)enc.rewritten, (unsigned long)dec.records,
              (unsigned long)dec.tables);
}

}  // namespace
}  // namespace kivor
