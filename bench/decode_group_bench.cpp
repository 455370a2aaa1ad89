// Group decoder throughput per kernel level: the first record of a few
// format vectors, and one full group of a synthetic photo-like image per
// level, channel count and depth (coded by our encoder before timing).
// Bytes processed are the samples of all 16 decoded lanes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bitstream/dec_group.h"
#include "bitstream/dec_kernels.h"
#include "bitstream/predict_kernels.h"
#include "bitstream/rans_kernels.h"
#include "format/container_format.h"
#include "format/geometry.h"
#include "format/tables.h"
#include "encoder/enc_group.h"
#include "imageio/image.h"
#include "platform/bytes.h"
#include "platform/cpu.h"

namespace kivor {
namespace {

// The vectors sit beside this file in the source tree.
std::string vector_path(const char* name) {
  // Cuts __FILE__ at its last slash: "bench/decode_group_bench.cpp" gives "bench", and the path
  // goes on from there. When the compiler was given a relative path, the vectors are found only
  // from the matching working directory.
  std::string here = __FILE__;
  here = here.substr(0, here.rfind('/'));
  return here + "/../tests/fixtures/vectors/decode/" + name + ".kivor";
}

// Moves the three kernel families together, so that a timed decode does not mix levels.
void set_kernels(CpuLevel level) {
  init_predict_kernels(level);
  init_rans_kernels(level);
  init_decode_kernels(level);
}

// A ring holding every strip of the image.
RowSink attach_ring(const CodingGeometry& geo, std::vector<uint8_t>* ring) {
  // The sink borrows the vector's memory, so the vector must outlive it and must not be resized.
  // With room for the full image height, no decoded row replaces another.
  ring->assign(geo.row_bytes * geo.height, 0);
  return RowSink{ring->data(), geo.row_bytes, 0};
}

// Decodes the same record for group 0 again and again. The caller must have put len bytes and
// their padding in ws->record and selected the kernels; these are scalar again on return, also
// after a rejected record.
void run_decode(benchmark::State& state, const CodingGeometry& geo, const RowSink& out,
                DecodeWorkspace* ws, uint32_t len) {
  for (auto _ : state) {
    if (decode_group(geo, out, ws, 0, len) != kOk) {
      state.SkipWithError("record rejected");
      break;
    }
  }
  // 16 tiles of 128 columns make 2048 columns: with 128 rows, 3 channels and 1 byte per sample,
  // 786,432 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16 * 128 *
                          geo.strip_height * geo.channels * geo.bytes_per_sample);
  set_kernels(CpuLevel::kScalar);
}

void BM_DecodeVector(benchmark::State& state, const char* name, CpuLevel level) {
  if (level > detect_cpu_level()) {
    state.SkipWithError("CPU level not available");
    return;
  }
  // A file that does not open leaves the vector empty, which then shows up as a header that cannot
  // be parsed.
  std::ifstream f(vector_path(name), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)), {});
  ByteCursor in{file.data(), file.data() + file.size()};
  ContainerHeader h;
  CodingGeometry geo;
  if (parse_container_header(in, &h) != kOk ||
      make_geometry(h.width, h.height, h.channels, h.bit_depth, h.maxval, h.level, h.strip_unit,
                    &geo) != kOk) {
    state.SkipWithError("missing vector");
    return;
  }
  build_lookup_tables();
  set_kernels(level);
  std::vector<uint8_t> ring;
  const RowSink out = attach_ring(geo, &ring);
  DecodeWorkspace ws;
  uint32_t len = 0;
  // The cursor now stands behind the header, at the 32-bit length that precedes the first record.
  // The length is compared with what is left of the file before that many bytes are copied.
  if (init_decode_workspace(geo, &ws) != kOk || take_u32le(in, &len) != kOk ||
      remaining(in) < len) {
    state.SkipWithError("cannot set up");
    return;
  }
  std::memcpy(ws.record, in.cur, len);
  std::memset(ws.record + len, 0, kRecordPadding);
  run_decode(state, geo, out, &ws, len);
}

