// SPDX-License-Identifier: MIT
// cbc.cpp - CBC encryption and decryption of whole 8-byte blocks, the chain carried in
// the work context from one call to the next.
//
// Both directions read all of input block i before writing output block i and walk
// the blocks upwards, so `output` may be `input` or begin below it. Trailing bytes
// after the last whole block are neither read nor written.
//
// Encryption is one serial chain and has one implementation. Decryption runs many blocks
// at once with the widest vector unit the machine offers, chosen once at load time (in the
// Windows DLLs at every call).
#include "../cipher/variant_choice.h"
#include "exports.h"

namespace {

#if defined(_WIN32)

// A Windows DLL has no load-time resolver here, its entry point does nothing, and a choice
// cached in a global is ruled out. So every call reads the system's shared user page (a
// few loads) and, only for calls long enough that it costs under 1%, cpuid(7) to confirm
// AVX-512BW. The 64-bit DLL reads the same page at the same address.
inline void decryptBlocksCbcSelected(const uint8_t* input, uint8_t* output, size_t blocks,
                                     const idea::UnalignedWord* schedule, uint32_t* chain) {
  const idea::DecryptVariant chosen =
      idea::selectForCall(idea::readSharedUserFeatures(), blocks, idea::readCpuidLeaf7Ebx);
  // SSE2 at least, which every Windows this module runs on requires: the scalar variant is
  // not called from here.
  if (chosen == idea::DecryptVariant::kScalar) __builtin_unreachable();
  idea::withVariantFunction(chosen, [&](idea::BlocksCbcFunction variant) {
    variant(input, output, blocks, schedule, chain);
  });
}

#elif defined(__x86_64__) || defined(__i386__)

// An indirect function: the dynamic loader calls the resolver once, when it relocates
// the module (an IRELATIVE relocation), and every call then goes straight to the chosen
// variant. The resolver runs before the rest of the module is relocated, so it reads
// cpuid and xgetbv through inline assembly and touches no global.
extern "C" idea::BlocksCbcFunction ideaResolveDecryptBlocksCbc() {
  return idea::withVariantFunction(idea::selectDecryptVariant(idea::readCpuidValues()),
                                   [](idea::BlocksCbcFunction variant) { return variant; });
}

void decryptBlocksCbcSelected(const uint8_t* input, uint8_t* output, size_t blocks,
                              const idea::UnalignedWord* schedule, uint32_t* chain)
    __attribute__((ifunc("ideaResolveDecryptBlocksCbc")));

#else

// Every processor of the machine runs each variant it has (NEON is part of every ARMv8-A
// processor): there is nothing to choose but the widest.
inline void decryptBlocksCbcSelected(const uint8_t* input, uint8_t* output, size_t blocks,
                                     const idea::UnalignedWord* schedule, uint32_t* chain) {
  idea::withVariantFunction(idea::kWidestEverywhere, [&](idea::BlocksCbcFunction variant) {
    variant(input, output, blocks, schedule, chain);
  });
}

#endif

}  // namespace

IDEA_EXPORT void IDEA_CALL IDEA_EncryptBuffer(void* context, const void* input, void* output,
                                              uint32_t length) {
  if (length < IDEA_BLOCK_SIZE) return;
  const idea::ContextView ctx = idea::contextAt(context);
  static_assert(IDEA_CONTEXT_OFFSET_CHAIN_BYTES_0_3 == IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7 + 4,
                "the chain as encryptBlocksCbcInContext reads it");
  idea::encryptBlocksCbcInContext(static_cast<const uint8_t*>(input),
                                  static_cast<uint8_t*>(output), length / IDEA_BLOCK_SIZE,
                                  ctx.schedule(), ctx.chainBytes4To7());
}

IDEA_EXPORT void IDEA_CALL IDEA_DecryptBuffer(void* context, const void* input, void* output,
                                              uint32_t length, const void* iv) {
  if (length < IDEA_BLOCK_SIZE) return;  // and a given IV is not loaded either
  const idea::ContextView ctx = idea::contextAt(context);
  if (iv != nullptr) ctx.loadChain(static_cast<const uint8_t*>(iv));
  uint32_t chain[2] = {*ctx.chainBytes0To3(), *ctx.chainBytes4To7()};
  decryptBlocksCbcSelected(static_cast<const uint8_t*>(input), static_cast<uint8_t*>(output),
                           length / IDEA_BLOCK_SIZE, ctx.schedule(), chain);
  *ctx.chainBytes0To3() = chain[0];
  *ctx.chainBytes4To7() = chain[1];
}
