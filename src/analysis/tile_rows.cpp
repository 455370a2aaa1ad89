// Sample rows of a group's tiles: the image row's channels split into
// planes, the tile's colour transform, and the border copies the predictors
// read.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include "analysis/analysis_state.h"
#include "analysis/colour_choice.h"
#include "analysis/kernels.h"
#include "platform/bytes.h"

namespace kivor::analysis_detail {

template <typename T>
void Analyser<T>::assemble_row(uint32_t j, uint32_t y) {
  const LaneInfo& l = w_->lanes[j];
  const uint32_t iy = std::min(l.y0 + y, geo_.height - 1);
  const uint8_t* src = rows_.row(iy);
  T* dst[4] = {};
  for (uint32_t c = 0; c < ch_; ++c) dst[c] = srow(j, c, y);
  // Channels split into their rows first, then the tile's transform on
  // whole rows.
  const uint64_t x0 = static_cast<uint64_t>(l.x0) * ch_;
  if constexpr (!kWide) {
    const uint8_t* s = src + x0;
    if (ch_ >= 3) {
      // A partial tile repeats its last pixel to column 127 before the
      // transform, which maps each pixel alone: the same planes as the
      // repeat after it.
      alignas(32) uint8_t padded[128 * 4];
      if (l.w < 128) {
        std::memcpy(padded, s, l.w * ch_);
        const uint8_t* last = s + (l.w - 1) * ch_;
        for (uint32_t i = l.w * ch_; i < 128 * ch_; i += ch_)
          for (uint32_t c = 0; c < ch_; ++c) padded[i + c] = last[c];
        s = padded;
      }
      g_analysis_kernels.assemble_row128_u8(s, ch_, out_->transforms[j], dst[0], dst[1], dst[2],
                                            ch_ == 4 ? dst[3] : nullptr);
      for (uint32_t c = 0; c < ch_; ++c) {
        T* d = dst[c];
        for (int k = 1; k <= 3; ++k) d[-k] = d[0];
        for (int k = 128; k < 133; ++k) d[k] = d[127];
      }
      return;
    }
    if (ch_ == 1) {
      std::memcpy(dst[0], s, l.w);
    } else {
      for (uint32_t x = 0; x < l.w; ++x) dst[0][x] = s[2 * x], dst[1][x] = s[2 * x + 1];
    }
  } else {
    const uint8_t* s = src + 2 * x0;
    if constexpr (std::endian::native == std::endian::little) {
      // Samples are little-endian in memory already: one copy into typed
      // samples, split with the channel count known to the compiler.
      alignas(32) uint16_t px[128 * 4];
      std::memcpy(ch_ == 1 ? dst[0] : px, s, 2 * static_cast<uint64_t>(l.w) * ch_);
      auto split = [&](auto channels) {
        constexpr uint32_t kCh = decltype(channels)::value;
        for (uint32_t c = 0; c < kCh; ++c)
          for (uint32_t x = 0; x < l.w; ++x) dst[c][x] = px[x * kCh + c];
      };
      switch (ch_) {
        case 1: break;  // copied straight into its plane
        case 2: split(std::integral_constant<uint32_t, 2>{}); break;
        case 3: split(std::integral_constant<uint32_t, 3>{}); break;
        default: split(std::integral_constant<uint32_t, 4>{}); break;
      }
    } else {
      for (uint32_t c = 0; c < ch_; ++c)
        for (uint32_t x = 0; x < l.w; ++x) dst[c][x] = static_cast<T>(load_u16le(s + 2 * (x * ch_ + c)));
    }
  }
  for (uint32_t c = 0; c < ch_; ++c)
    for (uint32_t x = l.w; x < 128; ++x) dst[c][x] = dst[c][l.w - 1];
  if constexpr (kWide)
    if (ch_ >= 3)  // in place: the kernel reads a pixel's channels before it writes them
      g_analysis_kernels.forward_colour128_u16(out_->transforms[j], dst[0], dst[1], dst[2], depth_,
                                               dst[0], dst[1], dst[2]);
  for (uint32_t c = 0; c < ch_; ++c) {
    T* d = dst[c];
    for (int k = 1; k <= 3; ++k) d[-k] = d[0];
    for (int k = 128; k < 133; ++k) d[k] = d[127];
  }
}

template void Analyser<uint8_t>::assemble_row(uint32_t, uint32_t);
template void Analyser<uint16_t>::assemble_row(uint32_t, uint32_t);

}  // namespace kivor::analysis_detail
