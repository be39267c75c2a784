// SPDX-License-Identifier: MIT
// variant_choice.cpp - the choice of the decryption variant on x86, from the values that
// cpu_features reads.
//
// On ELF the choice runs inside a load-time resolver, before the module is relocated: no
// library call (no __builtin_cpu_supports, whose data lives in libgcc), no global. On Windows
// it runs at every call and imports nothing either.
#include "variant_choice.h"

namespace idea {
namespace {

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

DecryptVariant selectDecryptVariant(const CpuidValues& cpu) {
  if ((cpu.leaf1Edx & kLeaf1EdxSse2) == 0) return DecryptVariant::kScalar;
  const bool osSavesYmm =
      (cpu.leaf1Ecx & kLeaf1EcxOsxsave) != 0 && (cpu.xcr0 & kXcr0Ymm) == kXcr0Ymm;
  const bool avx2 = cpu.maxLeaf >= 7 && (cpu.leaf1Ecx & kLeaf1EcxAvx) != 0 && osSavesYmm &&
                    (cpu.leaf7Ebx & kLeaf7EbxAvx2) != 0;
  if (!avx2) return DecryptVariant::kSse2;
  return hasAvx512bw(cpu.leaf7Ebx, cpu.xcr0) ? DecryptVariant::kAvx512bw : DecryptVariant::kAvx2;
}

bool worthConfirmingAvx512bw(const SharedUserFeatures& os, size_t blocks) {
  return blocks >= kAvx512bwConfirmBlocks && osOffersAvx2(os) && os.avx512f != 0 &&
         (os.enabledXstate & kXcr0Zmm) == kXcr0Zmm;
}

DecryptVariant selectDecryptVariant(const SharedUserFeatures& os, uint32_t leaf7Ebx) {
  if (!osOffersAvx2(os)) return DecryptVariant::kSse2;
  // The page's AVX-512F byte is implied: without it the caller reads no leaf 7.
  return os.avx512f != 0 && hasAvx512bw(leaf7Ebx, os.enabledXstate) ? DecryptVariant::kAvx512bw
                                                                    : DecryptVariant::kAvx2;
}

}  // namespace idea
