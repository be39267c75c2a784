// SPDX-License-Identifier: MIT
// cpu_features.h - what an x86 machine offers the decryption variants, read into plain
// values: the raw cpuid and xgetbv values of the processor, and the feature bytes Windows
// keeps in every process's shared user page, each read by inline assembly or plain loads
// only. What is chosen from them is in variant_choice.h.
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

// The bits of those values that the choice reads.
constexpr uint32_t kLeaf1EdxSse2 = 1u << 26;
constexpr uint32_t kLeaf1EcxOsxsave = 1u << 27;
constexpr uint32_t kLeaf1EcxAvx = 1u << 28;
constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;
constexpr uint32_t kLeaf7EbxAvx512f = 1u << 16;
constexpr uint32_t kLeaf7EbxAvx512bw = 1u << 30;
// XCR0: the state the operating system saves on a context switch. AVX needs XMM and YMM
// (bits 1, 2); AVX-512 also the opmask registers and both halves of the ZMM state (5-7).
constexpr uint64_t kXcr0Ymm = 0x06;
constexpr uint64_t kXcr0Zmm = 0xe6;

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

#if defined(_WIN32)
// Reads the shared user page of the running process.
SharedUserFeatures readSharedUserFeatures();
#endif
#endif  // x86

}  // namespace idea

#endif  // IDEA_CPU_FEATURES_H
