// SPDX-License-Identifier: MIT
// bytes.h - byte strings as the conformance checks handle them, the sizes of the record and the
// context they check, and where the context keeps its chaining value.
#ifndef WXD_CONFORMANCE_BYTES_H
#define WXD_CONFORMANCE_BYTES_H

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "idea_driver.h"

namespace wxd::conformance {

using Bytes = std::vector<uint8_t>;

constexpr size_t kContextSize = IDEA_WORK_CONTEXT_SIZE;
constexpr size_t kScheduleBytes = IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7;
constexpr size_t kInfoSize = IDEA_DRIVER_INFO_SIZE;
constexpr char kDriverName[] = IDEA_DRIVER_NAME;

// Empty when the range lies outside `b`, so that a check on missing bytes fails.
inline Bytes slice(const Bytes& b, size_t from, size_t length) {
  if (from + length > b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + length));
}

// The chaining value as the context holds it: bytes 4..7 of the block, then 0..3.
inline Bytes chainBytesOf(const uint8_t* block) {
  return {block[4], block[5], block[6], block[7], block[0], block[1], block[2], block[3]};
}
inline Bytes chainBytesOf(const Bytes& b, size_t blockStart) {
  return chainBytesOf(b.data() + blockStart);
}
inline Bytes chainIn(const uint8_t* context) {
  return Bytes(context + IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7, context + kContextSize);
}

inline Bytes fromHex(const char* hex) {
  Bytes b;
  auto nibble = [](char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
    b.push_back(static_cast<uint8_t>(nibble(hex[0]) << 4 | nibble(hex[1])));
  }
  return b;
}

inline Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_BYTES_H
