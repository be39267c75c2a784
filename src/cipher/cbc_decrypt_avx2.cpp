// SPDX-License-Identifier: MIT
// cbc_decrypt_avx2.cpp - the AVX2 batch loop of CBC decryption: sixteen blocks at once in
// AVX2's 16-bit lanes.
// Compiled with -mavx2 alone; chosen at load time when the processor and the operating
// system support it.
#include <immintrin.h>

#include "cbc_decrypt_simd.h"

namespace idea {
namespace {

struct Avx2 : PairKeys {
  using V = __m256i;
  static constexpr size_t kBlocksPerVector = 4;
  // Four batches at a time, so that the products of each fill the latency of the others',
  // despite the spills, on x86-64 and on i386 alike.
  static constexpr size_t kInterleaved = 4;
  // The eight rounds as a loop of two rounds (see BatchCbc::transform): on Zen 5 i386
  // measured 6 to 7% faster than with a loop of one, x86-64 the same.
  static constexpr bool kRoundLoop = true;

  static V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V broadcast(uint32_t pair) { return _mm256_set1_epi32(static_cast<int>(pair)); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V bitXor(V a, V b) { return _mm256_xor_si256(a, b); }

  // The subkeys as 32-bit pairs of words, broadcast at each use (a load, no shuffle).
  static V addKey(V a, const Keys& k, int i) { return add(a, broadcast(k.key[i])); }

  // modMul in every lane: 1 where lo <= hi (one saturated subtraction from 1 of another,
  // lo - hi saturated, which is 0 just there) less hi - lo, or, where lo == hi, which happens
  // only when a or b is 0 (the word 0 standing for 65536), less a + b, picked by one selection,
  // which on AMD's processors is one operation: nine operations where a mask, an addition and
  // two subtractions made ten, and three after the multiplication on the chain, not four.
  static V mul(V a, const Keys& k, int i) {
    const V b = broadcast(k.key[i]);
    const V lo = _mm256_mullo_epi16(a, b);
    const V hi = _mm256_mulhi_epu16(a, b);
    const V notAbove = _mm256_subs_epu16(_mm256_set1_epi16(1), _mm256_subs_epu16(lo, hi));
    const V zeroOperand = _mm256_cmpeq_epi16(lo, hi);
    const V r = _mm256_blendv_epi8(_mm256_sub_epi16(hi, lo), _mm256_add_epi16(a, b), zeroOperand);
    return _mm256_sub_epi16(notAbove, r);
  }

#if defined(__i386__)
  // One round of one batch under the six subkeys at `i`, its words x1 to x4 in memory (the
  // frame of runApartTelling), with the registers chosen by hand for i386's eight: y1 goes
  // back to x1's place, off the chains, and every other value stays in a register; the words
  // and the stored y1 are read as memory operands. The products: lo - hi, plus 1 where
  // lo <= hi (min(lo, hi) == lo, which needs no register of zeros), less a + b where lo == hi.
  static void batchRound(V& x1, V& x2, V& x3, V& x4, const Keys& k, int i) {
    // product(a, subkey at byte `key`): the result in `lo`; `b`, `hi` and `s` are clobbered
    // (`s` may be `a`, read last by the addition).
#define IDEA_AVX2_PRODUCT(a, key, lo, b, hi, s) \
  "vpbroadcastd " key "(%[k]), " b "\n\t"        \
  "vpmullw " a ", " b ", " lo "\n\t"              \
  "vpmulhuw " a ", " b ", " hi "\n\t"             \
  "vpaddw " a ", " b ", " s "\n\t"                \
  "vpcmpeqw " hi ", " lo ", " b "\n\t"            \
  "vpand " b ", " s ", " s "\n\t"                 \
  "vpminuw " hi ", " lo ", " b "\n\t"             \
  "vpcmpeqw " lo ", " b ", " b "\n\t"             \
  "vpsubw " hi ", " lo ", " lo "\n\t"             \
  "vpsubw " s ", " lo ", " lo "\n\t"              \
  "vpsubw " b ", " lo ", " lo "\n\t"
    __asm__(
        // y1 in ymm1, y4 in ymm4, y2 in ymm2, y3 in ymm7; y1 stored in x1's place.
        IDEA_AVX2_PRODUCT("%[x1]", "0", "%%ymm1", "%%ymm0", "%%ymm2", "%%ymm3")
        IDEA_AVX2_PRODUCT("%[x4]", "12", "%%ymm4", "%%ymm0", "%%ymm2", "%%ymm3")
        "vpbroadcastd 4(%[k]), %%ymm0\n\t"
        "vpaddw %[x2], %%ymm0, %%ymm2\n\t"
        "vpbroadcastd 8(%[k]), %%ymm0\n\t"
        "vpaddw %[x3], %%ymm0, %%ymm7\n\t"
        "vmovdqu %%ymm1, %[x1]\n\t"
        // t1 = product(y1 ^ y3) in ymm1.
        "vpxor %%ymm7, %%ymm1, %%ymm5\n\t"
        IDEA_AVX2_PRODUCT("%%ymm5", "16", "%%ymm1", "%%ymm0", "%%ymm3", "%%ymm5")
        // t2 = product((y2 ^ y4) + t1) in ymm3, t3 = t1 + t2 in ymm1.
        "vpxor %%ymm4, %%ymm2, %%ymm5\n\t"
        "vpaddw %%ymm1, %%ymm5, %%ymm5\n\t"
        IDEA_AVX2_PRODUCT("%%ymm5", "20", "%%ymm3", "%%ymm0", "%%ymm6", "%%ymm5")
        "vpaddw %%ymm3, %%ymm1, %%ymm1\n\t"
        "vpxor %[x1], %%ymm3, %%ymm0\n\t"
        "vmovdqu %%ymm0, %[x1]\n\t"
        "vpxor %%ymm7, %%ymm3, %%ymm3\n\t"
        "vmovdqu %%ymm3, %[x3]\n\t"
        "vpxor %%ymm1, %%ymm2, %%ymm2\n\t"
        "vmovdqu %%ymm2, %[x2]\n\t"
        "vpxor %%ymm1, %%ymm4, %%ymm4\n\t"
        "vmovdqu %%ymm4, %[x4]"
        : [x1] "+m"(x1), [x2] "+m"(x2), [x3] "+m"(x3), [x4] "+m"(x4)
        : [k] "r"(k.key + i), "m"(*reinterpret_cast<const uint32_t(*)[6]>(k.key + i))
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#undef IDEA_AVX2_PRODUCT
  }
#endif

  static V unpackLo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V unpackHi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static V unpackLo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V unpackHi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V unpackLo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V unpackHi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }

  // The last block of `previous`, then the first three of `current`: the middle pair of
  // 128-bit halves, shifted by one block within each half.
  static V previousBlocks(V previous, V current) {
    const V middle = _mm256_permute2x128_si256(previous, current, 0x21);
    return _mm256_alignr_epi8(current, middle, 8);
  }
  static V chainVector(uint32_t chain0, uint32_t chain1) {
    return _mm256_set_epi32(static_cast<int>(chain1), static_cast<int>(chain0), 0, 0, 0, 0, 0, 0);
  }
  static void lastBlock(V v, uint32_t* chain) {
    const __m128i high = _mm256_extracti128_si256(v, 1);
    chain[0] = static_cast<uint32_t>(_mm_extract_epi32(high, 2));
    chain[1] = static_cast<uint32_t>(_mm_extract_epi32(high, 3));
  }
};

}  // namespace

size_t batchLoopAvx2(const uint8_t* input, uint8_t* output, size_t blocks,
                     const UnalignedWord* schedule, uint32_t* chain) {
  return BatchCbc<Avx2>::fromSchedule(input, output, blocks, schedule, chain);
}

}  // namespace idea
