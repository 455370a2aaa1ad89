/* The file helpers: PNM, PNG and BMP images written here byte by byte are
 * encoded to the bytes kv_encode gives for the same samples; decoding picks
 * the output format by name, verifies without writing, and reports images
 * that cannot be read and files that cannot be opened or written. */
#define _POSIX_C_SOURCE 200809L

#include <kivor/kivor.h>

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

/* Builds small images in memory, writes them to a temporary folder as PNM, PNG and BMP files, and
   runs them through the library's file helpers. The expected result comes from coding the same
   samples in memory, so a file test compares whole files rather than judging a format by itself.
   The images and their coded bytes are shared globals that main fills before the first test runs.
   Some tests also read files that earlier ones left in the folder: rgb.kivor comes from the
   decode-by-name test, and meta.kivor and plain.kivor from the metadata test. The order of calls
   in main therefore matters. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static char g_dir[512];

/* The path of a file in the temporary folder; valid for the next 15 calls. */
static const char* in_dir(const char* name) {
  /* Sixteen static buffers are handed out in turn, so several paths can appear in one call without
     the caller freeing them. The 17th call returns the first buffer again with new text. The
     precision limits keep the longest path at 511 + 1 + 400 characters, which fits 1024 with its
     terminator. */
  static char paths[16][1024];
  static int next = 0;
  char* p = paths[next++ % 16];
  snprintf(p, sizeof paths[0], "%.511s/%.400s", g_dir, name);
  return p;
}

static void write_bytes(const char* path, const void* data, size_t n) {
  FILE* f = fopen(path, "wb");
  /* The file is closed inside the condition because buffered data may fail to reach the disk only
     at fclose. The conditions run left to right, so nothing is written through a null stream. */
  require(f != NULL && fwrite(data, 1, n, f) == n && fclose(f) == 0, path);
}

static int file_equals(const char* path, const Bytes* expected) {
  Bytes b;
  int same;
  if (!read_whole_file(path, &b)) return 0;
  /* Sizes are compared first, so memcmp never reads past the shorter of two different buffers. A
     file that cannot be read counts as not equal, which lets callers use the result directly in an
     expectation. */
  same = b.size == expected->size && memcmp(b.data, expected->data, b.size) == 0;
  bytes_free(&b);
  return same;
}

/* Bytes are taken out by shifting, so the result does not depend on the byte order of the machine.
   The casts drop higher bits: 0x1234 gives 0x12, 0x34. */
static void put_u16be(Bytes* b, uint32_t v) {
  const unsigned char p[2] = {(unsigned char)(v >> 8), (unsigned char)v};
  bytes_append(b, p, 2);
}
static void put_u32be(Bytes* b, uint32_t v) {
  /* The high half goes first: 0x12345678 is written as 12 34 56 78. The little-endian pair below
     reverses both the halves and the bytes in them, giving 78 56 34 12. */
  put_u16be(b, v >> 16);
  put_u16be(b, v & 0xFFFF);
}
static void put_u16le(Bytes* b, uint32_t v) {
  const unsigned char p[2] = {(unsigned char)v, (unsigned char)(v >> 8)};
  bytes_append(b, p, 2);
}
static void put_u32le(Bytes* b, uint32_t v) {
  put_u16le(b, v & 0xFFFF);
  put_u16le(b, v >> 16);
}

/* P5 or P6 as the library's writer lays them out, 2-byte samples big-endian. */
static Bytes pnm_of(const TestImage* img) {
  const kv_image_desc* d = &img->desc;
  /* The samples are read as one unbroken run, without looking at bytes_per_row, so the image must
     have no gap between its rows. */
  const size_t n = (size_t)d->width * d->height * d->channels;
  char head[64];
  Bytes b;
  size_t i;
  memset(&b, 0, sizeof b);
  /* The header ends in exactly one newline and the samples start right after it. For a 37 x 23 RGB
     image with maxval 255 it is "P6\n37 23\n255\n", 13 bytes, followed by 37 * 23 * 3 = 2553
     sample bytes. */
  snprintf(head, sizeof head, "P%c\n%u %u\n%u\n", d->channels == 1 ? '5' : '6', d->width,
           d->height, maxval_of(d));
  bytes_append(&b, head, strlen(head));
  for (i = 0; i < n; ++i) {
    if (d->bit_depth <= 8)
      bytes_append(&b, img->pixels + i, 1);
    else
      put_u16be(&b, ((const uint16_t*)img->pixels)[i]);
  }
  return b;
}

/* 24-bit bottom-up BMP of an 8-bit RGB image: BGR, rows padded to 4. */
static Bytes bmp_of(const TestImage* img) {
  const kv_image_desc* d = &img->desc;
  /* Rounds the row up to a multiple of 4. With a width of 37 a row has 111 bytes, and (111 + 3) /
     4 * 4 = 112, so one zero byte follows the pixels. The padding is at most 3 bytes, which is why
     zeros has three. */
  const uint32_t padded = (d->width * 3 + 3) / 4 * 4;
  const unsigned char zeros[3] = {0, 0, 0};
  Bytes b;
  uint32_t y, x;
  memset(&b, 0, sizeof b);
  bytes_append(&b, "BM", 2);
  /* The total file size: 54 header bytes plus the padded rows. For 37 x 23 that is 54 + 112 * 23 =
     2630. */
  put_u32le(&b, 54 + padded * d->height);
  put_u32le(&b, 0);
  /* The offset of the pixel data: a 14-byte file header plus the 40-byte info header whose size
     comes next. Adding a header field would change this number and the file size above. */
  put_u32le(&b, 54);
  put_u32le(&b, 40);
  put_u32le(&b, d->width);
  /* A positive height means the rows are stored bottom row first, which is the order the loop
     below writes them in. */
  put_u32le(&b, d->height);
  put_u16le(&b, 1);
  put_u16le(&b, 24);
  put_u32le(&b, 0);
  put_u32le(&b, padded * d->height);
  /* Horizontal and vertical resolution in pixels per metre, at byte offsets 38 and 42. The
     resolution tests patch or read the fields at these offsets, so the fields before them must
     keep their sizes. */
  put_u32le(&b, 2835);
  put_u32le(&b, 2835);
  put_u32le(&b, 0);
  put_u32le(&b, 0);
  /* The test compares y before lowering it, so the body sees height - 1 down to 0 and the unsigned
     counter never indexes a row after wrapping. */
  for (y = d->height; y-- > 0;) {
    for (x = 0; x < d->width; ++x) {
      const unsigned char* p = img->pixels + (size_t)y * d->bytes_per_row + 3 * x;
      const unsigned char bgr[3] = {p[2], p[1], p[0]};
      bytes_append(&b, bgr, 3);
    }
    bytes_append(&b, zeros, padded - d->width * 3);
  }
  return b;
}

