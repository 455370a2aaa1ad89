// Input collection (files, folders, wildcard patterns) into the InputList,
// and output naming: the output folder decision, output names, creation of
// missing folders and the overwrite rules. Prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cli/options.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/result.h"

namespace kivor {

struct InputEntry {
  uint64_t path_offset = 0;   // into the list's text
  uint64_t path_length = 0;
  uint64_t prefix_length = 0; // leading bytes not repeated below an output folder
};

// Entries in processing order. Storage grows by doubling from 64 entries;
// paths live NUL-terminated in one text buffer. Pointers from path() stay
// valid until the next append.
struct InputList {
  AlignedBuffer entries;
  uint64_t count = 0;
  uint64_t capacity = 0;
  AlignedBuffer text;
  uint64_t text_used = 0;

  const InputEntry& entry(uint64_t i) const { return entries.as<InputEntry>()[i]; }
  const char* path(uint64_t i) const {
    return reinterpret_cast<const char*>(text.data()) + entry(i).path_offset;
  }
  uint64_t prefix(uint64_t i) const { return entry(i).prefix_length; }
};

// kFail only when memory runs out.
[[nodiscard]] int input_list_append(InputList* list, const char* path, size_t length,
                                    uint64_t prefix_length);

// Expands the file names of the command line in order; kFail only when
// memory runs out (the list then holds what was collected so far).
[[nodiscard]] int collect_inputs(const RunSettings& settings, const char* const* names, int count,
                                 InputList* out);

bool is_separator(char c);
// Offset just after the last separator, 0 when there is none.
size_t base_name_offset(const char* path);
// ASCII case-insensitive suffix match against the command's known extensions.
bool has_known_extension(Command command, const char* name);
// Whether name ends with the lower-case suffix, in any ASCII letter case.
bool ends_with_nocase(const char* name, const char* suffix);
// "*" any run, "?" one character, ASCII letters without case; whole name.
bool match_pattern(const char* pattern, const char* name);
// Byte order after ASCII lower-casing; a prefix sorts first. <0, 0, >0.
int compare_names(const char* a, const char* b);

// Decides settings->output_is_folder for an output path and creates a
// folder named with a trailing separator. Returns nullptr or the usage
// error's message.
const char* decide_output_folder(RunSettings* settings, uint64_t input_count);

// Extension of a decoded output: the chosen one, else by channels.
const char* decode_extension(const RunSettings& settings, uint32_t channels);

// Identities of the outputs written so far in this run.
struct WrittenOutputs {
  AlignedBuffer ids;
  uint64_t count = 0;
  uint64_t capacity = 0;
};
// Room for `capacity` identities; kFail when memory runs out.
[[nodiscard]] int init_written_outputs(WrittenOutputs* w, uint64_t capacity);
void remember_written_output(WrittenOutputs* w, const char* output_name);

inline constexpr size_t kPathBufferSize = kMaxPathBytes + 1;

// The output name alone, without touching the file system. Returns nullptr
// or "cannot make the output path".
const char* compose_output_name(const RunSettings& settings, const char* input,
                                uint64_t prefix_length, const char* extension,
                                char out[kPathBufferSize]);

enum class OutputCheck { kOk, kInputPathFailure, kOutputNameFailure };

// Creates the missing folders below an output folder and applies the
// overwrite rules. On failure *message is set; kOutputNameFailure means the
// failure is reported with the output name, kInputPathFailure with the input.
OutputCheck prepare_output(const RunSettings& settings, const char* input, const char* output,
                           const WrittenOutputs& written, const char** message);

}  // namespace kivor
