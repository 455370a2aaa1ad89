// Interleaved rANS: FrequencyTable parsing, decode tables, Tokens, the
// RansSection checks, and 16-lane round trips from the encode half steps
// through the group decoder's residual steps.
#include "bitstream/rans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bitstream/dec_kernels.h"
#include "bitstream/rans_kernels.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

// Fields packed from the low end of each byte, as tables are serialised.
struct Bits {
  // The first byte holds the index of the last symbol in the table; packed frequency codes follow
  // it.
  std::vector<uint8_t> bytes;
  uint32_t used = 0;  // bits used in the last byte
  // Starting with `used` at 8 marks the first byte as full, so the first `put` opens a new byte
  // and the fields never share bits with `last`.
  explicit Bits(uint8_t last) : bytes{last}, used(8) {}
  // Appends the low `n` bits of `v`, lowest first, opening a zeroed byte whenever the current one
  // is full. A field may straddle bytes: 13 in 4 bits and then 0 in 12 bits gives 0x0D, 0x00. Bits
  // of `v` at or above `n` are dropped.
  Bits& put(uint32_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      if (used == 8) {
        bytes.push_back(0);
        used = 0;
      }
      bytes.back() |= static_cast<uint8_t>(((v >> i) & 1) << used);
      ++used;
    }
    return *this;
  }
  // Frequency f >= 1 as code k = bit length plus the bits below the top bit.
  Bits& freq(uint32_t f) {
    // For f = 100 the bit length is 7, so the code 7 goes out in 4 bits and 100 - 64 = 36 in the
    // next 6. For f = 1 the code alone says everything and no further bits follow. Zero must go
    // through `zeros`, because `__builtin_clz(0)` is undefined.
    const uint32_t k = 32 - __builtin_clz(f);
    put(k, 4);
    if (k >= 2) put(f - (1u << (k - 1)), k - 1);
    return *this;
  }
  // Code 0 opens a run, and the next 4 bits hold the run length minus one: `zeros(0)` covers one
  // symbol and `zeros(15)` covers sixteen.
  Bits& zeros(uint32_t r) { return put(0, 4).put(r, 4); }
};

struct TableCase {
  const char* what;
  std::vector<uint8_t> bytes;
  int expected;
  size_t consumed;  // on success
};

// Cases are built by hand or with `Bits`, and each pins one rule of the format: the frequencies
// must sum to exactly 4096, runs may not pass the last symbol, and codes above 13 are refused.
// `consumed` counts the leading byte and the last, partly used byte.
std::vector<TableCase> table_cases() {
  std::vector<TableCase> cases;
  cases.push_back({"symbol 0 at 4096", {0x00, 0x0D, 0x00}, kOk, 3});
  // The byte 0xEE belongs to whatever follows the table, so the cursor must stop in front of it.
  cases.push_back({"the table ends at its last fetched byte", {0x00, 0x0D, 0x00, 0xEE}, kOk, 3});
  cases.push_back({"last 0 with a frequency below 4096", Bits(0).freq(4095).bytes, kFail, 0});
  cases.push_back({"code 14", Bits(0).put(14, 4).put(0, 12).bytes, kFail, 0});
  cases.push_back({"code 15", Bits(0).put(15, 4).put(0, 12).bytes, kFail, 0});
  // Code 13 with all 12 low bits set means 4096 + 4095 = 8191. The code itself is legal, so the
  // rejection has to come from the value.
  cases.push_back({"a frequency of 8191", Bits(0).put(13, 4).put(4095, 12).bytes, kFail, 0});
  // Symbol 0 takes 16 bits and the run of two zeros takes 8, covering symbols 1 and 2. That is 3
  // bytes after the first one, hence 4 consumed.
  cases.push_back({"zero run ending exactly on last", Bits(2).freq(4096).zeros(1).bytes, kOk, 4});
  cases.push_back({"zero run past last", Bits(2).freq(4096).zeros(2).bytes, kFail, 0});
  // Sixteen zeros cover symbols 0 to 15, one more covers 16, and symbol 17 takes the full 4096.
  // The fields fill 8 + 8 + 16 = 32 bits, so 5 bytes are consumed.
  cases.push_back({"zero run from symbol 0", Bits(17).zeros(15).zeros(0).freq(4096).bytes, kOk, 5});
  cases.push_back({"sum above 4096", Bits(1).freq(4096).freq(1).bytes, kFail, 0});
  cases.push_back({"sum below 4096", Bits(1).freq(2048).freq(2047).bytes, kFail, 0});
  {
    // 30 bits of fields: the two high bits of the fourth byte are ignored.
    Bits b(1);
    // 2048 has bit length 12, so each frequency takes 4 + 11 = 15 bits and two leave 2 bits of the
    // last byte unused.
    b.freq(2048).freq(2048);
    b.bytes.back() |= 0xC0;
    cases.push_back({"high bits of the final byte ignored", b.bytes, kOk, 5});
  }
  cases.push_back({"frequency 1 by code 1", Bits(1).freq(4095).freq(1).bytes, kOk, 4});
  cases.push_back({"empty input", {}, kFail, 0});
  cases.push_back({"only the last byte", {0x00}, kFail, 0});
  return cases;
}

TEST(FrequencyTable, ParseCases) {
  for (const TableCase& c : table_cases()) {
    // The extra byte keeps the allocation non-empty for the empty case, while the cursor still
    // ends at the real size. The copy is skipped there because `data()` of an empty vector may be
    // null.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size() + 1]);
    if (!c.bytes.empty()) std::memcpy(buf.get(), c.bytes.data(), c.bytes.size());
    ByteCursor in{buf.get(), buf.get() + c.bytes.size()};
    uint16_t freq[256];
    // A sentinel that no valid table can hold, so that a failed parse which had already written
    // output would show.
    for (auto& f : freq) f = 0xBEEF;
    EXPECT_EQ(read_frequency_table(in, freq), c.expected) << c.what;
    if (c.expected == kOk) {
      EXPECT_EQ(static_cast<size_t>(in.cur - buf.get()), c.consumed) << c.what;
      uint32_t sum = 0;
      for (uint16_t f : freq) sum += f;
      EXPECT_EQ(sum, 4096u) << c.what;
    } else {
      EXPECT_EQ(in.cur, buf.get()) << c.what;  // cursor and output untouched
      EXPECT_EQ(freq[0], 0xBEEF) << c.what;
    }
  }
}

