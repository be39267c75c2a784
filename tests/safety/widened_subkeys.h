// SPDX-License-Identifier: MIT
// widened_subkeys.h - the forms in which subkey tables keep a product subkey, for the
// tests that search a stack for key material left behind. No library needed.
#ifndef IDEA_TESTS_WIDENED_SUBKEYS_H
#define IDEA_TESTS_WIDENED_SUBKEYS_H

#include <stdint.h>

#include "cipher.h"

// 65535 * R or its negation modulo 2^32 (R the subkey's residue, 1 .. 65536), or 1 - R in
// both halves, as 32-bit words. Such a word gives the subkey back at once, though none of
// its halves is the subkey itself.
struct WidenedSubkey {
  uint32_t widened, negated, zeroPair;

  explicit WidenedSubkey(idea::Word subkey) {
    const uint32_t residue = static_cast<idea::Word>(subkey - 1u) + 1u;
    widened = 65535u * residue;
    negated = 0u - widened;
    const uint32_t zeroResult = (1u - residue) & 0xffffu;
    zeroPair = zeroResult | zeroResult << 16;
  }
  bool matches(uint32_t word) const {
    return word == widened || word == negated || word == zeroPair;
  }
};

#endif  // IDEA_TESTS_WIDENED_SUBKEYS_H
