// SPDX-License-Identifier: MIT
// implementations.h - every CBC implementation of the cipher core, for the tests that run
// each of them directly, whichever one the module would choose on this machine: the
// encryption, then the decryption variants of idea::kDecryptVariants.
#ifndef IDEA_TESTS_IMPLEMENTATIONS_H
#define IDEA_TESTS_IMPLEMENTATIONS_H

#include <array>
#include <iterator>

#include "variant_choice.h"

struct CbcImplementation {
  const char* name;
  bool decrypts;
  idea::DecryptImplementation variant;  // of a decryption: the enumerator of its row
  idea::BlocksCbcFunction run;
};

inline constexpr auto kCbcImplementations = [] {
  std::array<CbcImplementation, 1 + std::size(idea::kDecryptVariants)> all{};
  all[0] = {"encryptBlocksCbc", false, {}, idea::encryptBlocksCbc};
  size_t i = 1;
  for (const idea::DecryptVariant& v : idea::kDecryptVariants) {
    all[i++] = {v.name, true, v.id, v.run};
  }
  return all;
}();

// Whether the processor we run on (under Valgrind: its virtual one) runs it.
inline bool runsHere(const CbcImplementation& implementation) {
  return !implementation.decrypts || idea::runsHere(implementation.variant);
}

#endif  // IDEA_TESTS_IMPLEMENTATIONS_H