// The two runs sit back to back because one run covers at most 16 symbols: 1 to 16 come from the
// first and 17 to 20 from the second.
TEST(FrequencyTable, ParsedValuesAndZeroRuns) {
  // f = {0: 100, 1..20: 0, 21: 3996} with two runs (16 and 4 symbols).
  const std::vector<uint8_t> bytes = Bits(21).freq(100).zeros(15).zeros(3).freq(3996).bytes;
  ByteCursor in{bytes.data(), bytes.data() + bytes.size()};
  uint16_t freq[256];
  ASSERT_EQ(read_frequency_table(in, freq), kOk);
  EXPECT_EQ(in.cur, in.end);
  for (uint32_t s = 0; s < 256; ++s)
    EXPECT_EQ(freq[s], s == 0 ? 100 : s == 21 ? 3996 : 0) << s;
}

TEST(FrequencyTable, EveryTruncationIsRejected) {
  // The frequencies are 1000 + 7 + 1 + 3000 + 88 = 4096, and the fields fill exactly 152 bits, or
  // 19 bytes after the first. With no spare bits at the end, even dropping one byte removes part
  // of a needed field.
  Bits bits =
      Bits(200).freq(1000).zeros(15).freq(7).freq(1).zeros(4).freq(3000);
  for (int i = 0; i < 10; ++i) bits.zeros(15);  // symbols 25 .. 184
  const std::vector<uint8_t> bytes = bits.zeros(14).freq(88).bytes;
  {
    // The whole table has to parse first, otherwise the failures below would prove nothing about
    // truncation.
    ByteCursor in{bytes.data(), bytes.data() + bytes.size()};
    uint16_t freq[256];
    ASSERT_EQ(read_frequency_table(in, freq), kOk);
    ASSERT_EQ(in.cur, in.end);
    ASSERT_EQ(freq[200], 88);
  }
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[n + 1]);
    std::memcpy(buf.get(), bytes.data(), n);
    ByteCursor in{buf.get(), buf.get() + n};
    uint16_t freq[256];
    EXPECT_EQ(read_frequency_table(in, freq), kFail) << n;
  }
}

// A decode entry packs the symbol byte in the top 8 bits, the slot's rank within its symbol in the
// middle 12, and f - 1 in the low 12. Storing f - 1 lets 4096 fit in 12 bits. Here symbol 0 owns
// slot 0, symbol 1 owns slots 1 to 3, symbol 254 owns 4 to 4094 and symbol 255 owns 4095.
TEST(RansTable, EntriesAndSymbolBytes) {
  uint16_t freq[256] = {};
  freq[0] = 1;
  freq[1] = 3;
  freq[254] = 4091;
  freq[255] = 1;
  std::vector<uint32_t> t(4096);
  build_rans_table(freq, 1, t.data());
  EXPECT_EQ(t[0], 0u);                                   // residual 0, rank 0, f - 1 = 0
  EXPECT_EQ(t[1], (0xFFu << 24) | (0u << 12) | 2u);      // index 1 is residual -1
  EXPECT_EQ(t[3], (0xFFu << 24) | (2u << 12) | 2u);
  EXPECT_EQ(t[4], (0x7Fu << 24) | (0u << 12) | 4090u);   // index 254 is +127
  EXPECT_EQ(t[4094], (0x7Fu << 24) | (4090u << 12) | 4090u);
  EXPECT_EQ(t[4095], (0x80u << 24) | 0u);                // index 255 is -128
  // The same frequencies rebuilt for 2 bytes per sample leave the slot ranges alone and change
  // only how the symbol byte is stored.
  build_rans_table(freq, 2, t.data());
  EXPECT_EQ(t[4] >> 24, 254u);                           // Tokens are stored as they are
  EXPECT_EQ(t[4095] >> 24, 255u);

  for (uint32_t s = 0; s < 256; ++s) {
    const int8_t r = static_cast<int8_t>(rans_symbol_byte(s, 1));
    // Odd indices are negative residuals and even ones are not: 1 gives -1, 2 gives 1 and 255
    // gives -128. The conditional mixes int with unsigned, so the negative side wraps modulo 2^32
    // until the cast to `int8_t` brings it back.
    EXPECT_EQ(r, static_cast<int8_t>(s & 1 ? -static_cast<int>((s + 1) / 2) : s / 2)) << s;
  }
}

// With f = 4096 and rank equal to the slot, a decode step computes 4096 * (x >> 12) + (x & 4095),
// which is x again. The state never drops below the lower bound, so no refill is due. Silent lanes
// rely on this identity.
TEST(RansTable, CertaintyTableTakesNoWordWhateverTheState) {
  std::vector<uint32_t> cert(4096);
  build_certainty_table(cert.data());
  EXPECT_EQ(cert[4095], (4095u << 12) | 4095u);
  RansDecoder d;
  d.blocks = 1;
  const uint16_t words[1] = {0x1234};
  // One word is on offer, so that a lane which wrongly refilled would move `pos` away from 0.
  d.streams[0] = {reinterpret_cast<const uint8_t*>(words), 0, 1};
  std::mt19937 rng(5);
  const uint32_t offsets[8] = {};
  for (int i = 0; i < 1000; ++i) {
    uint32_t before[8];
    for (uint32_t k = 0; k < 8; ++k) {
      d.state[k] = kRansLower + rng() % (kRansUpper - kRansLower);
      before[k] = d.state[k];
    }
    if (i == 0) d.state[3] = before[3] = kRansLower;  // the smallest state too
    uint8_t sym[8];
    rans_decode_half_scalar(&d, 0, 0, cert.data(), offsets, sym);
    for (uint32_t k = 0; k < 8; ++k) {
      EXPECT_EQ(sym[k], 0);
      EXPECT_EQ(d.state[k], before[k]);
    }
    EXPECT_EQ(d.streams[0].pos, 0u);
  }
}

