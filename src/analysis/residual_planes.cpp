// Symbols, extra bits and contexts of each band, the zero-block masks, the
// symbol and tile counts, and the largest symbol of every count table.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "analysis/analysis_state.h"
#include "analysis/kernels.h"
#include "bitstream/contexts.h"
#include "platform/cpu.h"

namespace kivor::analysis_detail {

// One column block of a band to count, row by row: `n` symbols (with their
// contexts for kContext) at sym + row step (and ctx + row step), in the
// band's first `rows` rows. kLaneSampled counts every fourth symbol into
// `even`; kLane every symbol, even columns into `even` and odd ones into
// `odd`; kContext likewise, at context * 256 + symbol.
struct CountBlock {
  const uint8_t* sym;
  const uint8_t* ctx;
  uint32_t* even;
  uint32_t* odd;
  uint32_t n;
  uint32_t rows;
};

// One symbol x of a block whose row starts at sym (and ctx).
template <Counting kMode>
KV_FORCE_INLINE inline void count_one(const uint8_t* sym, const uint8_t* ctx, uint32_t* even,
                                      uint32_t* odd, uint32_t x) {
  if constexpr (kMode == Counting::kLaneSampled) ++even[sym[x]];
  else if constexpr (kMode == Counting::kLane) ++((x & 1) ? odd : even)[sym[x]];
  else ++((x & 1) ? odd : even)[ctx[x] * 256u + sym[x]];
}

// Counts the blocks four at a time, their increments interleaved: a run of
// one symbol in one block would otherwise chain each increment to the one
// before through the same counter (a load waiting for the last store).
// Increments commute, so the counts are the same in any order. The row's
// addresses are formed once per block, so that each symbol is read at a
// constant offset.
template <Counting kMode>
static void count_blocks(const CountBlock* blocks, uint32_t n, uint64_t step) {
  constexpr uint32_t kStep = kMode == Counting::kLaneSampled ? 4 : 1;
  constexpr bool kCtx = kMode == Counting::kContext;
  uint32_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const CountBlock* k = blocks + i;
    if ((k[0].n & k[1].n & k[2].n & k[3].n) != 32) break;  // a partial block: the loop below
    const uint8_t* sym[4];
    const uint8_t* ctx[4];
    uint32_t* even[4];
    uint32_t* odd[4];
    for (uint32_t m = 0; m < 4; ++m) {
      sym[m] = k[m].sym + step;
      ctx[m] = kCtx ? k[m].ctx + step : nullptr;
      even[m] = k[m].even;
      odd[m] = k[m].odd;
    }
    if constexpr (kCtx) {
      // The table entries first (a loop the compiler vectorises), then
      // one load and one increment per symbol.
      alignas(16) uint16_t at[4][32];
      for (uint32_t m = 0; m < 4; ++m) {
        if constexpr (std::endian::native == std::endian::little) {
          // The bytes (symbol, context) are the entry context * 256 + symbol:
          // one interleave instead of widening both.
          uint8_t* b = reinterpret_cast<uint8_t*>(at[m]);
          for (uint32_t x = 0; x < 32; ++x) b[2 * x] = sym[m][x], b[2 * x + 1] = ctx[m][x];
        } else {
          for (uint32_t x = 0; x < 32; ++x)
            at[m][x] = static_cast<uint16_t>(ctx[m][x] * 256u + sym[m][x]);
        }
      }
      for (uint32_t x = 0; x < 32; x += 2)
        for (uint32_t m = 0; m < 4; ++m) {
          ++even[m][at[m][x]];
          ++odd[m][at[m][x + 1]];
        }
      continue;
    }
    for (uint32_t x = 0; x < 32; x += kStep)
      for (uint32_t m = 0; m < 4; ++m) count_one<kMode>(sym[m], ctx[m], even[m], odd[m], x);
  }
  for (; i < n; ++i) {
    const CountBlock& b = blocks[i];
    const uint8_t* sym = b.sym + step;
    const uint8_t* ctx = kCtx ? b.ctx + step : nullptr;
    if (b.n == 32) {
      for (uint32_t x = 0; x < 32; x += kStep) count_one<kMode>(sym, ctx, b.even, b.odd, x);
      continue;
    }
    for (uint32_t x = 0; x < b.n; x += kStep) count_one<kMode>(sym, ctx, b.even, b.odd, x);
  }
}