/* The CRC-32 that PNG chunks carry, computed bit by bit with the reflected polynomial instead of a
   table. It starts with all bits set and inverts the result, so an empty input gives 0. */
static uint32_t crc32_of(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  size_t i;
  int k;
  for (i = 0; i < n; ++i) {
    c ^= p[i];
    for (k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

static void png_chunk_of(Bytes* b, const char* type, const void* data, size_t size) {
  /* The checksum covers the type and the data but not the length field, hence the 4 bytes skipped.
     It is kept as an offset rather than a pointer, so it stays right if appending moves the
     buffer. */
  const size_t start = b->size + 4;
  put_u32be(b, (uint32_t)size);
  bytes_append(b, type, 4);
  bytes_append(b, data, size);
  /* The checksum is worked out before put_u32be appends, so the chunk's own CRC is not part of the
     range. A chunk takes 12 bytes more than its data: IHDR with 13 data bytes fills 25. */
  put_u32be(b, crc32_of(b->data + start, b->size - start));
}

static void png_chunk(Bytes* b, const char* type, const Bytes* data) {
  png_chunk_of(b, type, data->data, data->size);
}

/* A zlib stream of stored (uncompressed) deflate blocks. */
static Bytes zlib_stored(const unsigned char* p, size_t size) {
  Bytes z;
  uint32_t a = 1, s = 0;
  size_t i = 0;
  memset(&z, 0, sizeof z);
  /* The two-byte zlib header: deflate with a 32 KiB window and no preset dictionary. Read as a
     big-endian number it must be a multiple of 31, and 0x7801 = 31 * 991. */
  bytes_append(&z, "\x78\x01", 2);
  do {
    /* A stored block holds its length in 16 bits, so longer input is split into blocks of at most
       65535 bytes. The loop tests at its end, so empty input still produces one final block of
       length 0, which the stream needs. */
    const size_t n = size - i < 65535 ? size - i : 65535;
    /* This whole byte is the block header: bit 0 marks the last block, the zero type bits mean
       stored, and the rest is padding up to the byte boundary. Only the block that reaches the end
       of the input gets a 1. */
    const unsigned char last = i + n == size;
    bytes_append(&z, &last, 1);
    put_u16le(&z, (uint32_t)n);
    /* The length is repeated with its bits inverted, as deflate requires for stored blocks. A
       length of 300 is written as 2C 01 and then D3 FE. */
    put_u16le(&z, (uint32_t)n ^ 0xFFFF);
    bytes_append(&z, p + i, n);
    i += n;
  } while (i < size);
  /* Adler-32 of the uncompressed bytes, not of the blocks. The first sum starts at 1 and both stay
     below 65521, so each fits its 16-bit half. A single byte of value 1 gives 2 in both halves,
     00020002. */
  for (i = 0; i < size; ++i) {
    a = (a + p[i]) % 65521;
    s = (s + a) % 65521;
  }
  /* The checksum is big-endian, unlike the block lengths above. */
  put_u32be(&z, s << 16 | a);
  return z;
}

/* An ancillary chunk of a PNG. */
typedef struct Chunk {
  /* The struct borrows its pointers, so what they point to must outlive it. The type must have at
     least four characters, since exactly four are copied into a PNG or an item. */
  const char* type;
  const void* data;
  size_t size;
} Chunk;

/* 8-bit RGB PNG, rows unfiltered, in stored deflate blocks, with chunks
 * before and after its image data. */
static Bytes png_with(const TestImage* img, const Chunk* before, size_t n_before,
                      const Chunk* after, size_t n_after) {
  const kv_image_desc* d = &img->desc;
  const unsigned char filter_none = 0;
  Bytes raw, z, head, none, png;
  uint32_t y;
  size_t i;
  memset(&raw, 0, sizeof raw);
  memset(&head, 0, sizeof head);
  memset(&none, 0, sizeof none);
  memset(&png, 0, sizeof png);
  for (y = 0; y < d->height; ++y) {
    /* PNG puts a filter byte in front of each row, and 0 leaves the row unchanged. It is part of
       the compressed data, so 23 rows of 111 bytes become 23 * 112 = 2576 bytes of input for the
       zlib stream. */
    bytes_append(&raw, &filter_none, 1);
    /* Steps by bytes_per_row but copies only row_bytes, so a gap between rows in memory would not
       reach the file. */
    bytes_append(&raw, img->pixels + (size_t)y * d->bytes_per_row, row_bytes(d));
  }
  z = zlib_stored(raw.data, raw.size);
  bytes_append(&png, "\x89PNG\r\n\x1a\n", 8);
  put_u32be(&head, d->width);
  put_u32be(&head, d->height);
  /* The last three bytes are the compression method, the filter method and the interlace flag, all
     0. With the two 32-bit sizes they complete the 13 bytes IHDR must have. */
  bytes_append(&head, "\x08\x02\x00\x00\x00", 5); /* depth 8, RGB */
  png_chunk(&png, "IHDR", &head);
  /* With a count of 0 the array is not touched, which is why png_of can pass null pointers. */
  for (i = 0; i < n_before; ++i) png_chunk_of(&png, before[i].type, before[i].data, before[i].size);
  png_chunk(&png, "IDAT", &z);
  for (i = 0; i < n_after; ++i) png_chunk_of(&png, after[i].type, after[i].data, after[i].size);
  /* IEND has no data but still carries a length and a CRC. The zeroed buffer stands for the empty
     content and holds no memory, so it is not freed below. */
  png_chunk(&png, "IEND", &none);
  bytes_free(&raw);
  bytes_free(&z);
  bytes_free(&head);
  return png;
}

static Bytes png_of(const TestImage* img) { return png_with(img, NULL, 0, NULL, 0); }

/* ---- the cases ---- */

static TestImage g_rgb;   /* 37 x 23 RGB: BMP rows need padding */
static Bytes g_rgb_kivor; /* kv_encode of its samples */
static TestImage g_gray;  /* 16-bit gray */
static Bytes g_gray_kivor;

static void make_inputs(void) {
  /* Pairs a file name with an image and the function that lays it out. The table stores the
     addresses of the global images, so it can be built before their samples exist, but make_image
     must run before the loop uses it. */
  static const struct {
    const char* name;
    const TestImage* img;
    Bytes (*bytes_of)(const TestImage*);
  } files[] = {{"rgb.ppm", &g_rgb, pnm_of},
               {"rgb.png", &g_rgb, png_of},
               {"rgb.bmp", &g_rgb, bmp_of},
               {"gray.pgm", &g_gray, pnm_of}};
  Bytes b;
  size_t i;
  g_rgb = make_image(37, 23, 3, 8, 0, 0, kSmooth, 3, 0);
  g_gray = make_image(31, 9, 1, 16, 0, 0, kNoise, 4, 0);
  /* These coded bytes are the reference for the later tests: a file helper passes when its output
     equals them byte for byte. */
  require(encode_to(&g_rgb.desc, g_rgb.pixels, NULL, &g_rgb_kivor) == KV_OK, "encoding");
  require(encode_to(&g_gray.desc, g_gray.pixels, NULL, &g_gray_kivor) == KV_OK, "encoding");
  for (i = 0; i < COUNT(files); ++i) {
    b = files[i].bytes_of(files[i].img);
    write_bytes(in_dir(files[i].name), b.data, b.size);
    bytes_free(&b);
  }
}

/* Each input codes to the bytes of its samples coded from memory, replacing
 * a longer file of the output's name. */
static void test_encode_file(void) {
  static const struct {
    const char* name;
    int gray;
  } inputs[] = {{"rgb.ppm", 0}, {"rgb.png", 0}, {"rgb.bmp", 0}, {"gray.pgm", 1}};
  static unsigned char junk[100000];
  size_t i;
  for (i = 0; i < COUNT(inputs); ++i) {
    const TestImage* img = inputs[i].gray ? &g_gray : &g_rgb;
    const Bytes* expected = inputs[i].gray ? &g_gray_kivor : &g_rgb_kivor;
    const char* out = in_dir("out.kivor");
    kv_info image, info;
    uint64_t size = 0;
    /* The longer old content matters: if the encoder did not truncate the file, the leftover bytes
       would make its size differ from the expected one. */
    write_bytes(out, junk, sizeof junk);
    /* Filled with a value that none of the checked fields should have, so a field the call leaves
       unset fails the check below instead of passing by luck. */
    memset(&image, 0xCD, sizeof image);
    EXPECT_STATUS(kv_encode_file(in_dir(inputs[i].name), out, NULL, &image), KV_OK, "%s",
                  inputs[i].name);
    EXPECT(file_equals(out, expected), "%s codes as its samples from memory", inputs[i].name);
    /* No options were passed, so the level of 2 is the default one. */
    EXPECT(image.width == img->desc.width && image.height == img->desc.height &&
               image.channels == img->desc.channels && image.bit_depth == img->desc.bit_depth &&
               image.maxval == maxval_of(&img->desc) && image.level == 2 &&
               image.format_version == KV_FORMAT_VERSION,
           "image facts of %s", inputs[i].name);
    EXPECT_STATUS(kv_read_file_info(out, &info, &size), KV_OK, "%s", inputs[i].name);
    EXPECT(size == expected->size && info.width == img->desc.width &&
               info.maxval == maxval_of(&img->desc),
           "file info of %s", inputs[i].name);
  }
}

static const unsigned char kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

/* The output format follows the name; every output holds the samples. */
static void test_decode_file_by_name(void) {
  static const struct {
    const char* name;
    const char* magic;
    size_t magic_size;
  } outputs[] = {{"o.png", (const char*)kPngMagic, 8},
                 {"o.PNG", (const char*)kPngMagic, 8},
                 {"o.bmp", "BM", 2},
                 {"o.BmP", "BM", 2},
                 {"o.ppm", "P6\n", 3},
                 {"o.pam", "P6\n", 3}, /* RGB without alpha is P6 whatever the name */
                 {"o", "P6\n", 3},
                 {"o.png.ppm", "P6\n", 3}};
  char kivor[1024];
  Bytes pnm = pnm_of(&g_rgb);
  size_t i;
  int png_level;
  /* Copied because the loop needs this path until its end. It asks in_dir for two paths in each of
     8 rounds, and the 16th of those calls would reuse the buffer. */
  strcpy(kivor, in_dir("rgb.kivor"));
  write_bytes(kivor, g_rgb_kivor.data, g_rgb_kivor.size);
  for (i = 0; i < COUNT(outputs); ++i) {
    const char* out = in_dir(outputs[i].name);
    const char* again = in_dir("again.kivor");
    Bytes b;
    kv_info info;
    memset(&info, 0, sizeof info);
    EXPECT_STATUS(kv_decode_file(kivor, out, NULL, &info), KV_OK, "%s", outputs[i].name);
    EXPECT(info.width == 37 && info.format_version == KV_FORMAT_VERSION, "%s", outputs[i].name);
    EXPECT(read_whole_file(out, &b) && b.size >= outputs[i].magic_size &&
               memcmp(b.data, outputs[i].magic, outputs[i].magic_size) == 0,
           "%s is of the format its name says", outputs[i].name);
    /* The PNM rows of the table are the ones whose magic starts with 'P'; PNG starts with 0x89 and
       BMP with 'B'. They are compared with pnm_of byte for byte, while the compressed bytes of a
       PNG are left open. */
    if (outputs[i].magic[0] == 'P')
      EXPECT(b.size == pnm.size && memcmp(b.data, pnm.data, b.size) == 0, "%s", outputs[i].name);
    /* Coding the output again checks its samples through the reader, which works for all three
       formats without fixing their exact bytes. */
    EXPECT_STATUS(kv_encode_file(out, again, NULL, NULL), KV_OK, "%s", outputs[i].name);
    EXPECT(file_equals(again, &g_rgb_kivor), "%s holds the samples", outputs[i].name);
    bytes_free(&b);
    remove(out);
  }
  /* Runs twice, for levels 0 and 9. The level may change the size of the PNG but not the samples
     read back from it. */
  for (png_level = 0; png_level <= 9; png_level += 9) {
    kv_options o;
    kv_default_options(&o);
    o.png_level = png_level;
    EXPECT_STATUS(kv_decode_file(kivor, in_dir("level.png"), &o, NULL), KV_OK, "png level %d",
                  png_level);
    EXPECT_STATUS(kv_encode_file(in_dir("level.png"), in_dir("again.kivor"), NULL, NULL), KV_OK,
                  "png level %d", png_level);
    EXPECT(file_equals(in_dir("again.kivor"), &g_rgb_kivor), "png level %d", png_level);
  }
  {
    /* 16-bit samples go out big-endian, as they came in. */
    Bytes gray = pnm_of(&g_gray);
    /* 16-bit gray takes both ways out. The PGM is compared with the bytes pnm_of lays out, and the
       PNG is coded again and compared with the reference. */
    write_bytes(in_dir("gray.kivor"), g_gray_kivor.data, g_gray_kivor.size);
    EXPECT_STATUS(kv_decode_file(in_dir("gray.kivor"), in_dir("o.pgm"), NULL, NULL), KV_OK,
                  "16-bit gray");
    EXPECT(file_equals(in_dir("o.pgm"), &gray), "16-bit gray PGM");
    EXPECT_STATUS(kv_decode_file(in_dir("gray.kivor"), in_dir("o16.png"), NULL, NULL), KV_OK,
                  "16-bit gray PNG");
    EXPECT_STATUS(kv_encode_file(in_dir("o16.png"), in_dir("again.kivor"), NULL, NULL), KV_OK,
                  "16-bit gray PNG");
    EXPECT(file_equals(in_dir("again.kivor"), &g_gray_kivor), "16-bit gray through PNG");
    bytes_free(&gray);
  }
  bytes_free(&pnm);
}

/* A null image path decodes and verifies, and writes nothing. A bad
 * checksum still leaves a complete image file. */
static void test_verify_only_and_mismatch(void) {
  char good[1024], bad[1024];
  Bytes pnm = pnm_of(&g_rgb);
  Bytes damaged;
  int threads;
  /* Reads the file that the decode-by-name test wrote, so that test must run first. Both paths are
     copied because they are used across many in_dir calls. */
  strcpy(good, in_dir("rgb.kivor"));
  strcpy(bad, in_dir("bad.kivor"));
  memset(&damaged, 0, sizeof damaged);
  bytes_append(&damaged, g_rgb_kivor.data, g_rgb_kivor.size);
  /* Flips one bit in the last byte of a copy, so the shared reference stays intact for later
     tests. The expected result is a checksum mismatch, not a failure to decode. */
  damaged.data[damaged.size - 1] ^= 1;
  write_bytes(bad, damaged.data, damaged.size);
  /* Runs with 1 and then 4 threads, which must report the same status for the same file. */
  for (threads = 1; threads <= 4; threads += 3) {
    kv_options o;
    kv_info info;
    kv_default_options(&o);
    o.threads = threads;
    memset(&info, 0, sizeof info);
    EXPECT_STATUS(kv_decode_file(good, NULL, &o, &info), KV_OK, "verify, threads %d", threads);
    EXPECT(info.width == 37 && info.height == 23, "verify fills info");
    EXPECT_STATUS(kv_decode_file(bad, NULL, &o, NULL), KV_ERROR_CHECKSUM_MISMATCH,
                  "verify a damaged file, threads %d", threads);
    EXPECT_STATUS(kv_decode_file(bad, in_dir("m.ppm"), &o, NULL), KV_ERROR_CHECKSUM_MISMATCH,
                  "decode a damaged file, threads %d", threads);
    /* The mismatch is reported after the image has been written, so a caller gets an error status
       together with a full file and has to decide whether to keep it. */
    EXPECT(file_equals(in_dir("m.ppm"), &pnm), "the image file is complete, threads %d",
           threads);
  }
  bytes_free(&damaged);
  bytes_free(&pnm);
}

static void test_unreadable_images_and_io_errors(void) {
  /* The sizes are given rather than measured because some contents hold zero bytes, where strlen
     would stop early. The two short PNM files promise 37 x 23 samples and then supply three bytes. */
  static const struct {
    const char* name;
    const char* content;
    size_t size;
  } not_images[] = {
      {"text.ppm", "not an image\n", 13},
      {"empty.png", "", 0},
      {"short.pgm", "P5\n37 23\n65535\nabc", 18},
      /* An 8-bit PNM is read while it is coded: cut short, it is still an
       * unreadable image, not an I/O error. */
      {"short.ppm", "P6\n37 23\n255\nabc", 16},
      {"png-signature.png", "\x89PNG\r\n\x1a\n\0\0\0\0", 12},
      {"bm.bmp", "BM\0\0", 4},
  };
  char kivor[1024], missing[1024];
  kv_info info;
  uint64_t size = 0;
  size_t i;
  strcpy(kivor, in_dir("rgb.kivor"));
  strcpy(missing, in_dir("no-such-file"));
  for (i = 0; i < COUNT(not_images); ++i) {
    /* The status must be "unreadable image" here because the file opens well and its content is
       the problem. The cases after the loop, where opening fails, expect an I/O error instead. */
    write_bytes(in_dir(not_images[i].name), not_images[i].content, not_images[i].size);
    EXPECT_STATUS(kv_encode_file(in_dir(not_images[i].name), in_dir("x.kivor"), NULL, NULL),
                  KV_ERROR_UNREADABLE_IMAGE, "%s", not_images[i].name);
  }
  /* A file that cannot be opened is an I/O error for every helper. */
  EXPECT_STATUS(kv_encode_file(missing, in_dir("x.kivor"), NULL, NULL), KV_ERROR_IO,
                "encode a missing image");
  EXPECT_STATUS(kv_decode_file(missing, in_dir("x.ppm"), NULL, NULL), KV_ERROR_IO,
                "decode a missing file");
  EXPECT_STATUS(kv_decode_file(missing, NULL, NULL, NULL), KV_ERROR_IO, "verify a missing file");
  EXPECT_STATUS(kv_read_file_info(missing, &info, &size), KV_ERROR_IO, "info of a missing file");
  EXPECT_STATUS(kv_encode_file(in_dir("rgb.ppm"), in_dir("no/such/folder.kivor"), NULL, NULL),
                KV_ERROR_IO, "encode into a missing folder");
  EXPECT_STATUS(kv_decode_file(kivor, in_dir("no/such/folder.ppm"), NULL, NULL), KV_ERROR_IO,
                "decode into a missing folder");
  /* On Linux this device opens normally and refuses writes as if the disk were full, so it tests a
     failure after the open. Systems without it skip the two checks. */
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_STATUS(kv_encode_file(in_dir("rgb.ppm"), "/dev/full", NULL, NULL), KV_ERROR_IO,
                  "encode onto a full device");
    EXPECT_STATUS(kv_decode_file(kivor, "/dev/full", NULL, NULL), KV_ERROR_IO,
                  "decode onto a full device");
  }
  /* A file that is no .kivor file. */
  EXPECT_STATUS(kv_decode_file(in_dir("rgb.ppm"), in_dir("x.ppm"), NULL, NULL),
                KV_ERROR_NOT_KIVOR, "decode an image");
  EXPECT_STATUS(kv_read_file_info(in_dir("rgb.ppm"), &info, &size), KV_ERROR_NOT_KIVOR,
                "info of an image");
}

/* ---- metadata ---- */

static const unsigned char kPhys[9] = {0, 0, 0x0E, 0xC4, 0, 0, 0x03, 0xE8, 1}; /* 3780 x 1000 */
/* A NUL separates the keyword from the text. The literal's own terminator is not part of the
   chunk, hence the "sizeof - 1" where it is used: 5 + 1 + 9 = 15 bytes. */
static const char kTitle[] = "Title\0A picture";
/* After the keyword come its NUL, a compression flag of 0 and a method of 0, then the language,
   the translated keyword and the text. The whole chunk is 25 bytes. */
static const char kAuthor[] = "Author\0\0\0en\0Autor\0Someone";
/* A minimal big-endian TIFF block: the byte order mark, the number 42, the offset 8 of the first
   directory, and a directory with no entries. */
static const unsigned char kExif[10] = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0};
static const unsigned char kTime[7] = {0x07, 0xEA, 1, 2, 3, 4, 5};
static Bytes g_iccp; /* keyword, NUL, method 0, zlib stream */

/* The chunks of the test PNG: kept ones before and after its image data,
 * and one private chunk no .kivor file keeps. */
static Chunk g_before[5], g_after[2];
/* The lowercase first letter marks the chunk as ancillary, so a PNG reader that does not know it
   may skip it and still read the image. */
static const Chunk kPrivate = {"prIv", "\1\2", 2};

static void make_chunks(void) {
  unsigned char profile[300];
  Bytes z;
  size_t i;
  for (i = 0; i < sizeof profile; ++i) profile[i] = (unsigned char)(i * 11 + 3);
  z = zlib_stored(profile, sizeof profile);
  memset(&g_iccp, 0, sizeof g_iccp);
  /* Nine characters of name, its NUL and the method byte 0 make 11 bytes. The 300-byte profile
     becomes 2 + 5 + 300 + 4 = 311 bytes of zlib stream, so the chunk data is 322 bytes. */
  bytes_append(&g_iccp, "a profile\0\0", 11);
  bytes_append(&g_iccp, z.data, z.size);
  bytes_free(&z);
  /* The chunk points into g_iccp without copying it, so g_iccp must not grow or be freed while the
     chunks are in use; main frees it after the tests. */
  g_before[0] = (Chunk){"iCCP", g_iccp.data, g_iccp.size};
  g_before[1] = (Chunk){"pHYs", kPhys, sizeof kPhys};
  g_before[2] = kPrivate;
  g_before[3] = (Chunk){"tEXt", kTitle, sizeof kTitle - 1};
  g_before[4] = (Chunk){"eXIf", kExif, sizeof kExif};
  g_after[0] = (Chunk){"tIME", kTime, sizeof kTime};
  g_after[1] = (Chunk){"iTXt", kAuthor, sizeof kAuthor - 1};
}

/* The kept chunks in file order, as items and as the bytes of PNG chunks. */
static uint32_t kept_items(kv_meta_item* items, Bytes* chunks) {
  const Chunk* all[7];
  uint32_t n = 0, i;
  for (i = 0; i < 5; ++i) all[i] = &g_before[i];
  all[5] = &g_after[0];
  all[6] = &g_after[1];
  if (chunks != NULL) memset(chunks, 0, sizeof *chunks);
  for (i = 0; i < 7; ++i) {
    if (strcmp(all[i]->type, kPrivate.type) == 0) continue;
    /* Copies exactly four characters without a terminator, so an item's type must be compared with
       memcmp, not strcmp. */
    memcpy(items[n].type, all[i]->type, 4);
    items[n].size = (uint32_t)all[i]->size;
    items[n].data = all[i]->data;
    if (chunks != NULL) png_chunk_of(chunks, all[i]->type, all[i]->data, all[i]->size);
    ++n;
  }
  return n;
}

static kv_options keep_meta(void) {
  kv_options o;
  kv_default_options(&o);
  o.file_flags = KV_KEEP_META;
  return o;
}

/* The chunks between IHDR and the first IDAT of a PNG file. */
static int chunks_before_idat(const char* path, Bytes* out) {
  Bytes b;
  /* Skips the 8-byte signature and the 25 bytes of IHDR, whose size is fixed. */
  size_t at = 8 + 25, end;
  /* Cleared before any return, so the caller may free the result even after a failure. */
  memset(out, 0, sizeof *out);
  if (!read_whole_file(path, &b) || b.size < at || memcmp(b.data, kPngMagic, 8) != 0) return 0;
  end = at;
  /* The length and type of the next chunk must lie inside the file before they are read. A file
     that ends without IDAT leaves the loop here and is reported as a failure. */
  while (end + 8 <= b.size && memcmp(b.data + end + 4, "IDAT", 4) != 0) {
    /* The bytes are widened before shifting; a byte of 128 or more shifted by 24 as a plain int
       would run into the sign bit. */
    const uint32_t len = (uint32_t)b.data[end] << 24 | (uint32_t)b.data[end + 1] << 16 |
                         (uint32_t)b.data[end + 2] << 8 | b.data[end + 3];
    /* Steps over the length, type and CRC, 12 bytes together, plus the data. */
    end += 12 + (size_t)len;
  }
  if (end + 8 > b.size) {
    bytes_free(&b);
    return 0;
  }
  /* When IDAT follows IHDR directly nothing is appended and the call still succeeds, which is how
     a PNG without metadata is recognised. */
  bytes_append(out, b.data + at, end - at);
  bytes_free(&b);
  return 1;
}

/* PNG chunks with --meta: the .kivor file is what kv_encode makes of the
 * samples and the kept chunks; it lists them, and decodes back to a PNG
 * with the same chunks before its image data, to a BMP with the
 * resolution, and to PNM without them, saying what was not kept. */
static void test_metadata_files(void) {
  const kv_options keep = keep_meta();
  kv_meta_item items[8], listed[8];
  uint32_t kinds[8];
  Bytes png, chunks, expected, out;
  const uint32_t n = kept_items(items, &chunks);
  char in[1024], meta[1024];
  kv_info image, info;
  uint32_t count = 0, i;
  uint64_t bytes = 0;
  const uint32_t all_kinds = KV_META_ICC | KV_META_RESOLUTION | KV_META_TEXT | KV_META_EXIF |
                             KV_META_TIME;
  kv_options coded;
  png = png_with(&g_rgb, g_before, 5, g_after, 2);
  strcpy(in, in_dir("meta.png"));
  strcpy(meta, in_dir("meta.kivor"));
  write_bytes(in, png.data, png.size);
  kv_default_options(&coded);
  coded.meta = items;
  coded.meta_count = n;
  for (i = 0; i < n; ++i) bytes += items[i].size;
  memset(&expected, 0, sizeof expected);
  {
    /* kv_max_encoded_size sees only the image description, so room for the items is added here.
       The six items hold 322 + 9 + 15 + 10 + 7 + 25 = 388 bytes, and the addition is 12 + 48 + 388
       = 448. */
    const uint64_t cap = kv_max_encoded_size(&g_rgb.desc) + 12 + 8 * n + bytes;
    size_t written = 0;
    expected.data = (unsigned char*)xmalloc((size_t)cap);
    require(kv_encode(&g_rgb.desc, g_rgb.pixels, &coded, expected.data, (size_t)cap, &written) ==
                KV_OK,
            "encoding with items");
    expected.size = written;
  }

  memset(&image, 0xCD, sizeof image);
  EXPECT_STATUS(kv_encode_file(in, meta, &keep, &image), KV_OK, "encode, keeping metadata");
  EXPECT(file_equals(meta, &expected), "the file is kv_encode of the samples and the items");
  /* With the flag on, the private chunk is the one loss: it counts as "other", and neither text
     chunk is reported lost. */
  EXPECT(image.format_version == KV_FORMAT_VERSION_META && image.meta_count == n &&
             image.meta_bytes == bytes && image.meta_lost == KV_META_OTHER &&
             image.meta_lost_other == 1 && image.meta_lost_text == 0,
         "kept %u items of %llu bytes, lost %#x", image.meta_count,
         (unsigned long long)image.meta_bytes, image.meta_lost);
  EXPECT_STATUS(kv_encode_file(in, in_dir("plain.kivor"), NULL, &image), KV_OK, "encode");
  EXPECT(file_equals(in_dir("plain.kivor"), &g_rgb_kivor), "without the flag: no metadata");
  /* Without the flag all the kinds are reported lost. The text count is 2 because tEXt and iTXt
     both count as text. */
  EXPECT(image.format_version == KV_FORMAT_VERSION && image.meta_count == 0 &&
             image.meta_lost == (all_kinds | KV_META_OTHER) && image.meta_lost_text == 2 &&
             image.meta_lost_other == 1,
         "lost %#x, %u texts", image.meta_lost, image.meta_lost_text);

  EXPECT_STATUS(kv_read_file_metadata(meta, &info, listed, kinds, 8, &count), KV_OK, "list");
  EXPECT(count == n && info.meta_count == n && info.meta_bytes == bytes &&
             info.file_size == expected.size && info.width == 37,
         "%u items", count);
  /* A listing gives types, sizes and kinds but no content, so data is null. The second bound on i
     keeps the loop inside what was really listed if the count came out wrong. */
  for (i = 0; i < n && i < count; ++i)
    EXPECT(memcmp(listed[i].type, items[i].type, 4) == 0 && listed[i].size == items[i].size &&
               listed[i].data == NULL && kinds[i] == kv_meta_kind(&items[i]),
           "item %u", i);
  /* With too little room the call fails but still gives the full count, so a caller can learn the
     size it needs and ask again. */
  EXPECT_STATUS(kv_read_file_metadata(meta, NULL, listed, NULL, 2, &count),
                KV_ERROR_OUTPUT_TOO_SMALL, "room for 2");
  EXPECT(count == n, "count %u", count);
  EXPECT_STATUS(kv_read_file_metadata(in_dir("plain.kivor"), &info, listed, kinds, 8, &count),
                KV_OK, "list a version-3 file");
  EXPECT(count == 0 && info.format_version == KV_FORMAT_VERSION && info.file_size > 0, "none");

  /* Back to PNG: the same chunks, before the image data. */
  memset(&info, 0, sizeof info);
  EXPECT_STATUS(kv_decode_file(meta, in_dir("back.png"), &keep, &info), KV_OK, "to PNG");
  /* The time and iTXt chunks stood after the image data in the source PNG. Here they must come
     before it, in the same relative order, so the comparison covers the new position too. */
  EXPECT(chunks_before_idat(in_dir("back.png"), &out) && out.size == chunks.size &&
             memcmp(out.data, chunks.data, out.size) == 0,
         "every kept chunk before IDAT, byte for byte");
  EXPECT(info.meta_count == n && info.meta_lost == 0, "nothing lost to PNG: %#x", info.meta_lost);
  bytes_free(&out);
  /* Because order and content survive, coding the decoded PNG once more must give the same file,
     byte for byte. */
  EXPECT_STATUS(kv_encode_file(in_dir("back.png"), in_dir("again.kivor"), &keep, NULL), KV_OK,
                "encode the decoded PNG");
  EXPECT(file_equals(in_dir("again.kivor"), &expected), "PNG round trip gives the same file");
  EXPECT_STATUS(kv_decode_file(meta, in_dir("bare.png"), NULL, &info), KV_OK, "without the flag");
  EXPECT(chunks_before_idat(in_dir("bare.png"), &out) && out.size == 0, "no chunks");
  EXPECT(info.meta_lost == all_kinds && info.meta_lost_text == 2, "all lost: %#x",
         info.meta_lost);
  bytes_free(&out);

  /* PNM keeps none of it; BMP its resolution. */
  EXPECT_STATUS(kv_decode_file(meta, in_dir("back.ppm"), &keep, &info), KV_OK, "to PPM");
  EXPECT(info.meta_lost == all_kinds && info.meta_lost_text == 2, "lost to PPM: %#x",
         info.meta_lost);
  EXPECT_STATUS(kv_decode_file(meta, in_dir("back.bmp"), &keep, &info), KV_OK, "to BMP");
  /* BMP has fields for the resolution and for none of the other kinds, so that one bit is cleared
     from the expected loss. */
  EXPECT(info.meta_lost == (all_kinds & ~KV_META_RESOLUTION), "lost to BMP: %#x", info.meta_lost);
  /* The last field read starts at offset 42 and is 4 bytes long, hence the size check against 46
     before the loads. */
  EXPECT(read_whole_file(in_dir("back.bmp"), &out) && out.size > 46 &&
             load_u32le(out.data + 38) == 3780 && load_u32le(out.data + 42) == 1000,
         "BMP resolution from pHYs");
  bytes_free(&out);
  EXPECT_STATUS(kv_decode_file(meta, NULL, &keep, &info), KV_OK, "verify only");
  EXPECT(info.meta_count == n && info.meta_lost == 0, "verify: nothing written, nothing lost");

  bytes_free(&png);
  bytes_free(&chunks);
  bytes_free(&expected);
}

/* A BMP's resolution survives BMP -> .kivor -> BMP with the flag, and is
 * the default 2835 without it. */
static void test_bmp_resolution(void) {
  const kv_options keep = keep_meta();
  Bytes bmp = bmp_of(&g_rgb), out;
  kv_info image;
  /* Overwrites the 2835 that bmp_of puts in both fields. The value must differ from the default,
     or a lost resolution would go unnoticed. */
  store_u32le(bmp.data + 38, 3780);
  store_u32le(bmp.data + 42, 1000);
  write_bytes(in_dir("res.bmp"), bmp.data, bmp.size);
  EXPECT_STATUS(kv_encode_file(in_dir("res.bmp"), in_dir("res.kivor"), &keep, &image), KV_OK,
                "encode BMP");
  EXPECT(image.meta_count == 1 && image.meta_lost == 0, "one item");
  EXPECT_STATUS(kv_decode_file(in_dir("res.kivor"), in_dir("res2.bmp"), &keep, NULL), KV_OK,
                "decode BMP");
  /* The whole file is compared, so this also holds the library's BMP writer to the header layout
     of bmp_of. */
  EXPECT(read_whole_file(in_dir("res2.bmp"), &out) && out.size == bmp.size &&
             memcmp(out.data, bmp.data, bmp.size) == 0,
         "the same BMP, resolution included");
  bytes_free(&out);
  EXPECT_STATUS(kv_encode_file(in_dir("res.bmp"), in_dir("res3.kivor"), NULL, &image), KV_OK,
                "encode BMP without the flag");
  EXPECT(image.meta_lost == KV_META_RESOLUTION && image.meta_count == 0, "resolution lost");
  EXPECT(file_equals(in_dir("res3.kivor"), &g_rgb_kivor), "plain file");
  bytes_free(&bmp);
}

/* Sections damaged in the file: refused before any output for a PNG (whose
 * chunks come first), after decoding for the rest; a checksum that differs
 * leaves the whole image. The section counts against max_memory. */
static void test_metadata_damage_and_limits(void) {
  const kv_options keep = keep_meta();
  Bytes file, damaged;
  kv_meta_item listed[8];
  uint32_t count = 0;
  /* Bounds for the search for the smallest max_memory that works. The upper one is taken to be
     enough without being tried. */
  uint64_t lo = 1, hi = UINT64_C(1) << 31;
  int threads;
  /* Needs the file that test_metadata_files wrote; plain.kivor further down comes from the same
     test. */
  require(read_whole_file(in_dir("meta.kivor"), &file), "the metadata file");
  memset(&damaged, 0, sizeof damaged);
  bytes_append(&damaged, file.data, file.size - 3);
  write_bytes(in_dir("cut.kivor"), damaged.data, damaged.size);
  damaged.size = file.size;
  memcpy(damaged.data, file.data, file.size);
  /* Changes one bit of the last byte and keeps the length, so the file can still be read in full
     and fails on a checksum, unlike the cut one. */
  damaged.data[file.size - 1] ^= 0x10;
  write_bytes(in_dir("flip.kivor"), damaged.data, damaged.size);
  for (threads = 1; threads <= 3; threads += 2) {
    kv_options o = keep;
    o.threads = threads;
    /* Removes a file left by the previous round; otherwise the check that no PNG was written could
       see the old one. */
    remove(in_dir("cut.png"));
    EXPECT_STATUS(kv_decode_file(in_dir("cut.kivor"), in_dir("cut.png"), &o, NULL),
                  KV_ERROR_CORRUPT_METADATA, "cut, to PNG, threads %d", threads);
    EXPECT(access(in_dir("cut.png"), F_OK) != 0, "no PNG written");
    EXPECT_STATUS(kv_decode_file(in_dir("cut.kivor"), in_dir("cut.ppm"), &o, NULL),
                  KV_ERROR_CORRUPT_METADATA, "cut, to PPM, threads %d", threads);
    EXPECT(access(in_dir("cut.ppm"), F_OK) != 0, "no PPM left");
    EXPECT_STATUS(kv_decode_file(in_dir("cut.kivor"), NULL, &o, NULL), KV_ERROR_CORRUPT_METADATA,
                  "cut, verify, threads %d", threads);
    EXPECT_STATUS(kv_decode_file(in_dir("flip.kivor"), in_dir("flip.png"), &o, NULL),
                  KV_ERROR_CHECKSUM_MISMATCH, "flipped, threads %d", threads);
    /* The decode above returned an error but wrote its PNG. Coding that PNG must give the
       undamaged file, which shows that the samples and the items were all there. */
    EXPECT_STATUS(kv_encode_file(in_dir("flip.png"), in_dir("flip-again.kivor"), &o, NULL), KV_OK,
                  "the mismatched PNG is whole");
    EXPECT(file_equals(in_dir("flip-again.kivor"), &file), "with every item");
  }
  EXPECT_STATUS(kv_read_file_metadata(in_dir("cut.kivor"), NULL, listed, NULL, 8, &count),
                KV_ERROR_CORRUPT_METADATA, "list a cut file");
  EXPECT(count == 0, "no count");
  EXPECT_STATUS(kv_read_file_metadata(in_dir("flip.kivor"), NULL, listed, NULL, 8, &count),
                KV_ERROR_CHECKSUM_MISMATCH, "list a flipped file");

  /* The least max_memory that decodes the plain file to PNG ... */
  while (lo < hi) {
    /* The smallest limit that works stays between lo and hi. This needs success to be monotonic: a
       limit above one that works must work too. Since mid is below hi, both branches shrink the
       range, and 2^31 candidates take 31 decodes. */
    const uint64_t mid = lo + (hi - lo) / 2;
    kv_options o = keep;
    o.max_memory = mid;
    if (kv_decode_file(in_dir("plain.kivor"), in_dir("m.png"), &o, NULL) == KV_OK)
      hi = mid;
    else
      lo = mid + 1;
  }
  {
    /* ... is too little once the section is held too. */
    kv_options o = keep;
    /* The same limit is applied to the file with metadata, whose image is the same. It must now
       fail, which shows that the section is counted against the limit. */
    o.max_memory = lo;
    EXPECT_STATUS(kv_decode_file(in_dir("meta.kivor"), in_dir("m.png"), &o, NULL),
                  KV_ERROR_LIMIT_EXCEEDED, "max_memory %llu", (unsigned long long)lo);
    /* 64 KiB more is ample for a section whose items hold 388 bytes, so the refusal above comes
       from the section and nothing larger. */
    o.max_memory = lo + 65536;
    EXPECT_STATUS(kv_decode_file(in_dir("meta.kivor"), in_dir("m.png"), &o, NULL), KV_OK,
                  "max_memory %llu", (unsigned long long)o.max_memory);
  }
  bytes_free(&file);
  bytes_free(&damaged);
}

/* Removes every file of the temporary folder, then the folder. */
static void remove_dir(void) {
  DIR* d = opendir(g_dir);
  struct dirent* e;
  if (d != NULL) {
    /* Skips the entries for the folder itself and its parent. The tests create plain files and no
       subfolders, so remove is enough, and rmdir then finds the folder empty. */
    while ((e = readdir(d)) != NULL)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) remove(in_dir(e->d_name));
    closedir(d);
  }
  rmdir(g_dir);
}

