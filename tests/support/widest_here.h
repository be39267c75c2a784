// SPDX-License-Identifier: MIT
// widest_here.h - the widest decryption variant that the processor we run on takes, read
// through the compiler runtime (__builtin_cpu_supports) rather than the module's own cpuid
// code, so that a test compares the module's choice with an answer found another way. x86
// only. The AVX-512BW variant needs AVX2 too (its narrower batches are AVX2's).
#ifndef IDEA_TESTS_WIDEST_HERE_H
#define IDEA_TESTS_WIDEST_HERE_H

#if defined(__x86_64__) || defined(__i386__)

// `Variant` is an enumeration with kScalar, kSse2, kAvx2 and kAvx512bw, such as
// idea::DecryptVariant or a test's own view of the variants from outside the module.
template <typename Variant>
Variant widestHere() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2")) {
    return Variant::kAvx512bw;
  }
  if (__builtin_cpu_supports("avx2")) return Variant::kAvx2;
  if (__builtin_cpu_supports("sse2")) return Variant::kSse2;
  return Variant::kScalar;
}

#endif

#endif  // IDEA_TESTS_WIDEST_HERE_H
