// SPDX-License-Identifier: MIT
// paused_open.cpp - preloaded into wxdhost to hold its first open for writing of the name
// WXDHOST_PAUSE_NAME (the last component of the path) until the test is ready: the open makes
// the file WXDHOST_PAUSE_MARK, waits until the test removes it (10 seconds at most), and then
// opens. The test changes the path meanwhile, at the one moment a tool that looked at the path
// before opening it would be fooled. With WXDHOST_PAUSE_READ set instead of the name, the first
// read at an offset (pread) waits so: the test changes the input's size while it is read.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

// Makes the mark and waits until the test has removed it.
void pauseAtMark(const char* mark) {
  const int saved = errno;
  using Open = int (*)(const char*, int, ...);
  static const Open realOpen = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "open"));
  const int fd = realOpen(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  const struct timespec step = {0, 10000000};
  for (int i = 0; i < 1000 && access(mark, F_OK) == 0; ++i) nanosleep(&step, nullptr);
  errno = saved;
}

void pauseIfNamed(const char* path, int flags) {
  static bool done = false;
  const char* name = std::getenv("WXDHOST_PAUSE_NAME");
  const char* mark = std::getenv("WXDHOST_PAUSE_MARK");
  if (done || name == nullptr || mark == nullptr || (flags & O_ACCMODE) == O_RDONLY) return;
  const char* slash = std::strrchr(path, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : path, name) != 0) return;
  done = true;
  pauseAtMark(mark);
}

unsigned modeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, unsigned) : 0;
}

}  // namespace

#define PAUSED_OPEN(name)                                                                        \
  extern "C" __attribute__((visibility("default"))) int name(const char* path, int flags, ...) { \
    va_list args;                                                                                \
    va_start(args, flags);                                                                       \
    const unsigned mode = modeOf(flags, args);                                                   \
    va_end(args);                                                                                \
    pauseIfNamed(path, flags);                                                                   \
    using Open = int (*)(const char*, int, ...);                                                 \
    static const Open next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, #name));                    \
    return next(path, flags, mode);                                                              \
  }
#define PAUSED_OPENAT(name)                                                                        \
  extern "C" __attribute__((visibility("default"))) int name(int dir, const char* path, int flags, \
                                                             ...) {                                \
    va_list args;                                                                                  \
    va_start(args, flags);                                                                         \
    const unsigned mode = modeOf(flags, args);                                                     \
    va_end(args);                                                                                  \
    pauseIfNamed(path, flags);                                                                     \
    using Openat = int (*)(int, const char*, int, ...);                                            \
    static const Openat next = reinterpret_cast<Openat>(dlsym(RTLD_NEXT, #name));                  \
    return next(dir, path, flags, mode);                                                           \
  }

PAUSED_OPEN(open)
PAUSED_OPEN(open64)
PAUSED_OPENAT(openat)
PAUSED_OPENAT(openat64)

// The checked forms that _FORTIFY_SOURCE makes of a call with no mode, which the tool's
// packaged build is compiled with.
#define PAUSED_OPEN_2(name)                                                                 \
  extern "C" __attribute__((visibility("default"))) int name(const char* path, int flags) { \
    pauseIfNamed(path, flags);                                                              \
    using Open2 = int (*)(const char*, int);                                                \
    static const Open2 next = reinterpret_cast<Open2>(dlsym(RTLD_NEXT, #name));             \
    return next(path, flags);                                                               \
  }
#define PAUSED_OPENAT_2(name)                                                           \
  extern "C" __attribute__((visibility("default"))) int name(int dir, const char* path, \
                                                             int flags) {               \
    pauseIfNamed(path, flags);                                                          \
    using Openat2 = int (*)(int, const char*, int);                                     \
    static const Openat2 next = reinterpret_cast<Openat2>(dlsym(RTLD_NEXT, #name));     \
    return next(dir, path, flags);                                                      \
  }

PAUSED_OPEN_2(__open_2)
PAUSED_OPEN_2(__open64_2)
PAUSED_OPENAT_2(__openat_2)
PAUSED_OPENAT_2(__openat64_2)

static void pauseAtFirstRead() {
  static std::atomic<bool> done{false};
  const char* mark = std::getenv("WXDHOST_PAUSE_MARK");
  if (std::getenv("WXDHOST_PAUSE_READ") != nullptr && mark != nullptr && !done.exchange(true))
    pauseAtMark(mark);
}

#define PAUSED_PREAD(name)                                                                    \
  extern "C" __attribute__((visibility("default"))) ssize_t name(int fd, void* out,            \
                                                                 size_t size, off_t offset) { \
    pauseAtFirstRead();                                                                       \
    using Pread = ssize_t (*)(int, void*, size_t, off_t);                                     \
    static const Pread next = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, #name));               \
    return next(fd, out, size, offset);                                                       \
  }

PAUSED_PREAD(pread)
PAUSED_PREAD(pread64)
