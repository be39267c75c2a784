// SPDX-License-Identifier: MIT
// crypto_test.cpp - the tool's HMAC, HKDF and Argon2id against the published vectors: RFC 4231
// (HMAC-SHA-256), RFC 5869 (HKDF-SHA-256) and RFC 9106 (Argon2id).
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "hex.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Gives count consecutive byte values starting at first, the form in which the HKDF inputs below
// are laid out. The cast would wrap past 0xff, but no call here gets that far: run(0xb0, 80) ends
// exactly at 0xff.
Bytes run(std::uint8_t first, std::size_t count) {
  Bytes out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

TEST(Hmac, Rfc4231Case2InPieces) {
  const std::string key = "Jefe";
  wxdhost::HmacSha256 mac(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  std::uint8_t tag[wxdhost::kSha256Size];
  // Twice, to show that finish() starts over under the same key.
  for (int round = 0; round < 2; ++round) {
    mac.update("what do ya ", 11);
    // The lengths are passed by hand, 11 and 17 for a 28-byte message, so the literals'
    // terminating zeros stay out of the MAC. A changed literal needs its count changed too.
    mac.update("want for nothing?", 17);
    mac.finish(tag);
    EXPECT_EQ(Bytes(tag, tag + sizeof tag),
              fromHex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  }
}

// A key longer than SHA-256's block is hashed first.
TEST(Hmac, Rfc4231Case6KeyLongerThanABlock) {
  const Bytes key(131, 0xaa);
  const std::string data = "Test Using Larger Than Block-Size Key - Hash Key First";
  wxdhost::HmacSha256 mac(key.data(), key.size());
  mac.update(data.data(), data.size());
  std::uint8_t tag[wxdhost::kSha256Size];
  mac.finish(tag);
  EXPECT_EQ(Bytes(tag, tag + sizeof tag),
            fromHex("60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"));
}

struct HkdfCase {
  const char* name;
  Bytes ikm, salt, info;
  // Expected output in hex. Its decoded length is also the length asked of HKDF: 42 bytes in the
  // first and third cases, 82 in the second, which takes three 32-byte HMAC outputs with the last
  // one cut to 18.
  const char* okm;
};

TEST(Hkdf, Rfc5869Sha256Cases) {
  const HkdfCase cases[] = {
      {"basic", Bytes(22, 0x0b), run(0x00, 13), run(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"longer inputs and outputs", run(0x00, 80), run(0x60, 80), run(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"no salt, no info", Bytes(22, 0x0b), Bytes(), Bytes(),
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const HkdfCase& c : cases) {
    const Bytes expected = fromHex(c.okm);
    Bytes okm(expected.size());
    // In the last case salt and info are empty vectors, whose data() may be null, so the call must
    // accept such a pointer with length 0.
    wxdhost::hkdfSha256(c.ikm.data(), c.ikm.size(), c.salt.data(), c.salt.size(), c.info.data(),
                        c.info.size(), okm.data(), okm.size());
    EXPECT_EQ(okm, expected) << c.name;
  }
}

TEST(Argon2id, Rfc9106Vector) {
  const Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), associated(12, 0x04);
  Bytes tag(32);
  // The parameters are passes, memory in KiB and lanes: 32 KiB over 4 lanes is 8 KiB a lane.
  // Argon2 hashes the tag length in as well, so another size would change every byte, not just cut
  // the tag.
  wxdhost::argon2id({3, 32, 4}, password.data(), password.size(), salt.data(), salt.size(),
                    secret.data(), secret.size(), associated.data(), associated.size(), tag.data(),
                    tag.size());
  EXPECT_EQ(tag, fromHex("0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"));
}

TEST(ConstantTimeEqual, EveryBytePositionCounts) {
  const Bytes a = run(1, 32);
  for (std::size_t i = 0; i < a.size(); ++i) {
    Bytes b = a;
    // One bit differs, in one byte at a time, so a comparison that skipped any position would
    // report equality for that i.
    b[i] ^= 0x80;
    EXPECT_FALSE(wxdhost::equalInConstantTime(a.data(), b.data(), a.size())) << i;
  }
  // Without this check, a function that returned false for everything would pass the loop.
  EXPECT_TRUE(wxdhost::equalInConstantTime(a.data(), a.data(), a.size()));
}

}  // namespace
