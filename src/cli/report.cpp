// Console reporting: capability detection, the pieces per stream and the
// exact line formats. All output is built in a TextOut and written at once.
#include "cli/report.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cli/inputs.h"
#include "platform/console.h"

namespace kivor {

// Turns the results of a run into text: terminal reports with colours and marks, plain lines for
// redirected streams, and JSON lines. Each append function adds to a caller's TextOut, and
// text_write then sends the buffer to a file descriptor. The shared state is the buffer's length
// and its truncated flag: once the flag is set, later appends change nothing, so no text can
// follow a cut. Colours and symbols come from StreamPieces, which detect_console_caps fills per
// stream before any styled text is built. Names go through an escaping step first, so a control
// byte in a file name cannot drive the terminal or break a JSON string.
void text_append(TextOut* t, const char* s) { text_printf(t, "%s", s); }

// Formats straight into the free tail of the buffer. len stays at most kTextCapacity - 1, so room
// is at least 1 and the terminator has a place.
void text_printf(TextOut* t, const char* format, ...) {
  if (t->truncated) return;
  const size_t room = kTextCapacity - t->len;
  va_list args;
  va_start(args, format);
  // The result is the length the full text would have had, not what was stored. That is how a cut
  // is noticed: with room 10, a 10-character text stores 9 characters and a terminator, and n >=
  // room holds.
  const int n = std::vsnprintf(t->buf + t->len, room, format, args);
  va_end(args);
  if (n < 0) {
    t->truncated = true;
    // A failed format may have left partial bytes behind, so the terminator goes back to the old
    // end and the earlier text stays intact.
    t->buf[t->len] = '\0';
  } else if (static_cast<size_t>(n) >= room) {
    // Only a name far beyond any path limit gets here; the line still ends.
    t->truncated = true;
    // vsnprintf has filled the buffer up to its last byte, which holds the terminator. The newline
    // replaces the last stored character, so the length does not grow.
    t->len = kTextCapacity - 1;
    t->buf[t->len - 1] = '\n';
  } else {
    t->len += static_cast<size_t>(n);
  }
}

// One write may accept just part of the buffer, on a pipe for example, so the loop resumes at the
// first unsent byte until all len bytes are out.
void text_write(int fd, const TextOut& t) {
  size_t done = 0;
  while (done < t.len) {
    const ssize_t r = ::write(fd, t.buf + done, t.len - done);
    // A signal arrived before any byte was taken; the same range is tried again. This test has to
    // come before the r <= 0 exit, which would drop the rest of the text.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // nothing sensible is left to report a failing console to
    done += static_cast<size_t>(r);
  }
}

// Starts from the defaults of StreamPieces and overwrites what the stream can show. Colour needs a
// terminal plus permission, symbols need a terminal plus UTF-8, and the two are decided
// independently. Callers print the pieces unconditionally, so the formats need no separate
// colourless variants.
StreamPieces make_pieces(bool vt, bool colour, bool utf8, bool glyphs) {
  StreamPieces p;
  p.vt = vt;
  if (vt && colour) {
    p.reset = "\x1b[0m";
    p.bold = "\x1b[1m";
    p.dim = "\x1b[2m";
    p.red = "\x1b[91m";
    p.green = "\x1b[92m";
    p.cyan = "\x1b[96m";
  }
  // Without a UTF-8 locale the terminal would show the non-ASCII pieces as
  // garbage, so such a stream keeps its colours but prints the ASCII pieces.
  p.fancy = vt && utf8;
  if (p.fancy) {
    p.separator = "\xc2\xb7";                              // ·
    p.arrow = "\xe2\x86\x92";                              // →
    p.success_mark = glyphs ? "\xe2\x9c\x93" : "\xe2\x96\xa0";  // ✓ or ■
    p.failure_mark = glyphs ? "\xe2\x9c\x97" : "\xe2\x96\xa0";  // ✗ or ■
    p.ellipsis = "\xe2\x80\xa6";                           // …
    p.rule = "\xe2\x94\x80";                               // ─
  }
  return p;
}

// Judges standard output and standard error separately, so redirecting one leaves the other
// styled. The locale and environment answers are shared by both.
ConsoleCaps detect_console_caps() {
  const bool out_vt = stream_is_vt(1);
  const bool err_vt = stream_is_vt(2);
  // Only a terminal shows the non-ASCII pieces. Loading the locale reads
  // and maps files, a cost that a run with both streams redirected skips.
  const bool utf8 = (out_vt || err_vt) && locale_is_utf8();
  const bool glyphs = utf8 || env_non_empty("WT_SESSION") || env_non_empty("TERM_PROGRAM") ||
                      env_non_empty("ConEmuANSI");
  // A non-empty NO_COLOR turns off the colour sequences on both streams but leaves the UTF-8
  // symbols alone.
  const bool colour_allowed = !env_non_empty("NO_COLOR");
  ConsoleCaps caps;
  caps.out = make_pieces(out_vt, out_vt && colour_allowed, utf8, glyphs);
  caps.err = make_pieces(err_vt, err_vt && colour_allowed, utf8, glyphs);
  // -1 stands for "no width known"; batch_name_width and rule_length both replace a negative width
  // with a fixed one.
  caps.out_columns = out_vt ? window_columns(1) : -1;
  return caps;
}

// Columns for the name field of append_batch_line. With a one-column mark and arrow, the other
// fields of an encode or decode line take 64 columns, so w - 66 leaves two free: 80 columns give a
// name of 14 and a line of 78. A change to the field widths in that line must be matched here.
int batch_name_width(bool vt, int columns) {
  if (!vt) return 14;
  // An unknown width, or one below 21 columns, is treated as 80.
  const int w = (columns < 0 || columns - 1 < 20) ? 80 : columns;
  if (w < 79) return 12;
  // Runs from 13 at 79 columns to 39 at 105, so it meets the fixed widths of 12 and 40 on either
  // side without a jump.
  if (w < 106) return w - 66;
  return 40;
}

// Length of the line above the totals, in repeats of the rule piece. 80 columns give 78, and from
// 98 columns on it stays at 96. Unknown widths and those below 21 columns give 78.
int rule_length(bool vt, int columns) {
  if (!vt || columns < 0) return 78;
  const int d = columns - 1;
  if (d < 20) return 78;
  return (d < 97 ? d : 97) - 1;
}

// Units are decimal, 1000 bytes to the KB, and speed_of uses the same scale. 999 gives "999 B" and
// 1500 gives "1.50 KB".
void format_size(double bytes, char out[kSizeTextCapacity]) {
  if (bytes < 1000) {
    std::snprintf(out, kSizeTextCapacity, "%.0f B", bytes);
  } else if (bytes < 1000000) {
    std::snprintf(out, kSizeTextCapacity, "%.2f KB", bytes / 1000);
  } else if (bytes < 1000000000) {
    std::snprintf(out, kSizeTextCapacity, "%.2f MB", bytes / 1000000);
  } else {
    std::snprintf(out, kSizeTextCapacity, "%.2f GB", bytes / 1000000000);
  }
}

// Values outside 1..3 all read "RGBA", so a caller passing an unchecked header field still gets a
// printable word.
const char* channel_name(uint32_t channels) {
  switch (channels) {
    case 1: return "gray";
    case 2: return "gray+alpha";
    case 3: return "RGB";
    default: return "RGBA";
  }
}

static bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }
static bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Copies stretches of ordinary bytes whole and replaces each control byte by a four-character
// escape: a name of "a", newline, "b" comes out as a\x0ab. UTF-8 bytes pass through unchanged.
void append_escaped_name(TextOut* t, const char* name) {
  const char* run = name;  // bytes not yet appended, none of them a control byte
  // The loop has no end condition because the terminator must reach the body: it flushes the last
  // stretch before the return.
  for (const char* p = name;; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c != '\0' && !is_control(c)) continue;
    if (p > run) text_printf(t, "%.*s", static_cast<int>(p - run), run);
    if (c == '\0') return;
    text_printf(t, "\\x%02x", c);
    run = p + 1;
  }
}

