/* libkivor: lossless still-image coding into .kivor files.
 *
 * Images are 1 to 4 interleaved channels (gray, gray+alpha, RGB, RGBA) of
 * 8 to 16 bits per sample, row by row. Samples of 8-bit images are one byte;
 * samples of 9- to 16-bit images are host-order uint16_t. A row may be
 * followed by padding (bytes_per_row), so sub-images of a larger buffer can be
 * coded in place.
 *
 * Every call is reentrant: any number of threads may code different images
 * at once. A call may itself spread one image over up to 64 threads; the
 * coded bytes are the same whatever the thread count. The library picks its
 * AVX2 or scalar kernels itself (KIVOR_CPU=scalar forces scalar ones).
 *
 * Every function returns a kv_status; only KV_OK is success.
 */
#ifndef KIVOR_KIVOR_H
#define KIVOR_KIVOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define KV_API
#else
#define KV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KV_VERSION_MAJOR 1
#define KV_VERSION_MINOR 3
#define KV_VERSION_PATCH 0

/* The container format version of the files this library writes: 3, or
 * KV_FORMAT_VERSION_META for a file that carries image metadata (the same
 * header, records and trailer, then a metadata section). Both are read. */
#define KV_FORMAT_VERSION 3
#define KV_FORMAT_VERSION_META 4

/* "MAJOR.MINOR.PATCH" of the library actually linked. */
KV_API const char* kv_version(void);

typedef enum kv_status {
  KV_OK = 0,
  KV_ERROR_INVALID_ARGUMENT = 1,   /* a null pointer, or a value out of range */
  KV_ERROR_NOT_KIVOR = 2,          /* shorter than a header, or no KIVOR magic */
  KV_ERROR_UNSUPPORTED_VERSION = 3,/* a KIVOR file of a format version not read here */
  KV_ERROR_CORRUPT = 4,            /* header, record or framing the decoder rejects */
  KV_ERROR_CHECKSUM_MISMATCH = 5,  /* decoded completely, but the samples differ from the
                                      encoder's: the output holds the whole (damaged) image */
  KV_ERROR_LIMIT_EXCEEDED = 6,     /* the image is larger than the caller's limits allow */
  KV_ERROR_OUT_OF_MEMORY = 7,
  KV_ERROR_IO = 8,                 /* a file could not be opened, read, written or closed */
  KV_ERROR_OUTPUT_TOO_SMALL = 9,   /* the caller's output buffer cannot hold the result */
  KV_ERROR_UNREADABLE_IMAGE = 10,  /* an image file that is not PNM P5/P6/P7, PNG or BMP of a
                                      supported kind, or is cut short */
  KV_ERROR_DAMAGED_IMAGE = 11,     /* a PNG whose chunk CRC or zlib checksum is wrong: refused,
                                      never coded */
  KV_ERROR_CORRUPT_METADATA = 12   /* the metadata section of a version-4 file does not hold
                                      together: cut short, a count or length that does not
                                      match, bytes after it, or beyond KV_MAX_META_BYTES */
} kv_status;

/* Fixed English text of a status ("checksum mismatch", ...); never null. */
KV_API const char* kv_status_text(kv_status status);

/* An image in memory. */
typedef struct kv_image_desc {
  uint32_t width;         /* 1 .. 16777216 */
  uint32_t height;        /* 1 .. 16777216 */
  uint32_t channels;      /* 1 gray, 2 gray+alpha, 3 RGB, 4 RGBA */
  uint32_t bit_depth;     /* 8 .. 16 */
  uint32_t maxval;        /* largest sample value, 1 .. 2^bit_depth - 1; 0 means 2^bit_depth - 1 */
  size_t bytes_per_row;   /* distance between rows; 0 means width * channels * bytes per sample */
} kv_image_desc;

/* One item of image metadata: a PNG chunk's type and data bytes (without
 * its length and CRC). The types a .kivor file holds: "iCCP" (ICC profile),
 * "eXIf" (EXIF), "iTXt", "tEXt", "zTXt" (text; XMP is an iTXt with the
 * keyword "XML:com.adobe.xmp"), "pHYs" (resolution), "gAMA", "cHRM", "sRGB"
 * (colour space), "sBIT" (significant bits), "bKGD" (background colour) and
 * "tIME" (modification time). */