// 2048 x H: one group of 16 full tiles. Smooth shading with texture and
// noise, a little different per channel, so that every predictor and
// context class is exercised the way a photo exercises them.
bool make_photo(Image* img, uint32_t channels, uint32_t depth, uint32_t height) {
  img->width = 2048;
  img->height = height;
  img->channels = channels;
  img->bit_depth = depth;
  img->maxval = (1u << depth) - 1;
  const uint32_t bps = depth > 8 ? 2 : 1;
  img->row_stride = 2048ull * channels * bps;
  if (!img->pixels.allocate(img->row_stride * height)) return false;
  // The fixed seed gives the same noise in each run, so results can be compared between runs.
  std::mt19937 rng(7);
  const double top = static_cast<double>(img->maxval);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* p = img->pixels.data() + y * img->row_stride;
    for (uint32_t x = 0; x < 2048; ++x)
      for (uint32_t c = 0; c < channels; ++c) {
        // Stays within 0.5 +- 0.35, and the noise adds at most 0.012 of full scale, about 3 steps
        // at 8 bits. The clamp below therefore matters only if these constants change.
        const double base = 0.5 + 0.3 * std::sin(x / 97.0 + c) * std::cos(y / 61.0 - 0.5 * c) +
                            0.05 * std::sin((x + 2.0 * y) / 7.0);
        const double noise = (static_cast<double>(rng() % 1001) - 500.0) / 500.0 * 0.012;
        double v = (base + noise) * top;
        if (c == 3) v = x < 1024 ? top : (base > 0.5 ? top : 0.0);  // alpha: flat regions
        v = v < 0 ? 0 : (v > top ? top : v);
        const uint32_t s = static_cast<uint32_t>(v);
        if (bps == 1)
          p[x * channels + c] = static_cast<uint8_t>(s);
        else
          store_u16le(p + 2 * (x * channels + c), static_cast<uint16_t>(s));
      }
  }
  return true;
}

void BM_DecodePhoto(benchmark::State& state) {
  const uint32_t level = static_cast<uint32_t>(state.range(0));
  const uint32_t channels = static_cast<uint32_t>(state.range(1));
  const uint32_t depth = static_cast<uint32_t>(state.range(2));
  const CpuLevel cpu = state.range(3) != 0 ? CpuLevel::kAvx2 : CpuLevel::kScalar;
  if (cpu > detect_cpu_level()) {
    state.SkipWithError("CPU level not available");
    return;
  }
  build_lookup_tables();
  // The encoding is not timed, so it uses the best level the CPU has; the level to be measured is
  // set just before the check decode.
  set_kernels(detect_cpu_level());
  const uint32_t unit = strip_unit_for_level(level);
  Image img;
  CodingGeometry geo;
  EncodeWorkspace ews;
  // The image is just one group high, which lets the check below compare the whole ring after
  // decoding group 0 alone.
  if (!make_photo(&img, channels, depth, 32 * unit) ||
      make_geometry(img.width, img.height, channels, depth, img.maxval, level, unit, &geo) !=
          kOk) {
    state.SkipWithError("set-up failed");
    return;
  }
  if (init_encode_workspace(geo, &ews) != kOk) {
    state.SkipWithError("set-up failed");
    return;
  }
  encode_group(geo, img.rows(), &ews, 0);
  // A nonzero first byte marks a stored group, whose decoding would not exercise the residual
  // coder.
  if (ews.record[0] != 0) {
    state.SkipWithError("the group was stored");
    return;
  }
  std::vector<uint8_t> ring;
  const RowSink out = attach_ring(geo, &ring);
  DecodeWorkspace ws;
  if (init_decode_workspace(geo, &ws) != kOk) {
    state.SkipWithError("set-up failed");
    return;
  }
  const uint32_t len = static_cast<uint32_t>(ews.record_length);
  std::memcpy(ws.record, ews.record, len);
  std::memset(ws.record + len, 0, kRecordPadding);
  // Selected before the check, so that the kernels compared with the source pixels are the ones
  // timed afterwards.
  set_kernels(cpu);
  if (decode_group(geo, out, &ws, 0, len) != kOk ||
      std::memcmp(ring.data(), img.pixels.data(), img.row_stride * img.height) != 0) {
    state.SkipWithError("the decoded group differs from its source");
    set_kernels(CpuLevel::kScalar);
    return;
  }
  run_decode(state, geo, out, &ws, len);
}

BENCHMARK_CAPTURE(BM_DecodeVector, l1c3d8_scalar, "l1c3d8", CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_DecodeVector, l1c3d8_avx2, "l1c3d8", CpuLevel::kAvx2);
BENCHMARK_CAPTURE(BM_DecodeVector, l5c3d8_scalar, "l5c3d8", CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_DecodeVector, l5c3d8_avx2, "l5c3d8", CpuLevel::kAvx2);
BENCHMARK_CAPTURE(BM_DecodeVector, l4c2d16_scalar, "l4c2d16", CpuLevel::kScalar);
BENCHMARK_CAPTURE(BM_DecodeVector, l4c2d16_avx2, "l4c2d16", CpuLevel::kAvx2);

// 3 levels x 3 channel counts x 2 depths x 2 kernel levels give 36 runs.
BENCHMARK(BM_DecodePhoto)
    ->ArgNames({"level", "ch", "depth", "avx2"})
    ->ArgsProduct({{0, 2, 5}, {1, 3, 4}, {8, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kivor

BENCHMARK_MAIN();
