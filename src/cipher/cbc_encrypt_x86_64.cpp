// SPDX-License-Identifier: MIT
// cbc_encrypt_x86_64.cpp - CBC encryption on x86-64, tuned for the latency of one block.
//
// Each block needs the ciphertext of the one before, so nothing runs across blocks and
// the speed is the length of one block's dependency chain: per round three products and
// three cheap operations. The chain stays in registers from block to block (no store and
// reload of the previous ciphertext), and what depends only on a subkey is prepared once
// per call.
//
// A product is one 64-bit multiplication and a shift: the residue of a * key modulo 65537
// is read off the top 16 bits of a * K modulo 2^64, K a multiple of 2^64 / 65537 prepared
// from the key. What is left of the product's correction (the result's offset of one and
// the zero data word) is moved off the chain, into the operand of the xor or addition
// that follows. A round's chain is then three products of four cycles and three one-cycle
// operations.
#include "cipher.h"

#if !defined(__x86_64__)
#error "cbc_encrypt_x86_64.cpp is the encryption of x86-64 only (src/CMakeLists.txt)"
#endif

#include <emmintrin.h>

namespace idea {
namespace {

// Why one multiplication suffices. With Q = (2^64 - 1) / 65537 = 0xffff0000ffff and the
// key as its residue R (1 .. 65536, 0 standing for 65536), let K = R * Q or R * Q + 1,
// whichever is odd. For a data word a of 1 .. 65535 write a * R = 65537 s + r with r the
// wanted residue (1 .. 65536). Then a * K = s * 2^64 + r * Q + e with e = -s or a - s,
// |e| < 2^16, so a * K modulo 2^64 is r * Q + e, and r * Q / 2^48 lies between r - 1 and
// r, away from both by more than 2^-17: the top 16 bits of a * K are r - 1, exactly.
// The offset of one: K is odd, so it has an inverse w modulo 2^16, and (a + w * 2^48) * K
// = a * K + 2^48 modulo 2^64; a data word that carries w * 2^48 in its upper bits gives r
// modulo 65536 itself, which is the word. Those upper bits cost nothing: the word reaches
// the product through an xor or a 16-bit addition with an operand prepared off the chain,
// and that operand carries them. The data word 0 (65536) gives 1 this way instead of its
// product 1 - R; the difference 1 ^ (1 - R) is a mask chosen from a test of the word while
// the product forms, and joins the operand of the xor that follows. The chosen mask of x1
// and x4 carries the offset of that word's next product too, so that the xor that joins
// the mask brings the offset along.
// The first product of each round's middle pair goes without an offset of its own: its
// result feeds the addition of y2 ^ y4 anyway, whose addend takes the one and the zero
// case. Its data word y1 ^ y3 has the upper bits of x1's mask, which move the product's
// top 16 bits by a constant, w * K modulo 2^16; the addend takes that away as well.
//
// The constants live per call on the stack, an array for each field, filled eight
// products at a time.
struct FastTable {
  uint64_t multiplier[kProducts];  // K
  // w * 2^48 of the products of x1 and x4 (4m and 4m + 1, then 32 and 33; here at 2m,
  // 2m + 1, 16 and 17), the only offsets read from the table: the others join addends.
  uint64_t offset[18];
  // For the first product of round m's middle pair (4m + 2): the addend of the sum that
  // follows, 1 or for a zero data word 1 - R, less the shift by the upper bits of its
  // data word, with the offset of the product after it.
  // The two side by side, so that one store makes both.
  struct {
    uint64_t one, zero;
  } addend[8];
  // The masks of a zero data word for the products of x1 and x4 (4m and 4m + 1, then 32
  // and 33; here at 2m, 2m + 1, 16 and 17): the offset of that word's next product (of the
  // next round, the output transform, or the next block's first round) with the zero flip.
  // For any other data word the mask is that offset alone.
  uint64_t maskZero[18];
  // For the last product of round m (4m + 3), the selections of its zero case: (1 - R) ^ 1,
  // which turns the 1 of a zero data word into 1 - R, and (1 - R) - 1, mod 65536.
  struct {
    uint32_t zeroFlip, zeroLess1;
  } last[8];
  // The additive subkeys: in round m positions 6m + 1, 6m + 2; then 49, 50.
  Word add[18];
  Word padding[6];  // to whole 16-byte words for the wipe; never read, and so never stored
  // What group g prepares of odd round 2g + 1 for group g + 1, which has the inverse that
  // round needs, to finish (prepareEight): K's low 16 bits of product 8g + 6 in lanes 0 and
  // 4; the sum's one (lane 0) and 1 - R (lane 4) of that product under the offset of product
  // 8g + 7 (lanes 3 and 7), as the pair of addends will stand; the zero flips of products
  // 8g + 4 and 8g + 5 in 64-bit lanes. (Kept in registers from one group to the next, they
  // are spilled by GCC outside the table.)
  struct {
    __m128i key, addends, flips;
  } odd;
};
static_assert(sizeof(FastTable) % 16 == 0, "the wipe clears 16-byte words");

// The product after product p of the same word: four on, or from the output transform's
// to the next block's first round.
constexpr int nextProduct(int p) {
  return p < 32 ? p + 4 : p - 32;
}

// The offset of product p, one of x1 or x4.
inline const uint64_t& offsetOf(const FastTable& t, int p) {
  return t.offset[2 * (p / 4) + p % 4];
}

// Product subkey i of the schedule, 0 past the 34: lane fill for the last vector.
inline short productKey(const UnalignedWord* schedule, int i) {
  return i < kProducts ? static_cast<short>(static_cast<Word>(schedule[productPosition(i)])) : 0;
}

inline void storeVector(void* to, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(to), v);
}

// The subkeys of products first to first + 7 in 16-bit lanes. A whole group's are those at
// 12g + 0, 3, 4, 5, 6, 9, 10, 11 of the schedule: two loads and three shifted selections,
// nine instructions where inserting them one by one takes fifteen, and a shorter way to the
// inverses that the first block's chain waits for.
template <int first>
__attribute__((always_inline)) inline __m128i gatherKeys(const UnalignedWord* schedule) {
  if constexpr (kProducts - first >= 8) {
    constexpr int at = productPosition(first);
    static_assert(at + 12 <= kScheduleWords && productPosition(first + 7) == at + 11,
                  "two rounds' products in three loads");
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + at + 2));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + at + 4));
    const __m128i lane0 = _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, -1);
    const __m128i lanes1To4 = _mm_set_epi16(0, 0, 0, -1, -1, -1, -1, 0);
    const __m128i lanes5To7 = _mm_set_epi16(-1, -1, -1, 0, 0, 0, 0, 0);
    return _mm_or_si128(_mm_or_si128(_mm_and_si128(a, lane0), _mm_and_si128(b, lanes1To4)),
                        _mm_and_si128(c, lanes5To7));
  } else {
    return _mm_set_epi16(productKey(schedule, first + 7), productKey(schedule, first + 6),
                         productKey(schedule, first + 5), productKey(schedule, first + 4),
                         productKey(schedule, first + 3), productKey(schedule, first + 2),
                         productKey(schedule, first + 1), productKey(schedule, first));
  }
}