typedef struct kv_meta_item {
  char type[4];      /* the four letters, no terminating NUL */
  uint32_t size;     /* bytes at data */
  const void* data;  /* may be null when size is 0 */
} kv_meta_item;

/* The metadata section of a file (item count, per item its type, length and
 * bytes, and a 64-bit checksum: 12 + 8 per item + the item sizes) is at most
 * this long, whatever the limits; more is refused with KV_ERROR_LIMIT_EXCEEDED
 * when encoding and as KV_ERROR_CORRUPT_METADATA when decoding. */
#define KV_MAX_META_BYTES (UINT64_C(64) << 20)

/* Kinds of metadata: what kv_meta_kind says of an item, and the bits of
 * kv_info.meta_lost. */
#define KV_META_ICC 0x001u          /* iCCP */
#define KV_META_EXIF 0x002u         /* eXIf */
#define KV_META_XMP 0x004u          /* iTXt with the keyword XML:com.adobe.xmp */
#define KV_META_TEXT 0x008u         /* any other tEXt, zTXt or iTXt */
#define KV_META_RESOLUTION 0x010u   /* pHYs */
#define KV_META_COLOUR_SPACE 0x020u /* gAMA, cHRM, sRGB */
#define KV_META_SIGNIFICANT_BITS 0x040u /* sBIT */
#define KV_META_BACKGROUND 0x080u   /* bKGD */
#define KV_META_TIME 0x100u         /* tIME */
#define KV_META_KEEPABLE 0x1FFu     /* the kinds a .kivor file keeps */
#define KV_META_ANIMATION 0x200u    /* an APNG's frames: only its first image is coded */
#define KV_META_OTHER 0x400u        /* any other chunk or item type: never kept */
#define KV_META_SCALE 0x800u        /* decoding to PNG: the maxval is not 2^depth - 1 of the
                                       PNG's depth, which a PNG cannot state; the samples
                                       go out unscaled, so viewers show the image dark */

/* The kind of an item (one KV_META_* bit): KV_META_OTHER for a type not
 * listed at kv_meta_item, 0 for a null item. */
KV_API uint32_t kv_meta_kind(const kv_meta_item* item);

/* The header of a .kivor file. */
typedef struct kv_info {
  uint32_t width;
  uint32_t height;
  uint32_t channels;
  uint32_t bit_depth;
  uint32_t maxval;
  uint32_t level;             /* 0 .. 5, as coded: a level-6 encode writes 5 */
  uint32_t bytes_per_sample;  /* 1 or 2 */
  uint32_t strip_height;      /* rows coded together: 128 or 256 */
  uint32_t format_version;
  uint64_t file_size;         /* bytes of the .kivor file, when known: kv_read_file_info
                                 and kv_decode_file (bytes read), kv_encode_file (bytes
                                 written); else 0 */
  /* Metadata items of the file: from kv_read_file_metadata, and from
   * kv_decode_stream and kv_decode_file once the file is read (also after
   * KV_ERROR_CHECKSUM_MISMATCH); kv_encode_file: the items it wrote. 0
   * elsewhere. */
  uint32_t meta_count;
  uint64_t meta_bytes;        /* their data bytes together */
  /* File helpers: KV_META_* bits of what the input carried that the output
   * does not keep (kv_encode_file: the image file's metadata; kv_decode_file:
   * the items the image format cannot hold, or all without KV_KEEP_META, and
   * KV_META_SCALE), with the number of text and of other items among them. */
  uint32_t meta_lost;
  uint32_t meta_lost_text;
  uint32_t meta_lost_other;
} kv_info;

/* Defaults for untrusted files: 2^28 pixels (16384 x 16384) and 2 GiB. */
#define KV_DEFAULT_MAX_PIXELS (UINT64_C(1) << 28)
#define KV_DEFAULT_MAX_MEMORY (UINT64_C(1) << 31)

/* Image file formats of kv_decode_file. */
typedef enum kv_image_format {
  KV_IMAGE_BY_NAME = 0,  /* ".png" PNG, ".bmp" BMP, anything else PNM */
  KV_IMAGE_PNM = 1,      /* P5 gray, P6 RGB, P7 with alpha */
  KV_IMAGE_PNG = 2,
  KV_IMAGE_BMP = 3
} kv_image_format;