// Walks the whole value range to show that splitting into a Token and extra bits is reversible and
// that `token_extra_bits` agrees with the encoder about the bit count. A decoder knows the Token
// alone when it asks for that count.
TEST(Token, BinarisationCoversEveryValueBelow2To17) {
  for (uint32_t v = 0; v < (1u << 17); ++v) {
    uint32_t n = 0, extra = 0;
    const uint32_t t = make_token(v, &n, &extra);
    ASSERT_LE(t, kMaxToken) << v;
    ASSERT_EQ(n, token_extra_bits(t)) << v;
    ASSERT_LE(n, 12u);
    ASSERT_LT(extra, 1u << n) << v;
    ASSERT_EQ(token_value(t, extra), v) << v;
  }
  // Token 64 starts at 64 and Token 80 at 128, so 16 Tokens span 64 values with 2 extra bits each.
  // Token 239 with all 12 bits set reaches 131071, the top of the range.
  EXPECT_EQ(token_value(64, 0), 64u);
  EXPECT_EQ(token_value(64, 3), 67u);
  EXPECT_EQ(token_value(80, 0), 128u);
  EXPECT_EQ(token_value(80, 7), 135u);
  EXPECT_EQ(token_extra_bits(239), 12u);
  EXPECT_EQ(token_value(239, 4095), (1u << 17) - 1);
  EXPECT_EQ(zigzag_decode(0), 0);
  EXPECT_EQ(zigzag_decode(1), -1);
  EXPECT_EQ(zigzag_decode(2), 1);
  EXPECT_EQ(zigzag_decode((1u << 17) - 1), -65536);
  EXPECT_EQ(zigzag_encode(-65536), (1u << 17) - 1);
}

// Encoding maps x to ((x / f) << 12) + x % f + c, which stays below 2^31 as long as x < f << 19.
// At the bound itself a word must leave first. For f = 1, x = 2^19 shifts down to 8, and 8 << 12
// is 2^15, exactly the smallest legal state.
TEST(RansEncoder, RenormalisesWhenTheStateEqualsTheBound) {
  // 4095 is the largest frequency that can reach its bound: 4096 << 19 would be 2^31, which is
  // already outside the state range.
  for (uint32_t f : {1u, 3u, 1000u, 4095u}) {
    for (uint32_t x : {(f << 19) - 1, f << 19}) {
      uint32_t y = x;
      bool emits = false;
      uint16_t word = 0;
      // The start 7 % (4097 - f) keeps the symbol's slots within the table. For f = 4095 it is 1,
      // so the symbol owns slots 1 to 4095.
      rans_encode_lane(&y, make_encode_entry(7 % (4097 - f), f), &emits, &word);
      EXPECT_EQ(emits, x == (f << 19)) << f << " " << x;
      EXPECT_GE(y, kRansLower);
      EXPECT_LT(y, kRansUpper);
      // The decode step with a table of that symbol undoes it.
      std::vector<uint32_t> table(4096, 0);
      const uint32_t c = 7 % (4097 - f);
      for (uint32_t k = 0; k < f; ++k) table[c + k] = (9u << 24) | (k << 12) | (f - 1);
      const uint16_t w[1] = {word};
      // The stream has length 1 only if the encoder emitted a word, so the check of `pos` against
      // `length` proves that both directions agree on when a word moves.
      RansStream s{reinterpret_cast<const uint8_t*>(w), 0, emits ? 1u : 0u};
      EXPECT_EQ(rans_decode_lane(&y, table.data(), s), 9u);
      EXPECT_EQ(y, x);
      EXPECT_EQ(s.pos, s.length);
    }
  }
}

// ---------------------------------------------------------------- round trips

constexpr uint32_t kCert = 0xFFFFFFFF;

// A random table of `count` symbols drawn from [lo, hi], at least 1 each.
std::vector<uint16_t> random_freq(std::mt19937& rng, uint32_t count, uint32_t lo, uint32_t hi) {
  // The result sums to exactly 4096. `count` must be at least 1 and no larger than hi - lo + 1,
  // since the loop below keeps drawing until it has that many distinct symbols.
  std::vector<uint16_t> f(256, 0);
  std::vector<uint32_t> syms;
  while (syms.size() < count) {
    const uint32_t s = lo + rng() % (hi - lo + 1);
    if (f[s] == 0) {
      f[s] = 1;
      syms.push_back(s);
    }
  }
  // Each chosen symbol already holds 1, so none can end up with frequency 0 and become impossible
  // to encode.
  uint32_t left = 4096 - count;
  // Geometric-ish weights: a few symbols carry most of the mass.
  for (size_t i = 0; i < syms.size() && left > 0; ++i) {
    // Each symbol takes a random percentage of what is left and the final one takes the rest. With
    // 4000 left and a draw of 25, 1000 goes to this symbol and 3000 remains.
    const uint32_t take = i + 1 == syms.size() ? left : left * (rng() % 100) / 100;
    f[syms[i]] = static_cast<uint16_t>(f[syms[i]] + take);
    left -= take;
  }
  if (left) f[syms[0]] = static_cast<uint16_t>(f[syms[0]] + left);
  return f;
}

// One coding operation on the eight lanes of one half of a block. For 16-bit samples `sym` holds
// Tokens and `extra` their low bits; `extra` stays zero for 8-bit samples.
struct Step {
  uint32_t block = 0;  // token block (symbol block for 1 byte per sample)
  uint32_t half = 0;
  uint32_t table[8] = {};  // table index or kCert
  uint32_t sym[8] = {};    // table index s
  uint32_t extra[8] = {};
};

