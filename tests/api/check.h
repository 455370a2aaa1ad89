/* What the API test programs share: a check counter that reports
 * "N passed, N failed", synthetic images in the API's sample layout, growing
 * byte buffers and the container framing the damage tests cut into. */
#ifndef KV_TESTS_API_CHECK_H
#define KV_TESTS_API_CHECK_H

#include <kivor/kivor.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int g_passed = 0;
static int g_failed = 0;

/* EXPECT(condition, "printf context", ...): counts one check, prints the
 * failing ones with their context. */
#define EXPECT(cond, ...) expect_that((cond) != 0, __FILE__, __LINE__, #cond, __VA_ARGS__)
/* Statuses print by name, so a failure says what came back. */
#define EXPECT_STATUS(got, want, ...) \
  expect_status((got), (want), __FILE__, __LINE__, #got, __VA_ARGS__)

static inline int expect_that(int ok, const char* file, int line, const char* what,
                              const char* fmt, ...) __attribute__((format(printf, 5, 6)));
static inline int expect_that(int ok, const char* file, int line, const char* what,
                              const char* fmt, ...) {
  va_list ap;
  if (ok) {
    ++g_passed;
    return 1;
  }
  ++g_failed;
  fprintf(stderr, "%s:%d: FAILED %s [", file, line, what);
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, "]\n");
  return 0;
}

static inline int expect_status(kv_status got, kv_status want, const char* file, int line,
                                const char* what, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
static inline int expect_status(kv_status got, kv_status want, const char* file, int line,
                                const char* what, const char* fmt, ...) {
  va_list ap;
  if (got == want) {
    ++g_passed;
    return 1;
  }
  ++g_failed;
  fprintf(stderr, "%s:%d: FAILED %s gave %d (%s), expected %d (%s) [", file, line, what,
          (int)got, kv_status_text(got), (int)want, kv_status_text(want));
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fprintf(stderr, "]\n");
  return 0;
}

/* Setup that cannot go on (no memory, no temp folder): stop the program. */
static inline void require(int ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "cannot continue: %s\n", what);
  exit(2);
}

static inline void* xmalloc(size_t n) {
  void* p = malloc(n > 0 ? n : 1);
  require(p != NULL, "out of memory in the test");
  return p;
}