// Eight products' constants at once, in SSE2 (x86-64's baseline): the subkeys of products
// first to first + 7 in 16-bit lanes. A table prepared one product at a time took over a
// thousand instructions, the most of a short call.
template <int first>
__attribute__((always_inline)) inline void prepareEight(const UnalignedWord* schedule,
                                                        FastTable& t) {
  constexpr int count = kProducts - first < 8 ? kProducts - first : 8;
  const __m128i key = gatherKeys<first>(schedule);
  const __m128i none = _mm_setzero_si128(), one = _mm_set1_epi16(1);
  const __m128i odd = _mm_and_si128(key, one);   // R is odd exactly when the subkey is
  const __m128i zero = _mm_sub_epi16(one, key);  // 1 - R modulo 65536
  // K modulo 2^64 = S * 2^32 + (S | 1), with S = R * 65535 < 2^32, since Q = 65535 *
  // (2^32 + 1) and S is even exactly when R is. S = (R - 1) * 2^16 + (2^16 - R), whose
  // halves are the subkey less one and its negation modulo 2^16 (for the subkey 0, R =
  // 2^16, 0xffff and 0): one interleaving of the two, where forming R in 32 bits, S from
  // it and the one for an even R took four operations more, on what comes before the
  // call's chain starts.
  const __m128i keyLess1 = _mm_sub_epi16(key, one), negated = _mm_sub_epi16(none, key);
  const __m128i one32 = _mm_set1_epi32(1);
  const __m128i sLo = _mm_unpacklo_epi16(negated, keyLess1);
  const __m128i sHi = _mm_unpackhi_epi16(negated, keyLess1);
  const __m128i lowLo = _mm_or_si128(sLo, one32), lowHi = _mm_or_si128(sHi, one32);
  // Every vector derived from the key goes straight into the table: one kept in a local
  // array would stand in the frame outside the table, where the wipe does not reach.
  storeVector(&t.multiplier[first], _mm_unpacklo_epi32(lowLo, sLo));
  if constexpr (count == 8) {
    storeVector(&t.multiplier[first + 2], _mm_unpackhi_epi32(lowLo, sLo));
    storeVector(&t.multiplier[first + 4], _mm_unpacklo_epi32(lowHi, sHi));
    storeVector(&t.multiplier[first + 6], _mm_unpackhi_epi32(lowHi, sHi));
  }
  // K's low 16 bits, (1 - R) - (R & 1), and their inverse modulo 2^16: an odd k squared is 1
  // modulo 8, so e = 1 - k^2 is 0 in the low 3 bits, and k (1 + e) (1 + e^2) (1 + e^4) leaves
  // k times it 1 - e^8, right in 24 bits. The chain of a short call waits for the first
  // group's inverses: this form is 16 cycles on it where x = (3k) ^ 2, right in 5 bits, and
  // x (1 + e') (1 + e'^2) from it were 18 (Zen 5: products 3 cycles, the rest 2).
  const __m128i k16 = _mm_sub_epi16(zero, odd);
  const __m128i kk = _mm_mullo_epi16(k16, k16);
  const __m128i e = _mm_sub_epi16(one, kk), e2 = _mm_mullo_epi16(e, e);
  const __m128i k1e = _mm_mullo_epi16(k16, _mm_sub_epi16(_mm_set1_epi16(2), kk));  // k (1 + e)
  const __m128i inverse =
      _mm_mullo_epi16(_mm_mullo_epi16(k1e, _mm_add_epi16(e2, one)),
                      _mm_add_epi16(_mm_mullo_epi16(e2, e2), one));
  // The offsets w * 2^48: each inverse in the top 16 bits of a 64-bit lane.
  const __m128i upperLo = _mm_unpacklo_epi16(none, inverse);
  const __m128i offset01 = _mm_unpacklo_epi32(none, upperLo);
  storeVector(&t.offset[first / 2], offset01);
  const __m128i flip = _mm_xor_si128(zero, one);
  const __m128i lane0 = _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, -1);
  if constexpr (first != 0) {
    // The odd round m before this group's first: its addends, w(4m + 4) (lane 0 here) times
    // K(4m + 2) taken from what the group before prepared, and the masks of its x1 and x4,
    // this group's first two offsets with the zero flips of products 4m and 4m + 1.
    constexpr int m = first / 4 - 1;
    const __m128i delta = _mm_mullo_epi16(_mm_shuffle_epi32(inverse, 0), t.odd.key);
    storeVector(&t.addend[m], _mm_sub_epi16(t.odd.addends, delta));
    storeVector(&t.maskZero[2 * m], _mm_xor_si128(offset01, t.odd.flips));
  }
  if constexpr (count == 8) {
    const __m128i upperHi = _mm_unpackhi_epi16(none, inverse);
    storeVector(&t.offset[first / 2 + 2], _mm_unpacklo_epi32(none, upperHi));
    // Lanes 3 and 7, products 4m + 3 of the group's two rounds, each alone in 32 bits.
    const __m128i less1 = _mm_sub_epi16(zero, one);
    storeVector(&t.last[first / 4], _mm_or_si128(_mm_srli_epi64(flip, 48),
                                                 _mm_slli_epi64(_mm_srli_epi64(less1, 48), 32)));
    // The even round m = first / 4's masks and addends, from the vectors at hand (its products
    // and the next ones are all of this group): computed one entry at a time from the stored
    // table, round 0's chain would wait for a store, a load, the scalar work and another store.
    // The masks of x1 and x4 (products 4m, 4m + 1): the next products' offsets, zero flips.
    storeVector(&t.maskZero[first / 2],
                _mm_xor_si128(_mm_unpacklo_epi32(none, upperHi),
                              _mm_unpacklo_epi32(_mm_unpacklo_epi16(flip, none), none)));
    // The addends, in lanes 0 to 3: w(4m + 4) * K(4m + 2) taken from the sum's one or 1 - R
    // in lane 0, under the offset of product 4m + 3 in lane 3 (the top 16 bits). What does
    // not wait for the inverses is moved beforehand, so that after them come a shift and a
    // product, and beside them a selection and an or, then one subtraction: this group's
    // are the first addends that the call's chain reads, a few cycles after it starts.
    const __m128i delta = _mm_mullo_epi16(_mm_srli_si128(inverse, 8),
                                          _mm_and_si128(_mm_srli_si128(k16, 4), lane0));
    const __m128i top = _mm_and_si128(inverse, _mm_set_epi16(0, 0, 0, 0, -1, 0, 0, 0));
    const __m128i oneAt0 = _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, 1);
    const __m128i zeroAt0 = _mm_and_si128(_mm_srli_si128(zero, 4), lane0);
    const auto addend = [&](__m128i base) {
      return _mm_sub_epi16(_mm_or_si128(top, base), delta);
    };
    storeVector(&t.addend[first / 4], _mm_unpacklo_epi64(addend(oneAt0), addend(zeroAt0)));
    // The next round's, for the next group to finish: lane 6 of k16 and of zero, and lane 7
    // of the inverse, in lanes 0 and 4 and in lanes 3 and 7.
    const __m128i lanes0And4 = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    const __m128i lanes3And7 = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
    storeVector(&t.odd.key,
                _mm_and_si128(_mm_shuffle_epi32(k16, _MM_SHUFFLE(3, 3, 3, 3)), lanes0And4));
    const __m128i w7 =
        _mm_and_si128(_mm_shuffle_epi32(inverse, _MM_SHUFFLE(3, 3, 3, 3)), lanes3And7);
    const __m128i oneAnd1LessR = _mm_unpacklo_epi64(one, _mm_srli_si128(zero, 12));
    storeVector(&t.odd.addends, _mm_or_si128(w7, _mm_and_si128(oneAnd1LessR, lanes0And4)));
    storeVector(&t.odd.flips, _mm_unpacklo_epi32(_mm_unpackhi_epi16(flip, none), none));
  } else {
    static_assert(count == 2, "the output transform's two products");
    // Their masks, which round 8 reads: the offsets of the next block's first products
    // (group 0's, in the table by now) with these zero flips.
    storeVector(&t.maskZero[16],
                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&t.offset[0])),
                              _mm_unpacklo_epi32(_mm_unpacklo_epi16(flip, none), none)));
  }
  // What follows reads the table afresh from memory: otherwise these vectors stay live for
  // the work after them and are spilled beside the table, unwiped.
  __asm__ volatile("" : : "r"(&t) : "memory");
}

