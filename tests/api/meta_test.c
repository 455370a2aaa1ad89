/* Metadata through the memory API: items stored by kv_encode and
 * kv_encode_stream come back from kv_read_metadata byte for byte, the file
 * is the plain file with version 4 and the section appended, items the
 * format does not keep are refused, and every damage to the section is
 * refused or, for its checksum, reported as a mismatch. */
#define _POSIX_C_SOURCE 200809L

#include <kivor/kivor.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* Counts elements of a true array only. On a pointer, such as the result of all_items, it would
   divide the pointer's own size, so callers take COUNT(g_items) instead. */
#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* Filled by make_items before use. Besides the full 300-byte item, its first bytes serve as
   payload for the cHRM item and for a refused one. */
static unsigned char g_icc[300];
/* Zero bytes sit inside the text, so its length is sizeof minus 1 (34 here), which drops only C's
   own terminator; strlen would stop at the first zero. */
static const char kXmp[] = "XML:com.adobe.xmp\0\0\0\0\0<x:xmpmeta/>";
static const char kTitle[] = "Title\0A picture";
static const unsigned char kPhys[9] = {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1};
static const unsigned char kTime[7] = {0x07, 0xEA, 12, 31, 23, 59, 58};

/* Pairs an item to store with the kind kv_meta_kind must give for it once it is read back. */
typedef struct ItemCase {
  kv_meta_item item;
  uint32_t kind;
} ItemCase;

/* The order here is the order in the file: the round trip compares entry i with item i read back.
   The edits in kEdits also depend on entry 0 being the 300-byte one. */
static ItemCase g_items[13];

/* Keeps the pointer and copies nothing but the four type letters, so the data must outlive the
   item. The type is stored without a terminator and must be compared with memcmp over 4 bytes. */
static kv_meta_item item_of(const char* type, const void* data, uint32_t size) {
  kv_meta_item m;
  memcpy(m.type, type, 4);
  m.size = size;
  m.data = data;
  return m;
}

/* One item of every type a file keeps (and an empty one), with its kind. */
static void make_items(void) {
  size_t i;
  /* Varying bytes make a shifted or truncated copy visible: index 0 gives 1, index 1 gives 8, and
     index 37 gives 260, which wraps to 4. */
  for (i = 0; i < sizeof g_icc; ++i) g_icc[i] = (unsigned char)(i * 7 + 1);
  g_items[0] = (ItemCase){item_of("iCCP", g_icc, sizeof g_icc), KV_META_ICC};
  g_items[1] = (ItemCase){item_of("eXIf", "MM\0*\0\0\0\x08", 8), KV_META_EXIF};
  g_items[2] = (ItemCase){item_of("iTXt", kXmp, sizeof kXmp - 1), KV_META_XMP};
  g_items[3] = (ItemCase){item_of("tEXt", kTitle, sizeof kTitle - 1), KV_META_TEXT};
  /* Null data is accepted here because the size is 0; with a size of 3 the same null pointer is
     refused in test_refused_items. */
  g_items[4] = (ItemCase){item_of("zTXt", NULL, 0), KV_META_TEXT};
  g_items[5] = (ItemCase){item_of("pHYs", kPhys, 9), KV_META_RESOLUTION};
  g_items[6] = (ItemCase){item_of("gAMA", "\0\0\xb1\x8f", 4), KV_META_COLOUR_SPACE};
  g_items[7] = (ItemCase){item_of("cHRM", g_icc, 32), KV_META_COLOUR_SPACE};
  g_items[8] = (ItemCase){item_of("sRGB", "\0", 1), KV_META_COLOUR_SPACE};
  g_items[9] = (ItemCase){item_of("sBIT", "\5\6\5", 3), KV_META_SIGNIFICANT_BITS};
  g_items[10] = (ItemCase){item_of("bKGD", "\0\1\0\2\0\3", 6), KV_META_BACKGROUND};
  g_items[11] = (ItemCase){item_of("tIME", kTime, 7), KV_META_TIME};
  /* Same type as item 2 but another kind, so kv_meta_kind has to look at the data of an iTXt item
     and not at its type alone. */
  g_items[12] = (ItemCase){item_of("iTXt", kTitle, sizeof kTitle - 1), KV_META_TEXT};
}

