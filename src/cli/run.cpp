// The run: usage checks, input collection, then each input completely
// (name, read, code, write, report) before the next. Only the totals and the
// identities of written outputs carry over from one input to the next.
#include "cli/run.h"

#include <kivor/kivor.h>

#include <cstring>

#include "cli/inputs.h"
#include "cli/options.h"
#include "cli/report.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace kivor {

namespace {

inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;
inline constexpr int kExitUsage = 2;

struct Run {
  RunSettings settings;
  ConsoleCaps caps;
  WrittenOutputs written;
  bool detailed = false;
  int name_width = 14;
};

// What one input ended with: FileStatus 0, 1 or 3, and the failure's words.
struct InputResult {
  int status = kOk;
  const char* path = nullptr;  // the failure line's name
  const char* message = nullptr;
};

}  // namespace

static void print(int fd, void (*fill)(TextOut*)) {
  TextOut t;
  fill(&t);
  text_write(fd, t);
}

static int usage_error(const ConsoleCaps& caps, const char* message) {
  TextOut t;
  append_usage_error(&t, caps.err, message);
  text_write(kStderr, t);
  return kExitUsage;
}

static int out_of_memory() {
  static const char kText[] = "error: out of memory\n";
  TextOut t;
  text_append(&t, kText);
  text_write(kStderr, t);
  return kFail;
}

static InputResult fail(const char* path, const char* message, int status = kFail) {
  InputResult r;
  r.status = status;
  r.path = path;
  r.message = message;
  return r;
}

static double raw_size(double width, double height, double channels, uint32_t bit_depth) {
  return width * height * channels * (bit_depth >= 9 ? 2 : 1);
}

// The front end's look at a container: open, 32 bytes, magic, version.
// KV_ERROR_CORRUPT still gives the fields as read.
static kv_status read_header(const char* path, kv_info* h, int64_t* file_size) {
  uint64_t size = UINT64_MAX;
  const kv_status r = kv_read_file_info(path, h, &size);
  *file_size = size == UINT64_MAX ? -1 : static_cast<int64_t>(size);
  return r == KV_ERROR_CORRUPT ? KV_OK : r;
}

static const char* header_message(kv_status r) {
  switch (r) {
    case KV_ERROR_NOT_KIVOR: return "not a KIVOR 1.x file (.kivor)";
    case KV_ERROR_UNSUPPORTED_VERSION: return "unsupported format version";
    default: return "cannot open the file";
  }
}

// The library's options for this run. The program decodes whatever a file
// asks for, as far as memory allows: no limits.
static kv_options options_of(const RunSettings& s) {
  kv_options o;
  kv_default_options(&o);
  o.level = s.level;
  o.threads = s.threads;
  o.png_level = s.png_level;
  o.max_pixels = UINT64_MAX;
  o.max_memory = UINT64_MAX;
  return o;
}

// Names the output and applies the folder and overwrite rules.
static InputResult name_output(const Run& run, const char* input, uint64_t prefix,
                               const char* extension, char output[kPathBufferSize]) {
  const char* message = compose_output_name(run.settings, input, prefix, extension, output);
  if (message != nullptr) return fail(input, message);
  const OutputCheck check = prepare_output(run.settings, input, output, run.written, &message);
  if (check == OutputCheck::kInputPathFailure) return fail(input, message);
  if (check == OutputCheck::kOutputNameFailure) return fail(output, message);
  return InputResult{};
}

static InputResult encode_one(const Run& run, const char* input, uint64_t prefix,
                              char output[kPathBufferSize], DoneReport* report) {
  const RunSettings& s = run.settings;
  InputResult r = name_output(run, input, prefix, ".kivor", output);
  if (r.status != kOk) return r;
  const uint64_t start = clock_now_ns();
  const kv_options options = options_of(s);
  kv_info image;
  const kv_status coded = kv_encode_file(input, output, &options, &image);
  if (coded == KV_ERROR_UNREADABLE_IMAGE)
    return fail(input, "cannot read (PNM P5 / P6 / P7, PNG or BMP)");
  if (coded != KV_OK) return fail(input, "encoding failed (or cannot write the output)");
  report->width = image.width;
  report->height = image.height;
  report->channels = image.channels;
  report->bit_depth = image.bit_depth;
  report->compressed = static_cast<double>(file_size_or_minus1(output));
  report->seconds = seconds_between(start, clock_now_ns());
  report->level = s.level;
  return r;
}

