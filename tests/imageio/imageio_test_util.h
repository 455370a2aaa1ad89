// Helpers for the image file tests: a private temporary folder, whole-file
// reads and writes, and the samples of an Image as one vector.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "imageio/image_io.h"
#include "support/test_files.h"

namespace kivor::test {

using Bytes = std::vector<uint8_t>;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/kv_imageio_XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline void write_file(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

// Open descriptors of this process: a reader that fails must not leak one.
inline size_t open_fd_count() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Every sample of the image, rows top to bottom, as the Image holds them.
inline Bytes image_samples(const Image& img) {
  Bytes out(img.height * img.row_stride);
  if (img.streamed()) {
    if (read_rows_at(img, 0, img.height, out.data()) != kOk) out.clear();
  } else if (!out.empty()) {
    std::copy(img.pixels.data(), img.pixels.data() + out.size(), out.begin());
  }
  return out;
}

// 16-bit values of little-endian sample bytes.
inline std::vector<uint16_t> wide_values(const Bytes& b) {
  std::vector<uint16_t> v(b.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(b[2 * i] | (b[2 * i + 1] << 8));
  return v;
}

// Writes `samples` (Image layout) through the ImageWriter in one call.
inline int write_through_writer(const std::string& name, uint32_t width, uint32_t height,
                                uint32_t channels, uint32_t bit_depth, uint32_t maxval,
                                Bytes samples, int png_level = 0) {
  ImageWriter* w = nullptr;
  if (open_image_writer(&w, name.c_str(), width, height, channels, bit_depth, maxval,
                        png_level) != kOk)
    return kFail;
  const int wr = write_image_rows(w, samples.data(), height);
  const int cl = close_image_writer(w);
  return wr == kOk && cl == kOk ? kOk : kFail;
}

}  // namespace kivor::test
