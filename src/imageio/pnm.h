// PNM P5/P6 and PAM P7: header parsing, the streamed 8-bit and whole 16-bit
// readers, and the header the writer puts in front of the samples.
#pragma once

#include <cstdint>

#include "imageio/image.h"
#include "platform/files.h"
#include "platform/result.h"

namespace kivor {

// `file` is positioned just after the two magic bytes; kind is '5', '6' or
// '7'. On success `out` takes over the file when the image is streamed (8-bit)
// and the file is closed otherwise; on failure `out` is untouched.
[[nodiscard]] int read_pnm(File* file, char kind, uint32_t ring_hint, Image* out);

// The header for an image of this shape: P5 for 1 channel, P6 for 3, P7 for
// 2 or 4. Returns the header length (at most kMaxPnmHeader), or 0 when the
// shape has no PNM form.
inline constexpr size_t kMaxPnmHeader = 128;
size_t format_pnm_header(char* dst, uint32_t width, uint32_t height, uint32_t channels,
                         uint32_t maxval);

}  // namespace kivor
