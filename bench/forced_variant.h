// SPDX-License-Identifier: MIT
// forced_variant.h - IDEA_BENCH_DECRYPT=single|sse2|avx2|avx512bw: the benchmarks then call
// that decryption variant of the cipher core directly, on the schedule of the module's
// context, so that a narrower variant can be measured on a machine that would get a wider
// one. The module reads no environment; only the benchmarks do.
#ifndef IDEA_BENCH_FORCED_VARIANT_H
#define IDEA_BENCH_FORCED_VARIANT_H

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cipher.h"

struct ForcedVariant {
  const char* name;
  idea::BlocksCbcFunction function;
};

// Sets `forced` to the variant IDEA_BENCH_DECRYPT names, or to nullptr when it is unset.
// A name of no variant gets a message on stderr and a false result.
inline bool readForcedVariant(const char* program, const ForcedVariant*& forced) {
  static const ForcedVariant kVariants[] = {{"single", idea::decryptBlocksCbc},
                                            {"sse2", idea::decryptBlocksCbcSse2},
                                            {"avx2", idea::decryptBlocksCbcAvx2},
                                            {"avx512bw", idea::decryptBlocksCbcAvx512bw}};
  forced = nullptr;
  const char* name = std::getenv("IDEA_BENCH_DECRYPT");
  if (name == nullptr) return true;
  for (const ForcedVariant& v : kVariants) {
    if (std::strcmp(name, v.name) == 0) forced = &v;
  }
  if (forced == nullptr) {
    std::fprintf(stderr,
                 "%s: IDEA_BENCH_DECRYPT=%s: not one of single, sse2, avx2, avx512bw\n",
                 program, name);
    return false;
  }
  return true;
}

#endif  // IDEA_BENCH_FORCED_VARIANT_H
