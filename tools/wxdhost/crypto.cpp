// SPDX-License-Identifier: MIT
// crypto.cpp - HMAC-SHA-256, HKDF and Argon2id over libgcrypt's public interface.
#include "crypto.h"

#include <string>

#include <gcrypt.h>

#include "failure.h"
#include "secure.h"

namespace wxdhost {

namespace {

constexpr const char* kMinimumVersion = "1.10.0";  // the first with Argon2

[[noreturn]] void fail(const char* what, gcry_error_t error) {
  throw Failure(std::string(what) + ": " + gcry_strerror(error));
}

}  // namespace

void initCrypto() {
  static bool done = false;
  if (done) return;
  if (gcry_check_version(kMinimumVersion) == nullptr)
    throw Failure(std::string("libgcrypt ") + kMinimumVersion + " or later is needed, found " +
                  gcry_check_version(nullptr));
  // The MAC keys and the HKDF PRK live inside libgcrypt's HMAC state: in its secure memory,
  // which it locks out of swap where the process may lock memory and which grows as the threads
  // need it. Where locking is not allowed it is ordinary memory, without the warning libgcrypt
  // would print; the tool wipes its own copies either way.
  gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
  gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, 32768);
  gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  done = true;
}

HmacSha256::HmacSha256(const std::uint8_t* key, std::size_t keySize) {
  initCrypto();
  gcry_mac_hd_t handle = nullptr;
  gcry_error_t error = gcry_mac_open(&handle, GCRY_MAC_HMAC_SHA256, GCRY_MAC_FLAG_SECURE, nullptr);
  if (error != 0) fail("HMAC-SHA-256", error);
  error = gcry_mac_setkey(handle, key, keySize);
  if (error != 0) {
    gcry_mac_close(handle);
    fail("HMAC-SHA-256 key", error);
  }
  handle_ = handle;
}

HmacSha256::~HmacSha256() {
  gcry_mac_close(static_cast<gcry_mac_hd_t>(handle_));
}

void HmacSha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  gcry_error_t error = gcry_mac_write(static_cast<gcry_mac_hd_t>(handle_), data, size);
  if (error != 0) fail("HMAC-SHA-256", error);
}

void HmacSha256::finish(std::uint8_t (&tag)[kSha256Size]) {
  std::size_t size = sizeof tag;
  auto handle = static_cast<gcry_mac_hd_t>(handle_);
  gcry_error_t error = gcry_mac_read(handle, tag, &size);
  if (error != 0 || size != sizeof tag) fail("HMAC-SHA-256", error);
  error = gcry_mac_reset(handle);
  if (error != 0) fail("HMAC-SHA-256", error);
}

void hkdfSha256(const std::uint8_t* ikm, std::size_t ikmSize, const std::uint8_t* salt,
                std::size_t saltSize, const std::uint8_t* info, std::size_t infoSize,
                std::uint8_t* out, std::size_t outSize) {
  if (outSize > 255 * kSha256Size) throw Failure("HKDF: output too long");
  // Extract: PRK = HMAC(salt, IKM); an absent salt is a string of HashLen zeros.
  SecretBytes<kSha256Size> prk;
  {
    const std::uint8_t zeros[kSha256Size] = {};
    HmacSha256 extract(saltSize != 0 ? salt : zeros, saltSize != 0 ? saltSize : sizeof zeros);
    extract.update(ikm, ikmSize);
    std::uint8_t tag[kSha256Size];
    extract.finish(tag);
    for (std::size_t i = 0; i < kSha256Size; ++i) prk[i] = tag[i];
    secureWipe(tag, sizeof tag);
  }
  HmacSha256 expand(prk.data(), prk.size());
  hkdfExpandSha256(expand, info, infoSize, out, outSize);
}

void hkdfExpandSha256(HmacSha256& prk, const std::uint8_t* info, std::size_t infoSize,
                      std::uint8_t* out, std::size_t outSize) {
  if (outSize > 255 * kSha256Size) throw Failure("HKDF: output too long");
  // T(i) = HMAC(PRK, T(i-1) | info | i).
  std::uint8_t block[kSha256Size];
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < outSize; ++counter) {
    if (counter > 1) prk.update(block, sizeof block);
    prk.update(info, infoSize);
    prk.update(&counter, 1);
    prk.finish(block);
    for (std::size_t i = 0; i < kSha256Size && done < outSize; ++i) out[done++] = block[i];
  }
  secureWipe(block, sizeof block);
}

void argon2id(const Argon2Params& params, const std::uint8_t* password, std::size_t passwordSize,
              const std::uint8_t* salt, std::size_t saltSize, const std::uint8_t* secret,
              std::size_t secretSize, const std::uint8_t* associated, std::size_t associatedSize,
              std::uint8_t* out, std::size_t outSize) {
  initCrypto();
  const unsigned long values[4] = {static_cast<unsigned long>(outSize), params.passes,
                                   params.memoryKiB, params.lanes};
  gcry_kdf_hd_t handle = nullptr;
  gcry_error_t error =
      gcry_kdf_open(&handle, GCRY_KDF_ARGON2, GCRY_KDF_ARGON2ID, values, 4, password, passwordSize,
                    salt, saltSize, secretSize != 0 ? secret : nullptr, secretSize,
                    associatedSize != 0 ? associated : nullptr, associatedSize);
  if (error != 0) fail("Argon2id", error);
  error = gcry_kdf_compute(handle, nullptr);
  if (error == 0) error = gcry_kdf_final(handle, outSize, out);
  gcry_kdf_close(handle);
  if (error != 0) fail("Argon2id", error);
}

bool equalInConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t size) {
  unsigned difference = 0;
  for (std::size_t i = 0; i < size; ++i) difference |= static_cast<unsigned>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace wxdhost
