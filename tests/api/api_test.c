/* The memory API against its header: round trips of every sample layout,
 * thread-count independence, every status that bad arguments or bad bytes
 * can give, the format vectors, and the decoding limits. */
#define _POSIX_C_SOURCE 200809L

#include <kivor/kivor.h>

#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* Works on real arrays only; for a pointer, such as an array passed as a parameter, it would
   divide the pointer's size instead. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static const uint8_t kSentinel = 0xA5;

/* Nonzero when no byte of the rows' padding (after `used` bytes) changed. */
static int padding_intact(const unsigned char* rows, size_t stride, size_t used, uint32_t height) {
  uint32_t y;
  size_t i;
  for (y = 0; y < height; ++y)
    for (i = used; i < stride; ++i)
      if (rows[(size_t)y * stride + i] != kSentinel) return 0;
  return 1;
}

/* A maxval of 0 in the description stands for a default, so the header is compared with
   `maxval_of`. Strips are 128 rows high below level 3 and 256 from there on. `bytes_per_row`
   describes the caller's memory and has no counterpart in the file. */
static int info_matches(const kv_info* info, const kv_image_desc* d, int level) {
  return info->width == d->width && info->height == d->height && info->channels == d->channels &&
         info->bit_depth == d->bit_depth && info->maxval == maxval_of(d) &&
         info->level == (uint32_t)(level > 5 ? 5 : level) /* 6 writes level 5's format */ &&
         info->bytes_per_sample == bytes_per_sample(d->bit_depth) &&
         info->strip_height == (level < 3 ? 128u : 256u) && info->format_version == KV_FORMAT_VERSION;
}

/* ---- round trips ---- */

static const uint32_t kDepths[] = {8, 10, 12, 16};
/* Each value fits its depth but is not 2^n - 1. For example 3001 needs 12 bits, whose full range
   would end at 4095. The entries pair with `kDepths` by index. */
static const uint32_t kOddMaxvals[] = {200, 1000, 3001, 40000}; /* per depth */
/* 1 x 1 is the smallest image. 129 x 257 is one more than a multiple of 128 in both directions,
   and 257 is also one more than 256, so the last strip has a single row with either strip height. */
static const struct {
  uint32_t w, h;
} kSizes[] = {{1, 1}, {129, 257}, {2100, 20} /* 17 tiles: two groups per strip */};
/* Levels 0 and 2 use the 128-row strips, 5 and 6 the 256-row ones, and 6 checks that its output is
   labelled as level 5. */
static const int kLevels[] = {0, 2, 5, 6};

/* Every layout, depth, maxval kind, size and level. Odd cases read padded
 * input rows whose padding holds values no sample may have; every decode
 * goes to padded rows filled with a sentinel that must survive. */
static void test_round_trips(void) {
  /* The running case number varies the settings that have no loop of their own. With four levels
     in the innermost loop `n % 4` equals `li`: levels 0 and 2 get smooth content, 5 and 6 noise,
     and levels 2 and 6 read padded rows. Changing the number of levels changes this mix. Every
     third case decodes with four threads, which rotates through the levels. */
  unsigned n = 0;
  uint32_t ch;
  size_t di, mv, si, li;
  for (ch = 1; ch <= 4; ++ch)
    for (di = 0; di < COUNT(kDepths); ++di)
      for (mv = 0; mv < 2; ++mv)
        for (si = 0; si < COUNT(kSizes); ++si)
          for (li = 0; li < COUNT(kLevels); ++li, ++n) {
            const uint32_t depth = kDepths[di], w = kSizes[si].w, h = kSizes[si].h;
            const uint32_t maxval = mv ? kOddMaxvals[di] : 0;
            const int level = kLevels[li];
            /* Two-byte samples get an even padding, so that each row still starts on a sample
               boundary. */
            const size_t pad = bytes_per_sample(depth) == 1 ? 3 : 6;
            const kv_image_desc shape = {w, h, ch, depth, maxval, 0};
            const size_t packed = row_bytes(&shape);
            const TestImage img = make_image(w, h, ch, depth, maxval, n % 2 ? packed + pad : 0,
                                             (n / 2) % 2 ? kNoise : kSmooth, n, 0xEE);
            const kv_options enc = options_of(level, 1);
            const kv_options dec = options_of(2, n % 3 == 0 ? 4 : 1);
            const size_t out_stride = packed + pad;
            unsigned char* out = (unsigned char*)xmalloc(out_stride * h);
            Bytes file;
            kv_info info;
            char what[96];
            snprintf(what, sizeof what, "%ux%u, %u channels, depth %u, maxval %u, level %d", w, h,
                     ch, depth, maxval, level);
            memset(out, kSentinel, out_stride * h);
            /* Nothing is decoded after a failed encode, which would only repeat the same failure.
               The releases below run either way. */
            if (EXPECT_STATUS(encode_to(&img.desc, img.pixels, &enc, &file), KV_OK, "%s", what)) {
              EXPECT(file.size <= kv_max_encoded_size(&img.desc), "%s", what);
              EXPECT_STATUS(kv_read_info(file.data, file.size, &info), KV_OK, "%s", what);
              EXPECT(info_matches(&info, &img.desc, level), "%s", what);
              EXPECT_STATUS(kv_decode(file.data, file.size, &dec, out, out_stride), KV_OK, "%s",
                            what);
              /* The two sides may have different strides, so samples are compared row by row; one
                 `memcmp` over the whole image would also compare padding. */
              EXPECT(same_samples(&shape, img.pixels, img.desc.bytes_per_row, out, out_stride),
                     "%s", what);
              EXPECT(padding_intact(out, out_stride, packed, h), "padding written: %s", what);
            }
            bytes_free(&file);
            free(out);
            free(img.pixels);
          }
}

/* A window of a larger buffer is coded where it lies, and decoded back into
 * the same window of another buffer without touching anything around it. */
