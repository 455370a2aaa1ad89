// Least-squares solve and quantisation, and the inter-channel weight fit.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/inter_channel.h"
#include "analysis/least_squares.h"

namespace kivor {
namespace {

// Statistics of samples (regressors, target) as the analysis accumulates them.
LsStats stats_of(const std::vector<std::vector<int64_t>>& samples) {
  LsStats s{};
  for (const auto& v : samples) {
    // The outer product of the whole sample is added, target included, so the last used row and
    // column hold the regressor-target products and the corner holds the target energy. Rows are
    // kStatsDim apart whatever the sample length, so a sample must not be longer than that.
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t k = 0; k < v.size(); ++k) s.m[i * kStatsDim + k] += v[i] * v[k];
    ++s.count;
  }
  return s;
}

TEST(LeastSquares, FlatStatisticsGiveTheWPredictor) {
  struct Shape {
    uint32_t t, cross;
    int32_t scale, limit;
  };
  for (const Shape sh : {Shape{4, 0, 64, 127}, Shape{12, 0, 1024, 2037}, Shape{20, 0, 64, 127},
                         Shape{16, 2, 64, 127}, Shape{16, 1, 1024, 2037}}) {
    // W is not a regressor, and each cross plane has three regressors for its four weights. With t
    // = 16 and cross = 2 that gives 15 + 6 = 21 regressors but 16 + 8 = 24 weights, which fills w.
    const uint32_t u = (sh.t - 1) + 3 * sh.cross;
    // The extra element is the target. All products are zero while count is 50, so the normal
    // equations are singular and the solver has to cope with that.
    LsStats s = stats_of(std::vector<std::vector<int64_t>>(50, std::vector<int64_t>(u + 1, 0)));
    const LsStats* p = &s;
    int16_t w[24];
    // Starts at -1 so that an error output left unwritten fails the check for 0.0.
    double e = -1;
    ASSERT_TRUE(solve_weights(&p, 1, sh.t, sh.cross, sh.scale, sh.limit, w, &e)) << sh.t;
    EXPECT_EQ(w[0], sh.scale);
    // Runs past the weights in use: w starts uninitialised, so the solver must also zero the tail.
    for (uint32_t j = 1; j < 24; ++j) EXPECT_EQ(w[j], 0) << "t " << sh.t << " j " << j;
    EXPECT_EQ(e, 0.0);
  }
}

TEST(LeastSquares, ExactNorthPredictorQuantisesToTheFullScale) {
  // Target = d_N exactly, three own regressors (N, NW, NE relative to W).
  std::vector<std::vector<int64_t>> samples;
  for (int i = 0; i < 400; ++i) {
    // The differing prime moduli keep the three regressors from being collinear, so the solution
    // is unique.
    const int64_t n = (i * 37) % 101 - 50, nw = (i * 53) % 89 - 44, ne = (i * 29) % 97 - 48;
    samples.push_back({n, nw, ne, n});
  }
  const LsStats s = stats_of(samples);
  const LsStats* p = &s;
  int16_t w[24];
  double e = 0;
  ASSERT_TRUE(solve_weights(&p, 1, 4, 0, 64, 127, w, &e));
  // W takes what the other weights leave of the scale: 64 - 64 = 0.
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(w[1], 64);
  EXPECT_EQ(w[2], 0);
  EXPECT_EQ(w[3], 0);
  EXPECT_GE(e, 0.0);
  EXPECT_LT(e, 1e3);
}

TEST(LeastSquares, SumsOfFourPhasesEqualOneCombinedStatistic) {
  std::vector<std::vector<int64_t>> all, part[4];
  for (int i = 0; i < 300; ++i) {
    const int64_t a = (i * 13) % 41 - 20, b = (i * 7) % 23 - 11, c = (i * 5) % 19 - 9;
    // The halving truncates, so the target is not exactly linear and a residual remains to
    // compare. The ideal weights are near 96 and 32, within the limit of 127.
    std::vector<int64_t> v = {a, b, c, (3 * a + b) / 2};
    all.push_back(v);
    part[i & 3].push_back(v);
  }
  const LsStats whole = stats_of(all);
  const LsStats s0 = stats_of(part[0]), s1 = stats_of(part[1]), s2 = stats_of(part[2]),
                s3 = stats_of(part[3]);
  const LsStats* one = &whole;
  const LsStats* four[4] = {&s0, &s1, &s2, &s3};
  int16_t wa[24], wb[24];
  double ea = 0, eb = 0;
  ASSERT_EQ(solve_weights(&one, 1, 4, 0, 64, 127, wa, &ea),
            solve_weights(four, 4, 4, 0, 64, 127, wb, &eb));
  for (int j = 0; j < 24; ++j) EXPECT_EQ(wa[j], wb[j]);
  // Exact equality is intended: the four integer sums add up to the same totals as the single one.
  EXPECT_EQ(ea, eb);
}

TEST(LeastSquares, FailsWhenTheDerivedWWeightLeavesTheRange) {
  // Target = 2 d_N + 2 d_NW: both weights clamp to 127 and W = 64 - 254.
  std::vector<std::vector<int64_t>> samples;
  for (int i = 0; i < 400; ++i) {
    const int64_t n = (i * 37) % 101 - 50, nw = (i * 53) % 89 - 44, ne = (i * 29) % 97 - 48;
    samples.push_back({n, nw, ne, 2 * n + 2 * nw});
  }
  const LsStats s = stats_of(samples);
  const LsStats* p = &s;
  int16_t w[24];
  double e = 0;
  // W would be -190, below -127, and the solve reports failure.
  EXPECT_FALSE(solve_weights(&p, 1, 4, 0, 64, 127, w, &e));
}

TEST(LeastSquares, CrossWeightsCarryTheirDerivedFourth) {
  // One own tap (t = 2, regressor d_N) and one earlier plane whose first
  // difference predicts the target.
  std::vector<std::vector<int64_t>> samples;
  for (int i = 0; i < 400; ++i) {
    const int64_t n = (i * 37) % 101 - 50, c0 = (i * 11) % 61 - 30, c1 = (i * 17) % 43 - 21,
                  c2 = (i * 19) % 31 - 15;
    // Own regressors come first, then the three of the plane, then the target.
    samples.push_back({n, c0, c1, c2, c0});
  }
  const LsStats s = stats_of(samples);
  const LsStats* p = &s;
  int16_t w[24];
  double e = 0;
  ASSERT_TRUE(solve_weights(&p, 1, 2, 1, 64, 127, w, &e));
  EXPECT_EQ(w[0], 64);
  EXPECT_EQ(w[1], 0);
  EXPECT_EQ(w[2], 64);
  EXPECT_EQ(w[3], 0);
  EXPECT_EQ(w[4], 0);
  // The fourth cross weight is minus the sum of the other three, -(64 + 0 + 0), so a plane's
  // weights sum to zero while the own weights sum to the scale.
  EXPECT_EQ(w[5], -64);
}

// Weights are in eighths, so 8 means a factor of one. The sums are listed as S00, S01, S11, S02,
// S12.
struct IcwCase {
  const char* what;
  InterChannelSums s;
  int32_t c10, c20, c21;
};

TEST(InterChannelWeights, Fits) {
  // For example, 8 * -31 / 16 = -15.5 gives -16, and 8 * 100 / 1 = 800 clamps to 16. In the first
  // row S00 = 0 forces c21 to 0 too, although S12 / S11 is not zero.
  const IcwCase cases[] = {
      {"plane 0 all zero", {0, 0, 50, 0, 30}, 0, 0, 0},
      {"r1 = r0", {100, 100, 100, 0, 0}, 8, 0, 0},
      {"-15.5 rounds away from zero to -16", {16, -31, 1000, 0, 0}, -16, 0, 0},
      {"15.6 rounds to 16", {20, 39, 1000, 0, 0}, 16, 0, 0},
      {"large ratios clamp", {1, 100, 100000, 0, 0}, 16, 0, 0},
      // S11 = S01^2 / S00: collinear, so plane 2 comes from plane 0 alone.
      {"collinear r0 and r1", {100, 200, 400, 150, 300}, 16, 12, 0},
      {"r2 = r0 + r1 with independent r0, r1", {100, 0, 100, 100, 100}, 0, 8, 8},
  };
  for (const IcwCase& c : cases) {
    int32_t a, b, d;
    fit_inter_channel(c.s, &a, &b, &d);
    EXPECT_EQ(a, c.c10) << c.what;
    EXPECT_EQ(b, c.c20) << c.what;
    EXPECT_EQ(d, c.c21) << c.what;
  }
}

}  // namespace
}  // namespace kivor
