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

// The round of scalar_round.h, for the loop of cbc_encrypt_scalar.h.
struct Rounds {
  using Keys = ScalarKeys;
  static constexpr bool kRoundExchangesMiddleWords = false;
  static constexpr bool kTableReadEachBlock = true;
  // The table filled as the first block's rounds go (cbc_encrypt_scalar.h). Not measured on
  // these machines: the whole table first, as before.
  static constexpr bool kPrepareInFirstBlock = false;
  template <int m>
  __attribute__((always_inline)) static void round(uint32_t& x1, uint32_t& x1Late, uint32_t& x2,
                                                   uint32_t& x3, uint32_t& x4, uint32_t& x4Late,
                                                   const Keys& k) {
    idea::round<m>(x1, x1Late, x2, x3, x4, x4Late, k);
  }
};

}  // namespace

void encryptBlocksCbcInContext(const uint8_t* in, uint8_t* out, size_t blocks,
                               const UnalignedWord* schedule, UnalignedU32* contextChain) {
  encryptBlocksCbcOver<Rounds>(in, out, blocks, schedule, contextChain);
}

}  // namespace idea