static void test_sub_image_in_place(void) {
  static const struct {
    uint32_t channels, depth;
  } kinds[] = {{3, 8}, {2, 16}};
  /* The window starts at no tile or strip boundary of the large image, and 150 x 130 is just over
     128 both ways, so it is itself split into several tiles and strips. */
  const uint32_t x0 = 37, y0 = 11, sw = 150, sh = 130;
  size_t k;
  for (k = 0; k < COUNT(kinds); ++k) {
    const TestImage big = make_image(300, 200, kinds[k].channels, kinds[k].depth, 0, 0, kSmooth,
                                     40 + (uint32_t)k, 0);
    const size_t stride = big.desc.bytes_per_row;
    const size_t px = (size_t)kinds[k].channels * bytes_per_sample(kinds[k].depth);
    /* Byte offset of the window's first sample. For three 8-bit channels the rows are 900 bytes
       long, so it is 11 * 900 + 37 * 3 = 10011. */
    const size_t at = y0 * stride + x0 * px;
    const kv_image_desc sub = {sw, sh, kinds[k].channels, kinds[k].depth, 0, stride};
    kv_image_desc packed_sub = sub;
    unsigned char* packed = (unsigned char*)xmalloc(sw * px * sh);
    unsigned char* out = (unsigned char*)xmalloc(big.size);
    Bytes in_place, from_copy;
    uint32_t y;
    size_t i;
    int outside_ok = 1;
    for (y = 0; y < sh; ++y) memcpy(packed + y * sw * px, big.pixels + at + y * stride, sw * px);
    packed_sub.bytes_per_row = 0;
    EXPECT_STATUS(encode_to(&sub, big.pixels + at, NULL, &in_place), KV_OK, "kind %zu", k);
    EXPECT_STATUS(encode_to(&packed_sub, packed, NULL, &from_copy), KV_OK, "kind %zu", k);
    /* Equal bytes show that neither the samples around the window nor the stride influence the
       coding. The sizes are compared first so that `memcmp` stays within both files. */
    EXPECT(in_place.size == from_copy.size &&
               memcmp(in_place.data, from_copy.data, in_place.size) == 0,
           "the window codes as its packed copy, kind %zu", k);
    /* Fills the whole buffer, not just the window, since the check afterwards looks for changed
       bytes on all four sides. */
    memset(out, kSentinel, big.size);
    EXPECT_STATUS(kv_decode(in_place.data, in_place.size, NULL, out + at, stride), KV_OK,
                  "kind %zu", k);
    EXPECT(same_samples(&sub, big.pixels + at, stride, out + at, stride), "kind %zu", k);
    for (i = 0; i < big.size; ++i) {
      const size_t row = i / stride, col = i % stride;
      /* Columns are counted in bytes, so the horizontal bounds are scaled by the pixel size `px`
         while the rows are not. */
      const int inside = row >= y0 && row < y0 + sh && col >= x0 * px && col < (x0 + sw) * px;
      if (!inside && out[i] != kSentinel) outside_ok = 0;
    }
    EXPECT(outside_ok, "nothing outside the window written, kind %zu", k);
    bytes_free(&in_place);
    bytes_free(&from_copy);
    free(packed);
    free(out);
    free(big.pixels);
  }
}

/* ---- thread counts ---- */

static void test_thread_counts_give_identical_bytes(void) {
  static const struct {
    uint32_t w, h, ch, depth;
    int content;
  } shapes[] = {{2100, 300, 3, 8, kSmooth}, {1000, 600, 2, 12, kNoise}};
  /* Compared with a reference made by one thread. 8 is more than some shapes can keep busy, and 0
     is a valid value too. */
  static const int threads[] = {2, 8, 0};
  size_t s, li, t;
  for (s = 0; s < COUNT(shapes); ++s) {
    const TestImage img = make_image(shapes[s].w, shapes[s].h, shapes[s].ch, shapes[s].depth, 0,
                                     0, shapes[s].content, 90 + (uint32_t)s, 0);
    unsigned char* out = (unsigned char*)xmalloc(img.size);
    for (li = 0; li < COUNT(kLevels); ++li) {
      const kv_options one = options_of(kLevels[li], 1);
      Bytes ref;
      EXPECT_STATUS(encode_to(&img.desc, img.pixels, &one, &ref), KV_OK, "shape %zu", s);
      for (t = 0; t < COUNT(threads); ++t) {
        const kv_options o = options_of(kLevels[li], threads[t]);
        Bytes file;
        EXPECT_STATUS(encode_to(&img.desc, img.pixels, &o, &file), KV_OK, "shape %zu", s);
        EXPECT(file.size == ref.size && memcmp(file.data, ref.data, ref.size) == 0,
               "shape %zu, level %d: threads %d differ from threads 1", s, kLevels[li],
               threads[t]);
        /* Cleared before each decode, because the buffer still holds the right image from the
           previous round and a decode that wrote nothing would pass. */
        memset(out, 0, img.size);
        /* A stride of 0 means packed rows, which is why the whole buffer can be compared in one
           step. The input is always the single-threaded file, so decoding is tested apart from the
           encoding thread count. */
        EXPECT_STATUS(kv_decode(ref.data, ref.size, &o, out, 0), KV_OK, "shape %zu", s);
        EXPECT(memcmp(out, img.pixels, img.size) == 0, "shape %zu, level %d, decode threads %d",
               s, kLevels[li], threads[t]);
        bytes_free(&file);
      }
      bytes_free(&ref);
    }
    free(out);
    free(img.pixels);
  }
}

/* ---- bad arguments ---- */

static kv_status count_rows(void* user, const kv_info* info, uint32_t first, uint32_t count,
                            void* rows, size_t bytes_per_row) {
  /* Only the number of calls matters, so `user` must point to an int. Tests use it to show that a
     refused call delivers nothing. */
  ++*(int*)user;
  return KV_OK;
}

static kv_status zero_rows(void* user, uint32_t first, uint32_t count, void* rows,
                           size_t bytes_per_row) {
  /* Clears whole rows including any padding. Zero is in range at every depth, so only the
     description or the options can make such a stream fail. */
  memset(rows, 0, (size_t)count * bytes_per_row);
  return KV_OK;
}

/* Rows of one sample value, from the user word, 16-bit. */
static kv_status constant_rows(void* user, uint32_t first, uint32_t count, void* rows,
                               size_t bytes_per_row) {
  const uint16_t v = *(const uint16_t*)user;
  size_t i;
  for (i = 0; i < (size_t)count * bytes_per_row / 2; ++i) ((uint16_t*)rows)[i] = v;
  return KV_OK;
}

/* Accepts all output, so the streaming tests that use it depend on the returned status alone. */
static kv_status discard(void* user, const void* bytes, size_t size) { return KV_OK; }

/* Each description has one defect, just outside the permitted range where there is a range. For
   the short rows, 4 pixels of 3 channels need 12 bytes, or 24 with 2-byte samples, so 11 and 23
   are one too few. */
static void test_bad_descriptions(void) {
  static const struct {
    const char* what;
    kv_image_desc desc;
    int stream_ignores; /* kv_encode_stream ignores bytes_per_row */
  } cases[] = {
      {"width 0", {0, 4, 1, 8, 0, 0}, 0},
      {"width 2^24 + 1", {16777217u, 4, 1, 8, 0, 0}, 0},
      {"height 0", {4, 0, 1, 8, 0, 0}, 0},
      {"height 2^24 + 1", {4, 16777217u, 1, 8, 0, 0}, 0},
      {"channels 0", {4, 4, 0, 8, 0, 0}, 0},
      {"channels 5", {4, 4, 5, 8, 0, 0}, 0},
      {"depth 7", {4, 4, 1, 7, 0, 0}, 0},
      {"depth 17", {4, 4, 1, 17, 0, 0}, 0},
      {"maxval 256 at depth 8", {4, 4, 1, 8, 256, 0}, 0},
      {"maxval 4096 at depth 12", {4, 4, 3, 12, 4096, 0}, 0},
      {"maxval 65536 at depth 16", {4, 4, 2, 16, 65536, 0}, 0},
      {"bytes_per_row one short", {4, 4, 3, 8, 0, 11}, 1},
      {"bytes_per_row one short, 2-byte samples", {4, 4, 3, 10, 0, 23}, 1},
  };
  /* Static storage is zeroed, so the samples are valid at every depth and cannot be the cause of
     an error. */
  static uint16_t pixels[4096];
  unsigned char out[4096];
  size_t i;
  for (i = 0; i < COUNT(cases); ++i) {
    /* Starts at a value the call would not produce, so that the check for 0 proves that a failing
       encode resets the count. */
    size_t written = 99;
    EXPECT(kv_max_encoded_size(&cases[i].desc) == 0, "%s", cases[i].what);
    EXPECT_STATUS(kv_encode(&cases[i].desc, pixels, NULL, out, sizeof out, &written),
                  KV_ERROR_INVALID_ARGUMENT, "%s", cases[i].what);
    EXPECT(written == 0, "%s", cases[i].what);
    EXPECT_STATUS(kv_encode_stream(&cases[i].desc, zero_rows, NULL, NULL, discard, NULL),
                  cases[i].stream_ignores ? KV_OK : KV_ERROR_INVALID_ARGUMENT, "stream, %s",
                  cases[i].what);
  }
}