/* kv_options.file_flags: what an output file takes over from its input file,
 * and how the files are read and written. */
#define KV_KEEP_MODE 1u  /* the permission bits */
#define KV_KEEP_TIME 2u  /* the modification time */
#define KV_KEEP_META 4u  /* image metadata: kv_encode_file keeps the image file's in the
                            .kivor file; kv_decode_file writes the file's into the image */
#define KV_MAP_FILES 8u  /* read an 8-bit PNM input (with one thread, the first that a thread
                            encodes) and with several threads write a PNM output through memory
                            mappings: faster, but should another process cut the input short
                            meanwhile, this process gets SIGBUS; for programs that handle it
                            (kivor_avx2 does). Without it, files are read and written with
                            plain calls, and such a change is an error result */

typedef struct kv_options {
  int level;            /* encoding: 0 fastest .. 5 smallest; 6 smaller still and slower,
                           written in level 5's format; default 2 */
  int threads;          /* 1 .. 64; 0 means every logical processor; default 1 */
  uint64_t max_pixels;  /* decoding: refuse a header of more pixels; UINT64_MAX: no limit */
  uint64_t max_memory;  /* decoding: refuse an image whose decoding would need more bytes
                           of the library's own memory; UINT64_MAX: no limit */
  int png_level;        /* kv_decode_file to PNG: 0 stored (fastest) .. 9; default 0 */
  int image_format;     /* kv_decode_file: a kv_image_format; default KV_IMAGE_BY_NAME */
  unsigned file_flags;  /* file helpers: KV_KEEP_MODE | KV_KEEP_TIME | KV_KEEP_META;
                           default 0 */
  /* Encoding: metadata items stored after the image (the file is then of
   * KV_FORMAT_VERSION_META), in this order; only the types listed at
   * kv_meta_item. The bytes are read during the call only. Default none. */
  const kv_meta_item* meta;
  uint32_t meta_count;
} kv_options;

/* Fills *options with the defaults above. A null options pointer in any
 * call stands for the defaults. */
KV_API void kv_default_options(kv_options* options);

/* Reads the header of a .kivor file from its first `size` bytes (32 are
 * enough). KV_OK: every field is valid. KV_ERROR_CORRUPT: the magic and
 * version are right but a field is out of range; *info still holds the
 * fields as read, for display. KV_ERROR_NOT_KIVOR, KV_ERROR_UNSUPPORTED_VERSION
 * and KV_ERROR_INVALID_ARGUMENT leave *info untouched. */
KV_API kv_status kv_read_info(const void* data, size_t size, kv_info* info);

/* The largest .kivor file kv_encode can write for this image: the header,
 * every group stored raw and the checksum trailer; with metadata add the
 * section (12 + 8 per item + the item sizes). 0 when desc is invalid. */
KV_API uint64_t kv_max_encoded_size(const kv_image_desc* desc);

/* Encodes the image at `pixels` into out[0 .. capacity). On KV_OK *written
 * holds the file's length. On KV_ERROR_OUTPUT_TOO_SMALL (capacity below the
 * coded size; kv_max_encoded_size is always enough) nothing useful is in out
 * and *written is 0. Also KV_ERROR_INVALID_ARGUMENT (also a metadata item of
 * another type, or null data with a size), KV_ERROR_LIMIT_EXCEEDED (metadata
 * beyond KV_MAX_META_BYTES), KV_ERROR_OUT_OF_MEMORY. */
KV_API kv_status kv_encode(const kv_image_desc* desc, const void* pixels,
                           const kv_options* options, void* out, size_t capacity,
                           size_t* written);

/* Decodes a whole .kivor file into `pixels`: height rows of bytes_per_row
 * bytes (0 means packed rows), at least width * channels * bytes per sample
 * each, as kv_read_info tells. Only the sample bytes of each row are written,
 * never its padding. KV_OK, or KV_ERROR_CHECKSUM_MISMATCH with every row
 * written (a group or the metadata section differs from its checksum); on any
 * other failure some rows may hold decoded samples. A metadata section is
 * checked (KV_ERROR_CORRUPT_METADATA), not returned: kv_read_metadata gives
 * its items.
 * Statuses: KV_ERROR_INVALID_ARGUMENT (also rows too short), KV_ERROR_NOT_KIVOR,
 * KV_ERROR_UNSUPPORTED_VERSION, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT_METADATA,
 * KV_ERROR_LIMIT_EXCEEDED, KV_ERROR_OUT_OF_MEMORY. */
