// Program entry of kivor_avx2.
#include <cstdint>

#include "cli/run.h"
#include "platform/memory.h"
#include "platform/output_files.h"

int main(int argc, char** argv) {
  // Arguments are already UTF-8 bytes; only the table of them is rebuilt,
  // and a failure to get it ends the run without a word.
  kivor::AlignedBuffer table;
  if (!table.allocate((static_cast<uint64_t>(argc) + 1) * sizeof(const char*), 8)) return 1;
  const char** args = table.as<const char*>();
  for (int i = 0; i < argc; ++i) args[i] = argv[i] != nullptr ? argv[i] : "";
  args[argc] = nullptr;
  // An interrupted run leaves no temporary file behind.
  kivor::remove_outputs_on_signals();
  return kivor::run_program(argc, args);
}
