// Console reporting: stream capabilities, the colour and glyph pieces of
// each stream, and every line the program prints. Lines are formatted into
// a fixed TextOut, so tests can compare exact bytes; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/options.h"
#include "platform/result.h"
#include <kivor/kivor.h>

namespace kivor {

// Room for the largest block: two paths of 4095 bytes plus decoration.
inline constexpr size_t kTextCapacity = 12288;

struct TextOut {
  char buf[kTextCapacity];
  size_t len = 0;
  bool truncated = false;  // a piece did not fit; the text is cut there
};

void text_append(TextOut* t, const char* s);
void text_printf(TextOut* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the whole text with one write call where the system allows it.
void text_write(int fd, const TextOut& t);

// The pieces one stream prints with.
struct StreamPieces {
  bool vt = false;       // a terminal that understands escape sequences
  bool fancy = false;    // vt with a UTF-8 locale: the non-ASCII pieces and formats
  const char* reset = "";
  const char* bold = "";
  const char* dim = "";
  const char* red = "";
  const char* green = "";
  const char* cyan = "";
  const char* separator = "|";
  const char* arrow = "->";
  const char* success_mark = "OK";
  const char* failure_mark = "";
  const char* ellipsis = "~";
  const char* rule = "-";
};

// vt and colour per stream; utf8 for the locale; glyphs for check and cross marks.
StreamPieces make_pieces(bool vt, bool colour, bool utf8, bool glyphs);

struct ConsoleCaps {
  StreamPieces out;  // standard output
  StreamPieces err;  // standard error
  int out_columns = -1;  // window width of standard output when vt, else -1
};

// Reads the terminal state and the environment once, before anything prints.
ConsoleCaps detect_console_caps();

// Name column of batch lines and length of the totals rule, from the
// window width of standard output (-1 when unknown).
int batch_name_width(bool vt, int columns);
int rule_length(bool vt, int columns);

inline constexpr size_t kSizeTextCapacity = 48;
// "%.0f B", "%.2f KB", "%.2f MB" or "%.2f GB" in decimal units.
void format_size(double bytes, char out[kSizeTextCapacity]);
const char* channel_name(uint32_t channels);

// A name as the console shows it: bytes 0x00-0x1F and 0x7F become "\xHH"
// (lower-case hex), so a file name cannot send the terminal a sequence.
void append_escaped_name(TextOut* t, const char* name);

inline constexpr size_t kNameCapacity = 1024;
// Base name, escaped as append_escaped_name does, cut to `width` characters
// (UTF-8 lead bytes; an escape counts its four) with the ellipsis, then
// padded with spaces; never cuts inside a character or an escape.
void fit_name(const char* name, int width, const char* ellipsis, char out[kNameCapacity]);

// One done input, as its report shows it.
struct DoneReport {
  Command command = Command::kEncode;
  const char* input = "";
  const char* output = "";
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  int level = 0;
  double raw = 0;         // width * height * channels * bytes per sample
  double compressed = 0;  // size of the .kivor file, -1 when unknown
  double seconds = 0;
};

struct RunTotals {
  int done = 0;
  int count = 0;
  double raw = 0;
  double compressed = 0;
  double seconds = 0;
};

void append_help_text(TextOut* t);
void append_version_text(TextOut* t);
void append_usage_error(TextOut* t, const StreamPieces& err, const char* message);
void append_failure_line(TextOut* t, const StreamPieces& err, const char* path,
                         const char* message);
void append_detailed_block(TextOut* t, const StreamPieces& out, const DoneReport& r);
void append_batch_line(TextOut* t, const StreamPieces& out, const DoneReport& r, int name_width);
// The metadata of a version-4 file as its info block lists it.
struct InfoMeta {
  const kv_meta_item* items = nullptr;  // the first `shown` of `count` items
  const uint32_t* kinds = nullptr;      // their KV_META_* kinds
  uint32_t shown = 0;
  uint32_t count = 0;
  bool damaged = false;   // the section could not be read
  bool mismatch = false;  // read, but it differs from its checksum
};

void append_info_block(TextOut* t, const StreamPieces& out, const char* path,
                       const kv_info& h, double file_size, const InfoMeta& meta = {});

// What one input's output does not keep.
struct MetaNote {
  const char* format = nullptr;  // nullptr: the .kivor file; else "PNG", "BMP" or "PNM"
  uint32_t lost = 0;             // KV_META_* bits
  uint32_t text = 0;             // text chunks among them
  uint32_t other = 0;            // other chunks among them
  uint32_t maxval = 0;           // with KV_META_SCALE
  bool hint = false;             // --meta would keep the keepable ones
};

// The word for one kind of item ("ICC profile", "colour space", ...).
const char* meta_kind_word(uint32_t kind);

// One line on standard error, nothing when nothing is lost:
// "note: NAME: not kept: ICC profile, 3 text chunks (use --meta to keep
// them); animation (only the first frame is kept)".
void append_meta_note(TextOut* t, const char* name, const MetaNote& n);

// The same as separate strings for --json ("not kept: ICC profile", ...),
// and an info block's items ("iCCP: ICC profile, 3144 bytes", ...): how many
// of the `capacity` strings were filled.
inline constexpr size_t kNoteStringCapacity = 160;
size_t meta_note_strings(const MetaNote& n, char (*out)[kNoteStringCapacity], size_t capacity);
size_t info_meta_strings(const InfoMeta& m, char (*out)[kNoteStringCapacity], size_t capacity);
void append_totals(TextOut* t, const StreamPieces& out, Command command, const RunTotals& totals,
                   int rule_chars);

// One input of a --json run, done or failed. Unknown values print as null.
struct JsonResult {
  Command command = Command::kEncode;
  const char* name = "";          // the input as listed
  const char* output = nullptr;   // nullptr: null (test, info, or not named)
  int status = 0;                 // FileStatus: 0 "ok", 1 "failed", 3 "checksum mismatch"
  const char* message = nullptr;  // the failure's words; nullptr: null
  uint32_t width = 0;             // 0: null, likewise height .. maxval
  uint32_t height = 0;
  uint32_t channels = 0;
  uint32_t bit_depth = 0;
  uint32_t maxval = 0;
  int level = -1;                 // negative: null
  int64_t input_bytes = -1;       // file sizes; negative: null
  int64_t output_bytes = -1;
  double seconds = -1;            // negative or not finite: null
  const char* const* notes = nullptr;  // note_count strings, may be none
  size_t note_count = 0;
};

// Room a fresh TextOut gives one result line. With less room left in t the
// strings get proportionally less; below the fixed part nothing is written
// and t->truncated is set.
inline constexpr size_t kJsonLineRoom = 11776;

// One line of JSON, keys always in this order: type ("file"), command, name,
// output, status, message, width, height, channels, bit_depth, maxval, level,
// input_bytes, output_bytes, seconds, notes, truncated. Strings are valid
// UTF-8 JSON: '"', '\\', control bytes and 0x7F escaped as \u00xx, each byte
// that is not part of valid UTF-8 as \ufffd. A string too long for its
// share of the line is cut on a whole character (notes that do not fit are
// left out) and "truncated" is true.
void append_json_result(TextOut* t, const JsonResult& r);

// The closing line: type ("totals"), command, files, done, failed,
// raw_bytes, compressed_bytes (over the done inputs), seconds.
void append_json_totals(TextOut* t, Command command, const RunTotals& totals);

}  // namespace kivor
