// cbc_encrypt.cpp - CBC encryption tuned for the latency of one block.
//
// Each block needs the ciphertext of the one before, so nothing runs across blocks and
// the speed is the length of one block's dependency chain: per round three products and
// three cheap operations. The chain stays in registers from block to block (no store and
// reload of the previous ciphertext), and every product is shortened on its data side.
// Whatever depends only on a subkey is computed off the chain, straight from the schedule
// in the context: no copy of a subkey is made, so none is left to wipe.
#include "cipher.h"

namespace idea {
namespace {

// modMul(a, key) for a data word `a` (upper bits zero). With p = a * key (both below
// 65536, so p fits 32 bits), the result is lo - hi plus the borrow of that subtraction,
// except when an operand is 0: then p = 0 and the result is 1 - key - a. That case is
// folded into the addition of the borrow: the addend is 1 - key - a when p = 0 and 0
// otherwise, chosen beside the split of p while the subtraction runs. So only product,
// split, subtract and add-with-carry stand on the chain, and no test of `a` before the
// product. The result has its upper bits zero, ready for the next product.
__attribute__((always_inline)) inline uint32_t mulWord(uint32_t a, Word key) {
#if defined(__x86_64__) || defined(__i386__)
  // The product overwrites a copy of the subkey, so that no register copy of the late
  // operand `a` lands on the chain.
  uint32_t p = key;
  const uint32_t zeroResult = 1u - key - a;  // low 16 bits used
  uint32_t r, addend;
  __asm__(
      "xorl %[x], %[x]\n\t"
      "imull %[a], %[p]\n\t"
      "testl %[p], %[p]\n\t"
      "cmovzl %[z], %[x]\n\t"  // 1 - key - a when an operand is 0, else 0
      "movzwl %w[p], %[r]\n\t"
      "shrl $16, %[p]\n\t"
      "subw %w[p], %w[r]\n\t"  // lo - hi, CF when lo < hi
      "adcw %w[x], %w[r]"
      : [r] "=&r"(r), [p] "+&r"(p), [x] "=&r"(addend)
      : [a] "r"(a), [z] "r"(zeroResult)
      : "cc");
  return r;
#else
  return modMul(static_cast<Word>(a), key);
#endif
}

// early ^ late, computed into the register of `early`: a copy, where one is needed, is
// made of the operand that is ready first, off the chain.
__attribute__((always_inline)) inline uint32_t xorLate(uint32_t early, uint32_t late) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__("xorl %[late], %[early]" : [early] "+r"(early) : [late] "r"(late) : "cc");
  return early;
#else
  return early ^ late;
#endif
}

// (early + late) mod 65536 for words with zero upper bits, as a 16-bit addition into the
// register of `early`: one operation on the chain instead of an addition and a mask.
__attribute__((always_inline)) inline uint32_t addLate(uint32_t early, uint32_t late) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__("addw %w[late], %w[early]" : [early] "+r"(early) : [late] "r"(late) : "cc");
  return early;
#else
  return (early + late) & 0xffffu;
#endif
}

inline uint32_t low16(uint32_t v) {
  return v & 0xffffu;
}

// One round under group `m`; the caller passes x2 and x3 in swapped roles to the next
// round. Inputs and outputs are words with zero upper bits.
template <int m>
__attribute__((always_inline)) inline void round(uint32_t& x1, uint32_t& x2, uint32_t& x3,
                                                 uint32_t& x4, const UnalignedWord* z) {
  const uint32_t y1 = mulWord(x1, z[6 * m]);
  const uint32_t y2 = x2 + z[6 * m + 1];  // bit 16 may be set until masked
  const uint32_t y3 = low16(x3 + z[6 * m + 2]);
  const uint32_t y4 = mulWord(x4, z[6 * m + 3]);
  const uint32_t t1 = mulWord(xorLate(y3, y1), z[6 * m + 4]);
  const uint32_t t2 = mulWord(addLate(low16(y2) ^ y4, t1), z[6 * m + 5]);
  const uint32_t t3 = t1 + t2;
  x1 = xorLate(y1, t2);
  x2 = low16(y2 ^ t3);
  x3 = y3 ^ t2;
  x4 = low16(y4 ^ t3);
}

}  // namespace

void encryptBlocksCbc(const uint8_t* in, uint8_t* out, size_t blocks, const UnalignedWord* schedule,
                      uint32_t* chain) {
  // The chaining value as four words, little-endian as the transform reads blocks.
  uint32_t c1 = low16(chain[0]), c2 = chain[0] >> 16;
  uint32_t c3 = low16(chain[1]), c4 = chain[1] >> 16;
  for (; blocks != 0; --blocks) {
    const uint32_t in0 = loadLe32(in), in1 = loadLe32(in + 4);
    uint32_t a = low16(in0) ^ c1, b = (in0 >> 16) ^ c2;
    uint32_t c = low16(in1) ^ c3, d = (in1 >> 16) ^ c4;
    round<0>(a, b, c, d, schedule);
    round<1>(a, c, b, d, schedule);
    round<2>(a, b, c, d, schedule);
    round<3>(a, c, b, d, schedule);
    round<4>(a, b, c, d, schedule);
    round<5>(a, c, b, d, schedule);
    round<6>(a, b, c, d, schedule);
    round<7>(a, c, b, d, schedule);
    // Round 8 left its second word in c and its third in b.
    c1 = mulWord(a, schedule[48]);
    c2 = low16(c + schedule[49]);
    c3 = low16(b + schedule[50]);
    c4 = mulWord(d, schedule[51]);
    storeLe32(out, c1 | c2 << 16);
    storeLe32(out + 4, c3 | c4 << 16);
    in += kBlockBytes;
    out += kBlockBytes;
  }
  chain[0] = c1 | c2 << 16;
  chain[1] = c3 | c4 << 16;
}

}  // namespace idea
