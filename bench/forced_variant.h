// SPDX-License-Identifier: MIT
// forced_variant.h - IDEA_BENCH_DECRYPT=<name of a row of idea::kDecryptVariants> (scalar,
// sse2, avx2, avx512bw on x86; scalar, neon on ARMv8-A): the benchmarks then call that
// decryption variant of the cipher core directly, on the schedule of the module's context,
// so that a narrower variant can be measured on a machine that would get a wider one. The
// module reads no environment; only the benchmarks do. "single", an earlier name of the
// scalar variant, is taken too, so that measurement scripts that use it keep running.
#ifndef IDEA_BENCH_FORCED_VARIANT_H
#define IDEA_BENCH_FORCED_VARIANT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "variant_choice.h"

using ForcedVariant = idea::DecryptVariantRow;

// Sets `forced` to the variant IDEA_BENCH_DECRYPT names, or to nullptr when it is unset.
// A name of no variant, or of one this processor lacks, gets a message on stderr and a
// false result.
inline bool readForcedVariant(const char* program, const ForcedVariant*& forced) {
  forced = nullptr;
  const char* name = std::getenv("IDEA_BENCH_DECRYPT");
  if (name == nullptr) return true;
  if (std::strcmp(name, "single") == 0) name = idea::kDecryptVariants[0].name;
  for (const ForcedVariant& v : idea::kDecryptVariants) {
    if (std::strcmp(name, v.name) == 0) forced = &v;
  }
  if (forced == nullptr) {
    std::fprintf(stderr, "%s: IDEA_BENCH_DECRYPT=%s: not one of", program, name);
    for (const ForcedVariant& v : idea::kDecryptVariants) std::fprintf(stderr, " %s", v.name);
    std::fprintf(stderr, "\n");
    return false;
  }
  if (!idea::runsHere(forced->id)) {
    std::fprintf(stderr, "%s: IDEA_BENCH_DECRYPT=%s: this processor lacks it\n", program, name);
    return false;
  }
  return true;
}

#endif  // IDEA_BENCH_FORCED_VARIANT_H
