// SPDX-License-Identifier: MIT
// reference_schedule.h - the key schedule computed a second way, to compare with the one the
// module leaves in a context.
#ifndef WXD_CONFORMANCE_REFERENCE_SCHEDULE_H
#define WXD_CONFORMANCE_REFERENCE_SCHEDULE_H

#include <array>
#include <cstdint>
#include <cstring>

#include "conformance/bytes.h"

namespace wxd::conformance {

// The key schedule computed a second way: the expansion as rotations of the whole key taken
// as a 128-bit number, the inverse of a multiplication subkey by Fermat's little theorem
// (x^65535 modulo 65537), the order of the decryption schedule as the published rules
// state it. Nothing here is shared with the module.

using Schedule = std::array<uint16_t, 52>;

inline Schedule referenceExpand(const uint8_t* key) {
  uint64_t hi = 0, lo = 0;  // key byte 0 is the most significant
  for (int i = 0; i < 8; ++i) hi = hi << 8 | key[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | key[i];
  Schedule z{};
  for (int n = 0; n < 52; n += 8) {
    for (int w = 0; w < 8 && n + w < 52; ++w) {
      const uint64_t half = w < 4 ? hi : lo;
      z[static_cast<size_t>(n + w)] = static_cast<uint16_t>(half >> (48 - 16 * (w % 4)));
    }
    const uint64_t newHi = hi << 25 | lo >> 39;  // rotate the 128 bits left by 25
    lo = lo << 25 | hi >> 39;
    hi = newHi;
  }
  return z;
}

// The word 0 stands for 65536, which is -1 and its own inverse.
inline uint16_t referenceInverse(uint16_t x) {
  if (x == 0) return 0;
  uint64_t result = 1, base = x;
  for (uint32_t e = 65535; e != 0; e >>= 1) {
    if (e & 1) result = result * base % 65537;
    base = base * base % 65537;
  }
  return static_cast<uint16_t>(result);
}

inline uint16_t negate(uint16_t x) {
  return static_cast<uint16_t>(0x10000u - x);
}

inline Schedule referenceInvert(const Schedule& e) {
  Schedule d{};
  for (size_t m = 0; m <= 8; ++m) {
    const size_t src = 48 - 6 * m;  // group 8 - m of the encryption schedule
    d[6 * m] = referenceInverse(e[src]);
    d[6 * m + 3] = referenceInverse(e[src + 3]);
    const bool ownOrder = m == 0 || m == 8;  // the first and the last group keep their order
    d[6 * m + 1] = negate(e[ownOrder ? src + 1 : src + 2]);
    d[6 * m + 2] = negate(e[ownOrder ? src + 2 : src + 1]);
    if (m < 8) {
      d[6 * m + 4] = e[46 - 6 * m];
      d[6 * m + 5] = e[47 - 6 * m];
    }
  }
  return d;
}

// The schedule as the context holds it: 52 words in the machine's order.
inline Bytes scheduleBytes(const Schedule& z) {
  Bytes b(kScheduleBytes);
  std::memcpy(b.data(), z.data(), kScheduleBytes);
  return b;
}

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_REFERENCE_SCHEDULE_H
