// AVX2 kernels of the analysis against their scalar definitions.
#include <gtest/gtest.h>

#include <vector>

#include "analysis/kernels.h"
#include "analysis_harness.h"

namespace kivor {
namespace {

bool same(const FixedCosts32& a, const FixedCosts32& b) {
  for (int m = 0; m < 5; ++m)
    if (a.bits[m] != b.bits[m] || a.l1[m] != b.l1[m]) return false;
  return a.bits6 == b.bits6 && a.sum == b.sum;
}

TEST(AnalysisKernels, FixedCostsAvx2MatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> row(40), up(40);
  for (uint32_t i = 0; i < 30000; ++i) {
    // Noise, narrow noise, and the extremes 0 / 255 that wrap residuals.
    for (uint32_t k = 0; k < 40; ++k) {
      const uint32_t h = test::noise(k, i, 0), g = test::noise(k, i, 1);
      switch (i % 3) {
        case 0: row[k] = uint8_t(h), up[k] = uint8_t(g); break;
        case 1: row[k] = uint8_t(120 + h % 9), up[k] = uint8_t(120 + g % 9); break;
        default: row[k] = (h & 1) ? 255 : 0, up[k] = (g & 1) ? 255 : 0; break;
      }
    }
    const uint8_t c6 = (i & 1) ? 128 : 0;
    FixedCosts32 a = {}, b = {};
    fixed_costs32_u8_scalar(row.data() + 4, up.data() + 4, c6, &a);
    fixed_costs32_u8_avx2(row.data() + 4, up.data() + 4, c6, &b);
    ASSERT_TRUE(same(a, b)) << "case " << i;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, LsAccumulateAvx2MatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  constexpr uint32_t kStride = 22;
  for (uint32_t n = 1; n <= kStride; ++n) {
    std::vector<int64_t> a(kStride * kStride + 4, 7), b(kStride * kStride + 4, 7);
    for (uint32_t rep = 0; rep < 50; ++rep) {
      int32_t d[kStride + 3] = {};
      for (uint32_t i = 0; i < n; ++i)
        d[i] = static_cast<int32_t>(test::noise(i, rep, n) % (1u << 18)) - (1 << 17);
      ls_accumulate_scalar(d, n, kStride, a.data());
      ls_accumulate_avx2(d, n, kStride, b.data());
    }
    ASSERT_EQ(a, b) << "n " << n;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, ResidualCostsAvx2MatchesScalarOnAllBytePairs) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> v(65536 + 1), p(65536 + 1);
  for (size_t i = 0; i < 65536; ++i) {
    v[i] = uint8_t(i >> 8);
    p[i] = uint8_t(i);
  }
  for (size_t off : {0, 1}) {
    uint64_t ba = 0, la = 0, bb = 0, lb = 0;
    for (size_t i = 0; i + 32 <= 65536; i += 32) {
      residual_costs32_u8_scalar(&v[i + off], &p[i + off], &ba, &la);
      residual_costs32_u8_avx2(&v[i + off], &p[i + off], &bb, &lb);
    }
    EXPECT_EQ(ba, bb) << "off " << off;
    EXPECT_EQ(la, lb) << "off " << off;
  }
}

}  // namespace
}  // namespace kivor

namespace kivor {
namespace {

TEST(AnalysisKernels, SymbolsAvx2MatchesScalar) {
  if (detect_cpu_level() < CpuLevel::kAvx2) GTEST_SKIP() << "no AVX2";
  for (uint32_t rep = 0; rep < 2000; ++rep) {
    int16_t res[128];
    uint8_t adj[128];
    for (uint32_t x = 0; x < 128; ++x) {
      const uint32_t h = test::noise(x, rep, 5);
      // Every residual value, sparse rows, and whole zero blocks.
      res[x] = rep % 4 == 0 ? 0 : static_cast<int16_t>(static_cast<int8_t>(h));
      if (rep % 4 == 1 && (x >> 5) == (rep >> 2) % 4) res[x] = 0;
      if (rep % 4 == 2 && h % 7) res[x] = 0;
      adj[x] = static_cast<uint8_t>(h >> 8) & 7;
    }
    uint8_t sa[128], sb[128];
    uint16_t ma[128], mb[128];
    uint32_t aa[4] = {}, ab[4] = {};
    int32_t xa = static_cast<int32_t>(rep % 3) - 1, xb = xa;
    symbols128_u8_scalar(res, adj, sa, ma, aa, &xa);
    symbols128_u8_avx2(res, adj, sb, mb, ab, &xb);
    ASSERT_EQ(0, std::memcmp(sa, sb, 128)) << rep;
    ASSERT_EQ(0, std::memcmp(ma, mb, 256)) << rep;
    for (int q = 0; q < 4; ++q) ASSERT_EQ(aa[q] != 0, ab[q] != 0) << rep;
    ASSERT_EQ(xa, xb) << rep;
  }
}

}  // namespace
}  // namespace kivor
