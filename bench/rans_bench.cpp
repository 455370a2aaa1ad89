// rANS half steps: decode and encode throughput in symbols per second, per
// kernel variant, on 8-bit residuals of a typical two-sided distribution.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "bitstream/rans.h"
#include "bitstream/rans_kernels.h"
#include "encoder/frequency_tables.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

constexpr uint32_t kHalfSteps = 1u << 16;  // 524,288 symbols per pass

struct Workload {
  std::vector<uint32_t> tables;   // decode table, then the certainty table
  std::vector<uint32_t> entries;  // EncodeEntries, 8 per half step
  std::vector<uint32_t> offsets;  // 8 per half step
  std::vector<uint8_t> symbols;   // expected symbol bytes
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
    entries.resize(8 * kHalfSteps);
    offsets.resize(8 * kHalfSteps);
    symbols.resize(8 * kHalfSteps);
    for (uint32_t i = 0; i < 8 * kHalfSteps; ++i) {
      const bool silent = rng() % 16 == 0;
      const uint32_t s = silent ? 0 : [&] {
        return zigzag_encode(static_cast<int8_t>(tables[rng() % 4096] >> 24));
      }();
      entries[i] = silent ? kIdentityEntry : enc[s];
      offsets[i] = silent ? 4096 : 0;
      symbols[i] = static_cast<uint8_t>(rans_symbol_byte(s, 1));
    }
    std::vector<uint8_t> streams(2 * kRansStreamRegionBytes * 4);
    RansEncoder e;
    encode(rans_encode_half_scalar, &e, streams.data());
    section.resize(rans_section_size(e));
    uint64_t n = 0;
    if (write_rans_section(e, section.data(), section.size(), &n) != kOk) std::abort();
  }

  // Half step i works on block i % 2, half (i / 2) % 2; reverse order for the encoder.
  void encode(decltype(RansKernels::encode_half) fn, RansEncoder* e, uint8_t* streams) const {
    start_rans_encoder(e, 2, streams, kRansStreamRegionBytes * 2);
    for (uint32_t i = kHalfSteps; i-- > 0;) fn(e, i % 2, (i / 2) % 2, &entries[8 * i], 0);
  }

  bool decode(decltype(RansKernels::decode_half) fn, uint8_t* out) const {
    ByteCursor in{section.data(), section.data() + section.size()};
    RansDecoder d;
    if (read_rans_section(in, 2, &d) != kOk) return false;
    for (uint32_t i = 0; i < kHalfSteps; ++i)
      fn(&d, i % 2, (i / 2) % 2, tables.data(), &offsets[8 * i], out + 8 * i);
    return !rans_overrun(d);
  }
};

const Workload& workload() {
  static const Workload w;
  return w;
}

RansKernels kernels_for(CpuLevel level) {
  init_rans_kernels(level);
  const RansKernels k = g_rans_kernels;
  init_rans_kernels(CpuLevel::kScalar);
  return k;
}

void BM_RansDecodeHalf(benchmark::State& state, CpuLevel level) {
  if (level > detect_cpu_level()) return state.SkipWithError("CPU level not available");
  const Workload& w = workload();
  const RansKernels k = kernels_for(level);
  std::vector<uint8_t> out(8 * kHalfSteps);
  if (!w.decode(k.decode_half, out.data()) || out != w.symbols)
    return state.SkipWithError("decoded symbols differ");
  for (auto _ : state) {
    w.decode(k.decode_half, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 8 * kHalfSteps);
}

void BM_RansEncodeHalf(benchmark::State& state, CpuLevel level) {
  if (level > detect_cpu_level()) return state.SkipWithError("CPU level not available");
  const Workload& w = workload();
  const RansKernels k = kernels_for(level);
  std::vector<uint8_t> streams(2 * kRansStreamRegionBytes * 4);
  RansEncoder e;
  w.encode(k.encode_half, &e, streams.data());
  std::vector<uint8_t> section(rans_section_size(e));
  uint64_t n = 0;
  if (write_rans_section(e, section.data(), section.size(), &n) != kOk || section != w.section)
    return state.SkipWithError("encoded section differs");
  for (auto _ : state) {
    w.encode(k.encode_half, &e, streams.data());
    benchmark::DoNotOptimize(e.state);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 8 * kHalfSteps);
}

BENCHMARK_CAPTURE(BM_RansDecodeHalf, scalar, CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_RansDecodeHalf, avx2, CpuLevel::kAvx2);
BENCHMARK_CAPTURE(BM_RansEncodeHalf, scalar, CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_RansEncodeHalf, avx2, CpuLevel::kAvx2);

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
