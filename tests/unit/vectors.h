// SPDX-License-Identifier: MIT
// vectors.h - the known-answer cases of tests/data/idea-vectors.txt, parsed.
#ifndef IDEA_TEST_VECTORS_H
#define IDEA_TEST_VECTORS_H

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

struct BlockCase {
  Bytes key, plaintext, ciphertext;
};
struct CbcCase {
  Bytes key, iv, plaintext, ciphertext;
};

Bytes fromHex(const std::string& hex);
std::vector<BlockCase> blockCases();
std::vector<CbcCase> cbcCases();

#endif
