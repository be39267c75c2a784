// SPDX-License-Identifier: MIT
// cbc_encrypt_i386.cpp - CBC encryption on i386, tuned for the latency of one block.
//
// Each block needs the ciphertext of the one before, so nothing runs across blocks and
// the speed is the length of one block's dependency chain: per round three products and
// three cheap operations. The chain stays in registers from block to block (no store and
// reload of the previous ciphertext), and what depends only on a subkey is prepared once
// per call.
//
// A product is one 32-bit multiplication and two additions, with the round in registers of
// its own choosing (inline assembly).
#include "cbc_encrypt_scalar.h"

#if !defined(__i386__)
#error "cbc_encrypt_i386.cpp is the encryption of i386 only (src/CMakeLists.txt)"
#endif

namespace idea {
namespace {

// On i386 a product is one 32-bit multiplication giving both halves (mul), against
// three cycles for imul and three more to split its result and subtract the halves.
// The product of the data word a (1 .. 65535) and the residue R (1 .. 65536, 0 standing
// for 65536) of a subkey is read off bits 32 .. 47 of a * K, K = R * (2^32 - 2^16 + 1).
// Why: 65537 * (2^32 - 2^16 + 1) = 2^48 + 1, so with a * R = 65537 s + r (r the wanted
// residue, 1 .. 65536), a * K = s + (r - 1) * 2^32 + (2^32 - 65535 r) modulo 2^48. The
// last term lies in 65536 .. 2^32 - 65535 and s is at most 65534, so their sum, the lower
// half of a * K, stays below 2^32 and above a: bits 32 .. 47 are r - 1, exactly. With
// M = 2^32 - 65535 R - 1, K = (R - 1) * 2^32 + M + 1, so those bits are the upper half
// of a * (M + 1) plus a * (R - 1), modulo 2^16. The upper half of a * M is the same (the
// lower half of a * (M + 1) being above a, taking a away borrows nothing), and as M = R - 1
// modulo 2^16, a * (R - 1) is the lower half of a * M there. So r = upper + lower + 1 from
// one multiplication, whose lower half comes a cycle before the upper. A zero data word
// gives 0 this way, its product being 1 - R: the addend 1 becomes 1 - R then, chosen on
// the flags of the xor that forms the word. The addend does not depend on the word
// otherwise, so it is ready long before the lower half, and it may carry a sum that joins
// the product. The result has its upper bits zero.
struct SplitKey {
  uint32_t low;         // M; modulo 2^16 the residue less one
  uint32_t zeroResult;  // modMul(0, key) = 1 - R, mod 65536

