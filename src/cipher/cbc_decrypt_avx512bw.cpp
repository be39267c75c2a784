// SPDX-License-Identifier: MIT
// cbc_decrypt_avx512bw.cpp - the AVX-512BW batch loop of CBC decryption: 32 blocks at once
// in AVX-512BW's 16-bit lanes.
// Compiled with -mavx512bw alone; chosen at load time when the processor and the
// operating system support it (the opmask and all ZMM state).
// GCC 12's AVX-512 headers start some intrinsics from a self-initialised "undefined"
// vector, which -Wmaybe-uninitialized reports wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "cbc_decrypt_simd.h"

namespace idea {
namespace {

struct Avx512bw {
  using V = __m512i;
  static constexpr size_t kBlocksPerVector = 8;
  // Four batches at a time: the products of one fill the latency of the others, which
  // outweighs the few spills that 16 vectors of words cost even in 32 registers.
  static constexpr size_t kInterleaved = 4;
  // On x86-64 the rounds in a loop of two rounds an iteration, where the batches left after
  // the groups run as one smaller group (a 1000-byte call 11.9 to 17.2 times libgcrypt on
  // Zen 5, the 64-bit DLL's loop 6.2 to 4.6 cycles a block). i386 keeps them unrolled, 6.0
  // cycles a block against 6.3 in the loop: the 32-bit DLL takes AVX-512BW for calls of
  // 1 MiB and more only, where the leftovers do not count.
#if defined(__x86_64__)
  static constexpr bool kRoundLoop = true;
#else
  static constexpr bool kRoundLoop = false;
#endif

  static V load(const uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
  static V broadcast(uint32_t pair) { return _mm512_set1_epi32(static_cast<int>(pair)); }
  static V add(V a, V b) { return _mm512_add_epi16(a, b); }
  static V bitXor(V a, V b) { return _mm512_xor_si512(a, b); }

  // modMul in every lane: lo - hi, plus 1 where lo <= hi. lo == hi only when a or b is 0
  // (65537 is prime); those lanes take 1 - b - a instead, 1 - b coming precomputed.
  // The subkeys as 32-bit pairs of words, broadcast at each use (a load, no shuffle).
  struct Keys {
    const uint32_t* key;
    const uint32_t* oneMinusKey;
  };
  static void opaque(Keys& k) { __asm__("" : "+r"(k.key), "+r"(k.oneMinusKey)); }
  using KeyTable = PairTable;
  static void buildKeys(const UnalignedWord* schedule, KeyTable& t) {
    buildPairs<true>(schedule, t);
  }
  static Keys keysOf(const KeyTable& t) { return {t.key, t.oneMinusKey}; }
  static void wipe(KeyTable& t) { wipePairs<true>(t); }
  static V addKey(V a, const Keys& k, int i) { return add(a, broadcast(k.key[i])); }

  static V mul(V a, const Keys& k, int i) {
    const V b = broadcast(k.key[i]);
    const V lo = _mm512_mullo_epi16(a, b);
    const V hi = _mm512_mulhi_epu16(a, b);
    const V diff = _mm512_sub_epi16(lo, hi);
    const __mmask32 notAbove = _mm512_cmple_epu16_mask(lo, hi);
    const V r = _mm512_mask_sub_epi16(diff, notAbove, diff, _mm512_set1_epi16(-1));
    const __mmask32 zeroOperand = _mm512_cmpeq_epi16_mask(lo, hi);
    return _mm512_mask_sub_epi16(r, zeroOperand, broadcast(k.oneMinusKey[i]), a);
  }

  static V unpackLo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
  static V unpackHi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
  static V unpackLo32(V a, V b) { return _mm512_unpacklo_epi32(a, b); }
  static V unpackHi32(V a, V b) { return _mm512_unpackhi_epi32(a, b); }
  static V unpackLo64(V a, V b) { return _mm512_unpacklo_epi64(a, b); }
  static V unpackHi64(V a, V b) { return _mm512_unpackhi_epi64(a, b); }

  // The last block of `previous`, then the first seven of `current`.
  static V previousBlocks(V previous, V current) {
    return _mm512_alignr_epi64(current, previous, 7);
  }
  static V chainVector(uint32_t chain0, uint32_t chain1) {
    return _mm512_set_epi32(static_cast<int>(chain1), static_cast<int>(chain0), 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0);
  }
  static void lastBlock(V v, uint32_t* chain) {
    // Blocks 6 and 7 rotated down to the lowest 128 bits.
    const __m128i top = _mm512_castsi512_si128(_mm512_alignr_epi64(v, v, 6));
    chain[0] = static_cast<uint32_t>(_mm_extract_epi32(top, 2));
    chain[1] = static_cast<uint32_t>(_mm_extract_epi32(top, 3));
  }
};

#if defined(__x86_64__) && !defined(_WIN32)
// For long calls of the 64-bit ELF module: eight batches at a time, each step of a round for
// all eight before the next step, two rounds an iteration of the round loop. Zen 5's simple
// vector operations take two cycles, and it takes that many independent chains side by side
// to keep its vector pipes busy: 3.95 cycles a block there, against 4.6 with four batches.
// The 32 registers hold a step's results for all eight, and each subkey is broadcast once
// for them; the batches' words wait on the stack, off the chains. Unrolled, eight batches
// are more code than the decoded instruction cache holds, and measured slower by a tenth.
// The frame is some 7 KiB, which every call clears, about 120 cycles: so only calls of one
// group of eight (2 KiB) or more take it, a 2 KiB call 7% faster so. A Windows DLL could not
// have such a frame without a stack probe, a runtime helper the module cannot import.
struct Avx512bwWide : Avx512bw {
  static constexpr size_t kInterleaved = 8;
  static constexpr size_t kStepWidth = 8;
  static constexpr bool kRoundLoop = true;
};
constexpr size_t kWideBlocks = Avx512bwWide::kInterleaved * BatchCbc<Avx512bwWide>::kBlocks;
#endif

}  // namespace

size_t batchLoopAvx512bw(const uint8_t* input, uint8_t* output, size_t blocks,
                         const UnalignedWord* schedule, uint32_t* chain) {
#if defined(__x86_64__) && !defined(_WIN32)
  if (blocks >= kWideBlocks) {
    return BatchCbc<Avx512bwWide>::fromSchedule(input, output, blocks, schedule, chain);
  }
#endif
  return BatchCbc<Avx512bw>::fromSchedule(input, output, blocks, schedule, chain);
}

}  // namespace idea
