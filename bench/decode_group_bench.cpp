// Group decoder throughput on the first record of a few format vectors, per
// kernel level; bytes processed are the samples of all 16 decoded lanes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bitstream/dec_group.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "container/container_format.h"
#include "container/geometry.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

// The vectors sit beside this file in the source tree.
std::string vector_path(const char* name) {
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  return here + "/../tests/fixtures/vectors/decode/" + name + ".kivor";
}

void BM_DecodeGroup(benchmark::State& state, const char* name, CpuLevel level) {
  if (level > detect_cpu_level()) {
    state.SkipWithError("CPU level not available");
    return;
  }
  std::ifstream f(vector_path(name), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), {});
  ByteCursor in{file.data(), file.data() + file.size()};
  ContainerHeader h;
  CodingGeometry geo;
  if (parse_container_header(in, &h) != kOk ||
      make_geometry(h.width, h.height, h.channels, h.bit_depth, h.maxval, h.level, h.strip_unit,
                    &geo) != kOk) {
    state.SkipWithError("missing vector");
    return;
  }
  build_lookup_tables();
  init_predict_kernels(level);
  init_rans_kernels(level);
  geo.ring_strips = geo.strips;
  geo.strip_bytes =
      static_cast<uint64_t>(geo.width) * geo.channels * geo.strip_height * geo.bytes_per_sample;
  std::vector<uint8_t> ring(geo.strip_bytes * geo.strips);
  geo.ring_base = ring.data();
  DecodeWorkspace ws;
  uint32_t len = 0;
  if (init_decode_workspace(geo, &ws) != kOk || take_u32le(in, &len) != kOk ||
      remaining(in) < len) {
    state.SkipWithError("cannot set up");
    return;
  }
  std::memcpy(ws.record, in.cur, len);
  std::memset(ws.record + len, 0, kRecordPadding);
  for (auto _ : state) {
    if (decode_group(geo, &ws, 0, len) != kOk) {
      state.SkipWithError("record rejected");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 128 *
                          geo.strip_height * geo.channels * geo.bytes_per_sample);
  init_predict_kernels(CpuLevel::kScalar);
  init_rans_kernels(CpuLevel::kScalar);
}

BENCHMARK_CAPTURE(BM_DecodeGroup, l1c3d8_scalar, "l1c3d8", CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_DecodeGroup, l1c3d8_avx2, "l1c3d8", CpuLevel::kAvx2);
BENCHMARK_CAPTURE(BM_DecodeGroup, l5c3d8_scalar, "l5c3d8", CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_DecodeGroup, l5c3d8_avx2, "l5c3d8", CpuLevel::kAvx2);
BENCHMARK_CAPTURE(BM_DecodeGroup, l4c2d16_scalar, "l4c2d16", CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_DecodeGroup, l4c2d16_avx2, "l4c2d16", CpuLevel::kAvx2);

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