/* Samples above 2^depth - 1 could never decode to themselves. */
static void test_samples_out_of_range(void) {
  /* The limit follows from the depth: 12 bits end at 4095, so 4096 is the first refused value, and
     for 10 bits it is 1024. The accepted 4095 shows that the bound itself is allowed. */
  static const struct {
    uint32_t depth;
    uint16_t sample;
    kv_status expected;
  } cases[] = {{12, 4095, KV_OK},
               {12, 4096, KV_ERROR_INVALID_ARGUMENT},
               {10, 1024, KV_ERROR_INVALID_ARGUMENT},
               {9, 0x8000, KV_ERROR_INVALID_ARGUMENT}};
  size_t i;
  for (i = 0; i < COUNT(cases); ++i) {
    const kv_image_desc d = {130, 3, 1, cases[i].depth, 0, 0};
    uint16_t pixels[130 * 3];
    unsigned char out[4096];
    uint16_t sample = cases[i].sample;
    size_t written = 0, k;
    /* The filler stays below 50 and is valid at each depth, so the single sample set next decides
       the result. The width of 130 puts that sample in the second tile of its row. */
    for (k = 0; k < COUNT(pixels); ++k) pixels[k] = (uint16_t)(k % 50);
    pixels[2 * 130 + 129] = cases[i].sample; /* the very last sample */
    EXPECT_STATUS(kv_encode(&d, pixels, NULL, out, sizeof out, &written), cases[i].expected,
                  "depth %u, sample %u", cases[i].depth, cases[i].sample);
    /* Here every sample has the tested value, because the row callback reads one number through
       `user`. */
    EXPECT_STATUS(kv_encode_stream(&d, constant_rows, &sample, NULL, discard, NULL),
                  cases[i].expected, "stream, depth %u, sample %u", cases[i].depth,
                  cases[i].sample);
  }
}

static void test_bad_options(void) {
  static const struct {
    const char* what;
    int level, threads, png_level;
  } cases[] = {{"level 7", 7, 1, 0},     {"level -1", -1, 1, 0},     {"threads 65", 2, 65, 0},
               {"threads -1", 2, -1, 0}, {"png_level 10", 2, 1, 10}, {"png_level -1", 2, 1, -1}};
  const TestImage img = make_image(20, 10, 3, 8, 0, 0, kSmooth, 5, 0);
  unsigned char out[4096];
  Bytes file;
  size_t i;
  int rows = 0;
  require(encode_to(&img.desc, img.pixels, NULL, &file) == KV_OK, "encoding a small image");
  for (i = 0; i < COUNT(cases); ++i) {
    kv_options o = options_of(cases[i].level, cases[i].threads);
    /* Built anew for each case so that reading starts at the first byte, whatever an earlier call
       consumed. */
    MemReader r = {NULL, 0, 0};
    size_t written = 99;
    /* The PNG level is validated even by calls that write no PNG, so an out-of-range value must be
       refused by the memory and stream functions too. */
    o.png_level = cases[i].png_level;
    r.data = file.data;
    r.size = file.size;
    EXPECT_STATUS(kv_encode(&img.desc, img.pixels, &o, out, sizeof out, &written),
                  KV_ERROR_INVALID_ARGUMENT, "%s", cases[i].what);
    EXPECT(written == 0, "%s", cases[i].what);
    EXPECT_STATUS(kv_encode_stream(&img.desc, zero_rows, NULL, &o, discard, NULL),
                  KV_ERROR_INVALID_ARGUMENT, "stream, %s", cases[i].what);
    /* Decoding takes its level from the file, so only the other fields count. */
    if (cases[i].level >= 0 && cases[i].level <= 6) {
      EXPECT_STATUS(kv_decode(file.data, file.size, &o, out, 0), KV_ERROR_INVALID_ARGUMENT, "%s",
                    cases[i].what);
      EXPECT_STATUS(kv_decode_stream(read_from_memory, &r, &o, count_rows, &rows, NULL),
                    KV_ERROR_INVALID_ARGUMENT, "stream, %s", cases[i].what);
    }
  }
  /* One counter serves all cases, so it would show rows delivered by any of the refused streams. */
  EXPECT(rows == 0, "no rows delivered after bad options");
  bytes_free(&file);
  free(img.pixels);
}

/* Each call leaves out or spoils one argument and keeps the others valid, so the status can be
   traced to that argument. */