/* Packs the items side by side without their kinds, as kv_options.meta expects. The array is
   static: it needs no free, and every call refills and returns the same one. */
static kv_meta_item* all_items(void) {
  static kv_meta_item items[COUNT(g_items)];
  size_t i;
  for (i = 0; i < COUNT(g_items); ++i) items[i] = g_items[i].item;
  return items;
}

/* Twelve fixed bytes are a 4-byte count in front and an 8-byte checksum behind; each item adds a
   4-byte type and a 4-byte length before its data. With these 13 items: 12 + 13 * 8 + 434 = 550. */
static uint64_t section_size(void) {
  uint64_t n = 12;
  size_t i;
  for (i = 0; i < COUNT(g_items); ++i) n += 8 + g_items[i].item.size;
  return n;
}

/* Codes at level 2 into a fresh buffer that the caller releases with bytes_free, whatever the
   status. A nonzero count must go with items no larger in total than g_items, because section_size
   measures that table. */
static kv_status encode_with(const TestImage* img, const kv_meta_item* items, uint32_t count,
                             int threads, Bytes* out) {
  kv_options o = options_of(2, threads);
  /* kv_max_encoded_size sees only the image description, so room for the section has to be added
     by hand. */
  const uint64_t cap = kv_max_encoded_size(&img->desc) + (count > 0 ? section_size() : 0);
  size_t written = 0;
  kv_status r;
  o.meta = items;
  o.meta_count = count;
  memset(out, 0, sizeof *out);
  out->data = (unsigned char*)xmalloc((size_t)cap);
  out->capacity = (size_t)cap;
  r = kv_encode(&img->desc, img->pixels, &o, out->data, out->capacity, &written);
  out->size = written;
  return r;
}

/* The stream encoder's rows come from a TestImage. */
static kv_status rows_of_image(void* user, uint32_t first_row, uint32_t row_count, void* rows,
                               size_t bytes_per_row) {
  /* Rows are copied one at a time and only for their samples, since source and destination may
     each have their own distance between rows. */
  const TestImage* img = (const TestImage*)user;
  uint32_t y;
  for (y = 0; y < row_count; ++y)
    memcpy((unsigned char*)rows + (size_t)y * bytes_per_row,
           img->pixels + (size_t)(first_row + y) * img->desc.bytes_per_row,
           row_bytes(&img->desc));
  return KV_OK;
}

/* One set of items goes through the memory encoder at two thread counts and through the stream
   encoder; all three files must be equal. The first is then taken apart against the plain file,
   read back, and decoded both ways. */
