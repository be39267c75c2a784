// SPDX-License-Identifier: MIT
// cbc_decrypt_sse2.h - the SSE2 batch of CBC decryption (Sse2) and its form for short calls
// (Sse2Direct), for the files that compile them: cbc_decrypt_sse2.cpp for SSE2 alone, and
// cbc_decrypt_sse2_vex.cpp for the processors with AVX2, in the VEX encoding.
#ifndef IDEA_CBC_DECRYPT_SSE2_H
#define IDEA_CBC_DECRYPT_SSE2_H

#include <emmintrin.h>
#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include "cbc_decrypt_simd.h"

namespace idea {
namespace {

struct Sse2 {
  using V = __m128i;
  static constexpr size_t kBlocksPerVector = 2;
  // Four batches at a time, so that the products of each fill the latency of the others'.
  // With i386's eight registers they spill, and still run a quarter faster than two.
  static constexpr size_t kInterleaved = 4;
  // The eight rounds as a loop of two rounds (see BatchCbc::transform): on Zen 5 i386
  // measured 6 to 7% faster than with a loop of one, x86-64 the same.
  static constexpr bool kRoundLoop = true;

  static V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
  static void store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V bitXor(V a, V b) { return _mm_xor_si128(a, b); }

  // modMul in every lane, the word 0 standing for 65536. With p = a * b the result is
  // lo - hi, plus 1 where lo < hi. lo == hi happens only for p = 0, that is when a or b is
  // 0 (65537 is prime); there the result is 1 - a - b, and the first correction has
  // already added the 1.
  // The subkeys as whole vectors in an aligned table, so that they enter the products and
  // additions as memory operands: with eight registers on i386 there is none to spare.
  struct Keys {
    const V* key;
  };
  struct KeyTable {
    alignas(16) V key[kScheduleWords];
  };
  // Eight subkeys a load: each doubled into 32 bits by an unpack, then spread by a shuffle.
  // The last four come from an 8-byte load, so nothing past the 52 words is read.
  template <int first, int count>
  __attribute__((always_inline)) static void spread(V words, KeyTable& t) {
    const V low = _mm_unpacklo_epi16(words, words), high = _mm_unpackhi_epi16(words, words);
    t.key[first + 0] = _mm_shuffle_epi32(low, 0x00);
    t.key[first + 1] = _mm_shuffle_epi32(low, 0x55);
    t.key[first + 2] = _mm_shuffle_epi32(low, 0xaa);
    t.key[first + 3] = _mm_shuffle_epi32(low, 0xff);
    if (count == 8) {
      t.key[first + 4] = _mm_shuffle_epi32(high, 0x00);
      t.key[first + 5] = _mm_shuffle_epi32(high, 0x55);
      t.key[first + 6] = _mm_shuffle_epi32(high, 0xaa);
      t.key[first + 7] = _mm_shuffle_epi32(high, 0xff);
    }
  }
  static void buildKeys(const UnalignedWord* schedule, KeyTable& t) {
    const uint8_t* const bytes = reinterpret_cast<const uint8_t*>(schedule);
    spread<0, 8>(load(bytes), t);
    spread<8, 8>(load(bytes + 16), t);
    spread<16, 8>(load(bytes + 32), t);
    spread<24, 8>(load(bytes + 48), t);
    spread<32, 8>(load(bytes + 64), t);
    spread<40, 8>(load(bytes + 80), t);
    spread<48, 4>(_mm_loadl_epi64(reinterpret_cast<const V*>(bytes + 96)), t);
  }
  static Keys keysOf(const KeyTable& t) { return {t.key}; }
  static void wipe(KeyTable& t) {
    volatile V* const clear = t.key;
    for (int i = 0; i < kScheduleWords; ++i) clear[i] = _mm_setzero_si128();
  }
  static void opaque(Keys& k) { __asm__("" : "+r"(k.key)); }
  static V addKey(V a, const Keys& k, int i) { return add(a, _mm_load_si128(&k.key[i])); }

  static V mul(V a, const Keys& k, int i) {
    const V b = _mm_load_si128(&k.key[i]);
    const V lo = _mm_mullo_epi16(a, b);
    const V hi = _mm_mulhi_epu16(a, b);
    const V zero = _mm_setzero_si128();
    // lo and hi end here, for want of registers: lo == hi is d == 0.
    const V d = _mm_sub_epi16(lo, hi);
    const V notAbove = _mm_cmpeq_epi16(_mm_subs_epu16(lo, hi), zero);
    const V correction = _mm_and_si128(_mm_cmpeq_epi16(d, zero), _mm_add_epi16(a, b));
    return _mm_sub_epi16(_mm_sub_epi16(d, notAbove), correction);  // + 1 where lo <= hi
  }
  static V mulShortChain(V a, const Keys& k, int i) {
    return productShortChain<Sse2>(a, _mm_load_si128(&k.key[i]));
  }

