// SPDX-License-Identifier: MIT
// implementations.h - every CBC implementation of the cipher core, for the tests that run
// each of them directly, whichever one the module would choose on this machine: the
// encryption, then the decryption variants of idea::kDecryptVariants.
#ifndef IDEA_TESTS_IMPLEMENTATIONS_H
#define IDEA_TESTS_IMPLEMENTATIONS_H

#include <array>
#include <iterator>

#include "variants.h"

struct CbcImplementation {
  const char* name;
  bool decrypts;
  bool (*runsHere)();  // whether the processor we run on (under Valgrind: its virtual one) runs it
  idea::BlocksCbcFunction run;
};

inline constexpr auto kCbcImplementations = [] {
  std::array<CbcImplementation, 1 + std::size(idea::kDecryptVariants)> all{};
  all[0] = {"encryptBlocksCbc", false, [] { return true; }, idea::encryptBlocksCbc};
  size_t i = 1;
  for (const idea::DecryptVariant& v : idea::kDecryptVariants) {
    all[i++] = {v.name, true, v.runsHere, v.run};
  }
  return all;
}();

inline bool runsHere(const CbcImplementation& implementation) {
  return implementation.runsHere();
}

#endif  // IDEA_TESTS_IMPLEMENTATIONS_H