/* Several threads, with and without mapped files, with the kept workspaces
 * freed in between: the same .kivor bytes and the same PNM back; a flag the
 * library does not know is refused. */
static void test_mapped_files_and_kept_memory(void) {
  static const unsigned flags[] = {0, KV_MAP_FILES, KV_MAP_FILES | KV_KEEP_MODE};
  TestImage img = make_image(700, 600, 3, 8, 0, 0, kSmooth, 5, 0);
  Bytes expected, pnm = pnm_of(&img);
  kv_options o;
  size_t i;
  require(encode_to(&img.desc, img.pixels, NULL, &expected) == KV_OK, "encoding");
  write_bytes(in_dir("big.ppm"), pnm.data, pnm.size);
  for (i = 0; i < COUNT(flags); ++i) {
    kv_default_options(&o);
    o.threads = 4;
    o.file_flags = flags[i];
    EXPECT_STATUS(kv_encode_file(in_dir("big.ppm"), in_dir("big.kivor"), &o, NULL), KV_OK,
                  "flags %u", flags[i]);
    EXPECT(file_equals(in_dir("big.kivor"), &expected), "flags %u: the bytes from memory", flags[i]);
    EXPECT_STATUS(kv_decode_file(in_dir("big.kivor"), in_dir("back.ppm"), &o, NULL), KV_OK,
                  "flags %u", flags[i]);
    EXPECT(file_equals(in_dir("back.ppm"), &pnm), "flags %u: the PNM back", flags[i]);
    /* The same image is coded again with one thread and compared with the same reference, so the
       output must not depend on the number of threads. */
    o.threads = 1;
    EXPECT_STATUS(kv_encode_file(in_dir("big.ppm"), in_dir("one.kivor"), &o, NULL), KV_OK,
                  "flags %u", flags[i]);
    EXPECT(file_equals(in_dir("one.kivor"), &expected), "flags %u: one thread", flags[i]);
    /* Freed after the second of three rounds, so the last round has to work after the release. */
    if (i == 1) kv_release_memory();
  }
  kv_release_memory();
  kv_release_memory(); /* nothing kept: nothing to do */
  /* The options still hold the last round's values, so the unknown flag is the new thing the
     library has to refuse. */
  o.file_flags = 16u;
  EXPECT_STATUS(kv_encode_file(in_dir("big.ppm"), in_dir("x.kivor"), &o, NULL),
                KV_ERROR_INVALID_ARGUMENT, "an unknown flag");
  bytes_free(&expected);
  bytes_free(&pnm);
  free(img.pixels);
}

int main(void) {
  const char* tmp = getenv("TMPDIR");
  /* An unset or empty TMPDIR falls back to /tmp. */
  snprintf(g_dir, sizeof g_dir, "%s/kivor_files_XXXXXX",
           tmp != NULL && tmp[0] != '\0' ? tmp : "/tmp");
  /* mkdtemp replaces the six X characters in g_dir itself, so the real folder name is in place for
     in_dir. This must come before make_inputs, which writes the first files. */
  require(mkdtemp(g_dir) != NULL, "a temporary folder");
  make_inputs();
  make_chunks();
  test_encode_file();
  test_decode_file_by_name();
  test_verify_only_and_mismatch();
  test_unreadable_images_and_io_errors();
  test_metadata_files();
  test_bmp_resolution();
  test_metadata_damage_and_limits();
  test_mapped_files_and_kept_memory();
  remove_dir();
  /* Freed after the tests because the chunk tables point into it. */
  bytes_free(&g_iccp);
  bytes_free(&g_rgb_kivor);
  bytes_free(&g_gray_kivor);
  free(g_rgb.pixels);
  free(g_gray.pixels);
  return report("files_test");
}
