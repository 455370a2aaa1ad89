// Threads, one exclusive lock and one condition variable. Thread start can
// fail and says so (std::thread would abort without exceptions).
#pragma once

#include <pthread.h>

#include "platform/result.h"

namespace kivor {

struct ThreadHandle {
  pthread_t id{};
  bool started = false;
};

// Starts fn(arg) on a 2 MiB stack.
[[nodiscard]] int start_thread(ThreadHandle* h, void* (*fn)(void*), void* arg);
void join_thread(ThreadHandle* h);

class Mutex {
 public:
  Mutex() { pthread_mutex_init(&m_, nullptr); }
  ~Mutex() { pthread_mutex_destroy(&m_); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }
  pthread_mutex_t* native() { return &m_; }

 private:
  pthread_mutex_t m_;
};

class CondVar {
 public:
  CondVar() { pthread_cond_init(&c_, nullptr); }
  ~CondVar() { pthread_cond_destroy(&c_); }
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  // The mutex must be held; it is released while sleeping.
  void wait(Mutex& m) { pthread_cond_wait(&c_, m.native()); }
  void wake_all() { pthread_cond_broadcast(&c_); }

 private:
  pthread_cond_t c_;
};

}  // namespace kivor