static void test_null_pointers_and_short_rows(void) {
  const TestImage img = make_image(20, 10, 3, 8, 0, 0, kSmooth, 6, 0);
  unsigned char out[4096];
  size_t written = 99;
  kv_info info;
  Bytes file;
  require(encode_to(&img.desc, img.pixels, NULL, &file) == KV_OK, "encoding a small image");
  EXPECT_STATUS(kv_encode(NULL, img.pixels, NULL, out, sizeof out, &written),
                KV_ERROR_INVALID_ARGUMENT, "null desc");
  EXPECT(written == 0, "null desc clears *written");
  EXPECT(kv_max_encoded_size(NULL) == 0, "null desc");
  EXPECT_STATUS(kv_encode(&img.desc, NULL, NULL, out, sizeof out, &written),
                KV_ERROR_INVALID_ARGUMENT, "null pixels");
  EXPECT_STATUS(kv_encode(&img.desc, img.pixels, NULL, out, sizeof out, NULL),
                KV_ERROR_INVALID_ARGUMENT, "null written");
  /* A null buffer is an argument error only with a nonzero capacity. With capacity 0 it is a
     normal call that reports too small an output, as `test_output_too_small` checks. */
  EXPECT_STATUS(kv_encode(&img.desc, img.pixels, NULL, NULL, sizeof out, &written),
                KV_ERROR_INVALID_ARGUMENT, "null out with a capacity");
  EXPECT_STATUS(kv_decode(NULL, file.size, NULL, out, 0), KV_ERROR_INVALID_ARGUMENT, "null data");
  EXPECT_STATUS(kv_decode(file.data, file.size, NULL, NULL, 0), KV_ERROR_INVALID_ARGUMENT,
                "null pixels");
  /* A packed row is 20 * 3 = 60 bytes, so 59 cannot hold it. A stride of 0 would be accepted as
     packed. */
  EXPECT_STATUS(kv_decode(file.data, file.size, NULL, out, 20 * 3 - 1), KV_ERROR_INVALID_ARGUMENT,
                "decoded rows one byte short");
  /* 32 bytes would be enough for a header, so the null pointer is the cause and not the size. */
  EXPECT_STATUS(kv_read_info(NULL, 32, &info), KV_ERROR_INVALID_ARGUMENT, "null data");
  EXPECT_STATUS(kv_read_info(file.data, file.size, NULL), KV_ERROR_INVALID_ARGUMENT, "null info");
  EXPECT_STATUS(kv_encode_stream(NULL, zero_rows, NULL, NULL, discard, NULL),
                KV_ERROR_INVALID_ARGUMENT, "stream, null desc");
  EXPECT_STATUS(kv_encode_stream(&img.desc, NULL, NULL, NULL, discard, NULL),
                KV_ERROR_INVALID_ARGUMENT, "stream, null read_rows");
  EXPECT_STATUS(kv_encode_stream(&img.desc, zero_rows, NULL, NULL, NULL, NULL),
                KV_ERROR_INVALID_ARGUMENT, "stream, null write");
  EXPECT_STATUS(kv_decode_stream(NULL, NULL, NULL, count_rows, NULL, NULL),
                KV_ERROR_INVALID_ARGUMENT, "stream, null read");
  /* The file names need not exist: the null argument must give the argument error and not a
     failure to open a file. */
  EXPECT_STATUS(kv_encode_file(NULL, "x.kivor", NULL, NULL), KV_ERROR_INVALID_ARGUMENT,
                "null image path");
  EXPECT_STATUS(kv_encode_file("x.ppm", NULL, NULL, NULL), KV_ERROR_INVALID_ARGUMENT,
                "null kivor path");
  EXPECT_STATUS(kv_decode_file(NULL, "x.ppm", NULL, NULL), KV_ERROR_INVALID_ARGUMENT,
                "null kivor path");
  EXPECT_STATUS(kv_read_file_info(NULL, &info, NULL), KV_ERROR_INVALID_ARGUMENT, "null path");
  EXPECT_STATUS(kv_read_file_info("x.kivor", NULL, NULL), KV_ERROR_INVALID_ARGUMENT, "null info");
  kv_default_options(NULL); /* must not crash */
  bytes_free(&file);
  free(img.pixels);
}

/* One byte short of the coded size is refused whole; the exact size fits. */
static void test_output_too_small(void) {
  const TestImage img = make_image(300, 140, 3, 8, 0, 0, kSmooth, 8, 0);
  int threads;
  /* Runs with 1 and with 4 threads, the only two values this step reaches. */
  for (threads = 1; threads <= 4; threads += 3) {
    const kv_options o = options_of(2, threads);
    Bytes file;
    unsigned char* out;
    size_t written = 99;
    require(encode_to(&img.desc, img.pixels, &o, &file) == KV_OK, "encoding");
    /* The buffer has exactly the coded size, learned from a first encode with the same options.
       This works because the same image and options give the same bytes. */
    out = (unsigned char*)xmalloc(file.size);
    EXPECT_STATUS(kv_encode(&img.desc, img.pixels, &o, out, file.size - 1, &written),
                  KV_ERROR_OUTPUT_TOO_SMALL, "threads %d", threads);
    EXPECT(written == 0, "threads %d", threads);
    written = 99;
    /* With no buffer at all the status is the same, and `written` is 0 and not the size needed, so
       this call cannot be used to ask for the size. */
    EXPECT_STATUS(kv_encode(&img.desc, img.pixels, &o, NULL, 0, &written),
                  KV_ERROR_OUTPUT_TOO_SMALL, "no buffer, threads %d", threads);
    EXPECT(written == 0, "threads %d", threads);
    EXPECT_STATUS(kv_encode(&img.desc, img.pixels, &o, out, file.size, &written), KV_OK,
                  "exact capacity, threads %d", threads);
    EXPECT(written == file.size && memcmp(out, file.data, file.size) == 0, "threads %d",
           threads);
    free(out);
    bytes_free(&file);
  }
  free(img.pixels);
}

/* ---- headers and status words ---- */

static void test_header_statuses(void) {
  static const struct {
    const char* what;
    size_t offset;
    uint8_t value;
    kv_status expected;
    size_t field;    /* offsetof the kv_info field that shows the edit */
    uint32_t shown;  /* its value as read */
  } cases[] = {
      {"magic", 0, 'k', KV_ERROR_NOT_KIVOR, 0, 0},
      {"magic, last byte", 4, 0, KV_ERROR_NOT_KIVOR, 0, 0},
      {"version 2", 5, 2, KV_ERROR_UNSUPPORTED_VERSION, 0, 0},
      {"version 5", 5, 5, KV_ERROR_UNSUPPORTED_VERSION, 0, 0},
      {"width 0", 6, 0, KV_ERROR_CORRUPT, offsetof(kv_info, width), 0},
      {"width above 2^24", 9, 2, KV_ERROR_CORRUPT, offsetof(kv_info, width), 5 + (2u << 24)},
      {"channels 0", 14, 0, KV_ERROR_CORRUPT, offsetof(kv_info, channels), 0},
      {"channels 0xEE", 14, 0xEE, KV_ERROR_CORRUPT, offsetof(kv_info, channels), 0xEE},
      {"depth 17", 15, 17, KV_ERROR_CORRUPT, offsetof(kv_info, bit_depth), 17},
      {"depth 9 in 1-byte samples", 15, 9, KV_ERROR_CORRUPT, offsetof(kv_info, bit_depth), 9},
      {"maxval 0", 16, 0, KV_ERROR_CORRUPT, offsetof(kv_info, maxval), 0},
      {"maxval 511 at depth 8", 17, 1, KV_ERROR_CORRUPT, offsetof(kv_info, maxval), 511},
      {"level 6", 18, 6, KV_ERROR_CORRUPT, offsetof(kv_info, level), 6},
      {"strip unit 5", 19, 5, KV_ERROR_CORRUPT, offsetof(kv_info, strip_height), 160},
      {"tiles per group 15", 20, 15, KV_ERROR_CORRUPT, offsetof(kv_info, width), 5},
      {"2-byte samples at depth 8", 21, 2, KV_ERROR_CORRUPT, offsetof(kv_info, bytes_per_sample),
       2},
  };
  /* The edits rely on this image's values. Width 5 with its highest byte set to 2 reads as 5 +
     2^25, and maxval 255 with its high byte set to 1 reads as 511. A strip unit counts 32 rows, so
     5 shows as 160. */
  const TestImage img = make_image(5, 5, 1, 8, 0, 0, kSmooth, 3, 0);
  Bytes file;
  kv_info good, untouched, info;
  unsigned char out[64];
  size_t i;
  require(encode_to(&img.desc, img.pixels, NULL, &file) == KV_OK, "encoding a small image");
  EXPECT_STATUS(kv_read_info(file.data, 32, &good), KV_OK, "32 bytes are enough");
  /* A fill pattern that no real header produces, used to tell whether a failing call wrote to the
     structure. */
  memset(&untouched, 0xCD, sizeof untouched);
  for (i = 0; i < COUNT(cases); ++i) {
    const uint8_t saved = file.data[cases[i].offset];
    RowCollector rows;
    /* One byte is changed per case and put back at the end of the loop, so the defects never add
       up. */
    file.data[cases[i].offset] = cases[i].value;
    info = untouched;
    EXPECT_STATUS(kv_read_info(file.data, file.size, &info), cases[i].expected, "%s",
                  cases[i].what);
    /* The two groups of errors treat `info` differently. A corrupt header is still reported field
       by field as it was read, while a foreign file or an unsupported version leaves the structure
       alone. */
    if (cases[i].expected == KV_ERROR_CORRUPT) {
      uint32_t shown;
      /* The field is found by its offset, which works for all cases because each listed field has
         32 bits. Tiles per group is not part of `kv_info`, so that case looks at the unchanged
         width instead. */
      memcpy(&shown, (const char*)&info + cases[i].field, sizeof shown);
      EXPECT(shown == cases[i].shown && info.height == 5 && info.format_version == 3,
             "fields as read, %s", cases[i].what);
    } else {
      EXPECT(memcmp(&info, &untouched, sizeof info) == 0, "info untouched, %s", cases[i].what);
    }
    EXPECT_STATUS(kv_decode(file.data, file.size, NULL, out, 0), cases[i].expected, "%s",
                  cases[i].what);
    EXPECT_STATUS(decode_stream_into(&file, NULL, NULL, 0, &rows, NULL), cases[i].expected,
                  "stream, %s", cases[i].what);
    EXPECT(rows.calls == 0, "no rows, %s", cases[i].what);
    file.data[cases[i].offset] = saved;
  }
  {
    /* 31 is one byte less than the header, 5 ends behind the magic, and 0 is an empty file. All
       are refused as foreign files and not as corrupt ones. */
    static const size_t short_sizes[] = {0, 5, 31};
    for (i = 0; i < COUNT(short_sizes); ++i) {
      info = untouched;
      EXPECT_STATUS(kv_read_info(file.data, short_sizes[i], &info), KV_ERROR_NOT_KIVOR,
                    "%zu bytes", short_sizes[i]);
      EXPECT(memcmp(&info, &untouched, sizeof info) == 0, "%zu bytes", short_sizes[i]);
      EXPECT_STATUS(kv_decode(file.data, short_sizes[i], NULL, out, 0), KV_ERROR_NOT_KIVOR,
                    "%zu bytes", short_sizes[i]);
    }
  }
  bytes_free(&file);
  free(img.pixels);
}

