// SPDX-License-Identifier: MIT
// self_test.cpp - the known-answer round trip through the whole cipher core.
#include "exports.h"

namespace {

// The classic published vector: key words 0001 .. 0008, plaintext words 0000 0001 0002
// 0003, ciphertext words 11FB ED2B 0198 6DE5; key words high byte first, data words
// low byte first.
constexpr uint8_t kTestKey[16] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
constexpr uint8_t kTestBlock[8] = {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00};
constexpr uint8_t kTestCiphertext[8] = {0xfb, 0x11, 0x2b, 0xed, 0x98, 0x01, 0xe5, 0x6d};

inline bool halvesEqual(const uint8_t* a, const uint8_t* b) {
  return idea::loadLe32(a) == idea::loadLe32(b) && idea::loadLe32(a + 4) == idea::loadLe32(b + 4);
}

}  // namespace

IDEA_EXPORT int32_t IDEA_CALL IDEA_SelfTest(void) {
  idea::Word schedule[idea::kScheduleWords];
  uint8_t block[8];
  idea::expandKeySchedule(kTestKey, schedule);
  idea::transformBlock(kTestBlock, block, schedule);
  // A decryption that undoes a wrong encryption would pass the round trip alone.
  const bool encrypted = halvesEqual(block, kTestCiphertext);
  idea::invertKeySchedule(schedule, schedule);
  idea::transformBlock(block, block, schedule);
  const bool restored = halvesEqual(block, kTestBlock);
  return encrypted && restored ? 0 : 1;
}