// Holds the input of a round trip in both forms: decode tables addressed by offset and encode
// entries addressed by symbol. Set `bps` and `freqs`, call `build`, and only then call `draw`,
// which reads the built tables.
struct Scenario {
  uint32_t bps = 1;
  uint32_t blocks = 1;
  std::vector<std::vector<uint16_t>> freqs;
  std::vector<uint32_t> tables;  // decode tables back to back, certainty table last
  std::vector<std::vector<uint32_t>> enc;  // EncodeTables
  std::vector<Step> steps;

  uint32_t cert_offset() const { return static_cast<uint32_t>(freqs.size()) * 4096; }

  void build() {
    tables.assign((freqs.size() + 1) * 4096, 0);
    enc.clear();
    for (size_t i = 0; i < freqs.size(); ++i) {
      build_rans_table(freqs[i].data(), bps, tables.data() + i * 4096);
      std::vector<uint32_t> e(256);
      uint32_t cum = 0;
      for (uint32_t s = 0; s < 256; ++s) {
        // `cum` is the first slot of symbol s and must advance in the same order as the decode
        // table. Entries are made for frequency 0 as well, but `draw` cannot return such a symbol
        // because it owns no slot.
        e[s] = make_encode_entry(cum, freqs[i][s]);
        cum += freqs[i][s];
      }
      enc.push_back(e);
    }
    build_certainty_table(tables.data() + cert_offset());
  }

  // Draws a symbol of table t by its probability.
  uint32_t draw(std::mt19937& rng, uint32_t t) const {
    // Picking a slot uniformly gives each symbol a chance of f / 4096, so no separate cumulative
    // search is needed.
    return rans_symbol_index(tables[t * 4096 + rng() % 4096]);
  }
  uint32_t rans_symbol_index(uint32_t e) const {
    const uint32_t b = e >> 24;
    // Undoes the storage form of the table: Tokens are kept as they are, while an 8-bit entry
    // holds a signed residual. The byte 0xFF is -1 and maps back to index 1.
    if (bps == 2) return b;
    return zigzag_encode(static_cast<int8_t>(b));
  }
};

Scenario random_scenario(uint32_t seed, uint32_t bps, uint32_t blocks, uint32_t steps,
                         uint32_t cert_percent) {
  std::mt19937 rng(seed);
  Scenario sc;
  sc.bps = bps;
  sc.blocks = blocks;
  sc.freqs.push_back(random_freq(rng, 1, 0, 0));      // a single symbol at 4096
  sc.freqs.push_back(random_freq(rng, 256, 0, 255));  // every symbol
  sc.freqs.push_back(random_freq(rng, 3, 0, 5));
  sc.freqs.push_back(random_freq(rng, 40, 0, bps == 2 ? 239 : 255));
  if (bps == 2) {
    sc.freqs.push_back(random_freq(rng, 20, 200, 239));  // many extra bits
  } else {
    sc.freqs.push_back(random_freq(rng, 2, 0, 255));
  }
  // Tokens above 239 never appear.
  if (bps == 2) sc.freqs[1] = random_freq(rng, 240, 0, 239);
  sc.build();
  // With 2 bytes per sample the lower half of the blocks codes Tokens and the upper half codes
  // their extra bits. `blocks` must then be at least 2, or the modulo below would divide by zero.
  const uint32_t token_blocks = bps == 2 ? blocks / 2 : blocks;
  for (uint32_t i = 0; i < steps; ++i) {
    Step st;
    st.block = rng() % token_blocks;
    st.half = rng() & 1;
    for (uint32_t k = 0; k < 8; ++k) {
      // A percentage of 0 makes no lane silent and 100 makes every lane silent, as the draw lies
      // in 0 to 99.
      if (rng() % 100 < cert_percent) {
        st.table[k] = kCert;
        st.sym[k] = 0;
      } else {
        st.table[k] = rng() % sc.freqs.size();
        st.sym[k] = sc.draw(rng, st.table[k]);
      }
      if (bps == 2) {
        const uint32_t n = token_extra_bits(st.sym[k]);
        st.extra[k] = n == 0 ? 0 : rng() & ((1u << n) - 1);
      }
    }
    sc.steps.push_back(st);
  }
  return sc;
}

// Encodes the steps in reverse (extra bits before their Token) and returns the section.
std::vector<uint8_t> encode_scenario(const Scenario& sc, const RansKernels& kernels) {
  std::vector<uint8_t> streams(2 * sc.blocks * kRansStreamRegionBytes);
  RansEncoder e;
  start_rans_encoder(&e, sc.blocks, streams.data(), kRansStreamRegionBytes);
  // rANS works like a stack: the last symbol encoded is the first one decoded. Running the steps
  // backwards lets the decoder go through them forwards.
  for (size_t i = sc.steps.size(); i-- > 0;) {
    const Step& st = sc.steps[i];
    uint32_t skip = 0;
    uint32_t entries[8], extra[8];
    for (uint32_t k = 0; k < 8; ++k) {
      if (st.table[k] == kCert) {
        // A silent lane is left out of encoding altogether. The decoder later runs it through the
        // certainty table, which changes neither state nor stream, so both sides stay in step.
        skip |= 1u << k;
        entries[k] = kIdentityEntry;
      } else {
        entries[k] = sc.enc[st.table[k]][st.sym[k]];
      }
      extra[k] = uniform_entry(sc.bps == 2 ? token_extra_bits(st.sym[k]) : 0, st.extra[k]);
    }
    // The extra bits of Token block b live in block b + blocks / 2: with 8 blocks, the Tokens of
    // block 1 have theirs in block 5.
    if (sc.bps == 2) kernels.encode_half(&e, st.block + sc.blocks / 2, st.half, extra, 0);
    kernels.encode_half(&e, st.block, st.half, entries, skip);
  }
  std::vector<uint8_t> out(rans_section_size(e));
  uint64_t written = 0;
  // A buffer one byte too small has to be refused, which also shows that `rans_section_size` does
  // not overstate the need.
  EXPECT_EQ(write_rans_section(e, out.data(), out.size() - 1, &written), kFail);
  EXPECT_EQ(write_rans_section(e, out.data(), out.size(), &written), kOk);
  EXPECT_EQ(written, out.size());
  return out;
}

