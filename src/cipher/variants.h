// SPDX-License-Identifier: MIT
// variants.h - the decryption variants of each machine, listed once: the enum of the choice,
// the entry points, the ELF resolver's and the Windows DLL's way from a choice to a call,
// and the table that the tests and the benchmarks loop over are all made from the list.
//
// Adding an instruction set: its row below, its batch loop in a cbc_decrypt_<name>.cpp of
// its own (the name added to the machine's list in src/CMakeLists.txt), and the condition
// under which the processor and the system run it, in cpu_features.cpp.
#ifndef IDEA_VARIANTS_H
#define IDEA_VARIANTS_H

#include "cipher.h"
#include "cpu_features.h"

namespace idea {

// X(enumerator, name, entry point, batch loop) of each multi-block variant, narrowest first:
// each needs what its name says and everything the rows above it need (its entry point runs
// its own batch loop, then those of the rows above, widest first). The name is the one
// IDEA_BENCH_DECRYPT takes, and the stem of the batch loop's file.
#if defined(__x86_64__) || defined(__i386__)
#define IDEA_BATCH_VARIANTS(X)                          \
  X(kSse2, "sse2", decryptBlocksCbcSse2, batchLoopSse2) \
  X(kAvx2, "avx2", decryptBlocksCbcAvx2, batchLoopAvx2) \
  X(kAvx512bw, "avx512bw", decryptBlocksCbcAvx512bw, batchLoopAvx512bw)
#elif defined(__aarch64__)
// NEON is part of every ARMv8-A processor.
#define IDEA_BATCH_VARIANTS(X) X(kNeon, "neon", decryptBlocksCbcNeon, batchLoopNeon)
#else
#define IDEA_BATCH_VARIANTS(X)
#endif

// Every variant: the one-block path, which every machine has and which needs no batch loop,
// then the multi-block ones.
#define IDEA_DECRYPT_VARIANTS(X) \
  X(kSingleBlock, "single", decryptBlocksCbc, ) IDEA_BATCH_VARIANTS(X)

#define IDEA_VARIANT_ENUMERATOR(id, name, entry, loop) id,
enum class DecryptImplementation { IDEA_DECRYPT_VARIANTS(IDEA_VARIANT_ENUMERATOR) };
#undef IDEA_VARIANT_ENUMERATOR

// The variants: a whole CBC decryption of any number of blocks, many blocks at once in
// 16-bit lanes. Each runs the batch loops of its own width and the narrower ones (below),
// and the blocks left over as described in cbc_decrypt.cpp. A batch is loaded whole before
// any of it is stored, and the chain between batches is kept in registers, so overlapping
// buffers behave as with separate ones. Sse2: 8 blocks, Avx2: 16 blocks, Avx512bw: 32
// blocks per batch (x86); Neon: 16 blocks, two batches of 8 interleaved (ARMv8-A).
#define IDEA_VARIANT_DECLARATION(id, name, entry, loop)                                           \
  void entry(const uint8_t* input, uint8_t* output, size_t blocks, const UnalignedWord* schedule, \
             uint32_t* chain);
IDEA_DECRYPT_VARIANTS(IDEA_VARIANT_DECLARATION)
#undef IDEA_VARIANT_DECLARATION

// The batch loops behind the variants, each in a file compiled for its instruction set
// only: each decrypts whole batches of its width and returns the number of blocks it
// consumed (a multiple of its width). Each builds the subkeys in the form its instruction
// set reads straight from the schedule, on the stack, only when at least one batch is there,
// and wipes them before return.
#define IDEA_BATCH_LOOP_DECLARATION(id, name, entry, loop)                                         \
  size_t loop(const uint8_t* input, uint8_t* output, size_t blocks, const UnalignedWord* schedule, \
              uint32_t* chain);
IDEA_BATCH_VARIANTS(IDEA_BATCH_LOOP_DECLARATION)
#undef IDEA_BATCH_LOOP_DECLARATION

#if defined(__x86_64__) || defined(__i386__)
// The widest variant that both the processor and the operating system support. A pure
// function of its argument, so that every outcome can be tested with made-up values.
DecryptImplementation selectDecryptImplementation(const CpuidValues& cpu);

// The widest variant that the system's data allows, SSE2 at least (every Windows this
// module runs on requires it); AVX-512BW only with `leaf7Ebx` confirming BW (pass 0 when
// cpuid was not read). Pure, so that every outcome can be tested with made-up values.
DecryptImplementation selectDecryptImplementation(const SharedUserFeatures& os, uint32_t leaf7Ebx);

// The Windows DLL's choice for a call of `blocks` blocks, `readLeaf7Ebx` reading cpuid(7)
// when the call is long enough (worthConfirmingAvx512bw). A template over the reading, so
// that a test sees when it happens.
template <class ReadLeaf7Ebx>
__attribute__((always_inline)) inline DecryptImplementation selectForCall(
    const SharedUserFeatures& os, size_t blocks, ReadLeaf7Ebx readLeaf7Ebx) {
  // Rare (calls of 1 MiB or more on AVX-512 systems): kept off the path of the others.
  const uint32_t leaf7Ebx =
      __builtin_expect(worthConfirmingAvx512bw(os, blocks), 0) ? readLeaf7Ebx() : 0;
  return selectDecryptImplementation(os, leaf7Ebx);
}
#endif

// `use` applied to the entry point of `variant`, a constant in each case: the ELF resolver
// returns it, the Windows DLL calls it, a direct call for each variant (a table of the
// addresses would be relocated data, which the DLL keeps to its one pointer).
template <class Use>
__attribute__((always_inline)) inline auto withEntryPoint(DecryptImplementation variant, Use use) {
  switch (variant) {
#define IDEA_VARIANT_CASE(id, name, entry, loop) \
  case DecryptImplementation::id:                \
    return use(entry);
    IDEA_DECRYPT_VARIANTS(IDEA_VARIANT_CASE)
#undef IDEA_VARIANT_CASE
  }
  __builtin_unreachable();  // an enumerator, from one of the selectDecryptImplementation
}

// Whether the machine we run on (under Valgrind: its virtual one) runs `variant`, by the
// module's own reading of it.
template <DecryptImplementation variant>
inline bool runsHere() {
#if defined(__x86_64__) || defined(__i386__)
  return variant <= selectDecryptImplementation(readCpuidValues());
#else
  return true;
#endif
}

// The table every test and benchmark loops over, one row a variant, narrowest first.
struct DecryptVariant {
  const char* name;
  BlocksCbcFunction run;
  bool (*runsHere)();
  DecryptImplementation id;
};
#define IDEA_VARIANT_ROW(id, name, entry, loop) \
  {name, entry, runsHere<DecryptImplementation::id>, DecryptImplementation::id},
inline constexpr DecryptVariant kDecryptVariants[] = {IDEA_DECRYPT_VARIANTS(IDEA_VARIANT_ROW)};
#undef IDEA_VARIANT_ROW

#if !defined(__x86_64__) && !defined(__i386__)
// Where every processor of the machine runs every variant: the widest, the list's last.
constexpr DecryptImplementation kWidestEverywhere =
    kDecryptVariants[sizeof kDecryptVariants / sizeof kDecryptVariants[0] - 1].id;
#endif

}  // namespace idea

#endif  // IDEA_VARIANTS_H