static void test_status_texts(void) {
  const char* texts[KV_ERROR_CORRUPT_METADATA + 1];
  char version[32];
  int i, j;
  /* Relies on the status values being consecutive from `KV_OK` to the last one, which also sizes
     the array. Each text is compared with all earlier ones, so two statuses cannot share a
     message. */
  for (i = KV_OK; i <= KV_ERROR_CORRUPT_METADATA; ++i) {
    texts[i] = kv_status_text((kv_status)i);
    EXPECT(texts[i] != NULL && texts[i][0] != '\0', "status %d", i);
    for (j = 0; j < i; ++j)
      EXPECT(texts[i] == NULL || texts[j] == NULL || strcmp(texts[i], texts[j]) != 0,
             "statuses %d and %d read the same", i, j);
  }
  /* Values outside the enumeration must still give text, since callers may print whatever status
     they hold. */
  EXPECT(kv_status_text((kv_status)99) != NULL && kv_status_text((kv_status)99)[0] != '\0',
         "unknown status");
  EXPECT(kv_status_text((kv_status)-1) != NULL, "negative status");
  snprintf(version, sizeof version, "%d.%d.%d", KV_VERSION_MAJOR, KV_VERSION_MINOR,
           KV_VERSION_PATCH);
  EXPECT(strcmp(kv_version(), version) == 0, "kv_version %s, header %s", kv_version(), version);
}

/* ---- damaged files ---- */

/* Noise at level 0 is coded as stored records, whose lengths the framing
 * cases can change by a byte without making the record undecodable. */
typedef struct Stored {
  Bytes file;
  TestImage img;
  size_t records[8]; /* offset of each group's length field */
  /* Offset of the checksums, 8 bytes for each group, which follow the last record. */
  size_t trailer;
  uint32_t groups;
} Stored;

static Stored make_stored(void) {
  Stored s;
  kv_info info;
  size_t pos = 32;
  uint32_t g;
  /* 11 x 3 tiles of 128-row strips: three groups. */
  const kv_options level0 = options_of(0, 1);
  s.img = make_image(1300, 300, 1, 8, 0, 0, kNoise, 11, 0);
  require(encode_to(&s.img.desc, s.img.pixels, &level0, &s.file) == KV_OK, "encoding noise");
  require(kv_read_info(s.file.data, s.file.size, &info) == KV_OK, "reading its header");
  s.groups = group_count(&info);
  /* The damage cases address records 0, 1 and 2 directly, so the test stops here if the grouping
     ever changes. */
  require(s.groups == 3, "noise image has three groups");
  for (g = 0; g < s.groups; ++g) {
    s.records[g] = pos;
    /* The first byte of a record tells how it is coded, and 1 means stored. The later edits depend
       on this, because the samples then lie in the file as plain bytes. */
    require(s.file.data[pos + 4] == 1, "noise is stored");
    pos += 4 + load_u32le(s.file.data + pos);
  }
  s.trailer = pos;
  /* Confirms that the walk over the length fields ended exactly at the checksums. With three
     groups these take 24 bytes. */
  require(s.trailer + 8 * s.groups == s.file.size, "framing as expected");
  return s;
}

enum {
  kRecordAboveMax,
  kRecordLengthAllOnes,
  kCutInLastRecord,
  kCutInLengthField,
  kShortTrailer,
  kNoTrailer,
  kExtraByte,
  kExtraByteAfterMismatch,
  kRecordShortOfRows,
  kUnknownMode,
  kEmptyRecord,
  kBelow13BytesPerGroup,
  kShortHeader,
  kLargestHeaderTooShort
};