// The residual steps the group decoder runs, at one kernel level.
struct ResidualSteps {
  DecodeResiduals8 r8;
  DecodeResiduals16 r16;
};
const ResidualSteps kScalarSteps = {decode_residuals8_scalar, decode_residuals16_scalar};
const ResidualSteps kAvx2Steps = {decode_residuals8_avx2, decode_residuals16_avx2};

// Decodes every step and checks each residual; returns false at the first
// difference. The lanes of the other half are silent, so each residual step
// runs on the step's half alone.
::testing::AssertionResult decode_scenario(const Scenario& sc, const std::vector<uint8_t>& section,
                                           const ResidualSteps& steps) {
  // An exact-size copy: any read past the section would show under ASan.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[section.size()]);
  std::memcpy(buf.get(), section.data(), section.size());
  ByteCursor in{buf.get(), buf.get() + section.size()};
  RansDecoder d;
  if (read_rans_section(in, sc.blocks, &d) != kOk) return ::testing::AssertionFailure() << "section";
  if (in.cur != in.end) return ::testing::AssertionFailure() << "cursor";
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    const uint32_t lane0 = 8 * st.half;
    // One bit per lane over all 16: a step on half 0 silences lanes 8 to 15, a step on half 1
    // lanes 0 to 7. The offsets of the silenced lanes can therefore stay 0.
    const uint32_t silent = st.half == 0 ? 0xFF00u : 0x00FFu;
    uint32_t offsets[16] = {};
    for (uint32_t k = 0; k < 8; ++k)
      offsets[lane0 + k] = st.table[k] == kCert ? sc.cert_offset() : st.table[k] * 4096;
    if (sc.bps == 1) {
      int8_t r[16];
      steps.r8(&d, block_halves(st.block), sc.tables.data(), offsets, silent, r);
      for (uint32_t k = 0; k < 8; ++k)
        if (static_cast<uint8_t>(r[lane0 + k]) != rans_symbol_byte(st.sym[k], 1))
          return ::testing::AssertionFailure() << "step " << i << " lane " << k;
    } else {
      int32_t r[16];
      if (steps.r16(&d, block_halves(st.block), sc.tables.data(), offsets, silent, r) != kOk)
        return ::testing::AssertionFailure() << "step " << i << " rejected";
      for (uint32_t k = 0; k < 8; ++k)
        if (r[lane0 + k] != zigzag_decode(token_value(st.sym[k], st.extra[k])))
          return ::testing::AssertionFailure() << "step " << i << " lane " << k;
    }
    // The residual steps do not report a stream that ran dry, so it is checked after each one to
    // name the first step at fault.
    if (rans_overrun(d)) return ::testing::AssertionFailure() << "overrun at step " << i;
  }
  // A correct decode uses up every word the encoder wrote; a leftover would mean that a refill was
  // missed even though the symbols matched.
  for (uint32_t k = 0; k < 2 * sc.blocks; ++k)
    if (d.streams[k].pos != d.streams[k].length)
      return ::testing::AssertionFailure() << "stream " << k << " not exactly consumed";
  // Decoding undoes encoding completely, so each lane must return to the state the encoder started
  // from.
  for (uint32_t i = 0; i < 16 * sc.blocks; ++i)
    if (d.state[i] != kRansLower) return ::testing::AssertionFailure() << "final state " << i;
  return ::testing::AssertionSuccess();
}

const RansKernels kScalar = {rans_encode_half_scalar, build_rans_table};

struct RoundTripCase {
  const char* what;
  uint32_t bps, blocks, steps, cert_percent;
};

// The 16-bit cases need an even number of blocks, since Tokens and extra bits take half each. No
// case exceeds 8, the most a section accepts.
constexpr RoundTripCase kRoundTrips[] = {
    {"8-bit gray, 2 blocks", 1, 2, 4000, 10},
    {"8-bit RGB, 3 blocks, many silent lanes", 1, 3, 4000, 60},
    {"8-bit, 8 blocks, no silent lanes", 1, 8, 3000, 0},
    {"16-bit gray, 4 blocks", 2, 4, 4000, 10},
    {"16-bit RGBA, 8 blocks", 2, 8, 3000, 30},
    {"a single step", 1, 1, 1, 0},
    {"all lanes silent: empty streams", 2, 2, 500, 100},
};

TEST(RansCoder, RoundTripsOver16Lanes) {
  uint32_t seed = 11;
  for (const RoundTripCase& c : kRoundTrips) {
    const Scenario sc = random_scenario(seed++, c.bps, c.blocks, c.steps, c.cert_percent);
    const std::vector<uint8_t> section = encode_scenario(sc, kScalar);
    EXPECT_TRUE(decode_scenario(sc, section, kScalarSteps)) << c.what;
    if (c.cert_percent == 100) {
      // Silent lanes emit no words, so what remains is the header: 16 states of 4 bytes and 2
      // lengths of 4 bytes, 72 bytes per block. The states keep their starting value.
      EXPECT_EQ(section.size(), 72u * c.blocks) << c.what;
      for (uint32_t i = 0; i < 16 * c.blocks; ++i)
        EXPECT_EQ(load_u32le(section.data() + 4 * i), kRansLower);
    }
  }
}

