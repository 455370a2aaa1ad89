// The run: usage checks, input collection, then each input completely
// (name, read, code, write, report). With -j several inputs are coded at
// once, but they are named, checked and reported strictly in input order.
#include "cli/run.h"

#include <kivor/kivor.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "cli/inputs.h"
#include "cli/options.h"
#include "cli/report.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/output_files.h"
#include "platform/threads.h"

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
  // Reports go to standard error whenever standard output carries image data.
  int report_fd = kStdout;
  StreamPieces report_pieces;
  int report_columns = -1;
};

inline constexpr size_t kResultMessageCapacity = 384;
// Metadata items an info block lists; more are counted.
inline constexpr uint32_t kInfoItems = 32;

// What one input ended with: FileStatus 0, 1 or 3, and the failure's words.
struct InputResult {
  int status = kOk;
  const char* path = nullptr;  // the failure line's name
  char message[kResultMessageCapacity] = {};
};

// One input and everything its report needs.
struct Job {
  const char* input = nullptr;
  uint64_t prefix = 0;
  char output[kPathBufferSize] = {};
  InputResult result;
  DoneReport report;
  kv_info info{};      // info: the header
  bool named = false;  // output composed (the overwrite rules may wait)
  MetaNote note;       // encode, decode: what the output does not keep
  // info: the metadata items of a version-4 file, and how reading them went
  kv_meta_item meta[kInfoItems] = {};
  uint32_t meta_kinds[kInfoItems] = {};
  uint32_t meta_count = 0;
  kv_status meta_status = KV_OK;
};

bool is_standard_stream(const char* path) { return path[0] == '-' && path[1] == '\0'; }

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

