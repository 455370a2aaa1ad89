// Image file throughput: whole loads (16-bit PNM, 24-bit BMP, PNG) and
// writes (PNM with its byte exchange, PNG at levels 0 and 6), through files
// in the temporary folder so that the page cache serves them. Then PNG
// against libspng alone on one image: KV_BENCH_PNG names a PNG file (a
// corpus photo), else a synthetic one is written at level 6.
#include <benchmark/benchmark.h>
#include <spng.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio/image_io.h"

namespace kivor {
namespace {

// Times reading and writing of whole image files through the codec's own image layer, then the
// same PNG work done directly with libspng for comparison. Inputs are made or loaded before the
// loop, and each iteration opens, processes and closes its file, so the cost of file handling is
// included. All rates count bytes of decoded samples and not of file data, which keeps formats and
// compression levels comparable. Temporary files carry the process id and are removed at the end
// of the benchmark that made them.
constexpr uint32_t kWidth = 2048, kHeight = 512;

// The process id keeps two simultaneous runs apart. The name comes last because its extension is
// what tells the writer the format.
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
    // A linear congruential step in wrapping 32-bit arithmetic; only its top 4 bits are used
    // below, which adds 0 to 15 to a sample.
    noise = noise * 1103515245u + 12345u;
    const uint32_t x = uint32_t(i / channels % kWidth), y = uint32_t(i / channels / kWidth);
    // The ramp wraps at the sample range: at 8 bits, x = 100 and y = 10 give 350, which the mask
    // turns into 94 before noise. At 16 bits the slope is 64 times steeper, so that the high byte
    // varies too.
    const uint32_t v = ((x * 3 + y * 5) * (bit_depth > 8 ? 64 : 1) + (noise >> 28)) & mask;
    s[i * bps] = uint8_t(v);
    // Samples of 16 bits are laid out low byte first.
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
  // The close comes first in the condition so that the writer is closed even when writing the rows
  // failed; either failure makes the result false.
  return close_image_writer(w) == kOk && wr == kOk;
}

// Whole loads of the file, in bytes of samples.
void read_loop(benchmark::State& state, const std::string& name) {
  uint64_t bytes = 0;
  for (auto _ : state) {
    Image img;
    if (read_image(name.c_str(), 1, &img) != kOk) {
      state.SkipWithError("read failed");
      break;
    }
    // Taken from the loaded image, as the size of a PNG named by the user is not known here.
    bytes += uint64_t(img.height) * img.row_stride;
    benchmark::DoNotOptimize(img.pixels.data());
    release_image(&img);
  }
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_Read(benchmark::State& state, const char* ext, uint32_t channels, uint32_t bit_depth) {
  const std::string name = temp_name(ext);
  // Inputs are written at level 0, so the PNG read cases load files stored without compression.
  if (!write_file(name, channels, bit_depth, 0)) {
    state.SkipWithError("cannot write the input");
    return;
  }
  read_loop(state, name);
  unlink(name.c_str());
}

void BM_Write(benchmark::State& state, const char* ext, uint32_t channels, uint32_t bit_depth,
              int level) {
  const std::string name = temp_name(ext);
  const std::vector<uint8_t> samples = make_samples(channels, bit_depth);
  // A scratch copy, refilled before each write: without it, every second PNM write would start
  // from samples already exchanged by the one before.
  std::vector<uint8_t> rows(samples.size());
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(rows.data(), samples.data(), rows.size());  // the PNM writer exchanges in place
    state.ResumeTiming();
    ImageWriter* w = nullptr;
    // Opening and closing belong to the measured time, because a file is complete only after the
    // close.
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

// The PNG of the comparison, and whether it is ours to remove.
struct BenchPng {
  std::string name;
  bool temporary = false;
  // An unset or empty variable selects the synthetic image, 8-bit RGB at level 6. If that cannot
  // be written the name is cleared, and the benchmark that uses it then reports a failed open.
  BenchPng() {
    const char* given = std::getenv("KV_BENCH_PNG");
    if (given != nullptr && given[0] != '\0') {
      name = given;
    } else {
      name = temp_name("synthetic.png");
      temporary = true;
      if (!write_file(name, 3, 8, 6)) name.clear();
    }
  }
  // Removes only a file made here, never the one the user named. The object must therefore live as
  // long as its file is read.
  ~BenchPng() {
    if (temporary) unlink(name.c_str());
  }
};

// The samples as the library decodes them: its own layout for gray, RGB and
// alpha images, which is also the Image layout; palette images expanded to RGB.
int library_format(spng_ctx* ctx) {
  spng_ihdr ihdr{};
  // The header must be read before the colour type is known. The caller takes the negative result
  // as a failure.
  if (spng_get_ihdr(ctx, &ihdr) != 0) return -1;
  return ihdr.color_type == SPNG_COLOR_TYPE_INDEXED ? SPNG_FMT_RGB8 : SPNG_FMT_PNG;
}

// Each decode into memory of its own, as a reader of files needs it.
void BM_PngDecodeLibrary(benchmark::State& state) {
  const BenchPng png;
  uint64_t bytes = 0;
  for (auto _ : state) {
    FILE* f = std::fopen(png.name.c_str(), "rb");
    spng_ctx* ctx = spng_ctx_new(0);
    size_t n = 0;
    int fmt = -1;
    // The order matters: the file is attached first, the header then decides the format, and the
    // format decides the buffer size n. The first failure stops the chain.
    bool ok = f != nullptr && ctx != nullptr && spng_set_png_file(ctx, f) == 0 &&
              (fmt = library_format(ctx)) >= 0 && spng_decoded_image_size(ctx, fmt, &n) == 0;
    if (ok) {
      // Plain new leaves the bytes uninitialised, where std::make_unique would add the clearing of
      // the buffer to the measured time.
      std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
      ok = spng_decode_image(ctx, out.get(), n, fmt, 0) == 0;
      benchmark::DoNotOptimize(out.get());
    }
    spng_ctx_free(ctx);
    if (f != nullptr) std::fclose(f);
    if (!ok) {
      state.SkipWithError("the library cannot decode the PNG");
      break;
    }
    bytes += n;
  }
  state.SetBytesProcessed(int64_t(bytes));
}

void BM_PngReadOurs(benchmark::State& state) {
  const BenchPng png;
  read_loop(state, png.name);
}

// The bench PNG's samples, for the encoders; false when it cannot be read.
bool load_bench_png(Image* img) {
  // A synthetic file is removed when this returns, so callers work only from the image.
  const BenchPng png;
  return read_image(png.name.c_str(), 1, img) == kOk;
}

void BM_PngEncodeLibrary(benchmark::State& state, int level) {
  Image img;
  if (!load_bench_png(&img)) {
    state.SkipWithError("cannot read the PNG");
    return;
  }
  const std::string name = temp_name("library.png");
  const uint64_t size = uint64_t(img.height) * img.row_stride;
  // Indexed by channel count, 1 to 4; entry 0 is a filler.
  static constexpr uint8_t kColourType[5] = {0, SPNG_COLOR_TYPE_GRAYSCALE,
                                             SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                             SPNG_COLOR_TYPE_TRUECOLOR,
                                             SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
  uint64_t bytes = 0;
  for (auto _ : state) {
    FILE* f = std::fopen(name.c_str(), "wb");
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_ihdr ihdr{};
    ihdr.width = img.width;
    ihdr.height = img.height;
    // The header gets a PNG sample size that matches the image layout: a depth of up to 8 is one
    // byte per sample, a larger one two.
    ihdr.bit_depth = static_cast<uint8_t>(img.bit_depth <= 8 ? 8 : 16);
    ihdr.color_type = kColourType[img.channels];
    // As the writer sets it up: level 0 stores unfiltered rows.
    bool ok = f != nullptr && ctx != nullptr && spng_set_png_file(ctx, f) == 0 &&
              spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level) == 0 &&
              (level != 0 || spng_set_option(ctx, SPNG_FILTER_CHOICE, 0) == 0) &&
              spng_set_ihdr(ctx, &ihdr) == 0 &&
              spng_encode_image(ctx, img.pixels.data(), size, SPNG_FMT_PNG,
                                SPNG_ENCODE_FINALIZE) == 0;
    spng_ctx_free(ctx);
    // Buffered data may reach the file only in fclose, so a failure there counts as a failed
    // encode. The context is freed first, as it still refers to the file.
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (!ok) {
      state.SkipWithError("the library cannot encode the image");
      break;
    }
    bytes += size;
  }
  state.SetBytesProcessed(int64_t(bytes));
  release_image(&img);
  unlink(name.c_str());
}

void BM_PngWriteOurs(benchmark::State& state, int level) {
  Image img;
  if (!load_bench_png(&img)) {
    state.SkipWithError("cannot read the PNG");
    return;
  }
  const std::string name = temp_name("ours.png");
  uint64_t bytes = 0;
  for (auto _ : state) {
    ImageWriter* w = nullptr;
    // Writes straight from the loaded image, without the copy made in BM_Write, since the exchange
    // in place noted there is the PNM writer's.
    if (open_image_writer(&w, name.c_str(), img.width, img.height, img.channels, img.bit_depth,
                          img.maxval, level) != kOk ||
        write_image_rows(w, img.pixels.data(), img.height) != kOk || close_image_writer(w) != kOk) {
      state.SkipWithError("write failed");
      break;
    }
    // The same count per iteration as in BM_PngEncodeLibrary, so the two rates compare directly.
    bytes += uint64_t(img.height) * img.row_stride;
  }
  state.SetBytesProcessed(int64_t(bytes));
  release_image(&img);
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
BENCHMARK(BM_PngDecodeLibrary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PngReadOurs)->Unit(benchmark::kMillisecond);
// Library and own writer alternate at equal levels, which puts each pair side by side in the
// report.
BENCHMARK_CAPTURE(BM_PngEncodeLibrary, level0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngWriteOurs, level0, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngEncodeLibrary, level1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngWriteOurs, level1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngEncodeLibrary, level6, 6)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngWriteOurs, level6, 6)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
