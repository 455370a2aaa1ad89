// PNM P5/P6 and PAM P7 reading and header writing. Header bytes come through
// a small buffered reader that tracks the file offset of the next byte, so
// the first sample offset is exact whatever was buffered.
#include "imageio/pnm.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/bytes.h"

namespace kivor {

namespace {

struct HeaderReader {
  File* file = nullptr;
  uint8_t buf[4096];
  ByteCursor in{buf, buf};
  uint64_t offset = 0;  // file offset of the next byte handed out

  // The next byte without consuming it, or -1 at the end of the file.
  int peek() {
    if (in.cur == in.end) {
      const size_t n = file->read(buf, sizeof buf);
      in = ByteCursor{buf, buf + n};
      if (n == 0) return -1;
    }
    return *in.cur;
  }
  int get() {
    const int c = peek();
    if (c >= 0) {
      ++in.cur;
      ++offset;
    }
    return c;
  }
};

}  // namespace

static bool is_pnm_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The white space of a formatted read (C locale isspace).
static bool is_token_space(int c) { return is_pnm_space(c) || c == '\v' || c == '\f'; }

// One P5/P6 header number; the byte that ends its digits is consumed.
static int read_pnm_number(HeaderReader& r, uint32_t* out) {
  int c = r.get();
  for (;;) {
    if (is_pnm_space(c)) {
      c = r.get();
    } else if (c == '#') {
      do c = r.get(); while (c != '\n' && c >= 0);
      if (c < 0) return kFail;
      c = r.get();
    } else {
      break;
    }
  }
  if (c < '0' || c > '9') return kFail;
  uint64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 1000000000) return kFail;
    c = r.get();
  }
  *out = static_cast<uint32_t>(v);
  return kOk;
}

// A white-space separated token of at most 63 bytes; a longer run is split.
static int read_token(HeaderReader& r, char tok[64]) {
  int c = r.peek();
  while (c >= 0 && is_token_space(c)) {
    r.get();
    c = r.peek();
  }
  if (c < 0) return kFail;
  size_t n = 0;
  while (n < 63 && c >= 0 && !is_token_space(c)) {
    tok[n++] = static_cast<char>(c);
    r.get();
    c = r.peek();
  }
  tok[n] = '\0';
  return kOk;
}

// A signed decimal integer; anything outside the 32-bit range fails rather
// than wrapping into a plausible value.
static int read_int(HeaderReader& r, int64_t* out) {
  int c = r.peek();
  while (c >= 0 && is_token_space(c)) {
    r.get();
    c = r.peek();
  }
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    r.get();
    c = r.peek();
  }
  if (c < '0' || c > '9') return kFail;
  int64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    if (v > static_cast<int64_t>(INT32_MAX) + (negative ? 1 : 0)) return kFail;
    r.get();
    c = r.peek();
  }
  *out = negative ? -v : v;
  return kOk;
}

struct PnmHeader {
  int64_t width = 0;
  int64_t height = 0;
  int64_t depth = 0;
  int64_t maxval = 0;
};

static int read_pam_header(HeaderReader& r, PnmHeader* h) {
  char tok[64];
  for (;;) {
    if (read_token(r, tok) != kOk) return kFail;
    if (tok[0] == '#') {
      int c;
      do c = r.get(); while (c != '\n' && c >= 0);
    } else if (std::strcmp(tok, "WIDTH") == 0) {
      if (read_int(r, &h->width) != kOk) return kFail;
    } else if (std::strcmp(tok, "HEIGHT") == 0) {
      if (read_int(r, &h->height) != kOk) return kFail;
    } else if (std::strcmp(tok, "DEPTH") == 0) {
      if (read_int(r, &h->depth) != kOk) return kFail;
    } else if (std::strcmp(tok, "MAXVAL") == 0) {
      if (read_int(r, &h->maxval) != kOk) return kFail;
    } else if (std::strcmp(tok, "TUPLTYPE") == 0) {
      // Channels come from DEPTH alone.
      if (read_token(r, tok) != kOk) return kFail;
    } else if (std::strcmp(tok, "ENDHDR") == 0) {
      return r.get() == '\n' ? kOk : kFail;
    }
  }
}

