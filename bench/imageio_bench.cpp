// Image file throughput: whole loads (16-bit PNM, 24-bit BMP, PNG) and
// writes (PNM with its byte exchange, PNG at levels 0 and 6), through files
// in the temporary folder so that the page cache serves them.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace kivor {
namespace {

constexpr uint32_t kWidth = 2048, kHeight = 512;

std::string temp_name(const char* name) {
  return "/tmp/kv_imageio_bench_" + std::to_string(getpid()) + "_" + name;
}

// A smooth image with some noise, in the Image layout.
std::vector<uint8_t> make_samples(uint32_t channels, uint32_t bit_depth) {
  const uint32_t bps = bit_depth > 8 ? 2 : 1;
  std::vector<uint8_t> s(size_t(kWidth) * kHeight * channels * bps);
  uint32_t noise = 12345;
  const uint32_t mask = (1u << bit_depth) - 1;
  for (size_t i = 0; i < s.size() / bps; ++i) {
    noise = noise * 1103515245u + 12345u;
    const uint32_t x = uint32_t(i / channels % kWidth), y = uint32_t(i / channels / kWidth);
    const uint32_t v = ((x * 3 + y * 5) * (bit_depth > 8 ? 64 : 1) + (noise >> 28)) & mask;
    s[i * bps] = uint8_t(v);
    if (bps == 2) s[i * bps + 1] = uint8_t(v >> 8);
  }
  return s;
}

bool write_file(const std::string& name, uint32_t channels, uint32_t bit_depth, int level) {
  std::vector<uint8_t> s = make_samples(channels, bit_depth);
  ImageWriter* w = nullptr;
  if (open_image_writer(&w, name.c_str(), kWidth, kHeight, channels, bit_depth,
                        (1u << bit_depth) - 1, level) != kOk)
    return false;
  const int wr = write_image_rows(w, s.data(), kHeight);
  return close_image_writer(w) == kOk && wr == kOk;
}

void BM_Read(benchmark::State& state, const char* ext, uint32_t channels, uint32_t bit_depth) {
  const std::string name = temp_name(ext);
  if (!write_file(name, channels, bit_depth, 0)) {
    state.SkipWithError("cannot write the input");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    Image img;
    if (read_image(name.c_str(), 1, &img) != kOk) {
      state.SkipWithError("read failed");
      break;
    }
    bytes += uint64_t(img.height) * img.row_stride;
    benchmark::DoNotOptimize(img.pixels.data());
    release_image(&img);
  }
  state.SetBytesProcessed(int64_t(bytes));
  unlink(name.c_str());
}

void BM_Write(benchmark::State& state, const char* ext, uint32_t channels, uint32_t bit_depth,
              int level) {
  const std::string name = temp_name(ext);
  const std::vector<uint8_t> samples = make_samples(channels, bit_depth);
  std::vector<uint8_t> rows(samples.size());
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(rows.data(), samples.data(), rows.size());  // the PNM writer exchanges in place
    state.ResumeTiming();
    ImageWriter* w = nullptr;
    if (open_image_writer(&w, name.c_str(), kWidth, kHeight, channels, bit_depth,
                          (1u << bit_depth) - 1, level) != kOk ||
        write_image_rows(w, rows.data(), kHeight) != kOk || close_image_writer(w) != kOk) {
      state.SkipWithError("write failed");
      break;
    }
    bytes += rows.size();
  }
  state.SetBytesProcessed(int64_t(bytes));
  unlink(name.c_str());
}

BENCHMARK_CAPTURE(BM_Read, pnm16_rgb, "in.ppm", 3, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, bmp24, "in.bmp", 3, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, png8_rgb, "in.png", 3, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, png16_rgba, "in16.png", 4, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, pnm16_rgb, "out.ppm", 3, 16, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, bmp24, "out.bmp", 3, 8, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, png8_rgb_level0, "out.png", 3, 8, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Write, png8_rgb_level6, "out6.png", 3, 8, 6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
