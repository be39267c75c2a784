// SPDX-License-Identifier: MIT
// implementations.h - every CBC implementation of the cipher core, for the tests that run
// each of them directly, whichever one the module would choose on this machine.
#ifndef IDEA_SAFETY_IMPLEMENTATIONS_H
#define IDEA_SAFETY_IMPLEMENTATIONS_H

#include "cipher.h"

#if defined(__x86_64__) || defined(__i386__)
using CbcNeeds = idea::DecryptImplementation;
#else
// Elsewhere every implementation of the target runs on each of its processors.
enum class CbcNeeds { kSingleBlock };
#endif

struct CbcImplementation {
  const char* name;
  bool decrypts;
  CbcNeeds needs;  // what the processor must offer to run it
  idea::BlocksCbcFunction run;
};

inline constexpr CbcImplementation kCbcImplementations[] = {
    {"encryptBlocksCbc", false, CbcNeeds::kSingleBlock, idea::encryptBlocksCbc},
    {"decryptBlocksCbc", true, CbcNeeds::kSingleBlock, idea::decryptBlocksCbc},
#if defined(__x86_64__) || defined(__i386__)
    {"decryptBlocksCbcSse2", true, CbcNeeds::kSse2, idea::decryptBlocksCbcSse2},
    {"decryptBlocksCbcAvx2", true, CbcNeeds::kAvx2, idea::decryptBlocksCbcAvx2},
    {"decryptBlocksCbcAvx512bw", true, CbcNeeds::kAvx512bw, idea::decryptBlocksCbcAvx512bw},
#elif defined(__aarch64__)
    {"decryptBlocksCbcNeon", true, CbcNeeds::kSingleBlock, idea::decryptBlocksCbcNeon},
#endif
};

// Whether the processor we run on (under Valgrind: its virtual one) runs `implementation`.
// The variants are ordered, each widest one needing everything below it.
inline bool runsHere(const CbcImplementation& implementation) {
#if defined(__x86_64__) || defined(__i386__)
  const idea::DecryptImplementation widest =
      idea::selectDecryptImplementation(idea::readCpuidValues());
  return static_cast<int>(implementation.needs) <= static_cast<int>(widest);
#else
  return implementation.needs == CbcNeeds::kSingleBlock;
#endif
}

#endif  // IDEA_SAFETY_IMPLEMENTATIONS_H
