// SPDX-License-Identifier: MIT
// cpu_features.cpp - which multi-block variant the running machine supports: the raw
// cpuid and xgetbv values, or on Windows the system's shared user page, and the choice made
// from them.
//
// On ELF they run inside a load-time resolver, before the module is relocated: no library
// call (no __builtin_cpu_supports, whose data lives in libgcc), no global, inline assembly
// only. On Windows they run at every call and import nothing either.
#include "variants.h"

namespace idea {
namespace {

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

struct Registers {
  uint32_t eax, ebx, ecx, edx;
};

inline Registers cpuid(uint32_t leaf, uint32_t subleaf) {
  Registers r;
  __asm__ volatile("cpuid"
                   : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx)
                   : "a"(leaf), "c"(subleaf));
  return r;
}

// The AVX-512 variant hands its last blocks to the AVX2 one, so it needs both.
inline bool hasAvx512bw(uint32_t leaf7Ebx, uint64_t xcr0) {
  const uint32_t avx512 = kLeaf7EbxAvx512f | kLeaf7EbxAvx512bw;
  return (leaf7Ebx & avx512) == avx512 && (xcr0 & kXcr0Zmm) == kXcr0Zmm;
}

// Windows: the system names AVX and AVX2 and saves the YMM state.
inline bool osOffersAvx2(const SharedUserFeatures& os) {
  return os.avx != 0 && os.avx2 != 0 && (os.enabledXstate & kXcr0Ymm) == kXcr0Ymm;
}

}  // namespace

DecryptImplementation selectDecryptImplementation(const CpuidValues& cpu) {
  if ((cpu.leaf1Edx & kLeaf1EdxSse2) == 0) return DecryptImplementation::kSingleBlock;
  const bool osSavesYmm =
      (cpu.leaf1Ecx & kLeaf1EcxOsxsave) != 0 && (cpu.xcr0 & kXcr0Ymm) == kXcr0Ymm;
  const bool avx2 = cpu.maxLeaf >= 7 && (cpu.leaf1Ecx & kLeaf1EcxAvx) != 0 && osSavesYmm &&
                    (cpu.leaf7Ebx & kLeaf7EbxAvx2) != 0;
  if (!avx2) return DecryptImplementation::kSse2;
  return hasAvx512bw(cpu.leaf7Ebx, cpu.xcr0) ? DecryptImplementation::kAvx512bw
                                             : DecryptImplementation::kAvx2;
}

bool worthConfirmingAvx512bw(const SharedUserFeatures& os, size_t blocks) {
  return blocks >= kAvx512bwConfirmBlocks && osOffersAvx2(os) && os.avx512f != 0 &&
         (os.enabledXstate & kXcr0Zmm) == kXcr0Zmm;
}

DecryptImplementation selectDecryptImplementation(const SharedUserFeatures& os, uint32_t leaf7Ebx) {
  if (!osOffersAvx2(os)) return DecryptImplementation::kSse2;
  // The page's AVX-512F byte is implied: without it the caller reads no leaf 7.
  return os.avx512f != 0 && hasAvx512bw(leaf7Ebx, os.enabledXstate)
             ? DecryptImplementation::kAvx512bw
             : DecryptImplementation::kAvx2;
}

uint32_t readCpuidLeaf7Ebx() {
  return cpuid(7, 0).ebx;
}

CpuidValues readCpuidValues() {
  CpuidValues cpu;
  const Registers leaf0 = cpuid(0, 0);
  cpu.maxLeaf = leaf0.eax;
  if (cpu.maxLeaf >= 1) {
    const Registers leaf1 = cpuid(1, 0);
    cpu.leaf1Ecx = leaf1.ecx;
    cpu.leaf1Edx = leaf1.edx;
  }
  if (cpu.maxLeaf >= 7) cpu.leaf7Ebx = readCpuidLeaf7Ebx();
  // xgetbv faults unless the operating system has enabled it (OSXSAVE).
  if ((cpu.leaf1Ecx & kLeaf1EcxOsxsave) != 0) {
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0u));
    cpu.xcr0 = static_cast<uint64_t>(high) << 32 | low;
  }
  return cpu;
}

#if defined(_WIN32)
SharedUserFeatures readSharedUserFeatures() {
  // The page's fixed address, hidden from the optimiser, which would otherwise judge the
  // loads from an address it cannot see an object at.
  uintptr_t page = 0x7ffe0000u;
  __asm__("" : "+r"(page));
  const uint8_t* const processorFeatures = reinterpret_cast<const uint8_t*>(page + 0x274);
  SharedUserFeatures os;
  os.avx = processorFeatures[39];
  os.avx2 = processorFeatures[40];
  os.avx512f = processorFeatures[41];
  os.enabledXstate = *reinterpret_cast<const uint64_t*>(page + 0x3d8);
  return os;
}
#endif

}  // namespace idea