// The additive subkeys of round m (0 to 7); prepareEight makes the rest of what it reads.
template <int m>
__attribute__((always_inline)) inline void prepareRound(const UnalignedWord* schedule,
                                                        FastTable& t) {
  t.add[2 * m] = schedule[6 * m + 1];
  t.add[2 * m + 1] = schedule[6 * m + 2];
  __asm__ volatile("" : : "r"(&t) : "memory");
}

// The additive subkeys of the output transform.
__attribute__((always_inline)) inline void prepareOutput(const UnalignedWord* schedule,
                                                         FastTable& t) {
  t.add[16] = schedule[49];
  t.add[17] = schedule[50];
  __asm__ volatile("" : : "r"(&t) : "memory");
}

// Clears the table with 16-byte stores, half as many as of 64-bit words: a short call
// spends much of its time storing the table and clearing it. For this table they measured
// faster than secureWipe's string store. The optimiser keeps the stores, for the empty
// statement after them reads memory through the table's address.
inline void wipe(FastTable& t) {
  __m128i* const words = reinterpret_cast<__m128i*>(&t);
#pragma GCC unroll 64
  for (size_t i = 0; i < sizeof t / 16; ++i) _mm_store_si128(words + i, _mm_setzero_si128());
  __asm__ volatile("" : : "r"(&t) : "memory");
}

