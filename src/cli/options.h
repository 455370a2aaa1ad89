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
  int level = 2;                 // 0..6
  bool level_given = false;
  int threads = 1;               // 1..64: -t, --threads
  int jobs = 1;                  // inputs coded at once, 1..64: -j, --jobs
  bool overwrite = false;        // -f, --force
  bool quiet = false;            // -q, --quiet
  bool recursive = false;        // -r, --recursive
  bool json = false;             // --json: JSON lines instead of the console report
  bool keep_time = true;         // outputs take their input's modification time; --no-keep-time
  bool keep_meta = false;        // --meta: an encode keeps the image file's metadata
  const char* output_path = nullptr;       // -o, --output, or the short form's second name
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
// the short form's output name is already taken out of them. "-" stays a
// plain name: the run reads it as standard input or output. `processors` is
// what "auto" and "0" stand for with -t and -j.
ScanOutcome scan_arguments(int argc, const char* const* argv, int processors, RunSettings* out,
                           const char** files, int* file_count,
                           char message[kMessageCapacity]);

}  // namespace kivor