// Characters a byte takes on the console once escaped.
static size_t printed_chars(unsigned char c) {
  // Four for the backslash, the x and two hex digits. A continuation byte counts 0 because its
  // lead byte already counted 1, so a two-byte letter is one character.
  if (is_control(c)) return 4;
  return is_continuation(c) ? 0 : 1;
}

// Fills out with the name in exactly width characters, cut with an ellipsis or padded with spaces,
// so the columns after it line up. It measures the whole name first, since whether the ellipsis
// needs a place must be known before anything is copied.
void fit_name(const char* name, int width, const char* ellipsis, char out[kNameCapacity]) {
  if (width < 1) width = 1;
  size_t chars = 0;
  for (const char* p = name; *p != '\0'; ++p) chars += printed_chars(static_cast<unsigned char>(*p));
  const bool cut = chars > static_cast<size_t>(width);
  // A cut name gives up one character for the ellipsis: at width 14, a 20-character name keeps 13.
  const size_t keep = cut ? static_cast<size_t>(width) - 1 : chars;
  const size_t ellipsis_len = cut ? std::strlen(ellipsis) : 0;
  // Bytes left for the name itself after the ellipsis, padding and terminator.
  const size_t limit = kNameCapacity - 1 - ellipsis_len - static_cast<size_t>(width);

  size_t len = 0;
  size_t kept = 0;
  const char* p = name;
  while (*p != '\0') {
    // One unit: an escaped control byte, or a byte with its continuation bytes.
    const unsigned char c = static_cast<unsigned char>(*p);
    char escape[8];
    const char* bytes = p;
    const char* q = p + 1;
    if (is_control(c)) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      bytes = escape;
    } else {
      while (*q != '\0' && is_continuation(static_cast<unsigned char>(*q))) ++q;
    }
    const size_t n = is_control(c) ? 4 : static_cast<size_t>(q - p);
    const size_t w = printed_chars(c);
    // At width 14 with 11 characters kept, an escape would make 15 against a limit of 13, so the
    // loop stops. The ellipsis then makes 12 and two spaces fill the rest.
    if (kept + w > keep) break;  // an escape is never split: pad instead
    if (len + n > limit) break;
    std::memcpy(out + len, bytes, n);
    len += n;
    kept += w;
    p = q;
  }
  if (cut) {
    std::memcpy(out + len, ellipsis, ellipsis_len);
    len += ellipsis_len;
    // The ellipsis counts as one character however many bytes it has.
    ++kept;
  }
  while (kept < static_cast<size_t>(width)) {
    out[len++] = ' ';
    ++kept;
  }
  out[len] = '\0';
}

