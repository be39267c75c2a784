// SPDX-License-Identifier: MIT
// variants.h - the decryption variants of each machine, listed once. A variant is a whole CBC
// decryption of any number of blocks, a plain function under its own name
// (decryptBlocksCbc<Name>, defined in cbc_decrypt.cpp); the list gives what only a list can:
// the enum of the choice, the way from an enumerator to a call that the ELF resolver and the
// Windows DLL take, and the table that the tests and the benchmarks loop over. Which variant
// the running machine gets is decided in variant_choice.h.
//
// Adding an instruction set: its function and its batch loop declared below, its row in the
// list, the batch loop in a cbc_decrypt_<name>.cpp of its own (the name added to the machine's
// list in src/CMakeLists.txt), the function in cbc_decrypt.cpp, and the condition under which
// the processor and the system run it, in variant_choice.cpp.
#ifndef IDEA_VARIANTS_H
#define IDEA_VARIANTS_H

#include "cipher.h"

namespace idea {

// The multi-block variants: many blocks at once in 16-bit lanes. Each runs the batch loop of
// its own width, then those of the narrower ones, widest first, then the blocks left over as
// described in cbc_decrypt.cpp. A batch is loaded whole before any of it is stored, and the
// chain between batches is kept in registers, so overlapping buffers behave as with separate
// ones. Sse2: 8 blocks, Avx2: 16 blocks, Avx512bw: 32 blocks per batch (x86); Neon: 16
// blocks, two batches of 8 interleaved (ARMv8-A). The scalar variant, without vectors, is
// cipher.h's decryptBlocksCbc: two blocks at a time in general-purpose registers.
//
// A batch loop is not a variant but the inner loop of one width that variants compose: each
// in the file of its instruction set (cbc_decrypt_<name>.cpp) and compiled for it only, it
// decrypts whole batches of its width and returns the number of blocks it consumed (a
// multiple of its width), leaving the rest to its caller. Each builds the subkeys in the form its
// instruction set reads straight from the schedule, on the stack, only when at least one batch
// is there, and wipes them before return.
#if defined(__x86_64__) || defined(__i386__)
void decryptBlocksCbcSse2(const uint8_t* input, uint8_t* output, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain);
void decryptBlocksCbcAvx2(const uint8_t* input, uint8_t* output, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain);
void decryptBlocksCbcAvx512bw(const uint8_t* input, uint8_t* output, size_t blocks,
                              const UnalignedWord* schedule, uint32_t* chain);

size_t batchLoopSse2(const uint8_t* input, uint8_t* output, size_t blocks,
                     const UnalignedWord* schedule, uint32_t* chain);
// batchLoopSse2 for the processors with AVX2, in their encoding (the batches of short calls).
size_t batchLoopSse2Vex(const uint8_t* input, uint8_t* output, size_t blocks,
                        const UnalignedWord* schedule, uint32_t* chain);
#if defined(__x86_64__)
// The last 2 to 7 blocks of a call as one SSE2 batch (cbc_decrypt_sse2.h), in either encoding.
void partialBatchSse2(const uint8_t* input, uint8_t* output, size_t blocks,
                      const UnalignedWord* schedule, uint32_t* chain);
void partialBatchSse2Vex(const uint8_t* input, uint8_t* output, size_t blocks,
                         const UnalignedWord* schedule, uint32_t* chain);
#endif
size_t batchLoopAvx2(const uint8_t* input, uint8_t* output, size_t blocks,
                     const UnalignedWord* schedule, uint32_t* chain);
size_t batchLoopAvx512bw(const uint8_t* input, uint8_t* output, size_t blocks,
                         const UnalignedWord* schedule, uint32_t* chain);
#elif defined(__aarch64__)
void decryptBlocksCbcNeon(const uint8_t* input, uint8_t* output, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain);

size_t batchLoopNeon(const uint8_t* input, uint8_t* output, size_t blocks,
                     const UnalignedWord* schedule, uint32_t* chain);
#endif

// X(enumerator, name, function) of each variant, narrowest first: the scalar one, which
// every machine has, then the multi-block ones, each of which needs what its name says
// and everything the rows above it need. The name is the one IDEA_BENCH_DECRYPT takes, and
// that of a multi-block one the stem of its batch loop's file.
#if defined(__x86_64__) || defined(__i386__)
#define IDEA_DECRYPT_VARIANTS(X)         \
  X(kScalar, "scalar", decryptBlocksCbc) \
  X(kSse2, "sse2", decryptBlocksCbcSse2) \
  X(kAvx2, "avx2", decryptBlocksCbcAvx2) \
  X(kAvx512bw, "avx512bw", decryptBlocksCbcAvx512bw)
#elif defined(__aarch64__)
// NEON is part of every ARMv8-A processor.
#define IDEA_DECRYPT_VARIANTS(X)         \
  X(kScalar, "scalar", decryptBlocksCbc) \
  X(kNeon, "neon", decryptBlocksCbcNeon)
#else
#define IDEA_DECRYPT_VARIANTS(X) X(kScalar, "scalar", decryptBlocksCbc)
#endif

#define IDEA_VARIANT_ENUMERATOR(id, name, function) id,
enum class DecryptVariant { IDEA_DECRYPT_VARIANTS(IDEA_VARIANT_ENUMERATOR) };
#undef IDEA_VARIANT_ENUMERATOR

// `use` applied to the function of `variant`, a constant in each case: the ELF resolver
// returns it, the Windows DLL calls it, a direct call for each variant (a table of the
// addresses would be relocated data, which the DLL keeps to its one pointer).
template <class Use>
__attribute__((always_inline)) inline auto withVariantFunction(DecryptVariant variant, Use use) {
  switch (variant) {
#define IDEA_VARIANT_CASE(id, name, function) \
  case DecryptVariant::id:                    \
    return use(function);
    IDEA_DECRYPT_VARIANTS(IDEA_VARIANT_CASE)
#undef IDEA_VARIANT_CASE
  }
  __builtin_unreachable();  // an enumerator, from selectDecryptVariant
}

// The table every test and benchmark loops over, one row a variant, narrowest first, in the
// enum's order (runsHere in variant_choice.h relies on it).
struct DecryptVariantRow {
  const char* name;
  BlocksCbcFunction run;
  DecryptVariant id;
};
#define IDEA_VARIANT_ROW(id, name, function) {name, function, DecryptVariant::id},
inline constexpr DecryptVariantRow kDecryptVariants[] = {IDEA_DECRYPT_VARIANTS(IDEA_VARIANT_ROW)};
#undef IDEA_VARIANT_ROW

}  // namespace idea

#endif  // IDEA_VARIANTS_H
