// pthread wrappers.
#include "platform/threads.h"

#include <cstddef>

namespace kivor {

// Our threads need little stack (all of the program runs in 128 KiB). The
// usual 8 MiB default makes the stacks of a file's 15 or more threads
// overflow the C library's cache of stacks, and each one beyond it is then
// unmapped by the thread that joins it: serial work at the end of every file
// that also stalls the page faults of every thread still running.
constexpr size_t kThreadStackBytes = 2u << 20;

int start_thread(ThreadHandle* h, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return kFail;
  const bool sized = pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0;
  h->started = pthread_create(&h->id, sized ? &attr : nullptr, fn, arg) == 0;
  pthread_attr_destroy(&attr);
  return h->started ? kOk : kFail;
}

void join_thread(ThreadHandle* h) {
  if (h->started) pthread_join(h->id, nullptr);
  h->started = false;
}

}  // namespace kivor