static void test_items_round_trip(void) {
  const TestImage img = make_image(300, 140, 3, 8, 0, 0, kSmooth, 5, 0);
  const uint32_t n = (uint32_t)COUNT(g_items);
  kv_meta_item* items = all_items();
  /* Two slots more than needed, so a reader that reports too many items is caught by the count and
     not held back by the capacity. */
  kv_meta_item back[COUNT(g_items) + 2];
  Bytes plain, file, streamed = {0}, four;
  kv_info info;
  uint32_t count = 0, i;
  unsigned char* out = (unsigned char*)xmalloc(img.size);
  RowCollector rows;
  kv_options o = options_of(2, 1);

  require(encode_with(&img, NULL, 0, 1, &plain) == KV_OK, "plain encode");
  EXPECT_STATUS(encode_with(&img, items, n, 1, &file), KV_OK, "encode with items");
  EXPECT_STATUS(encode_with(&img, items, n, 4, &four), KV_OK, "encode with items, 4 threads");
  EXPECT(four.size == file.size && memcmp(four.data, file.data, file.size) == 0,
         "threads do not change the bytes");
  o.meta = items;
  o.meta_count = n;
  /* The cast drops const only to fit the void pointer; rows_of_image turns it back into a const
     image and only reads it. */
  EXPECT_STATUS(kv_encode_stream(&img.desc, rows_of_image, (void*)&img, &o, append_to_bytes,
                                 &streamed),
                KV_OK, "stream encode with items");
  EXPECT(streamed.size == file.size && memcmp(streamed.data, file.data, file.size) == 0,
         "streamed file is the same");

  /* The plain file, version 4, then the section. */
  EXPECT(plain.data[5] == KV_FORMAT_VERSION && file.data[5] == KV_FORMAT_VERSION_META,
         "version byte %d", file.data[5]);
  EXPECT(file.size == plain.size + section_size(), "size %zu = %zu + %llu", file.size,
         plain.size, (unsigned long long)section_size());
  /* Byte 5 holds the version, the one byte that may differ within the plain file's length, so the
     comparison goes around it. */
  EXPECT(memcmp(file.data, plain.data, 5) == 0 &&
             memcmp(file.data + 6, plain.data + 6, plain.size - 6) == 0,
         "records and trailer as without metadata");
  EXPECT(load_u32le(file.data + plain.size) == n, "count first");

  EXPECT_STATUS(kv_read_metadata(file.data, file.size, back, COUNT(back), &count), KV_OK, "read");
  EXPECT(count == n, "count %u", count);
  /* Bounded by both counts: a wrong count is reported above, and the loop then neither passes the
     table nor reads entries that were not filled in. */
  for (i = 0; i < n && i < count; ++i) {
    const kv_meta_item* want = &g_items[i].item;
    const unsigned char* at = (const unsigned char*)back[i].data;
    EXPECT(memcmp(back[i].type, want->type, 4) == 0 && back[i].size == want->size,
           "item %u type and size", i);
    /* Items are views into the file buffer, not copies, so the file must stay allocated for as
       long as they are used. */
    EXPECT(at >= file.data + plain.size && at + back[i].size <= file.data + file.size,
           "item %u points into the file", i);
    /* The size is tested first because the empty item's data pointer is null, which memcmp must
       not be given. */
    EXPECT(want->size == 0 || memcmp(at, want->data, want->size) == 0, "item %u bytes", i);
    EXPECT(kv_meta_kind(&back[i]) == g_items[i].kind, "item %u kind %u", i, kv_meta_kind(&back[i]));
  }

  /* Asking for the count, and too little room. */
  EXPECT_STATUS(kv_read_metadata(file.data, file.size, NULL, 0, &count), KV_ERROR_OUTPUT_TOO_SMALL,
                "count only");
  EXPECT(count == n, "count %u", count);
  /* Cleared so that an untouched third entry proves the reader stopped at its capacity of 2, while
     the count still tells the full number. */
  memset(back, 0, sizeof back);
  EXPECT_STATUS(kv_read_metadata(file.data, file.size, back, 2, &count), KV_ERROR_OUTPUT_TOO_SMALL,
                "room for 2");
  EXPECT(count == n && memcmp(back[1].type, "eXIf", 4) == 0 && back[2].size == 0 &&
             back[2].data == NULL,
         "the first two, nothing after");
  EXPECT_STATUS(kv_read_metadata(plain.data, plain.size, back, COUNT(back), &count), KV_OK,
                "version 3");
  EXPECT(count == 0, "no items in a version-3 file");

  /* Decoders check the section and count it. */
  EXPECT_STATUS(kv_read_info(file.data, file.size, &info), KV_OK, "header");
  EXPECT(info.format_version == KV_FORMAT_VERSION_META && info.meta_count == 0,
         "the header alone has no count");
  EXPECT_STATUS(kv_decode(file.data, file.size, NULL, out, 0), KV_OK, "decode");
  EXPECT(memcmp(out, img.pixels, img.size) == 0, "samples");
  EXPECT_STATUS(decode_stream_into(&file, NULL, NULL, 0, &rows, &info), KV_OK, "stream decode");
  /* meta_bytes counts item data alone: 550 less the 12 fixed bytes and 13 heads of 8 leaves 434. */
  EXPECT(info.meta_count == n && info.meta_bytes == section_size() - 12 - 8 * n,
         "stream info %u items, %llu bytes", info.meta_count, (unsigned long long)info.meta_bytes);
  EXPECT(rows.next_row == img.desc.height && !rows.broken, "every row");

  free(out);
  bytes_free(&plain);
  bytes_free(&file);
  bytes_free(&four);
  bytes_free(&streamed);
  free(img.pixels);
}

