// implementations.h - every CBC implementation of the cipher core, for the tests that run
// each of them directly, whichever one the module would choose on this machine.
#ifndef IDEA_SAFETY_IMPLEMENTATIONS_H
#define IDEA_SAFETY_IMPLEMENTATIONS_H

#include "cipher.h"

struct CbcImplementation {
  const char* name;
  bool decrypts;
  idea::DecryptImplementation needs;  // what the processor must offer to run it
  idea::BlocksCbcFunction run;
};

inline constexpr CbcImplementation kCbcImplementations[] = {
    {"encryptBlocksCbc", false, idea::DecryptImplementation::kSingleBlock, idea::encryptBlocksCbc},
    {"decryptBlocksCbc", true, idea::DecryptImplementation::kSingleBlock, idea::decryptBlocksCbc},
    {"decryptBlocksCbcSse2", true, idea::DecryptImplementation::kSse2, idea::decryptBlocksCbcSse2},
    {"decryptBlocksCbcAvx2", true, idea::DecryptImplementation::kAvx2, idea::decryptBlocksCbcAvx2},
    {"decryptBlocksCbcAvx512bw", true, idea::DecryptImplementation::kAvx512bw,
     idea::decryptBlocksCbcAvx512bw},
};

// Whether the processor we run on (under Valgrind: its virtual one) runs `implementation`.
// The variants are ordered, each widest one needing everything below it.
inline bool runsHere(const CbcImplementation& implementation) {
  const idea::DecryptImplementation widest =
      idea::selectDecryptImplementation(idea::readCpuidValues());
  return static_cast<int>(implementation.needs) <= static_cast<int>(widest);
}

#endif  // IDEA_SAFETY_IMPLEMENTATIONS_H
