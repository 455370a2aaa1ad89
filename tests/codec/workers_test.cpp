#include "codec/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kivor {
namespace {

struct CountJob {
  std::atomic<int> calls{0};
  std::atomic<uint64_t> index_bits{0};
  std::atomic<bool> index0_on_caller{false};
  std::thread::id caller;
};

void count_body(void* p, int index) {
  CountJob* job = static_cast<CountJob*>(p);
  job->calls++;
  // Bits show which indices ran but hide repeats, so calls is checked too. The 64-bit one is
  // needed because index reaches 63.
  job->index_bits |= uint64_t{1} << index;
  if (index == 0) job->index0_on_caller = std::this_thread::get_id() == job->caller;
}

int starts = 0;
int counting_starter(ThreadHandle* h, void* (*fn)(void*), void* arg) {
  ++starts;
  return start_thread(h, fn, arg);
}

TEST(ThreadRunner, RunsEveryIndexOnceWithIndexZeroOnTheCaller) {
  struct Case { int n; int threads_started; uint64_t bits; };
  // A count of 0 behaves like 1: index 0 still runs on the caller. For 64, the caller takes index
  // 0 and 63 threads take the rest.
  const Case cases[] = {{1, 0, 1}, {0, 0, 1}, {2, 1, 3}, {64, 63, ~uint64_t{0}}};
  for (const Case& c : cases) {
    CountJob job;
    job.caller = std::this_thread::get_id();
    ThreadRunner runner;
    runner.starter = counting_starter;
    starts = 0;
    EXPECT_EQ(runner.run(c.n, count_body, &job, nullptr), kOk) << c.n;
    EXPECT_EQ(starts, c.threads_started) << c.n;
    EXPECT_EQ(job.calls.load(), c.n < 2 ? 1 : c.n) << c.n;
    EXPECT_EQ(job.index_bits.load(), c.bits) << c.n;
    EXPECT_TRUE(job.index0_on_caller) << c.n;
  }
}

TEST(ThreadRunner, MoreThanSixtyFourThreadsRunsNothing) {
  CountJob job;
  ThreadRunner runner;
  EXPECT_EQ(runner.run(65, count_body, &job, nullptr), kFail);
  EXPECT_EQ(job.calls.load(), 0);
}

// A job shaped like the pipelines': workers wait for work that only index 0
// hands out, so a failed start must stop them through the abort action.
struct WaitJob {
  // Guarded by sync while the threads run, so the flags need no atomics.
  SyncObject* sync = nullptr;
  bool failed = false;
  bool work_ready = false;
  int workers_stopped = 0;
  bool index0_ran = false;
  bool aborted = false;
};

void wait_body(void* p, int index) {
  WaitJob* job = static_cast<WaitJob*>(p);
  job->sync->lock();
  if (index == 0) {
    job->index0_ran = true;
    job->work_ready = true;
    job->sync->wake_all();
  } else {
    while (!job->work_ready && !job->failed) job->sync->wait();
    ++job->workers_stopped;
  }
  job->sync->unlock();
}

void wait_abort(void* p) {
  WaitJob* job = static_cast<WaitJob*>(p);
  job->sync->lock();
  job->aborted = true;
  // Set under the lock, so a worker cannot test the flag, miss the wake and then sleep forever.
  job->failed = true;
  job->sync->wake_all();
  job->sync->unlock();
}

// Counts attempts from 1, so 0 means that no start fails.
int fail_at = 0;
int failing_starter(ThreadHandle* h, void* (*fn)(void*), void* arg) {
  if (++starts == fail_at) {
    h->started = false;
    return kFail;
  }
  return start_thread(h, fn, arg);
}

TEST(ThreadRunner, AFailedStartAbortsAndJoinsTheStartedThreads) {
  for (int k : {1, 2, 5}) {
    WaitJob job;
    ASSERT_EQ(create_sync_object(&job.sync), kOk);
    ThreadRunner runner;
    runner.starter = failing_starter;
    starts = 0;
    fail_at = k;
    EXPECT_EQ(runner.run(8, wait_body, &job, wait_abort), kFail) << k;
    EXPECT_EQ(starts, k) << "no thread is started after the failing one";
    EXPECT_FALSE(job.index0_ran);
    EXPECT_TRUE(job.aborted);
    // With k = 5, four workers start and the fifth attempt fails, so four must leave their wait.
    EXPECT_EQ(job.workers_stopped, k - 1);
    destroy_sync_object(job.sync);
  }
}

TEST(ThreadRunner, WorkersSeeWorkHandedOutByIndexZero) {
  WaitJob job;
  ASSERT_EQ(create_sync_object(&job.sync), kOk);
  ThreadRunner runner;
  EXPECT_EQ(runner.run(16, wait_body, &job, wait_abort), kOk);
  EXPECT_TRUE(job.index0_ran);
  EXPECT_FALSE(job.aborted);
  EXPECT_EQ(job.workers_stopped, 15);
  destroy_sync_object(job.sync);
}

// Per-file setup spread over threads: every index exactly once, a failing
// task fails the whole, and a thread that cannot start costs nothing but time.
struct TaskJob {
  std::atomic<int> calls[63];
  std::thread::id caller;
  std::atomic<bool> index0_on_caller{false};
  int failing_index = -1;
};

int count_task(void* p, uint32_t i) {
  TaskJob* job = static_cast<TaskJob*>(p);
  job->calls[i]++;
  if (i == 0) job->index0_on_caller = std::this_thread::get_id() == job->caller;
  // The call is counted before the failure is returned, so a failing index must also show exactly
  // one run.
  return static_cast<int>(i) == job->failing_index ? kFail : kOk;
}

TEST(IndexedTasks, EveryIndexRunsOnceWhateverTheThreadStarts) {
  struct Case { uint32_t n; int fail_start_at; int failing_index; int expected; };
  const Case cases[] = {
      {0, 0, -1, kOk},  {1, 0, -1, kOk},  {8, 0, -1, kOk},   {63, 0, -1, kOk},
      {8, 0, 5, kFail}, {8, 0, 0, kFail}, {8, 1, -1, kOk},   {8, 4, -1, kOk},
      {8, 4, 6, kFail},
  };
  for (const Case& c : cases) {
    TaskJob job;
    for (auto& n : job.calls) n = 0;
    job.caller = std::this_thread::get_id();
    job.failing_index = c.failing_index;
    starts = 0;
    fail_at = c.fail_start_at;
    EXPECT_EQ(run_indexed_tasks(c.n, count_task, &job, failing_starter), c.expected)
        << c.n << " " << c.fail_start_at << " " << c.failing_index;
    // Scans all 63 slots, so an index run beyond n is caught as well.
    for (uint32_t i = 0; i < 63; ++i)
      EXPECT_EQ(job.calls[i].load(), i < c.n ? 1 : 0) << "index " << i << " of " << c.n;
    if (c.n > 0) {
      EXPECT_TRUE(job.index0_on_caller);
    }
  }
  TaskJob job;
  EXPECT_EQ(run_indexed_tasks(64, count_task, &job), kFail) << "at most 63";
}

TEST(WorkerCount, AtMostOnePerGroup) {
  struct Case { uint32_t tiles; int requested; uint32_t expected; };
  // Sixteen tiles make a group: 17 tiles give 2 workers, and 81 give 6 groups, cut to the 4
  // requested. The largest tile count catches rounding up in 32 bits, where adding 15 would wrap
  // to 14.
  const Case cases[] = {
      {16, 8, 1},   {17, 8, 2},   {80, 8, 5},  {81, 4, 4},   {129, 8, 8},    {1, 64, 1},
      {100000, 0, 1}, {100000, 1, 1}, {100000, 64, 63}, {129, 2, 2}, {1u << 31, 64, 63},
      {0xFFFFFFFFu, 64, 63},
  };
  for (const Case& c : cases)
    EXPECT_EQ(worker_count(c.tiles, c.requested), c.expected) << c.tiles << " " << c.requested;
}

}  // namespace
}  // namespace kivor