/* Each bad item stands second, behind a valid one, so the encoder has to check the whole list
   before writing. The size starts at 7 to show that a refusal sets it to 0. */
static void test_refused_items(void) {
  const TestImage img = make_image(9, 9, 1, 8, 0, 0, kSmooth, 1, 0);
  kv_meta_item bad[2];
  Bytes file;
  size_t written = 7;
  unsigned char out[4096];
  kv_options o = options_of(2, 1);
  /* Sized so that this item alone, with its 8-byte head and the 12 fixed bytes, makes a section
     one byte over KV_MAX_META_BYTES. */
  const size_t big_size = (size_t)(KV_MAX_META_BYTES - 12 - 8 + 1);
  unsigned char* big = (unsigned char*)xmalloc(big_size);
  struct {
    const char* what;
    kv_meta_item item;
    kv_status expected;
  } cases[] = {
      {"a type no file keeps", item_of("hIST", "\0\1", 2), KV_ERROR_INVALID_ARGUMENT},
      {"a type in the wrong case", item_of("ICCP", g_icc, 10), KV_ERROR_INVALID_ARGUMENT},
      {"null data with a size", item_of("tEXt", NULL, 3), KV_ERROR_INVALID_ARGUMENT},
      {"one byte beyond the section limit", item_of("eXIf", big, (uint32_t)big_size),
       KV_ERROR_LIMIT_EXCEEDED},
  };
  size_t i;
  /* Filling after the table is built is fine, because item_of stored only the address of this
     buffer. */
  memset(big, 1, big_size);
  for (i = 0; i < COUNT(cases); ++i) {
    bad[0] = g_items[3].item;
    bad[1] = cases[i].item;
    o.meta = bad;
    o.meta_count = 2;
    written = 7;
    EXPECT_STATUS(kv_encode(&img.desc, img.pixels, &o, out, sizeof out, &written),
                  cases[i].expected, "%s", cases[i].what);
    EXPECT(written == 0, "nothing written, %s", cases[i].what);
  }
  o.meta = NULL;
  o.meta_count = 1;
  EXPECT_STATUS(kv_encode(&img.desc, img.pixels, &o, out, sizeof out, &written),
                KV_ERROR_INVALID_ARGUMENT, "a count without items");
  /* No items at all is the plain file. */
  o.meta = bad;
  /* The list still holds the oversized item of the last case, so success here shows that a count
     of 0 keeps the encoder from looking at it. */
  o.meta_count = 0;
  require(encode_to(&img.desc, img.pixels, NULL, &file) == KV_OK, "plain encode");
  EXPECT_STATUS(kv_encode(&img.desc, img.pixels, &o, out, sizeof out, &written), KV_OK,
                "count 0");
  EXPECT(written == file.size && memcmp(out, file.data, written) == 0, "count 0: version 3");
  bytes_free(&file);
  free(big);
  free(img.pixels);
}

/* Edits of the section of a file, at offsets from its first byte. */
typedef struct SectionEdit {
  const char* what;
  int kind; /* 0 cut to `at` bytes of the section, 1 xor byte `at` (negative: from the end) with
               `value`, 2 store `value` as u32 at `at`, 3 append a byte, 4 version byte */
  long at;
  uint32_t value;
  /* What both decoders must return; kv_read_metadata differs for a changed version byte. */
  kv_status expected;
} SectionEdit;

