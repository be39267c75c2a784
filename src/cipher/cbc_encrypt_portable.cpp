// SPDX-License-Identifier: MIT
// cbc_encrypt_portable.cpp - CBC encryption on every machine without a file of its own,
// tuned for the latency of one block.
//
// Each block needs the ciphertext of the one before, so nothing runs across blocks and
// the speed is the length of one block's dependency chain: per round three products and
// three cheap operations. The chain stays in registers from block to block (no store and
// reload of the previous ciphertext), and what depends only on a subkey is prepared once
// per call.
//
// A product splits a 32-bit product into halves (scalar_round.h).
#include "cbc_encrypt_scalar.h"

namespace idea {
namespace {

// The eight rounds of a block, the middle words exchanged between them by the roles they
// are passed in; the last leaves its y2 ^ t3 in c and its y3 ^ t2 in b.
__attribute__((always_inline)) inline void eightRounds(uint32_t& a, uint32_t& aLate, uint32_t& b,
                                                       uint32_t& c, uint32_t& d, uint32_t& dLate,
                                                       const ScalarKeys& k) {
  round<0>(a, aLate, b, c, d, dLate, k);
  round<1>(a, aLate, c, b, d, dLate, k);
  round<2>(a, aLate, b, c, d, dLate, k);
  round<3>(a, aLate, c, b, d, dLate, k);
  round<4>(a, aLate, b, c, d, dLate, k);
  round<5>(a, aLate, c, b, d, dLate, k);
  round<6>(a, aLate, b, c, d, dLate, k);
  round<7>(a, aLate, c, b, d, dLate, k);
}

// The rounds above, for the loop of cbc_encrypt_scalar.h.
struct Rounds {
  using Keys = ScalarKeys;
  static constexpr bool kTableReadEachBlock = true;
  __attribute__((always_inline)) static void eightRounds(uint32_t& a, uint32_t& aLate, uint32_t& b,
                                                         uint32_t& c, uint32_t& d, uint32_t& dLate,
                                                         const Keys& k) {
    idea::eightRounds(a, aLate, b, c, d, dLate, k);
  }
  template <class Key>
  __attribute__((always_inline)) static uint32_t mulXorWord(uint32_t early, uint32_t late,
                                                            const Key& k) {
    return idea::mulXorWord(early, late, k);
  }
};

}  // namespace

void encryptBlocksCbc(const uint8_t* in, uint8_t* out, size_t blocks, const UnalignedWord* schedule,
                      uint32_t* chain) {
  encryptBlocksCbcOver<Rounds>(in, out, blocks, schedule, chain);
}

}  // namespace idea