static InputResult decode_one(const Run& run, const char* input, uint64_t prefix,
                              char output[kPathBufferSize], DoneReport* report) {
  const RunSettings& s = run.settings;
  const bool test = s.command == Command::kTest;
  kv_info h;
  int64_t file_size = -1;
  const kv_status hr = read_header(input, &h, &file_size);
  if (hr != KV_OK) return fail(input, header_message(hr));
  if (test) {
    std::memcpy(output, kNullDevice, std::strlen(kNullDevice) + 1);
  } else {
    InputResult r = name_output(run, input, prefix, decode_extension(s, h.channels), output);
    if (r.status != kOk) return r;
  }
  const uint64_t start = clock_now_ns();
  const kv_options options = options_of(s);
  // "test" verifies without writing anything.
  const kv_status result = kv_decode_file(input, test ? nullptr : output, &options, nullptr);
  if (result == KV_ERROR_CHECKSUM_MISMATCH) {
    return fail(input,
                test ? "checksum mismatch (damaged)"
                     : "checksum mismatch: the image is written but differs from the original",
                kChecksumMismatch);
  }
  if (result != KV_OK)
    return fail(input, test ? "cannot decode (corrupt)" : "cannot decode (corrupt) or write the output");
  report->compressed = static_cast<double>(file_size_or_minus1(input));
  report->seconds = seconds_between(start, clock_now_ns());
  report->width = h.width;
  report->height = h.height;
  report->channels = h.channels;
  report->bit_depth = h.bit_depth;
  report->level = h.level;
  return InputResult{};
}

static InputResult info_one(const Run& run, const char* input) {
  kv_info h;
  int64_t file_size = -1;
  const kv_status hr = read_header(input, &h, &file_size);
  if (hr != KV_OK) return fail(input, header_message(hr));
  TextOut t;
  append_info_block(&t, run.caps.out, input, h, static_cast<double>(file_size));
  text_write(kStdout, t);
  return InputResult{};
}

int run_program(int argc, const char* const* argv) {
  Run run;
  run.caps = detect_console_caps();
  if (argc < 2) {
    print(kStderr, append_help_text);
    return kExitUsage;
  }

  AlignedBuffer names_buf;
  if (!names_buf.allocate(static_cast<uint64_t>(argc) * sizeof(const char*), 8))
    return out_of_memory();
  const char** names = names_buf.as<const char*>();
  int name_count = 0;
  char message[kMessageCapacity];
  RunSettings& s = run.settings;
  switch (scan_arguments(argc, argv, processor_count(), &s, names, &name_count, message)) {
    case ScanOutcome::kHelpOut: print(kStdout, append_help_text); return kOk;
    case ScanOutcome::kVersion: print(kStdout, append_version_text); return kOk;
    case ScanOutcome::kUsageError: return usage_error(run.caps, message);
    case ScanOutcome::kRun: break;
  }

  InputList list;
  if (collect_inputs(s, names, name_count, &list) != kOk) return out_of_memory();
  if (list.count == 0) return usage_error(run.caps, "no input files found");
  const bool names_outputs = s.command == Command::kEncode || s.command == Command::kDecode;
  if (names_outputs && s.output_path != nullptr) {
    const char* folder_error = decide_output_folder(&s, list.count);
    if (folder_error != nullptr) return usage_error(run.caps, folder_error);
  }
  if (init_written_outputs(&run.written, list.count) != kOk) return out_of_memory();

  run.detailed = list.count < 2 || s.command == Command::kInfo;
  run.name_width = batch_name_width(run.caps.out.vt, run.caps.out_columns);

  RunTotals totals;
  totals.count = list.count > INT32_MAX ? INT32_MAX : static_cast<int>(list.count);
  int exit_code = kOk;
  const uint64_t run_start = clock_now_ns();
  for (uint64_t i = 0; i < list.count; ++i) {
    const char* input = list.path(i);
    char output[kPathBufferSize];
    output[0] = '\0';
    DoneReport report;
    report.command = s.command;
    report.input = input;
    report.output = output;
    InputResult r;
    switch (s.command) {
      case Command::kEncode: r = encode_one(run, input, list.prefix(i), output, &report); break;
      case Command::kDecode:
      case Command::kTest: r = decode_one(run, input, list.prefix(i), output, &report); break;
      case Command::kInfo: r = info_one(run, input); break;
    }
    if (r.status != kOk) {
      // A mismatched decode still wrote its whole image, which the user is
      // told to look at: a later input must not replace it.
      if (r.status == kChecksumMismatch && s.command == Command::kDecode)
        remember_written_output(&run.written, output);
      TextOut t;
      append_failure_line(&t, run.caps.err, r.path, r.message);
      text_write(kStderr, t);
      if (exit_code == kOk) exit_code = r.status;
      continue;
    }
    ++totals.done;
    if (s.command == Command::kInfo) continue;
    if (s.command != Command::kTest) remember_written_output(&run.written, output);
    report.raw = raw_size(report.width, report.height, report.channels, report.bit_depth);
    totals.raw += report.raw;
    totals.compressed += report.compressed;
    if (!s.quiet) {
      TextOut t;
      if (run.detailed) {
        append_detailed_block(&t, run.caps.out, report);
      } else {
        append_batch_line(&t, run.caps.out, report, run.name_width);
      }
      text_write(kStdout, t);
    }
  }
  totals.seconds = seconds_between(run_start, clock_now_ns());
  if (!run.detailed && !s.quiet) {
    TextOut t;
    append_totals(&t, run.caps.out, s.command, totals,
                  rule_length(run.caps.out.vt, run.caps.out_columns));
    text_write(kStdout, t);
  }
  return exit_code;
}

}  // namespace kivor
