// SPDX-License-Identifier: MIT
// cbc_encrypt_scalar.h - the CBC encryption loop of the machines whose products come from
// 32-bit multiplications: cbc_encrypt_i386.cpp and cbc_encrypt_portable.cpp, each with a
// round of its own (`Rounds`: its table of subkeys as Keys, `round<m>`, whether that round
// exchanges the middle words itself, and whether the loop reads the table afresh for each
// block), and a mulXorWord for its Keys' subkey type.
//
// Internal linkage and always inline, as scalar_round.h.
#ifndef IDEA_CBC_ENCRYPT_SCALAR_H
#define IDEA_CBC_ENCRYPT_SCALAR_H

#include "scalar_round.h"

namespace idea {
namespace {

// The eight rounds of a block, the middle words exchanged between them: by the round itself,
// or else by the roles they are passed in to the next. The last leaves its y2 ^ t3 in c and
// its y3 ^ t2 in b.
template <class Rounds>
__attribute__((always_inline)) inline void eightRounds(uint32_t& a, uint32_t& aLate, uint32_t& b,
                                                       uint32_t& c, uint32_t& d, uint32_t& dLate,
                                                       const typename Rounds::Keys& k) {
  constexpr bool exchanged = Rounds::kRoundExchangesMiddleWords;
  uint32_t& oddB = exchanged ? b : c;
  uint32_t& oddC = exchanged ? c : b;
  Rounds::template round<0>(a, aLate, b, c, d, dLate, k);
  Rounds::template round<1>(a, aLate, oddB, oddC, d, dLate, k);
  Rounds::template round<2>(a, aLate, b, c, d, dLate, k);
  Rounds::template round<3>(a, aLate, oddB, oddC, d, dLate, k);
  Rounds::template round<4>(a, aLate, b, c, d, dLate, k);
  Rounds::template round<5>(a, aLate, oddB, oddC, d, dLate, k);
  Rounds::template round<6>(a, aLate, b, c, d, dLate, k);
  Rounds::template round<7>(a, aLate, oddB, oddC, d, dLate, k);
}

template <class Rounds>
__attribute__((always_inline)) inline void encryptBlocksCbcOver(const uint8_t* in, uint8_t* out,
                                                                size_t blocks,
                                                                const UnalignedWord* schedule,
                                                                uint32_t* chain) {
  typename Rounds::Keys keys;
  prepareScalarKeys(schedule, keys);
  // The table lives in memory from here on: the loop reads it through memory operands,
  // and no copy of it is kept in registers or spill slots that the wipe would miss.
  __asm__ volatile("" : : "r"(&keys) : "memory");

  // The chaining value as four words, little-endian as the transform reads blocks.
  const uint32_t chain0 = loadChainLe32(chain[0]), chain1 = loadChainLe32(chain[1]);
  uint32_t c1 = chain0 & 0xffffu, c2 = chain0 >> 16;
  uint32_t c3 = chain1 & 0xffffu, c4 = chain1 >> 16;
  for (; blocks != 0; --blocks) {
    if constexpr (Rounds::kTableReadEachBlock) {
      // Plain C reads of the table would be hoisted out of the loop and, short of
      // registers, spilled where the wipe misses them: each block reads it afresh.
      __asm__ volatile("" : : "r"(&keys) : "memory");
    }
    const uint32_t in0 = loadLe32(in), in1 = loadLe32(in + 4);
    // The first and fourth words as two each, for the products that xor them.
    uint32_t a = in0 & 0xffffu, aLate = c1, b = (in0 >> 16) ^ c2;
    uint32_t c = (in1 & 0xffffu) ^ c3, d = in1 >> 16, dLate = c4;
    eightRounds<Rounds>(a, aLate, b, c, d, dLate, keys);
    c1 = mulXorWord(a, aLate, keys.wide[32]);
    c2 = addKey16(c, keys.schedule[49]);
    c3 = addKey16(b, keys.schedule[50]);
    c4 = mulXorWord(d, dLate, keys.wide[33]);
    storeLe32(out, c1 | c2 << 16);
    storeLe32(out + 4, c3 | c4 << 16);
    in += kBlockBytes;
    out += kBlockBytes;
  }
  storeChainLe32(chain[0], c1 | c2 << 16);
  storeChainLe32(chain[1], c3 | c4 << 16);
  secureWipe(&keys, sizeof keys);
}

}  // namespace
}  // namespace idea

#endif  // IDEA_CBC_ENCRYPT_SCALAR_H
