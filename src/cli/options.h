// The command and options of one run: the argument scan into RunSettings,
// with every usage error as a fixed message. Prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivor {

enum class Command { kEncode = 0, kDecode = 1, kTest = 2, kInfo = 3 };

struct RunSettings {
  Command command = Command::kEncode;
  bool short_form = false;       // first argument exactly "c" or "d"
  int level = 2;                 // 0..5
  bool level_given = false;
  int threads = 1;               // 1..64
  bool overwrite = false;        // -f
  bool quiet = false;            // -q
  bool recursive = false;        // -r, --recursive
  const char* output_path = nullptr;       // -o, or the second name of the short form
  bool output_is_folder = false;           // decided after collection
  const char* output_extension = nullptr;  // ".png", ".bmp", ".pam" or none
  int png_level = 0;             // 0..9
  bool skip_exists_check = false;  // short form with two names
};

inline constexpr int kMaxThreads = 64;
inline constexpr size_t kMessageCapacity = 256;  // usage messages: at most 255 characters

enum class ScanOutcome {
  kRun,         // settings and file names are ready
  kHelpOut,     // help text on standard output, exit 0
  kVersion,     // version text, exit 0
  kUsageError,  // message filled, exit 2
};

// Scans argv[1 .. argc-1] (the caller handles argc < 2). The file names are
// stored as pointers into argv, in order, in files[] (room for argc entries);
// the short form's output name is already taken out of them. `processors` is
// what "-t auto" and "-t 0" stand for.
ScanOutcome scan_arguments(int argc, const char* const* argv, int processors, RunSettings* out,
                           const char** files, int* file_count,
                           char message[kMessageCapacity]);

}  // namespace kivor