KV_API kv_status kv_decode(const void* data, size_t size, const kv_options* options,
                           void* pixels, size_t bytes_per_row);

/* The metadata items of a whole .kivor file in data[0 .. size), in file
 * order, pointing into data. The records are walked by their lengths, not
 * decoded. *count receives the number of items (0 for a file of version 3);
 * the first min(count, capacity) of them go to items (which may be null when
 * capacity is 0). KV_OK; KV_ERROR_OUTPUT_TOO_SMALL when count > capacity;
 * KV_ERROR_CHECKSUM_MISMATCH when the section differs from its checksum (the
 * items are given as they are); KV_ERROR_CORRUPT_METADATA (*count is 0);
 * KV_ERROR_NOT_KIVOR, KV_ERROR_UNSUPPORTED_VERSION, KV_ERROR_CORRUPT (a header
 * field, or record lengths and trailer that do not fit the file),
 * KV_ERROR_LIMIT_EXCEEDED (more tiles than this decoder counts),
 * KV_ERROR_INVALID_ARGUMENT. */
KV_API kv_status kv_read_metadata(const void* data, size_t size, kv_meta_item* items,
                                  uint32_t capacity, uint32_t* count);

/* Streaming. Memory stays proportional to the image width: a few strips of
 * rows, whatever the height.
 *
 * Callbacks are never called at the same time as each other for one job,
 * though possibly from different threads; a status other than KV_OK stops
 * the job and is returned by the call that started it. */

/* Fills row_count rows starting at image row first_row into rows, each
 * bytes_per_row apart, in the image's sample layout. Rows are asked for in
 * order, each once. */
typedef kv_status (*kv_read_rows_fn)(void* user, uint32_t first_row, uint32_t row_count,
                                     void* rows, size_t bytes_per_row);
/* Takes the next `size` bytes of the coded file. */
typedef kv_status (*kv_write_fn)(void* user, const void* bytes, size_t size);

/* Encodes the image that read_rows supplies (desc->bytes_per_row is ignored)
 * and hands the file to write in order. */
KV_API kv_status kv_encode_stream(const kv_image_desc* desc, kv_read_rows_fn read_rows,
                                  void* read_user, const kv_options* options,
                                  kv_write_fn write, void* write_user);

/* Reads up to `size` bytes of the coded file into buffer and sets *got,
 * which may be less than size; 0 means the file has ended. */
typedef kv_status (*kv_read_fn)(void* user, void* buffer, size_t size, size_t* got);
/* Receives row_count decoded rows starting at image row first_row, in order,
 * each bytes_per_row apart; `info` is the file's header. The rows belong to
 * the library and are valid only during the call; the callback may change
 * them in place (to exchange bytes, say). */
typedef kv_status (*kv_write_rows_fn)(void* user, const kv_info* info, uint32_t first_row,
                                      uint32_t row_count, void* rows, size_t bytes_per_row);

/* Decodes the file that read supplies and hands every row to write_rows (which
 * may be null, to verify only). *info, when not null, receives the header as
 * soon as it is read. KV_ERROR_CHECKSUM_MISMATCH comes after the last row. */
KV_API kv_status kv_decode_stream(kv_read_fn read, void* read_user, const kv_options* options,
                                  kv_write_rows_fn write_rows, void* write_user, kv_info* info);

