// cipher.h - the IDEA cipher core: arithmetic modulo 65537, the key schedule and the
// transform of one block. Internal to the module; only src/driver/ (and the white-box
// tests) include it.
//
// The core runs inside a module that imports nothing: no exceptions, no runtime calls,
// no writable globals. Everything here works on memory its caller hands in.
#ifndef IDEA_CIPHER_H
#define IDEA_CIPHER_H

#include <stddef.h>
#include <stdint.h>

namespace idea {

using Word = uint16_t;

// Subkeys and chaining words live in host memory at any byte address; these types
// let the compiler emit plain unaligned loads and stores without undefined behaviour.
typedef Word UnalignedWord __attribute__((aligned(1), may_alias));
typedef uint32_t UnalignedU32 __attribute__((aligned(1), may_alias));

constexpr int kScheduleWords = 52;
constexpr int kBlockBytes = 8;
constexpr int kKeyBytes = 16;

// Multiplication modulo 65537, the word 0 standing for 65536 (so 0 times 0 gives 1).
// Branch-free: the 0 -> 65536 mapping is arithmetic and the correction is the sign
// bit of lo - hi, never a jump. The product needs 33 bits (65536 * 65536 = 2^32).
__attribute__((always_inline)) inline Word modMul(Word a, Word b) {
  const uint64_t wideA = static_cast<uint16_t>(a - 1u) + 1u;  // 1 .. 65536
  const uint64_t wideB = static_cast<uint16_t>(b - 1u) + 1u;
  const uint64_t p = wideA * wideB;  // 1 .. 2^32
  const uint32_t lo = static_cast<uint32_t>(p) & 0xffffu;
  const uint32_t hi = static_cast<uint32_t>(p >> 16);  // up to 65536, kept whole
  const uint32_t diff = lo - hi;                       // wraps when lo < hi
  return static_cast<Word>(diff + (diff >> 31));       // + 1 exactly when lo < hi
}

// The inverse under modMul; 0 and 1 map to themselves.
Word modInverse(Word x);

// 16 key bytes, read as eight big-endian words, into the 52 encryption subkeys.
void expandKeySchedule(const uint8_t* key, UnalignedWord* schedule);

// An encryption schedule into its decryption schedule; `destination` may be `source`.
// The 52-word temporary is wiped before return.
void invertKeySchedule(const UnalignedWord* source, UnalignedWord* destination);

// One block through the eight rounds and the output transform. Data words are
// little-endian. All of the source is read before the destination is written, so the
// two may be the same block or overlap.
void transformBlock(const uint8_t* source, uint8_t* destination, const UnalignedWord* schedule);

// Clears memory with stores the optimiser may not remove, whatever reads follow.
// 32-bit stores while at least four bytes remain, then bytes.
inline void secureWipe(void* memory, size_t bytes) {
  volatile UnalignedU32* words = static_cast<volatile UnalignedU32*>(memory);
  size_t i = 0;
  for (; i + 4 <= bytes; i += 4) *words++ = 0;
  volatile uint8_t* tail = reinterpret_cast<volatile uint8_t*>(words);
  for (; i < bytes; ++i) *tail++ = 0;
}

// Little-endian loads and stores of host memory, independent of the machine's order.
inline uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace idea

#endif  // IDEA_CIPHER_H
