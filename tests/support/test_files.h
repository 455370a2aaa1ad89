// Whole-file reads shared by the test binaries of every layer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kivor::test {

// The file's bytes; empty when it cannot be opened.
inline std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

}  // namespace kivor::test
