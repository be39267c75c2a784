// SPDX-License-Identifier: MIT
// threads.cpp - mutexes, conditions and threads over pthreads or Win32.
#include "threads.h"

#include <cstring>
#include <string>

#include "failure.h"

#ifndef _WIN32
#include <sched.h>
#include <unistd.h>
#endif

namespace wxdhost {

#ifdef _WIN32

unsigned usableCpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  unsigned count = 0;
  // Each pass clears the lowest set bit of the mask, so 1011 goes to 1010, 1000 and 0 and counts
  // 3. If the call fails, the count stays 0 and 1 is returned.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
    for (; process != 0; process &= process - 1) ++count;
  return count > 0 ? count : 1;
}

Mutex::Mutex() {
  InitializeSRWLock(&lock_);
}
Mutex::~Mutex() = default;
void Mutex::lock() {
  AcquireSRWLockExclusive(&lock_);
}
void Mutex::unlock() {
  ReleaseSRWLockExclusive(&lock_);
}

Condition::Condition() {
  InitializeConditionVariable(&condition_);
}
Condition::~Condition() = default;
void Condition::wait(Mutex& mutex) {
  // The final 0 says that the lock is held in exclusive mode, which is how lock() takes it.
  SleepConditionVariableSRW(&condition_, &mutex.lock_, INFINITE, 0);
}
void Condition::notifyOne() {
  WakeConditionVariable(&condition_);
}
void Condition::notifyAll() {
  WakeAllConditionVariable(&condition_);
}

Thread::Thread(Function run, void* argument) : run_(run), argument_(argument) {
  // The new thread reads run_ and argument_ through `this`; both are set before the body runs, and
  // the object must stay in place until join().
  handle_ = CreateThread(nullptr, 0, start, this, 0, nullptr);
  if (handle_ == nullptr)
    throw Failure("cannot start a thread (error " + std::to_string(GetLastError()) + ")");
}

DWORD WINAPI Thread::start(LPVOID self) {
  auto* thread = static_cast<Thread*>(self);
  thread->run_(thread->argument_);
  return 0;
}

void Thread::join() {
  // The destructor calls join() again after an explicit one, and by then the handle is closed.
  if (joined_) return;
  WaitForSingleObject(handle_, INFINITE);
  CloseHandle(handle_);
  joined_ = true;
}

#else

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Fails with EINVAL when the kernel's CPU mask is larger than cpu_set_t; the count of online
  // CPUs, which ignores affinity, then stands in.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

Mutex::Mutex() {
  pthread_mutex_init(&mutex_, nullptr);
}
Mutex::~Mutex() {
  pthread_mutex_destroy(&mutex_);
}
void Mutex::lock() {
  pthread_mutex_lock(&mutex_);
}
void Mutex::unlock() {
  pthread_mutex_unlock(&mutex_);
}

Condition::Condition() {
  pthread_cond_init(&condition_, nullptr);
}
Condition::~Condition() {
  pthread_cond_destroy(&condition_);
}
void Condition::wait(Mutex& mutex) {
  pthread_cond_wait(&condition_, &mutex.mutex_);
}
void Condition::notifyOne() {
  pthread_cond_signal(&condition_);
}
void Condition::notifyAll() {
  pthread_cond_broadcast(&condition_);
}

Thread::Thread(Function run, void* argument) : run_(run), argument_(argument) {
  // pthread_create returns its error code and does not set errno. A throw below skips the
  // destructor, so no join() is tried on a thread that never started.
  const int error = pthread_create(&thread_, nullptr, start, this);
  // EAGAIN is most often memory for the thread's stack, which fewer threads need less of.
  if (error != 0)
    throw Failure(std::string("cannot start a thread: ") + std::strerror(error) +
                  (error == EAGAIN ? "; fewer --threads need less memory (1 starts none)" : ""));
}

void* Thread::start(void* self) {
  auto* thread = static_cast<Thread*>(self);
  thread->run_(thread->argument_);
  return nullptr;
}

void Thread::join() {
  // Joining a pthread twice is undefined, so later calls return here.
  if (joined_) return;
  pthread_join(thread_, nullptr);
  joined_ = true;
}

#endif

Thread::~Thread() {
  // Blocks until run_ returns, so whatever tells the thread to stop must happen before
  // destruction.
  join();
}

}  // namespace wxdhost
