// pthread wrappers.
#include "platform/threads.h"

namespace kivor {

int start_thread(ThreadHandle* h, void* (*fn)(void*), void* arg) {
  h->started = pthread_create(&h->id, nullptr, fn, arg) == 0;
  return h->started ? kOk : kFail;
}

void join_thread(ThreadHandle* h) {
  if (h->started) pthread_join(h->id, nullptr);
  h->started = false;
}

}  // namespace kivor
