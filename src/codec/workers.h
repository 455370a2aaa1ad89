// Thread tools of the pipelines: the SyncObject (one lock, one condition
// variable, wake-all only) and the ThreadRunner, which runs a body on n
// threads, index 0 on the caller, and joins them all before returning.
#pragma once

#include <cstdint>

#include "format/geometry.h"
#include "platform/memory.h"
#include "platform/result.h"
#include "platform/threads.h"

namespace kivor {

inline constexpr int kMaxThreads = 64;

// Guards every shared field of one file's job. Wake-ups carry no meaning: a
// waiter re-examines the whole shared state after each one.
struct SyncObject {
  Mutex mutex;
  CondVar cond;

  void lock() { mutex.lock(); }
  void unlock() { mutex.unlock(); }
  // The lock must be held; released while sleeping, held again on return.
  void wait() { cond.wait(mutex); }
  void wake_all() { cond.wake_all(); }
};

// kFail when the object cannot be allocated; release with destroy_sync_object.
[[nodiscard]] int create_sync_object(SyncObject** out);
void destroy_sync_object(SyncObject* sync);

// Coding or decoding threads for an image of `tiles` tiles: at most the
// requested count and one per group, 1 .. 63. A group is the unit of work,
// so any fewer threads than groups leaves time on the table; the file is the
// same whatever the count.
inline uint32_t worker_count(uint32_t tiles, int requested_threads) {
  uint32_t w = requested_threads < 1 ? 1u : static_cast<uint32_t>(requested_threads);
  const uint32_t by_tiles = static_cast<uint32_t>((static_cast<uint64_t>(tiles) + 15) / 16);
  if (w > by_tiles) w = by_tiles;
  if (w < 1) w = 1;
  if (w > kMaxThreads - 1) w = kMaxThreads - 1;
  return w;
}

// Record slots of a multi-threaded job come from one block, `count` slots of
// `bytes` each, each slot starting on its own page: one allocation and one
// release per file instead of one per slot. kFail when refused.
[[nodiscard]] int allocate_slot_block(uint64_t bytes, uint32_t count, AlignedBuffer* block,
                                      uint8_t** slots);

using ThreadBody = void (*)(void* job, int index);
// Makes every started body stop waiting for work that index 0 would have
// provided: the pipelines lock, raise the failed flag and wake all.
using AbortAction = void (*)(void* job);
using ThreadStarter = int (*)(ThreadHandle* h, void* (*fn)(void*), void* arg);

struct ThreadRunner {
  struct StartRecord {
    ThreadBody body = nullptr;
    void* job = nullptr;
    int index = 0;
  };
  StartRecord records[kMaxThreads - 1];
  ThreadHandle handles[kMaxThreads - 1];
  // Replaceable so that a failing start can be tested.
  ThreadStarter starter = start_thread;

  // n > 64 runs nothing and fails; n < 2 runs body(job, 0) here. Otherwise
  // starts indexes 1 .. n-1, then runs index 0 here. When a start fails, no
  // further thread starts, index 0 is not run, `abort` (if given) runs before
  // the started threads are joined, and the result is kFail.
  [[nodiscard]] int run(int n, ThreadBody body, void* job, AbortAction abort);
};

// Calls task(ctx, i) once for every i in 0 .. n-1 (n <= 63), each on a thread
// of its own (i = 0 on the caller), and returns kOk when every call did. A
// call whose thread cannot be started runs here afterwards, so the outcome
// never depends on thread start-up. For the per-file setup and release of
// the workspaces: page faults and zeroing of one workspace per thread at once.
using IndexedTask = int (*)(void* ctx, uint32_t i);
[[nodiscard]] int run_indexed_tasks(uint32_t n, IndexedTask task, void* ctx,
                                    ThreadStarter starter = start_thread);

// What a workspace's buffers are sized and filled for. Two geometries of one
// shape can share a workspace, as two groups of one file do: the coders
// rewrite what they read in every group, and the parts zeroed or filled at
// set-up (the encoder's context plane, the decoder's certainty table) hold
// only values valid for the shape.
struct WorkspaceShape {
  uint32_t channels = 0;
  uint32_t bytes_per_sample = 0;
  uint32_t level = 0;
  uint32_t encoder_level = 0;  // level 6 codes as 5 with more buffers
  uint32_t strip_height = 0;
  bool operator==(const WorkspaceShape&) const = default;
};

inline WorkspaceShape workspace_shape(const CodingGeometry& g) {
  return WorkspaceShape{g.channels, g.bytes_per_sample, g.level, g.encoder_level, g.strip_height};
}

// The workspaces of one file. Each coder of a multi-threaded file sets up
// and releases its own on its own thread (init_one / release_one), so their
// zeroing and first page faults are never a serial start of the file. A
// single-threaded file uses init(), on the calling thread, which keeps the
// workspace afterwards for its next file of the same shape: a batch of small
// images, one file per call on each thread, then allocates, zeroes and faults
// in no workspace after its first file. One is kept per thread and kind,
// freed when the thread ends, a file of another shape comes, or the caller
// asks (kv_release_memory). Init is the workspace's own allocator, e.g.
// init_decode_workspace.
template <typename Workspace, int (*Init)(const CodingGeometry&, Workspace*)>
struct WorkspaceSet {
  const CodingGeometry* geo = nullptr;
  Workspace ws[kMaxThreads - 1];
  uint32_t count = 0;
  // Only a set made by init() keeps its first workspace: the coders of a
  // multi-threaded file run on threads that end with it.
  bool keep_first = false;
  ~WorkspaceSet() { (void)run_indexed_tasks(count, release_one, this); }

  struct Kept {
    Workspace ws;
    WorkspaceShape shape;
    bool valid = false;
  };
  static Kept& kept() {
    static thread_local Kept k;
    return k;
  }

  static int init_one(void* p, uint32_t i) {
    WorkspaceSet* w = static_cast<WorkspaceSet*>(p);
    if (i == 0 && w->keep_first) {
      Kept& k = kept();
      const bool same = k.valid && k.shape == workspace_shape(*w->geo);
      if (same) w->ws[0] = static_cast<Workspace&&>(k.ws);
      k = Kept();  // another shape frees it before its replacement is allocated
      if (same) return kOk;
    }
    return Init(*w->geo, &w->ws[i]);
  }
  static int release_one(void* p, uint32_t i) {
    WorkspaceSet* w = static_cast<WorkspaceSet*>(p);
    if (i == 0 && w->keep_first) {
      Kept& k = kept();
      k.ws = static_cast<Workspace&&>(w->ws[0]);
      k.shape = workspace_shape(*w->geo);
      k.valid = true;
    }
    w->ws[i] = Workspace();
    return kOk;
  }
  static void drop_kept() { kept() = Kept(); }
  [[nodiscard]] int init(const CodingGeometry& g, uint32_t n) {
    geo = &g;
    count = n;
    keep_first = true;
    return run_indexed_tasks(n, init_one, this);
  }
};

}  // namespace kivor
