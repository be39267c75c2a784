// SPDX-License-Identifier: MIT
// key_schedule.cpp - expansion of a 16-byte key into 52 subkeys, and the inversion of
// an encryption schedule into the decryption schedule that the same transform runs.
#include "cipher.h"

namespace idea {

void expandKeySchedule(const uint8_t* key, UnalignedWord* schedule) {
  // The key is read big-endian, unlike the data blocks.
  for (int i = 0; i < 8; ++i) {
    schedule[i] = static_cast<Word>(key[2 * i] << 8 | key[2 * i + 1]);
  }
  // Each further group of eight is the previous one rotated left by 25 bits as a
  // 128-bit number: word n takes the low 7 bits of one source and the high 9 of the
  // next, both from the group before its own.
  for (int n = 8; n < kScheduleWords; ++n) {
    const int j = n % 8;
    const int base = n - j - 8;
    const Word high = schedule[base + (j + 1) % 8];
    const Word low = schedule[base + (j + 2) % 8];
    schedule[n] = static_cast<Word>(high << 9 | low >> 7);
  }
}

namespace {

__attribute__((always_inline)) inline void invertInto(const UnalignedWord* source,
                                                      UnalignedWord* destination) {
  // Everything is computed before the destination is touched, so it may be the source.
  Word temporary[kScheduleWords];
  for (int m = 0; m <= 8; ++m) {
    const int from = 48 - 6 * m;  // first position of group 8 - m of the source
    temporary[6 * m] = modInverse(source[from]);
    temporary[6 * m + 3] = modInverse(source[from + 3]);
    // The middle words change places after every round but the last, so the
    // addition subkeys swap except in the first and the last group.
    const bool ownOrder = (m == 0 || m == 8);
    const Word negatedFirst = static_cast<Word>(0u - source[from + 1]);
    const Word negatedSecond = static_cast<Word>(0u - source[from + 2]);
    temporary[6 * m + 1] = ownOrder ? negatedFirst : negatedSecond;
    temporary[6 * m + 2] = ownOrder ? negatedSecond : negatedFirst;
    if (m < 8) {
      temporary[6 * m + 4] = source[from - 2];
      temporary[6 * m + 5] = source[from - 1];
    }
  }
  for (int i = 0; i < kScheduleWords; ++i) {
    const Word value = temporary[i];
    secureWipe(&temporary[i], sizeof temporary[i]);
    destination[i] = value;
  }
  // modInverse's frame: it calls nothing, and its saved registers held subkeys (i386,
  // s390x).
  clearStackBelow(kModInverseFrameBytes);
}

}  // namespace

void invertKeySchedule(const UnalignedWord* source, UnalignedWord* destination) {
  runInClearedFrame([&]() __attribute__((always_inline)) { invertInto(source, destination); });
}

}  // namespace idea
