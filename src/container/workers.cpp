// SyncObject allocation and the ThreadRunner. No thread outlives run().
#include "container/workers.h"

#include <new>

#include "platform/memory.h"

namespace kivor {

// Allocation and construction are separate steps, so release has to go through
// destroy_sync_object, which undoes them in reverse order.
int create_sync_object(SyncObject** out) {
  void* p = aligned_calloc_bytes(sizeof(SyncObject), alignof(SyncObject) < 8 ? 8 : alignof(SyncObject));
  if (p == nullptr) return kFail;
  *out = new (p) SyncObject();
  return kOk;
}

void destroy_sync_object(SyncObject* sync) {
  if (sync == nullptr) return;
  sync->~SyncObject();
  aligned_free(sync);
}

// Adapts a StartRecord to the thread entry signature. The record is read on the new thread, so it
// must stay unchanged until that thread is joined.
static void* thread_main(void* arg) {
  const ThreadRunner::StartRecord* r = static_cast<const ThreadRunner::StartRecord*>(arg);
  r->body(r->job, r->index);
  return nullptr;
}

int ThreadRunner::run(int n, ThreadBody body, void* job, AbortAction abort) {
  if (n > kMaxThreads) return kFail;
  if (n < 2) {
    body(job, 0);
    return kOk;
  }
  int started = 0;
  bool all_started = true;
  for (int i = 1; i < n; ++i) {
    StartRecord& r = records[i - 1];
    r.body = body;
    r.job = job;
    r.index = i;
    handles[i - 1] = ThreadHandle{};
    if (starter(&handles[i - 1], thread_main, &r) != kOk) {
      all_started = false;
      break;
    }
    ++started;
  }
  // Index 0 runs only when all the others exist. Otherwise abort has to come before the joins,
  // since a started body may be waiting for work from index 0 and would never return.
  if (all_started) {
    body(job, 0);
  } else if (abort != nullptr) {
    abort(job);
  }
  for (int i = 0; i < started; ++i) join_thread(&handles[i]);
  return all_started ? kOk : kFail;
}

}  // namespace kivor
