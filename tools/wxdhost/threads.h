// SPDX-License-Identifier: MIT
// threads.h - the few thread primitives the chunk pipeline needs, over pthreads or Win32 (the
// mingw-w64 compilers at hand have no std::thread), and the number of CPUs to use.
#ifndef WXDHOST_THREADS_H
#define WXDHOST_THREADS_H

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace wxdhost {

// The CPUs this process may run on: its affinity mask, so that `taskset` and job objects are
// obeyed; at least 1.
unsigned usableCpuCount();

class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();
  void lock();
  void unlock();

 private:
  friend class Condition;
#ifdef _WIN32
  SRWLOCK lock_;
#else
  pthread_mutex_t mutex_;
#endif
};

// Holds a Mutex for a scope.
class Locked {
 public:
  explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

class Condition {
 public:
  Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  ~Condition();
  // `mutex` is held by the caller; it is released while waiting and held again on return.
  // Returns also spuriously: callers wait in a loop over their predicate.
  void wait(Mutex& mutex);
  void notifyOne();
  void notifyAll();

 private:
#ifdef _WIN32
  CONDITION_VARIABLE condition_;
#else
  pthread_cond_t condition_;
#endif
};

// A started thread running `run(argument)`; join() before it is destroyed.
class Thread {
 public:
  using Function = void (*)(void* argument);
  // Throws Failure when the system cannot start another thread.
  Thread(Function run, void* argument);
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();
  void join();

 private:
  Function run_;
  void* argument_;
  bool joined_ = false;
#ifdef _WIN32
  static DWORD WINAPI start(LPVOID self);
  HANDLE handle_ = nullptr;
#else
  static void* start(void* self);
  pthread_t thread_{};
#endif
};

}  // namespace wxdhost

#endif  // WXDHOST_THREADS_H
