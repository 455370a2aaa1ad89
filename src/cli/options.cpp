// The argument scan: command word, options left to right, then the checks
// that need the whole line (no input, level for decode, the short form).
#include "cli/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// "-t" VALUE: "auto" or "0" for every processor, else a whole decimal 1..64.
static bool parse_threads(const char* value, int processors, int* out) {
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

ScanOutcome scan_arguments(int argc, const char* const* argv, int processors, RunSettings* out,
                           const char** files, int* file_count,
                           char message[kMessageCapacity]) {
  message[0] = '\0';
  *file_count = 0;
  RunSettings s;
  const char* first = argv[1];
  if (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0)
    return ScanOutcome::kHelpOut;
  if (std::strcmp(first, "--version") == 0) return ScanOutcome::kVersion;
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
  bool output_given = false;
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    if (only_files || a[0] != '-' || a[1] == '\0') {
      files[count++] = a;
      continue;
    }
    if (std::strcmp(a, "--") == 0) {
      only_files = true;
    } else if (std::strcmp(a, "-f") == 0) {
      s.overwrite = true;
    } else if (std::strcmp(a, "-q") == 0) {
      s.quiet = true;
    } else if (std::strcmp(a, "-r") == 0 || std::strcmp(a, "--recursive") == 0) {
      s.recursive = true;
    } else if (std::strcmp(a, "--png") == 0) {
      s.output_extension = ".png";
      s.png_level = 0;
      if (i + 1 < argc && is_single_digit(argv[i + 1])) s.png_level = argv[++i][0] - '0';
    } else if (std::strcmp(a, "--bmp") == 0) {
      s.output_extension = ".bmp";
    } else if (std::strcmp(a, "--pam") == 0) {
      s.output_extension = ".pam";
    } else if (a[1] == 't') {
      const char* value = "";
      if (a[2] != '\0') {
        value = a + 2;
      } else if (i + 1 < argc) {
        value = argv[++i];
      }
      if (!parse_threads(value, processors, &s.threads))
        return usage(message, "-t needs a number in 1..64, or auto (all cores)");
    } else if (std::strcmp(a, "-o") == 0) {
      if (i + 1 >= argc) return usage(message, "-o needs a file or folder name");
      s.output_path = argv[++i];
      output_given = true;
    } else if (a[1] >= '0' && a[1] <= '9' && a[2] == '\0') {
      if (a[1] > '5') return usage(message, "levels are -0 .. -5");
      if (s.level_given) return usage(message, "more than one level given");
      s.level = a[1] - '0';
      s.level_given = true;
    } else {
      const int n = std::snprintf(message, kMessageCapacity, "unknown option %s", a);
      if (n >= static_cast<int>(kMessageCapacity)) trim_partial_character(message);
      return ScanOutcome::kUsageError;
    }
  }

  if (count == 0) return usage(message, "no input file");
  if (s.level_given && s.command != Command::kEncode)
    return usage(message, "a level is for encode only");
  if (s.short_form && !output_given && count == 2) {
    s.output_path = files[1];
    s.skip_exists_check = true;
    count = 1;
  }
  *out = s;
  *file_count = count;
  return ScanOutcome::kRun;
}

}  // namespace kivor