  // The operations of productShortChain.
  static V mullo(V a, V b) { return _mm_mullo_epi16(a, b); }
  static V mulhi(V a, V b) { return _mm_mulhi_epu16(a, b); }
  static V zero() { return _mm_setzero_si128(); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  static V subSaturated(V a, V b) { return _mm_subs_epu16(a, b); }
  static V equal(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  static V bitAnd(V a, V b) { return _mm_and_si128(a, b); }
  static V bitOr(V a, V b) { return _mm_or_si128(a, b); }
#if defined(__SSE4_1__)
  // In AVX2's encoding (cbc_decrypt_sse2_vex.cpp) SSE4.1's unsigned minimum is there too.
  static V minimum(V a, V b) { return _mm_min_epu16(a, b); }
#endif

  static V unpackLo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
  static V unpackHi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
  static V unpackLo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V unpackHi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V unpackLo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V unpackHi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }

  // The blocks that precede those of `current`: the last block of `previous`, then all
  // but the last of `current`.
  static V previousBlocks(V previous, V current) {
    return _mm_castpd_si128(
        _mm_shuffle_pd(_mm_castsi128_pd(previous), _mm_castsi128_pd(current), 1));
  }
  // A vector whose last block is the chaining value.
  static V chainVector(uint32_t chain0, uint32_t chain1) {
    return _mm_set_epi32(static_cast<int>(chain1), static_cast<int>(chain0), 0, 0);
  }
  static void lastBlock(V v, uint32_t* chain) {
    chain[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
    chain[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(v, 12)));
  }
};

// For calls too short for one group of interleaved batches (64 bytes, say), where building
// and clearing the table of subkey vectors costs as much as a tenth of the call: each
// subkey is spread from the schedule at its use instead, off the chain of the lone batch.
// Spill slots are not wiped, so no spread subkey may be spilled: each is used once, where
// it is spread, and even with i386's eight registers the compiler spills data instead
// (the wipe test scans the stack for subkeys after such a call).
struct Sse2Direct : Sse2 {
  static constexpr size_t kInterleaved = 1;
  struct Keys {
    const UnalignedWord* schedule;
  };
  static void opaque(Keys& k) { __asm__("" : "+r"(k.schedule)); }
#if defined(__AVX2__)
  // One broadcast from memory (vpbroadcastw).
  static V key(const Keys& k, int i) { return _mm_set1_epi16(static_cast<short>(k.schedule[i])); }
#elif defined(__x86_64__)
  // The subkey's pair of words read straight into the vector (i and i + 1; the last as 50
  // and 51), spread over four lanes and those over all: two vector operations and the load,
  // where the word loaded into a general register, moved over and spread took three, and a
  // 64-byte call 19 cycles more of its 385 (Zen 5). i386 measured it slower, 439 -> 460.
  static V key(const Keys& k, int i) {
    const int at = i < kScheduleWords - 1 ? i : i - 1;
    const V pair = _mm_cvtsi32_si128(
        static_cast<int>(*reinterpret_cast<const UnalignedU32*>(k.schedule + at)));
    const V four = i == at ? _mm_shufflelo_epi16(pair, 0) : _mm_shufflelo_epi16(pair, 0x55);
    return _mm_unpacklo_epi64(four, four);
  }
#else
  static V key(const Keys& k, int i) { return _mm_set1_epi16(static_cast<short>(k.schedule[i])); }
#endif
  static V addKey(V a, const Keys& k, int i) { return add(a, key(k, i)); }
  static V mul(V a, const Keys& k, int i) { return productShortChain<Sse2>(a, key(k, i)); }
};

// The last 2 to 7 blocks of a call as one batch straight from the buffer: the vectors past
// them zero (an odd last block in the low half of its vector, as a lone 8-byte load gives
// it), and only the blocks there stored. A copy padded with zero blocks put a store and a
// load on the short call's chain on the way in and on the way out, and its clearing more
// stores (a 56-byte call 380 -> 360 cycles on Zen 5). All of the input is loaded before any
// output is stored, so an output at or below the input is safe; the chain is the last real
// ciphertext block.
__attribute__((always_inline)) inline void partialBatch(const uint8_t* in, uint8_t* out,
                                                        size_t blocks, const UnalignedWord* schedule,
                                                        uint32_t* chain) {
  using Batch = BatchCbc<Sse2Direct>;
  using V = Sse2::V;
  constexpr size_t kVectorBytes = Sse2::kBlocksPerVector * kBlockBytes;
  V c[4];
  for (size_t j = 0; j < 4; ++j) {
    const size_t first = Sse2::kBlocksPerVector * j;
    if (first + 2 <= blocks) {
      c[j] = Sse2::load(in + j * kVectorBytes);
    } else if (first + 1 == blocks) {
      c[j] = _mm_loadl_epi64(reinterpret_cast<const V*>(in + j * kVectorBytes));
    } else {
      c[j] = _mm_setzero_si128();
    }
  }
  const UnalignedU32* const last = reinterpret_cast<const UnalignedU32*>(in + (blocks - 1) * kBlockBytes);
  const uint32_t last0 = last[0], last1 = last[1];
  const Sse2Direct::Keys keys = {schedule};
  typename Batch::Words w[1] = {Batch::toWords(c[0], c[1], c[2], c[3])};
  Batch::transform<1>(w, keys);
  V p[4];
  Batch::toBlocks(w[0], p[0], p[1], p[2], p[3]);
  const V before = Sse2::chainVector(chain[0], chain[1]);
  for (size_t j = 0; j < 4; ++j) {
    const size_t first = Sse2::kBlocksPerVector * j;
    const V plain = Sse2::bitXor(p[j], Sse2::previousBlocks(j == 0 ? before : c[j - 1], c[j]));
    if (first + 2 <= blocks) {
      Sse2::store(out + j * kVectorBytes, plain);
    } else if (first + 1 == blocks) {
      _mm_storel_epi64(reinterpret_cast<V*>(out + j * kVectorBytes), plain);
    }
  }
  chain[0] = last0;
  chain[1] = last1;
}

}  // namespace
}  // namespace idea

#endif  // IDEA_CBC_DECRYPT_SSE2_H
