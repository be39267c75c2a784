// SPDX-License-Identifier: MIT
// failing_random.cpp - preloaded into wxdhost to make the system's random generator fail, so the
// test sees how the tool handles an IV it cannot get.
#include <cerrno>

#include <sys/random.h>

extern "C" __attribute__((visibility("default"))) ssize_t getrandom(void*, size_t, unsigned int) {
  errno = EIO;
  return -1;
}