// A failure line's words; an operating-system error adds its cause.
static InputResult fail(const char* path, const char* message, int status = kFail,
                        int os_error = 0) {
  InputResult r;
  r.status = status;
  r.path = path;
  if (os_error != 0)
    std::snprintf(r.message, sizeof r.message, "%s (%s)", message, os_error_text(os_error));
  else
    std::snprintf(r.message, sizeof r.message, "%s", message);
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

static InputResult header_failure(const char* input, kv_status r) {
  switch (r) {
    case KV_ERROR_NOT_KIVOR: return fail(input, "not a KIVOR 1.x file (.kivor)");
    case KV_ERROR_UNSUPPORTED_VERSION: return fail(input, "unsupported format version");
    default: return fail(input, "cannot open the file", kFail, kv_last_os_error(nullptr));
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
  o.file_flags = KV_KEEP_MODE | KV_MAP_FILES | (s.keep_time ? KV_KEEP_TIME : 0u);
  // A decode writes back whatever metadata the file kept; an encode keeps
  // the image's only when asked.
  if (s.command == Command::kDecode || (s.command == Command::kEncode && s.keep_meta))
    o.file_flags |= KV_KEEP_META;
  return o;
}

// Whether the file at path is a KIVOR file (by its magic); false when it
// cannot be read.
static bool is_kivor_file(const char* path) {
  kv_info info;
  const kv_status r = kv_read_file_info(path, &info, nullptr);
  return r == KV_OK || r == KV_ERROR_CORRUPT || r == KV_ERROR_UNSUPPORTED_VERSION;
}

// The overwrite rules for a named output. The short forms replace without
// -f only a file of the kind they write.
static InputResult check_output(const Run& run, const char* input, const char* output) {
  const RunSettings& s = run.settings;
  const char* message = nullptr;
  const OutputCheck check = prepare_output(s, input, output, run.written, &message);
  if (check == OutputCheck::kInputPathFailure) return fail(input, message);
  if (check == OutputCheck::kOutputNameFailure) return fail(output, message);
  if (s.short_form && !s.overwrite && path_exists(output) && !path_is_folder(output)) {
    const bool kivor = is_kivor_file(output);
    if (s.command == Command::kEncode && !kivor)
      return fail(output, "output exists and is not a KIVOR file; use -f to replace it");
    if (s.command == Command::kDecode && kivor)
      return fail(output, "output exists and is a KIVOR file; use -f to replace it");
  }
  return InputResult{};
}

// The report's image facts and sizes, from the header the library saw.
static void fill_report(DoneReport* report, const kv_info& h, uint64_t start) {
  report->width = h.width;
  report->height = h.height;
  report->channels = h.channels;
  report->bit_depth = h.bit_depth;
  report->level = static_cast<int>(h.level);
  report->compressed = static_cast<double>(h.file_size);
  report->seconds = seconds_between(start, clock_now_ns());
}

static InputResult encode_one(const Run& run, Job* job) {
  const RunSettings& s = run.settings;
  const char* input = job->input;
  DoneReport* report = &job->report;
  const uint64_t start = clock_now_ns();
  const kv_options options = options_of(s);
  kv_info image;
  const kv_status coded = kv_encode_file(input, job->output, &options, &image);
  if (coded != KV_OK) {
    int on_output = 0;
    const int os_error = kv_last_os_error(&on_output);
    switch (coded) {
      case KV_ERROR_DAMAGED_IMAGE: return fail(input, "cannot read: damaged PNG (checksum)");
      case KV_ERROR_UNREADABLE_IMAGE:
        return fail(input, "cannot read (PNM P5 / P6 / P7, PNG or BMP)", kFail, os_error);
      case KV_ERROR_IO:
        if (on_output) return fail(input, "cannot write the output", kFail, os_error);
        return fail(input, "cannot read (PNM P5 / P6 / P7, PNG or BMP)", kFail, os_error);
      case KV_ERROR_OUT_OF_MEMORY: return fail(input, "out of memory");
      case KV_ERROR_LIMIT_EXCEEDED:
        return fail(input, "cannot keep the metadata: more than 64 MiB");
      default: return fail(input, "encoding failed (or cannot write the output)");
    }
  }
  job->note.lost = image.meta_lost;
  job->note.text = image.meta_lost_text;
  job->note.other = image.meta_lost_other;
  job->note.hint = !s.keep_meta;
  fill_report(report, image, start);
  report->level = s.level;  // -6 writes -5's header; the report names the level asked for
  return InputResult{};
}

// The image format of a decode: by the output's name, or for standard
// output by --png, --bmp or --pam (PNM by channel count otherwise).
static int decode_format(const RunSettings& s, const char* output) {
  if (!is_standard_stream(output) || s.output_extension == nullptr) return KV_IMAGE_BY_NAME;
  if (std::strcmp(s.output_extension, ".png") == 0) return KV_IMAGE_PNG;
  if (std::strcmp(s.output_extension, ".bmp") == 0) return KV_IMAGE_BMP;
  return KV_IMAGE_PNM;
}

// The image format a decode writes, for its note.
static const char* decode_format_name(int image_format, const char* output) {
  switch (image_format) {
    case KV_IMAGE_PNG: return "PNG";
    case KV_IMAGE_BMP: return "BMP";
    case KV_IMAGE_PNM: return "PNM";
    default: break;
  }
  if (ends_with_nocase(output, ".png")) return "PNG";
  if (ends_with_nocase(output, ".bmp")) return "BMP";
  return "PNM";
}

static InputResult decode_one(const Run& run, Job* job) {
  const RunSettings& s = run.settings;
  const char* input = job->input;
  DoneReport* report = &job->report;
  const bool test = s.command == Command::kTest;
  const uint64_t start = clock_now_ns();
  kv_options options = options_of(s);
  options.image_format = decode_format(s, job->output);
  kv_info h;
  std::memset(&h, 0, sizeof h);
  // "test" verifies without writing anything.
  const kv_status result = kv_decode_file(input, test ? nullptr : job->output, &options, &h);
  if (result == KV_ERROR_CHECKSUM_MISMATCH) {
    return fail(input,
                test ? "checksum mismatch (damaged)"
                     : "checksum mismatch: the image is written but differs from the original",
                kChecksumMismatch);
  }
  if (result != KV_OK) {
    int on_output = 0;
    const int os_error = kv_last_os_error(&on_output);
    switch (result) {
      case KV_ERROR_NOT_KIVOR:
      case KV_ERROR_UNSUPPORTED_VERSION: return header_failure(input, result);
      case KV_ERROR_IO:
        if (on_output) return fail(input, "cannot write the output", kFail, os_error);
        return fail(input, "cannot read the file", kFail, os_error);
      case KV_ERROR_OUT_OF_MEMORY: return fail(input, "out of memory");
      case KV_ERROR_CORRUPT_METADATA: return fail(input, "cannot decode (damaged metadata)");
      default:
        return fail(input, test ? "cannot decode (corrupt)"
                                : "cannot decode (corrupt) or write the output");
    }
  }
  if (!test) {
    job->note.format = decode_format_name(options.image_format, job->output);
    job->note.lost = h.meta_lost;
    job->note.text = h.meta_lost_text;
    job->note.other = h.meta_lost_other;
    job->note.maxval = h.maxval;
  }
  fill_report(report, h, start);
  return InputResult{};
}

static InputResult info_one(const Run& run, Job* job) {
  // The header as read, and for version 4 the items, in one pass: the
  // input may be a stream.
  job->meta_status = kv_read_file_metadata(job->input, &job->info, job->meta, job->meta_kinds,
                                           kInfoItems, &job->meta_count);
  switch (job->meta_status) {
    case KV_ERROR_NOT_KIVOR:
    case KV_ERROR_UNSUPPORTED_VERSION:
    case KV_ERROR_INVALID_ARGUMENT: return header_failure(job->input, job->meta_status);
    case KV_ERROR_IO:
      // A read that fails after the header only leaves the items unknown.
      if (job->info.format_version == 0) return header_failure(job->input, job->meta_status);
      break;
    default: break;
  }
  fill_report(&job->report, job->info, clock_now_ns());
  job->report.compressed =
      job->info.file_size > 0 ? static_cast<double>(job->info.file_size) : -1.0;
  return InputResult{};
}

// What an info block shows of the items read by info_one.
static InfoMeta info_meta_of(const Job& job) {
  InfoMeta m;
  if (job.info.format_version != KV_FORMAT_VERSION_META) return m;
  const kv_status r = job.meta_status;
  m.damaged = r != KV_OK && r != KV_ERROR_OUTPUT_TOO_SMALL && r != KV_ERROR_CHECKSUM_MISMATCH;
  m.mismatch = r == KV_ERROR_CHECKSUM_MISMATCH;
  m.items = job.meta;
  m.kinds = job.meta_kinds;
  m.count = m.damaged ? 0 : job.meta_count;
  m.shown = m.count < kInfoItems ? m.count : kInfoItems;
  return m;
}

// Codes one named input.
static void run_job(const Run& run, Job* job) {
  switch (run.settings.command) {
    case Command::kEncode: job->result = encode_one(run, job); break;
    case Command::kDecode:
    case Command::kTest: job->result = decode_one(run, job); break;
    case Command::kInfo: job->result = info_one(run, job); break;
  }
}

// Before coding, in input order: the header check and the output's name,
// without touching the file system.
static void compose_job(const Run& run, Job* job) {
  const RunSettings& s = run.settings;
  job->report.command = s.command;
  job->report.input = job->input;
  job->report.output = job->output;
  job->output[0] = '\0';
  if (s.command == Command::kInfo) return;
  const char* extension = ".kivor";
  if (s.command != Command::kEncode) {
    kv_info h;
    std::memset(&h, 0, sizeof h);
    if (!is_standard_stream(job->input)) {
      // The extension of a decoded output follows the channel count.
      int64_t file_size = -1;
      const kv_status hr = read_header(job->input, &h, &file_size);
      if (hr != KV_OK) {
        job->result = header_failure(job->input, hr);
        return;
      }
    }
    if (s.command == Command::kTest) {
      std::memcpy(job->output, kNullDevice, std::strlen(kNullDevice) + 1);
      return;
    }
    extension = decode_extension(s, h.channels);
  }
  const char* message = compose_output_name(s, job->input, job->prefix, extension, job->output);
  if (message != nullptr) job->result = fail(job->input, message);
}

// Then the folder and overwrite rules, which look at the file system.
static void check_job(const Run& run, Job* job) {
  const RunSettings& s = run.settings;
  if (job->result.status != kOk) return;
  if (s.command != Command::kEncode && s.command != Command::kDecode) return;
  if (is_standard_stream(job->output)) return;
  job->result = check_output(run, job->input, job->output);
}

// Prints one finished input's lines and adds it to the totals, in input order.
static void report_job(Run& run, Job* job, RunTotals* totals, int* exit_code) {
  const RunSettings& s = run.settings;
  const InputResult& r = job->result;
  DoneReport& report = job->report;
  if (r.status == kOk && s.command != Command::kInfo)
    report.raw = raw_size(report.width, report.height, report.channels, report.bit_depth);
  // Notes of what an output does not keep, also as JSON notes.
  char note_text[kInfoItems + 4][kNoteStringCapacity];
  const char* notes[kInfoItems + 4];
  size_t note_count = 0;
  if (r.status == kOk) {
    note_count = s.command == Command::kInfo
                     ? info_meta_strings(info_meta_of(*job), note_text, kInfoItems + 4)
                     : meta_note_strings(job->note, note_text, kInfoItems + 4);
    for (size_t i = 0; i < note_count; ++i) notes[i] = note_text[i];
  }
  if (r.status == kOk && s.command != Command::kInfo && !s.quiet && job->note.lost != 0) {
    TextOut t;
    append_meta_note(&t, job->input, job->note);
    text_write(kStderr, t);
  }
  if (s.json) {
    JsonResult j;
    j.notes = notes;
    j.note_count = note_count;
    j.command = s.command;
    j.name = job->input;
    j.output = s.command == Command::kEncode || s.command == Command::kDecode ? job->output : nullptr;
    if (j.output != nullptr && j.output[0] == '\0') j.output = nullptr;
    j.status = r.status;
    j.message = r.status != kOk ? r.message : nullptr;
    if (r.status == kOk) {
      const bool info = s.command == Command::kInfo;
      j.width = report.width;
      j.height = report.height;
      j.channels = report.channels;
      j.bit_depth = report.bit_depth;
      j.maxval = info ? job->info.maxval : 0;
      j.level = report.level;
      j.seconds = info ? -1 : report.seconds;
      const int64_t coded = static_cast<int64_t>(report.compressed);
      const int64_t raw = static_cast<int64_t>(report.raw);
      j.input_bytes = s.command == Command::kEncode ? raw : coded;
      j.output_bytes = s.command == Command::kEncode ? coded : s.command == Command::kDecode ? raw : -1;
    }
    TextOut t;
    append_json_result(&t, j);
    text_write(kStdout, t);
  }
  if (r.status != kOk) {
    // A mismatched decode still wrote its whole image, which the user is
    // told to look at: a later input must not replace it.
    if (r.status == kChecksumMismatch && s.command == Command::kDecode)
      remember_written_output(&run.written, job->output);
    TextOut t;
    append_failure_line(&t, run.caps.err, r.path, r.message);
    text_write(kStderr, t);
    if (*exit_code == kOk) *exit_code = r.status;
    return;
  }
  ++totals->done;
  if (s.command == Command::kInfo) {
    if (!s.json) {
      TextOut t;
      append_info_block(&t, run.caps.out, job->input, job->info, report.compressed,
                        info_meta_of(*job));
      text_write(kStdout, t);
    }
    return;
  }
  if (s.command != Command::kTest && !is_standard_stream(job->output))
    remember_written_output(&run.written, job->output);
  totals->raw += report.raw;
  totals->compressed += report.compressed;
  if (!s.quiet && !s.json) {
    TextOut t;
    if (run.detailed) {
      append_detailed_block(&t, run.report_pieces, report);
    } else {
      append_batch_line(&t, run.report_pieces, report, run.name_width);
    }
    text_write(run.report_fd, t);
  }
}

// One input from start to report, on this thread.
static void process_input(Run& run, const InputList& list, uint64_t i, Job* job, RunTotals* totals,
                          int* exit_code) {
  *job = Job();
  job->input = list.path(i);
  job->prefix = list.prefix(i);
  compose_job(run, job);
  check_job(run, job);
  if (job->result.status == kOk) run_job(run, job);
  report_job(run, job, totals, exit_code);
}

namespace {

// Inputs coded by several workers at once: a window of slots, filled and
// emptied by the run in input order.
enum class SlotState { kFree, kQueued, kRunning, kDone };

// Slots per worker. Reports go in input order, so one slow input (a large
// image, a worker the system preempts) holds back every slot behind it; with
// two per worker the others ran dry within a few small files.
inline constexpr uint32_t kSlotsPerWorker = 8;

struct Batch {
  const Run* run = nullptr;
  Job* jobs = nullptr;
  SlotState* state = nullptr;
  uint64_t* order = nullptr;  // the input index a slot holds
  uint32_t slots = 0;
  Mutex mutex;
  CondVar queued;  // the workers': an input queued, or closing
  CondVar done;    // the run's: an input finished
  bool closing = false;
};

void* batch_worker(void* p) {
  Batch* b = static_cast<Batch*>(p);
  b->mutex.lock();
  for (;;) {
    // The earliest queued input first: the reports wait for it.
    uint32_t k = b->slots;
    for (uint32_t i = 0; i < b->slots; ++i)
      if (b->state[i] == SlotState::kQueued && (k == b->slots || b->order[i] < b->order[k])) k = i;
    if (k == b->slots) {
      if (b->closing) break;
      b->queued.wait(b->mutex);
      continue;
    }
    b->state[k] = SlotState::kRunning;
    b->mutex.unlock();
    run_job(*b->run, &b->jobs[k]);
    b->mutex.lock();
    b->state[k] = SlotState::kDone;
    b->done.wake_all();
  }
  b->mutex.unlock();
  return nullptr;
}

}  // namespace

// The file name of a path, after its last separator.
static const char* base_name(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

// True when an input still in the window may write the same output: its
// file must exist before the overwrite rules can judge this one. File names
// are compared, since "./x" and "x" name one file and the files do not exist yet.
static bool output_in_flight(const Batch& b, const Job& job, uint64_t next_print,
                             uint64_t next_start) {
  const char* base = base_name(job.output);
  for (uint64_t i = next_print; i < next_start; ++i) {
    const Job& other = b.jobs[i % b.slots];
    if (other.output[0] != '\0' && std::strcmp(base_name(other.output), base) == 0) return true;
  }
  return false;
}

// -j N: N workers; naming, checks and reports stay in input order.
static int run_batch(Run& run, const InputList& list, RunTotals* totals) {
  int exit_code = kOk;
  const uint32_t workers = static_cast<uint32_t>(run.settings.jobs);
  Batch b;
  b.run = &run;
  b.slots = kSlotsPerWorker * workers;
  AlignedBuffer job_buf, state_buf, order_buf;
  if (!job_buf.allocate(sizeof(Job) * b.slots, 64) ||
      !state_buf.allocate(sizeof(SlotState) * b.slots, 8) ||
      !order_buf.allocate(sizeof(uint64_t) * b.slots, 8))
    return out_of_memory();
  b.jobs = job_buf.as<Job>();
  b.state = state_buf.as<SlotState>();
  b.order = order_buf.as<uint64_t>();
  for (uint32_t i = 0; i < b.slots; ++i) {
    new (&b.jobs[i]) Job();
    b.state[i] = SlotState::kFree;
  }
  ThreadHandle handles[kMaxThreads];
  uint32_t started = 0;
  for (; started < workers; ++started)
    if (start_thread(&handles[started], batch_worker, &b) != kOk) break;
  if (started == 0) {
    // No worker could start: the inputs go one by one here.
    for (uint64_t i = 0; i < list.count; ++i) process_input(run, list, i, &b.jobs[0], totals, &exit_code);
    return exit_code;
  }
  uint64_t next_start = 0, next_print = 0;
  b.mutex.lock();
  while (next_print < list.count) {
    Job& head = b.jobs[next_print % b.slots];
    if (next_print < next_start && b.state[next_print % b.slots] == SlotState::kDone) {
      b.mutex.unlock();
      report_job(run, &head, totals, &exit_code);
      head.named = false;  // the slot takes the next input afresh
      b.mutex.lock();
      b.state[next_print % b.slots] = SlotState::kFree;
      ++next_print;
      continue;
    }
    if (next_start < list.count && b.state[next_start % b.slots] == SlotState::kFree) {
      Job& job = b.jobs[next_start % b.slots];
      b.mutex.unlock();
      if (!job.named) {
        job = Job();
        job.input = list.path(next_start);
        job.prefix = list.prefix(next_start);
        compose_job(run, &job);
        job.named = true;
      }
      b.mutex.lock();
      // An output still being written by an earlier input must be complete
      // before the overwrite rules look at this one. (Its input may have
      // finished while the lock was free: then print it first, no waiting.)
      const bool writes = run.settings.command == Command::kEncode ||
                          run.settings.command == Command::kDecode;
      if (writes && job.result.status == kOk && output_in_flight(b, job, next_print, next_start)) {
        if (b.state[next_print % b.slots] != SlotState::kDone) b.done.wait(b.mutex);
        continue;
      }
      b.mutex.unlock();
      check_job(run, &job);
      b.mutex.lock();
      b.order[next_start % b.slots] = next_start;
      if (job.result.status == kOk) {
        b.state[next_start % b.slots] = SlotState::kQueued;
        b.queued.wake_all();
      } else {
        b.state[next_start % b.slots] = SlotState::kDone;
      }
      ++next_start;
      continue;
    }
    b.done.wait(b.mutex);
  }
  b.closing = true;
  b.queued.wake_all();
  b.mutex.unlock();
  for (uint32_t i = 0; i < started; ++i) join_thread(&handles[i]);
  for (uint32_t i = 0; i < b.slots; ++i) b.jobs[i].~Job();
  return exit_code;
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
  run.report_pieces = run.caps.out;
  run.report_columns = run.caps.out_columns;
  const bool data_out = names_outputs && s.output_path != nullptr && is_standard_stream(s.output_path);
  if (data_out) {
    if (stream_is_terminal(kStdout))
      return usage_error(run.caps, "refusing to write image data to a terminal");
    if (s.json) return usage_error(run.caps, "--json and image data cannot share standard output");
    // The data keeps standard output to itself.
    run.report_fd = kStderr;
    run.report_pieces = run.caps.err;
    run.report_columns = -1;
  }
  for (uint64_t i = 0; i < list.count; ++i) {
    if (names_outputs && is_standard_stream(list.path(i)) &&
        (s.output_path == nullptr || s.output_is_folder))
      return usage_error(run.caps, "standard input (-) needs -o FILE or -o -");
  }
  run.name_width = batch_name_width(run.report_pieces.vt, run.report_columns);

  RunTotals totals;
  totals.count = list.count > INT32_MAX ? INT32_MAX : static_cast<int>(list.count);
  int exit_code = kOk;
  const uint64_t run_start = clock_now_ns();
  if (s.jobs > 1 && list.count > 1) {
    exit_code = run_batch(run, list, &totals);
  } else {
    Job job;
    for (uint64_t i = 0; i < list.count; ++i) process_input(run, list, i, &job, &totals, &exit_code);
  }
  totals.seconds = seconds_between(run_start, clock_now_ns());
  if (s.json) {
    TextOut t;
    append_json_totals(&t, s.command, totals);
    text_write(kStdout, t);
  } else if (!run.detailed && !s.quiet) {
    TextOut t;
    append_totals(&t, run.report_pieces, s.command, totals,
                  rule_length(run.report_pieces.vt, run.report_columns));
    text_write(run.report_fd, t);
  }
  return exit_code;
}

}  // namespace kivor