/* Files. Paths are byte strings (UTF-8 where the system uses it); "-" stands
 * for standard input (an input) or standard output (an output), which are
 * read and written strictly in order, never seeked or reopened, so pipes work.
 *
 * An output is never left partial or half-replaced: it is written under a
 * temporary name in its folder and renamed over the final name only when
 * complete, flushed and closed; after a failure the temporary file is gone
 * and an existing file of that name is untouched. (An existing path that is
 * a device or a FIFO is written in place.) The temporary files of a process
 * killed by a signal are the caller's: see kv_remove_pending_outputs.
 *
 * kv_encode_file reads a PNM (P5, P6, P7), PNG or BMP image and writes
 * kivor_path, replacing a file of that name. *image, when not null, receives
 * the image's facts (level as coded; format_version 0 until the file is
 * complete) and what of its metadata the file does not keep (meta_lost).
 * The file holds the items of options->meta, then, with KV_KEEP_META, the
 * image file's own: a PNG's chunks of the types listed at kv_meta_item (sBIT
 * and bKGD rewritten for the coded image where a palette or tRNS was
 * expanded), a BMP's resolution as pHYs and a V5 header's profile as iCCP.
 * KV_ERROR_UNREADABLE_IMAGE for a file that is not a supported image,
 * KV_ERROR_DAMAGED_IMAGE for a PNG with a bad checksum, KV_ERROR_LIMIT_EXCEEDED
 * for metadata beyond KV_MAX_META_BYTES, KV_ERROR_IO when a file cannot be
 * opened, read or written (kv_last_os_error tells which and why). */
KV_API kv_status kv_encode_file(const char* image_path, const char* kivor_path,
                                const kv_options* options, kv_info* image);

/* kv_decode_file decodes kivor_path into image_path: PNG when the name ends
 * in ".png", BMP for ".bmp" (any letter case), otherwise PNM (P5 gray, P6
 * RGB, P7 with alpha). A null image_path decodes and verifies without writing
 * anything. *info, when not null, receives the header once it is read, and
 * at the end the metadata counts and meta_lost. With KV_KEEP_META the file's
 * metadata goes into the image: into a PNG every item, as chunks of their
 * own bytes before the image data; into a BMP a pHYs in metres as its
 * resolution; into PNM nothing. For a PNG or BMP the section is read before
 * the image and counts against max_memory (a standard input that carries
 * one is read whole first). After
 * KV_ERROR_CHECKSUM_MISMATCH the image file is complete. */
KV_API kv_status kv_decode_file(const char* kivor_path, const char* image_path,
                                const kv_options* options, kv_info* info);

/* Reads the header of the file at path (kv_read_info on its first bytes) and
 * its size in bytes. KV_ERROR_IO when it cannot be opened. */
KV_API kv_status kv_read_file_info(const char* path, kv_info* info, uint64_t* file_size);

/* The header of the .kivor file at path as kv_read_file_info gives it (with
 * meta_count and meta_bytes), and the type and size of each metadata item
 * with data null, counted into items as kv_read_metadata does, with its
 * statuses; kinds (may be null) receives the kv_meta_kind of each, which
 * the items alone no longer tell. The section's checksum is checked; the
 * records are walked, not decoded. KV_ERROR_IO when the file cannot be
 * opened or read. On KV_ERROR_CORRUPT_METADATA *count is 0 (items and kinds
 * may hold some of what was read). A path of "-" reads standard input to
 * its end. */
KV_API kv_status kv_read_file_metadata(const char* path, kv_info* info, kv_meta_item* items,
                                       uint32_t* kinds, uint32_t capacity, uint32_t* count);

/* The operating-system error number (errno) behind the last KV_ERROR_IO,
 * KV_ERROR_UNREADABLE_IMAGE or KV_ERROR_DAMAGED_IMAGE a file helper returned
 * on this thread, 0 when the failure was not the system's; *on_output (may
 * be null) tells whether the output (1) or the input (0) failed. */
KV_API int kv_last_os_error(int* on_output);

/* Removes the temporary files of every output being written; only calls
 * that are safe in a signal handler, which is where a program calls it
 * before it exits on SIGINT or SIGTERM. */
KV_API void kv_remove_pending_outputs(void);

/* Each thread that calls the library keeps the workspace of its last
 * single-threaded encode and decode for its next image of the same shape
 * (channels, sample size, level), so a batch of small images sets up none
 * after its first: up to a few tens of MiB per thread, freed when the thread
 * ends or by this call, which frees the calling thread's now. */
KV_API void kv_release_memory(void);

#ifdef __cplusplus
}
#endif

#endif /* KIVOR_KIVOR_H */
