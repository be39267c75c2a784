// SPDX-License-Identifier: MIT
// cbc_decrypt_neon.cpp - the NEON batch loop of CBC decryption: eight blocks at once in
// NEON's 16-bit lanes, four batches interleaved. Compiled with -march=armv8-a+simd alone: NEON
// (Advanced SIMD) is part of every ARMv8-A processor, so nothing is chosen at run time.
#include <arm_neon.h>

#include "cbc_decrypt_simd.h"

namespace idea {
namespace {

// The lanes take the data words straight from the loaded bytes, low byte first; on a
// big-endian ARM (aarch64_be) that would need a byte swap per word.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "NEON lanes read little-endian words");

struct Neon : PairKeys {
  using V = uint16x8_t;
  static constexpr size_t kBlocksPerVector = 2;
  // Four batches, each step of a round for all four before the next: with two, the chains
  // bound a processor with four vector pipes (llvm-mca's Neoverse V1: 27.4 cycles a block by
  // the chain, 17.6 by the pipes; now 13.8 and 17.6), while one with two pipes was bound by
  // them already and stays so (Neoverse N1: 35.4 then, 35.6 now). 32 vector registers hold
  // nearly all of the four batches; the few vectors spilled go to the frame the call clears.
  // No ARM processor was at hand to measure this on: the figures are the models'.
  static constexpr size_t kInterleaved = 4;
  static constexpr size_t kStepWidth = 4;
  // Unrolled: the loop that pays on x86 has not been measured on an ARM processor.
  static constexpr bool kRoundLoop = false;

  static V load(const uint8_t* p) { return vreinterpretq_u16_u8(vld1q_u8(p)); }
  static void store(uint8_t* p, V v) { vst1q_u8(p, vreinterpretq_u8_u16(v)); }
  static V add(V a, V b) { return vaddq_u16(a, b); }
  static V bitXor(V a, V b) { return veorq_u16(a, b); }

  // The subkeys as 32-bit pairs of words (PairKeys), built from the schedule and wiped by
  // the batch loop; each use loads its pair into all lanes (ld1r), off the chain of
  // dependent operations, and no table of whole vectors is kept (the wipe test looks for
  // spills).
  static V keyAt(const Keys& k, int i) { return vreinterpretq_u16_u32(vld1q_dup_u32(&k.key[i])); }
  static V addKey(V a, const Keys& k, int i) { return add(a, keyAt(k, i)); }

  // modMul in every lane, the word 0 standing for 65536. With p = a * b (widening, then
  // the halves of the eight products gathered) the result is lo - hi, plus 1 where
  // lo < hi. lo == hi happens only for p = 0, that is when a or b is 0 (65537 is prime);
  // there the result is 1 - a - b, and the first correction has already added the 1.
  static V mul(V a, const Keys& k, int i) {
    const V b = keyAt(k, i);
    const uint32x4_t low = vmull_u16(vget_low_u16(a), vget_low_u16(b));
    const uint32x4_t high = vmull_high_u16(a, b);
    const V lo = vuzp1q_u16(vreinterpretq_u16_u32(low), vreinterpretq_u16_u32(high));
    const V hi = vuzp2q_u16(vreinterpretq_u16_u32(low), vreinterpretq_u16_u32(high));
    const V d = vsubq_u16(lo, hi);
    const V notAbove = vcleq_u16(lo, hi);  // all ones where lo <= hi
    const V correction = vandq_u16(vceqzq_u16(d), vaddq_u16(a, b));
    return vsubq_u16(vsubq_u16(d, notAbove), correction);
  }

  static V unpackLo16(V a, V b) { return vzip1q_u16(a, b); }
  static V unpackHi16(V a, V b) { return vzip2q_u16(a, b); }
  static V unpackLo32(V a, V b) {
    return vreinterpretq_u16_u32(vzip1q_u32(vreinterpretq_u32_u16(a), vreinterpretq_u32_u16(b)));
  }
  static V unpackHi32(V a, V b) {
    return vreinterpretq_u16_u32(vzip2q_u32(vreinterpretq_u32_u16(a), vreinterpretq_u32_u16(b)));
  }
  static V unpackLo64(V a, V b) {
    return vreinterpretq_u16_u64(vzip1q_u64(vreinterpretq_u64_u16(a), vreinterpretq_u64_u16(b)));
  }
  static V unpackHi64(V a, V b) {
    return vreinterpretq_u16_u64(vzip2q_u64(vreinterpretq_u64_u16(a), vreinterpretq_u64_u16(b)));
  }

  // The blocks that precede those of `current`: the last block of `previous`, then all
  // but the last of `current`.
  static V previousBlocks(V previous, V current) {
    return vreinterpretq_u16_u64(
        vextq_u64(vreinterpretq_u64_u16(previous), vreinterpretq_u64_u16(current), 1));
  }
  // A vector whose last block is the chaining value (its words as the bytes stand).
  static V chainVector(uint32_t chain0, uint32_t chain1) {
    const uint32x4_t v = vsetq_lane_u32(chain1, vsetq_lane_u32(chain0, vdupq_n_u32(0), 2), 3);
    return vreinterpretq_u16_u32(v);
  }
  static void lastBlock(V v, uint32_t* chain) {
    chain[0] = vgetq_lane_u32(vreinterpretq_u32_u16(v), 2);
    chain[1] = vgetq_lane_u32(vreinterpretq_u32_u16(v), 3);
  }
};

}  // namespace

size_t batchLoopNeon(const uint8_t* input, uint8_t* output, size_t blocks,
                     const UnalignedWord* schedule, uint32_t* chain) {
  return BatchCbc<Neon>::fromSchedule(input, output, blocks, schedule, chain);
}

}  // namespace idea
