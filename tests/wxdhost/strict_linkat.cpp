// SPDX-License-Identifier: MIT
// strict_linkat.cpp - preloaded into wxdhost to give linkat the rule of kernels before 6.10 for a
// process without CAP_DAC_READ_SEARCH: a descriptor is not linked by AT_EMPTY_PATH (ENOENT).
// With /proc hidden too, the tool must then fall back to a named temporary file, the one case
// where a signal has a name to remove.
#include <cerrno>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int linkat(int olddirfd, const char* oldpath,
                                                             int newdirfd, const char* newpath,
                                                             int flags) {
  if (flags & AT_EMPTY_PATH) {
    errno = ENOENT;
    return -1;
  }
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const Linkat next = reinterpret_cast<Linkat>(dlsym(RTLD_NEXT, "linkat"));
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}
