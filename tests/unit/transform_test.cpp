// SPDX-License-Identifier: MIT
// The block transform: known answers, byte order, round trips and overlapping blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <set>

#include "cipher.h"
#include "vectors.h"

using idea::Word;
using Schedule = std::array<Word, idea::kScheduleWords>;
using Block = std::array<uint8_t, 8>;

namespace {

// The key arrives as a bare pointer with no length, so the caller must supply a full 16-byte key.
// The schedule is returned by value, so each test owns its copy.
Schedule encryptionSchedule(const uint8_t* key) {
  Schedule s;
  idea::expandKeySchedule(key, s.data());
  return s;
}

// Inverts in place, with one array as both source and destination, so every decryption test here
// also relies on invertKeySchedule accepting that.
Schedule decryptionSchedule(const uint8_t* key) {
  Schedule s = encryptionSchedule(key);
  idea::invertKeySchedule(s.data(), s.data());
  return s;
}

// There is no direction argument: the schedule alone decides, an expanded one encrypting and an
// inverted one decrypting.
Block transform(const uint8_t* in, const Schedule& s) {
  Block out;
  idea::transformBlock(in, out.data(), s.data());
  return out;
}

// Swaps the two bytes of each 16-bit word, so 01 02 03 04 becomes 02 01 04 03. Applying it twice
// restores the block.
Block swapWordBytes(const uint8_t* b) {
  Block s;
  for (int i = 0; i < 8; i += 2) s[i] = b[i + 1], s[i + 1] = b[i];
  return s;
}

// Keys of all kinds: random ones, and ones whose schedules hold zero subkeys.
std::vector<std::array<uint8_t, 16>> keysOfAllKinds() {
  // The four arrays start zeroed, so keys[0] stays the all-zero key and the next lines set only
  // what differs in the other three.
  std::vector<std::array<uint8_t, 16>> keys(4);
  keys[1].fill(0xff);
  keys[2][0] = 0x80;
  keys[3][15] = 1;
  // A fixed seed gives the same 40 keys on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 40; ++i) {
    std::array<uint8_t, 16> k;
    for (uint8_t& b : k) b = static_cast<uint8_t>(rng());
    keys.push_back(k);
  }
  return keys;
}

}  // namespace

TEST(TransformBlock, KnownAnswersInBothDirections) {
  const auto cases = blockCases();
  // Without this minimum, an empty case list would let the loop pass having checked nothing.
  ASSERT_GE(cases.size(), 40u);
  for (const BlockCase& c : cases) {
    const Block ct = transform(c.plaintext.data(), encryptionSchedule(c.key.data()));
    EXPECT_EQ(Bytes(ct.begin(), ct.end()), c.ciphertext);
    const Block pt = transform(c.ciphertext.data(), decryptionSchedule(c.key.data()));
    EXPECT_EQ(Bytes(pt.begin(), pt.end()), c.plaintext);
  }
}

TEST(TransformBlock, ClassicVectorInTheDriversByteOrder) {
  // The key words 1 to 8 are written high byte first, but the data words 0 to 3 low byte first:
  // 0100 in the plaintext is the word 1.
  const Bytes key = fromHex("00010002000300040005000600070008");
  const Bytes pt = fromHex("0000010002000300");
  const Block ct = transform(pt.data(), encryptionSchedule(key.data()));
  EXPECT_EQ(Bytes(ct.begin(), ct.end()), fromHex("fb112bed9801e56d"));
}

// Data words placed high byte first must not meet the vectors.
TEST(TransformBlock, BigEndianDataWordsDoNotMatch) {
  for (const BlockCase& c : blockCases()) {
    // Both input and output are swapped, as a consistent big-endian reader would do, so a mismatch
    // comes from the cipher seeing other words and not from the output order alone.
    const Block swappedIn = swapWordBytes(c.plaintext.data());
    const Block ct = transform(swappedIn.data(), encryptionSchedule(c.key.data()));
    const Block readBack = swapWordBytes(ct.data());
    EXPECT_NE(Bytes(readBack.begin(), readBack.end()), c.ciphertext);
  }
}

TEST(TransformBlock, RoundTripForKeysOfAllKinds) {
  std::mt19937 rng(9);
  for (const auto& key : keysOfAllKinds()) {
    const Schedule e = encryptionSchedule(key.data()), d = decryptionSchedule(key.data());
    for (int i = 0; i < 50; ++i) {
      Block b;
      // Zero blocks come first because IDEA's multiplication treats a zero word as 65536, a case
      // random words rarely reach.
      for (uint8_t& x : b) x = static_cast<uint8_t>(i < 3 ? 0 : rng());
      EXPECT_EQ(transform(transform(b.data(), e).data(), d), b);
    }
  }
}

TEST(TransformBlock, ZeroScheduleIsItsOwnInverse) {
  // A zero multiplicative subkey stands for 65536, which is -1 modulo 65537 and its own inverse,
  // and a zero additive subkey is its own negative. Inversion would therefore leave this schedule
  // as it is.
  const Schedule zero{};
  std::mt19937 rng(1);
  for (int i = 0; i < 100; ++i) {
    Block b{};
    if (i)
      for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    EXPECT_EQ(transform(transform(b.data(), zero).data(), zero), b);
  }
}

TEST(TransformBlock, DistinctBlocksGiveDistinctResults) {
  const Schedule e = encryptionSchedule(fromHex("2169dda656e74f35dd1ba2325769e08b").data());
  std::set<Block> seen;
  for (uint32_t i = 0; i < 65536; ++i) {
    Block b{};
    // The counter is spread over two different words: i = 0x0102 sets b[0] to 02 and b[5] to 01.
    // All 65536 inputs differ, so a repeated output would mean the transform is not one-to-one.
    b[0] = static_cast<uint8_t>(i), b[5] = static_cast<uint8_t>(i >> 8);
    ASSERT_TRUE(seen.insert(transform(b.data(), e)).second) << i;
  }
}

// In place, overlapping either way and at odd addresses: the same 8 bytes, the source
// unchanged when separate, the schedule never written.
TEST(TransformBlock, OverlapAndAlignmentDoNotChangeTheResult) {
  const Bytes key = fromHex("000102030405060708090a0b0c0d0e0f");
  const Schedule e = encryptionSchedule(key.data());
  const Schedule before = e;
  const Block block = {1, 2, 3, 4, 5, 6, 7, 8};
  const Block expected = transform(block.data(), e);
  for (int offset : {-7, -4, -2, 0, 2, 4, 7}) {
    for (int misalign = 0; misalign < 4; ++misalign) {
      // With offsets from -7 to 7 and src at index 8 to 11, dst starts between 1 and 18 and ends
      // by 26, inside the buffer.
      uint8_t buffer[32] = {};
      uint8_t* src = buffer + 8 + misalign;
      std::memcpy(src, block.data(), 8);
      uint8_t* dst = src + offset;
      idea::transformBlock(src, dst, e.data());
      EXPECT_EQ(0, std::memcmp(dst, expected.data(), 8)) << offset << " " << misalign;
    }
  }
  uint8_t separate[9];
  const Block source = block;
  idea::transformBlock(source.data(), separate + 1, e.data());
  EXPECT_EQ(source, block);
  // Compared last, so a write to the schedule by any call above would show.
  EXPECT_EQ(e, before);
}
