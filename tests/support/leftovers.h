// SPDX-License-Identifier: MIT
// leftovers.h - the search of a stack that a call has run on for what it must not leave
// there: the subkeys of a key in every form the module's code holds them, and blocks of
// plaintext. Freestanding (the mem* functions only), so that the wipe tests of the ELF
// builds, of the Windows DLLs and of the bare emulated processor search alike.
//
// A lone 16-bit word is no proof: spilled data would match one of 104 subkeys every few
// hundred words by chance. So every form searched is 32 bits or more, in the layout a vector,
// a table or a spill slot gives it, and counts only where it stands at the same place after
// the same call on other data, which chance does not repeat. Every match counts: the tests
// allow none.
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
      add(w | w << 16, 4, "broadcast subkey", i);
      // A copy of the schedule: two subkeys side by side.
      if (i + 1 < idea::kScheduleWords) add(w | next << 16, 4, "copy of the schedule", i);
      // The same with one byte of each word cleared: a wipe that missed half of every word.
      // Four words of them, 64 bits: two words with two zero bytes are as common as small
      // pointers are.
      static constexpr uint64_t kHalves[] = {0xffu, 0xff00u};
      for (const uint64_t mask : kHalves) {
        const auto half = [&](int k) { return schedule[k < idea::kScheduleWords ? k : i] & mask; };
        const uint64_t h = half(i), h1 = half(i + 1);
        add(h | h << 16 | h << 32 | h << 48, 8, "broadcast byte half of a subkey", i);
        if (i + 1 < idea::kScheduleWords) {
          add(h | h << 16 | h1 << 32 | h1 << 48, 8, "byte halves of a table of pairs", i);
        }
        if (i + 3 < idea::kScheduleWords) {
          add(h | h1 << 16 | half(i + 2) << 32 | half(i + 3) << 48, 8,
              "byte halves of the schedule", i);
        }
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
      add(widened, 4, "widened subkey", i, true);
      add(0u - widened, 4, "negated widened subkey", i, true);
      add(zeroResult | zeroResult << 16, 4, "1 - subkey in both halves", i);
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

  // Searches two stacks, `bytes` each, that the same call ran on (at the same address)
  // with other data, for the subkeys: every form at every even offset where both runs left
  // the same word, and the lone subkeys, zero-extended to 32 bits as a general-purpose
  // register leaves them in a spill slot, at every fourth. Key material stands where the
  // call put it whatever the data, as the code is the same; spilled data that matches a form
  // by chance does not match twice. Pointers, the same in both runs, are never as small as a
  // lone subkey; counts and lengths may be, so lone words up to `largestCount` are left out.
  // Returns the number of matches, each reported to `found`.
  size_t searchKeys(const uint8_t* first, const uint8_t* second, size_t bytes,
                    uint32_t largestCount, Found found, void* user) const {
    size_t matches = 0;
    for (size_t at = 0; at + 4 <= bytes; at += 2) {
      uint32_t word, again;
      memcpy(&word, second + at, 4);
      memcpy(&again, first + at, 4);
      if (word != again) continue;
      uint16_t lead;  // the form's first two bytes
      memcpy(&lead, second + at, 2);
      const bool maybeForm = formFilter_[lead / 8] >> (lead & 7) & 1;
      for (size_t f = 0; maybeForm && f < forms_; ++f) {
        const Form& form = form_[f];
        if (at + form.bytes > bytes || memcmp(second + at, &form.value, form.bytes) != 0 ||
            memcmp(first + at, &form.value, form.bytes) != 0) {
          continue;
        }
        ++matches;
        found(user, form.name, at, form.position);
      }
      if (at % 4 == 0 && word <= 0xffff && word > largestCount &&
          (words_[word / 8] >> (word & 7) & 1) != 0) {
        ++matches;
        found(user, "subkey in a register's spill slot", at, -1);
      }
    }
    return matches;
  }

  // Searches `bytes` bytes of `region`, the stack the call ran on, for the blocks of
  // plaintext given to setPlaintext, at every fourth offset: 64 bits, too many for chance.
  // Returns the number of matches, each reported to `found`.
  size_t searchPlaintext(const uint8_t* region, size_t bytes, Found found, void* user) const {
    size_t matches = 0;
    for (size_t at = 0; plainBlocks_ != 0 && at + 8 <= bytes; at += 4) {
      const uint32_t first = firstWord(region + at);
      if ((plainFilter_[(first & 0xffff) / 8] >> (first & 7) & 1) == 0) continue;
      for (size_t b = 0; b < plainBlocks_; ++b) {
        if (memcmp(region + at, plain_ + 8 * b, 8) == 0) {
          ++matches;
          found(user, "block of plaintext", at, -1);
          break;
        }
      }
    }
    return matches;
  }

  // How many different words of `schedule` stand anywhere in `region`, at even offsets: the
  // count the wipe tests made before they searched for forms, which they keep as a coarse
  // check. A table, a temporary or a copy of the schedule shows nearly all of them, while a
  // few may stand in spilled data by chance: kMostWholeSubkeys is allowed.
  static constexpr size_t kMostWholeSubkeys = 12;
  static size_t countWholeSubkeys(const idea::Word* schedule, const uint8_t* region, size_t bytes) {
    size_t count = 0;
    for (int i = 0; i < idea::kScheduleWords; ++i) {
      for (size_t at = 0; at + 2 <= bytes; at += 2) {
        idea::Word onStack;
        memcpy(&onStack, region + at, 2);
        if (onStack == schedule[i]) {
          ++count;
          break;
        }
      }
    }
    return count;
  }

  static constexpr size_t kPlainBlocks = 4099;

 private:
  struct Form {
    uint64_t value;  // its bytes as they stand in memory, little-endian
    size_t bytes;    // 4 or 8
    int position;
    const char* name;
  };
  // 2 schedules of 52 words in 8 forms and their 34 products in 3.
  static constexpr size_t kForms = 2 * (8 * idea::kScheduleWords + 3 * idea::kProducts);

  void add(uint64_t value, size_t bytes, const char* name, int position, bool native32 = false) {
    if (forms_ == kForms) return;
    Form& form = form_[forms_++];
    form.bytes = bytes;
    form.position = position;
    form.name = name;
    // Its bytes as memory holds them: a widened subkey as one 32-bit word of the machine's
    // order, the rest as 16-bit words of it, the lowest (first in `value`) at the lowest
    // address.
    uint8_t* const out = reinterpret_cast<uint8_t*>(&form.value);
    form.value = 0;
    if (native32) {
      const uint32_t v = static_cast<uint32_t>(value);
      memcpy(out, &v, 4);
    } else {
      for (size_t k = 0; k < bytes; k += 2) {
        const uint16_t w = static_cast<uint16_t>(value >> (8 * k));
        memcpy(out + k, &w, 2);
      }
    }
    uint16_t lead;
    memcpy(&lead, out, 2);
    formFilter_[lead / 8] |= static_cast<uint8_t>(1u << (lead & 7));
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
  uint8_t words_[65536 / 8] = {};       // the words of the schedules, one bit each
  uint8_t formFilter_[65536 / 8] = {};  // the low halves of the forms, one bit each
};

#endif  // IDEA_TESTS_LEFTOVERS_H
