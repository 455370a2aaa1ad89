// Temporary outputs, their commit by rename, and the registry of pending
// ones that a signal handler can clear without taking a lock.
#include "platform/output_files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace kivor {

namespace {

// One slot per output being written at once (a batch codes at most 64
// files together); a slot's path is complete before its state says so.
constexpr int kSlots = 128;
enum SlotState : int { kFree = 0, kClaimed = 1, kPending = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[kMaxPathBytes + 24] = {};
};

// Constant-initialised: a run-time initialiser would touch every page of it at start-up.
constinit Slot g_slots[kSlots];

int claim_slot(const char* path) {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kClaimed)) {
      strcpy(g_slots[i].path, path);
      g_slots[i].state.store(kPending, std::memory_order_release);
      return i;
    }
  }
  return -1;  // more outputs at once than slots: still written, not cleared on a signal
}

void free_slot(int slot) {
  if (slot >= 0) g_slots[slot].state.store(kFree, std::memory_order_release);
}

// The umask, read without changing it (umask() itself is not thread-safe to query).
mode_t current_umask() {
  FILE* f = fopen("/proc/self/status", "re");
  mode_t mask = 022;
  if (f == nullptr) return mask;
  char line[256];
  while (fgets(line, sizeof line, f) != nullptr) {
    unsigned value = 0;
    if (sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value);
      break;
    }
  }
  fclose(f);
  return mask;
}

bool is_regular_or_missing(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

// ".NAME.XXXXXX" beside the final name; NAME is cut so the whole stays a
// valid file name.
int make_temp_name(const char* final_path, char* out, size_t capacity) {
  const char* slash = strrchr(final_path, '/');
  const size_t dir_len = slash == nullptr ? 0 : static_cast<size_t>(slash - final_path) + 1;
  const char* base = final_path + dir_len;
  size_t base_len = strlen(base);
  if (base_len > 200) base_len = 200;
  if (dir_len + 1 + base_len + 8 + 1 > capacity) return kFail;
  memcpy(out, final_path, dir_len);
  size_t n = dir_len;
  out[n++] = '.';
  memcpy(out + n, base, base_len);
  n += base_len;
  memcpy(out + n, ".XXXXXX", 8);
  return kOk;
}

void on_signal(int sig) {
  remove_pending_outputs();
  if (sig == SIGBUS) {
    static const char kCut[] = "error: a file was cut short by another process while it was read\n";
    (void)!write(STDERR_FILENO, kCut, sizeof kCut - 1);
  }
  _exit(128 + sig);
}

}  // namespace

OutputFile::~OutputFile() {
  if (!finished) abandon_output(this);
}

bool read_attributes(const char* path, OutputAttributes* out) {
  struct stat st {};
  if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out->mode = static_cast<uint32_t>(st.st_mode & 07777);
  out->mtime_sec = st.st_mtim.tv_sec;
  out->mtime_nsec = st.st_mtim.tv_nsec;
  return true;
}

int begin_output(const char* path, OutputFile* out) {
  clear_os_error();
  if (path == nullptr || path[0] == '\0' || strnlen(path, kMaxPathBytes + 1) > kMaxPathBytes) {
    note_os_error(ENAMETOOLONG);
    return kFail;
  }
  strcpy(out->final_path, path);
  if (!is_regular_or_missing(path)) {
    // Devices and FIFOs cannot be replaced by a rename, and /dev/null must stay.
    out->direct = true;
    return out->file.open_write(path);
  }
  if (make_temp_name(path, out->temp_path, sizeof out->temp_path) != kOk) {
    note_os_error(ENAMETOOLONG);
    return kFail;
  }
  const int fd = mkostemp(out->temp_path, O_CLOEXEC);
  if (fd < 0) {
    note_os_error(errno);
    // The folder's own error: a missing folder, no permission.
    return kFail;
  }
  out->file.adopt(fd);
  out->slot = claim_slot(out->temp_path);
  return kOk;
}

int begin_output_fd(int fd, OutputFile* out) {
  clear_os_error();
  out->direct = true;
  return out->file.open_duplicate(fd);
}

int commit_output(OutputFile* out, const OutputAttributes& a) {
  out->finished = true;
  if (out->direct) return out->file.close();
  int r = out->file.sync();
  const mode_t mode = a.keep_mode ? static_cast<mode_t>(a.mode) : (0666 & ~current_umask());
  if (r == kOk && fchmod(out->file.fd(), mode) != 0) r = kFail, note_os_error(errno);
  if (r == kOk && a.keep_time) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(a.mtime_sec);
    times[1].tv_nsec = static_cast<long>(a.mtime_nsec);
    if (futimens(out->file.fd(), times) != 0) r = kFail, note_os_error(errno);
  }
  if (out->file.close() != kOk) r = kFail;
  if (r == kOk && rename(out->temp_path, out->final_path) != 0) r = kFail, note_os_error(errno);
  if (r != kOk) unlink(out->temp_path);
  free_slot(out->slot);
  out->slot = -1;
  return r;
}

void abandon_output(OutputFile* out) {
  out->finished = true;
  const int saved = last_os_error();
  (void)out->file.close();
  if (!out->direct && out->temp_path[0] != '\0') unlink(out->temp_path);
  free_slot(out->slot);
  out->slot = -1;
  note_os_error(saved);
}

void remove_pending_outputs() {
  for (Slot& s : g_slots)
    if (s.state.load(std::memory_order_acquire) == kPending) unlink(s.path);
}

void remove_outputs_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // SIGBUS too: a mapped input cut short by someone else while it is being
  // coded ends the run like an interruption, not with a temporary file left.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGBUS}) {
    sigaddset(&sa.sa_mask, sig);
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGBUS}) sigaction(sig, &sa, nullptr);
}

}  // namespace kivor
