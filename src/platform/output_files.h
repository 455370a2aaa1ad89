// Outputs that are never partial: written under a temporary name in their
// folder, renamed over the final name only when complete, flushed and
// closed, and removed on failure or on SIGINT, SIGTERM and SIGHUP.
#pragma once

#include <cstdint>

#include "platform/files.h"
#include "platform/result.h"

namespace kivor {

struct OutputFile {
  File file;
  char final_path[kMaxPathBytes + 1] = {};
  char temp_path[kMaxPathBytes + 24] = {};
  int slot = -1;        // in the registry of pending temporary files
  bool direct = false;  // written in place: a device, a FIFO, standard output
  bool finished = false;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output neither committed nor abandoned is abandoned.
  ~OutputFile();
};

// Where an output's attributes come from: the input's mode bits and
// modification time, when asked for and known.
struct OutputAttributes {
  bool keep_mode = false;
  bool keep_time = false;
  uint32_t mode = 0;  // permission bits
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
};

// Reads the attributes of an input file (false when it cannot be read).
bool read_attributes(const char* path, OutputAttributes* out);

// Opens `path` for writing. An existing path that is not a regular file (a
// device, a FIFO) is written in place; otherwise a new temporary file beside
// it is, and the final name is untouched until commit.
[[nodiscard]] int begin_output(const char* path, OutputFile* out);
// Writes in place to a duplicate of an open descriptor (standard output).
[[nodiscard]] int begin_output_fd(int fd, OutputFile* out);

// Flushes, sets the mode bits (the input's, or 0666 less the umask) and the
// time, closes, and renames the temporary file over the final name.
[[nodiscard]] int commit_output(OutputFile* out, const OutputAttributes& attributes);
// Closes and removes the temporary file; the final name stays as it was.
void abandon_output(OutputFile* out);

// Removes every pending temporary file; safe in a signal handler.
void remove_pending_outputs();
// SIGINT, SIGTERM, SIGHUP and SIGBUS (a mapped file cut short under the
// program) remove the pending temporary files, then the process exits with
// 128 + the signal's number.
void remove_outputs_on_signals();

}  // namespace kivor
