// The argument scan: command word, options left to right (short, bundled and
// long forms), then the checks that need the whole line (no input, level for
// decode, the short form, the output name's format).
#include "cli/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "cli/inputs.h"
#include "platform/files.h"

namespace kivor {

static ScanOutcome usage(char message[kMessageCapacity], const char* text) {
  std::snprintf(message, kMessageCapacity, "%s", text);
  return ScanOutcome::kUsageError;
}

static int clamp_threads(long n) {
  if (n < 1) return 1;
  if (n > kMaxThreads) return kMaxThreads;
  return static_cast<int>(n);
}

// "-t" or "-j" VALUE: "auto" or "0" for every processor, else a whole decimal 1..64.
static bool parse_count(const char* value, int processors, int* out) {
  if (std::strcmp(value, "auto") == 0 || std::strcmp(value, "0") == 0) {
    *out = clamp_threads(processors);
    return true;
  }
  if (value[0] == '\0') return false;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno == ERANGE) return false;
  if (n < 1 || n > kMaxThreads) return false;
  *out = static_cast<int>(n);
  return true;
}

// A message cut at its capacity may end inside a UTF-8 character; drop
// that character's bytes so the console never gets half of one.
static void trim_partial_character(char* text) {
  size_t len = std::strlen(text);
  size_t start = len;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  if (lead < 0xC0) return;  // ASCII or stray continuation bytes: nothing is cut
  const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (len - (start - 1) < need) text[start - 1] = '\0';
}

static bool is_single_digit(const char* s) { return s[0] >= '0' && s[0] <= '9' && s[1] == '\0'; }

static const char kThreadsMessage[] = "-t needs a number in 1..64, or auto (all cores)";
static const char kJobsMessage[] = "-j needs a number in 1..64, or auto (all cores)";
static const char kOutputMessage[] = "-o needs a file or folder name";
static const char kLevelsMessage[] = "levels are -0 .. -6";

namespace {

// What one argument did to the scan.
enum class Step { kNext, kHelp, kError };

struct ScanState {
  int argc = 0;
  const char* const* argv = nullptr;
  int i = 0;  // the argument being scanned; options with a value move it on
  int processors = 1;
  RunSettings s;
  bool output_given = false;
  char* message = nullptr;
};

}  // namespace

static Step fail(ScanState* st, const char* text) {
  usage(st->message, text);
  return Step::kError;
}

// A message that quotes an argument, cut at the capacity on a whole character.
static Step fail_quoting(ScanState* st, const char* format, const char* argument) {
  const int n = std::snprintf(st->message, kMessageCapacity, format, argument);
  if (n >= static_cast<int>(kMessageCapacity)) trim_partial_character(st->message);
  return Step::kError;
}

static Step unknown_option(ScanState* st, const char* a) {
  return fail_quoting(st, "unknown option %s", a);
}

// The next argument as an option's value (consumed), or nullptr at the end.
static const char* next_value(ScanState* st) {
  return st->i + 1 < st->argc ? st->argv[++st->i] : nullptr;
}

static Step set_level(ScanState* st, char digit) {
  if (digit < '0' || digit > '6') return fail(st, kLevelsMessage);
  if (st->s.level_given) return fail(st, "more than one level given");
  st->s.level = digit - '0';
  st->s.level_given = true;
  return Step::kNext;
}

static Step set_count(ScanState* st, const char* value, int* field, const char* error) {
  if (!parse_count(value != nullptr ? value : "", st->processors, field))
    return fail(st, error);
  return Step::kNext;
}

static Step set_output(ScanState* st, const char* value) {
  if (value == nullptr) return fail(st, kOutputMessage);
  st->s.output_path = value;  // a later -o replaces an earlier one
  st->output_given = true;
  return Step::kNext;
}

// "--name" exactly.
static bool long_is(const char* a, const char* name) { return std::strcmp(a + 2, name) == 0; }

// "--name" or "--name=VALUE". *value is the attached text, else the next
// argument (consumed), else nullptr; "--name=" with nothing attached names
// nothing either (an empty next argument is still a value, as after -o).
static bool long_with_value(ScanState* st, const char* a, const char* name, const char** value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(a + 2, name, n) != 0) return false;
  if (a[2 + n] == '=') {
    *value = a[3 + n] != '\0' ? a + 3 + n : nullptr;
  } else if (a[2 + n] == '\0') {
    *value = next_value(st);
  } else {
    return false;
  }
  return true;
}

