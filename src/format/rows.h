// Where the rows of an image are kept, as the coders see them: every row in
// the sample layout (width * channels * bytes per sample bytes, channels
// interleaved, 2-byte samples in host order), either all present at a fixed
// stride or in a ring that holds row y at slot y mod ring_rows.
#pragma once

#include <cstdint>

namespace kivor {

// Rows a coder reads: the caller guarantees that the rows it asks for are present.
struct RowSource {
  const uint8_t* base = nullptr;
  uint64_t stride = 0;     // bytes from one row slot to the next
  uint32_t ring_rows = 0;  // 0: every row has its own slot

  const uint8_t* row(uint32_t y) const {
    const uint64_t slot = ring_rows == 0 ? y : y % ring_rows;
    return base + slot * stride;
  }
};

// Rows a decoder writes, laid out as a RowSource.
struct RowSink {
  uint8_t* base = nullptr;
  uint64_t stride = 0;
  uint32_t ring_rows = 0;

  uint8_t* row(uint32_t y) const {
    const uint64_t slot = ring_rows == 0 ? y : y % ring_rows;
    return base + slot * stride;
  }
  RowSource source() const { return RowSource{base, stride, ring_rows}; }
};

}  // namespace kivor
