// Kernel selection: one place that knows every coder's kernel table.
#include "codec/kernel_setup.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "analysis/kernels.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "encoder/kernels.h"
#include "format/tables.h"

namespace kivor {

// Set once a caller has chosen the kernels itself (tests comparing levels):
// the library's own choice then keeps out of the way.
static std::atomic<bool> g_kernels_chosen{false};

static void apply_kernels(CpuLevel level) {
  build_lookup_tables();
  init_rans_kernels(level);
  init_predict_kernels(level);  // and the decoder's kernels
  init_analysis_kernels(level);
  init_encoder_kernels(level);
}

void set_codec_kernels(CpuLevel level) {
  g_kernels_chosen = true;
  apply_kernels(level);
}

static void select_once() {
  if (g_kernels_chosen) return;
  const char* forced = std::getenv("KIVOR_CPU");
  const bool scalar = forced != nullptr && std::strcmp(forced, "scalar") == 0;
  apply_kernels(scalar ? CpuLevel::kScalar : detect_cpu_level());
}

void select_codec_kernels_once() {
  static std::once_flag once;
  std::call_once(once, select_once);
}

}  // namespace kivor