// The defaults and ranges here are typed by hand and repeat RunSettings and kMaxThreads, such as
// level 2 and threads 1..64; a change there needs the same change in this text. It goes in as one
// append, so it has to fit the room of a single TextOut.
void append_help_text(TextOut* t) {
  text_append(t,
              "KIVOR 1.0.0 (2026-12-10) by the KIVOR developers\n"
              "Lossless image compression\n"
              "\n"
              "Usage:\n"
              "  kivor_avx2 encode [options] <image | folder ...>\n"
              "  kivor_avx2 decode [options] <file.kivor ...>\n"
              "  kivor_avx2 c <image> <out.kivor> [options]          short form: in and out\n"
              "  kivor_avx2 d <file.kivor> <out image> [options]     (out overwritten)\n"
              "  kivor_avx2 test   [options] <file.kivor ...>        decode and verify, no output "
              "(short: t)\n"
              "  kivor_avx2 info   <file.kivor ...>\n"
              "  kivor_avx2 --version | --help\n"
              "  kivor_avx2 help | <command> --help                  the same as --help; -V: --version\n"
              "\n"
              "Input (encode): PNM / PAM (.ppm .pgm .pnm .pam), PNG, BMP; gray, gray+alpha, RGB,\n"
              "  RGBA; 8 or 16 bit (BMP: 8-bit gray, 24 / 32 bit).\n"
              "Output (decode): PNM by channels (.pgm gray, .ppm RGB, .pam with alpha), or\n"
              "  by the -o file's extension (.ppm .pgm .pam .png .bmp).\n"
              "\n"
              "Options:\n"
              "  -0 .. -6  encoding level (default -2): -0 fastest, -5 smallest; -6 smaller\n"
              "            still and slower, written in -5's format (info shows 5);\n"
              "            decoding takes it from the file\n"
              "  --level N the same as -N\n"
              "  -o FILE   output file (one input only). If omitted: x.png -> x.kivor,\n"
              "            x.kivor -> x.ppm / x.pgm / x.pam\n"
              "  -o DIR    output folder (existing, or ending with '\\' or '/');\n"
              "            folder inputs keep their subfolders\n"
              "  -t N      threads 1..64 (default 1); -t auto (or 0): all logical cores\n"
              "  -j N      files coded at once 1..64 (default 1); -j auto (or 0): one per core\n"
              "  -r        folder inputs include subfolders (a folder takes the files with\n"
              "            known extensions; wildcards such as *.png are expanded)\n"
              "  -f        overwrite existing output files\n"
              "  -q        quiet: errors only\n"
              "  --png [N] decode to PNG; N 1..9: PNG compression, smaller but slower (default 0:\n"
              "            uncompressed, fastest, as large as the raw image)\n"
              "  --bmp     decode to BMP; --pam to PAM\n"
              "  --json    report on standard output as JSON lines: one object per input,\n"
              "            then one with the totals\n"
              "  --no-keep-time\n"
              "            outputs do not take the modification time of their input\n"
              "  --meta    encode keeps the image's metadata (ICC profile, EXIF, XMP, texts,\n"
              "            resolution, ...); without it each input notes what is not kept\n"
              "  -         as a file name: standard input; as the output (-o -): standard output\n"
              "  Long forms: --level N, --output FILE, --threads N, --jobs N, --recursive,\n"
              "            --force, --quiet; a value may also follow '=' (--threads=4).\n"
              "  -q, -f, -r and one level combine in one word (-rf5); -o, -t and -j stand\n"
              "            alone with their value (-t 4 or -t4, not -qt4).\n"
              "  After '--' all arguments are files.\n");
}

// The version and date literals also stand in the first line of the help text, so both places
// change together. The format number follows KV_FORMAT_VERSION by itself.
void append_version_text(TextOut* t) {
  text_printf(t, "KIVOR %s (%s, format %d, AVX2)", "1.0.0", "2026-12-10",
              KV_FORMAT_VERSION);
  text_append(t, " - by the KIVOR developers\n");
}

void append_usage_error(TextOut* t, const StreamPieces& err, const char* message) {
  // The message may quote an argument, so it is escaped like a name.
  text_printf(t, "%serror:%s ", err.red, err.reset);
  append_escaped_name(t, message);
  text_append(t, "\n");
  text_append(t, "(kivor_avx2 --help for the options)\n");
}