static int significant_bits(uint32_t v) {
  int bits = 0;
  while (v != 0) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

// Loads the big-endian samples whole and stores them little-endian.
static int load_wide_samples(File* file, Image* img) {
  // At most 2^24 * 2^24 * 4 * 2 bytes: no overflow in 64 bits.
  const uint64_t bytes = static_cast<uint64_t>(img->width) * img->height * img->channels * 2;
  uint64_t file_bytes = 0;
  // Refuse before allocating when the file is known to be too short.
  if (file->size(&file_bytes) == kOk && file_bytes > 0 &&
      (file_bytes < img->first_row_offset || file_bytes - img->first_row_offset < bytes))
    return kFail;
  if (allocate_whole_image(img) != kOk) return kFail;
  if (file->seek(img->first_row_offset) != kOk) return kFail;
  uint8_t* p = img->pixels.data();
  if (file->read(p, bytes) != bytes) return kFail;
  // The OR of all values has a bit above the depth exactly when some sample
  // does. On a little-endian host one byte swap per 16-bit word, which the
  // compiler turns into vector shuffles: this pass runs before any coding.
  uint32_t any = 0;
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t bits = 0;
    for (uint64_t i = 0; i < bytes; i += 2) {
      uint16_t v;
      std::memcpy(&v, p + i, 2);
      v = __builtin_bswap16(v);
      std::memcpy(p + i, &v, 2);
      bits |= v;
    }
    any = bits;
  } else {
    for (uint64_t i = 0; i < bytes; i += 2) {
      const uint16_t v = static_cast<uint16_t>((p[i] << 8) | p[i + 1]);
      store_u16le(p + i, v);
      any |= v;
    }
  }
  // A sample above the depth's range would be masked by the coder; depth 16
  // keeps it, and the declared maxval still travels unchanged.
  if (any >> img->bit_depth != 0) img->bit_depth = 16;
  return kOk;
}

int read_pnm(File* file, char kind, uint32_t ring_hint, Image* out) {
  if (kind != '5' && kind != '6' && kind != '7') return kFail;
  uint64_t start = 0;
  if (file->tell(&start) != kOk) return kFail;
  HeaderReader r;
  r.file = file;
  r.offset = start;

  PnmHeader h;
  if (kind == '7') {
    if (read_pam_header(r, &h) != kOk) return kFail;
    if (h.depth < 1 || h.depth > 4) return kFail;
  } else {
    uint32_t w = 0, hh = 0, m = 0;
    if (read_pnm_number(r, &w) != kOk || read_pnm_number(r, &hh) != kOk ||
        read_pnm_number(r, &m) != kOk)
      return kFail;
    h.width = w;
    h.height = hh;
    h.maxval = m;
    h.depth = kind == '5' ? 1 : 3;
  }
  if (h.width < 1 || h.width > kMaxImageDimension) return kFail;
  if (h.height < 1 || h.height > kMaxImageDimension) return kFail;
  if (h.maxval < 1 || h.maxval > 65535) return kFail;

  Image img;
  img.width = static_cast<uint32_t>(h.width);
  img.height = static_cast<uint32_t>(h.height);
  img.channels = static_cast<uint32_t>(h.depth);
  img.maxval = static_cast<uint32_t>(h.maxval);
  img.bit_depth = img.maxval <= 255 ? 8 : static_cast<uint32_t>(significant_bits(img.maxval));
  img.first_row_offset = r.offset;

  if (img.bit_depth == 8) {
    if (allocate_row_ring(&img, ring_hint) != kOk) return kFail;
    // The header reader may have buffered sample bytes; sequential reads
    // start from the first sample.
    if (file->seek(img.first_row_offset) != kOk) return kFail;
    img.source = std::move(*file);
  } else {
    if (load_wide_samples(file, &img) != kOk) return kFail;
    if (file->close() != kOk) return kFail;
  }
  *out = std::move(img);
  return kOk;
}

size_t format_pnm_header(char* dst, uint32_t width, uint32_t height, uint32_t channels,
                         uint32_t maxval) {
  int n = 0;
  if (channels == 1 || channels == 3) {
    n = std::snprintf(dst, kMaxPnmHeader, "P%c\n%u %u\n%u\n", channels == 1 ? '5' : '6', width,
                      height, maxval);
  } else if (channels == 2 || channels == 4) {
    n = std::snprintf(dst, kMaxPnmHeader,
                      "P7\nWIDTH %u\nHEIGHT %u\nDEPTH %u\nMAXVAL %u\nTUPLTYPE %s\nENDHDR\n", width,
                      height, channels, maxval, channels == 2 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA");
  }
  return n > 0 && static_cast<size_t>(n) < kMaxPnmHeader ? static_cast<size_t>(n) : 0;
}

}  // namespace kivor