// The top 16 bits of v * K modulo 2^64, upper bits zero: the chain's part of a product.
__attribute__((always_inline)) inline uint64_t mulTop(uint64_t v, const uint64_t& k) {
  __asm__(
      "imulq %[k], %[v]\n\t"
      "shrq $48, %[v]"
      : [v] "+r"(v)
      : [k] "m"(k)
      : "cc");
  return v;
}

// The zero case of a product's data word is chosen by a conditional move on the flags of
// the operation that forms the word, with no test between them: the selection is then
// ready a cycle after the word, while its product forms.

// x ^= late in the low 16 bits (late's upper bits are zero, so that is the whole xor), and
// `one`, or `zero` when the low 16 bits of the result are zero.
__attribute__((always_inline)) inline uint64_t xorChoose(uint64_t& x, uint64_t late,
                                                         const uint64_t& one,
                                                         const uint64_t& zero) {
  uint64_t r;
  __asm__(
      "movq %[one], %[r]\n\t"
      "xorw %w[late], %w[x]\n\t"
      "cmovzq %[zero], %[r]"
      : [x] "+r"(x), [r] "=&r"(r)
      : [late] "r"(late), [one] "m"(one), [zero] "m"(zero)
      : "cc");
  return r;
}

// x += late in the low 16 bits, and the two selections of the zero case of the round's
// last product, whose data word that sum is.
__attribute__((always_inline)) inline void addSelect2(uint64_t& x, uint64_t late,
                                                      const uint32_t& first, const uint32_t& second,
                                                      uint64_t& a, uint64_t& b) {
  __asm__(
      "xorl %k[a], %k[a]\n\t"
      "xorl %k[b], %k[b]\n\t"
      "addw %w[late], %w[x]\n\t"
      "cmovzl %[first], %k[a]\n\t"
      "cmovzl %[second], %k[b]"
      : [x] "+r"(x), [a] "=&r"(a), [b] "=&r"(b)
      : [late] "r"(late), [first] "m"(first), [second] "m"(second)
      : "cc");
}

