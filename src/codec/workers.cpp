// SyncObject allocation and the ThreadRunner. No thread outlives run().
#include "codec/workers.h"

#include <new>

#include "platform/bytes.h"
#include "platform/memory.h"

namespace kivor {

// The object is built by placement new in aligned memory, so plain delete must not be used on it;
// destroy_sync_object runs the destructor by hand and then frees the block.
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

int allocate_slot_block(uint64_t bytes, uint32_t count, AlignedBuffer* block, uint8_t** slots) {
  // Rounds up to whole 4096-byte pages: 1 gives 4096, 4096 stays, 4097 gives 8192.
  const uint64_t stride = (bytes + 4095) & ~uint64_t{4095};
  uint64_t total = 0;
  // Zero slots, an overflowing total and a refused allocation all end in kFail, with slots left
  // untouched.
  if (count == 0 || checked_mul(stride, count, &total) != kOk || !block->allocate(total, 4096))
    return kFail;
  for (uint32_t i = 0; i < count; ++i) slots[i] = block->data() + i * stride;
  return kOk;
}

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
    // Each thread has its own record in the runner, as it may read it after the loop has moved on.
    // The runner must therefore outlive the joins.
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
  if (all_started) {
    body(job, 0);
  } else if (abort != nullptr) {
    abort(job);
  }
  // Covers just the handles whose start succeeded; the entry of a failed start is not joined.
  for (int i = 0; i < started; ++i) join_thread(&handles[i]);
  return all_started ? kOk : kFail;
}

namespace {

struct IndexedJob {
  IndexedTask task = nullptr;
  void* ctx = nullptr;
  int results[kMaxThreads - 1];
};

// Has to differ from whatever a task returns, or a finished task would be run a second time.
constexpr int kNotRun = -1;

void indexed_body(void* p, int index) {
  IndexedJob* job = static_cast<IndexedJob*>(p);
  job->results[index] = job->task(job->ctx, static_cast<uint32_t>(index));
}

}  // namespace

// If n is 4 and the start of index 2 fails, index 1 has run on its thread, while 0, 2 and 3 are
// still marked kNotRun and run here in that order. A failing task does not stop the others.
int run_indexed_tasks(uint32_t n, IndexedTask task, void* ctx, ThreadStarter starter) {
  if (n > kMaxThreads - 1) return kFail;
  if (n == 0) return kOk;
  IndexedJob job;
  job.task = task;
  job.ctx = ctx;
  for (uint32_t i = 0; i < n; ++i) job.results[i] = kNotRun;
  ThreadRunner runner;
  runner.starter = starter;
  // A failed start leaves its index and every later one unrun; the joins
  // inside run() make the results of the started threads visible here.
  (void)runner.run(static_cast<int>(n), indexed_body, &job, nullptr);
  int result = kOk;
  for (uint32_t i = 0; i < n; ++i) {
    if (job.results[i] == kNotRun) job.results[i] = task(ctx, i);
    if (job.results[i] != kOk) result = kFail;
  }
  return result;
}

}  // namespace kivor
