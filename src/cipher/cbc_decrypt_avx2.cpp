// SPDX-License-Identifier: MIT
// cbc_decrypt_avx2.cpp - the AVX2 batch loop of CBC decryption: sixteen blocks at once in
// AVX2's 16-bit lanes.
// Compiled with -mavx2 alone; chosen at load time when the processor and the operating
// system support it.
#include <immintrin.h>

#include "cbc_decrypt_simd.h"

namespace idea {
namespace {

// In `h`, its product with the subkey in `b` (which is kept) as Avx2::mul computes it, `one`
// holding 1 in every lane; `lo`, `hi`, `z` and `d` are clobbered. For the rounds written by
// hand below, x86-64's and i386's alike.
#define IDEA_AVX2_PRODUCT_BY(h, b, lo, hi, z, d, one) \
  IDEA_AVX2_PRODUCT_OF(h, h, b, lo, hi, z, d, one)
// The same with the factor read from `a` (a register or memory), the product into `h`.
#define IDEA_AVX2_PRODUCT_OF(a, h, b, lo, hi, z, d, one)           \
  "vpmullw " a ", " b ", " lo "\n\t"                                \
  "vpmulhuw " a ", " b ", " hi "\n\t"                               \
  "vpaddw " a ", " b ", " h "\n\t"              /* a + b */         \
  "vpcmpeqw " hi ", " lo ", " z "\n\t"          /* lo == hi */      \
  "vpsubw " lo ", " hi ", " d "\n\t"            /* hi - lo */       \
  "vpsubusw " hi ", " lo ", " lo "\n\t"         /* lo - hi, at least 0 */ \
  "vpblendvb " z ", " h ", " d ", " h "\n\t"                        \
  "vpsubusw " lo ", " one ", " lo "\n\t"        /* 1 where lo <= hi */ \
  "vpsubw " h ", " lo ", " h "\n\t"

struct Avx2 : PairKeys {
  using V = __m256i;
  static constexpr size_t kBlocksPerVector = 4;
  // Several batches at a time, so that the products of each fill the latency of the others'.
  // Eight, each step of a round for all of them, in group(): on x86-64 its rounds (x86Rounds)
  // keep one word of each batch in a register (on Zen 5 eight measured 5% faster than five
  // with two words a batch in registers, six and seven slower than eight); on i386 what is
  // left after the groups of eight goes in a group of four first.
  static constexpr size_t kInterleaved = 8;
#if defined(__x86_64__)
  // Groups of up to this many batches keep x4 in a register too (x86Rounds): their chains,
  // fewer side by side, are then a store and a load shorter.
  static constexpr size_t kHeld = 4;
  // Nine to eleven batches as two groups of four to six, not a group of eight and a lone one
  // to three (run()): a 1152-byte call 8.5 rather than 9.4 cycles a block on Zen 5.
  static constexpr bool kSplitTail = true;
#endif
#if defined(__i386__)
  static constexpr size_t kSmallGroup = 4;
#endif
  // The batches left after the groups as one group too. On i386 the eight rounds as a loop of
  // two rounds (see BatchCbc::transform): on Zen 5 measured 6 to 7% faster than a loop of one.
  static constexpr bool kRoundLoop = true;

