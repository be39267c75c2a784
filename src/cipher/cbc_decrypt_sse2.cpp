// SPDX-License-Identifier: MIT
// cbc_decrypt_sse2.cpp - the SSE2 batch loop of CBC decryption: eight blocks at once in SSE2's
// 16-bit lanes.
// Compiled with -msse2 alone: the baseline of x86-64, chosen at load time on i386.
#include "cbc_decrypt_sse2.h"

namespace idea {

size_t batchLoopSse2(const uint8_t* input, uint8_t* output, size_t blocks,
                     const UnalignedWord* schedule, uint32_t* chain) {
  if (blocks < Sse2::kInterleaved * BatchCbc<Sse2>::kBlocks) {
    return BatchCbc<Sse2Direct>::runApart(input, output, blocks, {schedule}, chain);
  }
  return BatchCbc<Sse2>::fromSchedule(input, output, blocks, schedule, chain);
}

#if defined(__x86_64__)
void partialBatchSse2(const uint8_t* input, uint8_t* output, size_t blocks,
                      const UnalignedWord* schedule, uint32_t* chain) {
  partialBatch(input, output, blocks, schedule, chain);
}
#endif

}  // namespace idea
