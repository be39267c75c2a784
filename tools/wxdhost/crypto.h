// SPDX-License-Identifier: MIT
// crypto.h - what the file format needs besides the driver's cipher: HMAC-SHA-256, HKDF-SHA-256
// and Argon2id, from libgcrypt. The cipher itself is always the driver module's.
#ifndef WXDHOST_CRYPTO_H
#define WXDHOST_CRYPTO_H

#include <cstddef>
#include <cstdint>

#include "secure.h"

namespace wxdhost {

constexpr std::size_t kSha256Size = 32;

// Initialises libgcrypt once; every other function here calls it. Throws Failure when the
// library is older than the one the tool was built against.
void initCrypto();

// HMAC-SHA-256 over data given in pieces (RFC 2104), made of two SHA-256 contexts in libgcrypt's
// secure memory and the key's two padded blocks in pages of its own, wiped when it goes. Two
// plain hashes rather than libgcrypt's HMAC, whose every tag takes a context from the secure
// memory, under a lock that all threads share.
class HmacSha256 {
 public:
  static constexpr std::size_t kBlockSize = 64;

  HmacSha256(const std::uint8_t* key, std::size_t keySize);
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  ~HmacSha256();

  void update(const void* data, std::size_t size);
  // Writes the tag of everything given since construction or the last finish, and starts over
  // under the same key.
  void finish(std::uint8_t (&tag)[kSha256Size]);

 private:
  void* inner_ = nullptr;
  void* outer_ = nullptr;
  SecretBytes<kBlockSize> innerPad_;  // the key XOR 0x36s
  SecretBytes<kBlockSize> outerPad_;  // the key XOR 0x5cs
};

// HKDF-SHA-256 (RFC 5869), extract then expand; `outSize` is at most 255 * 32.
void hkdfSha256(const std::uint8_t* ikm, std::size_t ikmSize, const std::uint8_t* salt,
                std::size_t saltSize, const std::uint8_t* info, std::size_t infoSize,
                std::uint8_t* out, std::size_t outSize);

// HKDF-Expand (RFC 5869) under the pseudorandom key that `prk` was made with; `outSize` is at
// most 255 * 32.
void hkdfExpandSha256(HmacSha256& prk, const std::uint8_t* info, std::size_t infoSize,
                      std::uint8_t* out, std::size_t outSize);

struct Argon2Params {
  std::uint32_t passes = 0;
  std::uint32_t memoryKiB = 0;
  std::uint32_t lanes = 0;
};

// Argon2id (RFC 9106, version 0x13). `secret` and `associated` may be empty.
void argon2id(const Argon2Params& params, const std::uint8_t* password, std::size_t passwordSize,
              const std::uint8_t* salt, std::size_t saltSize, const std::uint8_t* secret,
              std::size_t secretSize, const std::uint8_t* associated, std::size_t associatedSize,
              std::uint8_t* out, std::size_t outSize);

// Compares without a branch on the data, so the time says nothing about where a tag differs.
bool equalInConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);

}  // namespace wxdhost

#endif  // WXDHOST_CRYPTO_H
