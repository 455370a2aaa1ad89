// Helpers shared by the fuzz targets: a per-process scratch file, whole-file
// writes (reads come from the tests' helper), and every kernel table at once.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/kernels.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "encoder/kernels.h"
#include "imageio/image.h"
#include "platform/cpu.h"
#include "../tests/support/test_files.h"

namespace kivor::fuzz {

// A file name of this process, in memory where possible. It is removed when
// the process exits, so runs do not leave their last input behind.
inline std::string scratch_path(const char* stem, const char* suffix = "") {
  static std::vector<std::string> made;
  if (made.empty()) std::atexit([] {
      for (const std::string& p : made) std::remove(p.c_str());
    });
  const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  made.push_back(std::string(dir) + "/" + stem + "_" + std::to_string(getpid()) + suffix);
  return made.back();
}

inline bool write_whole(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// Metadata items of two images hold the same types and bytes, in order.
inline bool same_meta_items(const ImageMeta& a, const ImageMeta& b) {
  if (a.item_count() != b.item_count()) return false;
  for (uint32_t i = 0; i < a.item_count(); ++i) {
    const MetaItem& x = a.items()[i];
    const MetaItem& y = b.items()[i];
    if (std::memcmp(x.type, y.type, 4) != 0 || x.size != y.size ||
        (x.size > 0 && std::memcmp(x.data, y.data, x.size) != 0))
      return false;
  }
  return true;
}

// Every kernel table of the codec at one level, as the program sets them.
inline void use_kernels(CpuLevel level) {
  init_rans_kernels(level);
  init_predict_kernels(level);
  init_analysis_kernels(level);
  init_encoder_kernels(level);
}

}  // namespace kivor::fuzz