void append_failure_line(TextOut* t, const StreamPieces& err, const char* path,
                         const char* message) {
  // The choice hangs on fancy, not on colour: a terminal without UTF-8 gets the plain "error:"
  // form too, the same as a redirected stream.
  if (err.fancy) {
    text_printf(t, " %s%s%s %s", err.red, err.failure_mark, err.reset, err.bold);
    append_escaped_name(t, path);
    text_printf(t, "%s: %s%s%s\n", err.reset, err.red, message, err.reset);
  } else {
    text_append(t, "error: ");
    append_escaped_name(t, path);
    text_printf(t, ": %s\n", message);
  }
}

// Compressed size as a percentage of the raw size, so smaller is better: 400000 of 1000000 gives
// 40. An empty or unknown raw size gives 0 instead of a division by zero.
static double ratio_of(double compressed, double raw) {
  return raw <= 0 ? 0 : compressed * 100 / raw;
}

// Decimal megabytes of raw image data per second, whichever way the coding went: 50000000 bytes in
// 0.5 s give 100. A time too short to measure gives 0, not infinity.
static double speed_of(double raw, double seconds) {
  return seconds <= 0 ? 0 : raw / seconds / 1000000;
}

// First and second size texts: raw first for an encode, the .kivor size first otherwise.
static void report_sizes(const DoneReport& r, char first[kSizeTextCapacity],
                         char second[kSizeTextCapacity]) {
  const bool encode = r.command == Command::kEncode;
  format_size(encode ? r.raw : r.compressed, first);
  format_size(encode ? r.compressed : r.raw, second);
}

// The multi-line form for one finished input. A test has no output file, so its first line says
// "verified" and r.output is not read.
void append_detailed_block(TextOut* t, const StreamPieces& o, const DoneReport& r) {
  char first[kSizeTextCapacity];
  char second[kSizeTextCapacity];
  report_sizes(r, first, second);
  text_printf(t, " %s%s%s %s", o.green, o.success_mark, o.reset, o.bold);
  append_escaped_name(t, r.input);
  text_append(t, o.reset);
  if (r.command == Command::kTest) {
    text_printf(t, "  %sverified%s\n", o.green, o.reset);
  } else {
    text_printf(t, " %s%s%s ", o.dim, o.arrow, o.reset);
    append_escaped_name(t, r.output);
    text_append(t, "\n");
  }
  text_printf(t, "   %simage%s  %u x %u %s %s %s %u bit %s level -%d\n", o.dim, o.reset, r.width,
              r.height, o.separator, channel_name(r.channels), o.separator, r.bit_depth,
              o.separator, r.level);
  text_printf(t, "   %ssize %s  %s %s%s%s %s%s%s %s ratio %s%s%.2f%%%s", o.dim, o.reset, first,
              o.dim, o.arrow, o.reset, o.bold, second, o.reset, o.separator, o.bold, o.green,
              ratio_of(r.compressed, r.raw), o.reset);
  // An unknown size (-1) is no saving.
  if (r.compressed >= 0 && r.compressed < r.raw) {
    char saved[kSizeTextCapacity];
    // With raw 1000000 and compressed 400000 this adds "saved 600.00 KB" after a ratio of 40.00%.
    format_size(r.raw - r.compressed, saved);
    text_printf(t, " %s saved %s", o.separator, saved);
  }
  // The leading newline ends the size line, which was left open because the saved part is
  // optional.
  text_printf(t, "\n   %stime %s  %.3f s %s %s%.1f MB/s%s\n", o.dim, o.reset, r.seconds,
              o.separator, o.cyan, speed_of(r.raw, r.seconds), o.reset);
}

// One table row per input. The field widths are applied to the bare numbers and the colour codes
// stand outside them; inside a width they would count as characters and shift the columns.
void append_batch_line(TextOut* t, const StreamPieces& o, const DoneReport& r, int name_width) {
  char name[kNameCapacity];
  // Just the last path component is shown, fitted to name_width. fit_name has already escaped it,
  // so it can be printed directly.
  fit_name(r.input + base_name_offset(r.input), name_width, o.ellipsis, name);
  char first[kSizeTextCapacity];
  char second[kSizeTextCapacity];
  report_sizes(r, first, second);
  text_printf(t, " %s%s%s %s  %s%6.2f%%%s  ", o.green, o.success_mark, o.reset, name, o.bold,
              ratio_of(r.compressed, r.raw), o.reset);
  if (r.command == Command::kTest) {
    // A test prints the compressed size alone, which report_sizes puts first for every command but
    // encode.
    text_printf(t, "%10s  ", first);
  } else {
    text_printf(t, "%10s %s%s%s %-10s  ", first, o.dim, o.arrow, o.reset, second);
  }
  text_printf(t, "%8.3f s  %s%8.1f MB/s%s\n", r.seconds, o.cyan, speed_of(r.raw, r.seconds),
              o.reset);
}