// 16-bit addition into the low bits of `to`, its upper bits kept (they may carry an offset).
__attribute__((always_inline)) inline uint64_t addLow(uint64_t to, uint64_t late) {
  __asm__("addw %w[late], %w[to]" : [to] "+r"(to) : [late] "r"(late) : "cc");
  return to;
}
__attribute__((always_inline)) inline uint64_t addKeyLow(uint64_t to, const Word& key) {
  __asm__("addw %[key], %w[to]" : [to] "+r"(to) : [key] "m"(key) : "cc");
  return to;
}
__attribute__((always_inline)) inline uint64_t sub16(uint64_t from, uint64_t x) {
  __asm__("subw %w[x], %w[from]" : [from] "+r"(from) : [x] "r"(x) : "cc");
  return from;
}
// Xor whose second operand is the late one, so that any copy is made off the chain.
__attribute__((always_inline)) inline uint64_t xorLate(uint64_t early, uint64_t late) {
  __asm__("xorq %[late], %[early]" : [early] "+r"(early) : [late] "r"(late) : "cc");
  return early;
}

// One round under group `m`. x1 and x4 arrive with the offsets of their products in the
// upper bits, and with m1 and m4, the masks of their zero cases, which carry the offsets
// of the words' products after these; x2 and x3 clean. The outputs likewise for the next
// products (those of the next round, or of the output transform after round 8). The
// caller passes x2 and x3 in swapped roles to the next round.
//
// The chain: x1 -> y1 ^ y3 -> t1 + (y2 ^ y4) -> y1 ^ t2 (the next x1), each arrow one
// multiplication, one shift and one xor or 16-bit addition; the other operand of that
// last step, mask of the zero case included, is ready before the product.
template <int m>
__attribute__((always_inline)) inline void fastRound(uint64_t& x1, uint64_t& x2, uint64_t& x3,
                                                     uint64_t& x4, uint64_t& m1, uint64_t& m4,
                                                     const FastTable& t) {
  const uint64_t r1 = mulTop(x1, t.multiplier[4 * m]);
  const uint64_t y2 = addKeyLow(x2, t.add[2 * m]);
  const uint64_t y3 = addKeyLow(x3, t.add[2 * m + 1]);
  const uint64_t y1 = r1 ^ m1;
  uint64_t v = y3 ^ m1;  // y1 ^ y3, once r1 joins; the upper bits those of m1
  const uint64_t choice = xorChoose(v, r1, t.addend[m].one, t.addend[m].zero);
  // y4 likewise.
  const uint64_t r4 = mulTop(x4, t.multiplier[4 * m + 1]);
  const uint64_t y4 = r4 ^ m4;
  const uint64_t u = xorLate(y2 ^ m4, r4);  // y2 ^ y4
  // t1 + u: the product's top bits are t1 - 1 (or 0 for a zero word); the addend brings
  // the one (or 1 - R), u and the offset of the next product.
  uint64_t sum = addLow(choice, u);
  const uint64_t r5 = mulTop(v, t.multiplier[4 * m + 2]);
  // t2: r6 is t2 itself unless the sum is 0; then r6 is 1, and the masks bring 1 - R.
  uint64_t m6, t1;
  addSelect2(sum, r5, t.last[m].zeroFlip, t.last[m].zeroLess1, m6, t1);
  // t1 plus, for a zero sum, (1 - R) - 1, so that t3 = t1 + t2 is one addition to r6;
  // formed before the product, which then takes the sum's register without a copy.
  t1 = sub16(addLow(t1, sum), u);
  const uint64_t r6 = mulTop(sum, t.multiplier[4 * m + 3]);
  const uint64_t t3 = addLow(t1, r6);
  x1 = y1 ^ m6;
  m1 = xorChoose(x1, r6, offsetOf(t, nextProduct(4 * m + 4)), t.maskZero[2 * m + 2]);
  x3 = xorLate(y3 ^ m6, r6);
  x2 = y2 ^ t3;
  x4 = y4;
  m4 = xorChoose(x4, t3, offsetOf(t, nextProduct(4 * m + 5)), t.maskZero[2 * m + 3]);
}

