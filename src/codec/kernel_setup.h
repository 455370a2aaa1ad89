// The kernel tables of every coder, chosen once per process by the library.
#pragma once

#include "platform/cpu.h"

namespace kivor {

// Every kernel table at one level, overriding the library's own choice from
// then on. Not for use while any coder runs.
void set_codec_kernels(CpuLevel level);

// The detected level, or scalar when KIVOR_CPU=scalar; set on the first call
// only, from any thread.
void select_codec_kernels_once();

}  // namespace kivor