TEST(RansCoder, ResidualsOf16BitSamplesAndRejectedTokens) {
  // Token 239 with 12 extra bits, Token 64 with 2, and a plain Token 5.
  Scenario sc;
  sc.bps = 2;
  sc.blocks = 2;
  std::vector<uint16_t> f(256, 0);
  // The three weights sum to 4096. Mixing 12, 2 and 0 extra bits within one step makes
  // neighbouring lanes consume very different amounts.
  f[239] = 2000;
  f[64] = 1000;
  f[5] = 1096;
  sc.freqs.push_back(f);
  sc.build();
  std::mt19937 rng(9);
  std::vector<int32_t> want;
  for (int i = 0; i < 300; ++i) {
    Step st;
    st.half = i & 1;
    for (uint32_t k = 0; k < 8; ++k) {
      st.table[k] = 0;
      st.sym[k] = sc.draw(rng, 0);
      st.extra[k] = rng() & ((1u << token_extra_bits(st.sym[k])) - 1);
    }
    sc.steps.push_back(st);
  }
  const std::vector<uint8_t> section = encode_scenario(sc, kScalar);
  std::vector<ResidualSteps> levels = {kScalarSteps};
  if (detect_cpu_level() >= CpuLevel::kAvx2) {
    init_rans_kernels(CpuLevel::kScalar);  // builds the lane-packing tables
    levels.push_back(kAvx2Steps);
  }
  for (const ResidualSteps& steps : levels) EXPECT_TRUE(decode_scenario(sc, section, steps));

  // A table that yields Token 240 in one lane.
  std::vector<uint16_t> bad(256, 0);
  bad[240] = 4096;
  std::vector<uint32_t> tables(2 * 4096);
  build_rans_table(f.data(), 2, tables.data());
  build_rans_table(bad.data(), 2, tables.data() + 4096);
  RansDecoder z;
  z.blocks = 2;
  // 2^20 is a legal state whose low 12 bits are 0, so it selects slot 0. There Token 5 leaves 1096
  // * 256 = 280576, well above 2^15, and the Token pass needs no word from a stream.
  for (uint32_t i = 0; i < 32; ++i) z.state[i] = 1u << 20;
  // Lane 5 alone uses the second table, where Token 240 owns every slot. One bad lane among eight
  // must fail the whole step.
  const uint32_t bad_offsets[16] = {0, 0, 0, 0, 0, 4096};
  for (const ResidualSteps& steps : levels) {
    // The step changes the decoder, so each level starts from its own copy.
    RansDecoder zz = z;
    int32_t r[16];
    EXPECT_EQ(steps.r16(&zz, 0, tables.data(), bad_offsets, 0xFF00, r), kFail);
  }
}

// ---------------------------------------------------------------- section checks

std::vector<uint8_t> section_bytes(uint32_t blocks, const std::vector<uint32_t>& lengths,
                                   size_t stream_bytes, uint32_t state = kRansLower) {
  // Lays a section out by hand: 16 states per block, then the stream lengths, then zeroed stream
  // bytes. Nothing forces the lengths to match `stream_bytes`, which lets callers build
  // inconsistent sections.
  std::vector<uint8_t> b(64 * blocks + 4 * lengths.size() + stream_bytes, 0);
  for (uint32_t i = 0; i < 16 * blocks; ++i) store_u32le(&b[4 * i], state);
  for (size_t k = 0; k < lengths.size(); ++k) store_u32le(&b[64 * blocks + 4 * k], lengths[k]);
  return b;
}

struct SectionCase {
  const char* what;
  uint32_t blocks;
  std::vector<uint8_t> bytes;
  int expected;
};

// Lengths count 16-bit words, so {3, 0, 1, 2} needs 12 bytes. The sum must be taken in more than
// 32 bits: 0xFFFFFFFF + 2 would wrap to 1 word and seem to fit the 2 bytes present.
TEST(RansSection, Checks) {
  std::vector<SectionCase> cases = {
      {"empty streams", 1, section_bytes(1, {0, 0}, 0), kOk},
      {"streams fill the rest", 2, section_bytes(2, {3, 0, 1, 2}, 12), kOk},
      {"one byte short of 72 B", 1, std::vector<uint8_t>(71, 0), kFail},
      {"two blocks in 143 bytes", 2, std::vector<uint8_t>(143, 0), kFail},
      {"a byte left over", 1, section_bytes(1, {1, 0}, 3), kFail},
      {"a word missing", 1, section_bytes(1, {1, 1}, 2), kFail},
      {"a word too many", 1, section_bytes(1, {1, 0}, 4), kFail},
      {"lengths whose 32-bit sum wraps to 0", 1, section_bytes(1, {0x80000000u, 0x80000000u}, 0),
       kFail},
      {"lengths whose 32-bit sum wraps to the bytes left", 1,
       section_bytes(1, {0xFFFFFFFFu, 2}, 2), kFail},
      {"state 2^15 - 1", 1, section_bytes(1, {0, 0}, 0, kRansLower - 1), kFail},
      {"state 2^31", 1, section_bytes(1, {0, 0}, 0, kRansUpper), kFail},
      {"state 2^31 - 1", 1, section_bytes(1, {0, 0}, 0, kRansUpper - 1), kOk},
      {"no state blocks", 0, section_bytes(1, {0, 0}, 0), kFail},
      {"more than 8 state blocks", 9, section_bytes(9, std::vector<uint32_t>(18, 0), 0), kFail},
  };
  {
    std::vector<uint8_t> b = section_bytes(2, {0, 0, 0, 0}, 0);
    // States are stored block by block, 16 each, so index 21 is 16 + 5. A fault beyond the first
    // block shows that every state is checked.
    store_u32le(&b[4 * 21], 7);  // lane 5 of block 1
    cases.push_back({"one state below 2^15", 2, b, kFail});
  }
  for (const SectionCase& c : cases) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.bytes.size() + 1]);
    if (!c.bytes.empty()) std::memcpy(buf.get(), c.bytes.data(), c.bytes.size());
    ByteCursor in{buf.get(), buf.get() + c.bytes.size()};
    RansDecoder d;
    d.blocks = 77;  // the caller's record changes only on success
    EXPECT_EQ(read_rans_section(in, c.blocks, &d), c.expected) << c.what;
    if (c.expected == kOk) {
      EXPECT_EQ(in.cur, in.end) << c.what;
      EXPECT_EQ(d.blocks, c.blocks) << c.what;
      EXPECT_FALSE(rans_overrun(d)) << c.what;
    } else {
      EXPECT_EQ(in.cur, buf.get()) << c.what;
      EXPECT_EQ(d.blocks, 77u) << c.what;
    }
  }
}