// The chaining value as four words, little-endian as the transform reads blocks. The
// first and fourth are kept as the top bits of their last products and the masks of
// their zero cases, so that the xor with the next block joins the mask, off the chain;
// the masks bring the offsets of the first round's products.
struct Chain {
  uint64_t top1, mask1, c2, c3, top4, mask4;
};

// One block. The first block of a call also prepares the table (`prepareFirst`), each part
// just before the first round that reads it: the block's chain then starts after two of the
// five groups of products, and the rest runs beside it. All of the preparation before the
// chain took about 100 cycles of a 64-byte call's 1160 on Zen 5.
template <bool prepareFirst>
__attribute__((always_inline)) inline void encryptBlock(const uint8_t* in, uint8_t* out, Chain& s,
                                                        const UnalignedWord* schedule,
                                                        FastTable& table) {
  const FastTable& t = table;
  if constexpr (prepareFirst) {
    prepareEight<0>(schedule, table);
    prepareEight<8>(schedule, table);
    prepareRound<0>(schedule, table);
    prepareRound<1>(schedule, table);
    prepareRound<2>(schedule, table);
    s.mask1 = offsetOf(t, 0);
    s.mask4 = offsetOf(t, 1);
  }
  const uint64_t in0 = loadLe32(in), in1 = loadLe32(in + 4);
  uint64_t a = (in0 & 0xffffu) ^ s.mask1;
  uint64_t b = (in0 >> 16) ^ s.c2;
  uint64_t c = (in1 & 0xffffu) ^ s.c3;
  uint64_t d = (in1 >> 16) ^ s.mask4;
  uint64_t m1 = xorChoose(a, s.top1, offsetOf(t, nextProduct(0)), t.maskZero[0]);
  uint64_t m4 = xorChoose(d, s.top4, offsetOf(t, nextProduct(1)), t.maskZero[1]);
  fastRound<0>(a, b, c, d, m1, m4, t);
  fastRound<1>(a, c, b, d, m1, m4, t);
  if constexpr (prepareFirst) {
    prepareEight<16>(schedule, table);
    prepareRound<3>(schedule, table);
    prepareRound<4>(schedule, table);
  }
  fastRound<2>(a, b, c, d, m1, m4, t);
  fastRound<3>(a, c, b, d, m1, m4, t);
  if constexpr (prepareFirst) {
    prepareEight<24>(schedule, table);
    prepareRound<5>(schedule, table);
    prepareRound<6>(schedule, table);
  }
  fastRound<4>(a, b, c, d, m1, m4, t);
  fastRound<5>(a, c, b, d, m1, m4, t);
  if constexpr (prepareFirst) {
    prepareEight<32>(schedule, table);
    prepareRound<7>(schedule, table);
    prepareOutput(schedule, table);
  }
  fastRound<6>(a, b, c, d, m1, m4, t);
  fastRound<7>(a, c, b, d, m1, m4, t);
  // Round 8 left its second word in c and its third in b.
  s.mask1 = m1;
  s.top1 = mulTop(a, t.multiplier[32]);
  s.c2 = addKeyLow(c, t.add[16]);
  s.c3 = addKeyLow(b, t.add[17]);
  s.mask4 = m4;
  s.top4 = mulTop(d, t.multiplier[33]);
  const uint32_t c1 = static_cast<uint32_t>(s.top1 ^ s.mask1);
  const uint32_t c4 = static_cast<uint32_t>(s.top4 ^ s.mask4);
  storeLe32(out, c1 | static_cast<uint32_t>(s.c2) << 16);
  storeLe32(out + 4, static_cast<uint32_t>(s.c3) | c4 << 16);
}

}  // namespace

