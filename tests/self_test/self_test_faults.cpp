// SPDX-License-Identifier: MIT
// self_test_faults.cpp - IDEA_SelfTest built against cipher cores with one fault each: it
// must answer 1 for every one of them, and 0 for the correct core behind the same seam.
//
// The faults are those a self-test can miss: a wrong word in only one half of the block
// (each half is compared on its own), a core that encrypts and decrypts consistently but
// with big-endian data words (only the known ciphertext tells), a decryption schedule that
// was never inverted, a transform that is wrong on every call.
#include <cstdio>
#include <cstring>

#include "conformance/report.h"
#include "exports.h"

namespace real_core {
void expandKeySchedule(const uint8_t* key, idea::UnalignedWord* schedule);
void invertKeySchedule(const idea::UnalignedWord* source, idea::UnalignedWord* destination);
void transformBlock(const uint8_t* source, uint8_t* destination,
                    const idea::UnalignedWord* schedule);
}  // namespace real_core

namespace {

enum class CoreFault {
  kNone,
  kDecryptedWord1,  // the second transform (the decryption) flips a bit of data word 1
  kDecryptedWord4,  // ... of data word 4, in the second half of the block
  kEveryWord3,      // every transform flips a bit of data word 3
  kBigEndianData,   // data words loaded and stored high byte first
  kNoInversion,     // the decryption schedule is the encryption schedule
};

struct Case {
  CoreFault fault;
  const char* name;
  int want;
};

constexpr Case kCases[] = {
    {CoreFault::kNone, "correct core", 0},
    {CoreFault::kDecryptedWord1, "decryption wrong in data word 1 (first half)", 1},
    {CoreFault::kDecryptedWord4, "decryption wrong in data word 4 (second half)", 1},
    {CoreFault::kEveryWord3, "every transform wrong in data word 3", 1},
    {CoreFault::kBigEndianData, "big-endian data words, consistent both ways", 1},
    {CoreFault::kNoInversion, "schedule not inverted for decryption", 1},
};

CoreFault gFault = CoreFault::kNone;
int gTransforms = 0;

void swapWordBytes(uint8_t* block) {
  for (int i = 0; i < 8; i += 2) {
    const uint8_t low = block[i];
    block[i] = block[i + 1];
    block[i + 1] = low;
  }
}

}  // namespace

// The core that self_test.cpp links against.
namespace idea {

void expandKeySchedule(const uint8_t* key, UnalignedWord* schedule) {
  real_core::expandKeySchedule(key, schedule);
}

void invertKeySchedule(const UnalignedWord* source, UnalignedWord* destination) {
  if (gFault == CoreFault::kNoInversion) {
    if (destination != source) std::memcpy(destination, source, 2 * kScheduleWords);
    return;
  }
  real_core::invertKeySchedule(source, destination);
}

void transformBlock(const uint8_t* source, uint8_t* destination, const UnalignedWord* schedule) {
  ++gTransforms;
  uint8_t block[8];
  std::memcpy(block, source, 8);
  if (gFault == CoreFault::kBigEndianData) swapWordBytes(block);
  real_core::transformBlock(block, block, schedule);
  if (gFault == CoreFault::kBigEndianData) swapWordBytes(block);
  if (gFault == CoreFault::kEveryWord3) block[4] ^= 0x10;
  if (gTransforms == 2 && gFault == CoreFault::kDecryptedWord1) block[1] ^= 0x01;
  if (gTransforms == 2 && gFault == CoreFault::kDecryptedWord4) block[7] ^= 0x80;
  std::memcpy(destination, block, 8);
}

}  // namespace idea

int main() {
  wxd::conformance::Report report(stdout);
  for (const Case& c : kCases) {
    gFault = c.fault;
    gTransforms = 0;
    const int32_t result = IDEA_SelfTest();
    report.check(result == c.want && gTransforms == 2,
                 "self-test with %s: returned %d after %d transforms, want %d after 2", c.name,
                 static_cast<int>(result), gTransforms, c.want);
  }
  return report.finish() == 0 ? 0 : 1;
}
