// Least-squares solve. Every floating-point step is written in the order the
// encoder's decisions depend on; -ffp-contract=off keeps it that way.
#include "analysis/least_squares.h"

#include <cmath>

namespace kivor {

// Sums integer normal equations, solves them in double by elimination and back substitution, then
// rounds and clamps the solution to integer weights. Own taps must total scale and each earlier
// plane's four weights zero, so one weight per group is derived from the others. A false return
// can leave w partly written, with *energy untouched.
bool solve_weights(const LsStats* const* stats, uint32_t n, uint32_t t, uint32_t cross,
                   int32_t scale, int32_t limit, int16_t w[24], double* energy) {
  // With t = 6 and cross = 2, u = 5 + 6 = 11; it must not exceed kMaxFreeWeights.
  const uint32_t u = (t - 1) + 3 * cross;
  double a[kMaxFreeWeights][kMaxFreeWeights];
  double b[kMaxFreeWeights], b0[kMaxFreeWeights], x[kMaxFreeWeights];
  // Integer sums first: each statistic holds exact integers, and so does the total.
  for (uint32_t i = 0; i <= u; ++i) {
    for (uint32_t j = 0; j <= u; ++j) {
      int64_t s = 0;
      for (uint32_t k = 0; k < n; ++k) s += stats[k]->m[i * kStatsDim + j];
      const double v = static_cast<double>(s);
      if (i < u && j < u) a[i][j] = v;
      else if (i < u && j == u) b[i] = v;
    }
  }
  int64_t yy_sum = 0;
  for (uint32_t k = 0; k < n; ++k) yy_sum += stats[k]->m[u * kStatsDim + u];
  const double yy = static_cast<double>(yy_sum);
  for (uint32_t i = 0; i < u; ++i) {
    // The enlarged diagonal keeps a tap with all-zero statistics from giving a zero pivot, which
    // the elimination would divide by.
    a[i][i] = a[i][i] * 1.0001;
    a[i][i] = a[i][i] + 128.0;
    // Elimination overwrites b, but the energy needs the original right-hand side.
    b0[i] = b[i];
  }
  for (uint32_t k = 0; k < u; ++k) {
    for (uint32_t i = k + 1; i < u; ++i) {
      const double f = a[i][k] / a[k][k];
      for (uint32_t j = k + 1; j < u; ++j) a[i][j] = a[i][j] - f * a[k][j];
      b[i] = b[i] - f * b[k];
    }
  }
  for (uint32_t i = u; i-- > 0;) {
    double s = b[i];
    for (uint32_t j = i + 1; j < u; ++j) s = s - a[i][j] * x[j];
    x[i] = s / a[i][i];
  }
  double dot = 0.0;
  for (uint32_t i = 0; i < u; ++i) dot = dot + x[i] * b0[i];
  // Uses x before rounding and clamping, so this is not the quantised weights' energy.
  double e = yy - dot;
  if (e < 0.0) e = 0.0;

  int32_t q[kMaxFreeWeights];
  for (uint32_t i = 0; i < u; ++i) {
    double v = std::round(static_cast<double>(scale) * x[i]);
    if (!(v >= -limit)) v = -limit;  // also catches NaN
    if (v > limit) v = limit;
    q[i] = static_cast<int32_t>(v);
  }
  for (uint32_t j = 0; j < 24; ++j) w[j] = 0;
  int32_t own = 0;
  for (uint32_t k = 1; k < t; ++k) {
    w[k] = static_cast<int16_t>(q[k - 1]);
    own += q[k - 1];
  }
  // With scale 64 and other taps totalling 20, W gets 44.
  const int32_t w0 = scale - own;
  if (w0 < -limit || w0 > limit) return false;
  w[0] = static_cast<int16_t>(w0);
  for (uint32_t p = 0; p < cross; ++p) {
    const int32_t* c = q + (t - 1) + 3 * p;
    // Weights 5, -3 and 4 give -6.
    const int32_t fourth = -(c[0] + c[1] + c[2]);
    if (fourth < -limit || fourth > limit) return false;
    int16_t* dst = w + t + 4 * p;
    dst[0] = static_cast<int16_t>(c[0]);
    dst[1] = static_cast<int16_t>(c[1]);
    dst[2] = static_cast<int16_t>(c[2]);
    dst[3] = static_cast<int16_t>(fourth);
  }
  *energy = e;
  return true;
}

}  // namespace kivor
