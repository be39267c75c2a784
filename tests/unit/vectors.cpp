// SPDX-License-Identifier: MIT
#include "vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

// Takes two digits per byte and ignores an odd last one: "0a1" gives the single byte 0a, and an
// empty string gives no bytes. A pair that does not begin as a number makes stoul throw.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

namespace {

std::vector<std::vector<std::string>> rows(const std::string& kind) {
  std::ifstream file(IDEA_VECTORS_FILE);
  if (!file) throw std::runtime_error("cannot open " IDEA_VECTORS_FILE);
  std::vector<std::vector<std::string>> result;
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string first;
    // Blank lines fail the read and are skipped, as are rows of other kinds. The kind word is not
    // stored, so r[0] is the first value after it.
    if (!(fields >> first) || first != kind) continue;
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    result.push_back(row);
  }
  return result;
}

}  // namespace

std::vector<BlockCase> blockCases() {
  std::vector<BlockCase> cases;
  for (const auto& r : rows("block"))
    cases.push_back({fromHex(r[0]), fromHex(r[1]), fromHex(r[2])});
  return cases;
}

std::vector<CbcCase> cbcCases() {
  std::vector<CbcCase> cases;
  for (const auto& r : rows("cbc")) {
    // Filled by position, so the columns must keep CbcCase's order: key, IV, plaintext,
    // ciphertext.
    cases.push_back({fromHex(r[0]), fromHex(r[1]), fromHex(r[2]), fromHex(r[3])});
  }
  return cases;
}
