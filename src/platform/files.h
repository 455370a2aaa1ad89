// File-system services: byte paths (UTF-8 as given) of at most kMaxPathBytes,
// files opened in binary mode, positional reads safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/result.h"

namespace kivor {

inline constexpr size_t kMaxPathBytes = 4095;
inline constexpr const char* kNullDevice = "/dev/null";

// An open file descriptor; closes itself when destroyed (ignoring the result).
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File();

  [[nodiscard]] int open_read(const char* path);
  // Creates or truncates.
  [[nodiscard]] int open_write(const char* path);
  // A descriptor of its own for an open one (standard input or output),
  // sharing its file position; closing it leaves the original open.
  [[nodiscard]] int open_duplicate(int fd);
  // An anonymous file in memory, readable and seekable like any other.
  [[nodiscard]] int open_anonymous();
  // Takes ownership of fd.
  void adopt(int fd);
  // Gives up ownership: the descriptor stays open.
  int release();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads up to n bytes from the current position, looping on short reads
  // and EINTR; returns the count read (less than n only at end of file or on
  // error).
  size_t read(void* dst, size_t n);
  // Positional read that leaves the shared file position alone; same rules.
  size_t read_at(uint64_t offset, void* dst, size_t n) const;
  // Writes all n bytes or fails.
  [[nodiscard]] int write(const void* src, size_t n);
  [[nodiscard]] int seek(uint64_t offset);
  [[nodiscard]] int tell(uint64_t* out) const;
  // Size of the open file.
  [[nodiscard]] int size(uint64_t* out) const;
  // Closes and reports a failing close.
  [[nodiscard]] int close();
  // True for regular files and anything else lseek works on.
  bool seekable() const;
  // Flushes written data to the device.
  [[nodiscard]] int sync();

 private:
  int fd_ = -1;
};

// Bytes of a regular file seen as memory; unmapped when destroyed. Move-only.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  FileMapping(FileMapping&& o) noexcept;
  FileMapping& operator=(FileMapping&& o) noexcept;
  ~FileMapping() { reset(); }

  // Bytes [0, length) of a regular file opened for reading, read-only,
  // followed by at least `padding` readable bytes (so that vector loads may
  // run past the last byte): the file's own up to the end of its page, zero
  // after that. Fails for anything but a regular
  // file of at least `length` bytes; a file cut shorter while mapped is
  // outside this view's promise.
  [[nodiscard]] int map_read(const File& f, uint64_t length, uint64_t padding);
  // Sizes a regular file opened for reading and writing to `length` bytes,
  // reserves its blocks (in memory-backed file systems: checks that they
  // are free), and maps them writable: stores reach the file, and a full
  // disk fails here instead of at a later store.
  [[nodiscard]] int map_write(const File& f, uint64_t length);
  // The whole pages inside [p, p + n) leave this process's view until they
  // are touched again; what they hold stays in the file. Spreads the cost
  // of unmapping over the pages' last use instead of all at the end.
  void forget(const uint8_t* p, uint64_t n) const;
  void reset();

  uint8_t* data() const { return static_cast<uint8_t*>(p_); }
  uint64_t size() const { return size_; }

 private:
  void* p_ = nullptr;
  uint64_t size_ = 0;  // what was mapped, padding included
};

// The operating-system error (errno) of the last failing file operation on
// this thread, 0 when none failed since the last clear. Callers that turn a
// failure into words read it right after the failing call.
int last_os_error();
void clear_os_error();
void note_os_error(int error);
// The system's words for an error number ("No such file or directory").
const char* os_error_text(int error);

// Copies everything from the current position of `from` to `to`.
[[nodiscard]] int copy_file_data(File& from, File& to);

// A path too long counts as not existing.
bool path_exists(const char* path);
bool path_is_folder(const char* path);
// Creates one folder level.
[[nodiscard]] int make_folder(const char* path);
// Size of the file at path, or -1 when it cannot be opened.
int64_t file_size_or_minus1(const char* path);

// Identity of a file for same-file checks (device and inode).
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};
[[nodiscard]] int file_identity(const char* path, FileIdentity* out);

// Calls visit(ctx, name, is_folder) for every entry of the folder except "."
// and ".."; "" stands for the current folder. Fails when the folder cannot be
// listed. A non-zero return from visit stops the listing and is returned.
using FolderVisitor = int (*)(void* ctx, const char* name, bool is_folder);
[[nodiscard]] int list_folder(const char* path, FolderVisitor visit, void* ctx);

}  // namespace kivor
