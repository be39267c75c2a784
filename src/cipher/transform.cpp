// SPDX-License-Identifier: MIT
// transform.cpp - the portable transform of one block: eight rounds and the output
// transform, straight-line, with every subkey read from its fixed position.
// This is the reference that every multi-block variant must match byte for byte.
#include "cipher.h"

namespace idea {
namespace {

// One round under group `m`. The exchange of the middle words after the round is a
// renaming: the caller passes the next round x2 and x3 in swapped roles.
template <int m>
__attribute__((always_inline)) inline void round(Word& x1, Word& x2, Word& x3, Word& x4,
                                                 const UnalignedWord* z) {
  const Word y1 = modMul(x1, z[6 * m]);
  const Word y2 = static_cast<Word>(x2 + z[6 * m + 1]);
  const Word y3 = static_cast<Word>(x3 + z[6 * m + 2]);
  const Word y4 = modMul(x4, z[6 * m + 3]);
  const Word t1 = modMul(static_cast<Word>(y1 ^ y3), z[6 * m + 4]);
  const Word t2 = modMul(static_cast<Word>((y2 ^ y4) + t1), z[6 * m + 5]);
  const Word t3 = static_cast<Word>(t1 + t2);
  x1 = static_cast<Word>(y1 ^ t2);
  x2 = static_cast<Word>(y2 ^ t3);
  x3 = static_cast<Word>(y3 ^ t2);
  x4 = static_cast<Word>(y4 ^ t3);
}

inline Word loadLe16(const uint8_t* p) {
  return static_cast<Word>(p[0] | p[1] << 8);
}
inline void storeLe16(uint8_t* p, Word v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

void transformBlock(const uint8_t* source, uint8_t* destination, const UnalignedWord* z) {
  Word a = loadLe16(source);
  Word b = loadLe16(source + 2);
  Word c = loadLe16(source + 4);
  Word d = loadLe16(source + 6);

  // After rounds 1 to 7 the middle words change places: b and c alternate roles.
  round<0>(a, b, c, d, z);
  round<1>(a, c, b, d, z);
  round<2>(a, b, c, d, z);
  round<3>(a, c, b, d, z);
  round<4>(a, b, c, d, z);
  round<5>(a, c, b, d, z);
  round<6>(a, b, c, d, z);
  round<7>(a, c, b, d, z);
  // Round 8 computed its second word into c and its third into b (roles swapped).
  const Word r1 = modMul(a, z[48]);
  const Word r2 = static_cast<Word>(c + z[49]);
  const Word r3 = static_cast<Word>(b + z[50]);
  const Word r4 = modMul(d, z[51]);

  storeLe16(destination, r1);
  storeLe16(destination + 2, r2);
  storeLe16(destination + 4, r3);
  storeLe16(destination + 6, r4);
}

}  // namespace idea
