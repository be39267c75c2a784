// SPDX-License-Identifier: MIT
// cbc_loops.h - every CBC loop of the cipher core, for the tests that run each of them
// directly, whichever one the module would choose on this machine: the encryption, then the
// decryption variants of idea::kDecryptVariants.
#ifndef IDEA_TESTS_CBC_LOOPS_H
#define IDEA_TESTS_CBC_LOOPS_H

#include <array>
#include <iterator>

#include "variant_choice.h"

struct CbcLoop {
  const char* name;
  bool decrypts;
  idea::DecryptVariant variant;  // of a decryption: the enumerator of its row
  idea::BlocksCbcFunction run;
};

inline constexpr auto kCbcLoops = [] {
  std::array<CbcLoop, 1 + std::size(idea::kDecryptVariants)> all{};
  all[0] = {"encryptBlocksCbc", false, {}, idea::encryptBlocksCbc};
  size_t i = 1;
  for (const idea::DecryptVariantRow& v : idea::kDecryptVariants) {
    all[i++] = {v.name, true, v.id, v.run};
  }
  return all;
}();

// Whether the processor we run on (under Valgrind: its virtual one) runs it.
inline bool runsHere(const CbcLoop& loop) {
  return !loop.decrypts || idea::runsHere(loop.variant);
}

#endif  // IDEA_TESTS_CBC_LOOPS_H