/* Offsets follow the layout: count at 0, first type at 4, its length at 8, its 300 bytes from 12
   to 311. A cut at 10 thus splits the length and one at 100 the data. Flipping 0x20 at 4 turns
   iCCP into ICCP, a type the encoder refuses, yet reading reports it only as a checksum mismatch. */
static const SectionEdit kEdits[] = {
    {"no section", 0, 0, 0, KV_ERROR_CORRUPT_METADATA},
    {"cut inside the count", 0, 2, 0, KV_ERROR_CORRUPT_METADATA},
    {"cut after the count", 0, 4, 0, KV_ERROR_CORRUPT_METADATA},
    {"cut inside the first head", 0, 10, 0, KV_ERROR_CORRUPT_METADATA},
    {"cut inside the first item", 0, 100, 0, KV_ERROR_CORRUPT_METADATA},
    {"cut before the checksum", 0, -8, 0, KV_ERROR_CORRUPT_METADATA},
    {"cut inside the checksum", 0, -3, 0, KV_ERROR_CORRUPT_METADATA},
    {"count too large", 2, 0, COUNT(g_items) + 1, KV_ERROR_CORRUPT_METADATA},
    {"count too small", 2, 0, COUNT(g_items) - 1, KV_ERROR_CORRUPT_METADATA},
    {"count 2^32 - 1", 2, 0, 0xFFFFFFFFu, KV_ERROR_CORRUPT_METADATA},
    {"first length past the end", 2, 8, 1u << 20, KV_ERROR_CORRUPT_METADATA},
    {"first length of 64 MiB", 2, 8, 64u << 20, KV_ERROR_CORRUPT_METADATA},
    {"a byte after the section", 3, 0, 0, KV_ERROR_CORRUPT_METADATA},
    {"version 3 with a section", 4, 0, 3, KV_ERROR_CORRUPT},
    {"checksum flipped", 1, -1, 0x80, KV_ERROR_CHECKSUM_MISMATCH},
    {"an item byte flipped", 1, 30, 0x01, KV_ERROR_CHECKSUM_MISMATCH},
    {"a type letter flipped", 1, 4, 0x20, KV_ERROR_CHECKSUM_MISMATCH},
};

static void apply_edit(const SectionEdit* e, size_t start, Bytes* b) {
  /* The section ends where the file ends, so negative offsets count back from the size: -1 is the
     last checksum byte and -8 the first. */
  const size_t at = e->at < 0 ? b->size - (size_t)(-e->at) : start + (size_t)e->at;
  switch (e->kind) {
    case 0: b->size = e->at < 0 ? at : start + (size_t)e->at; break;
    case 1: b->data[at] ^= (unsigned char)e->value; break;
    case 2: store_u32le(b->data + at, e->value); break;
    case 3: bytes_append(b, "", 1); break;
    default: b->data[5] = (unsigned char)e->value; break;
  }
}

/* Every edit is made on a fresh copy, which then goes through the memory decoder, the stream
   decoder and the metadata reader. The section starts at plain.size, since the records before it
   have the same length with or without items. */