/* The damaged copy of the stored file. */
static void damage(const Stored* s, int kind, Bytes* b) {
  /* The longest record of 1 channel of 1-byte samples. */
  const uint32_t max_record = (1u << 20) + 11200u + 4096u;
  const size_t last = s->records[s->groups - 1];
  const size_t r1 = s->records[1], r2 = s->records[2];
  memset(b, 0, sizeof *b);
  /* Works on a copy, so that each kind of damage starts from the intact file. The caller releases
     it. */
  bytes_append(b, s->file.data, s->file.size);
  switch (kind) {
    case kRecordAboveMax: {
      unsigned char* zeros = (unsigned char*)calloc(max_record + 1, 1);
      require(zeros != NULL, "memory");
      store_u32le(b->data + r1, max_record + 1);
      bytes_append(b, zeros, max_record + 1); /* the bytes are there: only the length is wrong */
      free(zeros);
      break;
    }
    /* Adding this length to a position wraps around in 32-bit arithmetic, so a reader that checks
       the end that way would take it for a short record. */
    case kRecordLengthAllOnes: store_u32le(b->data + s->records[0], 0xFFFFFFFFu); break;
    /* Keeps the last record's length field and ten bytes of its content, while the next case
       leaves two of the four length bytes. */
    case kCutInLastRecord: b->size = last + 4 + 10; break;
    case kCutInLengthField: b->size = last + 2; break;
    case kShortTrailer: b->size -= 1; break;
    case kNoTrailer: b->size = s->trailer; break;
    case kExtraByte: bytes_append(b, "", 1); break;
    case kExtraByteAfterMismatch:
      /* The file now has a wrong checksum and a wrong length at once. The table expects the
         corrupt status, so the framing error takes precedence over the mismatch. */
      b->data[s->trailer] ^= 1;
      bytes_append(b, "", 1);
      break;
    case kRecordShortOfRows:
      store_u32le(b->data + r2, load_u32le(b->data + r2) - 1);
      memmove(b->data + r2 + 4, b->data + r2 + 5, b->size - (r2 + 5));
      b->size -= 1;
      break;
    /* Overwrites the byte behind the length field, which selects the coding; the length and the
       framing stay right. */
    case kUnknownMode: b->data[r1 + 4] = 7; break;
    case kEmptyRecord:
      /* Sets the length to 0 and moves everything from record 2 onwards up to close the gap, so
         the framing is still consistent and only the missing content is wrong. */
      store_u32le(b->data + r1, 0);
      memmove(b->data + r1 + 4, b->data + r2, b->size - r2);
      b->size -= r2 - (r1 + 4);
      break;
    /* 13 is the least a group can take: 4 bytes of length, 8 of checksum and one of content. Three
       groups need 32 + 39 = 71 bytes, and this leaves 70. */
    case kBelow13BytesPerGroup: b->size = 32 + 13 * 3 - 1; break;
    case kShortHeader: b->size = 31; break;
    case kLargestHeaderTooShort: {
      /* 2^17 tiles in one strip: 8192 groups need 106,528 bytes at least. */
      store_u32le(b->data + 6, 1u << 24);
      store_u32le(b->data + 10, 128);
      /* The remaining fields are changed together so that the header is valid in itself: maxval
         65535 belongs to depth 16, which belongs to 2-byte samples. The file size is then the only
         thing wrong. */
      b->data[14] = 4;
      b->data[15] = 16;
      b->data[16] = b->data[17] = 0xFF;
      b->data[21] = 2;
      memset(b->data + 32, 0, 4096 - 32);
      b->size = 4096;
      break;
    }
  }
}

static void test_damaged_framing(void) {
  static const struct {
    const char* what;
    int kind;
    kv_status memory, stream; /* a stream's length is unknown */
  } cases[] = {
      {"record length one above the longest record", kRecordAboveMax, KV_ERROR_CORRUPT,
       KV_ERROR_CORRUPT},
      {"record length 2^32 - 1", kRecordLengthAllOnes, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT},
      {"file cut inside the last record", kCutInLastRecord, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT},
      {"file cut inside a length field", kCutInLengthField, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT},
      {"short trailer", kShortTrailer, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT},
      {"no trailer", kNoTrailer, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT},
      {"one extra byte after the trailer", kExtraByte, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT},
      {"extra byte after a mismatching trailer", kExtraByteAfterMismatch, KV_ERROR_CORRUPT,
       KV_ERROR_CORRUPT},
      {"a record one byte short of its rows", kRecordShortOfRows, KV_ERROR_CORRUPT,
       KV_ERROR_CORRUPT},
      {"a record with an unknown mode", kUnknownMode, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT},
      {"an empty record", kEmptyRecord, KV_ERROR_CORRUPT, KV_ERROR_CORRUPT},
      {"shorter than 13 bytes per group", kBelow13BytesPerGroup, KV_ERROR_CORRUPT,
       KV_ERROR_CORRUPT},
      {"short header", kShortHeader, KV_ERROR_NOT_KIVOR, KV_ERROR_NOT_KIVOR},
      /* 2^31 pixels: a stream, of unknown length, meets the pixel limit first. */
      {"largest header, far too short a file", kLargestHeaderTooShort, KV_ERROR_CORRUPT,
       KV_ERROR_LIMIT_EXCEEDED},
  };
  static const int threads[] = {1, 3, 8};
  Stored s = make_stored();
  unsigned char* out = (unsigned char*)xmalloc(s.img.size);
  size_t i, t;
  for (i = 0; i < COUNT(cases); ++i) {
    Bytes b;
    damage(&s, cases[i].kind, &b);
    /* The same damaged copy is decoded with each thread count, because the status must not depend
       on which thread meets the error first. */
    for (t = 0; t < COUNT(threads); ++t) {
      const kv_options o = options_of(2, threads[t]);
      RowCollector rows;
      /* The buffer has the size of the undamaged image. For the case with the enlarged header the
         decoder must therefore refuse before it writes any row. */
      EXPECT_STATUS(kv_decode(b.data, b.size, &o, out, 0), cases[i].memory, "%s, threads %d",
                    cases[i].what, threads[t]);
      EXPECT_STATUS(decode_stream_into(&b, &o, NULL, 0, &rows, NULL), cases[i].stream,
                    "stream, %s, threads %d", cases[i].what, threads[t]);
      /* Some rows may arrive before the damage is met, so their number is not checked, only that
         the collector found no fault in what it got. */
      EXPECT(!rows.broken, "stream, %s, threads %d", cases[i].what, threads[t]);
    }
    bytes_free(&b);
  }
  free(out);
  bytes_free(&s.file);
  free(s.img.pixels);
}

/* A wrong checksum is found after every row is out: the rows are complete. */
static void test_checksum_mismatch(void) {
  Stored s = make_stored();
  unsigned char* out = (unsigned char*)xmalloc(s.img.size);
  /* Skips the length field and the mode byte, then goes 100 samples into the stored rows. A
     changed sample still decodes, so only the checksum can reveal it. */
  const size_t sample_in_record_1 = s.records[1] + 4 + 1 + 100;
  /* The first three hit one checksum each: a middle byte of group 0's, the last byte of group 1's
     and the first byte of group 2's. The fourth damages the data instead. */
  const size_t flips[] = {s.trailer + 3, s.trailer + 8 + 7, s.trailer + 16, sample_in_record_1};
  size_t f;
  int threads;
  for (f = 0; f < COUNT(flips); ++f) {
    s.file.data[flips[f]] ^= 0x40;
    for (threads = 1; threads <= 8; threads += 7) {
      const kv_options o = options_of(2, threads);
      RowCollector rows;
      memset(out, 0, s.img.size);
      EXPECT_STATUS(kv_decode(s.file.data, s.file.size, &o, out, 0), KV_ERROR_CHECKSUM_MISMATCH,
                    "flip at %zu, threads %d", flips[f], threads);
      /* With a changed sample the output differs from the image by design, so only the other flips
         can expect it to match. */
      if (flips[f] != sample_in_record_1)
        EXPECT(memcmp(out, s.img.pixels, s.img.size) == 0, "all rows written, flip %zu", f);
      memset(out, 0, s.img.size);
      EXPECT_STATUS(decode_stream_into(&s.file, &o, out, s.img.desc.bytes_per_row, &rows, NULL),
                    KV_ERROR_CHECKSUM_MISMATCH, "stream, flip at %zu, threads %d", flips[f],
                    threads);
      /* The stream must have delivered all rows up to the full height, even though the call ends
         with an error. */
      EXPECT(!rows.broken && rows.next_row == s.img.desc.height, "stream, flip %zu", f);
      if (flips[f] != sample_in_record_1)
        EXPECT(memcmp(out, s.img.pixels, s.img.size) == 0, "stream, all rows, flip %zu", f);
    }
    /* Flipping the same bit again restores the file for the next round. */
    s.file.data[flips[f]] ^= 0x40;
  }
  free(out);
  bytes_free(&s.file);
  free(s.img.pixels);
}

