// SPDX-License-Identifier: MIT
// hex.h - bytes from hexadecimal text, for the tests' vectors.
#ifndef WXDHOST_TESTS_HEX_H
#define WXDHOST_TESTS_HEX_H

#include <cstdint>
#include <string>
#include <vector>

inline std::vector<std::uint8_t> fromHex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

#endif  // WXDHOST_TESTS_HEX_H