static Step scan_long_option(ScanState* st, const char* a) {
  RunSettings& s = st->s;
  const char* value = nullptr;
  if (long_is(a, "help")) return Step::kHelp;
  if (long_is(a, "recursive")) {
    s.recursive = true;
  } else if (long_is(a, "quiet")) {
    s.quiet = true;
  } else if (long_is(a, "force")) {
    s.overwrite = true;
  } else if (long_is(a, "json")) {
    s.json = true;
  } else if (long_is(a, "no-keep-time")) {
    s.keep_time = false;
  } else if (long_is(a, "meta")) {
    s.keep_meta = true;
  } else if (long_is(a, "png")) {
    s.output_extension = ".png";
    s.png_level = 0;
    if (st->i + 1 < st->argc && is_single_digit(st->argv[st->i + 1]))
      s.png_level = st->argv[++st->i][0] - '0';
  } else if (long_is(a, "bmp")) {
    s.output_extension = ".bmp";
  } else if (long_is(a, "pam")) {
    s.output_extension = ".pam";
  } else if (long_with_value(st, a, "output", &value)) {
    return set_output(st, value);
  } else if (long_with_value(st, a, "threads", &value)) {
    return set_count(st, value, &s.threads, kThreadsMessage);
  } else if (long_with_value(st, a, "jobs", &value)) {
    return set_count(st, value, &s.jobs, kJobsMessage);
  } else if (long_with_value(st, a, "level", &value)) {
    if (value == nullptr || !is_single_digit(value)) return fail(st, kLevelsMessage);
    return set_level(st, value[0]);
  } else {
    return unknown_option(st, a);
  }
  return Step::kNext;
}

// A word of one-letter flags: -q, -rf5. The letters q, f, r and at most one
// level digit; -12 is a number, not two levels. Letters that take a value
// never share a word, so -qt4 is refused instead of guessed at.
static Step scan_flag_word(ScanState* st, const char* a) {
  int digits = 0;
  bool takes_value = false;
  for (const char* p = a + 1; *p != '\0'; ++p) {
    if (*p >= '0' && *p <= '9') {
      ++digits;
    } else if (*p == 'o' || *p == 't' || *p == 'j') {
      takes_value = true;
    } else if (*p != 'q' && *p != 'f' && *p != 'r') {
      return unknown_option(st, a);
    }
  }
  if (digits > 1) return unknown_option(st, a);
  if (takes_value)
    return fail_quoting(st, "-o, -t and -j cannot be combined with other options: %s", a);
  for (const char* p = a + 1; *p != '\0'; ++p) {
    if (*p == 'q') {
      st->s.quiet = true;
    } else if (*p == 'f') {
      st->s.overwrite = true;
    } else if (*p == 'r') {
      st->s.recursive = true;
    } else if (set_level(st, *p) != Step::kNext) {
      return Step::kError;
    }
  }
  return Step::kNext;
}

static Step scan_option(ScanState* st, const char* a) {
  if (a[1] == '-') return scan_long_option(st, a);
  if (a[1] == 't' || a[1] == 'j') {
    // VALUE attached (-t8) or the next argument; missing is empty.
    const char* value = a[2] != '\0' ? a + 2 : next_value(st);
    return a[1] == 't' ? set_count(st, value, &st->s.threads, kThreadsMessage)
                       : set_count(st, value, &st->s.jobs, kJobsMessage);
  }
  if (std::strcmp(a, "-o") == 0) return set_output(st, next_value(st));
  if (std::strcmp(a, "-h") == 0) return Step::kHelp;
  return scan_flag_word(st, a);
}

static bool equals_ascii_nocase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
    if (x != *b) return false;
  }
  return *a == *b;
}

// The output name's extension (from its last "." of the base name) when it
// is one of `table`, else nullptr.
static const char* listed_extension(const char* path, const char* const* table, size_t n) {
  const char* dot = std::strrchr(path + base_name_offset(path), '.');
  if (dot == nullptr) return nullptr;
  for (size_t k = 0; k < n; ++k)
    if (equals_ascii_nocase(dot, table[k])) return table[k];
  return nullptr;
}

