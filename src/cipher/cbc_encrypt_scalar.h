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

// Products 4m to 4m + 3 of the table and the additive subkeys of round m (0 to 7); for m = 8
// those of the output transform. Each part ends in memory, as the whole table does.
template <int m, class Key>
__attribute__((always_inline)) inline void prepareScalarRound(const UnalignedWord* schedule,
                                                              KeysOf<Key>& k) {
  if constexpr (m < 8) {
#pragma GCC unroll 4
    for (int i = 4 * m; i < 4 * m + 4; ++i) k.wide[i] = Key::from(schedule[productPosition(i)]);
    k.schedule[6 * m + 1] = schedule[6 * m + 1];
    k.schedule[6 * m + 2] = schedule[6 * m + 2];
  } else {
    k.wide[32] = Key::from(schedule[48]);
    k.wide[33] = Key::from(schedule[51]);
    k.schedule[49] = schedule[49];
    k.schedule[50] = schedule[50];
  }
  __asm__ volatile("" : : "r"(&k) : "memory");
}

// The eight rounds of a block, the middle words exchanged between them: by the round itself,
// or else by the roles they are passed in to the next. The last leaves its y2 ^ t3 in c and
// its y3 ^ t2 in b. With `prepare`, a call's first block (Rounds::kPrepareInFirstBlock), the
// table is filled as the rounds go, one round ahead (rounds 0 and 1 before): the chain then
// starts after a fourth of the preparation, and the rest runs beside it.
template <class Rounds, bool prepare>
__attribute__((always_inline)) inline void eightRounds(uint32_t& a, uint32_t& aLate, uint32_t& b,
                                                       uint32_t& c, uint32_t& d, uint32_t& dLate,
                                                       const UnalignedWord* schedule,
                                                       typename Rounds::Keys& k) {
  constexpr bool exchanged = Rounds::kRoundExchangesMiddleWords;
  uint32_t& oddB = exchanged ? b : c;
  uint32_t& oddC = exchanged ? c : b;
  const auto ahead = [&]<int m>() __attribute__((always_inline)) {
    if constexpr (prepare) prepareScalarRound<m>(schedule, k);
  };
  Rounds::template round<0>(a, aLate, b, c, d, dLate, k);
  ahead.template operator()<2>();
  Rounds::template round<1>(a, aLate, oddB, oddC, d, dLate, k);
  ahead.template operator()<3>();
  Rounds::template round<2>(a, aLate, b, c, d, dLate, k);
  ahead.template operator()<4>();
  Rounds::template round<3>(a, aLate, oddB, oddC, d, dLate, k);
  ahead.template operator()<5>();
  Rounds::template round<4>(a, aLate, b, c, d, dLate, k);
  ahead.template operator()<6>();
  Rounds::template round<5>(a, aLate, oddB, oddC, d, dLate, k);
  ahead.template operator()<7>();
  Rounds::template round<6>(a, aLate, b, c, d, dLate, k);
  ahead.template operator()<8>();
  Rounds::template round<7>(a, aLate, oddB, oddC, d, dLate, k);
}

// One block; c1 .. c4 the chaining value as four words, little-endian as the transform reads
// blocks, in and out.
template <class Rounds, bool prepare>
__attribute__((always_inline)) inline void encryptBlockOver(const uint8_t* in, uint8_t* out,
                                                            uint32_t (&c)[4],
                                                            const UnalignedWord* schedule,
                                                            typename Rounds::Keys& keys) {
  const uint32_t in0 = loadLe32(in), in1 = loadLe32(in + 4);
  // The first and fourth words as two each, for the products that xor them.
  uint32_t a = in0 & 0xffffu, aLate = c[0], b = (in0 >> 16) ^ c[1];
  uint32_t x3 = (in1 & 0xffffu) ^ c[2], d = in1 >> 16, dLate = c[3];
  eightRounds<Rounds, prepare>(a, aLate, b, x3, d, dLate, schedule, keys);
  c[0] = mulXorWord(a, aLate, keys.wide[32]);
  c[1] = addKey16(x3, keys.schedule[49]);
  c[2] = addKey16(b, keys.schedule[50]);
  c[3] = mulXorWord(d, dLate, keys.wide[33]);
  storeLe32(out, c[0] | c[1] << 16);
  storeLe32(out + 4, c[2] | c[3] << 16);
}

template <class Rounds>
__attribute__((always_inline)) inline void encryptBlocksCbcOver(const uint8_t* in, uint8_t* out,
                                                                size_t blocks,
                                                                const UnalignedWord* schedule,
                                                                UnalignedU32* contextChain) {
  typename Rounds::Keys keys;
  constexpr bool interleaved = Rounds::kPrepareInFirstBlock;
  if constexpr (interleaved) {
    prepareScalarRound<0>(schedule, keys);
    prepareScalarRound<1>(schedule, keys);
  } else {
    prepareScalarKeys(schedule, keys);
    // The table lives in memory from here on: the loop reads it through memory operands,
    // and no copy of it is kept in registers or spill slots that the wipe would miss.
    __asm__ volatile("" : : "r"(&keys) : "memory");
  }

  uint8_t* const bytes4To7 = reinterpret_cast<uint8_t*>(contextChain);
  uint8_t* const bytes0To3 = bytes4To7 + 4;
  const uint32_t chain0 = loadLe32(bytes0To3), chain1 = loadLe32(bytes4To7);
  uint32_t c[4] = {chain0 & 0xffffu, chain0 >> 16, chain1 & 0xffffu, chain1 >> 16};
  if (interleaved && blocks != 0) {
    encryptBlockOver<Rounds, interleaved>(in, out, c, schedule, keys);
    in += kBlockBytes;
    out += kBlockBytes;
    --blocks;
  }
  for (; blocks != 0; --blocks) {
    if constexpr (Rounds::kTableReadEachBlock) {
      // Plain C reads of the table would be hoisted out of the loop and, short of
      // registers, spilled where the wipe misses them: each block reads it afresh.
      __asm__ volatile("" : : "r"(&keys) : "memory");
    }
    encryptBlockOver<Rounds, false>(in, out, c, schedule, keys);
    in += kBlockBytes;
    out += kBlockBytes;
  }
  storeLe32(bytes0To3, c[0] | c[1] << 16);
  storeLe32(bytes4To7, c[2] | c[3] << 16);
  secureWipe(&keys, sizeof keys);
}

}  // namespace
}  // namespace idea

#endif  // IDEA_CBC_ENCRYPT_SCALAR_H