// An item's four type bytes as printed, any outside printable ASCII as
// "\xHH": they come from the file.
static void meta_type_text(const char type[4], char out[17]) {
  char* p = out;
  // At worst all four bytes are escaped, 4 x 4 characters plus the terminator, which is the 17 of
  // out. A space is escaped as well, so it stays visible.
  for (int i = 0; i < 4; ++i) {
    const unsigned char c = static_cast<unsigned char>(type[i]);
    if (c > 0x20 && c < 0x7F)
      *p++ = static_cast<char>(c);
    else
      p += std::snprintf(p, 5, "\\x%02x", c);
  }
  *p = '\0';
}

// Both the info output and the notes take their words from here. The notes word text, other and
// scale kinds themselves in meta_part, because those carry a number.
const char* meta_kind_word(uint32_t kind) {
  switch (kind) {
    case KV_META_ICC: return "ICC profile";
    case KV_META_EXIF: return "EXIF";
    case KV_META_XMP: return "XMP";
    case KV_META_TEXT: return "text";
    case KV_META_RESOLUTION: return "resolution";
    case KV_META_COLOUR_SPACE: return "colour space";
    case KV_META_SIGNIFICANT_BITS: return "significant bits";
    case KV_META_BACKGROUND: return "background colour";
    case KV_META_TIME: return "modification time";
    case KV_META_ANIMATION: return "animation (only the first frame is kept)";
    default: return "other";
  }
}

// The lost kinds in the order notes name them: the keepable ones first.
static constexpr uint32_t kNoteOrder[] = {
    KV_META_ICC,  KV_META_EXIF,       KV_META_XMP,          KV_META_TEXT,
    KV_META_RESOLUTION, KV_META_COLOUR_SPACE, KV_META_SIGNIFICANT_BITS, KV_META_BACKGROUND,
    KV_META_TIME, KV_META_ANIMATION,  KV_META_OTHER,        KV_META_SCALE};

// Room for the longest part, the maxval one, with the room it leaves in a
// note string for "not kept in PNM: ".
static constexpr size_t kPartCapacity = 120;

// Wording of one lost kind. kind must be a single bit, not the whole mask. Counts get their plural
// here: 1 gives "1 text chunk", 3 gives "3 text chunks".
static void meta_part(const MetaNote& n, uint32_t kind, char* out, size_t capacity) {
  if (kind == KV_META_TEXT)
    std::snprintf(out, capacity, "%u text chunk%s", n.text, n.text == 1 ? "" : "s");
  else if (kind == KV_META_OTHER)
    std::snprintf(out, capacity, "%u other chunk%s", n.other, n.other == 1 ? "" : "s");
  else if (kind == KV_META_SCALE)
    std::snprintf(out, capacity,
                  "maxval %u (the samples go out unscaled: viewers show the image dark)",
                  n.maxval);
  else
    std::snprintf(out, capacity, "%s", meta_kind_word(kind));
}

// Writes one line naming every lost kind in kNoteOrder, or nothing when the mask is empty. The
// --meta hint must cover just the kinds the option can keep, which works because kNoteOrder lists
// those first.
void append_meta_note(TextOut* t, const char* name, const MetaNote& n) {
  if (n.lost == 0) return;
  text_append(t, "note: ");
  append_escaped_name(t, name);
  text_printf(t, ": not kept%s%s: ", n.format != nullptr ? " in " : "",
              n.format != nullptr ? n.format : "");
  size_t parts = 0, keepable = 0;
  bool hinted = false;
  for (const uint32_t kind : kNoteOrder) {
    if ((n.lost & kind) == 0) continue;
    const bool keeps = (kind & KV_META_KEEPABLE) != 0;
    // The first kind that cannot be kept closes the keepable group: the hint goes in before it and
    // its "; " replaces the comma. hinted stops a second one.
    if (n.hint && !keeps && keepable > 0 && !hinted) {
      text_append(t, " (use --meta to keep them); ");
      hinted = true;
    } else if (parts > 0) {
      text_append(t, ", ");
    }
    char part[kPartCapacity];
    meta_part(n, kind, part, sizeof part);
    text_append(t, part);
    ++parts;
    if (keeps) ++keepable;
  }
  // Reached when no other kind followed the keepable ones, so the hint is still due at the end of
  // the line.
  if (n.hint && keepable > 0 && !hinted) text_append(t, " (use --meta to keep them)");
  text_append(t, "\n");
}

// The same losses as append_meta_note, but one string per kind and without the hint. Kinds past
// capacity are dropped; the return value says how many strings were filled.
size_t meta_note_strings(const MetaNote& n, char (*out)[kNoteStringCapacity], size_t capacity) {
  size_t count = 0;
  for (const uint32_t kind : kNoteOrder) {
    if ((n.lost & kind) == 0 || count == capacity) continue;
    char part[kPartCapacity];
    meta_part(n, kind, part, sizeof part);
    std::snprintf(out[count++], kNoteStringCapacity, "not kept%s%s: %s",
                  n.format != nullptr ? " in " : "", n.format != nullptr ? n.format : "", part);
  }
  return count;
}

