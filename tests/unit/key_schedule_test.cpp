// SPDX-License-Identifier: MIT
// Expansion and inversion of the key schedule.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "cipher.h"

using idea::Word;
using Schedule = std::array<Word, idea::kScheduleWords>;

namespace {

Schedule expand(const std::array<uint8_t, 16>& key) {
  Schedule s{};
  idea::expandKeySchedule(key.data(), s.data());
  return s;
}

Schedule invert(const Schedule& e) {
  Schedule d{};
  idea::invertKeySchedule(e.data(), d.data());
  return d;
}

Schedule randomSchedule(std::mt19937& rng) {
  Schedule s;
  for (Word& w : s) w = static_cast<Word>(rng());
  return s;
}

}  // namespace

TEST(ExpandKeySchedule, SixteenZeroBytesGiveZeroSubkeysAndTheirOwnInverse) {
  const Schedule zero = expand({});
  EXPECT_EQ(zero, Schedule{});
  EXPECT_EQ(invert(zero), Schedule{});
}

TEST(ExpandKeySchedule, KeyIsReadAsBigEndianWords) {
  std::array<uint8_t, 16> key{};
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x11 * i + 1);
  const Schedule s = expand(key);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(s[i], key[2 * i] << 8 | key[2 * i + 1]) << i;
  key = {};
  key[0] = 0x5a;
  EXPECT_EQ(expand(key)[0], 256 * 0x5a);
}

// A single key bit lands on exactly these (subkey, bit) positions.
TEST(ExpandKeySchedule, SingleBitTraces) {
  struct Trace {
    int byte, bit;
    std::vector<std::pair<int, int>> positions;
  };
  const Trace traces[] = {
      {0, 7, {{0, 15}, {14, 8}, {20, 1}, {27, 10}, {33, 3}, {40, 12}}},
      {15, 0, {{7, 0}, {14, 9}, {20, 2}, {27, 11}, {33, 4}, {40, 13}}},
      {7, 0, {{3, 0}, {10, 9}, {16, 2}, {31, 11}, {37, 4}, {44, 13}, {50, 6}}},
  };
  for (const Trace& t : traces) {
    std::array<uint8_t, 16> key{};
    key[t.byte] = static_cast<uint8_t>(1u << t.bit);
    Schedule expected{};
    for (auto [subkey, bit] : t.positions) expected[subkey] |= static_cast<Word>(1u << bit);
    EXPECT_EQ(expand(key), expected) << "key byte " << t.byte << " bit " << t.bit;
  }
}

// The expansion equals the other statement: group g is the key rotated left by 25g bits.
TEST(ExpandKeySchedule, GroupsAreRotationsOfTheKey) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 100; ++trial) {
    std::array<uint8_t, 16> key;
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    // Bit i of the 128-bit number, counted from its most significant end.
    const auto keyBit = [&](int i) { return key[(i % 128) / 8] >> (7 - i % 8) & 1; };
    const Schedule s = expand(key);
    for (int n = 0; n < idea::kScheduleWords; ++n) {
      const int rotation = 25 * (n / 8), first = 16 * (n % 8);
      Word expected = 0;
      for (int i = 0; i < 16; ++i)
        expected = static_cast<Word>(expected << 1 | keyBit(first + i + rotation));
      ASSERT_EQ(s[n], expected) << n;
    }
  }
}

TEST(InvertKeySchedule, PositionsOfADistinctSource) {
  Schedule e;
  for (int i = 0; i < idea::kScheduleWords; ++i) e[i] = static_cast<Word>(1000 + 7 * i);
  const Schedule d = invert(e);
  const auto neg = [](Word w) { return static_cast<Word>(0u - w); };
  // The first and last groups keep the additions in their own order; the rest swap.
  EXPECT_EQ(d[1], neg(e[49]));
  EXPECT_EQ(d[2], neg(e[50]));
  EXPECT_EQ(d[49], neg(e[1]));
  EXPECT_EQ(d[50], neg(e[2]));
  for (int m = 1; m < 8; ++m) {
    EXPECT_EQ(d[6 * m + 1], neg(e[50 - 6 * m])) << m;
    EXPECT_EQ(d[6 * m + 2], neg(e[49 - 6 * m])) << m;
  }
  for (int m = 0; m <= 8; ++m) {
    EXPECT_EQ(d[6 * m], idea::modInverse(e[48 - 6 * m])) << m;
    EXPECT_EQ(d[6 * m + 3], idea::modInverse(e[51 - 6 * m])) << m;
  }
  for (int m = 0; m < 8; ++m) {
    EXPECT_EQ(d[6 * m + 4], e[46 - 6 * m]) << m;
    EXPECT_EQ(d[6 * m + 5], e[47 - 6 * m]) << m;
  }
}

TEST(InvertKeySchedule, SpecialSubkeyValues) {
  Schedule e{};
  e[48] = 1;       // multiplication subkey 1 inverts to itself; 0 as well
  e[49] = 0x8000;  // negation leaves 0 and 0x8000 unchanged
  const Schedule d = invert(e);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[3], 0);
  EXPECT_EQ(d[1], 0x8000);
  EXPECT_EQ(d[2], 0);
}

TEST(InvertKeySchedule, TwiceGivesTheOriginalAndInPlaceEqualsSeparate) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    const Schedule e = randomSchedule(rng);
    const Schedule d = invert(e);
    EXPECT_EQ(invert(d), e);

    Schedule inPlace = e;
    idea::invertKeySchedule(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, d);

    // A separate destination: the source is unchanged and nothing past 52 words is written.
    std::array<Word, idea::kScheduleWords + 4> guarded;
    guarded.fill(0xa5a5);
    const Schedule source = e;
    idea::invertKeySchedule(source.data(), guarded.data());
    EXPECT_EQ(source, e);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(guarded[idea::kScheduleWords + i], 0xa5a5);
  }
}
