// POSIX implementation of the file services.
#include "platform/files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kivor {

// Wraps POSIX descriptors, memory mappings and folder calls, turning their outcomes into kOk or
// kFail with the reason kept beside them. That reason sits in one per-thread variable, so threads
// working on different files do not overwrite each other's errors. Opening goes through a shared
// path check and EINTR retry, after which File owns the descriptor until it is closed, released or
// moved away. FileMapping borrows a File only while mapping and afterwards owns just the address
// range. A success does not reset the variable, so code that uses it to detect an error must clear
// it first.
static thread_local int t_last_error = 0;

int last_os_error() { return t_last_error; }
void clear_os_error() { t_last_error = 0; }
void note_os_error(int error) { t_last_error = error; }
const char* os_error_text(int error) {
  const char* text = strerrordesc_np(error);
  return text != nullptr ? text : "unknown error";
}

// Every failing call below notes its errno; a path too long is ENAMETOOLONG.
static int failed() {
  // A zero errno becomes EIO, because a stored 0 means that nothing has failed.
  t_last_error = errno != 0 ? errno : EIO;
  return kFail;
}

static bool path_ok(const char* path) {
  // The scan stops after kMaxPathBytes + 1 bytes, so 4095 bytes pass, 4096 are refused, and a huge
  // string is not walked to its end.
  return path != nullptr && strnlen(path, kMaxPathBytes + 1) <= kMaxPathBytes;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the new one replaces it, or it would leak.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// open(2) of a checked path, retried on EINTR; the error is noted.
static int open_path(const char* path, int flags, int* fd) {
  if (!path_ok(path) || path[0] == '\0') {
    note_os_error(path != nullptr && path[0] != '\0' ? ENAMETOOLONG : ENOENT);
    return kFail;
  }
  // O_CLOEXEC keeps the descriptor out of programs started by exec; the mode 0666 matters only
  // when O_CREAT makes the file, and the umask reduces it.
  do {
    *fd = ::open(path, flags | O_CLOEXEC, 0666);
  } while (*fd < 0 && errno == EINTR);
  return *fd >= 0 ? kOk : failed();
}

int File::open_read(const char* path) {
  if (fd_ >= 0) (void)close();
  if (open_path(path, O_RDONLY, &fd_) != kOk) return kFail;
  // A folder opens but cannot be read: say so at once.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd_);
    // Without this the destructor would close the same number again, which may by then belong to
    // another file.
    fd_ = -1;
    note_os_error(EISDIR);
    return kFail;
  }
  return kOk;
}

int File::open_write(const char* path) {
  if (fd_ >= 0) (void)close();
  return open_path(path, O_WRONLY | O_CREAT | O_TRUNC, &fd_);
}

int File::open_duplicate(int fd) {
  if (fd_ >= 0) (void)close();
  fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return fd_ >= 0 ? kOk : failed();
}

int File::open_anonymous() {
  if (fd_ >= 0) (void)close();
  fd_ = ::memfd_create("kivor", MFD_CLOEXEC);
  return fd_ >= 0 ? kOk : failed();
}

void File::adopt(int fd) {
  if (fd_ >= 0) (void)close();
  fd_ = fd;
}

int File::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

bool File::seekable() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return true;
  return false;
}

// EINVAL is what fsync gives for a descriptor that cannot be synced, such as a pipe, so it counts
// as success.
int File::sync() { return ::fsync(fd_) == 0 || errno == EINVAL ? kOk : failed(); }

