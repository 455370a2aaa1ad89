// Fuzz target: whole container files through the decode pipeline to the
// null device, on the single-threaded and the multi-threaded path.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "format/container_format.h"
#include "codec/dec_pipeline.h"
#include "format/geometry.h"
#include "platform/cpu.h"
#include "platform/files.h"
#include "fuzz_support.h"

extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {



// Headers whose output ring alone would exceed the fuzzer's memory budget
// are valid but uninteresting: the pipeline would only report an allocation
// failure for them.
bool ring_fits(const uint8_t* data, size_t size) {
  using namespace kivor;
  ByteCursor in{data, data + size};
  ContainerHeader h;
  if (parse_container_header(in, &h) != kOk) return true;
  const uint64_t strip = uint64_t{h.width} * h.channels * h.bytes_per_sample * 32 * h.strip_unit;
  return strip <= (uint64_t{1} << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivor;
  static const std::string in = fuzz::scratch_path("kv_container_fuzz");
  if (!ring_fits(data, size)) return 0;
  if (!fuzz::write_whole(in, data, size)) return 0;
  const int threads = size % 3 == 0 ? 3 : 1;
  // Both kernel tables: the vector decoders must reject what the scalar ones do.
  const CpuLevel cpu = size % 2 ? detect_cpu_level() : CpuLevel::kScalar;
  fuzz::use_kernels(cpu);
  DecodeReport report;
  const int r = decode_file(in.c_str(), kNullDevice, threads, 0, &report);
  if (r != kOk && r != kFail && r != kChecksumMismatch) __builtin_trap();
  if (r != kFail && !report.header_valid) __builtin_trap();
  return 0;
}
