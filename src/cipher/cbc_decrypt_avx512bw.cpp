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

#include <cstddef>

#include "cbc_decrypt_simd.h"

namespace idea {
namespace {

#if defined(__x86_64__)
// A group of the eight-batch loop (below) whole in one block of assembly, registers and
// order chosen by hand: the compiler, given every register for eight batches, spilled words
// and the ciphertext and reloaded them on their chains (3.95 cycles a block on Zen 5, here
// 3.7). Each batch's first and fourth words, and what a round makes of them, stay in
// registers of their own; its second and third words wait in memory of the frame (cleared
// on return) as the operands of the additions and exclusive ors that read them, stored off
// the chains. A round of one batch, under its six subkeys k0 to k5, its middle words at x2
// and x3:
//   y1 = x1 * k0                  the products of the outer words, into other registers
//   y4 = x4 * k3
//   s = y1 ^ (x3 + k2)    -> x3   s and u kept where x3 and x2 were read
//   t1 = s * k4
//   u = (x2 + k1) ^ y4    -> x2
//   t2 = (u + t1) * k5
//   t3 = t1 + t2, x1 = y1 ^ t2
//   x4 = y4 ^ t3
//   x1 ^ s = y3 ^ t2      -> x3   the next round's second word
//   x4 ^ u = y2 ^ t3      -> x2   and third
// so the middle words are exchanged by the next round reading x3 as its second word: the
// loop runs two rounds an iteration, the second with x2 and x3 (and the registers of x1 and
// y1) in exchanged roles. Each step (a line above, the last three one step) runs for every
// batch before the next step, the batches' chains side by side, each subkey broadcast once
// for all of them. The loop's rounds begin with y4: each batch's first y1 is taken as soon
// as its words are made, before the next batch's, and each iteration ends with the next
// round's y1, the last with the output transformation's (Zen 5, 8 KiB: 3.41 -> 3.36 cycles
// a block; 1000 B 4.46 -> 4.23, 2 KiB 3.76 -> 3.63). In groups of four and more every
// product of a round runs two batches at a time, their operations interleaved
// (IDEA_PRODUCT_PAIR, IDEA_PAIR_T1, IDEA_PAIR_T2): the cost here follows the number of
// vector operations more than their chains (with the chains between rounds cut the loop is
// no faster), and two products side by side give the scheduler ready operations sooner
// (Zen 5, 8 KiB 3.32 -> 3.21 cycles a block, 64 KiB 3.28 -> 3.18; the same vector
// operations, two more stores for each pair's step of t2). Registers: x1 and y1 of batch g
// in zmm<g> and zmm<16+g>, those roles exchanged every round, y4 in the register x1 left,
// x4, t1 and t3 in zmm<8+g>.
#define IDEA_B "%%zmm24"     // the subkey of the product
#define IDEA_OMB "%%zmm25"   // 1 - that subkey
#define IDEA_ONES "%%zmm26"  // the product's constant or mask; then the ciphertext before
#define IDEA_LO "%%zmm27"
#define IDEA_HI "%%zmm28"
#define IDEA_P "%%zmm29"
#define IDEA_Q "%%zmm30"
#define IDEA_KA "%%zmm31"  // the subkey of the addition
#define IDEA_Z(n) "%%zmm" #n
#define IDEA_AT(g, word) "(" #g " * 128 + " #word ")(%[words])"
#define IDEA_IN(g, j) "(" #g " * 256 + " #j " * 64)(%[in])"
#define IDEA_OUT(g, j) "(" #g " * 256 + " #j " * 64)(%[out])"
#define IDEA_KEY(reg, table, i) "vpbroadcastd (4 * (" #i "))(%[" #table "]), " reg "\n\t"
// What a product under subkey i reads (IDEA_PRODUCT_KEYS, as IDEA_PRODUCT's form needs).
#define IDEA_MULTIPLIER(i) \
  IDEA_KEY(IDEA_B, key, i) IDEA_KEY(IDEA_OMB, oneMinusKey, i) IDEA_PRODUCT_KEYS(i)
// dst = a * B modulo 65537, a left as it was, in one of two forms (IDEA_PRODUCT names the
// one a group takes, IDEA_CONSTANT and IDEA_PRODUCT_KEYS set up what IDEA_ONES holds for
// it). Seven operations: lo - hi, plus 1 where lo < hi, 1 - B - a where a or B is 0 (lo ==
// hi == 0 there, so no 1 is added). The zero case is found from a and the subkey, not from
// the product, so that it is known before the product and only one mask (the comparison
// of lo and hi) waits for the multiplications: IDEA_ONES holds every bit where B is not 0
// and none where it is (the table's keyMask), a & IDEA_ONES is not 0 exactly where neither
// operand is, and the result starts as 1 - B - a, taking lo - hi in those lanes. From lo
// == hi, as Avx512bw::mul finds it, the two masked subtractions waited one for the other:
// Zen 5 3.51 -> 3.31 cycles a block on 8 KiB, for one broadcast more a step (Zen 4's model
// puts each on a vector pipe: what the chaining below saves pays for them there). Where B
// is 0 the mask holds no bit, but then lo < hi nowhere, so it serves as the -1 of the plus 1
// too.
#define IDEA_PRODUCT_FEW(a, dst)                                     \
  "vptestmw " a ", " IDEA_ONES ", %%k2\n\t"                          \
  "vpsubw " a ", " IDEA_OMB ", " dst "\n\t"                          \
  "vpmullw " a ", " IDEA_B ", " IDEA_LO "\n\t"                       \
  "vpmulhuw " a ", " IDEA_B ", " IDEA_HI "\n\t"                      \
  "vpcmpltuw " IDEA_HI ", " IDEA_LO ", %%k1\n\t"                     \
  "vpsubw " IDEA_HI ", " IDEA_LO ", " dst "%{%%k2%}\n\t"             \
  "vpsubw " IDEA_ONES ", " dst ", " dst "%{%%k1%}\n\t"
#define IDEA_CONSTANT_FEW
// Two products of that form, a0 and a1 by the same subkey, their operations interleaved
// (the second's in IDEA_P, IDEA_Q, k3 and k4, which the steps of x1 and x4 leave free).
#define IDEA_PRODUCT_PAIR(a0, dst0, a1, dst1)                        \
  "vpmullw " a0 ", " IDEA_B ", " IDEA_LO "\n\t"                      \
  "vpmulhuw " a0 ", " IDEA_B ", " IDEA_HI "\n\t"                     \
  "vpmullw " a1 ", " IDEA_B ", " IDEA_P "\n\t"                       \
  "vpmulhuw " a1 ", " IDEA_B ", " IDEA_Q "\n\t"                      \
  "vptestmw " a0 ", " IDEA_ONES ", %%k2\n\t"                         \
  "vptestmw " a1 ", " IDEA_ONES ", %%k4\n\t"                         \
  "vpsubw " a0 ", " IDEA_OMB ", " dst0 "\n\t"                        \
  "vpsubw " a1 ", " IDEA_OMB ", " dst1 "\n\t"                        \
  "vpcmpltuw " IDEA_HI ", " IDEA_LO ", %%k1\n\t"                     \
  "vpcmpltuw " IDEA_Q ", " IDEA_P ", %%k3\n\t"                       \
  "vpsubw " IDEA_HI ", " IDEA_LO ", " dst0 "%{%%k2%}\n\t"            \
  "vpsubw " IDEA_Q ", " IDEA_P ", " dst1 "%{%%k4%}\n\t"              \
  "vpsubw " IDEA_ONES ", " dst0 ", " dst0 "%{%%k1%}\n\t"             \
  "vpsubw " IDEA_ONES ", " dst1 ", " dst1 "%{%%k3%}\n\t"
#define IDEA_KEYS_FEW(i) \
  "vpbroadcastd (4 * (" #i ") + %c[maskAt])(%[oneMinusKey]), " IDEA_ONES "\n\t"
// With the 1 as the least of 1 and hi - lo saturated (IDEA_ONES the words 1) instead of
// through a mask register, whose comparison takes some six cycles to reach its use on Zen
// 5: one operation more, a chain two or three cycles shorter, for the groups bound by it
// (one to three batches, which leave zmm23 free for the zero case's mask).
#define IDEA_KM "%%zmm23"
#define IDEA_PRODUCT_SHORT(a, dst)                                   \
  "vptestmw " a ", " IDEA_KM ", %%k2\n\t"                            \
  "vpsubw " a ", " IDEA_OMB ", " dst "\n\t"                          \
  "vpmullw " a ", " IDEA_B ", " IDEA_LO "\n\t"                       \
  "vpmulhuw " a ", " IDEA_B ", " IDEA_HI "\n\t"                      \
  "vpsubw " IDEA_HI ", " IDEA_LO ", " dst "%{%%k2%}\n\t"             \
  "vpsubusw " IDEA_LO ", " IDEA_HI ", " IDEA_HI "\n\t"               \
  "vpminuw " IDEA_ONES ", " IDEA_HI ", " IDEA_HI "\n\t"              \
  "vpaddw " IDEA_HI ", " dst ", " dst "\n\t"
#define IDEA_CONSTANT_SHORT                                          \
  "vpternlogd $0xff, " IDEA_ONES ", " IDEA_ONES ", " IDEA_ONES "\n\t" \
  "vpsrlw $15, " IDEA_ONES ", " IDEA_ONES "\n\t"
#define IDEA_KEYS_SHORT(i) \
  "vpbroadcastd (4 * (" #i ") + %c[maskAt])(%[oneMinusKey]), " IDEA_KM "\n\t"
// The steps of a round for batch g.
#define IDEA_STEP_Y1(g, r1, r4, ry, x2, x3) IDEA_PRODUCT(IDEA_Z(r1), IDEA_Z(ry))
#define IDEA_STEP_Y4(g, r1, r4, ry, x2, x3) IDEA_PRODUCT(IDEA_Z(r4), IDEA_Z(r1))
#define IDEA_PAIR_Y1(g, r1, r4, ry, h, s1, s4, sy, x2, x3) \
  IDEA_PRODUCT_PAIR(IDEA_Z(r1), IDEA_Z(ry), IDEA_Z(s1), IDEA_Z(sy))
#define IDEA_PAIR_Y4(g, r1, r4, ry, h, s1, s4, sy, x2, x3) \
  IDEA_PRODUCT_PAIR(IDEA_Z(r4), IDEA_Z(r1), IDEA_Z(s4), IDEA_Z(s1))
// The step of t1 for batches g and h, the second's s in IDEA_Q, its low and high halves
// of the product where s and the first's s were once read.
#define IDEA_PAIR_T1(g, r1, r4, ry, h, s1, s4, sy, x2, x3)           \
  "vpaddw " IDEA_AT(g, x3) ", " IDEA_KA ", " IDEA_P "\n\t"           \
  "vpxord " IDEA_Z(ry) ", " IDEA_P ", " IDEA_P "\n\t"                \
  "vmovdqu64 " IDEA_P ", " IDEA_AT(g, x3) "\n\t"                     \
  "vpaddw " IDEA_AT(h, x3) ", " IDEA_KA ", " IDEA_Q "\n\t"           \
  "vpxord " IDEA_Z(sy) ", " IDEA_Q ", " IDEA_Q "\n\t"                \
  "vmovdqu64 " IDEA_Q ", " IDEA_AT(h, x3) "\n\t"                     \
  "vptestmw " IDEA_P ", " IDEA_ONES ", %%k2\n\t"                     \
  "vpsubw " IDEA_P ", " IDEA_OMB ", " IDEA_Z(r4) "\n\t"              \
  "vpmullw " IDEA_P ", " IDEA_B ", " IDEA_LO "\n\t"                  \
  "vpmulhuw " IDEA_P ", " IDEA_B ", " IDEA_HI "\n\t"                 \
  "vptestmw " IDEA_Q ", " IDEA_ONES ", %%k4\n\t"                     \
  "vpsubw " IDEA_Q ", " IDEA_OMB ", " IDEA_Z(s4) "\n\t"              \
  "vpmullw " IDEA_Q ", " IDEA_B ", " IDEA_P "\n\t"                   \
  "vpmulhuw " IDEA_Q ", " IDEA_B ", " IDEA_Q "\n\t"                  \
  "vpcmpltuw " IDEA_HI ", " IDEA_LO ", %%k1\n\t"                     \
  "vpcmpltuw " IDEA_Q ", " IDEA_P ", %%k3\n\t"                       \
  "vpsubw " IDEA_HI ", " IDEA_LO ", " IDEA_Z(r4) "%{%%k2%}\n\t"      \
  "vpsubw " IDEA_Q ", " IDEA_P ", " IDEA_Z(s4) "%{%%k4%}\n\t"        \
  "vpsubw " IDEA_ONES ", " IDEA_Z(r4) ", " IDEA_Z(r4) "%{%%k1%}\n\t" \
  "vpsubw " IDEA_ONES ", " IDEA_Z(s4) ", " IDEA_Z(s4) "%{%%k3%}\n\t"
// The step of t2 for batches g and h: the second's t1 and y1 wait in the frame (past the
// middle words, the same two places for every pair: a larger frame took 1 KiB calls some
// 1.5% longer to clear) while its registers hold the halves of its product.
#define IDEA_SAVE(h, k) "(%c[save] + " #k ")(%[words])"
#define IDEA_PAIR_T2(g, r1, r4, ry, h, s1, s4, sy, x2, x3)           \
  "vpaddw " IDEA_AT(g, x2) ", " IDEA_KA ", " IDEA_P "\n\t"           \
  "vpxord " IDEA_Z(r1) ", " IDEA_P ", " IDEA_P "\n\t"                \
  "vmovdqu64 " IDEA_P ", " IDEA_AT(g, x2) "\n\t"                     \
  "vpaddw " IDEA_Z(r4) ", " IDEA_P ", " IDEA_P "\n\t"                \
  "vpaddw " IDEA_AT(h, x2) ", " IDEA_KA ", " IDEA_Q "\n\t"           \
  "vpxord " IDEA_Z(s1) ", " IDEA_Q ", " IDEA_Q "\n\t"                \
  "vmovdqu64 " IDEA_Q ", " IDEA_AT(h, x2) "\n\t"                     \
  "vpaddw " IDEA_Z(s4) ", " IDEA_Q ", " IDEA_Q "\n\t"                \
  "vmovdqu64 " IDEA_Z(s4) ", " IDEA_SAVE(h, 0) "\n\t"                \
  "vmovdqu64 " IDEA_Z(sy) ", " IDEA_SAVE(h, 64) "\n\t"               \
  "vptestmw " IDEA_P ", " IDEA_ONES ", %%k2\n\t"                     \
  "vpmullw " IDEA_P ", " IDEA_B ", " IDEA_LO "\n\t"                  \
  "vpmulhuw " IDEA_P ", " IDEA_B ", " IDEA_HI "\n\t"                 \
  "vpsubw " IDEA_P ", " IDEA_OMB ", " IDEA_P "\n\t"                  \
  "vptestmw " IDEA_Q ", " IDEA_ONES ", %%k4\n\t"                     \
  "vpmullw " IDEA_Q ", " IDEA_B ", " IDEA_Z(s4) "\n\t"               \
  "vpmulhuw " IDEA_Q ", " IDEA_B ", " IDEA_Z(sy) "\n\t"              \
  "vpsubw " IDEA_Q ", " IDEA_OMB ", " IDEA_Q "\n\t"                  \
  "vpcmpltuw " IDEA_HI ", " IDEA_LO ", %%k1\n\t"                     \
  "vpcmpltuw " IDEA_Z(sy) ", " IDEA_Z(s4) ", %%k3\n\t"               \
  "vpsubw " IDEA_HI ", " IDEA_LO ", " IDEA_P "%{%%k2%}\n\t"          \
  "vpsubw " IDEA_Z(sy) ", " IDEA_Z(s4) ", " IDEA_Q "%{%%k4%}\n\t"    \
  "vpsubw " IDEA_ONES ", " IDEA_P ", " IDEA_P "%{%%k1%}\n\t"         \
  "vpsubw " IDEA_ONES ", " IDEA_Q ", " IDEA_Q "%{%%k3%}\n\t"         \
  "vpaddw " IDEA_P ", " IDEA_Z(r4) ", " IDEA_Z(r4) "\n\t"            \
  "vpxord " IDEA_Z(ry) ", " IDEA_P ", " IDEA_Z(ry) "\n\t"            \
  "vpaddw " IDEA_SAVE(h, 0) ", " IDEA_Q ", " IDEA_Z(s4) "\n\t"       \
  "vpxord " IDEA_SAVE(h, 64) ", " IDEA_Q ", " IDEA_Z(sy) "\n\t"
#define IDEA_PAIR_T2_ONE IDEA_STEP_T2
#define IDEA_PAIR_T1_ONE IDEA_STEP_T1
#define IDEA_PAIR_Y1_ONE IDEA_STEP_Y1
#define IDEA_PAIR_Y4_ONE IDEA_STEP_Y4
#define IDEA_STEP_T1(g, r1, r4, ry, x2, x3)                          \
  "vpaddw " IDEA_AT(g, x3) ", " IDEA_KA ", " IDEA_P "\n\t"           \
  "vpxord " IDEA_Z(ry) ", " IDEA_P ", " IDEA_P "\n\t"                \
  "vmovdqu64 " IDEA_P ", " IDEA_AT(g, x3) "\n\t"                     \
  IDEA_PRODUCT(IDEA_P, IDEA_Z(r4))
#define IDEA_STEP_T2(g, r1, r4, ry, x2, x3)                          \
  "vpaddw " IDEA_AT(g, x2) ", " IDEA_KA ", " IDEA_P "\n\t"           \
  "vpxord " IDEA_Z(r1) ", " IDEA_P ", " IDEA_P "\n\t"                \
  "vmovdqu64 " IDEA_P ", " IDEA_AT(g, x2) "\n\t"                     \
  "vpaddw " IDEA_Z(r4) ", " IDEA_P ", " IDEA_P "\n\t"                \
  IDEA_PRODUCT(IDEA_P, IDEA_Q)                                       \
  "vpaddw " IDEA_Q ", " IDEA_Z(r4) ", " IDEA_Z(r4) "\n\t"            \
  "vpxord " IDEA_Z(ry) ", " IDEA_Q ", " IDEA_Z(ry) "\n\t"
#define IDEA_STEP_OUT(g, r1, r4, ry, x2, x3)                         \
  "vpxord " IDEA_Z(r1) ", " IDEA_Z(r4) ", " IDEA_Z(r4) "\n\t"        \
  "vpxord " IDEA_AT(g, x3) ", " IDEA_Z(ry) ", " IDEA_P "\n\t"        \
  "vmovdqu64 " IDEA_P ", " IDEA_AT(g, x3) "\n\t"                     \
  "vpxord " IDEA_AT(g, x2) ", " IDEA_Z(r4) ", " IDEA_P "\n\t"        \
  "vmovdqu64 " IDEA_P ", " IDEA_AT(g, x2) "\n\t"
// Before the rounds: the blocks of batch g turned into words (BatchCbc::toWords) in
// registers its first product does not read yet, and that product.
#define IDEA_WORDS(g, r1, r4, ry, x2, x3)                            \
  "vmovdqu64 " IDEA_IN(g, 0) ", " IDEA_Z(r1) "\n\t"                  \
  "vmovdqu64 " IDEA_IN(g, 2) ", " IDEA_Z(r4) "\n\t"                  \
  "vpunpcklwd " IDEA_IN(g, 1) ", " IDEA_Z(r1) ", " IDEA_P "\n\t"     \
  "vpunpckhwd " IDEA_IN(g, 1) ", " IDEA_Z(r1) ", " IDEA_Q "\n\t"     \
  "vpunpcklwd " IDEA_IN(g, 3) ", " IDEA_Z(r4) ", " IDEA_LO "\n\t"    \
  "vpunpckhwd " IDEA_IN(g, 3) ", " IDEA_Z(r4) ", " IDEA_HI "\n\t"    \
  "vpunpcklwd " IDEA_Q ", " IDEA_P ", " IDEA_Z(r1) "\n\t"            \
  "vpunpckhwd " IDEA_Q ", " IDEA_P ", " IDEA_Z(r4) "\n\t"            \
  "vpunpcklwd " IDEA_HI ", " IDEA_LO ", " IDEA_P "\n\t"              \
  "vpunpckhwd " IDEA_HI ", " IDEA_LO ", " IDEA_Q "\n\t"              \
  "vpunpckhqdq " IDEA_P ", " IDEA_Z(r1) ", " IDEA_LO "\n\t"          \
  "vpunpcklqdq " IDEA_P ", " IDEA_Z(r1) ", " IDEA_Z(r1) "\n\t"       \
  "vpunpcklqdq " IDEA_Q ", " IDEA_Z(r4) ", " IDEA_HI "\n\t"          \
  "vpunpckhqdq " IDEA_Q ", " IDEA_Z(r4) ", " IDEA_Z(r4) "\n\t"       \
  "vmovdqu64 " IDEA_LO ", " IDEA_AT(g, x2) "\n\t"                    \
  "vmovdqu64 " IDEA_HI ", " IDEA_AT(g, x3) "\n\t"                    \
  IDEA_STEP_Y1(g, r1, r4, ry, x2, x3)
// After the rounds: the output transform (its second product a step for all batches, then
// batch after batch its additions), the words turned back into blocks (BatchCbc::toBlocks), and
// each vector xored with the ciphertext before it, read at 8 bytes below the vector as a
// memory operand of the xor. An output may overwrite the input (an output at or below it,
// or apart from it), so every vector of the input is read before an output reaches it: the
// last vector of each batch is stored only after the next batch has read the block before
// its first (IDEA_ONES holds it meanwhile), and the first batch takes the block before
// from the ciphertext vector before the group (in IDEA_ONES, moved up a block), which the
// group before may have overwritten. The group's last ciphertext vector is read into
// IDEA_OMB before the last batch stores. (A move up a block for every vector, as before,
// is one vector operation more for each of the other 31, half one by Zen 4's model, and
// Zen 5 does them faster than the loads across cache lines: 3.31 against 3.33.)
#define IDEA_FINAL_Y4(g, r1, r4, ry, x2, x3) IDEA_PRODUCT(IDEA_Z(r4), IDEA_Z(r1))
#define IDEA_BEFORE(g, j) "(" #g " * 256 + " #j " * 64 - 8)(%[in])"
#define IDEA_BLOCKS(g, r1, r4, ry, x2, x3)                           \
  "vpaddw " IDEA_AT(g, x3) ", " IDEA_KA ", " IDEA_P "\n\t"           \
  "vpaddw " IDEA_AT(g, x2) ", " IDEA_B ", " IDEA_Q "\n\t"            \
  "vpunpcklwd " IDEA_P ", " IDEA_Z(ry) ", " IDEA_LO "\n\t"           \
  "vpunpckhwd " IDEA_P ", " IDEA_Z(ry) ", " IDEA_HI "\n\t"           \
  "vpunpcklwd " IDEA_Z(r1) ", " IDEA_Q ", " IDEA_P "\n\t"            \
  "vpunpckhwd " IDEA_Z(r1) ", " IDEA_Q ", " IDEA_Q "\n\t"            \
  "vpunpckldq " IDEA_P ", " IDEA_LO ", " IDEA_Z(ry) "\n\t"           \
  "vpunpckhdq " IDEA_P ", " IDEA_LO ", " IDEA_Z(r4) "\n\t"           \
  "vpunpckldq " IDEA_Q ", " IDEA_HI ", " IDEA_LO "\n\t"              \
  "vpunpckhdq " IDEA_Q ", " IDEA_HI ", " IDEA_HI "\n\t"              \
  ".if " #g " == 0\n\t"                                               \
  "vmovdqu64 " IDEA_IN(g, 0) ", " IDEA_Z(r1) "\n\t"                  \
  "valignq $7, " IDEA_ONES ", " IDEA_Z(r1) ", " IDEA_Z(r1) "\n\t"    \
  "vpxord " IDEA_Z(r1) ", " IDEA_Z(ry) ", " IDEA_Z(ry) "\n\t"        \
  ".else\n\t"                                                         \
  "vpxord " IDEA_BEFORE(g, 0) ", " IDEA_Z(ry) ", " IDEA_Z(ry) "\n\t" \
  "vmovdqu64 " IDEA_ONES ", " IDEA_OUT(g, -1) "\n\t"                 \
  ".endif\n\t"                                                        \
  "vpxord " IDEA_BEFORE(g, 1) ", " IDEA_Z(r4) ", " IDEA_Z(r4) "\n\t" \
  "vpxord " IDEA_BEFORE(g, 2) ", " IDEA_LO ", " IDEA_LO "\n\t"       \
  "vpxord " IDEA_BEFORE(g, 3) ", " IDEA_HI ", " IDEA_ONES "\n\t"     \
  "vmovdqu64 " IDEA_IN(g, 3) ", " IDEA_OMB "\n\t"                    \
  "vmovdqu64 " IDEA_Z(ry) ", " IDEA_OUT(g, 0) "\n\t"                 \
  "vmovdqu64 " IDEA_Z(r4) ", " IDEA_OUT(g, 1) "\n\t"                 \
  "vmovdqu64 " IDEA_LO ", " IDEA_OUT(g, 2) "\n\t"
// M(g, x1's register, x4's, y1's, x2, x3) for every batch of a group, x1's and y1's
// registers as R chooses.
#define IDEA_FIRST(a, b) a
#define IDEA_SECOND(a, b) b
#define IDEA_BATCHES_1(M, R, x2, x3) M(0, R(0, 16), 8, R(16, 0), x2, x3)
#define IDEA_BATCHES_2(M, R, x2, x3) IDEA_BATCHES_1(M, R, x2, x3) M(1, R(1, 17), 9, R(17, 1), x2, x3)
#define IDEA_BATCHES_3(M, R, x2, x3) IDEA_BATCHES_2(M, R, x2, x3) M(2, R(2, 18), 10, R(18, 2), x2, x3)
#define IDEA_BATCHES_4(M, R, x2, x3) IDEA_BATCHES_3(M, R, x2, x3) M(3, R(3, 19), 11, R(19, 3), x2, x3)
#define IDEA_BATCHES_5(M, R, x2, x3) IDEA_BATCHES_4(M, R, x2, x3) M(4, R(4, 20), 12, R(20, 4), x2, x3)
#define IDEA_BATCHES_6(M, R, x2, x3) IDEA_BATCHES_5(M, R, x2, x3) M(5, R(5, 21), 13, R(21, 5), x2, x3)
#define IDEA_BATCHES_7(M, R, x2, x3) IDEA_BATCHES_6(M, R, x2, x3) M(6, R(6, 22), 14, R(22, 6), x2, x3)
#define IDEA_BATCHES_8(M, R, x2, x3) IDEA_BATCHES_7(M, R, x2, x3) M(7, R(7, 23), 15, R(23, 7), x2, x3)
// M for the batches of a group of eight two at a time; for other groups, M's one-batch
// form for each.
#define IDEA_PAIRS_8(M, R, x2, x3)                                                          \
  M(0, R(0, 16), 8, R(16, 0), 1, R(1, 17), 9, R(17, 1), x2, x3)                             \
  M(2, R(2, 18), 10, R(18, 2), 3, R(3, 19), 11, R(19, 3), x2, x3)                           \
  M(4, R(4, 20), 12, R(20, 4), 5, R(5, 21), 13, R(21, 5), x2, x3)                           \
  M(6, R(6, 22), 14, R(22, 6), 7, R(7, 23), 15, R(23, 7), x2, x3)
#define IDEA_PAIRS_1(M, R, x2, x3) IDEA_BATCHES_1(M##_ONE, R, x2, x3)
#define IDEA_PAIRS_2(M, R, x2, x3) IDEA_BATCHES_2(M##_ONE, R, x2, x3)
#define IDEA_PAIRS_3(M, R, x2, x3) IDEA_BATCHES_3(M##_ONE, R, x2, x3)
#define IDEA_PAIRS_4(M, R, x2, x3)                                                          \
  M(0, R(0, 16), 8, R(16, 0), 1, R(1, 17), 9, R(17, 1), x2, x3)                             \
  M(2, R(2, 18), 10, R(18, 2), 3, R(3, 19), 11, R(19, 3), x2, x3)
#define IDEA_PAIRS_5(M, R, x2, x3) \
  IDEA_PAIRS_4(M, R, x2, x3) M##_ONE(4, R(4, 20), 12, R(20, 4), x2, x3)
#define IDEA_PAIRS_6(M, R, x2, x3)                                                          \
  IDEA_PAIRS_4(M, R, x2, x3) M(4, R(4, 20), 12, R(20, 4), 5, R(5, 21), 13, R(21, 5), x2, x3)
#define IDEA_PAIRS_7(M, R, x2, x3) \
  IDEA_PAIRS_6(M, R, x2, x3) M##_ONE(6, R(6, 22), 14, R(22, 6), x2, x3)
// A round under the subkeys from `i` on but its first product, and the first product of the
// round after it (under R2's registers).
#define IDEA_ROUND(BATCHES, PAIRS, R, R2, i, x2, x3)                                        \
  IDEA_MULTIPLIER(i + 3)                                                                    \
  PAIRS(IDEA_PAIR_Y4, R, x2, x3)                                                            \
  IDEA_KEY(IDEA_KA, key, i + 2) IDEA_MULTIPLIER(i + 4)                                      \
  PAIRS(IDEA_PAIR_T1, R, x2, x3)                                                            \
  IDEA_KEY(IDEA_KA, key, i + 1) IDEA_MULTIPLIER(i + 5)                                      \
  PAIRS(IDEA_PAIR_T2, R, x2, x3)                                                            \
  BATCHES(IDEA_STEP_OUT, R, x2, x3)                                                         \
  IDEA_MULTIPLIER(i + 6)                                                                    \
  PAIRS(IDEA_PAIR_Y1, R2, x3, x2)
// What the next group reads, 4 of its 32 lines a round, asked for while the rounds
// run (past the last group a hint that loads nothing): calls of 64 KiB and 128 KiB, whose
// input comes from the second-level cache, 3.46 -> 3.38 and 3.40 -> 3.30 cycles a block on
// Zen 5; 1 KiB, 8 KiB and 1 MiB the same.
#define IDEA_PREFETCH(at)                                                                   \
  "prefetcht0 (" #at ")(%[next])\n\t"                                                      \
  "prefetcht0 (" #at " + 64)(%[next])\n\t"                                                 \
  "prefetcht0 (" #at " + 128)(%[next])\n\t"                                                \
  "prefetcht0 (" #at " + 192)(%[next])\n\t"
// The group: its blocks at `in` decrypted to `out`, `previous` the ciphertext vector before
// them (and after it, the group's last), the subkeys as pairs at `key` and `oneMinusKey`.
#define IDEA_GROUP(BATCHES, PAIRS)                                                          \
  __asm__ volatile(                                                                         \
      IDEA_CONSTANT                                                                         \
      IDEA_MULTIPLIER(0)                                                                    \
      BATCHES(IDEA_WORDS, IDEA_FIRST, 0, 64)                                                \
      "mov $4, %k[n]\n"                                                                     \
      "1:\n\t"                                                                              \
      IDEA_ROUND(BATCHES, PAIRS, IDEA_FIRST, IDEA_SECOND, 0, 0, 64)                                \
      IDEA_PREFETCH(0)                                                                      \
      IDEA_ROUND(BATCHES, PAIRS, IDEA_SECOND, IDEA_FIRST, 6, 64, 0)                                \
      IDEA_PREFETCH(256)                                                                    \
      "add $512, %[next]\n\t"                                                               \
      "add $48, %[key]\n\t"                                                                 \
      "add $48, %[oneMinusKey]\n\t"                                                         \
      "dec %k[n]\n\t"                                                                       \
      "jnz 1b\n\t"                                                                          \
      IDEA_MULTIPLIER(3)                                                                    \
      BATCHES(IDEA_FINAL_Y4, IDEA_FIRST, 0, 64)                                             \
      IDEA_KEY(IDEA_KA, key, 1) IDEA_KEY(IDEA_B, key, 2)                                    \
      "vmovdqu64 %[previous], " IDEA_ONES "\n\t"                                            \
      BATCHES(IDEA_BLOCKS, IDEA_FIRST, 0, 64)                                               \
      "vmovdqu64 " IDEA_ONES ", %c[last](%[out])\n\t"                                       \
      "vmovdqu64 " IDEA_OMB ", %[previous]\n\t"                                             \
      : [previous] "+m"(previous), [key] "+r"(key), [oneMinusKey] "+r"(oneMinusKey),        \
        [n] "=&r"(n), "=m"(words), [next] "+r"(next)                                        \
      : [words] "r"(&words[0]), [in] "r"(in), [out] "r"(out),                               \
        [maskAt] "i"(offsetof(KeyTable, keyMask) - offsetof(KeyTable, oneMinusKey)),        \
        [last] "i"(256 * G - 64), [save] "i"(128 * G)                                       \
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9",     \
        "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18",    \
        "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27",    \
        "xmm28", "xmm29", "xmm30", "xmm31", "k1", "k2", "k3", "k4", "cc", "memory")
#elif defined(__i386__)
// A group of the eight-batch loop (below) whole in one block of assembly, for i386's eight
// vector registers: each step of a round for every batch before the next step, the batches'
// chains side by side, each subkey and 1 - subkey broadcast once a step for all of them,
// and every value that outlives its step waiting in memory of the frame (cleared on return)
// as an operand of the operations that read it. The compiled loop, four batches given the
// eight registers, spilled onto its chains and broadcast each subkey once for each batch.
// A batch's five places: x1, x2, x3, x4 and t1. A round of it, under its six subkeys k0 to
// k5, one step a line (the last from t2 on):
//   y1 = x1 * k0                          -> x1
//   y4 = x4 * k3                          -> x4
//   s = y1 ^ (x3 + k2), t1 = s * k4       -> x3, t1
//   u = (x2 + k1) ^ y4, t2 = (u + t1) * k5  -> x2
//   t3 = t1 + t2, x1 = y1 ^ t2, x4 = y4 ^ t3  -> x1, x4
//   x1 ^ s = y3 ^ t2                      -> x2   the next round's second word
//   x4 ^ u = y2 ^ t3                      -> x3   and third
// so that every round reads its words from the same places, and the eighth leaves the
// unexchanged ones (the output transformation's) in x3 and x2. The round loop begins with
// y4, its first product taken with the blocks' words before it and at the end of each
// iteration for the next round (after the eighth, the output transformation's). Registers:
// zmm0 to zmm3 a step's own values, zmm4 the subkey of the addition, zmm5 1 - the subkey of
// the product, zmm6 that subkey, zmm7 the product's constant.
#define IDEA_AT(g, place) "(" #g " * 320 + " #place ")(%[words])"
#define IDEA_IN(g, j) "(" #g " * 256 + " #j " * 64)(%[in])"
#define IDEA_OUT(g, j) "(" #g " * 256 + " #j " * 64)(%[out])"
// 1 - subkey i lies kScheduleWords pairs after subkey i.
#define IDEA_KEY(reg, i) "vpbroadcastd (4 * (" #i "))(%[key]), " reg "\n\t"
#define IDEA_ONE_MINUS_KEY(reg, i) "vpbroadcastd (208 + 4 * (" #i "))(%[key]), " reg "\n\t"
// What a product under subkey i reads (IDEA_PRODUCT_KEYS, as IDEA_PRODUCT's form needs).
#define IDEA_MULTIPLIER(i) \
  IDEA_KEY("%%zmm6", i) IDEA_ONE_MINUS_KEY("%%zmm5", i) IDEA_PRODUCT_KEYS(i)
// dst = a * zmm6 modulo 65537, lo and hi clobbered, in one of two forms (IDEA_PRODUCT names
// the one a group takes, IDEA_CONSTANT and IDEA_PRODUCT_KEYS set up zmm7 for it).
// Seven operations: 1 - zmm6 - a, then lo - hi where neither a nor zmm6 is 0, then plus 1
// where lo < hi (dst may be a, not lo or hi). The zero case is found from a and the subkey
// before the multiplications, not from lo == hi after them, so that of the two masked
// subtractions only the plus 1 waits for a comparison of the product: zmm7 holds every bit
// where the subkey is not 0 and none where it is, broadcast once a step for all batches
// (IDEA_KEYS_FEW) from masks each group makes beside its copy of the subkeys, and a & zmm7
// is not 0 exactly where neither operand is. Where the subkey is 0, lo < hi nowhere, so
// zmm7 is the -1 of the plus 1 too. With the chaining's shuffles saved (IDEA_BLOCKS), Zen 5,
// buffers 16 bytes off 64: 8 KiB calls 4.14 -> 4.08 cycles a block, 64 KiB 3.97 -> 3.92,
// 2 KiB (groups of eight) 4.92 -> 4.81; llvm-mca's Zen 4 model 11161 -> 11153 operations
// on its vector pipes a pass (made once a step, the masks took two operations each, 5.45 ->
// 5.48 cycles a block there, Skylake-AVX512's 3.36 -> 3.38).
#define IDEA_PRODUCT_FEW(a, lo, hi, dst)                             \
  "vpmullw " a ", %%zmm6, " lo "\n\t"                                \
  "vpmulhuw " a ", %%zmm6, " hi "\n\t"                               \
  "vptestmw " a ", %%zmm7, %%k2\n\t"                                 \
  "vpsubw " a ", %%zmm5, " dst "\n\t"                                \
  "vpcmpltuw " hi ", " lo ", %%k1\n\t"                               \
  "vpsubw " hi ", " lo ", " dst "%{%%k2%}\n\t"                       \
  "vpsubw %%zmm7, " dst ", " dst "%{%%k1%}\n\t"
// The masks, made in the group's copy of the subkeys after its 416 bytes (the subkeys'
// mask i 4 * i bytes on), from the first four of its vectors, still in zmm0 to zmm3 (the
// masks made of the 1 - subkeys among them unused).
#define IDEA_MASK_OF(v)                                              \
  "vptestmw %%zmm" #v ", %%zmm" #v ", %%k1\n\t"                      \
  "vpmovm2w %%k1, %%zmm" #v "\n\t"                                   \
  "vmovdqu64 %%zmm" #v ", (416 + 64 * " #v ")(%[key])\n\t"
#define IDEA_CONSTANT_FEW IDEA_MASK_OF(0) IDEA_MASK_OF(1) IDEA_MASK_OF(2) IDEA_MASK_OF(3)
#define IDEA_KEYS_FEW(i) "vpbroadcastd (416 + 4 * (" #i "))(%[key]), %%zmm7\n\t"
// With the 1 as the least of 1 and hi - lo saturated (zmm7 the words 1) instead of through
// a mask register, whose comparison takes some six cycles to reach its use on Zen 5: one
// operation more, a chain two cycles shorter, for the groups of four and fewer, where
// the latency binds (Zen 5: 1 KiB calls 7.4 -> 7.1 cycles a block; with five and more
// the same or slower). a is left as it was; dst is neither a nor lo.
#define IDEA_PRODUCT_SHORT(a, lo, hi, dst)                           \
  "vpmullw " a ", %%zmm6, " lo "\n\t"                                \
  "vpmulhuw " a ", %%zmm6, " hi "\n\t"                               \
  "vpcmpeqw " hi ", " lo ", %%k2\n\t"                                \
  "vpsubw " hi ", " lo ", " dst "\n\t"                               \
  "vpsubusw " lo ", " hi ", " hi "\n\t"                              \
  "vpminuw %%zmm7, " hi ", " hi "\n\t"                               \
  "vpaddw " hi ", " dst ", " dst "\n\t"                              \
  "vpsubw " a ", %%zmm5, " dst "%{%%k2%}\n\t"
#define IDEA_CONSTANT_SHORT \
  "vpternlogd $0xff, %%zmm7, %%zmm7, %%zmm7\n\tvpsrlw $15, %%zmm7, %%zmm7\n\t"
#define IDEA_KEYS_SHORT(i)
// The word at `place` of batch g times zmm6, in its place.
#define IDEA_SCALE(g, place)                                         \
  "vmovdqu64 " IDEA_AT(g, place) ", %%zmm0\n\t"                      \
  IDEA_PRODUCT("%%zmm0", "%%zmm1", "%%zmm2", "%%zmm3")               \
  "vmovdqu64 %%zmm3, " IDEA_AT(g, place) "\n\t"
#define IDEA_STEP_Y1(g) IDEA_SCALE(g, 0)
#define IDEA_STEP_Y4(g) IDEA_SCALE(g, 192)
#define IDEA_STEP_T1(g)                                              \
  "vpaddw " IDEA_AT(g, 128) ", %%zmm4, %%zmm0\n\t"                   \
  "vpxord " IDEA_AT(g, 0) ", %%zmm0, %%zmm0\n\t"                     \
  "vmovdqu64 %%zmm0, " IDEA_AT(g, 128) "\n\t"                        \
  IDEA_PRODUCT("%%zmm0", "%%zmm1", "%%zmm2", "%%zmm3")               \
  "vmovdqu64 %%zmm3, " IDEA_AT(g, 256) "\n\t"
// The last step: u in zmm0, and kept there by the form of few operations, its product
// then in the place of its factor (t2 in zmm3, the next x3 made in zmm0); in the place of
// x2 with the short chain's, whose product takes a register more (t2 in zmm0, the next x3
// made in zmm2).
#define IDEA_STEP_T2(g)                                              \
  "vpaddw " IDEA_AT(g, 64) ", %%zmm4, %%zmm0\n\t"                    \
  "vpxord " IDEA_AT(g, 192) ", %%zmm0, %%zmm0\n\t"                   \
  IDEA_KEEP_U(g)                                                     \
  "vpaddw " IDEA_AT(g, 256) ", %%zmm0, %%zmm3\n\t"                   \
  IDEA_PRODUCT("%%zmm3", "%%zmm1", "%%zmm2", IDEA_T2)                \
  "vpaddw " IDEA_AT(g, 256) ", " IDEA_T2 ", %%zmm2\n\t"              \
  "vpxord " IDEA_AT(g, 192) ", %%zmm2, %%zmm2\n\t"                   \
  "vmovdqu64 %%zmm2, " IDEA_AT(g, 192) "\n\t"                        \
  "vpxord " IDEA_U(g) ", %%zmm2, " IDEA_X3 "\n\t"                    \
  "vpxord " IDEA_AT(g, 0) ", " IDEA_T2 ", " IDEA_T2 "\n\t"           \
  "vmovdqu64 " IDEA_T2 ", " IDEA_AT(g, 0) "\n\t"                     \
  "vpxord " IDEA_AT(g, 128) ", " IDEA_T2 ", " IDEA_T2 "\n\t"         \
  "vmovdqu64 " IDEA_T2 ", " IDEA_AT(g, 64) "\n\t"                    \
  "vmovdqu64 " IDEA_X3 ", " IDEA_AT(g, 128) "\n\t"
// Before the rounds: the blocks of batch g turned into words (BatchCbc::toWords), and the
// first round's first product.
#define IDEA_WORDS(g)                                                \
  "vmovdqu64 " IDEA_IN(g, 0) ", %%zmm0\n\t"                          \
  "vmovdqu64 " IDEA_IN(g, 2) ", %%zmm1\n\t"                          \
  "vpunpcklwd " IDEA_IN(g, 1) ", %%zmm0, %%zmm2\n\t"                 \
  "vpunpckhwd " IDEA_IN(g, 1) ", %%zmm0, %%zmm3\n\t"                 \
  "vpunpcklwd " IDEA_IN(g, 3) ", %%zmm1, %%zmm0\n\t"                 \
  "vpunpckhwd " IDEA_IN(g, 3) ", %%zmm1, %%zmm4\n\t"                 \
  "vpunpcklwd %%zmm3, %%zmm2, %%zmm1\n\t"                            \
  "vpunpckhwd %%zmm3, %%zmm2, %%zmm2\n\t"                            \
  "vpunpcklwd %%zmm4, %%zmm0, %%zmm3\n\t"                            \
  "vpunpckhwd %%zmm4, %%zmm0, %%zmm0\n\t"                            \
  "vpunpcklqdq %%zmm3, %%zmm1, %%zmm4\n\t"                           \
  "vpunpckhqdq %%zmm3, %%zmm1, %%zmm1\n\t"                           \
  "vmovdqu64 %%zmm1, " IDEA_AT(g, 64) "\n\t"                         \
  "vpunpcklqdq %%zmm0, %%zmm2, %%zmm3\n\t"                           \
  "vpunpckhqdq %%zmm0, %%zmm2, %%zmm2\n\t"                           \
  "vmovdqu64 %%zmm3, " IDEA_AT(g, 128) "\n\t"                        \
  "vmovdqu64 %%zmm2, " IDEA_AT(g, 192) "\n\t"                        \
  IDEA_PRODUCT("%%zmm4", "%%zmm0", "%%zmm1", "%%zmm2")               \
  "vmovdqu64 %%zmm2, " IDEA_AT(g, 0) "\n\t"
// After the rounds, the rest of the output transformation: its second product, then its
// additions (zmm4, zmm6 their subkeys), each a step for all batches.
#define IDEA_FINAL_Y4(g) IDEA_SCALE(g, 192)
#define IDEA_FINAL_ADD(g)                                            \
  "vpaddw " IDEA_AT(g, 128) ", %%zmm4, %%zmm0\n\t"                   \
  "vmovdqu64 %%zmm0, " IDEA_AT(g, 128) "\n\t"                        \
  "vpaddw " IDEA_AT(g, 64) ", %%zmm6, %%zmm0\n\t"                    \
  "vmovdqu64 %%zmm0, " IDEA_AT(g, 64) "\n\t"
// Then the words turned back into blocks (BatchCbc::toBlocks) and each vector xored with
// the ciphertext before it, read again before the outputs that may overwrite it (an output
// at or below the input, or apart from it): the ciphertext as a memory operand 8 bytes
// below each vector, all that a batch reads before its stores; a batch's last output waits
// in zmm6 until the next batch has read the block before its first vector, and the group's
// first vector takes the ciphertext vector before the group (zmm7), moved up a block (a
// shuffle a group where it took one and two loads a vector: Zen 5, 64 KiB 3.97 -> 3.80
// cycles a block with the product below, 8 KiB 4.14 -> 4.01; llvm-mca Zen 4 5.45 -> 5.44,
// Skylake-AVX512 3.36 -> 3.34).
#define IDEA_CHAIN(g, j, blocks) \
  "vpxord (" #g " * 256 + " #j " * 64 - 8)(%[in]), " blocks ", " blocks "\n\t"
#define IDEA_BLOCKS(g)                                               \
  "vmovdqu64 " IDEA_AT(g, 0) ", %%zmm0\n\t"                          \
  "vpunpcklwd " IDEA_AT(g, 128) ", %%zmm0, %%zmm1\n\t"               \
  "vpunpckhwd " IDEA_AT(g, 128) ", %%zmm0, %%zmm0\n\t"               \
  "vmovdqu64 " IDEA_AT(g, 64) ", %%zmm2\n\t"                         \
  "vpunpcklwd " IDEA_AT(g, 192) ", %%zmm2, %%zmm3\n\t"               \
  "vpunpckhwd " IDEA_AT(g, 192) ", %%zmm2, %%zmm2\n\t"               \
  "vpunpckldq %%zmm3, %%zmm1, %%zmm4\n\t"                            \
  "vpunpckhdq %%zmm3, %%zmm1, %%zmm5\n\t"                            \
  "vpunpckldq %%zmm2, %%zmm0, %%zmm1\n\t"                            \
  "vpunpckhdq %%zmm2, %%zmm0, %%zmm0\n\t"                            \
  ".if " #g " == 0\n\t"                                              \
  "vmovdqu64 " IDEA_IN(g, 0) ", %%zmm3\n\t"                          \
  "valignq $7, %%zmm7, %%zmm3, %%zmm3\n\t"                           \
  "vpxord %%zmm3, %%zmm4, %%zmm4\n\t"                                \
  ".else\n\t"                                                         \
  IDEA_CHAIN(g, 0, "%%zmm4")                                         \
  ".endif\n\t"                                                        \
  IDEA_CHAIN(g, 1, "%%zmm5")                                         \
  IDEA_CHAIN(g, 2, "%%zmm1")                                         \
  ".if " #g " > 0\n\t"                                               \
  "vmovdqu64 %%zmm6, (" #g " * 256 - 64)(%[out])\n\t"                \
  ".endif\n\t"                                                        \
  "vpxord (" #g " * 256 + 184)(%[in]), %%zmm0, %%zmm6\n\t"           \
  "vmovdqu64 %%zmm4, " IDEA_OUT(g, 0) "\n\t"                         \
  "vmovdqu64 %%zmm5, " IDEA_OUT(g, 1) "\n\t"                         \
  "vmovdqu64 %%zmm1, " IDEA_OUT(g, 2) "\n\t"
// M(g) for every batch of a group.
#define IDEA_BATCHES_1(M) M(0)
#define IDEA_BATCHES_2(M) IDEA_BATCHES_1(M) M(1)
#define IDEA_BATCHES_3(M) IDEA_BATCHES_2(M) M(2)
#define IDEA_BATCHES_4(M) IDEA_BATCHES_3(M) M(3)
#define IDEA_BATCHES_5(M) IDEA_BATCHES_4(M) M(4)
#define IDEA_BATCHES_6(M) IDEA_BATCHES_5(M) M(5)
#define IDEA_BATCHES_7(M) IDEA_BATCHES_6(M) M(6)
#define IDEA_BATCHES_8(M) IDEA_BATCHES_7(M) M(7)
#define IDEA_BATCHES_9(M) IDEA_BATCHES_8(M) M(8)
#define IDEA_BATCHES_10(M) IDEA_BATCHES_9(M) M(9)
#define IDEA_BATCHES_11(M) IDEA_BATCHES_10(M) M(10)
#define IDEA_BATCHES_12(M) IDEA_BATCHES_11(M) M(11)
#define IDEA_BATCHES_13(M) IDEA_BATCHES_12(M) M(12)
#define IDEA_BATCHES_14(M) IDEA_BATCHES_13(M) M(13)
#define IDEA_BATCHES_15(M) IDEA_BATCHES_14(M) M(14)
#define IDEA_BATCHES_16(M) IDEA_BATCHES_15(M) M(15)
// The group: its blocks at `in` decrypted to `out`, `previous` the ciphertext vector before
// them (and after it, the group's last), the subkeys as pairs at `key`, one round an
// iteration of the round loop, whose start is aligned to 64 bytes (with the zero case found
// before the multiplications, 8 KiB calls measured 2% slower where the loop fell
// unaligned). The subkeys are read from a copy just after the batches'
// places (the table's 416 bytes in seven vectors, the last overlapping), within 4 KiB of
// every place: a broadcast from the table itself, which lies at some distance above the
// frame, could match the low twelve bits of a store to a place still in flight, and wait for
// it as if the same (Zen 5: 4.5 cycles a block, or 6.6 where the call's stack placed the
// table so).
#define IDEA_GROUP(BATCHES)                                                                 \
  __asm__ volatile(                                                                         \
      "vmovdqu64 (%[key]), %%zmm0\n\t"                                                      \
      "vmovdqu64 64(%[key]), %%zmm1\n\t"                                                    \
      "vmovdqu64 128(%[key]), %%zmm2\n\t"                                                   \
      "vmovdqu64 192(%[key]), %%zmm3\n\t"                                                   \
      "vmovdqu64 256(%[key]), %%zmm4\n\t"                                                   \
      "vmovdqu64 320(%[key]), %%zmm5\n\t"                                                   \
      "vmovdqu64 352(%[key]), %%zmm6\n\t"                                                   \
      "lea %c[copy](%[words]), %[key]\n\t"                                                  \
      "vmovdqu64 %%zmm0, (%[key])\n\t"                                                      \
      "vmovdqu64 %%zmm1, 64(%[key])\n\t"                                                    \
      "vmovdqu64 %%zmm2, 128(%[key])\n\t"                                                   \
      "vmovdqu64 %%zmm3, 192(%[key])\n\t"                                                   \
      "vmovdqu64 %%zmm4, 256(%[key])\n\t"                                                   \
      "vmovdqu64 %%zmm5, 320(%[key])\n\t"                                                   \
      "vmovdqu64 %%zmm6, 352(%[key])\n\t"                                                   \
      IDEA_CONSTANT                                                                         \
      IDEA_MULTIPLIER(0)                                                                    \
      BATCHES(IDEA_WORDS)                                                                   \
      "mov $8, %[n]\n"                                                                      \
      ".p2align 6\n"                                                                        \
      "1:\n\t"                                                                              \
      IDEA_MULTIPLIER(3)                                                                    \
      BATCHES(IDEA_STEP_Y4)                                                                 \
      IDEA_KEY("%%zmm4", 2) IDEA_MULTIPLIER(4)                                              \
      BATCHES(IDEA_STEP_T1)                                                                 \
      IDEA_KEY("%%zmm4", 1) IDEA_MULTIPLIER(5)                                              \
      BATCHES(IDEA_STEP_T2)                                                                 \
      "add $24, %[key]\n\t"                                                                \
      IDEA_MULTIPLIER(0)                                                                    \
      BATCHES(IDEA_STEP_Y1)                                                                 \
      "dec %[n]\n\t"                                                                       \
      "jnz 1b\n\t"                                                                         \
      IDEA_MULTIPLIER(3)                                                                    \
      BATCHES(IDEA_FINAL_Y4)                                                                \
      IDEA_KEY("%%zmm4", 1) IDEA_KEY("%%zmm6", 2)                                           \
      BATCHES(IDEA_FINAL_ADD)                                                               \
      "vmovdqu64 %[previous], %%zmm7\n\t"                                                  \
      BATCHES(IDEA_BLOCKS)                                                                  \
      "vmovdqu64 %c[last](%[in]), %%zmm7\n\t"                                              \
      "vmovdqu64 %%zmm7, %[previous]\n\t"                                                  \
      "vmovdqu64 %%zmm6, %c[last](%[out])\n\t"                                             \
      : [previous] "+m"(previous), [key] "+r"(key), [n] "=&r"(n), "=m"(words)               \
      : [words] "r"(&words[0]), [in] "r"(in), [out] "r"(out), [copy] "i"(5 * G * 64),       \
        [last] "i"(256 * G - 64)                                                            \
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "k1", "k2", "cc",   \
        "memory")
#endif

struct Avx512bw {
  using V = __m512i;
  static constexpr size_t kBlocksPerVector = 8;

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
#if defined(__x86_64__)
  // The assembly's products (above) also read where each subkey is not 0, every bit set
  // there, none where it is.
  struct KeyTable {
    uint32_t key[kScheduleWords];
    uint32_t oneMinusKey[kScheduleWords];
    uint32_t keyMask[kScheduleWords];
  };
  static void buildKeys(const UnalignedWord* schedule, KeyTable& t) {
    for (int i = 0; i < kScheduleWords; ++i) {
      const uint32_t key = schedule[i];
      const uint32_t oneMinusKey = (1u - key) & 0xffffu;
      t.key[i] = key | key << 16;
      t.oneMinusKey[i] = oneMinusKey | oneMinusKey << 16;
      t.keyMask[i] = 0u - (key != 0);
    }
  }
#else
  using KeyTable = PairTable;
  static void buildKeys(const UnalignedWord* schedule, KeyTable& t) {
    buildPairs<true>(schedule, t);
  }
#endif
  static Keys keysOf(const KeyTable& t) { return {t.key, t.oneMinusKey}; }
  // Vector stores, whole and the last overlapping (seven, and ten with x86-64's third
  // array), where the word-by-word wipe of the two arrays took 104 and some 60 cycles, a
  // tenth of a 1 KiB call; stores the optimiser may not remove.
  static void wipe(KeyTable& t) {
#if defined(__x86_64__)
#define IDEA_WIPE_MORE                 \
  "vmovdqu64 %%zmm0, 384(%[t])\n\t" \
  "vmovdqu64 %%zmm0, 448(%[t])\n\t" \
  "vmovdqu64 %%zmm0, 512(%[t])\n\t"
    static_assert(sizeof(KeyTable) > 9 * 64 && sizeof(KeyTable) <= 10 * 64);
#else
#define IDEA_WIPE_MORE
    static_assert(sizeof(KeyTable) > 6 * 64 && sizeof(KeyTable) <= 7 * 64);
#endif
    __asm__ volatile(
        "vpxor %%xmm0, %%xmm0, %%xmm0\n\t"
        "vmovdqu64 %%zmm0, (%[t])\n\t"
        "vmovdqu64 %%zmm0, 64(%[t])\n\t"
        "vmovdqu64 %%zmm0, 128(%[t])\n\t"
        "vmovdqu64 %%zmm0, 192(%[t])\n\t"
        "vmovdqu64 %%zmm0, 256(%[t])\n\t"
        "vmovdqu64 %%zmm0, 320(%[t])\n\t"
        IDEA_WIPE_MORE
        "vmovdqu64 %%zmm0, %c[last](%[t])"
        : "=m"(t)
        : [t] "r"(&t), [last] "i"(sizeof(KeyTable) - 64)
        : "xmm0");
#undef IDEA_WIPE_MORE
  }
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

#if defined(__x86_64__)
// Every call on x86-64: eight batches at a time, their groups, and one group of one to
// seven left after them, in the assembly above, each step of a round for all of them before
// the next step, two rounds an iteration of the round loop. Zen 5's simple vector
// operations take two cycles, and it takes that many independent chains side by side to
// keep its vector pipes busy: 3.5 cycles a block there on 8 KiB calls, against 3.95 for the
// compiled loop and 4.6 with four batches; 1 KiB, one group of four, 5.0 against 6.0 in the
// four-batch loop. The frame, about 1 KiB with the words kept in memory (1.3 KiB in the
// 64-bit DLL, under the 4 KiB past which it would need a stack probe, a runtime helper the
// module cannot import), is cleared by every call.
struct Avx512bwWide : Avx512bw {
  static constexpr size_t kInterleaved = 8;
  // What is left after the groups of eight as one group too.
  static constexpr bool kRoundLoop = true;
  // A group of one to eight batches whole in assembly (above). Up to three are bound by the
  // latency of their chains, and take the product with the shorter one (Zen 5: 1000 B
  // calls, three batches and the last blocks, 6.2 -> 5.8 cycles a block; with four batches
  // and more it measured slower).
  template <size_t G>
    requires(G <= 8)
  __attribute__((always_inline)) static void group(const uint8_t* in, uint8_t* out, V& previous,
                                                   const Keys& k) {
    const uint32_t* key = k.key;
    const uint32_t* oneMinusKey = k.oneMinusKey;
    // The middle words of each batch, and a pair's t1 and y1, in the frame.
    V words[G >= 4 ? 2 * G + 2 : 2 * G];
    const uint8_t* next = in + 256 * G;  // the next group's blocks
    unsigned n;
#define IDEA_PRODUCT IDEA_PRODUCT_SHORT
#define IDEA_CONSTANT IDEA_CONSTANT_SHORT
#define IDEA_PRODUCT_KEYS IDEA_KEYS_SHORT
    if constexpr (G == 1) IDEA_GROUP(IDEA_BATCHES_1, IDEA_PAIRS_1);
    if constexpr (G == 2) IDEA_GROUP(IDEA_BATCHES_2, IDEA_PAIRS_2);
    if constexpr (G == 3) IDEA_GROUP(IDEA_BATCHES_3, IDEA_PAIRS_3);
#undef IDEA_PRODUCT
#undef IDEA_CONSTANT
#undef IDEA_PRODUCT_KEYS
#define IDEA_PRODUCT IDEA_PRODUCT_FEW
#define IDEA_CONSTANT IDEA_CONSTANT_FEW
#define IDEA_PRODUCT_KEYS IDEA_KEYS_FEW
    if constexpr (G == 4) IDEA_GROUP(IDEA_BATCHES_4, IDEA_PAIRS_4);
    if constexpr (G == 5) IDEA_GROUP(IDEA_BATCHES_5, IDEA_PAIRS_5);
    if constexpr (G == 6) IDEA_GROUP(IDEA_BATCHES_6, IDEA_PAIRS_6);
    if constexpr (G == 7) IDEA_GROUP(IDEA_BATCHES_7, IDEA_PAIRS_7);
    if constexpr (G == 8) IDEA_GROUP(IDEA_BATCHES_8, IDEA_PAIRS_8);
#undef IDEA_PRODUCT
#undef IDEA_CONSTANT
#undef IDEA_PRODUCT_KEYS
  }
};
#elif defined(__i386__)
// i386, the ELF module and the 32-bit DLL: eight batches at a time, their groups, and one
// group of two to seven left after them, in the assembly above. Zen 5: 8 KiB calls 6.5 ->
// 4.5 cycles a block against the compiled four-batch loop, 64 KiB 47x -> 66x libgcrypt;
// llvm-mca's Zen 4 model 5.58 -> 5.49, Skylake-AVX512's 4.32 -> 3.45. The frame, some 3 KiB
// (the places of eight batches, the subkeys' copy and their masks), stays under the 4 KiB
// past which the DLL would need a stack probe; every call clears it.
struct Avx512bwWide : Avx512bw {
  static constexpr size_t kInterleaved = 8;
  static constexpr bool kRoundLoop = true;
  template <size_t G>
    requires(G <= 8 || G == 16)
  __attribute__((always_inline)) static void group(const uint8_t* in, uint8_t* out, V& previous,
                                                   const Keys& k) {
    static_assert(offsetof(PairTable, oneMinusKey) == 208);
    const uint32_t* key = k.key;
    V words[5 * G + 11];  // the places of each batch and the subkeys' copy, in the frame
    unsigned n;
#define IDEA_PRODUCT IDEA_PRODUCT_SHORT
#define IDEA_CONSTANT IDEA_CONSTANT_SHORT
#define IDEA_PRODUCT_KEYS IDEA_KEYS_SHORT
#define IDEA_KEEP_U(g) "vmovdqu64 %%zmm0, " IDEA_AT(g, 64) "\n\t"
#define IDEA_U(g) IDEA_AT(g, 64)
#define IDEA_T2 "%%zmm0"
#define IDEA_X3 "%%zmm2"
    if constexpr (G == 1) IDEA_GROUP(IDEA_BATCHES_1);
    if constexpr (G == 2) IDEA_GROUP(IDEA_BATCHES_2);
    if constexpr (G == 3) IDEA_GROUP(IDEA_BATCHES_3);
    if constexpr (G == 4) IDEA_GROUP(IDEA_BATCHES_4);
#undef IDEA_PRODUCT
#undef IDEA_CONSTANT
#undef IDEA_PRODUCT_KEYS
#undef IDEA_KEEP_U
#undef IDEA_U
#undef IDEA_T2
#undef IDEA_X3
#define IDEA_PRODUCT IDEA_PRODUCT_FEW
#define IDEA_CONSTANT IDEA_CONSTANT_FEW
#define IDEA_PRODUCT_KEYS IDEA_KEYS_FEW
#define IDEA_KEEP_U(g)
#define IDEA_U(g) "%%zmm0"
#define IDEA_T2 "%%zmm3"
#define IDEA_X3 "%%zmm0"
    if constexpr (G == 5) IDEA_GROUP(IDEA_BATCHES_5);
    if constexpr (G == 6) IDEA_GROUP(IDEA_BATCHES_6);
    if constexpr (G == 7) IDEA_GROUP(IDEA_BATCHES_7);
    if constexpr (G == 8) IDEA_GROUP(IDEA_BATCHES_8);
    if constexpr (G == 16) IDEA_GROUP(IDEA_BATCHES_16);
#undef IDEA_PRODUCT
#undef IDEA_CONSTANT
#undef IDEA_PRODUCT_KEYS
#undef IDEA_KEEP_U
#undef IDEA_U
#undef IDEA_T2
#undef IDEA_X3
  }
  // The chain, the last block of `v`, through memory of the frame: the shuffles that
  // Avx512bw::lastBlock takes start from an undefined vector, which GCC 12 reports as
  // uninitialised where it inlines them into the loop of sixteen batches.
  static void lastBlock(V v, uint32_t* chain) {
    alignas(64) uint32_t words[16];
    _mm512_store_si512(words, v);
    chain[0] = words[14];
    chain[1] = words[15];
  }
};
#if !defined(_WIN32)
// The ELF module's calls of 32 batches (8 KiB) and more: sixteen batches a group, the same
// assembly, their whole groups (what is left goes to Avx512bwWide): more steps of the other
// batches between the steps of one, which wait less for each other's values. Zen 5: 8 KiB
// 4.19 -> 3.91 cycles a block, 64 KiB 4.18 -> 3.86. Its frame is some 5.6 KiB, past the
// 4 KiB at which the DLL would need a stack probe; only these calls clear it.
struct Avx512bwWidest : Avx512bwWide {
  static constexpr size_t kInterleaved = 16;
  static constexpr bool kRoundLoop = false;
};
#endif
#endif

}  // namespace

size_t batchLoopAvx512bw(const uint8_t* input, uint8_t* output, size_t blocks,
                         const UnalignedWord* schedule, uint32_t* chain) {
#if defined(__x86_64__)
  return BatchCbc<Avx512bwWide>::fromSchedule(input, output, blocks, schedule, chain);
#else
  // Calls of four batches and more; fewer, and a lone batch left after the groups of eight,
  // go to the AVX2 loop, whose groups in assembly are faster than so few AVX-512BW batches,
  // each the whole latency of its chain (Zen 5: 256 B 27.0 against 18.5 cycles a block,
  // 9 KiB 6.8 against 6.5); two to seven left make one group.
  constexpr size_t kBatch = BatchCbc<Avx512bwWide>::kBlocks;
  const size_t batches = blocks / kBatch;
  if (batches < 4) return 0;
  size_t done = 0;
#if !defined(_WIN32)
  if (batches >= 32) {
    done = BatchCbc<Avx512bwWidest>::fromSchedule(input, output, batches / 16 * 16 * kBatch,
                                                  schedule, chain);
  }
#endif
  const size_t left = batches - done / kBatch;
  const size_t taken = left % 8 == 1 ? left - 1 : left;
  return done + BatchCbc<Avx512bwWide>::fromSchedule(input + done * kBlockBytes,
                                                     output + done * kBlockBytes,
                                                     taken * kBatch, schedule, chain);
#endif
}

}  // namespace idea