template <typename T>
void Analyser<T>::emit_band(uint32_t band) {
  const uint32_t region = band / 2;
  const PlaneLayout plane = plane_layout(ch_, out_->edges.existing_mask);
  const bool contexts = plan_.counting == Counting::kContext;
  const bool adjusted = adjustments_written();
  // 8-bit magnitudes (at most 128) are bytes.
  using Mag = std::conditional_t<kWide, uint16_t, uint8_t>;
  const auto mag_row = [&](uint32_t parity, uint32_t j, uint32_t c) -> Mag* {
    if constexpr (kWide) return w_->mag[parity][j][c];
    else return w_->mag8[parity][j][c];
  };
  // Non-zero per column block of the band: the kernels OR each row into it.
  uint32_t nonzero[16][4][4] = {};
  for (uint32_t y = band * 32; y < band * 32 + 32; ++y) {
    const uint32_t yr = y - region * 64;
    const uint32_t cur = y & 1, prev = cur ^ 1;
    for (uint32_t c = 0; c < ch_; ++c) {
      uint8_t* sym_row = buf_.symbol_plane + plane.at(y, c, 0);
      uint8_t* ctx_row = contexts ? buf_.context_plane + plane.at(y, c, 0) : nullptr;
      uint16_t* ext_row = kWide ? buf_.extra_plane + plane.at(y, c, 0) : nullptr;
      // The plane holds the existing lanes alone: nothing to clear.
      for (uint32_t j = 0; j < plane.lanes; ++j) {
        uint8_t* sym = sym_row + j * 128;
        const LaneInfo& l = w_->lanes[j];
        const int16_t* res = rrow(j, c, yr);
        const uint8_t* ad = adjusted ? arow(j, c, yr) : nullptr;
        // Magnitude rows start at index 1, so that column 0 can read its
        // left neighbours at -1.
        Mag* mc = mag_row(cur, j, c) + 1;
        Mag* mp = mag_row(prev, j, c) + 1;
        const T* prow = y > 0 ? srow(j, c, y - 1) : nullptr;
        const bool row_outside = kWide && l.last_strip && y >= l.n;
        const uint32_t zero_from = (kWide && l.last_column) ? l.w : 128;
        int32_t maxs = out_->max_symbol[j * ch_ + c];
        uint32_t* any = nonzero[j][c];
        if constexpr (!kWide)
          g_analysis_kernels.symbols128_u8(res, ad, sym, contexts ? mc : nullptr, any, &maxs);
        if constexpr (kWide) {
          // No sign adjustment at 16 bits; samples outside the image carry 0.
          g_analysis_kernels.tokens128_u16(res, row_outside ? 0 : zero_from, sym, ext_row + j * 128,
                                           mc, any, &maxs);
        }
        if (contexts) {
          uint8_t* ctx = ctx_row + j * 128;
          if (y == 0) {
            for (uint32_t x = 0; x < 128; ++x)
              ctx[x] = static_cast<uint8_t>(
                  context_index(E_, kFirstRowClass, ad != nullptr ? ad[x] >> 1 : 0));
          } else if constexpr (!kWide) {
            // Column 0 has no left neighbours: NW, eNW and eW come from above
            // (prow[-1] already repeats prow[0]).
            mp[-1] = mp[0];
            mc[-1] = mp[0];
            g_analysis_kernels.contexts128_u8(prow, mp, mc, ad, E_, ctx);
          } else {
            // As at 8 bits: column 0 reads its left neighbours at -1.
            mp[-1] = mp[0];
            mc[-1] = mp[0];
            g_analysis_kernels.contexts128_u16(prow, mp, mc, depth_, ctx);  // E = 12
          }
        }
        if (!contexts) {
          out_->max_symbol[j * ch_ + c] = maxs;
          continue;  // magnitudes only serve contexts
        }
        // Row-end copies of the decoder: column 127 into 128, and in a
        // partial tile the last column inside the image into the next one.
        mc[128] = mc[127];
        if (l.w < 128) mc[l.w] = mc[l.w - 1];
      }
    }
  }
  for (uint32_t q = 0; q < 4; ++q)
    for (uint32_t c = 0; c < ch_; ++c) {
      uint16_t m = 0;
      for (uint32_t j = 0; j < 16; ++j)
        if (!w_->lanes[j].exists || nonzero[j][c][q] == 0) m |= static_cast<uint16_t>(1u << j);
      out_->zero_masks[band][q][c] = m;
    }
  // Counts: samples inside the image, outside zero blocks, four blocks at a
  // time (count_blocks). The blocks are listed at the band's first row and
  // stepped down row by row; a lane's rows past the image end its blocks.
  const bool tile_counts = !kWide && plan_.tile_counts8;
  const Counting counting = plan_.counting;  // the counts' stores may alias plan_
  // Lists 0 and 1: symbol counts of full and partial blocks; 2 and 3: tile
  // counts of the same. Partial blocks apart keep every group of four in a
  // full list interleaved.
  CountBlock lists[4][16 * 4 * 4];
  uint32_t listed[4] = {0, 0, 0, 0};
  {
    const uint32_t y = band * 32;
    // Channels vary fastest: in the context counts neighbouring blocks then
    // use different tables.
    for (uint32_t j = 0; j < 16; ++j) {
      const LaneInfo& l = w_->lanes[j];
      if (!l.exists || y >= l.n) continue;
      const uint16_t bit = static_cast<uint16_t>(1u << j);
      for (uint32_t q = 0; q < 4; ++q) {
        const uint32_t x0 = 32 * q, x1 = std::min(32 * q + 32, l.w);
        if (x1 <= x0) continue;
        const uint32_t list = x1 - x0 == 32 ? 0 : 1;
        for (uint32_t c = 0; c < ch_; ++c) {
          if (out_->zero_masks[band][q][c] & bit) continue;
          const uint64_t at = plane.at(y, c, j) + x0;
          CountBlock& k = lists[list][listed[list]++];
          k.sym = buf_.symbol_plane + at;
          k.ctx = contexts ? buf_.context_plane + at : nullptr;
          k.n = x1 - x0;
          k.rows = std::min(l.n - y, 32u);
          k.even = buf_.symbol_counts + (contexts ? c * E_ : j * ch_ + c) * 256;
          k.odd = odd_counts_ + (k.even - buf_.symbol_counts);
          if (tile_counts) {
            CountBlock& t = lists[2 + list][listed[2 + list]++];
            t = k;
            t.even = buf_.tile_counts + (j * ch_ + c) * 256;
          }
        }
      }
    }
  }
  // A group's tiles run left to right, then down strips, and only the last
  // strip is shorter: in each list the blocks whose rows have ended form a
  // suffix.
  for (uint32_t k = 0; k < 4; ++k)
    for (uint32_t i = 1; i < listed[k]; ++i) assert(lists[k][i].rows <= lists[k][i - 1].rows);
  for (uint32_t yy = 0; yy < 32; ++yy) {
    for (uint32_t k = 0; k < 4; ++k)
      while (listed[k] > 0 && lists[k][listed[k] - 1].rows <= yy) --listed[k];
    if (listed[0] + listed[1] == 0) break;
    const uint64_t step = yy * plane.row_stride;
    for (uint32_t k = 0; k < 2; ++k) {
      if (counting == Counting::kLaneSampled)
        count_blocks<Counting::kLaneSampled>(lists[k], listed[k], step);
      else if (counting == Counting::kLane)
        count_blocks<Counting::kLane>(lists[k], listed[k], step);
      else
        count_blocks<Counting::kContext>(lists[k], listed[k], step);
      if (tile_counts) count_blocks<Counting::kLaneSampled>(lists[2 + k], listed[2 + k], step);
    }
  }
}

template <typename T>
void Analyser<T>::finish() {
  const uint32_t N = out_->rows;
  for (uint32_t band = N / 32; band < H_ / 32; ++band)
    for (uint32_t q = 0; q < 4; ++q)
      for (uint32_t c = 0; c < 4; ++c) out_->zero_masks[band][q][c] = 0xFFFF;
  const uint64_t entries = static_cast<uint64_t>(ch_) * (E_ > 16 ? E_ : 16) * 256;
  for (uint64_t i = 0; i < entries; ++i) buf_.symbol_counts[i] += odd_counts_[i];
  if (plan_.counting == Counting::kContext) {
    for (uint32_t t = 0; t < ch_ * E_; ++t) {
      const uint32_t* tab = buf_.symbol_counts + t * 256;
      int32_t m = -1;
      for (int32_t s = 255; s >= 0; --s)
        if (tab[s]) {
          m = s;
          break;
        }
      out_->max_symbol[t] = m;
    }
  }
}

template void Analyser<uint8_t>::emit_band(uint32_t);
template void Analyser<uint16_t>::emit_band(uint32_t);
template void Analyser<uint8_t>::finish();
template void Analyser<uint16_t>::finish();

}  // namespace kivor::analysis_detail