static void test_damaged_sections(void) {
  const TestImage img = make_image(2100, 20, 1, 8, 0, 0, kSmooth, 9, 0); /* two groups */
  Bytes plain, file;
  unsigned char* out = (unsigned char*)xmalloc(img.size);
  kv_meta_item items[COUNT(g_items)];
  size_t i;
  int threads;
  require(encode_with(&img, NULL, 0, 1, &plain) == KV_OK, "plain encode");
  require(encode_with(&img, all_items(), (uint32_t)COUNT(g_items), 1, &file) == KV_OK,
          "encode with items");
  for (i = 0; i < COUNT(kEdits); ++i) {
    const SectionEdit* e = &kEdits[i];
    /* Decoders refuse the bytes left over after a version-3 file, whereas the metadata reader goes
       by the version and reports success with no items. */
    const kv_status read_expected =
        e->kind == 4 ? KV_OK : e->expected; /* version 3: there is nothing to read */
    Bytes b = {0};
    /* A start value no case expects, so a count the reader failed to set would show. */
    uint32_t count = 99;
    bytes_append(&b, file.data, file.size);
    apply_edit(e, plain.size, &b);
    for (threads = 1; threads <= 3; threads += 2) {
      kv_options o = options_of(2, threads);
      RowCollector rows;
      /* Wiped each time, or the samples of an earlier pass could satisfy the comparison below. */
      memset(out, 0, img.size);
      EXPECT_STATUS(kv_decode(b.data, b.size, &o, out, 0), e->expected, "%s, threads %d", e->what,
                    threads);
      EXPECT_STATUS(decode_stream_into(&b, &o, NULL, 0, &rows, NULL), e->expected,
                    "stream, %s, threads %d", e->what, threads);
      /* A bad metadata checksum must not cost the picture: the status reports it, but all samples
         are still delivered. For the other errors nothing is asked of the output. */
      if (e->expected == KV_ERROR_CHECKSUM_MISMATCH)
        EXPECT(memcmp(out, img.pixels, img.size) == 0 && rows.next_row == img.desc.height,
               "every row written, %s", e->what);
    }
    EXPECT_STATUS(kv_read_metadata(b.data, b.size, items, COUNT(items), &count), read_expected,
                  "read, %s", e->what);
    if (read_expected == KV_ERROR_CORRUPT_METADATA) EXPECT(count == 0, "no items, %s", e->what);
    if (read_expected == KV_ERROR_CHECKSUM_MISMATCH)
      EXPECT(count == COUNT(g_items), "items as they are, %s", e->what);
    bytes_free(&b);
  }
  {
    /* A version-3 file relabelled 4 has no section. */
    Bytes b = {0};
    uint32_t count = 99;
    bytes_append(&b, plain.data, plain.size);
    b.data[5] = KV_FORMAT_VERSION_META;
    EXPECT_STATUS(kv_decode(b.data, b.size, NULL, out, 0), KV_ERROR_CORRUPT_METADATA,
                  "version 4, no section");
    EXPECT_STATUS(kv_read_metadata(b.data, b.size, items, COUNT(items), &count),
                  KV_ERROR_CORRUPT_METADATA, "read, version 4, no section");
    /* Same bytes, now with a version above both known ones, so the answer must change from a bad
       section to an unsupported version. */
    b.data[5] = 5;
    EXPECT_STATUS(kv_read_metadata(b.data, b.size, items, COUNT(items), &count),
                  KV_ERROR_UNSUPPORTED_VERSION, "version 5");
    bytes_free(&b);
  }
  {
    /* A record length that leaves no room for the trailer is the records' fault. */
    Bytes b = {0};
    uint32_t count = 99;
    bytes_append(&b, file.data, file.size);
    /* The length field at 32 is followed by its record at 36, so the record would end at 36 + size
       - 48, just 12 bytes before the end of the file. The expected status is therefore
       KV_ERROR_CORRUPT and not the metadata one. */
    store_u32le(b.data + 32, (uint32_t)(file.size - 36 - 12));
    EXPECT_STATUS(kv_read_metadata(b.data, b.size, items, COUNT(items), &count), KV_ERROR_CORRUPT,
                  "record past the trailer");
    EXPECT(count == 0, "no items");
    bytes_free(&b);
  }
  bytes_free(&plain);
  bytes_free(&file);
  free(out);
  free(img.pixels);
}

int main(void) {
  /* Has to come first: the tests read g_items and g_icc, which are empty until then. */
  make_items();
  test_items_round_trip();
  test_refused_items();
  test_damaged_sections();
  return report("meta_test");
}
