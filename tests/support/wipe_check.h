// SPDX-License-Identifier: MIT
// wipe_check.h - the one search of what a call leaves on the stack, which the wipe test (ELF
// builds and Windows DLLs) and the bare-metal emulated program both drive: the call runs
// twice, on two sets of data, on a stack painted with a canary; each time the part it used
// is searched for the plaintext it handled and whole subkeys are counted, and after the
// second run the forms of the subkeys are searched where both runs left the same bytes
// (tests/support/leftovers.h says why only there). Freestanding (the mem* functions only):
// the driver runs the call on a stack of its own and reports the findings its own way.
#ifndef IDEA_TESTS_WIPE_CHECK_H
#define IDEA_TESTS_WIPE_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cipher.h"
#include "support/leftovers.h"

namespace wipe_check {

// The paint, a byte no subkey of kKey holds.
constexpr uint8_t kCanary = 0xa5;

// A key whose schedules each hold 52 different words, each at least 0x1000 and no byte of
// them 0 or a canary byte, so that a match is hardly ever chance.
constexpr uint8_t kKey[16] = {0xc7, 0xcb, 0xc6, 0xcd, 0x4b, 0x34, 0x93, 0xad,
                              0x95, 0x8e, 0xad, 0x9c, 0x1b, 0x92, 0x79, 0x18};

// How many bytes at the top of `painted` (`bytes` long, painted with kCanary before the
// call) the call changed. A stack grows down, so the part used ends at the top.
inline size_t usedBytes(const uint8_t* painted, size_t bytes) {
  size_t untouched = 0;
  while (untouched < bytes && painted[untouched] == kCanary) ++untouched;
  return bytes - untouched;
}

// One run of the call, as the driver's runner returns it: the part of the painted stack that
// the call used (`bytes` bytes from `used` up to the top), how much was painted, and the
// blocks of plaintext that the call handled in this run.
struct Stack {
  const uint8_t* used;
  size_t bytes;
  size_t painted;
  const uint8_t* plaintext;
};
// Paints the stack, runs the call on it on data set `set` (0, then 1) and returns what it used.
using Run = Stack (*)(void* user, int set);

enum class Kind {
  kOffThePaintedStack,  // the call used none of the painted stack, or all of it
  kPlaintext,           // a block of plaintext, in either run
  kWholeSubkeys,        // more than Leftovers::kMostWholeSubkeys words of a schedule, in either run
  kKeyForm,             // a form of a subkey at the same place after both runs
};

struct Finding {
  Kind kind;
  int run;           // 0 or 1; 1 for kKeyForm
  const char* form;  // what was found, for kPlaintext and kKeyForm
  size_t below;      // how many bytes below the top of the stack it stands
  int position;      // the schedule word it gives away, or -1
  size_t nth;        // its rank among the findings of its search, from 0: a driver may print
                     // only the first few
};
using Report = void (*)(void* user, const Finding& finding);

// What the two runs gave, by kind; every count is 0 when nothing was left.
struct Outcome {
  size_t offThePaintedStack = 0;
  size_t plaintext = 0;
  size_t wholeSubkeys = 0;
  size_t keyForms = 0;
  size_t total() const { return offThePaintedStack + plaintext + wholeSubkeys + keyForms; }
};

namespace detail {

struct Search {
  Report report;
  void* user;
  Kind kind;
  int run;
  size_t top;  // the searched bytes, which end at the top of the stack
  size_t found;
};

inline void forward(void* user, const char* form, size_t at, int position) {
  Search& s = *static_cast<Search*>(user);
  s.report(s.user, {s.kind, s.run, form, s.top - at, position, s.found++});
}

}  // namespace detail

// Runs the call twice through `run` and searches both runs. `leftovers` holds the forms of
// the schedules `encryption` and `decryption` (addSchedule); its plaintext is set here.
// `blocks` is the count of the call: the last Leftovers::kPlainBlocks of them are searched
// for, and lone words up to the length in bytes (and a little more) are taken for counts.
// `scratch` (`scratchBytes`, as many as the stack painted) keeps the first run's stack.
inline Outcome checkTwoRuns(Leftovers& leftovers, const idea::Word* encryption,
                            const idea::Word* decryption, size_t blocks, Run run, void* runUser,
                            uint8_t* scratch, size_t scratchBytes, Report report, void* user) {
  Outcome outcome;
  size_t firstUsed = 0;
  for (int set = 0; set < 2; ++set) {
    const Stack stack = run(runUser, set);
    if (stack.bytes == 0 || stack.bytes >= stack.painted) {
      ++outcome.offThePaintedStack;
      report(user, {Kind::kOffThePaintedStack, set, nullptr, 0, -1, 0});
    }
    const size_t plainBlocks = blocks < Leftovers::kPlainBlocks ? blocks : Leftovers::kPlainBlocks;
    // The last blocks: a padded copy holds those.
    leftovers.setPlaintext(stack.plaintext + 8 * (blocks - plainBlocks), plainBlocks);
    detail::Search plain{report, user, Kind::kPlaintext, set, stack.bytes, 0};
    outcome.plaintext +=
        leftovers.searchPlaintext(stack.used, stack.bytes, detail::forward, &plain);
    if (Leftovers::countWholeSubkeys(encryption, stack.used, stack.bytes) >
            Leftovers::kMostWholeSubkeys ||
        Leftovers::countWholeSubkeys(decryption, stack.used, stack.bytes) >
            Leftovers::kMostWholeSubkeys) {
      ++outcome.wholeSubkeys;
      report(user, {Kind::kWholeSubkeys, set, nullptr, 0, -1, 0});
    }
    if (set == 0) {
      // The top of the stack: the second run is compared from there down.
      firstUsed = stack.bytes < scratchBytes ? stack.bytes : scratchBytes;
      memcpy(scratch, stack.used + stack.bytes - firstUsed, firstUsed);
    } else {
      // Both runs end at the top of the stack: the same offsets from there on.
      const size_t both = stack.bytes < firstUsed ? stack.bytes : firstUsed;
      detail::Search keys{report, user, Kind::kKeyForm, set, both, 0};
      outcome.keyForms +=
          leftovers.searchKeys(scratch + firstUsed - both, stack.used + stack.bytes - both, both,
                               static_cast<uint32_t>(8 * blocks + 64), detail::forward, &keys);
    }
  }
  return outcome;
}

}  // namespace wipe_check

#endif  // IDEA_TESTS_WIPE_CHECK_H