  // The table built and wiped by vector operations, eight subkeys a load paired by two
  // interleaves and the wipe by whole vectors, rather than a scalar pair and a store for
  // each of the 52 subkeys (the greater part of a short call's set-up).
  static void buildKeys(const UnalignedWord* schedule, KeyTable& t) {
    static_assert(kScheduleWords == 52);
    for (int i = 0; i < 48; i += 8) {
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(t.key + i), _mm_unpacklo_epi16(w, w));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(t.key + i + 4), _mm_unpackhi_epi16(w, w));
    }
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(schedule + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t.key + 48), _mm_unpacklo_epi16(w, w));
  }
  static void wipe(KeyTable& t) {
    const __m256i zero = _mm256_setzero_si256();
    for (int i = 0; i < 48; i += 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(t.key + i), zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t.key + 48), _mm256_castsi256_si128(zero));
    // Taken as read after the call, so that the optimiser keeps the stores.
    __asm__ volatile("" : : "r"(t.key), "m"(t.key) : "memory");
  }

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
  // frame of runApartTelling), with the registers chosen by hand for i386's eight, one of
  // them holding `one` (1 in every lane) for the products by IDEA_AVX2_PRODUCT_BY: y1, y3 and
  // y4 go back to the places of x1, x3 and x4, off the chains, and are read from there as
  // memory operands; every other value stays in a register.
  __attribute__((always_inline)) static void batchRound(V& x1, V& x2, V& x3, V& x4, const Keys& k,
                                                        int i) {
    const V one = _mm256_set1_epi16(1);
    // The product in `h` by the subkey at byte `key`, broadcast into `b`, which the product's
    // difference then takes once the subkey is read for the last time.
#define IDEA_AVX2_PRODUCT(h, key, b, lo, hi, z)     \
  "vpbroadcastd " key "(%[k]), " b "\n\t"            \
  IDEA_AVX2_PRODUCT_BY(h, b, lo, hi, z, b, "%[one]")
    __asm__(
        // y1 in ymm1, to x1's place; y4 in ymm4, to x4's place.
        "vmovdqu %[x1], %%ymm1\n\t"
        IDEA_AVX2_PRODUCT("%%ymm1", "0", "%%ymm0", "%%ymm2", "%%ymm3", "%%ymm4")
        "vmovdqu %[x4], %%ymm4\n\t"
        "vmovdqu %%ymm1, %[x1]\n\t"
        IDEA_AVX2_PRODUCT("%%ymm4", "12", "%%ymm0", "%%ymm2", "%%ymm3", "%%ymm5")
        // y2 in ymm2, y3 in ymm7, to x3's place.
        "vpbroadcastd 4(%[k]), %%ymm0\n\t"
        "vpaddw %[x2], %%ymm0, %%ymm2\n\t"
        "vpbroadcastd 8(%[k]), %%ymm0\n\t"
        "vpaddw %[x3], %%ymm0, %%ymm7\n\t"
        "vmovdqu %%ymm4, %[x4]\n\t"
        // t1 = product(y1 ^ y3) in ymm5.
        "vpxor %%ymm7, %%ymm1, %%ymm5\n\t"
        "vmovdqu %%ymm7, %[x3]\n\t"
        IDEA_AVX2_PRODUCT("%%ymm5", "16", "%%ymm0", "%%ymm1", "%%ymm3", "%%ymm7")
        // t2 = product((y2 ^ y4) + t1) in ymm3, t3 = t1 + t2 in ymm5.
        "vpxor %%ymm4, %%ymm2, %%ymm3\n\t"
        "vpaddw %%ymm5, %%ymm3, %%ymm3\n\t"
        IDEA_AVX2_PRODUCT("%%ymm3", "20", "%%ymm0", "%%ymm1", "%%ymm7", "%%ymm4")
        "vpaddw %%ymm3, %%ymm5, %%ymm5\n\t"
        "vpxor %[x1], %%ymm3, %%ymm0\n\t"
        "vmovdqu %%ymm0, %[x1]\n\t"
        "vpxor %[x3], %%ymm3, %%ymm3\n\t"
        "vmovdqu %%ymm3, %[x3]\n\t"
        "vpxor %%ymm5, %%ymm2, %%ymm2\n\t"
        "vmovdqu %%ymm2, %[x2]\n\t"
        "vpxor %[x4], %%ymm5, %%ymm5\n\t"
        "vmovdqu %%ymm5, %[x4]"
        : [x1] "+m"(x1), [x2] "+m"(x2), [x3] "+m"(x3), [x4] "+m"(x4)
        : [k] "r"(k.key + i), [one] "x"(one),
          "m"(*reinterpret_cast<const uint32_t(*)[6]>(k.key + i))
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm7");
#undef IDEA_AVX2_PRODUCT
  }
#endif

#if defined(__i386__)
  // A group of eight batches whole in assembly, with the registers chosen by hand for i386's
  // eight: the blocks turned into words, the eight rounds and the output transformation, each
  // step of a round taken for every batch before the next step, and the words turned back into
  // blocks and chained. The processor then meets the batches' chains side by side, and each
  // step's subkey is broadcast once for all of them. A product's chain is some 12 cycles here,
  // and four chains side by side, even with every value of them in a register, left the pipes
  // waiting: 10.2 cycles a block, eight 9.8. Between the steps every value waits in memory of
  // the frame (a value stored and read back takes some nine cycles here, which the other
  // batches' products of the step cover): each batch's four words, which hold y1 to y4 during a
  // round, and a scratch of two vectors a batch, the chain's value (x1, y1 ^ y3, y2 ^ y4 + t1)
  // and t1. Every step's subkeys stay in registers for all batches, so that nothing is
  // broadcast a batch: the product y4, off the chain, is taken in the round's first step beside
  // y1, y2 in the second beside t1, y3 in the last of the round before, which leaves the next
  // round's words there with the exchange of the middle words. Made in the last step with x4
  // and y2 and y3, each under subkeys broadcast a batch where no register was left for them,
  // y4 measured 8.8 cycles a block on Zen 5 against 8.3, y2 and y3 8.3 against 8.0.
  // All the group's blocks are read before its first store; the ciphertext each block is
  // chained with is read again just before the store that may overwrite it (an output at or
  // below the input, or apart from it), the vector before it coming from a register, so that
  // no copy of the group's ciphertext waits on the stack as it did in the compiled code.
  template <size_t G>
    requires(G == 8)
  __attribute__((always_inline)) static void group(const uint8_t* in, uint8_t* out, V& previous,
                                                   const Keys& k) {
    // The products by IDEA_AVX2_PRODUCT_BY, with 1 in every lane of ymm6.
    // Batch g's places: its words (y1 to y4 during a round) and its scratch.
#define IDEA_AVX2_Y1(g) g "*128+0(%[w])"
#define IDEA_AVX2_Y2(g) g "*128+32(%[w])"
#define IDEA_AVX2_Y3(g) g "*128+64(%[w])"
#define IDEA_AVX2_Y4(g) g "*128+96(%[w])"
#define IDEA_AVX2_H(g) "%c[s]+" g "*64(%[w])"
#define IDEA_AVX2_T1(g) "%c[s]+" g "*64+32(%[w])"
    // Its vector j of ciphertext and of output.
#define IDEA_AVX2_IN(g, j) g "*128+" j "*32(%[in])"
#define IDEA_AVX2_OUT(g, j) g "*128+" j "*32(%[out])"
    // Batch g's x2 in ymm0 and x4 in ymm1 to the places of y2 and y4, and y3, from its x3 in
    // ymm2 and the subkey in ymm5, to its place.
#define IDEA_AVX2_PREPARE(g)                      \
  "vmovdqu %%ymm0, " IDEA_AVX2_Y2(g) "\n\t"       \
  "vpaddw %%ymm5, %%ymm2, %%ymm2\n\t"             \
  "vmovdqu %%ymm2, " IDEA_AVX2_Y3(g) "\n\t"       \
  "vmovdqu %%ymm1, " IDEA_AVX2_Y4(g) "\n\t"
    // Batch g's blocks into words (BatchCbc::toWords): x1 to the chain's place, x2 in ymm0,
    // x3 in ymm2, x4 in ymm1, and the first round prepared.
#define IDEA_AVX2_LOAD(g)                            \
  "vmovdqu " IDEA_AVX2_IN(g, "0") ", %%ymm0\n\t"     \
  "vmovdqu " IDEA_AVX2_IN(g, "1") ", %%ymm1\n\t"     \
  "vmovdqu " IDEA_AVX2_IN(g, "2") ", %%ymm2\n\t"     \
  "vmovdqu " IDEA_AVX2_IN(g, "3") ", %%ymm3\n\t"     \
  "vpunpcklwd %%ymm1, %%ymm0, %%ymm4\n\t"            \
  "vpunpckhwd %%ymm1, %%ymm0, %%ymm0\n\t"            \
  "vpunpcklwd %%ymm3, %%ymm2, %%ymm7\n\t"            \
  "vpunpckhwd %%ymm3, %%ymm2, %%ymm2\n\t"            \
  "vpunpcklwd %%ymm0, %%ymm4, %%ymm1\n\t"            \
  "vpunpckhwd %%ymm0, %%ymm4, %%ymm4\n\t"            \
  "vpunpcklwd %%ymm2, %%ymm7, %%ymm0\n\t"            \
  "vpunpckhwd %%ymm2, %%ymm7, %%ymm7\n\t"            \
  "vpunpcklqdq %%ymm0, %%ymm1, %%ymm3\n\t"           \
  "vpunpckhqdq %%ymm0, %%ymm1, %%ymm0\n\t"           \
  "vpunpcklqdq %%ymm7, %%ymm4, %%ymm2\n\t"           \
  "vpunpckhqdq %%ymm7, %%ymm4, %%ymm1\n\t"           \
  "vmovdqu %%ymm3, " IDEA_AVX2_H(g) "\n\t" IDEA_AVX2_PREPARE(g)
    // Batch g's chain value in ymm4, its product with the step's subkey in ymm3.
#define IDEA_AVX2_PRODUCT(g)                 \
  "vmovdqu " IDEA_AVX2_H(g) ", %%ymm4\n\t"   \
  IDEA_AVX2_PRODUCT_BY("%%ymm4", "%%ymm3", "%%ymm0", "%%ymm1", "%%ymm2", "%%ymm7", "%%ymm6")
    // y1 to its place, y1 ^ y3 on; y4 = x4 times the subkey in ymm5 to its place.
#define IDEA_AVX2_A(g)                        \
  IDEA_AVX2_PRODUCT(g)                        \
  "vmovdqu %%ymm4, " IDEA_AVX2_Y1(g) "\n\t"   \
  "vpxor " IDEA_AVX2_Y3(g) ", %%ymm4, %%ymm4\n\t" \
  "vmovdqu %%ymm4, " IDEA_AVX2_H(g) "\n\t"    \
  "vmovdqu " IDEA_AVX2_Y4(g) ", %%ymm4\n\t"   \
  IDEA_AVX2_PRODUCT_BY("%%ymm4", "%%ymm5", "%%ymm0", "%%ymm1", "%%ymm2", "%%ymm7", "%%ymm6") \
  "vmovdqu %%ymm4, " IDEA_AVX2_Y4(g) "\n\t"
    // t1 to the scratch; y2 = x2 plus the subkey in ymm5 to its place; y2 ^ y4 + t1 on.
#define IDEA_AVX2_V(g)                                \
  IDEA_AVX2_PRODUCT(g)                                \
  "vmovdqu %%ymm4, " IDEA_AVX2_T1(g) "\n\t"           \
  "vpaddw " IDEA_AVX2_Y2(g) ", %%ymm5, %%ymm0\n\t"    \
  "vmovdqu %%ymm0, " IDEA_AVX2_Y2(g) "\n\t"           \
  "vpxor " IDEA_AVX2_Y4(g) ", %%ymm0, %%ymm0\n\t"     \
  "vpaddw %%ymm0, %%ymm4, %%ymm4\n\t"                 \
  "vmovdqu %%ymm4, " IDEA_AVX2_H(g) "\n\t"
    // From t2: x3 = y3 ^ t2 in ymm0, with t3 = t1 + t2 x2 = y2 ^ t3 in ymm2 and
    // x4 = y4 ^ t3 in ymm1, x1 = y1 ^ t2 in ymm4.
#define IDEA_AVX2_T2(g)                                    \
  IDEA_AVX2_PRODUCT(g)                                     \
  "vpaddw " IDEA_AVX2_T1(g) ", %%ymm4, %%ymm1\n\t"         \
  "vpxor " IDEA_AVX2_Y3(g) ", %%ymm4, %%ymm0\n\t"          \
  "vpxor " IDEA_AVX2_Y2(g) ", %%ymm1, %%ymm2\n\t"          \
  "vpxor " IDEA_AVX2_Y4(g) ", %%ymm1, %%ymm1\n\t"          \
  "vpxor " IDEA_AVX2_Y1(g) ", %%ymm4, %%ymm4\n\t"
    // The next round's words: x3 becomes its x2 and x2 its x3.
#define IDEA_AVX2_NEXT(g) \
  IDEA_AVX2_T2(g) "vmovdqu %%ymm4, " IDEA_AVX2_H(g) "\n\t" IDEA_AVX2_PREPARE(g)
    // The output transformation: x1 to the chain's place, the middle words, exchanged, to the
    // places of y2 and y3 (their additions are made with the blocks), x4 times the subkey in
    // ymm5 to y4's place; then x1 times the step's subkey in ymm3 to y1's.
#define IDEA_AVX2_LAST(g)                                                      \
  IDEA_AVX2_T2(g)                                                              \
  "vmovdqu %%ymm4, " IDEA_AVX2_H(g) "\n\t"                                    \
  "vmovdqu %%ymm2, " IDEA_AVX2_Y2(g) "\n\t"                                   \
  "vmovdqu %%ymm0, " IDEA_AVX2_Y3(g) "\n\t"                                   \
  IDEA_AVX2_PRODUCT_BY("%%ymm1", "%%ymm5", "%%ymm0", "%%ymm2", "%%ymm4", "%%ymm7", "%%ymm6") \
  "vmovdqu %%ymm1, " IDEA_AVX2_Y4(g) "\n\t"
#define IDEA_AVX2_FIRST(g) IDEA_AVX2_PRODUCT(g) "vmovdqu %%ymm4, " IDEA_AVX2_Y1(g) "\n\t"
    // Batch g's words into blocks (BatchCbc::toBlocks), the second and third plus the
    // output transformation's subkeys in ymm5 and ymm6, each xored with the ciphertext before
    // it and stored: the vector of four ciphertext blocks from the last block before it, read
    // as one unaligned load before the store that may overwrite it (the store of the vector
    // before), which leaves no shuffles to do; that of its first vector in ymm7, and after
    // them, in ymm7, what `next` reads.
#define IDEA_AVX2_BLOCKS_THEN(g, next)                             \
  "vmovdqu " IDEA_AVX2_Y1(g) ", %%ymm0\n\t"                        \
  "vpaddw " IDEA_AVX2_Y2(g) ", %%ymm5, %%ymm3\n\t"                 \
  "vpaddw " IDEA_AVX2_Y3(g) ", %%ymm6, %%ymm2\n\t"                 \
  "vpunpcklwd %%ymm3, %%ymm0, %%ymm1\n\t"                          \
  "vpunpckhwd %%ymm3, %%ymm0, %%ymm0\n\t"                          \
  "vpunpcklwd " IDEA_AVX2_Y4(g) ", %%ymm2, %%ymm3\n\t"             \
  "vpunpckhwd " IDEA_AVX2_Y4(g) ", %%ymm2, %%ymm2\n\t"             \
  "vpunpckldq %%ymm3, %%ymm1, %%ymm4\n\t"                          \
  "vpunpckhdq %%ymm3, %%ymm1, %%ymm1\n\t"                          \
  "vpunpckldq %%ymm2, %%ymm0, %%ymm3\n\t"                          \
  "vpunpckhdq %%ymm2, %%ymm0, %%ymm0\n\t"                          \
  "vmovdqu " g "*128+24(%[in]), %%ymm2\n\t"                        \
  "vpxor %%ymm7, %%ymm4, %%ymm4\n\t"                               \
  "vmovdqu %%ymm4, " IDEA_AVX2_OUT(g, "0") "\n\t"                  \
  "vmovdqu " g "*128+56(%[in]), %%ymm7\n\t"                        \
  "vpxor %%ymm2, %%ymm1, %%ymm1\n\t"                               \
  "vmovdqu %%ymm1, " IDEA_AVX2_OUT(g, "1") "\n\t"                  \
  "vmovdqu " g "*128+88(%[in]), %%ymm2\n\t"                        \
  "vpxor %%ymm7, %%ymm3, %%ymm3\n\t"                               \
  "vmovdqu %%ymm3, " IDEA_AVX2_OUT(g, "2") "\n\t" next             \
  "vpxor %%ymm2, %%ymm0, %%ymm0\n\t"                               \
  "vmovdqu %%ymm0, " IDEA_AVX2_OUT(g, "3") "\n\t"
    // Batch g but the last: what its last store may overwrite, the next batch's first.
#define IDEA_AVX2_BLOCKS(g) IDEA_AVX2_BLOCKS_THEN(g, "vmovdqu " g "*128+120(%[in]), %%ymm7\n\t")
    // The last batch, within the group: its last ciphertext vector, to `previous`. The first
    // batch's first vector from `previous` and its own first, as Avx2::previousBlocks.
#define IDEA_AVX2_BLOCKS_LAST(g)                                             \
  IDEA_AVX2_BLOCKS_THEN(g, "vmovdqu " IDEA_AVX2_IN(g, "3") ", %%ymm7\n\t"   \
                           "vmovdqu %%ymm7, %[previous]\n\t")
#define IDEA_AVX2_CHAINED                                   \
  "vmovdqu %[previous], %%ymm0\n\t"                         \
  "vmovdqu " IDEA_AVX2_IN("0", "0") ", %%ymm7\n\t"          \
  "vperm2i128 $0x21, %%ymm7, %%ymm0, %%ymm0\n\t"            \
  "vpalignr $8, %%ymm0, %%ymm7, %%ymm7\n\t"
    // A round, each of its steps under subkeys broadcast once for all batches, `third` those of
    // its third step beside the product's.
#define IDEA_AVX2_ROUND(each, third, outputs)           \
  "vpbroadcastd 0(%[p]), %%ymm3\n\t"                    \
  "vpbroadcastd 12(%[p]), %%ymm5\n\t" each(IDEA_AVX2_A) \
  "vpbroadcastd 16(%[p]), %%ymm3\n\t"                   \
  "vpbroadcastd 4(%[p]), %%ymm5\n\t" each(IDEA_AVX2_V)  \
  "vpbroadcastd 20(%[p]), %%ymm3\n\t" third each(outputs)
#define IDEA_AVX2_GROUP(each)                                                              \
  __asm__ volatile("vpcmpeqw %%ymm6, %%ymm6, %%ymm6\n\t"                                   \
                   "vpsrlw $15, %%ymm6, %%ymm6\n\t"                                        \
                   "vpbroadcastd 8(%[p]), %%ymm5\n\t" each(IDEA_AVX2_LOAD) "1:\n\t"        \
                   IDEA_AVX2_ROUND(each, "vpbroadcastd 32(%[p]), %%ymm5\n\t",              \
                                   IDEA_AVX2_NEXT)                                         \
                   "add $24, %[p]\n\t"                                                     \
                   "cmp %[last], %[p]\n\t"                                                 \
                   "jne 1b\n\t"                                                            \
                   IDEA_AVX2_ROUND(each, "vpbroadcastd 36(%[p]), %%ymm5\n\t",              \
                                   IDEA_AVX2_LAST)                                         \
                   "vpbroadcastd 24(%[p]), %%ymm3\n\t" each(IDEA_AVX2_FIRST)               \
                   "vpbroadcastd 28(%[p]), %%ymm5\n\t"                                     \
                   "vpbroadcastd 32(%[p]), %%ymm6\n\t"                                     \
                   IDEA_AVX2_CHAINED IDEA_AVX2_EACH7(IDEA_AVX2_BLOCKS)                     \
                   IDEA_AVX2_BLOCKS_LAST("7")                                              \
                   : [p] "+r"(p), [previous] "+m"(previous), "=m"(frame)                   \
                   : [w] "r"(frame), [s] "i"(4 * G * sizeof(V)), [in] "r"(in),             \
                     [out] "r"(out), [last] "m"(last)                                      \
                   : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "cc", \
                     "memory")
#define IDEA_AVX2_EACH4(step) step("0") step("1") step("2") step("3")
#define IDEA_AVX2_EACH7(step) IDEA_AVX2_EACH4(step) step("4") step("5") step("6")
#define IDEA_AVX2_EACH8(step) IDEA_AVX2_EACH7(step) step("7")
    V frame[6 * G];  // the words, four vectors a batch, then the scratch, two a batch
    const uint32_t* p = k.key;
    const uint32_t* const last = k.key + 42;
    IDEA_AVX2_GROUP(IDEA_AVX2_EACH8);
#undef IDEA_AVX2_EACH8
#undef IDEA_AVX2_EACH7
#undef IDEA_AVX2_EACH4
#undef IDEA_AVX2_GROUP
#undef IDEA_AVX2_ROUND
#undef IDEA_AVX2_CHAINED
#undef IDEA_AVX2_BLOCKS_LAST
#undef IDEA_AVX2_BLOCKS
#undef IDEA_AVX2_BLOCKS_THEN
#undef IDEA_AVX2_FIRST
#undef IDEA_AVX2_LAST
#undef IDEA_AVX2_NEXT
#undef IDEA_AVX2_T2
#undef IDEA_AVX2_V
#undef IDEA_AVX2_A
#undef IDEA_AVX2_PRODUCT
#undef IDEA_AVX2_LOAD
#undef IDEA_AVX2_PREPARE
#undef IDEA_AVX2_OUT
#undef IDEA_AVX2_IN
#undef IDEA_AVX2_T1
#undef IDEA_AVX2_H
#undef IDEA_AVX2_Y4
#undef IDEA_AVX2_Y3
#undef IDEA_AVX2_Y2
#undef IDEA_AVX2_Y1
  }
#endif

#if defined(__x86_64__)
  // The eight rounds of one to eight batches, written by hand. Only x1 of each batch stays
  // in a register between rounds; x2, x3 and x4 stay in memory (`m`, in the frame that is
  // cleared after the call), and so do y1 to y4 from the step that made them to the
  // round's end, each read as an operand of the operations that take it. Each step is
  // written once and taken for every batch before the next step, with the subkey it needs
  // broadcast once into ymm14 for all of them; ymm8-12 are the scratch of one step, which
  // the next batch's step reuses (the processor renames them, so the batches' chains still
  // run side by side), and `one` holds 1 in every lane. Each round leaves its second word
  // where the next reads x2 and its third where it reads x3, so every round is the same code.
  template <size_t G>
  __attribute__((always_inline)) static void x86Rounds(V (&x1)[G], [[maybe_unused]] V (&x4)[G],
                                                         V (&m)[G][4],
                                                         const uint32_t* key, V one) {
// Subkey n of the round whose six start at %[key].
#define IDEA_KEY(n) "vpbroadcastd " #n "*4(%[key]), %%ymm14\n\t"
// The product of `a` (a register or memory) by the subkey in ymm14, into register `r`.
#define IDEA_PRODUCT(a, r) \
  IDEA_AVX2_PRODUCT_OF(a, r, "%%ymm14", "%%ymm8", "%%ymm9", "%%ymm10", "%%ymm11", "%[one]")
// The steps of the round for the batch with word x1 in a register (and x4, in groups of up
// to four), m1-m4 in memory.
#define IDEA_Y1(x1, x4, m1, m2, m3, m4) IDEA_PRODUCT("%" x1, "%" x1)
#define IDEA_Y4(x1, x4, m1, m2, m3, m4) \
  IDEA_PRODUCT(m4, "%%ymm12") "vmovdqa %%ymm12, " m4 "\n\t"
#define IDEA_Y4_HELD(x1, x4, m1, m2, m3, m4) IDEA_PRODUCT("%" x4, "%" x4)
#define IDEA_Y2(x1, x4, m1, m2, m3, m4) \
  "vpaddw " m2 ", %%ymm14, %%ymm8\n\t"  \
  "vmovdqa %%ymm8, " m2 "\n\t"
#define IDEA_Y3(x1, x4, m1, m2, m3, m4)              \
  "vpaddw " m3 ", %%ymm14, %%ymm8\n\t"               \
  "vmovdqa %%ymm8, " m3 "\n\t"                       \
  "vmovdqa %" x1 ", " m1 "\n\t"                      \
  "vpxor %%ymm8, %" x1 ", %" x1 "\n\t" /* y1 ^ y3 */
#define IDEA_T1(x1, x4, m1, m2, m3, m4) IDEA_PRODUCT("%" x1, "%" x1)
// t2 = product((y2 ^ y4) + t1), t3 = t1 + t2, and the round's output: y3 ^ t2 where the
// next round reads x2, y2 ^ t3 where it reads x3.
#define IDEA_T2(x1, x4, m1, m2, m3, m4)                         \
  "vmovdqa " m4 ", %%ymm12\n\t"                                \
  "vpxor " m2 ", %%ymm12, %%ymm12\n\t"                         \
  "vpaddw %" x1 ", %%ymm12, %%ymm12\n\t"                       \
  IDEA_PRODUCT("%%ymm12", "%%ymm12")                            \
  "vpaddw %%ymm12, %" x1 ", %" x1 "\n\t"                       \
  "vpxor " m3 ", %%ymm12, %%ymm8\n\t"                          \
  "vpxor " m2 ", %" x1 ", %%ymm9\n\t"                          \
  "vpxor " m4 ", %" x1 ", %%ymm10\n\t"                         \
  "vmovdqa %%ymm8, " m2 "\n\t"                                 \
  "vmovdqa %%ymm9, " m3 "\n\t"                                 \
  "vmovdqa %%ymm10, " m4 "\n\t"                                \
  "vpxor " m1 ", %%ymm12, %" x1 "\n\t"
// The same with x4 held in its register.
#define IDEA_T2_HELD(x1, x4, m1, m2, m3, m4)                    \
  "vpxor " m2 ", %" x4 ", %%ymm12\n\t"                         \
  "vpaddw %" x1 ", %%ymm12, %%ymm12\n\t"                       \
  IDEA_PRODUCT("%%ymm12", "%%ymm12")                            \
  "vpaddw %%ymm12, %" x1 ", %" x1 "\n\t"                       \
  "vpxor %" x1 ", %" x4 ", %" x4 "\n\t"                        \
  "vpxor " m3 ", %%ymm12, %%ymm8\n\t"                          \
  "vpxor " m2 ", %" x1 ", %%ymm9\n\t"                          \
  "vmovdqa %%ymm8, " m2 "\n\t"                                 \
  "vmovdqa %%ymm9, " m3 "\n\t"                                 \
  "vpxor " m1 ", %%ymm12, %" x1 "\n\t"
// A step for batch g: m1 to m4 at bytes 0, 32, 64 and 96 of the batch's 128 in `m`.
#define IDEA_ON(step, g)                                                                 \
  step("[x1" #g "]", "[x4" #g "]", #g "*128(%[m])", "32+" #g "*128(%[m])", "64+" #g "*128(%[m])", \
       "96+" #g "*128(%[m])")
#define IDEA_B1(step) IDEA_ON(step, 0)
#define IDEA_B2(step) IDEA_B1(step) IDEA_ON(step, 1)
#define IDEA_B3(step) IDEA_B2(step) IDEA_ON(step, 2)
#define IDEA_B4(step) IDEA_B3(step) IDEA_ON(step, 3)
#define IDEA_B5(step) IDEA_B4(step) IDEA_ON(step, 4)
#define IDEA_B6(step) IDEA_B5(step) IDEA_ON(step, 5)
#define IDEA_B7(step) IDEA_B6(step) IDEA_ON(step, 6)
#define IDEA_B8(step) IDEA_B7(step) IDEA_ON(step, 7)
// A round: y4, which only t2 needs, after y2 and y3 (on Zen 5 some 0.7% faster than right
// after y1; t1 first, y4 between t1 and t2, measured slower).
#define IDEA_ROUND(all, y4, t2)                                            \
  IDEA_KEY(0) all(IDEA_Y1) IDEA_KEY(1) all(IDEA_Y2) IDEA_KEY(2) all(IDEA_Y3) \
  IDEA_KEY(3) all(y4) IDEA_KEY(4) all(IDEA_T1) IDEA_KEY(5) all(t2)
// The eight rounds for G batches, all in one statement so that nothing of the compiler's
// comes between them.
#define IDEA_ASM(all, y4, t2, ...)                                                          \
  __asm__("mov $8, %k[count]\n"                                                            \
          "1:\n\t" IDEA_ROUND(all, y4, t2)                                                 \
          "add $24, %[key]\n\t"                                                            \
          "dec %k[count]\n\t"                                                              \
          "jnz 1b"                                                                         \
          : __VA_ARGS__, "+m"(m), [key] "+r"(key), [count] "=&r"(count)                     \
          : [m] "r"(m), "m"(*reinterpret_cast<const uint32_t(*)[48]>(key)), [one] "x"(one)  \
          : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm14", "cc")
#define IDEA_W(g) [x1##g] "+x"(x1[g])
#define IDEA_WH(g) [x1##g] "+x"(x1[g]), [x4##g] "+x"(x4[g])
    unsigned count;
    if constexpr (G == 8) {
      IDEA_ASM(IDEA_B8, IDEA_Y4, IDEA_T2, IDEA_W(0), IDEA_W(1), IDEA_W(2), IDEA_W(3), IDEA_W(4),
               IDEA_W(5), IDEA_W(6), IDEA_W(7));
    } else if constexpr (G == 7) {
      IDEA_ASM(IDEA_B7, IDEA_Y4, IDEA_T2, IDEA_W(0), IDEA_W(1), IDEA_W(2), IDEA_W(3), IDEA_W(4),
               IDEA_W(5), IDEA_W(6));
    } else if constexpr (G == 6) {
      IDEA_ASM(IDEA_B6, IDEA_Y4, IDEA_T2, IDEA_W(0), IDEA_W(1), IDEA_W(2), IDEA_W(3), IDEA_W(4),
               IDEA_W(5));
    } else if constexpr (G == 5) {
      IDEA_ASM(IDEA_B5, IDEA_Y4, IDEA_T2, IDEA_W(0), IDEA_W(1), IDEA_W(2), IDEA_W(3), IDEA_W(4));
    } else if constexpr (G == 4) {
      IDEA_ASM(IDEA_B4, IDEA_Y4_HELD, IDEA_T2_HELD, IDEA_WH(0), IDEA_WH(1), IDEA_WH(2),
               IDEA_WH(3));
    } else if constexpr (G == 3) {
      IDEA_ASM(IDEA_B3, IDEA_Y4_HELD, IDEA_T2_HELD, IDEA_WH(0), IDEA_WH(1), IDEA_WH(2));
    } else if constexpr (G == 2) {
      IDEA_ASM(IDEA_B2, IDEA_Y4_HELD, IDEA_T2_HELD, IDEA_WH(0), IDEA_WH(1));
    } else {
      static_assert(G == 1);
      IDEA_ASM(IDEA_B1, IDEA_Y4_HELD, IDEA_T2_HELD, IDEA_WH(0));
    }
#undef IDEA_WH
#undef IDEA_W
#undef IDEA_ASM
#undef IDEA_ROUND
#undef IDEA_B8
#undef IDEA_B7
#undef IDEA_B6
#undef IDEA_B5
#undef IDEA_B4
#undef IDEA_B3
#undef IDEA_B2
#undef IDEA_B1
#undef IDEA_ON
#undef IDEA_T2_HELD
#undef IDEA_T2
#undef IDEA_T1
#undef IDEA_Y3
#undef IDEA_Y2
#undef IDEA_Y4_HELD
#undef IDEA_Y4
#undef IDEA_Y1
#undef IDEA_PRODUCT
#undef IDEA_KEY
  }

  // A whole group of one to eight batches: each batch's vectors loaded, copied into the
  // frame after the vector before them and transposed into words, which go where
  // x86Rounds keeps them; then the rounds; then each batch's output transformation and
  // blocks, xored with the ciphertext before each of its blocks, one unaligned load
  // 8 bytes before the vector in the copy (two shuffles a vector otherwise), and stored.
  // Every vector is loaded before any is stored, so an output below the input is safe.
  template <size_t G, class Self = Avx2>
    requires(G >= 1 && G <= 8)
  __attribute__((always_inline)) static void group(const uint8_t* in, uint8_t* out, V& previous,
                                                   const Keys& k) {
    using B = BatchCbc<Self>;
    constexpr size_t kVectorBytes = kBlocksPerVector * kBlockBytes;
    const V one = _mm256_set1_epi16(1);
    // In groups of up to four x4 stays in a register too (x86Rounds), in `x4`.
    V x1[G], x4[G], m[G][4], copy[4 * G + 1];
    copy[0] = previous;
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      V c[4];
#pragma GCC unroll 4
      for (size_t j = 0; j < 4; ++j) {
        c[j] = load(in + (4 * g + j) * kVectorBytes);
        copy[4 * g + j + 1] = c[j];
      }
      const typename B::Words w = B::toWords(c[0], c[1], c[2], c[3]);
      x1[g] = w.x1;
      m[g][1] = w.x2;
      m[g][2] = w.x3;
      (G <= kHeld ? x4[g] : m[g][3]) = w.x4;
    }
    x86Rounds(x1, x4, m, k.key, one);
    const uint8_t* const before = reinterpret_cast<const uint8_t*>(&copy[1]) - kBlockBytes;
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      // The eighth round left its second word where x2 is read and its third where x3 is.
      const typename B::Words w = {mul(x1[g], k, 48), add(m[g][2], broadcast(k.key[49])),
                                   add(m[g][1], broadcast(k.key[50])),
                                   mul(G <= kHeld ? x4[g] : m[g][3], k, 51)};
      V p[4];
      B::toBlocks(w, p[0], p[1], p[2], p[3]);
#pragma GCC unroll 4
      for (size_t j = 0; j < 4; ++j) {
        const size_t at = (4 * g + j) * kVectorBytes;
        store(out + at, bitXor(p[j], load(before + at)));
      }
    }
    previous = copy[4 * G];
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

#undef IDEA_AVX2_PRODUCT_BY
#undef IDEA_AVX2_PRODUCT_OF

}  // namespace

size_t batchLoopAvx2(const uint8_t* input, uint8_t* output, size_t blocks,
                     const UnalignedWord* schedule, uint32_t* chain) {
  return BatchCbc<Avx2>::fromSchedule(input, output, blocks, schedule, chain);
}

}  // namespace idea
