// Range coder: known byte sequences, carry propagation, reading past the end
// of a section, model limits, bounded output, and random round trips.
#include "bitstream/range_coder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace kivor {
namespace {

std::vector<uint8_t> finished_bytes(RangeEncoder& enc, std::vector<uint8_t>& buf) {
  const uint64_t n = enc.finish();
  return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(RangeEncoder, FinishWithoutDecisionsWritesFiveZeroBytes) {
  std::vector<uint8_t> buf(16, 0xAA);
  RangeEncoder enc;
  enc.start(buf.data(), buf.size());
  EXPECT_EQ(finished_bytes(enc, buf), std::vector<uint8_t>(5, 0));
  EXPECT_EQ(buf[5], 0xAA);
}

TEST(RangeEncoder, OneBitAtEvenOddsHasKnownBytes) {
  // bound = 0x1FFFFF * 1024 = 0x7FFFFC00 becomes low; the second shift holds a
  // 0xFF byte back until the third releases it.
  std::vector<uint8_t> buf(16);
  RangeEncoder enc;
  enc.start(buf.data(), buf.size());
  BitModel m = kBitModelInit;
  enc.encode_bit(&m, 1);
  EXPECT_EQ(m, 1024 - 32);
  EXPECT_EQ(finished_bytes(enc, buf), (std::vector<uint8_t>{0x00, 0x7F, 0xFF, 0xFC, 0x00}));

  RangeDecoder dec;
  BitModel dm = kBitModelInit;
  dec.start(buf.data(), 5);
  EXPECT_EQ(dec.decode_bit(&dm), 1u);
  EXPECT_EQ(dm, m);
}

TEST(RangeEncoder, CarryRipplesThroughPendingFFBytes) {
  std::vector<uint8_t> buf(16, 0xAA);
  RangeEncoder enc;
  enc.start(buf.data(), buf.size());
  // The state after a 0x12 byte and three 0xFF bytes were held back, then a carry.
  enc.cache = 0x12;
  enc.pending = 4;
  enc.low = (1ull << 32) | 0x34000000u;
  enc.shift_low();
  ASSERT_EQ(enc.size(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 4),
            (std::vector<uint8_t>{0x13, 0x00, 0x00, 0x00}));
  EXPECT_EQ(enc.cache, 0x34);
  EXPECT_EQ(enc.pending, 1u);
  EXPECT_EQ(enc.low, 0u);

  // Without a carry the held bytes come out as 0xFF behind the cache.
  enc.start(buf.data(), buf.size());
  enc.cache = 0x12;
  enc.pending = 3;
  enc.low = 0x56000000u;
  enc.shift_low();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 3),
            (std::vector<uint8_t>{0x12, 0xFF, 0xFF}));
  // A top byte of 0xFF without carry is held back and writes nothing.
  enc.low = 0xFF123456u;
  enc.shift_low();
  EXPECT_EQ(enc.size(), 3u);
  EXPECT_EQ(enc.pending, 2u);
}

TEST(RangeDecoder, ShortSectionsReadZerosWithoutReadingPastTheEnd) {
  for (size_t len = 0; len <= 4; ++len) {
    // An exact-size heap block: a read past it would show under ASan.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[len == 0 ? 1 : len]);
    for (size_t i = 0; i < len; ++i) bytes[i] = 0;
    RangeDecoder dec;
    dec.start(bytes.get(), len);
    EXPECT_EQ(dec.cursor, dec.end) << len;
    EXPECT_EQ(dec.code, 0u) << len;
    BitModel m = kBitModelInit;
    for (int i = 0; i < 100; ++i) EXPECT_EQ(dec.decode_bit(&m), 0u) << len;
    EXPECT_EQ(dec.decode_direct_bits(20), 0u);
    EXPECT_EQ(dec.cursor, dec.end) << len;
  }
}

TEST(RangeDecoder, CodeBytesFollowTheSkippedFirstByte) {
  const uint8_t bytes[3] = {0x00, 0xAB, 0xCD};
  RangeDecoder dec;
  dec.start(bytes, 3);
  EXPECT_EQ(dec.code, 0xABCD0000u);
  EXPECT_EQ(dec.cursor, bytes + 3);
}

TEST(BitModel, AdaptationStaysWithin31And2047) {
  std::vector<uint8_t> buf(4096);
  RangeEncoder enc;
  enc.start(buf.data(), buf.size());
  BitModel up = kBitModelInit, down = kBitModelInit;
  for (int i = 0; i < 2000; ++i) enc.encode_bit(&up, 0);
  EXPECT_GE(up, 2017);
  EXPECT_LE(up, 2047);
  const BitModel top = up;
  enc.encode_bit(&up, 0);
  EXPECT_EQ(up, top);  // (2048 - p) >> 5 is 0 above 2016
  for (int i = 0; i < 2000; ++i) enc.encode_bit(&down, 1);
  EXPECT_EQ(down, 31);
  enc.encode_bit(&down, 1);
  EXPECT_EQ(down, 31);
}

enum class Op : uint8_t { kBit, kDirect, kTree, kDirectBits };
struct Decision {
  Op op;
  uint32_t model;  // model index (kBit) or tree index (kTree)
  uint32_t n;
  uint32_t value;
};

