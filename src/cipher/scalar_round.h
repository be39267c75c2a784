// SPDX-License-Identifier: MIT
// scalar_round.h - the round of IDEA on words in general-purpose registers, its products
// from a 32-bit multiplication by a subkey prepared once per call. The decryption's
// scalar variant and the encryption outside x86 use it; the i386 encryption takes its
// table of subkeys and its cheap operations.
//
// Internal linkage and always inline: each file that includes it gets its own copy.
#ifndef IDEA_SCALAR_ROUND_H
#define IDEA_SCALAR_ROUND_H

#include "cipher.h"

namespace idea {
namespace {

// The subkey of a product, prepared once per call: as the residue it stands for (0 is
// 65536), so that only a zero data word needs a correction, and that word's result.
struct WideKey {
  uint32_t residue;     // 1 .. 65536
  uint32_t zeroResult;  // modMul(0, key) = 1 - residue, mod 65536

  static WideKey from(Word key) {
    const uint32_t residue = static_cast<Word>(key - 1u) + 1u;
    return {residue, (1u - residue) & 0xffffu};
  }
};

#if defined(__i386__) || defined(__x86_64__)

// modMul(a, key) for a data word `a` (upper bits zero). p = a * residue fits 32 bits
// (a < 65536), and is 0 exactly when a is 0. Otherwise the result is lo - hi plus the
// borrow of that subtraction; for a = 0 the addend of the add-with-carry becomes the zero
// result instead of 0, chosen from a test of `a` while the product is formed. So only
// product, split, subtract and add-with-carry stand on the chain. The result has its
// upper bits zero, ready for the next product.
__attribute__((always_inline)) inline uint32_t mulWord(uint32_t a, const WideKey& k) {
  uint32_t p = a, r, addend;
  __asm__(
      "xorl %[x], %[x]\n\t"
      "testl %[p], %[p]\n\t"
      "cmovzl %[zero], %[x]\n\t"
      "imull %[residue], %[p]\n\t"
      "movzwl %w[p], %[r]\n\t"
      "shrl $16, %[p]\n\t"
      "subw %w[p], %w[r]\n\t"  // lo - hi, CF when lo < hi
      "adcw %w[x], %w[r]"
      : [r] "=&r"(r), [p] "+&r"(p), [x] "=&r"(addend)
      : [residue] "m"(k.residue), [zero] "m"(k.zeroResult)
      : "cc");
  return r;
}

// modMul(early ^ late, key), both words with zero upper bits: the xor that forms the data
// word also tests it, so that the zero case costs no instruction of its own.
__attribute__((always_inline)) inline uint32_t mulXorWord(uint32_t early, uint32_t late,
                                                          const WideKey& k) {
  uint32_t p = early, r, addend;
  __asm__(
      "xorl %[x], %[x]\n\t"
      "xorl %[late], %[p]\n\t"
      "cmovzl %[zero], %[x]\n\t"
      "imull %[residue], %[p]\n\t"
      "movzwl %w[p], %[r]\n\t"
      "shrl $16, %[p]\n\t"
      "subw %w[p], %w[r]\n\t"
      "adcw %w[x], %w[r]"
      : [r] "=&r"(r), [p] "+&r"(p), [x] "=&r"(addend)
      : [late] "r"(late), [residue] "m"(k.residue), [zero] "m"(k.zeroResult)
      : "cc");
  return r;
}

// (modMul(early ^ late, key) + u) mod 65536 in the same number of steps as the product
// alone: `u` joins the addend of the add-with-carry. The round's addition before its last
// product thereby leaves the chain.
__attribute__((always_inline)) inline uint32_t mulXorWordAdd(uint32_t early, uint32_t late,
                                                             const WideKey& k, uint32_t u) {
  uint32_t p = early, r, addend = u, zeroAddend = u;
  __asm__(
      "addl %[zero], %[zx]\n\t"
      "xorl %[late], %[p]\n\t"
      "cmovzl %[zx], %[x]\n\t"
      "imull %[residue], %[p]\n\t"
      "movzwl %w[p], %[r]\n\t"
      "shrl $16, %[p]\n\t"
      "subw %w[p], %w[r]\n\t"
      "adcw %w[x], %w[r]"
      : [r] "=&r"(r), [p] "+&r"(p), [x] "+&r"(addend), [zx] "+&r"(zeroAddend)
      : [late] "r"(late), [residue] "m"(k.residue), [zero] "m"(k.zeroResult)
      : "cc");
  return r;
}

// The cheap operations as 16-bit instructions on zero-extended words, which keeps the
// upper bits zero without a mask. Each computes into the register of its first operand,
// the one ready first, so that any copy the compiler needs is made off the chain.
__attribute__((always_inline)) inline uint32_t add16(uint32_t early, uint32_t late) {
  __asm__("addw %w[late], %w[early]" : [early] "+r"(early) : [late] "r"(late) : "cc");
  return early;
}
__attribute__((always_inline)) inline uint32_t addKey16(uint32_t x, const Word& key) {
  __asm__("addw %[key], %w[x]" : [x] "+r"(x) : [key] "m"(key) : "cc");
  return x;
}
__attribute__((always_inline)) inline uint32_t sub16(uint32_t a, uint32_t b) {
  __asm__("subw %w[b], %w[a]" : [a] "+r"(a) : [b] "r"(b) : "cc");
  return a;
}

#else

inline uint32_t mulWord(uint32_t a, const WideKey& k) {
  return modMul(static_cast<Word>(a), static_cast<Word>(k.residue));
}
inline uint32_t mulXorWord(uint32_t early, uint32_t late, const WideKey& k) {
  return mulWord(early ^ late, k);
}
inline uint32_t mulXorWordAdd(uint32_t early, uint32_t late, const WideKey& k, uint32_t u) {
  return (mulWord(early ^ late, k) + u) & 0xffffu;
}
inline uint32_t add16(uint32_t a, uint32_t b) {
  return (a + b) & 0xffffu;
}
inline uint32_t addKey16(uint32_t x, const Word& key) {
  return add16(x, key);
}
inline uint32_t sub16(uint32_t a, uint32_t b) {
  return (a - b) & 0xffffu;
}

#endif

// The subkeys of a call as the rounds read them, prepared once per call in its own stack
// frame, where every subkey is an operand at a fixed offset from the stack pointer: with
// i386's seven registers, a pointer to the schedule would itself take a register or be
// spilled and reloaded for each of its subkeys.
template <class Key>
struct KeysOf {
  Key wide[kProducts];            // the 34 products, in the order the rounds read them
  Word schedule[kScheduleWords];  // the additive subkeys, at their places; the rest unused
};
using ScalarKeys = KeysOf<WideKey>;

// One round under group `m`, its products' subkeys at wide[4m] to wide[4m + 3]; the
// caller passes x2 and x3 in swapped roles to the next round. Words have zero upper bits.
// x1 and x4 come as two words each, x1 = x1 ^ x1Late, and leave so: the xor that forms
// each is made by the product that reads it.
template <int m>
__attribute__((always_inline)) inline void round(uint32_t& x1, uint32_t& x1Late, uint32_t& x2,
                                                 uint32_t& x3, uint32_t& x4, uint32_t& x4Late,
                                                 const ScalarKeys& k) {
  const WideKey* const wide = k.wide;
  const Word* const z = k.schedule;
  const uint32_t y1 = mulXorWord(x1, x1Late, wide[4 * m]);
  const uint32_t y2 = addKey16(x2, z[6 * m + 1]);
  const uint32_t y3 = addKey16(x3, z[6 * m + 2]);
  const uint32_t y4 = mulXorWord(x4, x4Late, wide[4 * m + 1]);
  const uint32_t u = y2 ^ y4;
  const uint32_t sum = mulXorWordAdd(y3, y1, wide[4 * m + 2], u);  // t1 + u
  const uint32_t t1 = sub16(sum, u);
  const uint32_t t2 = mulWord(sum, wide[4 * m + 3]);
  const uint32_t t3 = add16(t1, t2);
  x1 = y1;
  x1Late = t2;
  x2 = y2 ^ t3;
  x3 = y3 ^ t2;
  x4 = y4;
  x4Late = t3;
}

template <class Key>
inline void prepareScalarKeys(const UnalignedWord* schedule, KeysOf<Key>& k) {
  // The 34 products: four per round and two of the output transform.
#pragma GCC unroll 34
  for (int i = 0; i < kProducts; ++i) k.wide[i] = Key::from(schedule[productPosition(i)]);
#pragma GCC unroll 8
  for (int m = 0; m < 8; ++m) {
    k.schedule[6 * m + 1] = schedule[6 * m + 1];
    k.schedule[6 * m + 2] = schedule[6 * m + 2];
  }
  k.schedule[49] = schedule[49];
  k.schedule[50] = schedule[50];
}

}  // namespace
}  // namespace idea

#endif  // IDEA_SCALAR_ROUND_H