void encryptBlocksCbcInContext(const uint8_t* in, uint8_t* out, size_t blocks,
                               const UnalignedWord* schedule, UnalignedU32* contextChain) {
  if (blocks == 0) return;
  alignas(16) FastTable table;
  UnalignedU32* const bytes4To7 = contextChain;
  UnalignedU32* const bytes0To3 = contextChain + 1;
  const UnalignedWord* const half0 = reinterpret_cast<const UnalignedWord*>(bytes0To3);
  const UnalignedWord* const half1 = reinterpret_cast<const UnalignedWord*>(bytes4To7);
  Chain s = {half0[0], 0, half0[1], half1[0], half1[1], 0};
  encryptBlock<true>(in, out, s, schedule, table);
  // The table lives in memory from here on: the loop reads it through memory operands,
  // and no copy of it is kept in registers or spill slots that the wipe would miss.
  __asm__ volatile("" : : "r"(&table) : "memory");
  for (--blocks; blocks != 0; --blocks) {
    in += kBlockBytes;
    out += kBlockBytes;
    encryptBlock<false>(in, out, s, schedule, table);
  }
  *bytes0To3 = static_cast<uint32_t>(s.top1 ^ s.mask1) | static_cast<uint32_t>(s.c2) << 16;
  *bytes4To7 = static_cast<uint32_t>(s.c3) | static_cast<uint32_t>(s.top4 ^ s.mask4) << 16;
  wipe(table);
}

}  // namespace idea
