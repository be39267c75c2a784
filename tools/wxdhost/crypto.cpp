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
  // Argon2id's memory above all: the file may ask for up to 1 GiB.
  if (gcry_err_code(error) == GPG_ERR_ENOMEM)
    throw Failure(std::string(what) + ": " + kOutOfMemory);
  throw Failure(std::string(what) + ": " + gcry_strerror(error));
}

}  // namespace

void initCrypto() {
  static bool done = false;
  if (done) return;
  if (gcry_check_version(kMinimumVersion) == nullptr)
    throw Failure(std::string("libgcrypt ") + kMinimumVersion + " or later is needed, found " +
                  gcry_check_version(nullptr));
  // The hash states keyed by the MAC keys and the HKDF PRK live in libgcrypt's secure memory,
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
  // A key longer than a block is hashed first.
  SecretBytes<kBlockSize> block;
  if (keySize > kBlockSize) {
    gcry_md_hash_buffer(GCRY_MD_SHA256, block.data(), key, keySize);
  } else {
    for (std::size_t i = 0; i < keySize; ++i) block[i] = key[i];
  }
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    innerPad_[i] = block[i] ^ 0x36;
    outerPad_[i] = block[i] ^ 0x5c;
  }
  gcry_md_hd_t inner = nullptr, outer = nullptr;
  gcry_error_t error = gcry_md_open(&inner, GCRY_MD_SHA256, GCRY_MD_FLAG_SECURE);
  if (error == 0) error = gcry_md_open(&outer, GCRY_MD_SHA256, GCRY_MD_FLAG_SECURE);
  if (error != 0) {
    gcry_md_close(inner);
    fail("HMAC-SHA-256", error);
  }
  inner_ = inner;
  outer_ = outer;
  gcry_md_write(inner, innerPad_.data(), kBlockSize);
}

HmacSha256::~HmacSha256() {
  gcry_md_close(static_cast<gcry_md_hd_t>(inner_));
  gcry_md_close(static_cast<gcry_md_hd_t>(outer_));
}

void HmacSha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  gcry_md_write(static_cast<gcry_md_hd_t>(inner_), data, size);
}

void HmacSha256::finish(std::uint8_t (&tag)[kSha256Size]) {
  auto inner = static_cast<gcry_md_hd_t>(inner_);
  auto outer = static_cast<gcry_md_hd_t>(outer_);
  const unsigned char* digest = gcry_md_read(inner, GCRY_MD_SHA256);
  if (digest == nullptr) throw Failure("HMAC-SHA-256: no digest");
  gcry_md_write(outer, outerPad_.data(), kBlockSize);
  gcry_md_write(outer, digest, kSha256Size);
  digest = gcry_md_read(outer, GCRY_MD_SHA256);
  if (digest == nullptr) throw Failure("HMAC-SHA-256: no digest");
  for (std::size_t i = 0; i < kSha256Size; ++i) tag[i] = digest[i];
  gcry_md_reset(outer);
  gcry_md_reset(inner);
  gcry_md_write(inner, innerPad_.data(), kBlockSize);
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
