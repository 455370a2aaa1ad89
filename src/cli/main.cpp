// Program entry of kivor_avx2.
#include <cstdint>

#include "analysis/kernels.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "encoder/kernels.h"
#include "cli/run.h"
#include "platform/cpu.h"
#include "platform/memory.h"

int main(int argc, char** argv) {
  // Arguments are already UTF-8 bytes; only the table of them is rebuilt,
  // and a failure to get it ends the run without a word.
  kivor::AlignedBuffer table;
  if (!table.allocate((static_cast<uint64_t>(argc) + 1) * sizeof(const char*), 8)) return 1;
  const char** args = table.as<const char*>();
  for (int i = 0; i < argc; ++i) args[i] = argv[i] != nullptr ? argv[i] : "";
  args[argc] = nullptr;
  // Kernel tables are chosen once, before any worker thread can read them.
  const kivor::CpuLevel cpu = kivor::detect_cpu_level();
  kivor::init_rans_kernels(cpu);
  kivor::init_predict_kernels(cpu);
  kivor::init_analysis_kernels(cpu);
  kivor::init_encoder_kernels(cpu);
  return kivor::run_program(argc, args);
}