/* ---- format vectors ---- */

/* The next whitespace-separated token of a PNM header (comments skipped). */
static int pnm_token(const Bytes* b, size_t* pos, char* tok, size_t cap) {
  size_t n = 0;
  /* Repeats because whitespace and comments can alternate: after a comment line there may be more
     spaces or another comment before the token. */
  for (;;) {
    while (*pos < b->size && strchr(" \t\r\n", b->data[*pos]) != NULL) ++*pos;
    if (*pos < b->size && b->data[*pos] == '#') {
      while (*pos < b->size && b->data[*pos] != '\n') ++*pos;
      continue;
    }
    break;
  }
  /* Stops in front of the byte that ends the token and does not consume it, which is why
     `parse_pnm` steps over one byte before the samples. At most `cap` - 1 characters are stored. */
  while (*pos < b->size && strchr(" \t\r\n", b->data[*pos]) == NULL && n + 1 < cap)
    tok[n++] = (char)b->data[(*pos)++];
  tok[n] = '\0';
  return n > 0;
}

/* P5, P6 or P7 into host-order samples; nonzero on success. */
static int parse_pnm(const Bytes* b, kv_image_desc* d, unsigned char** samples) {
  char tok[32];
  size_t pos = 0, n, i;
  memset(d, 0, sizeof *d);
  if (!pnm_token(b, &pos, tok, sizeof tok)) return 0;
  if (strcmp(tok, "P5") == 0 || strcmp(tok, "P6") == 0) {
    d->channels = tok[1] == '5' ? 1 : 3;
    if (!pnm_token(b, &pos, tok, sizeof tok)) return 0;
    d->width = (uint32_t)strtoul(tok, NULL, 10);
    if (!pnm_token(b, &pos, tok, sizeof tok)) return 0;
    d->height = (uint32_t)strtoul(tok, NULL, 10);
    if (!pnm_token(b, &pos, tok, sizeof tok)) return 0;
    d->maxval = (uint32_t)strtoul(tok, NULL, 10);
  } else if (strcmp(tok, "P7") == 0) {
    while (pnm_token(b, &pos, tok, sizeof tok) && strcmp(tok, "ENDHDR") != 0) {
      char value[32];
      if (strcmp(tok, "TUPLTYPE") == 0) {
        if (!pnm_token(b, &pos, value, sizeof value)) return 0;
        continue;
      }
      if (!pnm_token(b, &pos, value, sizeof value)) return 0;
      /* The PAM fields may come in any order, and names that match none of the four are passed
         over together with their value. */
      if (strcmp(tok, "WIDTH") == 0) d->width = (uint32_t)strtoul(value, NULL, 10);
      if (strcmp(tok, "HEIGHT") == 0) d->height = (uint32_t)strtoul(value, NULL, 10);
      if (strcmp(tok, "DEPTH") == 0) d->channels = (uint32_t)strtoul(value, NULL, 10);
      if (strcmp(tok, "MAXVAL") == 0) d->maxval = (uint32_t)strtoul(value, NULL, 10);
    }
  } else {
    return 0;
  }
  ++pos; /* the single whitespace byte before the samples */
  /* Finds the smallest depth of at least 8 that can hold maxval: 1000 is above 511 but not above
     1023, so it gives 10. The file may state a larger depth for the same maxval. */
  d->bit_depth = 8;
  while ((1u << d->bit_depth) - 1 < d->maxval) ++d->bit_depth;
  n = row_bytes(d) * d->height;
  /* The samples must end exactly at the end of the file, which catches a misread header before
     anything is allocated or copied. */
  if (d->width == 0 || pos + n != b->size) return 0;
  *samples = (unsigned char*)xmalloc(n);
  if (d->bit_depth <= 8) {
    memcpy(*samples, b->data + pos, n);
  } else {
    /* PNM stores the high byte first, so each sample is put together arithmetically, which gives
       the right value on any host byte order. */
    for (i = 0; i < n / 2; ++i)
      ((uint16_t*)*samples)[i] = (uint16_t)(b->data[pos + 2 * i] << 8 | b->data[pos + 2 * i + 1]);
  }
  return 1;
}

/* Files written by an independent implementation decode to their images. */
static void test_format_vectors(void) {
  const char* dir = KV_SOURCE_DIR "/tests/fixtures/vectors/decode";
  DIR* d = opendir(dir);
  struct dirent* e;
  int count = 0;
  EXPECT(d != NULL, "%s", dir);
  if (d == NULL) return;
  while ((e = readdir(d)) != NULL) {
    const size_t len = strlen(e->d_name);
    char path[1024];
    Bytes file, pnm;
    kv_image_desc desc;
    kv_info info;
    unsigned char* expected = NULL;
    /* At least one character must precede the 6-character extension. This also passes over the
       directory's own entries and the image files. */
    if (len < 7 || strcmp(e->d_name + len - 6, ".kivor") != 0) continue;
    ++count;
    snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
    require(read_whole_file(path, &file), path);
    /* Prints the name without its last six characters, so each coded file is paired with the image
       of the same base name. */
    snprintf(path, sizeof path, "%s/%.*s.pnm", dir, (int)(len - 6), e->d_name);
    require(read_whole_file(path, &pnm), path);
    if (EXPECT(parse_pnm(&pnm, &desc, &expected), "%s", path) &&
        EXPECT_STATUS(kv_read_info(file.data, file.size, &info), KV_OK, "%s", e->d_name) &&
        EXPECT(info.width == desc.width && info.height == desc.height &&
                   info.channels == desc.channels && info.maxval == desc.maxval &&
                   bytes_per_sample(info.bit_depth) == bytes_per_sample(desc.bit_depth),
               "%s: header and image agree", e->d_name)) {
      /* Two extra bytes per row keep 16-bit samples aligned and give the padding check something
         to look at. */
      const size_t packed = row_bytes(&desc), stride = packed + 2;
      unsigned char* out = (unsigned char*)xmalloc(stride * desc.height);
      int threads;
      /* Taken from the coded file, since the image only reveals the smallest depth its maxval
         needs. The condition above has already made sure that both depths use the same sample
         size. */
      desc.bit_depth = info.bit_depth;
      for (threads = 1; threads <= 8; threads += 7) {
        const kv_options o = options_of(2, threads);
        RowCollector rows;
        memset(out, kSentinel, stride * desc.height);
        EXPECT_STATUS(kv_decode(file.data, file.size, &o, out, stride), KV_OK, "%s, threads %d",
                      e->d_name, threads);
        EXPECT(same_samples(&desc, expected, packed, out, stride) &&
                   padding_intact(out, stride, packed, desc.height),
               "%s, threads %d", e->d_name, threads);
        memset(out, 0, stride * desc.height);
        EXPECT_STATUS(decode_stream_into(&file, &o, out, stride, &rows, NULL), KV_OK,
                      "stream, %s, threads %d", e->d_name, threads);
        EXPECT(!rows.broken && same_samples(&desc, expected, packed, out, stride),
               "stream, %s, threads %d", e->d_name, threads);
      }
      free(out);
    }
    free(expected);
    bytes_free(&file);
    bytes_free(&pnm);
  }
  closedir(d);
  /* Without a minimum, an empty or moved directory would pass with nothing tested. */
  EXPECT(count >= 30, "found %d vectors", count);
}

