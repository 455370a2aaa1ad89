// rANS steps the codec runs: the group decoder's 8-bit residual step and the
// residual coder's block encode step, in symbols per second per kernel level,
// on 8-bit residuals of a typical two-sided distribution; and the decoder's
// table building.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream/dec_kernels.h"
#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"
#include "encoder/frequency_tables.h"
#include "encoder/kernels.h"
#include "format/tables.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

constexpr uint32_t kColumnSteps = 1u << 15;  // 16 lanes each: 524,288 symbols per pass

struct Workload {
  std::vector<uint32_t> tables;   // decode table, then the certainty table
  std::vector<uint32_t> entries;  // EncodeEntries, 16 per column step
  std::vector<uint32_t> offsets;  // 16 per column step
  std::vector<uint32_t> silent;   // lanes on the certainty table, per column step
  std::vector<int8_t> residuals;  // expected
  std::vector<uint8_t> section;

  Workload() {
    // Laplacian residuals of scale 6, zigzag table indices; every 16th lane-step silent.
    uint32_t counts[256] = {};
    for (uint32_t s = 0; s < 256; ++s)
      counts[s] = static_cast<uint32_t>(1e6 * std::exp(-static_cast<double>(s) / 6.0)) + 1;
    uint16_t freq[256];
    normalize_counts(counts, freq);
    uint32_t enc[256];
    build_encode_table(freq, enc);
    tables.resize(2 * 4096);
    build_rans_table(freq, 1, tables.data());
    build_certainty_table(tables.data() + 4096);
    std::mt19937 rng(1);
    entries.resize(16 * kColumnSteps);
    offsets.resize(16 * kColumnSteps);
    silent.assign(kColumnSteps, 0);
    residuals.resize(16 * kColumnSteps);
    for (uint32_t i = 0; i < 16 * kColumnSteps; ++i) {
      const bool quiet = rng() % 16 == 0;
      const uint32_t s =
          quiet ? 0 : zigzag_encode(static_cast<int8_t>(tables[rng() % 4096] >> 24));
      entries[i] = quiet ? kIdentityEntry : enc[s];
      offsets[i] = quiet ? 4096 : 0;
      if (quiet) silent[i / 16] |= 1u << (i % 16);
      residuals[i] = static_cast<int8_t>(rans_symbol_byte(s, 1));
    }
    std::vector<uint8_t> streams(2 * kRansStreamRegionBytes * 4);
    RansEncoder e;
    encode(rans_encode_block_scalar, &e, streams.data());
    section.resize(rans_section_size(e));
    uint64_t n = 0;
    if (write_rans_section(e, section.data(), section.size(), &n) != kOk) std::abort();
  }

  // Column step i works on state block i % 2; the encoder runs them in reverse.
  void encode(EncodeBlock fn, RansEncoder* e, uint8_t* streams) const {
    start_rans_encoder(e, 2, streams, kRansStreamRegionBytes * 2);
    for (uint32_t i = kColumnSteps; i-- > 0;) fn(e, i % 2, &entries[16 * i], silent[i]);
  }

  bool decode(DecodeResiduals8 fn, int8_t* out) const {
    ByteCursor in{section.data(), section.data() + section.size()};
    RansDecoder d;
    if (read_rans_section(in, 2, &d) != kOk) return false;
    for (uint32_t i = 0; i < kColumnSteps; ++i)
      fn(&d, block_halves(i % 2), tables.data(), &offsets[16 * i], silent[i], out + 16 * i);
    return !rans_overrun(d);
  }
};

const Workload& workload() {
  build_lookup_tables();  // the lane-packing tables of the vector steps
  static const Workload w;
  return w;
}

void BM_RansDecodeResiduals8(benchmark::State& state, CpuLevel level) {
  if (level > detect_cpu_level()) return state.SkipWithError("CPU level not available");
  const Workload& w = workload();
  const DecodeResiduals8 fn =
      level >= CpuLevel::kAvx2 ? decode_residuals8_avx2 : decode_residuals8_scalar;
  std::vector<int8_t> out(16 * kColumnSteps);
  if (!w.decode(fn, out.data()) || out != w.residuals)
    return state.SkipWithError("decoded residuals differ");
  for (auto _ : state) {
    w.decode(fn, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16 * kColumnSteps);
}

void BM_RansEncodeBlock(benchmark::State& state, CpuLevel level) {
  if (level > detect_cpu_level()) return state.SkipWithError("CPU level not available");
  const Workload& w = workload();
  const EncodeBlock fn =
      level >= CpuLevel::kAvx2 ? rans_encode_block_avx2 : rans_encode_block_scalar;
  std::vector<uint8_t> streams(2 * kRansStreamRegionBytes * 4);
  RansEncoder e;
  w.encode(fn, &e, streams.data());
  std::vector<uint8_t> section(rans_section_size(e));
  uint64_t n = 0;
  if (write_rans_section(e, section.data(), section.size(), &n) != kOk || section != w.section)
    return state.SkipWithError("encoded section differs");
  for (auto _ : state) {
    w.encode(fn, &e, streams.data());
    benchmark::DoNotOptimize(e.state);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 16 * kColumnSteps);
}

// The decoder's table building from the workload's frequencies (a Laplacian
// of scale 6, so a few long runs and many short ones), in entries per second.
void BM_RansBuildTable(benchmark::State& state, CpuLevel level) {
  if (level > detect_cpu_level()) return state.SkipWithError("CPU level not available");
  const Workload& w = workload();
  const auto fn = level >= CpuLevel::kAvx2 ? build_rans_table_avx2 : build_rans_table;
  uint16_t freq[256] = {};
  for (uint32_t k = 0; k < 4096; ++k) ++freq[zigzag_encode(static_cast<int8_t>(w.tables[k] >> 24))];
  std::vector<uint32_t> table(4096);
  fn(freq, 1, table.data());
  if (!std::equal(table.begin(), table.end(), w.tables.begin()))
    return state.SkipWithError("table differs");
  for (auto _ : state) {
    fn(freq, 1, table.data());
    benchmark::DoNotOptimize(table.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}

BENCHMARK_CAPTURE(BM_RansDecodeResiduals8, scalar, CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_RansDecodeResiduals8, avx2, CpuLevel::kAvx2);
BENCHMARK_CAPTURE(BM_RansEncodeBlock, scalar, CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_RansEncodeBlock, avx2, CpuLevel::kAvx2);
BENCHMARK_CAPTURE(BM_RansBuildTable, scalar, CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_RansBuildTable, avx2, CpuLevel::kAvx2);

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