size_t File::read(void* dst, size_t n) {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(dst);
  while (done < n) {
    // Requests are capped at 1 GiB, below the most one Linux read transfers; 2.5 GiB takes at
    // least three calls.
    const size_t chunk = n - done > (1u << 30) ? (1u << 30) : n - done;
    const ssize_t r = ::read(fd_, p + done, chunk);
    if (r < 0 && errno == EINTR) continue;
    // The error is noted but the bytes already read are still returned, so a short count alone
    // does not tell an error from the end of the file.
    if (r < 0) (void)failed();
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

size_t File::read_at(uint64_t offset, void* dst, size_t n) const {
  size_t done = 0;
  auto* p = static_cast<uint8_t*>(dst);
  while (done < n) {
    const size_t chunk = n - done > (1u << 30) ? (1u << 30) : n - done;
    const ssize_t r = ::pread(fd_, p + done, chunk, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) (void)failed();
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

int File::write(const void* src, size_t n) {
  size_t done = 0;
  const auto* p = static_cast<const uint8_t*>(src);
  while (done < n) {
    const size_t chunk = n - done > (1u << 30) ? (1u << 30) : n - done;
    const ssize_t r = ::write(fd_, p + done, chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failed();
    // Zero progress on a non-empty request would loop forever, so it is reported as a full device.
    if (r == 0) {
      note_os_error(ENOSPC);
      return kFail;
    }
    done += static_cast<size_t>(r);
  }
  return kOk;
}

int File::seek(uint64_t offset) {
  // A larger value would turn negative when cast to the signed off_t.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return kFail;
  return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? failed() : kOk;
}

int File::tell(uint64_t* out) const {
  const off_t p = ::lseek(fd_, 0, SEEK_CUR);
  if (p < 0) return kFail;
  *out = static_cast<uint64_t>(p);
  return kOk;
}

FileMapping::FileMapping(FileMapping&& o) noexcept : p_(o.p_), size_(o.size_) {
  o.p_ = nullptr;
  o.size_ = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = o.p_;
    size_ = o.size_;
    o.p_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void FileMapping::reset() {
  if (p_ != nullptr) ::munmap(p_, size_);
  p_ = nullptr;
  size_ = 0;
}

void FileMapping::forget(const uint8_t* p, uint64_t n) const {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t lo = reinterpret_cast<uintptr_t>(data());
  uintptr_t first = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = first + n;
  // Ranges outside the mapping are ignored, and end < first catches an address sum that wrapped
  // around.
  if (p_ == nullptr || first < lo || end > lo + size_ || end < first) return;
  // The start rounds up and the end down, so bytes outside the range keep their pages. With
  // 4096-byte pages, offsets 100 to 10000 shrink to 4096 to 8192, one page; a range holding no
  // whole page does nothing.
  first = (first + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

static uint64_t page_round_up(uint64_t n) {
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 4096 stays 4096 and 4097 becomes 8192.
  return (n + page - 1) / page * page;
}

int FileMapping::map_read(const File& f, uint64_t length, uint64_t padding) {
  reset();
  struct stat st {};
  if (length == 0 || ::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) < length || length > SIZE_MAX / 2)
    return kFail;
  // Anonymous zero pages first, the file over their front: the padding can
  // never reach past the file's end, where a load would fault.
  const uint64_t file_part = page_round_up(length);
  // With 4096-byte pages and padding 64, length 5000 needs 8192 bytes, all file pages; length 8190
  // needs 12288, the last page being anonymous zeros.
  const uint64_t total = page_round_up(length + padding);
  void* p = ::mmap(nullptr, total, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return failed();
  // MAP_FIXED replaces the front of the range just reserved, so no other mapping can be hit.
  if (::mmap(p, file_part, PROT_READ, MAP_PRIVATE | MAP_FIXED, f.fd(), 0) == MAP_FAILED) {
    // The error is taken before munmap, which could change errno.
    const int r = failed();
    ::munmap(p, total);
    return r;
  }
  p_ = p;
  // The full length is kept so that reset unmaps the file part and the padding together.
  size_ = total;
  return kOk;
}

int FileMapping::map_write(const File& f, uint64_t length) {
  reset();
  struct stat st {};
  if (length == 0 || length > SIZE_MAX / 2 || ::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode))
    return kFail;
  // On any failure the file gets its old size back, as if never asked.
  const off_t old_size = st.st_size;
  if (::ftruncate(f.fd(), static_cast<off_t>(length)) != 0) return failed();
  int r = 0;
  struct statfs fs {};
  if (::fstatfs(f.fd(), &fs) == 0 && fs.f_type == TMPFS_MAGIC) {
    // Reserving memory-backed blocks would clear every page here, on one
    // thread; the room is checked instead and the pages come as they are
    // stored, on the threads that store them.
    struct statvfs vfs {};
    // Counts whole blocks plus one: 10000 bytes in 4096-byte blocks ask for 3.
    if (::fstatvfs(f.fd(), &vfs) != 0 ||
        static_cast<uint64_t>(vfs.f_bavail) < length / vfs.f_frsize + 1) {
      r = -1;
      errno = ENOSPC;
    }
  } else {
    do {
      // Mode 0 allocates real blocks, where ftruncate alone may leave a hole that runs out of
      // space at a later store.
      r = ::fallocate(f.fd(), 0, 0, static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
  }
  void* p = r == 0 ? ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, f.fd(), 0)
                   : MAP_FAILED;
  if (p == MAP_FAILED) {
    // Reads errno from whichever step failed, before the ftruncate below can overwrite it.
    const int e = failed();
    (void)::ftruncate(f.fd(), old_size);
    return e;
  }
  p_ = p;
  size_ = length;
  return kOk;
}

int File::size(uint64_t* out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return kFail;
  *out = static_cast<uint64_t>(st.st_size);
  return kOk;
}

int File::close() {
  if (fd_ < 0) return kOk;
  const int r = ::close(fd_);
  // Forgotten even when close fails: Linux has released the number by then, and a second close
  // could hit another thread's file.
  fd_ = -1;
  return r == 0 ? kOk : failed();
}

int copy_file_data(File& from, File& to) {
  uint8_t buf[1 << 16];
  clear_os_error();
  for (;;) {
    const size_t n = from.read(buf, sizeof buf);
    // Zero bytes means end or error, and the noted error decides. If a read fails after some
    // bytes, those are written first and the error still stands on the next pass.
    if (n == 0) return last_os_error() == 0 ? kOk : kFail;
    if (to.write(buf, n) != kOk) return kFail;
  }
}

bool path_exists(const char* path) {
  struct stat st {};
  return path_ok(path) && path[0] != '\0' && ::stat(path, &st) == 0;
}

bool path_is_folder(const char* path) {
  struct stat st {};
  return path_ok(path) && path[0] != '\0' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int make_folder(const char* path) {
  if (!path_ok(path) || path[0] == '\0') return kFail;
  // An already existing folder also gives kFail.
  return ::mkdir(path, 0777) == 0 ? kOk : kFail;
}

int64_t file_size_or_minus1(const char* path) {
  File f;
  if (f.open_read(path) != kOk) return -1;
  uint64_t s = 0;
  if (f.size(&s) != kOk) return -1;
  return static_cast<int64_t>(s);
}

int file_identity(const char* path, FileIdentity* out) {
  struct stat st {};
  // stat follows links, so a link and its target give the same identity.
  if (!path_ok(path) || path[0] == '\0' || ::stat(path, &st) != 0) return kFail;
  out->device = static_cast<uint64_t>(st.st_dev);
  out->inode = static_cast<uint64_t>(st.st_ino);
  return kOk;
}

int list_folder(const char* path, FolderVisitor visit, void* ctx) {
  const char* p = (path == nullptr || path[0] == '\0') ? "." : path;
  if (!path_ok(p)) return kFail;
  DIR* d = ::opendir(p);
  if (d == nullptr) return kFail;
  const size_t plen = strlen(p);
  int result = kOk;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    bool folder = false;
    if (e->d_type == DT_DIR) {
      folder = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      // Follow links and unknown types with stat so that a link to a folder
      // behaves like the folder.
      char full[kMaxPathBytes + 2];
      const size_t nlen = strlen(name);
      // An entry whose joined path would pass 4095 bytes is still visited, but as a non-folder.
      if (plen + 1 + nlen <= kMaxPathBytes) {
        memcpy(full, p, plen);
        full[plen] = '/';
        memcpy(full + plen + 1, name, nlen + 1);
        folder = path_is_folder(full);
      }
    }
    const int r = visit(ctx, name, folder);
    if (r != 0) {
      // Leaves the loop instead of returning, so the folder handle is still closed.
      result = r;
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace kivor
