// SPDX-License-Identifier: MIT
// leftovers.h - the search of a stack that a call has run on for what it must not leave
// there: the subkeys of a key in every form the module's code holds them, and blocks of
// plaintext. Freestanding (the mem* functions only), so that the wipe tests of the ELF
// builds, of the Windows DLLs and of the bare emulated processor search alike.
//
// A lone 16-bit word is no proof: spilled data would match one of 104 subkeys every few
// hundred words by chance. So every form searched is 32 bits or more, in the layout a vector
// or a table gives it (a chance match about one in 2^32 / 1000 words), and a lone subkey,
// such as a general-purpose register leaves in its spill slot, counts where it stands at the
// same place after the same call on other data. Every match counts: the tests allow none.
#ifndef IDEA_TESTS_LEFTOVERS_H
#define IDEA_TESTS_LEFTOVERS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cipher.h"

// The forms of the subkeys of one or more schedules, and the plaintext blocks, to look for.
class Leftovers {
 public:
  // What was found, at which byte of the region, and the schedule word it gives away.
  using Found = void (*)(void* user, const char* form, size_t at, int position);

  // A schedule whose words are all to be found. For the forms to be rare, each byte of its
  // words should be at least 0x10 (a word then stands above any count or length of a few
  // hundred blocks) and differ from the stack's paint.
  void addSchedule(const idea::Word* schedule) {
    for (int i = 0; i < idea::kScheduleWords; ++i) {
      const uint32_t w = schedule[i];
      const uint32_t next = schedule[i + 1 < idea::kScheduleWords ? i + 1 : i];
      // A vector or a 32-bit pair of words that broadcasts the subkey.
      add(w | w << 16, "broadcast subkey", i);
      // A copy of the schedule: two subkeys side by side.
      if (i + 1 < idea::kScheduleWords) add(w | next << 16, "copy of the schedule", i);
      // The same with one byte of each word cleared: a wipe that missed half of every word.
      for (const uint32_t mask : {0xffu, 0xff00u}) {
        const uint32_t h = w & mask, hNext = next & mask;
        add(h | h << 16, "broadcast byte half of a subkey", i);
        if (i + 1 < idea::kScheduleWords) add(h | hNext << 16, "byte halves of the schedule", i);
      }
    }
    for (int i = 0; i < idea::kScheduleWords; ++i) {
      words_[schedule[i] / 8] |= static_cast<uint8_t>(1u << (schedule[i] & 7));
    }
    // The widened forms tables derive from product subkeys: 65535 * R or its negation
    // modulo 2^32 (R the subkey's residue, 1 .. 65536), or 1 - R in both halves.
    for (int p = 0; p < idea::kProducts; ++p) {
      const int i = idea::productPosition(p);
      const uint32_t residue = static_cast<idea::Word>(schedule[i] - 1u) + 1u;
      const uint32_t widened = 65535u * residue;
      const uint32_t zeroResult = (1u - residue) & 0xffffu;
      add(widened, "widened subkey", i);
      add(0u - widened, "negated widened subkey", i);
      add(zeroResult | zeroResult << 16, "1 - subkey in both halves", i);
    }
  }

  // Blocks of plaintext that the call handled, `blocks` * 8 bytes, at most kPlainBlocks.
  void setPlaintext(const uint8_t* plain, size_t blocks) {
    plain_ = plain;
    plainBlocks_ = blocks < kPlainBlocks ? blocks : kPlainBlocks;
    memset(plainFilter_, 0, sizeof plainFilter_);
    for (size_t b = 0; b < plainBlocks_; ++b) {
      const uint32_t first = firstWord(plain + 8 * b);
      plainFilter_[(first & 0xffff) / 8] |= static_cast<uint8_t>(1u << (first & 7));
    }
  }

  // Searches `bytes` bytes of `region` (the stack the call ran on): every form at every
  // even offset, plaintext blocks at every fourth. Returns the number of matches, each reported to
  // `found`.
  size_t search(const uint8_t* region, size_t bytes, Found found, void* user) const {
    size_t matches = 0;
    for (size_t at = 0; at + 4 <= bytes; at += 2) {
      uint32_t word;
      memcpy(&word, region + at, 4);
      for (size_t f = 0; f < forms_; ++f) {
        if (form_[f].value != word) continue;
        ++matches;
        found(user, form_[f].name, at, form_[f].position);
      }
      if (at % 4 == 0 && at + 8 <= bytes && plainBlocks_ != 0 &&
          (plainFilter_[(firstWord(region + at) & 0xffff) / 8] >> (firstWord(region + at) & 7) &
           1)) {
        for (size_t b = 0; b < plainBlocks_; ++b) {
          if (memcmp(region + at, plain_ + 8 * b, 8) == 0) {
            ++matches;
            found(user, "block of plaintext", at, -1);
            break;
          }
        }
      }
    }
    return matches;
  }

  // The lone subkeys, zero-extended to 32 bits as a general-purpose register leaves them in
  // a spill slot, that stand at the same offset (a multiple of 4) of two stacks, `bytes`
  // each, that the same call ran on with other data: what spilled data cannot give by
  // chance twice. Pointers, the same in both runs, are never so small; counts and lengths
  // are, so words up to `largestCount` are left out. Returns the number of matches, each
  // reported to `found`.
  size_t searchRepeated(const uint8_t* first, const uint8_t* second, size_t bytes,
                        uint32_t largestCount, Found found, void* user) const {
    size_t matches = 0;
    for (size_t at = 0; at + 4 <= bytes; at += 4) {
      uint32_t a, b;
      memcpy(&a, first + at, 4);
      memcpy(&b, second + at, 4);
      if (a != b || a > 0xffff || a <= largestCount || (words_[a / 8] >> (a & 7) & 1) == 0) {
        continue;
      }
      ++matches;
      found(user, "subkey in a register's spill slot", at, -1);
    }
    return matches;
  }

  static constexpr size_t kPlainBlocks = 4099;

 private:
  struct Form {
    uint32_t value;
    int position;
    const char* name;
  };
  // 2 schedules of 52 words in 6 forms and their 34 products in 3.
  static constexpr size_t kForms = 2 * (6 * idea::kScheduleWords + 3 * idea::kProducts);

  void add(uint32_t value, const char* name, int position) {
    if (forms_ < kForms) form_[forms_++] = {value, position, name};
  }
  static uint32_t firstWord(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    return w;
  }

  Form form_[kForms];
  size_t forms_ = 0;
  const uint8_t* plain_ = nullptr;
  size_t plainBlocks_ = 0;
  uint8_t plainFilter_[65536 / 8];
  uint8_t words_[65536 / 8] = {};  // the words of the schedules, one bit each
};

#endif  // IDEA_TESTS_LEFTOVERS_H
