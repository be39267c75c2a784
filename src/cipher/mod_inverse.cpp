// SPDX-License-Identifier: MIT
// mod_inverse.cpp - the inverse under multiplication modulo 65537.
//
// The extended Euclidean algorithm on 65537 and x, written without a data-dependent
// branch: the subkeys it inverts are key material, so every argument runs the same
// fixed number of division steps, and a step after the remainder reached 1 is computed
// and then discarded through masks. No argument needs more than 18 divisions.
#include "cipher.h"

namespace idea {
namespace {

// All ones when v == 1, else 0 (v below 2^31).
inline uint32_t maskIfOne(uint32_t v) {
  return 0u - (((v ^ 1u) - 1u) >> 31);
}
// All ones when v is 0 or 1, else 0 (v below 2^31).
inline uint32_t maskIfBelowTwo(uint32_t v) {
  return 0u - (((v >> 1) - 1u) >> 31);
}
inline uint32_t select(uint32_t mask, uint32_t ifSet, uint32_t ifClear) {
  return (ifSet & mask) | (ifClear & ~mask);
}

}  // namespace

Word modInverse(Word argument) {
  constexpr uint32_t kModulus = 65537;
  // Invariant, modulo 65537: x == v * argument and y == -u * argument.
  // u and v stay at most 32768; quotients below 65537 keep q * u within 32 bits.
  const uint32_t trivial = maskIfBelowTwo(argument);  // 0 and 1 are their own inverses
  uint32_t x = select(trivial, 2u, argument);         // a safe divisor for those two

  uint32_t y = kModulus % x;
  uint32_t u = kModulus / x;
  uint32_t v = 1;
  uint32_t result = (1u - u) & 0xffffu;
  uint32_t done = maskIfOne(y);

  // Step counts once done are irrelevant: x and y stay frozen and neither is 0 then.
  for (int step = 0; step < 9; ++step) {
    uint32_t q = x / y;
    x = select(done, x, x - q * y);
    v = select(done, v, v + q * u);
    uint32_t finished = maskIfOne(x) & ~done;
    result = select(finished, v & 0xffffu, result);
    done |= finished;

    q = y / x;
    y = select(done, y, y - q * x);
    u = select(done, u, u + q * v);
    finished = maskIfOne(y) & ~done;
    result = select(finished, (1u - u) & 0xffffu, result);
    done |= finished;
  }
  return static_cast<Word>(select(trivial, argument, result));
}

}  // namespace idea
