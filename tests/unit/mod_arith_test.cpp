// SPDX-License-Identifier: MIT
// Multiplication and inversion modulo 65537 against a plain reference.
#include <gtest/gtest.h>

#include <random>

#include "cipher.h"

using idea::modInverse;
using idea::modMul;
using idea::Word;

namespace {

// 64-bit product modulo 65537, the word 0 standing for 65536.
Word referenceMul(Word a, Word b) {
  // Both factors can be 65536, whose product 2^32 would wrap to 0 in 32 bits, so the reference
  // works in 64.
  const uint64_t wa = a == 0 ? 65536 : a;
  const uint64_t wb = b == 0 ? 65536 : b;
  const uint64_t r = wa * wb % 65537;
  // 65537 is prime and neither factor is a multiple of it, so r is never 0 and the word 0 can only
  // mean 65536.
  return static_cast<Word>(r == 65536 ? 0 : r);
}

}  // namespace

TEST(ModMul, ListedValues) {
  struct Case {
    Word a, b, product;
  };
  // The word 0 acts as -1 modulo 65537: 0 * 0 gives 1, and 0 * 2 gives -2, which is 65535.
  const Case cases[] = {{0, 0, 1},     {0, 1, 0},         {0, 2, 65535},     {0, 65535, 2},
                        {65535, 0, 2}, {1, 12345, 12345}, {65535, 65535, 4}, {32768, 2, 0},
                        {2, 32768, 0}, {256, 256, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(modMul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
}

TEST(ModMul, MatchesReferenceOnBoundaryWordsAndRandomPairs) {
  const Word edges[] = {0, 1, 2, 3, 255, 256, 257, 32767, 32768, 32769, 65534, 65535};
  for (Word a : edges) {
    // The counter is wider than Word; a 16-bit one would wrap at 65535 and never end the loop.
    for (uint32_t b = 0; b < 65536; ++b) {
      ASSERT_EQ(modMul(a, static_cast<Word>(b)), referenceMul(a, static_cast<Word>(b)))
          << a << " * " << b;
      // The reference is symmetric, so the same expected value checks the edge word as second
      // operand.
      ASSERT_EQ(modMul(static_cast<Word>(b), a), referenceMul(a, static_cast<Word>(b)));
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000000; ++i) {
    const Word a = static_cast<Word>(rng()), b = static_cast<Word>(rng());
    ASSERT_EQ(modMul(a, b), referenceMul(a, b)) << a << " * " << b;
  }
}

TEST(ModInverse, ListedValues) {
  struct Case {
    Word x, inverse;
  };
  // For example, 3 * 21846 = 65538, which leaves 1.
  const Case cases[] = {{0, 0},         {1, 1},         {2, 32769}, {3, 21846},
                        {32768, 65535}, {65535, 32768}, {32769, 2}};
  for (const Case& c : cases) EXPECT_EQ(modInverse(c.x), c.inverse) << c.x;
}

TEST(ModInverse, EveryWordIsInvertedAndInvolutive) {
  for (uint32_t x = 0; x < 65536; ++x) {
    const Word w = static_cast<Word>(x);
    const Word inverse = modInverse(w);
    ASSERT_EQ(modMul(w, inverse), 1) << x;
    ASSERT_EQ(modInverse(inverse), w) << x;
  }
}