// The string form of append_info_meta, with sizes in exact bytes. Beyond the items shown it can
// add two more strings, so a capacity of m.shown + 2 loses nothing.
size_t info_meta_strings(const InfoMeta& m, char (*out)[kNoteStringCapacity], size_t capacity) {
  size_t count = 0;
  if (m.damaged && capacity > 0) {
    // Damaged metadata yields this one string and the item list is not read.
    std::snprintf(out[count++], kNoteStringCapacity, "metadata cannot be read (damaged)");
    return count;
  }
  for (uint32_t i = 0; i < m.shown && count < capacity; ++i) {
    char type[17];
    meta_type_text(m.items[i].type, type);
    std::snprintf(out[count++], kNoteStringCapacity, "%s: %s, %u bytes", type,
                  meta_kind_word(m.kinds[i]), m.items[i].size);
  }
  // The test also protects the unsigned subtraction, which would wrap if shown were larger than
  // count.
  if (m.count > m.shown && count < capacity)
    std::snprintf(out[count++], kNoteStringCapacity, "and %u more items", m.count - m.shown);
  if (m.mismatch && count < capacity)
    std::snprintf(out[count++], kNoteStringCapacity, "metadata checksum mismatch (damaged)");
  return count;
}

// The meta lines of an info block, for a file of version 4.
static void append_info_meta(TextOut* t, const StreamPieces& o, const InfoMeta& m) {
  text_printf(t, "   %smeta %s  ", o.dim, o.reset);
  if (m.damaged) {
    text_append(t, "cannot be read (damaged)\n");
    return;
  }
  if (m.count == 0) text_append(t, "no items\n");
  for (uint32_t i = 0; i < m.shown; ++i) {
    char size[kSizeTextCapacity];
    format_size(m.items[i].size, size);
    char type[17];
    meta_type_text(m.items[i].type, type);
    // The first item shares the line with the "meta" label; later ones are indented by the ten
    // columns that label takes.
    if (i > 0) text_append(t, "          ");
    text_printf(t, "%s %s %s %s\n", type, size, o.separator,
                meta_kind_word(m.kinds[i]));
  }
  if (m.count > m.shown) text_printf(t, "          and %u more\n", m.count - m.shown);
  if (m.mismatch) text_printf(t, "          %schecksum mismatch (damaged)%s\n", o.red, o.reset);
}

void append_info_block(TextOut* t, const StreamPieces& o, const char* path,
                       const kv_info& h, double file_size, const InfoMeta& meta) {
  // The product starts as a double, so large header values cannot overflow 32 bits. Depths from 9
  // up take two bytes per sample: 100 x 50 RGB at 16 bits is 30000 bytes.
  const double raw = static_cast<double>(h.width) * h.height * h.channels *
                     (h.bit_depth >= 9 ? 2 : 1);
  char file_text[kSizeTextCapacity];
  char raw_text[kSizeTextCapacity];
  format_size(file_size, file_text);
  format_size(raw, raw_text);
  text_printf(t, " %s", o.bold);
  append_escaped_name(t, path);
  // Info shows unchecked header fields: unsigned, so a huge width is not printed negative.
  text_printf(t,
              "%s\n   %simage%s  %u x %u %s %s %s %u bit %s level -%u\n"
              "   %ssize %s  %s %s image %s %s ratio %.2f%%\n",
              o.reset, o.dim, o.reset, h.width, h.height, o.separator,
              channel_name(h.channels), o.separator, static_cast<unsigned>(h.bit_depth),
              o.separator, static_cast<unsigned>(h.level), o.dim, o.reset, file_text,
              o.separator, raw_text, o.separator, ratio_of(file_size, raw));
  // meta is looked at for this format version alone; for others the block ends after the size
  // line.
  if (h.format_version == KV_FORMAT_VERSION_META) append_info_meta(t, o, meta);
}

// Closes a batch with the rule and a summary. Files not done count as failed, so 8 of 10 prints
// "(2 failed)" and turns the count red.
void append_totals(TextOut* t, const StreamPieces& o, Command command, const RunTotals& totals,
                   int rule_chars) {
  text_printf(t, " %s", o.dim);
  for (int i = 0; i < rule_chars; ++i) text_append(t, o.rule);
  text_printf(t, "%s\n", o.reset);
  const bool all_done = totals.done == totals.count;
  text_printf(t, " %stotal%s  %s%d/%d%s files", o.bold, o.reset, all_done ? o.green : o.red,
              totals.done, totals.count, o.reset);
  if (!all_done)
    text_printf(t, " %s(%d failed)%s", o.red, totals.count - totals.done, o.reset);
  char compressed[kSizeTextCapacity];
  format_size(totals.compressed, compressed);
  if (command == Command::kTest) {
    text_printf(t, " %s %s", o.separator, compressed);
  } else {
    char raw[kSizeTextCapacity];
    format_size(totals.raw, raw);
    const bool encode = command == Command::kEncode;
    text_printf(t, " %s %s %s%s%s %s%s%s", o.separator, encode ? raw : compressed, o.dim, o.arrow,
                o.reset, o.bold, encode ? compressed : raw, o.reset);
  }
  // With no raw bytes counted the ratio is left out; a printed 0.00% would look like a result.
  if (totals.raw > 0)
    text_printf(t, " %s ratio %s%s%.2f%%%s", o.separator, o.bold, o.green,
                totals.compressed * 100 / totals.raw, o.reset);
  text_printf(t, " %s %.3f s %s %s%.1f MB/s%s\n", o.separator, totals.seconds, o.separator,
              o.cyan, speed_of(totals.raw, totals.seconds), o.reset);
}