  static SplitKey from(Word key) {
    const WideKey w = WideKey::from(key);
    return {0u - 65535u * w.residue - 1u, w.zeroResult};
  }
};
// The table, and the addend 1 that every product starts from: loaded, it takes none of the
// arithmetic units the round is short of, as an immediate would.
struct SplitKeys : KeysOf<SplitKey> {
  uint32_t one = 1;
};

// The instructions of one product, into edx (operand `top`, its upper bits zero) from the
// data word in eax (`a`), which `form` makes or tests and whose flags it sets; `low` and
// `zero` name the subkey's operands, `c` the addend's register, `b` the lower half's, and
// `extra` may add to the addend or do other work before the word is copied. The lower half
// comes from an imul of its own beside the mul: the mul's own lower half reaches the next
// instruction later than an imul's result (5.27 cycles a product against 5.0, measured on
// Zen 5), and the multipliers have room for both.
#define IDEA_SPLIT_PRODUCT(form, b, c, low, zero, extra)                  \
  "movl %[one], %[" c "]\n\t" form "cmovzl %[" zero "], %[" c "]\n\t" extra \
  "movl %[a], %[" b "]\n\t"                                              \
  "imull %[" low "], %[" b "]\n\t"                                       \
  "mull %[" low "]\n\t"                                                  \
  "addl %[" c "], %[" b "]\n\t"                                          \
  "addw %w[" b "], %w[top]\n\t"

// modMul(early ^ late, key) for the output transform, the words with zero upper bits.
__attribute__((always_inline)) inline uint32_t mulXorWord(uint32_t early, uint32_t late,
                                                          const SplitKey& k) {
  uint32_t a = early, top, b, c;
  __asm__(IDEA_SPLIT_PRODUCT("xorl %[late], %[a]\n\t", "b", "c", "low", "zero", "")
          : [a] "+a"(a), [top] "=&d"(top), [b] "=&r"(b), [c] "=&r"(c)
          : [late] "r"(late), [low] "m"(k.low), [zero] "m"(k.zeroResult),
            [one] "i"(1)
          : "cc");
  return top;
}

// One round under group `m` in one statement, so that its registers are the ones chosen
// here: with the multiplication bound to eax and edx, the compiler's allocation left a
// round's first product to reach the next through a spill. All seven registers are in
// use: the data word in eax, t2 (x1's late part) and every product in edx, x1, x3, t3
// (x4's late part) and two more, s and v, for the addend, u and the lower halves, each
// register taking the lower half of a word it no longer needs; x2 and x4, the words
// needed last, wait in memory. The round leaves the exchange of its middle words made: the
// x3 it returns is y2 ^ t3 and the x2 is y3 ^ t2, so that every round reads its words
// where the one before left them.
template <int m>
__attribute__((always_inline)) inline void roundI386(uint32_t& x1, uint32_t& t2, uint32_t& x2,
                                                     uint32_t& x3, uint32_t& x4, uint32_t& t3,
                                                     const SplitKeys& k) {
  const SplitKey* const w = &k.wide[4 * m];
  uint32_t a, s, v;
  __asm__(
      // y1 = (x1 ^ t2) * key, into x1.
      IDEA_SPLIT_PRODUCT("movl %[x1], %[a]\n\txorl %[top], %[a]\n\t", "x1", "s", "l0", "z0", "")
      "movl %[top], %[x1]\n\t"
      "addw %[k2], %w[x3]\n\t"  // y3
      // y4 = (x4 ^ t3) * key, into memory for the next round.
      IDEA_SPLIT_PRODUCT("movl %[x4], %[a]\n\txorl %[t3], %[a]\n\t", "t3", "s", "l1", "z1", "")
      "movl %[top], %[x4]\n\t"
      // u = y2 ^ y4, into v; y2 into x2's place, for the round's end.
      "movl %[x2], %[v]\n\t"
      "addw %[k1], %w[v]\n\t"
      "movl %[v], %[x2]\n\t"
      "xorl %[top], %[v]\n\t"
      // sum = t1 + u = (y1 ^ y3) * key + u: u joins the addend.
      IDEA_SPLIT_PRODUCT("movl %[x3], %[a]\n\txorl %[x1], %[a]\n\t", "t3", "s", "l2", "z2",
                         "addl %[v], %[s]\n\t")
      // t2 = sum * key, tested by the flags of the addition that made it; t1 = sum - u
      // meanwhile, into t3, before v takes the lower half.
      IDEA_SPLIT_PRODUCT("movl %[top], %[a]\n\t", "v", "s", "l3", "z3",
                         "movl %[top], %[t3]\n\tsubw %w[v], %w[t3]\n\t")
      "addw %w[top], %w[t3]\n\t"  // t3 = t1 + t2
      // The middle words, exchanged: x3 = y2 ^ t3, and x2 = y3 ^ t2.
      "movl %[x2], %[s]\n\t"
      "xorl %[t3], %[s]\n\t"
      "xorl %[top], %[x3]\n\t"
      "movl %[x3], %[x2]\n\t"
      "movl %[s], %[x3]"
      : [x1] "+r"(x1), [top] "+d"(t2), [x2] "+m"(x2), [x3] "+r"(x3), [x4] "+m"(x4),
        [t3] "+r"(t3), [a] "=&a"(a), [s] "=&r"(s), [v] "=&r"(v)
      : [l0] "m"(w[0].low), [z0] "m"(w[0].zeroResult), [l1] "m"(w[1].low),
        [z1] "m"(w[1].zeroResult), [l2] "m"(w[2].low), [z2] "m"(w[2].zeroResult),
        [l3] "m"(w[3].low), [z3] "m"(w[3].zeroResult), [k1] "m"(k.schedule[6 * m + 1]),
        [k2] "m"(k.schedule[6 * m + 2]), [one] "m"(k.one)
      : "cc");
}
#undef IDEA_SPLIT_PRODUCT

// The round above, for the loop of cbc_encrypt_scalar.h.
struct Rounds {
  using Keys = SplitKeys;
  static constexpr bool kRoundExchangesMiddleWords = true;
  // The round's assembly reads the table from memory itself.
  static constexpr bool kTableReadEachBlock = false;
  // The table filled as the first block's rounds go (cbc_encrypt_scalar.h).
  static constexpr bool kPrepareInFirstBlock = true;
  template <int m>
  __attribute__((always_inline)) static void round(uint32_t& x1, uint32_t& t2, uint32_t& x2,
                                                   uint32_t& x3, uint32_t& x4, uint32_t& t3,
                                                   const Keys& k) {
    roundI386<m>(x1, t2, x2, x3, x4, t3, k);
  }
};

}  // namespace

void encryptBlocksCbcInContext(const uint8_t* in, uint8_t* out, size_t blocks,
                               const UnalignedWord* schedule, UnalignedU32* contextChain) {
  encryptBlocksCbcOver<Rounds>(in, out, blocks, schedule, contextChain);
}

}  // namespace idea
