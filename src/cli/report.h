// Console reporting: stream capabilities, the colour and glyph pieces of
// each stream, and every line the program prints. Lines are formatted into
// a fixed TextOut, so tests can compare exact bytes; nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/options.h"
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

inline constexpr size_t kNameCapacity = 1024;
// Base name cut to `width` characters (UTF-8 lead bytes) with the ellipsis,
// then padded with spaces; never cuts inside a character.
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
void append_info_block(TextOut* t, const StreamPieces& out, const char* path,
                       const kv_info& h, double file_size);
void append_totals(TextOut* t, const StreamPieces& out, Command command, const RunTotals& totals,
                   int rule_chars);

}  // namespace kivor