/* ---- limits ---- */

/* Valid headers of huge images and nothing after them: refused for their
 * size before anything is allocated for them; 2^24 x 2^24, more tiles than the
 * decoder counts, is a limit too, not corrupt data. */
static void test_limits_refuse_before_allocating(void) {
  const TestImage img = make_image(300, 200, 3, 8, 0, 0, kSmooth, 12, 0);
  const uint64_t pixels = 300 * 200;
  Bytes file, header;
  kv_info info;
  int threads;
  /* The last size has 268,451,840 pixels, one row of 16384 more than 2^28. It is refused by
     default but is small enough that the memory limit alone need not stop it. */
  static const struct {
    uint32_t w, h;
    int beyond_memory; /* refused by the default memory limit too */
  } huge[] = {{1u << 24, 1u << 24, 1}, {1u << 24, 1u << 18, 1}, {16384, 16385, 0}};
  size_t k;
  require(encode_to(&img.desc, img.pixels, NULL, &file) == KV_OK, "encoding");
  memset(&header, 0, sizeof header);
  bytes_append(&header, file.data, 32);
  for (k = 0; k < COUNT(huge); ++k) {
    store_u32le(header.data + 6, huge[k].w);
    store_u32le(header.data + 10, huge[k].h);
    /* The header alone is valid, so the refusals below come from the decoder's limits and not from
       the format. */
    EXPECT_STATUS(kv_read_info(header.data, header.size, &info), KV_OK, "%ux%u header is valid",
                  huge[k].w, huge[k].h);
    for (threads = 1; threads <= 4; threads += 3) {
      kv_options o = options_of(2, threads);
      RowCollector rows;
      /* Cleared so that the dimensions checked afterwards must come from this call. They are
         filled in although decoding is refused, which lets a caller see what was too large. */
      memset(&info, 0, sizeof info);
      /* One thread uses null options and four use an explicit set, so the defaults are tested both
         ways. */
      EXPECT_STATUS(decode_stream_into(&header, threads == 1 ? NULL : &o, NULL, 0, &rows, &info),
                    KV_ERROR_LIMIT_EXCEEDED, "%ux%u, default options, threads %d",
                    huge[k].w, huge[k].h, threads);
      EXPECT(info.width == huge[k].w && info.height == huge[k].h, "info filled, %ux%u",
             huge[k].w, huge[k].h);
      if (huge[k].beyond_memory) {
        /* With the pixel limit out of the way, the refusal must come from the memory limit, which
           keeps its default. */
        o.max_pixels = UINT64_MAX;
        EXPECT_STATUS(decode_stream_into(&header, &o, NULL, 0, &rows, &info),
                      KV_ERROR_LIMIT_EXCEEDED, "no pixel limit, %ux%u, threads %d",
                      huge[k].w, huge[k].h, threads);
      }
    }
  }
  /* The pixel limit is inclusive. */
  for (threads = 1; threads <= 4; threads += 3) {
    unsigned char* out = (unsigned char*)xmalloc(img.size);
    kv_options o = options_of(2, threads);
    RowCollector rows;
    /* The image has 300 * 200 = 60,000 pixels: a limit of 59,999 refuses it before the first row,
       and 60,000 lets it through. */
    o.max_pixels = pixels - 1;
    EXPECT_STATUS(kv_decode(file.data, file.size, &o, out, 0), KV_ERROR_LIMIT_EXCEEDED,
                  "max_pixels one short, threads %d", threads);
    EXPECT_STATUS(decode_stream_into(&file, &o, NULL, 0, &rows, NULL), KV_ERROR_LIMIT_EXCEEDED,
                  "stream, max_pixels one short, threads %d", threads);
    EXPECT(rows.calls == 0, "no rows before the refusal");
    o.max_pixels = pixels;
    EXPECT_STATUS(kv_decode(file.data, file.size, &o, out, 0), KV_OK,
                  "max_pixels exact, threads %d", threads);
    EXPECT(memcmp(out, img.pixels, img.size) == 0, "threads %d", threads);
    EXPECT_STATUS(decode_stream_into(&file, &o, NULL, 0, &rows, NULL), KV_OK,
                  "stream, max_pixels exact, threads %d", threads);
    free(out);
  }
  bytes_free(&header);
  bytes_free(&file);
  free(img.pixels);
  {
    /* 16384 columns: one strip of rows alone is 6 MB. */
    const TestImage wide = make_image(16384, 129, 3, 8, 0, 0, kSmooth, 13, 0);
    kv_options o = options_of(0, 1);
    RowCollector rows;
    require(encode_to(&wide.desc, wide.pixels, &o, &file) == KV_OK, "encoding a wide image");
    /* One strip at level 0 takes 16384 * 3 * 128 = 6,291,456 bytes, so 1 MB cannot hold even one,
       and the stream must stop before any row is delivered. */
    o.max_memory = 1u << 20;
    EXPECT_STATUS(decode_stream_into(&file, &o, NULL, 0, &rows, NULL), KV_ERROR_LIMIT_EXCEEDED,
                  "1 MB for a 16384-wide stream");
    EXPECT(rows.calls == 0, "no rows before the refusal");
    /* The largest value switches the limit off, so any sums the decoder compares with it must cope
       with a limit at the top of the range. */
    o.max_memory = UINT64_MAX;
    EXPECT_STATUS(decode_stream_into(&file, &o, NULL, 0, &rows, NULL), KV_OK, "no memory limit");
    /* The same file passes with default limits, which shows that the refusal came from the lowered
       limit and not from the image's width. */
    EXPECT_STATUS(decode_stream_into(&file, NULL, NULL, 0, &rows, NULL), KV_OK, "default limits");
    bytes_free(&file);
    free(wide.pixels);
  }
}

int main(void) {
  test_round_trips();
  test_sub_image_in_place();
  test_thread_counts_give_identical_bytes();
  test_bad_descriptions();
  test_samples_out_of_range();
  test_bad_options();
  test_null_pointers_and_short_rows();
  test_output_too_small();
  test_header_statuses();
  test_status_texts();
  test_damaged_framing();
  test_checksum_mismatch();
  test_format_vectors();
  test_limits_refuse_before_allocating();
  return report("api_test");
}
