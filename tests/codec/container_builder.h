// Test helpers: synthetic images, containers built from stored records, the
// PNM bytes the writer must produce, and scratch files.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "format/container_format.h"
#include "format/geometry.h"
#include "format/group_checksum.h"
#include "imageio/image.h"
#include "platform/bytes.h"
#include "support/test_files.h"

namespace kivor::test {

// Samples in the Image layout: rows top to bottom, channels interleaved,
// 2-byte samples little-endian, every value at most maxval.
struct TestImage {
  uint32_t width = 0, height = 0, channels = 0, bit_depth = 0, maxval = 0;
  std::vector<uint8_t> samples;
  uint32_t bps() const { return bit_depth <= 8 ? 1 : 2; }
  uint64_t stride() const { return uint64_t{width} * channels * bps(); }
};

// Kinds of content: noise, smooth gradients, and flat areas with edges.
enum class Content { kNoise, kSmooth, kBlocks };

inline TestImage make_image(uint32_t w, uint32_t h, uint32_t ch, uint32_t depth, uint32_t seed,
                            Content content = Content::kNoise) {
  TestImage img{w, h, ch, depth, (1u << depth) - 1, {}};
  img.samples.resize(img.stride() * h);
  uint32_t x = seed * 2654435761u + 1;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t px = 0; px < w; ++px) {
      for (uint32_t c = 0; c < ch; ++c) {
        uint32_t v = 0;
        switch (content) {
          case Content::kNoise: v = next(); break;
          case Content::kSmooth: v = (px * (3 + c) + y * (5 - c)) * (img.maxval / 255 + 1) + next() % 3; break;
          case Content::kBlocks: v = ((px / 19 + y / 23 + c) % 4) * (img.maxval / 3) + (next() % 50 == 0); break;
        }
        v &= img.maxval;
        uint8_t* p = &img.samples[y * img.stride() + (uint64_t{px} * ch + c) * img.bps()];
        if (img.bps() == 1) {
          p[0] = static_cast<uint8_t>(v);
        } else {
          p[0] = static_cast<uint8_t>(v);
          p[1] = static_cast<uint8_t>(v >> 8);
        }
      }
    }
  }
  return img;
}

// A whole-image Image holding the same samples.
inline int to_image(const TestImage& t, Image* out) {
  out->width = t.width;
  out->height = t.height;
  out->channels = t.channels;
  out->bit_depth = t.bit_depth;
  out->maxval = t.maxval;
  out->row_stride = t.stride();
  if (!out->pixels.allocate(t.samples.size() + 64, 64, true)) return kFail;
  std::memcpy(out->pixels.data(), t.samples.data(), t.samples.size());
  return kOk;
}

inline CodingGeometry geometry_of(const TestImage& img, uint32_t level, uint32_t strip_unit) {
  CodingGeometry g;
  EXPECT_EQ(make_geometry(img.width, img.height, img.channels, img.bit_depth, img.maxval, level,
                          strip_unit, &g),
            kOk);
  return g;
}

inline const uint8_t* test_image_row(const void* ctx, uint32_t row) {
  const TestImage* img = static_cast<const TestImage*>(ctx);
  return img->samples.data() + row * img->stride();
}

inline std::vector<uint8_t> header_bytes(const TestImage& img, uint32_t level,
                                         uint32_t strip_unit) {
  std::vector<uint8_t> out(kContainerHeaderSize);
  write_container_header(container_header_of(geometry_of(img, level, strip_unit)), out.data());
  return out;
}

// The stored record of group g: mode byte 1, then each existing tile's rows.
inline std::vector<uint8_t> stored_record(const TestImage& img, const CodingGeometry& geo,
                                          uint32_t g) {
  std::vector<uint8_t> rec{1};
  const uint64_t px = uint64_t{img.channels} * img.bps();
  for (uint32_t t = group_first_tile(g); t <= group_last_tile(geo, g); ++t) {
    const uint32_t y0 = strip_first_row(geo, tile_strip(geo, t));
    for (uint32_t y = y0; y < y0 + tile_height(geo, t); ++y) {
      const uint8_t* row = test_image_row(&img, y) + tile_x0(geo, t) * px;
      rec.insert(rec.end(), row, row + tile_width(geo, t) * px);
    }
  }
  return rec;
}

// A complete container of stored records. The offsets of each record's
// length field and of the trailer are reported for tests that damage them.
struct BuiltContainer {
  std::vector<uint8_t> bytes;
  std::vector<size_t> record_offsets;
  size_t trailer_offset = 0;
  uint32_t groups = 0;
};

inline BuiltContainer stored_container(const TestImage& img, uint32_t level,
                                       uint32_t strip_unit) {
  const CodingGeometry geo = geometry_of(img, level, strip_unit);
  BuiltContainer c;
  c.bytes = header_bytes(img, level, strip_unit);
  c.groups = geo.groups;
  std::vector<uint64_t> sums;
  for (uint32_t g = 0; g < geo.groups; ++g) {
    const std::vector<uint8_t> rec = stored_record(img, geo, g);
    c.record_offsets.push_back(c.bytes.size());
    uint8_t len[4];
    store_u32le(len, static_cast<uint32_t>(rec.size()));
    c.bytes.insert(c.bytes.end(), len, len + 4);
    c.bytes.insert(c.bytes.end(), rec.begin(), rec.end());
    sums.push_back(group_checksum(geo, g, RowSource{img.samples.data(), img.stride(), 0}));
  }
  c.trailer_offset = c.bytes.size();
  for (uint64_t s : sums) {
    uint8_t b[8];
    store_u64le(b, s);
    c.bytes.insert(c.bytes.end(), b, b + 8);
  }
  return c;
}

// The bytes the PNM writer produces for the image: P5, P6 or P7 by channel
// count, 2-byte samples big-endian.
inline std::vector<uint8_t> pnm_bytes(const TestImage& img) {
  char head[256];
  int n = 0;
  if (img.channels == 1 || img.channels == 3) {
    n = std::snprintf(head, sizeof head, "P%c\n%u %u\n%u\n", img.channels == 1 ? '5' : '6',
                      img.width, img.height, img.maxval);
  } else {
    n = std::snprintf(head, sizeof head,
                      "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n",
                      img.width, img.height, img.channels, img.maxval,
                      img.channels == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
  }
  std::vector<uint8_t> out(head, head + n);
  const size_t start = out.size();
  out.insert(out.end(), img.samples.begin(), img.samples.end());
  if (img.bps() == 2)
    for (size_t i = start; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

// A flat scratch folder per test process, removed when the process ends.
inline const std::string& scratch_dir() {
  // Never destroyed, so that the exit handler can still read it.
  static const std::string* dir = [] {
    auto* d = new std::string(::testing::TempDir() + "kivor_container_" + std::to_string(getpid()));
    mkdir(d->c_str(), 0777);
    std::atexit([] {
      const std::string& d = scratch_dir();
      if (DIR* f = opendir(d.c_str())) {
        while (dirent* e = readdir(f))
          if (e->d_name[0] != '.') unlink((d + "/" + e->d_name).c_str());
        closedir(f);
      }
      rmdir(d.c_str());
    });
    return d;
  }();
  return *dir;
}

inline std::string scratch_path(const std::string& name) { return scratch_dir() + "/" + name; }

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  if (!bytes.empty()) {
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  std::fclose(f);
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace kivor::test