// JSON lines. Each string has a share of the line, so no name, however
// long or hostile, can push a line past the TextOut and leave it unclosed.
static constexpr size_t kJsonFixedRoom = 512;  // keys, numbers and punctuation
static constexpr size_t kJsonNameRoom = 4608;  // a 4095-byte path and some escapes
static constexpr size_t kJsonMessageRoom = 1024;
static constexpr size_t kJsonNotesRoom = 1024;
// The name share counts twice, for name and output: 512 + 9216 + 1024 + 1024 = 11776. Changing one
// share means changing kJsonLineRoom with it.
static_assert(kJsonFixedRoom + 2 * kJsonNameRoom + kJsonMessageRoom + kJsonNotesRoom ==
              kJsonLineRoom);
// Strictly less, because a TextOut holds one character fewer than its capacity; the terminator
// needs the last byte.
static_assert(kJsonLineRoom < kTextCapacity);

// Bytes the caller has made room for; a miscount cuts rather than overruns.
static void put_bytes(TextOut* t, const char* s, size_t n) {
  if (t->truncated) return;
  // A piece that does not fit is refused whole, unlike in text_printf, so half an escape or half a
  // character is never stored.
  if (n > kTextCapacity - 1 - t->len) {
    t->truncated = true;
    return;
  }
  std::memcpy(t->buf + t->len, s, n);
  t->len += n;
  t->buf[t->len] = '\0';
}

// Length of the well-formed UTF-8 sequence at p (no overlong forms, no
// surrogates, nothing above U+10FFFF), 0 when there is none. Stops at the
// terminator, which is never a continuation byte.
static size_t utf8_sequence_length(const unsigned char* p) {
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 lie beyond Unicode,
  // so they fall through to 0. The narrowed lo and hi catch the remaining cases: ED A0 80, a
  // surrogate, fails because A0 is above 9F.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The second byte is tested before later ones are read, so a string ending in mid-sequence is
  // not read past its terminator.
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (!is_continuation(p[k])) return 0;
  return n;
}

// Appends s as a JSON string of at most `room` bytes, quotes included;
// returns the bytes used. What does not fit is left out on a whole
// character and sets *cut.
static size_t append_json_string(TextOut* t, const char* s, size_t room, bool* cut) {
  if (room < 2) {
    *cut = true;
    room = 2;  // the string itself still opens and closes
  }
  put_bytes(t, "\"", 1);
  // Both quotes are charged up front, so the closing one fits whatever the loop does. A string of
  // a, quote, b uses 2 + 1 + 2 + 1 = 6 bytes.
  size_t used = 2;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != '\0') {
    char escape[8];
    const char* piece = escape;
    size_t n = 0;
    size_t advance = 1;
    if (*p == '"' || *p == '\\') {
      escape[0] = '\\';
      escape[1] = static_cast<char>(*p);
      n = 2;
    } else if (is_control(*p)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", *p);
      n = 6;
    } else if ((advance = utf8_sequence_length(p)) == 0) {
      piece = "\\ufffd";  // one per stray byte
      n = 6;
      // The failed length check left advance at 0; without this the loop would stay on the same
      // byte.
      advance = 1;
    } else {
      piece = reinterpret_cast<const char*>(p);
      n = advance;
    }
    if (used + n > room) {
      *cut = true;
      // Stops at the first piece that does not fit, even if a shorter one follows, so the output
      // is a true beginning of the text.
      break;
    }
    put_bytes(t, piece, n);
    used += n;
    p += advance;
  }
  put_bytes(t, "\"", 1);
  return used;
}

// Keeps a missing value (null) apart from an empty one ("").
static void append_json_string_or_null(TextOut* t, const char* s, size_t room, bool* cut) {
  if (s == nullptr) {
    text_append(t, "null");
  } else {
    append_json_string(t, s, room, cut);
  }
}

// Zero means unknown for these fields and becomes null. The comma is part of the output, so
// another field has to come before it.
static void append_json_count(TextOut* t, const char* key, uint32_t v) {
  if (v == 0) {
    text_printf(t, ",\"%s\":null", key);
  } else {
    text_printf(t, ",\"%s\":%u", key, v);
  }
}

