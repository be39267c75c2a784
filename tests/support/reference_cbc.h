// SPDX-License-Identifier: MIT
// reference_cbc.h - CBC in its plainest form, block by block through transformBlock over
// separate buffers: what the tests hold every tuned loop and every module to. No library
// needed, so that the emulated AVX-512BW program uses it too.
#ifndef IDEA_TESTS_REFERENCE_CBC_H
#define IDEA_TESTS_REFERENCE_CBC_H

#include <stddef.h>
#include <stdint.h>

#include "cipher.h"

inline void referenceCbcEncrypt(const uint8_t* in, uint8_t* out, size_t blocks,
                                const idea::Word* schedule, const uint8_t* iv) {
  const uint8_t* previous = iv;
  for (size_t i = 0; i < blocks * 8; i += 8) {
    uint8_t block[8];
    for (size_t k = 0; k < 8; ++k) block[k] = in[i + k] ^ previous[k];
    idea::transformBlock(block, &out[i], schedule);
    previous = &out[i];
  }
}

inline void referenceCbcDecrypt(const uint8_t* in, uint8_t* out, size_t blocks,
                                const idea::Word* schedule, const uint8_t* iv) {
  const uint8_t* previous = iv;
  for (size_t i = 0; i < blocks * 8; i += 8) {
    idea::transformBlock(&in[i], &out[i], schedule);
    for (size_t k = 0; k < 8; ++k) out[i + k] ^= previous[k];
    previous = &in[i];
  }
}

#endif  // IDEA_TESTS_REFERENCE_CBC_H