// An output name that looks like an image format the program cannot write,
// or whose format contradicts --png, --bmp or --pam, is refused before
// anything runs. An existing folder of such a name is still a folder.
static const char* check_output_name(const RunSettings& s, char message[kMessageCapacity]) {
  static const char* const kForeign[] = {".jpg", ".jpeg", ".tif",  ".tiff", ".gif",
                                         ".webp", ".jxl", ".avif", ".heic"};
  static const char* const kWritable[] = {".ppm", ".pgm", ".pnm", ".pam", ".png", ".bmp"};
  if (s.command != Command::kEncode && s.command != Command::kDecode) return nullptr;
  if (s.output_path == nullptr) return nullptr;
  const char* path = s.output_path;
  const char* format = nullptr;
  const char* written = nullptr;
  if (listed_extension(path, kForeign, std::size(kForeign)) != nullptr) {
    format = "output format not supported: %s";
  } else if (s.command == Command::kDecode && s.output_extension != nullptr) {
    written = listed_extension(path, kWritable, std::size(kWritable));
    if (written != nullptr && std::strcmp(written, s.output_extension) != 0)
      format = "--%s conflicts with the output name %s";
  }
  if (format == nullptr || path_is_folder(path)) return nullptr;
  const int n = written != nullptr
                    ? std::snprintf(message, kMessageCapacity, format, s.output_extension + 1, path)
                    : std::snprintf(message, kMessageCapacity, format, path);
  if (n >= static_cast<int>(kMessageCapacity)) trim_partial_character(message);
  return message;
}

ScanOutcome scan_arguments(int argc, const char* const* argv, int processors, RunSettings* out,
                           const char** files, int* file_count,
                           char message[kMessageCapacity]) {
  message[0] = '\0';
  *file_count = 0;
  ScanState st;
  st.argc = argc;
  st.argv = argv;
  st.processors = processors;
  st.message = message;
  RunSettings& s = st.s;
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0 ||
      std::strcmp(first, "help") == 0)
    return ScanOutcome::kHelpOut;
  if (std::strcmp(first, "--version") == 0 || std::strcmp(first, "-V") == 0)
    return ScanOutcome::kVersion;
  if (std::strcmp(first, "encode") == 0 || std::strcmp(first, "c") == 0) {
    s.command = Command::kEncode;
    s.short_form = first[1] == '\0';
  } else if (std::strcmp(first, "decode") == 0 || std::strcmp(first, "d") == 0) {
    s.command = Command::kDecode;
    s.short_form = first[1] == '\0';
  } else if (std::strcmp(first, "test") == 0 || std::strcmp(first, "t") == 0) {
    s.command = Command::kTest;
  } else if (std::strcmp(first, "info") == 0) {
    s.command = Command::kInfo;
  } else {
    return usage(message, "unknown command (encode, decode, test, info)");
  }
  if (argc < 3) return usage(message, "no input file");

  int count = 0;
  bool only_files = false;
  for (st.i = 2; st.i < argc; ++st.i) {
    const char* a = argv[st.i];
    if (only_files || a[0] != '-' || a[1] == '\0') {
      files[count++] = a;  // "-" alone included
      continue;
    }
    if (std::strcmp(a, "--") == 0) {
      only_files = true;
      continue;
    }
    // Help asked for after the command wins over the checks of the whole
    // line, but not over an error earlier in it.
    const Step step = scan_option(&st, a);
    if (step == Step::kHelp) return ScanOutcome::kHelpOut;
    if (step == Step::kError) return ScanOutcome::kUsageError;
  }

  if (count == 0) return usage(message, "no input file");
  if (s.level_given && s.command != Command::kEncode)
    return usage(message, "a level is for encode only");
  if (s.short_form && !st.output_given && count == 2) {
    s.output_path = files[1];
    s.skip_exists_check = true;
    count = 1;
  }
  if (check_output_name(s, message) != nullptr) return ScanOutcome::kUsageError;
  *out = s;
  *file_count = count;
  return ScanOutcome::kRun;
}

}  // namespace kivor