// Random decisions; skewed models make long 0xFF runs and carries likely.
std::vector<Decision> random_decisions(std::mt19937& rng, size_t count) {
  std::vector<Decision> out;
  std::vector<double> p0(16);
  for (auto& p : p0) p = std::uniform_real_distribution<double>(0, 1)(rng);
  p0[0] = 0.999;
  p0[1] = 0.001;
  for (size_t i = 0; i < count; ++i) {
    Decision d{};
    const uint32_t kind = rng() % 8;
    if (kind < 5) {
      d.op = Op::kBit;
      d.model = rng() % 16;
      d.value = std::bernoulli_distribution(1 - p0[d.model])(rng) ? 1 : 0;
    } else if (kind == 5) {
      d.op = Op::kDirect;
      d.value = rng() & 1;
    } else if (kind == 6) {
      d.op = Op::kTree;
      d.model = rng() % 4;
      d.n = 1 + d.model * 2;  // trees of 1, 3, 5, 7 bits
      d.value = (rng() % 3 == 0 ? rng() : 0) & ((1u << d.n) - 1);
    } else {
      d.op = Op::kDirectBits;
      d.n = rng() % 33;
      d.value = d.n == 32 ? rng() : rng() & ((1u << d.n) - 1);
    }
    out.push_back(d);
  }
  return out;
}

struct Models {
  BitModel bits[16];
  BitModel trees[4][128];
  Models() {
    reset_bit_models(bits, 16);
    for (auto& t : trees) reset_bit_models(t, 128);
  }
};

// Codes every decision with fresh models.
void encode_decisions(const std::vector<Decision>& ds, RangeEncoder* enc) {
  Models m;
  for (const Decision& d : ds) {
    switch (d.op) {
      case Op::kBit: enc->encode_bit(&m.bits[d.model], d.value); break;
      case Op::kDirect: enc->encode_direct_bit(d.value); break;
      case Op::kTree: enc->encode_tree(m.trees[d.model], d.n, d.value); break;
      case Op::kDirectBits: enc->encode_direct_bits(d.n, d.value); break;
    }
  }
}

std::vector<uint8_t> encode_all(const std::vector<Decision>& ds) {
  std::vector<uint8_t> buf(ds.size() * 5 + 16);
  RangeEncoder enc;
  enc.start(buf.data(), buf.size());
  encode_decisions(ds, &enc);
  const uint64_t n = enc.finish();
  EXPECT_FALSE(enc.overflowed());
  buf.resize(n);
  return buf;
}

TEST(RangeCoder, RandomDecisionSequencesRoundTrip) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    const std::vector<Decision> ds = random_decisions(rng, seed * 97);
    std::vector<uint8_t> bytes = encode_all(ds);
    ASSERT_GE(bytes.size(), 5u);
    EXPECT_EQ(bytes[0], 0) << seed;
    const size_t len = bytes.size();
    bytes.insert(bytes.end(), 8, 0x5A);  // sentinels: decoding must stop at len
    RangeDecoder dec;
    dec.start(bytes.data(), len);
    Models m;
    for (size_t i = 0; i < ds.size(); ++i) {
      const Decision& d = ds[i];
      uint32_t got = 0;
      switch (d.op) {
        case Op::kBit: got = dec.decode_bit(&m.bits[d.model]); break;
        case Op::kDirect: got = dec.decode_direct_bit(); break;
        case Op::kTree: got = dec.decode_tree(m.trees[d.model], d.n); break;
        case Op::kDirectBits: got = dec.decode_direct_bits(d.n); break;
      }
      ASSERT_EQ(got, d.value) << "seed " << seed << " decision " << i;
    }
    EXPECT_LE(dec.cursor, bytes.data() + len);
  }
}

TEST(RangeCoder, HeldBackBytesAndCarriesOccurAndRoundTrip) {
  // Direct bits give about one output byte per 8 decisions, so among ~25,000
  // bytes some top bytes are 0xFF (held back) and some additions carry.
  std::mt19937 rng(7);
  std::vector<uint32_t> bits(200000);
  for (auto& b : bits) b = rng() & 1;
  std::vector<uint8_t> buf(bits.size() / 4);
  RangeEncoder enc;
  enc.start(buf.data(), buf.size());
  uint64_t max_pending = 0, carries = 0;
  for (uint32_t b : bits) {
    enc.encode_direct_bit(b);
    max_pending = std::max(max_pending, enc.pending);
    carries += enc.low >> 32;
  }
  const uint64_t n = enc.finish();
  ASSERT_FALSE(enc.overflowed());
  EXPECT_GT(max_pending, 1u);
  EXPECT_GT(carries, 0u);
  RangeDecoder dec;
  dec.start(buf.data(), n);
  for (size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(dec.decode_direct_bit(), bits[i]) << i;
}

TEST(RangeEncoder, BoundedOutputCountsButNeverWritesPastCapacity) {
  std::mt19937 rng(3);
  const std::vector<Decision> ds = random_decisions(rng, 3000);
  const std::vector<uint8_t> full = encode_all(ds);
  for (uint64_t cap : {uint64_t{0}, uint64_t{1}, uint64_t{full.size() / 2}, uint64_t{full.size() - 1},
                       uint64_t{full.size()}}) {
    std::vector<uint8_t> buf(full.size() + 8, 0xC3);
    RangeEncoder enc;
    enc.start(buf.data(), cap);
    encode_decisions(ds, &enc);
    EXPECT_EQ(enc.finish(), full.size()) << cap;
    EXPECT_EQ(enc.overflowed(), cap < full.size()) << cap;
    for (uint64_t i = 0; i < cap; ++i) ASSERT_EQ(buf[i], full[i]) << cap;
    for (uint64_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xC3) << cap;
  }
}

}  // namespace
}  // namespace kivor
