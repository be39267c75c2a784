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

  // modMul in every lane, as in the SSE2 variant: lo - hi, plus 1 where lo <= hi, and
  // 1 - a - b where lo == hi, which happens only when a or b is 0.
  // The subkeys as 32-bit pairs of words, broadcast at each use (a load, no shuffle).
  static V addKey(V a, const Keys& k, int i) { return add(a, broadcast(k.key[i])); }

  static V mul(V a, const Keys& k, int i) {
    const V b = broadcast(k.key[i]);
    const V lo = _mm256_mullo_epi16(a, b);
    const V hi = _mm256_mulhi_epu16(a, b);
    const V notAbove = _mm256_cmpeq_epi16(_mm256_subs_epu16(lo, hi), _mm256_setzero_si256());
    const V r = _mm256_sub_epi16(_mm256_sub_epi16(lo, hi), notAbove);
    const V zeroOperand = _mm256_cmpeq_epi16(lo, hi);
    return _mm256_sub_epi16(r, _mm256_and_si256(zeroOperand, _mm256_add_epi16(a, b)));
  }

  static V mulShortChain(V a, const Keys& k, int i) {
    return productShortChain<Avx2>(a, broadcast(k.key[i]));
  }

  // The operations of productShortChain.
  static V mullo(V a, V b) { return _mm256_mullo_epi16(a, b); }
  static V mulhi(V a, V b) { return _mm256_mulhi_epu16(a, b); }
  static V zero() { return _mm256_setzero_si256(); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V subSaturated(V a, V b) { return _mm256_subs_epu16(a, b); }
  static V equal(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  static V bitAnd(V a, V b) { return _mm256_and_si256(a, b); }
  static V bitOr(V a, V b) { return _mm256_or_si256(a, b); }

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