TEST(RansSection, StreamsFollowTheLengthsInOrder) {
  std::vector<uint8_t> b = section_bytes(1, {2, 1}, 6);
  for (int i = 0; i < 6; ++i) b[72 + i] = static_cast<uint8_t>(0x10 + i);
  ByteCursor in{b.data(), b.data() + b.size()};
  RansDecoder d;
  ASSERT_EQ(read_rans_section(in, 1, &d), kOk);
  EXPECT_EQ(d.streams[0].words, b.data() + 72);
  EXPECT_EQ(d.streams[0].length, 2u);
  EXPECT_EQ(d.streams[1].words, b.data() + 76);
  // Stream 1 starts after the two words of stream 0, at 72 + 4 = 76, where the bytes 0x14, 0x15
  // read as little-endian 0x1514. Reading it before stream 0 shows that each stream keeps its own
  // position.
  EXPECT_EQ(rans_next_word(d.streams[1]), 0x1514u);
  EXPECT_EQ(rans_next_word(d.streams[0]), 0x1110u);
}

TEST(RansSection, AStreamOneWordShortOverrunsAtTheStepThatNeedsIt) {
  const Scenario sc = random_scenario(77, 1, 1, 2000, 0);
  std::vector<uint8_t> section = encode_scenario(sc, kScalar);
  ASSERT_TRUE(decode_scenario(sc, section, kScalarSteps));
  // Drop the last word of stream 0 (the section then ends with stream 1).
  const uint32_t len0 = load_u32le(&section[64]);
  ASSERT_GT(len0, 0u);
  // The length has to shrink together with the bytes, or the section check would refuse the input
  // before any step ran.
  store_u32le(&section[64], len0 - 1);
  section.erase(section.begin() + 72 + 2 * (len0 - 1), section.begin() + 72 + 2 * len0);
  // An exact-size copy: reads past a stream's end must not touch memory.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[section.size()]);
  std::memcpy(buf.get(), section.data(), section.size());
  ByteCursor in{buf.get(), buf.get() + section.size()};
  RansDecoder d;
  ASSERT_EQ(read_rans_section(in, 1, &d), kOk);
  size_t overrun_step = sc.steps.size();
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& st = sc.steps[i];
    uint32_t offsets[8];
    // The scenario was made with no silent lanes, so `kCert` cannot occur here and each index
    // gives a real table.
    for (uint32_t k = 0; k < 8; ++k) offsets[k] = st.table[k] * 4096;
    uint8_t sym[8];
    const uint32_t before = d.streams[0].pos;
    rans_decode_half_scalar(&d, st.block, st.half, sc.tables.data(), offsets, sym);
    // `pos` keeps counting past `length`, which is what reveals the overrun. The loop stops at the
    // first such step, as later symbols would be meaningless.
    if (rans_overrun(d)) {
      overrun_step = i;
      EXPECT_EQ(st.half, 0u);
      EXPECT_GT(d.streams[0].pos, before);
      break;
    }
  }
  // The missing word is the last one of stream 0: the last step of half 0 that took a word.
  ASSERT_LT(overrun_step, sc.steps.size());
  // `length` is now len0 - 1, so a position of len0 means that exactly one word too many was
  // requested.
  EXPECT_EQ(d.streams[0].pos, len0);
}

// ---------------------------------------------------------------- AVX2 agreement

const RansKernels kAvx2 = {rans_encode_half_avx2, build_rans_table_avx2};

// Call this before using an AVX2 kernel: besides testing the processor it prepares the tables
// those kernels depend on.
bool have_avx2() {
  if (detect_cpu_level() < CpuLevel::kAvx2) return false;
  init_rans_kernels(CpuLevel::kScalar);  // builds the lane-packing tables
  return true;
}

TEST(RansKernels, Avx2RoundTripsMatchScalarSections) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  uint32_t seed = 300;
  for (const RoundTripCase& c : kRoundTrips) {
    const Scenario sc = random_scenario(seed++, c.bps, c.blocks, c.steps, c.cert_percent);
    const std::vector<uint8_t> scalar = encode_scenario(sc, kScalar);
    const std::vector<uint8_t> vector = encode_scenario(sc, kAvx2);
    // The vector encoder must match byte for byte, not merely decode to the same symbols, so a
    // section does not depend on the machine that wrote it.
    EXPECT_EQ(vector, scalar) << c.what;
    EXPECT_TRUE(decode_scenario(sc, scalar, kAvx2Steps)) << c.what;
  }
}

// Tables of both sample widths: a single symbol, all 256 equal, runs that end
// just before, at and after a multiple of 8 near slot 4095, and random sparse
// tables. Nothing past the 4096 entries may be written.
TEST(RansKernels, Avx2TableBuildingMatchesScalar) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  std::vector<std::array<uint16_t, 256>> cases;
  std::array<uint16_t, 256> f{};
  f[17] = 4096;
  cases.push_back(f);
  f.fill(16);
  cases.push_back(f);
  for (uint32_t last : {1u, 7u, 8u, 9u, 13u}) {
    f.fill(0);
    // The final run starts at slot 4096 - last: 4088 for a length of 8, which is a multiple of 8,
    // and 4083 for 13, which is not.
    f[0] = static_cast<uint16_t>(4096 - 3 - last);
    f[1] = 3;  // leaves the last run unaligned
    f[255] = static_cast<uint16_t>(last);
    cases.push_back(f);
  }
  std::mt19937 rng(8);
  for (int i = 0; i < 200; ++i) {
    f.fill(0);
    uint32_t left = 4096;
    while (left > 0) {
      // Even cases crowd the weight onto the first 24 symbols and odd ones spread it over all 256.
      // Repeated draws add up, and `add` is capped at what is left, so the sum ends at exactly
      // 4096.
      const uint32_t s = rng() % (i % 2 ? 256 : 24);
      const uint32_t add = std::min<uint32_t>(left, 1 + rng() % (i % 3 ? 40 : 600));
      f[s] = static_cast<uint16_t>(f[s] + add);
      left -= add;
    }
    cases.push_back(f);
  }
  for (size_t i = 0; i < cases.size(); ++i)
    for (uint32_t bps : {1u, 2u}) {
      // The 8 spare entries equal one AVX2 vector of 32-bit values; comparing them too catches a
      // final store that runs over the end.
      std::vector<uint32_t> want(4096 + 8, 0xDEADBEEF), got(4096 + 8, 0xDEADBEEF);
      build_rans_table(cases[i].data(), bps, want.data());
      build_rans_table_avx2(cases[i].data(), bps, got.data());
      ASSERT_EQ(want, got) << "case " << i << " bps " << bps;
    }
}