static inline int report(const char* program) {
  printf("%s: %d passed, %d failed\n", program, g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}

/* ---- images ---- */

/* Kinds of content: noise (the encoder stores it raw), and a smooth ramp
 * with a little noise that the coders actually model. */
enum { kNoise = 0, kSmooth = 1 };

typedef struct TestImage {
  kv_image_desc desc; /* bytes_per_row as the samples lie in `pixels` */
  unsigned char* pixels;
  size_t size;
} TestImage;

static inline uint32_t bytes_per_sample(uint32_t depth) { return depth <= 8 ? 1 : 2; }
static inline size_t row_bytes(const kv_image_desc* d) {
  return (size_t)d->width * d->channels * bytes_per_sample(d->bit_depth);
}
static inline uint32_t maxval_of(const kv_image_desc* d) {
  return d->maxval != 0 ? d->maxval : (1u << d->bit_depth) - 1;
}

static inline uint32_t next_random(uint32_t* x) {
  *x ^= *x << 13;
  *x ^= *x >> 17;
  *x ^= *x << 5;
  return *x;
}

/* Sample c of pixel (px, y), at most the image's maxval. */
static inline uint32_t sample_value(const kv_image_desc* d, int content, uint32_t px, uint32_t y,
                                    uint32_t c, uint32_t* rng) {
  const uint32_t maxval = maxval_of(d);
  const uint32_t r = next_random(rng);
  if (content == kNoise) return r % (maxval + 1);
  return (px * (3 + c) + y * (5 - c) + r % 4) * (maxval / 255 + 1) % (maxval + 1);
}

/* Fills `count` rows from image row `first` into rows, `stride` apart; only
 * the sample bytes of each row are touched. The same row always gets the
 * same samples. */
static inline void fill_rows(const kv_image_desc* d, int content, uint32_t seed, uint32_t first,
                             uint32_t count, unsigned char* rows, size_t stride) {
  uint32_t y, px, c;
  for (y = first; y < first + count; ++y) {
    unsigned char* row = rows + (size_t)(y - first) * stride;
    uint32_t rng = (seed * 2654435761u) ^ (y * 40503u + 1u);
    if (rng == 0) rng = 1;
    for (px = 0; px < d->width; ++px) {
      for (c = 0; c < d->channels; ++c) {
        const uint32_t v = sample_value(d, content, px, y, c, &rng);
        const size_t i = (size_t)px * d->channels + c;
        if (d->bit_depth <= 8)
          row[i] = (unsigned char)v;
        else
          ((uint16_t*)row)[i] = (uint16_t)v;
      }
    }
  }
}

/* An image of the given shape; bytes_per_row 0 gives packed rows, a larger
 * value leaves padding filled with `pad_byte`. */
static inline TestImage make_image(uint32_t w, uint32_t h, uint32_t ch, uint32_t depth,
                                   uint32_t maxval, size_t bytes_per_row, int content,
                                   uint32_t seed, int pad_byte) {
  TestImage t;
  t.desc.width = w;
  t.desc.height = h;
  t.desc.channels = ch;
  t.desc.bit_depth = depth;
  t.desc.maxval = maxval;
  t.desc.bytes_per_row = bytes_per_row != 0 ? bytes_per_row : row_bytes(&t.desc);
  t.size = t.desc.bytes_per_row * h;
  t.pixels = (unsigned char*)xmalloc(t.size);
  memset(t.pixels, pad_byte, t.size);
  fill_rows(&t.desc, content, seed, 0, h, t.pixels, t.desc.bytes_per_row);
  return t;
}

/* Nonzero when the rows of a and b (same shape) hold the same samples. */
static inline int same_samples(const kv_image_desc* d, const unsigned char* a, size_t stride_a,
                               const unsigned char* b, size_t stride_b) {
  const size_t n = row_bytes(d);
  uint32_t y;
  for (y = 0; y < d->height; ++y)
    if (memcmp(a + (size_t)y * stride_a, b + (size_t)y * stride_b, n) != 0) return 0;
  return 1;
}

/* ---- growing byte buffers, also a kv_write_fn ---- */

typedef struct Bytes {
  unsigned char* data;
  size_t size;
  size_t capacity;
} Bytes;

static inline void bytes_append(Bytes* b, const void* p, size_t n) {
  if (b->size + n > b->capacity) {
    size_t cap = b->capacity < 4096 ? 4096 : b->capacity;
    while (cap < b->size + n) cap *= 2;
    b->data = (unsigned char*)realloc(b->data, cap);
    require(b->data != NULL, "out of memory in the test");
    b->capacity = cap;
  }
  if (n > 0) memcpy(b->data + b->size, p, n);
  b->size += n;
}

static inline void bytes_free(Bytes* b) {
  free(b->data);
  b->data = NULL;
  b->size = b->capacity = 0;
}

static inline kv_status append_to_bytes(void* user, const void* bytes, size_t size) {
  bytes_append((Bytes*)user, bytes, size);
  return KV_OK;
}

/* The whole file at path into *out (zeroed first); nonzero on success. */
static inline int read_whole_file(const char* path, Bytes* out) {
  unsigned char buf[65536];
  size_t n;
  FILE* f = fopen(path, "rb");
  memset(out, 0, sizeof *out);
  if (f == NULL) return 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes_append(out, buf, n);
  fclose(f);
  return 1;
}

/* kv_encode into a fresh buffer of kv_max_encoded_size bytes. */
static inline kv_status encode_to(const kv_image_desc* d, const void* pixels,
                                  const kv_options* o, Bytes* out) {
  const uint64_t cap = kv_max_encoded_size(d);
  size_t written = 0;
  kv_status r;
  memset(out, 0, sizeof *out);
  out->data = (unsigned char*)xmalloc((size_t)cap);
  out->capacity = (size_t)cap;
  r = kv_encode(d, pixels, o, out->data, out->capacity, &written);
  out->size = written;
  return r;
}

/* ---- streaming decode from memory into a caller's buffer ---- */

typedef struct MemReader {
  const unsigned char* data;
  size_t size;
  size_t pos;
} MemReader;

static inline kv_status read_from_memory(void* user, void* buffer, size_t size, size_t* got) {
  MemReader* r = (MemReader*)user;
  const size_t n = size < r->size - r->pos ? size : r->size - r->pos;
  if (n > 0) memcpy(buffer, r->data + r->pos, n);
  r->pos += n;
  *got = n;
  return KV_OK;
}

/* Takes delivered rows into `out` (may be null: count only) and checks the
 * promises: rows in order, each once, the header given every time. Then it
 * overwrites the library's rows, which it may: nothing decoded later may
 * depend on them. */
typedef struct RowCollector {
  unsigned char* out;
  size_t stride;
  kv_info info;      /* the header of the first call */
  uint32_t next_row; /* rows delivered so far */
  int calls;
  int broken;        /* a promise was broken */
} RowCollector;

static inline kv_status collect_rows(void* user, const kv_info* info, uint32_t first_row,
                                     uint32_t row_count, void* rows, size_t bytes_per_row) {
  RowCollector* c = (RowCollector*)user;
  const size_t n = (size_t)info->width * info->channels * info->bytes_per_sample;
  uint32_t y;
  if (c->calls++ == 0) c->info = *info;
  if (memcmp(&c->info, info, sizeof *info) != 0 || first_row != c->next_row || row_count == 0 ||
      first_row + row_count > info->height || bytes_per_row < n) {
    c->broken = 1;
    return KV_OK;
  }
  for (y = 0; y < row_count; ++y) {
    unsigned char* row = (unsigned char*)rows + (size_t)y * bytes_per_row;
    if (c->out != NULL) memcpy(c->out + (size_t)(first_row + y) * c->stride, row, n);
    memset(row, 0x5A, n);
  }
  c->next_row += row_count;
  return KV_OK;
}

/* kv_decode_stream of bytes in memory into out (stride apart, may be null). */
static inline kv_status decode_stream_into(const Bytes* file, const kv_options* o,
                                           unsigned char* out, size_t stride, RowCollector* c,
                                           kv_info* info) {
  MemReader r;
  r.data = file->data;
  r.size = file->size;
  r.pos = 0;
  memset(c, 0, sizeof *c);
  c->out = out;
  c->stride = stride;
  return kv_decode_stream(read_from_memory, &r, o, collect_rows, c, info);
}

static inline kv_options options_of(int level, int threads) {
  kv_options o;
  kv_default_options(&o);
  o.level = level;
  o.threads = threads;
  return o;
}

/* ---- container framing: a 32-byte header, per group a 4-byte
 * little-endian length and its record, then 8 checksum bytes per group ---- */

static inline uint32_t load_u32le(const unsigned char* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline void store_u32le(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
  p[2] = (unsigned char)(v >> 16);
  p[3] = (unsigned char)(v >> 24);
}

/* Groups of 16 tiles, a tile 128 columns by one strip. */
static inline uint32_t group_count(const kv_info* info) {
  const uint64_t tiles = (uint64_t)((info->width + 127) / 128) *
                         ((info->height + info->strip_height - 1) / info->strip_height);
  return (uint32_t)((tiles + 15) / 16);
}

#endif /* KV_TESTS_API_CHECK_H */
