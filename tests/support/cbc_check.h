// SPDX-License-Identifier: MIT
// cbc_check.h - the one checker of the CBC loops of the cipher core, which the GoogleTest
// tests, the Windows variants test and the bare-metal emulated program each drive over the
// loops they can run: every buffer arrangement, block counts around every batch
// width, schedules of every kind and data with zero words, against the reference CBC.
// Freestanding (the mem* functions only); failures go to a callback, so that each driver
// reports them its own way.
#ifndef IDEA_TESTS_CBC_CHECK_H
#define IDEA_TESTS_CBC_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cipher.h"
#include "support/arrangements.h"
#include "support/reference_cbc.h"

namespace cbc_check {

using idea::Word;

// A small generator of its own, the same on every target and in every driver.
struct Rng {
  uint64_t state;
  // constexpr, so that a global one is set without a static constructor (none runs on the
  // bare emulated processor).
  explicit constexpr Rng(uint64_t seed) : state(seed * 0x9e3779b97f4a7c15u + 1) {}
  uint32_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
  }
};

// Words of data: random, with a good share of zero words and of whole zero blocks, so that
// products with a zero operand occur in every lane position.
inline void randomData(Rng& rng, uint8_t* data, size_t blocks) {
  for (size_t i = 0; i < blocks * 8; i += 2) {
    const uint32_t r = rng();
    const Word w = (r % 8 == 0) ? 0 : static_cast<Word>(r >> 8);
    data[i] = static_cast<uint8_t>(w);
    data[i + 1] = static_cast<uint8_t>(w >> 8);
  }
  for (size_t b = 0; b < blocks; ++b) {
    if (rng() % 16 == 0) memset(&data[b * 8], 0, 8);
  }
}

// Schedules of every kind: from keys that give zero subkeys (all zero, one bit set at
// either end), from random keys and from random keys with many zero bytes, each in both
// directions; and random words with zeros at random positions (the loops take any 52).
constexpr int kSchedules = 30;
struct Schedules {
  Word s[kSchedules][idea::kScheduleWords];

  // Not a constructor, for the same reason as Rng's.
  void fill() {
    Rng rng(11);
    int n = 0;
    for (int k = 0; k < 12; ++k) {
      uint8_t key[16] = {};
      if (k == 1) key[0] = 0x80;
      if (k == 2) key[15] = 1;
      for (uint8_t& b : key) {
        if (k >= 3 && k < 9) b = static_cast<uint8_t>(rng());
        if (k >= 9) b = (rng() % 4 == 0) ? 0 : static_cast<uint8_t>(rng());
      }
      idea::expandKeySchedule(key, s[n]);
      idea::invertKeySchedule(s[n], s[n + 1]);
      n += 2;
    }
    for (; n < kSchedules; ++n) {
      for (Word& w : s[n]) w = (rng() % 4 == 0) ? 0 : static_cast<Word>(rng());
    }
  }
};

// Block counts around every batch width (8, 16, 32) and their sums, groups of every size of
// the widest batches (four to eight, eight and two or three, sixteen twice and two), and long
// runs.
constexpr size_t kShortCounts = 71;  // 0 to 70
constexpr size_t kLongCounts[] = {95,  96,  97,  127, 128, 129,  159,  160, 161,
                                  192, 255, 256, 257, 320, 352, 1000, 1088, 4099};
constexpr size_t kCounts = kShortCounts + sizeof kLongCounts / sizeof kLongCounts[0];
constexpr size_t countAt(size_t i) {
  return i < kShortCounts ? i : kLongCounts[i - kShortCounts];
}
constexpr size_t kMostBlocks = 4099;
constexpr size_t kMargin = 40;

// The memory of a check, large enough for its longest run; static in the drivers.
struct Workspace {
  uint8_t input[kMostBlocks * 8];
  uint8_t expected[kMostBlocks * 8];
  uint8_t buffer[kMostBlocks * 8 + 2 * kMargin + 32];
  uint8_t before[sizeof buffer];
  uint8_t separate[kMostBlocks * 8 + 2 * kMargin];
  uint8_t separateBefore[sizeof separate];
};

