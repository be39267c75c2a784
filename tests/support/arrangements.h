// SPDX-License-Identifier: MIT
// arrangements.h - where a test puts the output of a CBC call relative to its input, for the
// white-box tests and the emulated AVX-512BW program alike. No library needed.
#ifndef IDEA_TESTS_ARRANGEMENTS_H
#define IDEA_TESTS_ARRANGEMENTS_H

#include <stddef.h>

// Where the output stands relative to the input inside one buffer. A shift of 0 is in
// place; 4 and 8 put the output that far below an overlapping input; "separate" uses a
// second buffer. Odd offsets test unaligned blocks.
struct Arrangement {
  const char* name;
  bool separate;
  size_t shift;
  size_t offset;
};
inline constexpr Arrangement kArrangements[] = {
    {"separate", true, 0, 0},        {"separate, odd", true, 0, 3},
    {"in place", false, 0, 0},       {"in place, odd", false, 0, 1},
    {"output 4 below", false, 4, 0}, {"output 8 below", false, 8, 5},
};

#endif  // IDEA_TESTS_ARRANGEMENTS_H