// The table-driven step's agreement is DecodeKernels.Avx2ResidualStepsMatchScalar.
TEST(RansKernels, Avx2UniformStepMatchesScalarOnArbitraryStates) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(42);
  for (uint32_t length : {0u, 1u, 7u, 8u, 9u, 15u, 64u, 1000u}) {
    // An exact-size stream: the vector step must fall back near its end.
    std::unique_ptr<uint8_t[]> words(new uint8_t[2 * length + 1]);
    for (uint32_t i = 0; i < 2 * length; ++i) words[i] = static_cast<uint8_t>(rng());
    RansDecoder a;
    a.blocks = 2;
    for (uint32_t i = 0; i < 32; ++i) {
      const uint32_t r = rng() % 4;
      // About half of the states sit on one of the two ends of the legal range, where refill
      // decisions are most likely to differ.
      a.state[i] = r == 0 ? kRansLower : r == 1 ? kRansUpper - 1 : kRansLower + rng() % (kRansUpper - kRansLower);
    }
    // All four streams share the same bytes but advance separately. The copy into `b` comes after
    // this, so both decoders start out identical.
    for (uint32_t k = 0; k < 4; ++k) a.streams[k] = {words.get(), 0, length};
    RansDecoder b = a;
    // Runs on for up to 64 words past the end of stream 0 before stopping, so the two versions
    // must also agree after an overrun.
    for (int step = 0; step < 3000 && a.streams[0].pos <= length + 64; ++step) {
      const uint32_t block = rng() & 1, half = rng() & 1;
      uint32_t nbits[8];
      // Widths from 0 to 12 match the range of extra bits a Token can ask for.
      for (uint32_t k = 0; k < 8; ++k) nbits[k] = rng() % 13;
      uint32_t ba[8], bb[8];
      rans_decode_uniform_half_scalar(&a, block, half, nbits, ba);
      rans_decode_uniform_half_avx2(&b, block, half, nbits, bb);
      ASSERT_EQ(std::memcmp(ba, bb, sizeof ba), 0) << length << " " << step;
      ASSERT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0) << length << " " << step;
      for (uint32_t k = 0; k < 4; ++k) ASSERT_EQ(a.streams[k].pos, b.streams[k].pos);
    }
  }
}

TEST(RansKernels, Avx2EncodeMatchesScalarUpToOverflow) {
  if (!have_avx2()) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(43);
  // Sizes are in bytes per stream. 14, 16 and 18 hold 7, 8 and 9 words, just around the 8 words
  // that one step over eight lanes can emit at most.
  for (uint64_t region : {uint64_t{0}, uint64_t{2}, uint64_t{14}, uint64_t{16}, uint64_t{18},
                          uint64_t{100}, uint64_t{4000}}) {
    std::vector<uint8_t> sa(2 * region + 32, 0), sb(2 * region + 32, 0);
    RansEncoder a, b;
    start_rans_encoder(&a, 1, sa.data(), region);
    start_rans_encoder(&b, 1, sb.data(), region);
    for (int step = 0; step < 2000; ++step) {
      uint32_t entries[8];
      for (uint32_t k = 0; k < 8; ++k) {
        // A third of the entries have f = 4096 and never emit; the rest mix small frequencies,
        // which emit often, with arbitrary ones.
        const uint32_t f = rng() % 3 == 0 ? 4096 : 1 + rng() % (rng() % 2 ? 16 : 4095);
        entries[k] = make_encode_entry(rng() % (4097 - f), f);
      }
      // Skipped lanes keep ordinary entries here, unlike in `encode_scenario`, so the mask alone
      // has to make both kernels leave them out.
      const uint32_t skip = rng() % 4 == 0 ? rng() & 0xFF : 0;
      const uint32_t half = rng() & 1;
      rans_encode_half_scalar(&a, 0, half, entries, skip);
      rans_encode_half_avx2(&b, 0, half, entries, skip);
      ASSERT_EQ(std::memcmp(a.state, b.state, sizeof a.state), 0) << region << " " << step;
      ASSERT_EQ(a.overflow, b.overflow) << region << " " << step;
      // The encoders write to separate buffers, so offsets are compared rather than pointers.
      for (uint32_t k = 0; k < 2; ++k)
        ASSERT_EQ(a.streams[k].write - sa.data(), b.streams[k].write - sb.data());
    }
    // Only the written words count; bytes below the write pointer are free.
    for (uint32_t k = 0; k < 2; ++k) {
      // Words are written downwards from `end`, which makes the range from `write` to `end` the
      // finished output.
      const size_t from = static_cast<size_t>(a.streams[k].write - sa.data());
      const size_t to = static_cast<size_t>(a.streams[k].end - sa.data());
      EXPECT_TRUE(std::equal(sa.begin() + from, sa.begin() + to, sb.begin() + from)) << region;
    }
    EXPECT_EQ(a.overflow, region < 4000) << region;
  }
}

}  // namespace
}  // namespace kivor