// What went wrong, in which run: `name` the loop's.
struct Failure {
  const char* what;
  const char* name;
  size_t blocks;
  size_t split;
  const char* arrangement;
};
using Report = void (*)(void* user, const Failure& failure);

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Runs `function` over w.input (`blocks` blocks) in arrangement `a`, in two calls split at
// `split` blocks, and checks the output against w.expected, every byte outside the output
// (and the input, when separate) unchanged, and the chain: the last ciphertext block (the
// input's when decrypting, the output's when encrypting), or the IV when there was none.
// Returns whether all held.
inline bool checkRun(Workspace& w, idea::BlocksCbcFunction function, bool encrypts,
                     const char* name, const Arrangement& a, size_t blocks, const Word* s,
                     const uint8_t* iv, size_t split, Report report, void* user) {
  const size_t length = blocks * 8;
  const size_t size = 2 * kMargin + length + a.shift + a.offset;
  for (size_t i = 0; i < size; ++i) w.buffer[i] = static_cast<uint8_t>(0xa5 ^ i);
  uint8_t* out = &w.buffer[kMargin + a.offset];
  const uint8_t* in;
  const size_t separateSize = length + 2 * kMargin;
  if (a.separate) {
    memset(w.separate, 0x3c, separateSize);
    memcpy(&w.separate[kMargin + a.offset % 2], w.input, length);
    in = &w.separate[kMargin + a.offset % 2];
    memcpy(w.separateBefore, w.separate, separateSize);
  } else {
    memcpy(out + a.shift, w.input, length);
    in = out + a.shift;
  }
  memcpy(w.before, w.buffer, size);
  uint32_t chain[2] = {load32(iv), load32(iv + 4)};
  function(in, out, split, s, chain);
  function(in + 8 * split, out + 8 * split, blocks - split, s, chain);

  bool ok = true;
  const auto fail = [&](const char* what) {
    ok = false;
    report(user, {what, name, blocks, split, a.name});
  };
  if (memcmp(out, w.expected, length) != 0) fail("output");
  for (size_t i = 0; i < size; ++i) {
    const bool inOutput = i >= kMargin + a.offset && i < kMargin + a.offset + length;
    if (!inOutput && w.buffer[i] != w.before[i]) {
      fail("a byte outside the output written");
      break;
    }
  }
  if (a.separate && memcmp(w.separate, w.separateBefore, separateSize) != 0) {
    fail("the separate input written");
  }
  const uint8_t* last = blocks == 0 ? iv : (encrypts ? w.expected : w.input) + length - 8;
  if (chain[0] != load32(last) || chain[1] != load32(last + 4)) fail("chain");
  return ok;
}

// Every count, every arrangement, the schedules in turn, random data, IV and split: the
// reference gives the expected result. Stops at the first run that fails. Returns the
// number of runs.
inline size_t checkImplementation(Workspace& w, const Schedules& schedules,
                                  idea::BlocksCbcFunction function, bool encrypts, const char* name,
                                  uint64_t seed, Report report, void* user) {
  Rng rng(seed);
  size_t round = 0, runs = 0;
  for (size_t c = 0; c < kCounts; ++c) {
    const size_t blocks = countAt(c);
    for (const Arrangement& a : kArrangements) {
      const Word* s = schedules.s[round++ % kSchedules];
      uint8_t iv[8];
      for (uint8_t& b : iv) b = (rng() % 4 == 0) ? 0 : static_cast<uint8_t>(rng());
      randomData(rng, w.input, blocks);
      if (encrypts) {
        referenceCbcEncrypt(w.input, w.expected, blocks, s, iv);
      } else {
        referenceCbcDecrypt(w.input, w.expected, blocks, s, iv);
      }
      const size_t split = blocks == 0 ? 0 : rng() % (blocks + 1);
      ++runs;
      if (!checkRun(w, function, encrypts, name, a, blocks, s, iv, split, report, user)) {
        return runs;
      }
    }
  }
  return runs;
}

// Every schedule over zero blocks and random ones, in calls of 216 blocks: for every
// decryption variant that is interleaved batches, lone batches of each narrower width and,
// for the widest, lone batches of its own (128 + 2 * 32 + 16 + 8 with AVX-512BW), so that
// the lane positions of zero words and zero subkeys come up in every kind of product.
// Returns the number of calls.
inline size_t checkZeroWordsInEveryLane(Workspace& w, const Schedules& schedules,
                                        idea::BlocksCbcFunction function, const char* name,
                                        Report report, void* user) {
  constexpr size_t kBlocks = 216;
  Rng rng(3);
  size_t runs = 0;
  for (const auto& s : schedules.s) {
    memset(w.input, 0, kBlocks * 8);  // all-zero blocks first
    for (int trial = 0; trial < 3; ++trial) {
      const uint8_t iv[8] = {0, 0, 0, 0, 1, 0, 0, 0};
      referenceCbcDecrypt(w.input, w.expected, kBlocks, s, iv);
      uint32_t chain[2] = {load32(iv), load32(iv + 4)};
      function(w.input, w.buffer, kBlocks, s, chain);
      ++runs;
      if (memcmp(w.buffer, w.expected, kBlocks * 8) != 0) {
        report(user, {"zero words", name, kBlocks, kBlocks, "separate"});
        return runs;
      }
      randomData(rng, w.input, kBlocks);
    }
  }
  return runs;
}

}  // namespace cbc_check

#endif  // IDEA_TESTS_CBC_CHECK_H
