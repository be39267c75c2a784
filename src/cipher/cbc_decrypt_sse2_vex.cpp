// SPDX-License-Identifier: MIT
// cbc_decrypt_sse2_vex.cpp - the SSE2 batch of a short call again, for the processors with
// AVX2, compiled for them: the same eight blocks in 16-bit lanes of 128-bit vectors, in the
// VEX encoding, whose three operands spare the copies of two-operand SSE2, and each subkey
// broadcast from memory by one instruction. A 64-byte call measured 366 -> 356 cycles on
// x86-64, 440 -> 429 on i386 (Zen 5). Only the batches of calls too short for one group of them come here: what the
// wider loops leave, under two of their batches.
#include "cbc_decrypt_sse2.h"
#include "variants.h"

namespace idea {

size_t batchLoopSse2Vex(const uint8_t* input, uint8_t* output, size_t blocks,
                        const UnalignedWord* schedule, uint32_t* chain) {
  if (blocks < Sse2::kInterleaved * BatchCbc<Sse2>::kBlocks) {
    return BatchCbc<Sse2Direct>::runApart(input, output, blocks, {schedule}, chain);
  }
  return batchLoopSse2(input, output, blocks, schedule, chain);
}

#if defined(__x86_64__)
void partialBatchSse2Vex(const uint8_t* input, uint8_t* output, size_t blocks,
                         const UnalignedWord* schedule, uint32_t* chain) {
  partialBatch(input, output, blocks, schedule, chain);
}
#endif

}  // namespace idea
