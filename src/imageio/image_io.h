// Reading any supported image file into an Image, and writing decoded rows
// to PNM/PAM, PNG or BMP chosen by the output name.
#pragma once

#include <cstdint>

#include "imageio/image.h"
#include "platform/files.h"
#include "platform/result.h"

namespace kivor {

// Recognises PNG, BMP and PNM/PAM by their first bytes. ring_hint >= 1 sizes
// the row ring of a streamed 8-bit PNM. out->meta tells what metadata the
// file carried, with the bytes of the items a .kivor file keeps when
// with_meta. On failure nothing stays allocated or open: kFail, or kDamagedPng.
[[nodiscard]] int read_image(const char* path, uint32_t ring_hint, Image* out,
                             bool with_meta = false);
// The same from an open file positioned at its start; it must be seekable
// (a pipe is first copied into an anonymous file). A streamed PNM keeps it.
[[nodiscard]] int read_image_file(File&& file, uint32_t ring_hint, Image* out,
                                  bool with_meta = false);

// Sequential read of a streamed image up to row `up_to` (clamped to the
// height; a no-op when loaded whole). Fails on a short read.
[[nodiscard]] int read_rows_sequential(Image* img, uint32_t up_to);
// Positional read of rows [first, first + count) of a streamed image into
// dst, independent of the file position, so several threads may read at
// once. Fails on a short read, on rows beyond the height, and for an image
// loaded whole (which has no rows to read).
[[nodiscard]] int read_rows_at(const Image& img, uint32_t first, uint32_t count, uint8_t* dst);

enum class OutputFormat { kPnm, kPng, kBmp };

// By the name's last four characters, ".png" or ".bmp" in any letter case;
// every other name is PNM, whose flavour follows the channel count.
OutputFormat output_format_for_name(const char* name);

// Whether a writer of `format` puts the item into its file: PNG every type a
// .kivor file keeps, BMP a pHYs in metres (its resolution fields), PNM none.
bool writer_keeps(OutputFormat format, const MetaItem& item);

struct ImageWriter;  // defined by the writer implementation

// Creates or truncates the output and writes its header. png_level 0..9.
// On failure *out is nullptr; a file already created stays.
[[nodiscard]] int open_image_writer(ImageWriter** out, const char* name, uint32_t width,
                                    uint32_t height, uint32_t channels, uint32_t bit_depth,
                                    uint32_t maxval, int png_level);
// The same into an open file that stays the caller's (to flush and close
// after close_image_writer). A BMP, whose rows go bottom up, is gathered in
// an anonymous file first when `target` cannot seek (a pipe). The metadata
// items that writer_keeps go into the file; they must stay valid until the
// writer is closed. A PNG of level 1..9 is compressed on up to `threads`
// threads; its bytes are the same whatever their count.
[[nodiscard]] int open_image_writer_on(ImageWriter** out, File* target, OutputFormat format,
                                       uint32_t width, uint32_t height, uint32_t channels,
                                       uint32_t bit_depth, uint32_t maxval, int png_level,
                                       const MetaItem* meta = nullptr, uint32_t meta_count = 0,
                                       int threads = 1);
// Rows are consecutive in the Image layout (2-byte samples little-endian).
// For PNM output above bit depth 8 the two bytes of every sample are first
// exchanged in place, in the caller's rows, since PNM stores them big-endian;
// PNG and BMP leave the rows as they are. Rows beyond the height fail.
[[nodiscard]] int write_image_rows(ImageWriter* w, uint8_t* rows, uint32_t row_count);
// Closes and frees the writer (nullptr is accepted); kFail when the close
// fails or fewer rows than the height were written.
[[nodiscard]] int close_image_writer(ImageWriter* w);

}  // namespace kivor
