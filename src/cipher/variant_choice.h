// SPDX-License-Identifier: MIT
// variant_choice.h - which decryption variant of the list (variants.h) the running machine
// gets: on x86 from what cpu_features reads, once at load time for the ELF modules and at
// every call in the Windows DLLs; elsewhere the widest, which every processor of the machine
// runs. The choices are pure functions of the values read, so that every outcome can be
// tested with made-up values.
#ifndef IDEA_VARIANT_CHOICE_H
#define IDEA_VARIANT_CHOICE_H

#include "cpu_features.h"
#include "variants.h"

namespace idea {

#if defined(__x86_64__) || defined(__i386__)
// The widest variant that both the processor and the operating system support. The ELF
// resolver calls it before the module is relocated: it reads no global and calls nothing.
DecryptVariant selectDecryptVariant(const CpuidValues& cpu);

// The Windows DLL has no load-time resolver and no global to keep a choice in, so it
// chooses at every call from the shared user page, which costs a few loads. The page
// names AVX-512F but not BW, and only cpuid(7) tells BW; at about 4.5 us in a virtual
// machine that leaf is read only for calls of at least this many blocks (1 MiB, some
// 500 us of decryption), where it costs under 1%.
constexpr size_t kAvx512bwConfirmBlocks = size_t{1} << 17;

// Whether a call of `blocks` blocks reads cpuid(7) to confirm AVX-512BW: only when the
// system offers everything else the AVX-512BW variant needs.
bool worthConfirmingAvx512bw(const SharedUserFeatures& os, size_t blocks);

// The widest variant that the system's data allows, SSE2 at least (every Windows this
// module runs on requires it); AVX-512BW only with `leaf7Ebx` confirming BW (pass 0 when
// cpuid was not read).
DecryptVariant selectDecryptVariant(const SharedUserFeatures& os, uint32_t leaf7Ebx);

// The Windows DLL's choice for a call of `blocks` blocks, `readLeaf7Ebx` reading cpuid(7)
// when the call is long enough (worthConfirmingAvx512bw). A template over the reading, so
// that a test sees when it happens.
template <class ReadLeaf7Ebx>
__attribute__((always_inline)) inline DecryptVariant selectForCall(const SharedUserFeatures& os,
                                                                   size_t blocks,
                                                                   ReadLeaf7Ebx readLeaf7Ebx) {
  // Rare (calls of 1 MiB or more on AVX-512 systems): kept off the path of the others.
  const uint32_t leaf7Ebx =
      __builtin_expect(worthConfirmingAvx512bw(os, blocks), 0) ? readLeaf7Ebx() : 0;
  return selectDecryptVariant(os, leaf7Ebx);
}
#else
// Where every processor of the machine runs every variant: the widest, the list's last.
constexpr DecryptVariant kWidestEverywhere =
    kDecryptVariants[sizeof kDecryptVariants / sizeof kDecryptVariants[0] - 1].id;
#endif

// Whether the machine we run on (under Valgrind: its virtual one) runs `variant`, by the
// module's own reading of it.
inline bool runsHere(DecryptVariant variant) {
#if defined(__x86_64__) || defined(__i386__)
  return variant <= selectDecryptVariant(readCpuidValues());
#else
  (void)variant;
  return true;
#endif
}

}  // namespace idea

#endif  // IDEA_VARIANT_CHOICE_H
