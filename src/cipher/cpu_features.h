// SPDX-License-Identifier: MIT
// cpu_features.h - what the machine offers the decryption variants: the raw cpuid and xgetbv
// values of an x86 processor, and the feature bytes Windows keeps in every process's shared
// user page, each read by inline assembly or plain loads only. The choice made from them is
// in variants.h.
#ifndef IDEA_CPU_FEATURES_H
#define IDEA_CPU_FEATURES_H

#include <stddef.h>
#include <stdint.h>

namespace idea {

#if defined(__x86_64__) || defined(__i386__)
// What the processor and the operating system offer, as cpuid and xgetbv report it.
struct CpuidValues {
  uint32_t maxLeaf = 0;   // cpuid(0).eax
  uint32_t leaf1Ecx = 0;  // cpuid(1).ecx: OSXSAVE, AVX
  uint32_t leaf1Edx = 0;  // cpuid(1).edx: SSE2
  uint32_t leaf7Ebx = 0;  // cpuid(7, 0).ebx: AVX2, AVX512F, AVX512BW
  uint64_t xcr0 = 0;      // xgetbv(0), only when OSXSAVE is set: the register state the OS saves
};

// Reads cpuid and xgetbv of the running processor. Inline assembly only, no library call,
// so that a load-time resolver may run it before anything is relocated.
CpuidValues readCpuidValues();

// cpuid(7, 0).ebx alone: AVX2, AVX512F, AVX512BW. For callers that know leaf 7 exists.
uint32_t readCpuidLeaf7Ebx();

// What Windows tells every process about the processor in its shared user page
// (KUSER_SHARED_DATA, mapped read-only at 0x7FFE0000 in 32- and 64-bit processes alike; the
// data IsProcessorFeaturePresent reads). Bytes of its ProcessorFeatures array, each 0 or 1,
// and the register state the system saves. Older systems leave the later ones zero.
struct SharedUserFeatures {
  uint8_t avx = 0;             // ProcessorFeatures[39], PF_AVX_INSTRUCTIONS_AVAILABLE
  uint8_t avx2 = 0;            // [40], PF_AVX2_INSTRUCTIONS_AVAILABLE
  uint8_t avx512f = 0;         // [41], PF_AVX512F_INSTRUCTIONS_AVAILABLE
  uint64_t enabledXstate = 0;  // XState.EnabledFeatures, laid out as XCR0
};

// The Windows DLL has no load-time resolver and no global to keep a choice in, so it
// chooses at every call from the shared user page, which costs a few loads. The page
// names AVX-512F but not BW, and only cpuid(7) tells BW; at about 4.5 us in a virtual
// machine that leaf is read only for calls of at least this many blocks (1 MiB, some
// 500 us of decryption), where it costs under 1%.
constexpr size_t kAvx512bwConfirmBlocks = size_t{1} << 17;

// Whether a call of `blocks` blocks reads cpuid(7) to confirm AVX-512BW: only when the
// system offers everything else the AVX-512BW variant needs.
bool worthConfirmingAvx512bw(const SharedUserFeatures& os, size_t blocks);

#if defined(_WIN32)
// Reads the shared user page of the running process.
SharedUserFeatures readSharedUserFeatures();
#endif
#endif  // x86

}  // namespace idea

#endif  // IDEA_CPU_FEATURES_H