// Unknown sizes are negative and become null, while 0 is a real size and is printed.
static void append_json_size(TextOut* t, const char* key, double v) {
  if (!std::isfinite(v) || v < 0) {
    text_printf(t, ",\"%s\":null", key);
  } else {
    text_printf(t, ",\"%s\":%.0f", key, v);
  }
}

// Fixed-point seconds while that stays short; JSON has no NaN or infinity.
static void append_json_seconds(TextOut* t, double v) {
  if (!std::isfinite(v) || v < 0) {
    text_append(t, ",\"seconds\":null");
  } else {
    // A huge value in fixed notation could run to hundreds of digits and overrun the room set
    // aside for numbers; the exponent form stays short.
    text_printf(t, v < 1e9 ? ",\"seconds\":%.6f" : ",\"seconds\":%.6e", v);
  }
}

static const char* command_word(Command command) {
  switch (command) {
    case Command::kEncode: return "encode";
    case Command::kDecode: return "decode";
    case Command::kTest: return "test";
    case Command::kInfo: return "info";
  }
  return "encode";
}

// Checksum mismatch has its own word; every other error reads "failed", and the detail is left to
// the message field.
static const char* status_word(int status) {
  if (status == kOk) return "ok";
  return status == kChecksumMismatch ? "checksum mismatch" : "failed";
}

// Adds one complete object or nothing. If even the fixed part does not fit, it marks the TextOut
// as truncated and leaves the existing lines untouched.
void append_json_result(TextOut* t, const JsonResult& r) {
  if (t->truncated) return;
  const size_t room = kTextCapacity - 1 - t->len;
  if (room < kJsonFixedRoom) {
    t->truncated = true;
    return;
  }
  // A share of what is left beyond the fixed part; all of it in a fresh TextOut.
  const size_t spare = room - kJsonFixedRoom;
  const size_t strings = kJsonLineRoom - kJsonFixedRoom;
  // In a partly filled TextOut all shares shrink in proportion, rounded down so their sum stays
  // within spare. Spare 5632 is half of 11264, so the name share falls from 4608 to 2304. The
  // product comes before the division to keep precision.
  auto share = [&](size_t base) { return spare >= strings ? base : base * spare / strings; };
  bool cut = false;
  text_printf(t, "{\"type\":\"file\",\"command\":\"%s\",\"name\":", command_word(r.command));
  append_json_string(t, r.name != nullptr ? r.name : "", share(kJsonNameRoom), &cut);
  text_append(t, ",\"output\":");
  append_json_string_or_null(t, r.output, share(kJsonNameRoom), &cut);
  text_printf(t, ",\"status\":\"%s\",\"message\":", status_word(r.status));
  append_json_string_or_null(t, r.message, share(kJsonMessageRoom), &cut);
  append_json_count(t, "width", r.width);
  append_json_count(t, "height", r.height);
  append_json_count(t, "channels", r.channels);
  append_json_count(t, "bit_depth", r.bit_depth);
  append_json_count(t, "maxval", r.maxval);
  // Level 0 is valid, so unlike the counts above, a negative value marks the unknown level.
  if (r.level < 0) {
    text_append(t, ",\"level\":null");
  } else {
    text_printf(t, ",\"level\":%d", r.level);
  }
  append_json_size(t, "input_bytes", static_cast<double>(r.input_bytes));
  append_json_size(t, "output_bytes", static_cast<double>(r.output_bytes));
  append_json_seconds(t, r.seconds);
  text_append(t, ",\"notes\":[");
  // All notes draw on one budget. After a first note of 30 bytes, 994 of 1024 are left, and the
  // second may use 993 besides its comma.
  size_t notes_left = share(kJsonNotesRoom);
  for (size_t i = 0; i < r.note_count; ++i) {
    const size_t comma = i > 0 ? 1 : 0;
    // A further note needs its comma and two quotes at least. This also keeps the subtraction
    // below from wrapping, since append_json_string is then never given less than 2.
    if (notes_left < comma + 2) {
      cut = true;  // the later notes are left out whole
      break;
    }
    if (comma != 0) text_append(t, ",");
    const char* note = r.notes[i] != nullptr ? r.notes[i] : "";
    notes_left -= comma + append_json_string(t, note, notes_left - comma, &cut);
  }
  // Comes last because cut is known only after every string has been written. It tells the reader
  // that text was shortened, which is separate from the TextOut's own flag.
  text_printf(t, "],\"truncated\":%s}\n", cut ? "true" : "false");
}

// Holds no outside strings, so it needs no shares: everything here belongs to the short fixed
// part.
void append_json_totals(TextOut* t, Command command, const RunTotals& totals) {
  text_printf(t, "{\"type\":\"totals\",\"command\":\"%s\",\"files\":%d,\"done\":%d,\"failed\":%d",
              command_word(command), totals.count, totals.done, totals.count - totals.done);
  append_json_size(t, "raw_bytes", totals.raw);
  append_json_size(t, "compressed_bytes", totals.compressed);
  append_json_seconds(t, totals.seconds);
  text_append(t, "}\n");
}

}  // namespace kivor
