// SPDX-License-Identifier: MIT
// cipher_module.cpp - loading, checking and running a driver module through its exports.
#include "cipher_module.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "failure.h"
#include "os.h"

namespace wxdhost {

namespace {

// The callback has no context argument and must not throw through the module, so it learns where
// to write and reports back to the thread that called IDEA_CreateWorkContext through these,
// checked after the call.
thread_local std::uint8_t* ivFillBuffer = nullptr;
thread_local int ivFillCalls = 0;
thread_local std::uint32_t ivFillBadCount = 0;
thread_local bool ivFillBadAddress = false;

// The probe's IvFillProc. Writes exactly the tool's own 8-byte buffer: a module that asks for
// another count or hands another address gets nothing written and is refused afterwards. The
// tool's streams take derived IVs, so the probe's IV need not be random.
int32_t IDEA_CALL fillIvForProbe(std::uint8_t* iv, std::uint32_t count) {
  ++ivFillCalls;
  if (count != IDEA_IV_SIZE) {
    ivFillBadCount = count;
    return 1;
  }
  if (iv != ivFillBuffer) {
    ivFillBadAddress = true;
    return 1;
  }
  std::memset(iv, 0xA5, IDEA_IV_SIZE);
  return 0;
}

// The published IDEA vector in the driver's byte order: the key as eight words high byte first
// (0001 0002 ... 0008), the data words low byte first (plaintext 0000 0001 0002 0003, ciphertext
// 11FB ED2B 0198 6DE5).
constexpr std::uint8_t kKnownKey[IDEA_KEY_SIZE] = {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8};
constexpr std::uint8_t kKnownPlain[IDEA_BLOCK_SIZE] = {0x00, 0x00, 0x01, 0x00,
                                                       0x02, 0x00, 0x03, 0x00};
constexpr std::uint8_t kKnownCipher[IDEA_BLOCK_SIZE] = {0xFB, 0x11, 0x2B, 0xED,
                                                        0x98, 0x01, 0xE5, 0x6D};
// Enough blocks for every decryption path of the real module: its widest batch and the single
// blocks after it.
constexpr std::size_t kKnownBlocks = 40;

// A CBC stream under the known key and a zero IV whose first block is the known plaintext and
// whose later blocks are the known plaintext XOR the known ciphertext: each block then meets the
// previous ciphertext, which is the known ciphertext again, so every output block must be the
// known ciphertext. Encrypted in two calls (the chain must carry over), decrypted in one.
bool knownAnswerHolds(const wxd::DriverApi& api) {
  std::uint8_t plain[kKnownBlocks * IDEA_BLOCK_SIZE];
  std::uint8_t data[sizeof plain];
  for (std::size_t b = 0; b < kKnownBlocks; ++b)
    for (std::size_t i = 0; i < IDEA_BLOCK_SIZE; ++i)
      plain[b * IDEA_BLOCK_SIZE + i] =
          b == 0 ? kKnownPlain[i] : static_cast<std::uint8_t>(kKnownPlain[i] ^ kKnownCipher[i]);
  std::memcpy(data, plain, sizeof data);

  // This mode neither calls the callback nor inverts: an encryption stream from the given IV.
  SecretBytes<IDEA_WORK_CONTEXT_SIZE> context;
  std::uint8_t iv[IDEA_IV_SIZE] = {};
  api.createWorkContext(context.data(), kKnownKey, 0, IDEA_MODE_GIVEN_IV, iv, nullptr);
  api.encryptBuffer(context.data(), data, data, IDEA_BLOCK_SIZE);
  api.encryptBuffer(context.data(), data + IDEA_BLOCK_SIZE, data + IDEA_BLOCK_SIZE,
                    sizeof data - IDEA_BLOCK_SIZE);
  api.destroyWorkContext(context.data());
  bool holds = true;
  for (std::size_t b = 0; b < kKnownBlocks; ++b)
    holds = holds && std::memcmp(data + b * IDEA_BLOCK_SIZE, kKnownCipher, IDEA_BLOCK_SIZE) == 0;

  std::memset(iv, 0, sizeof iv);
  api.createWorkContext(context.data(), kKnownKey, 0, IDEA_MODE_DECRYPT, iv, nullptr);
  api.decryptBuffer(context.data(), data, data, sizeof data, nullptr);
  api.destroyWorkContext(context.data());
  return holds && std::memcmp(data, plain, sizeof data) == 0;
}

// Blocks that a module encrypts under `key` from a zero IV, in one call.
void encryptUnder(const wxd::DriverApi& api, const std::uint8_t* key, const std::uint8_t* plain,
                  std::uint8_t* out, std::size_t size) {
  SecretBytes<IDEA_WORK_CONTEXT_SIZE> context;
  std::uint8_t iv[IDEA_IV_SIZE] = {};
  std::memcpy(out, plain, size);
  api.createWorkContext(context.data(), key, 0, IDEA_MODE_GIVEN_IV, iv, nullptr);
  api.encryptBuffer(context.data(), out, out, static_cast<std::uint32_t>(size));
  api.destroyWorkContext(context.data());
}

// The known answer holds for one key only: a module that computes IDEA under the published key
// and anything else (the identity, say) under the rest would pass it. Under two fresh random
// keys every block must come out changed, differently under each key, and decrypt back.
bool freshKeysHold(const wxd::DriverApi& api) {
  SecretBytes<IDEA_KEY_SIZE> first;
  SecretBytes<IDEA_KEY_SIZE> second;
  fillRandom(first.data(), first.size());
  fillRandom(second.data(), second.size());
  std::uint8_t plain[kKnownBlocks * IDEA_BLOCK_SIZE];
  for (std::size_t i = 0; i < sizeof plain; ++i) plain[i] = static_cast<std::uint8_t>(i);
  std::uint8_t underFirst[sizeof plain];
  std::uint8_t underSecond[sizeof plain];
  encryptUnder(api, first.data(), plain, underFirst, sizeof plain);
  encryptUnder(api, second.data(), plain, underSecond, sizeof plain);
  bool holds = true;
  for (std::size_t at = 0; at < sizeof plain; at += IDEA_BLOCK_SIZE)
    holds = holds && std::memcmp(underFirst + at, plain + at, IDEA_BLOCK_SIZE) != 0 &&
            std::memcmp(underFirst + at, underSecond + at, IDEA_BLOCK_SIZE) != 0;

  SecretBytes<IDEA_WORK_CONTEXT_SIZE> context;
  std::uint8_t iv[IDEA_IV_SIZE] = {};
  api.createWorkContext(context.data(), first.data(), 0, IDEA_MODE_DECRYPT, iv, nullptr);
  api.decryptBuffer(context.data(), underFirst, underFirst, sizeof underFirst, nullptr);
  api.destroyWorkContext(context.data());
  return holds && std::memcmp(underFirst, plain, sizeof plain) == 0;
}

// A stream that starts with a fresh IV must have the driver ask the tool's IvFillProc once, for
// this buffer's 8 bytes: a module that asks for another count or hands another address, or
// never asks, is not one the tool can trust with a stream. Under the known key, before any key
// of the user's is touched.
void requireIvCallback(const wxd::DriverApi& api, const std::string& path) {
  SecretBytes<IDEA_WORK_CONTEXT_SIZE> context;
  std::uint8_t iv[IDEA_IV_SIZE] = {};
  ivFillBuffer = iv;
  ivFillCalls = 0;
  ivFillBadCount = 0;
  ivFillBadAddress = false;
  api.createWorkContext(context.data(), kKnownKey, 0, IDEA_MODE_FILL_IV, iv, fillIvForProbe);
  ivFillBuffer = nullptr;
  api.destroyWorkContext(context.data());
  if (ivFillBadCount != 0)
    throw Failure("module " + quotedName(path) + " called IvFillProc for " +
                  std::to_string(ivFillBadCount) + " bytes; an IV has 8");
  if (ivFillBadAddress)
    throw Failure("module " + quotedName(path) +
                  " called IvFillProc with another buffer than the IV's");
  if (ivFillCalls != 1)
    throw Failure("module " + quotedName(path) + " did not call IvFillProc once for a fresh IV");
}

}  // namespace

CipherModule::CipherModule(const std::string& path) : path_(path) {
  std::string error;
  if (!module_.load(path, error)) throw Failure(error);
}

wxd::DriverInfo CipherModule::info() const {
  return wxd::queryDriverInfo(api().getDriverInfo);
}

bool CipherModule::selfTestPasses() const {
  return api().selfTest() == 0;
}

void CipherModule::requireUsable() const {
  const wxd::DriverInfo i = info();
  if (i.blockSize != IDEA_BLOCK_SIZE || i.keySize != IDEA_KEY_SIZE || i.ivSize != IDEA_IV_SIZE ||
      i.contextSize != IDEA_WORK_CONTEXT_SIZE) {
    throw Failure("module " + quotedName(path_) + " reports block " + std::to_string(i.blockSize) +
                  ", key " + std::to_string(i.keySize) + ", IV " + std::to_string(i.ivSize) +
                  " and context " + std::to_string(i.contextSize) +
                  " bytes; wxdhost needs 8, 16, 8 and 112");
  }
  if (!selfTestPasses()) throw Failure("module " + quotedName(path_) + " fails its self-test");
  // The module's own self-test is the module's word; this one is the tool's.
  if (!knownAnswerHolds(api()))
    throw Failure("module " + quotedName(path_) +
                  " fails the tool's known-answer test: it does not compute IDEA-CBC");
  if (!freshKeysHold(api()))
    throw Failure("module " + path_ +
                  " fails the tool's test under fresh random keys: it does not compute IDEA-CBC "
                  "under every key");
  requireIvCallback(api(), path_);
}

CipherStream::CipherStream(const CipherModule& module, const Key& key, Direction direction,
                           const std::uint8_t (&iv)[IDEA_IV_SIZE])
    : api_(module.api()), direction_(direction) {
  // The export takes a writable IV buffer for the mode that fills it; these modes only read it.
  std::uint8_t chain[IDEA_IV_SIZE];
  std::memcpy(chain, iv, sizeof chain);
  api_.createWorkContext(context_.data(), key.data(), 0,
                         direction == Direction::Decrypt ? IDEA_MODE_DECRYPT : IDEA_MODE_GIVEN_IV,
                         chain, nullptr);
  secureWipe(chain, sizeof chain);
}

CipherStream::~CipherStream() {
  api_.destroyWorkContext(context_.data());
  // Whatever the module does in Destroy, no subkey outlives the stream in the tool's memory.
  context_.wipe();
}

void CipherStream::process(std::uint8_t* data, std::size_t length) {
  // The exports take 32-bit lengths; the tool's chunks are far smaller.
  if (length > std::numeric_limits<std::uint32_t>::max()) throw Failure("buffer too large");
  const auto n = static_cast<std::uint32_t>(length);
  if (direction_ == Direction::Encrypt)
    api_.encryptBuffer(context_.data(), data, data, n);
  else
    api_.decryptBuffer(context_.data(), data, data, n, nullptr);
}

void CipherStream::decryptFrom(const std::uint8_t (&iv)[IDEA_IV_SIZE], std::uint8_t* data,
                               std::size_t length) {
  if (length > std::numeric_limits<std::uint32_t>::max()) throw Failure("buffer too large");
  api_.decryptBuffer(context_.data(), data, data, static_cast<std::uint32_t>(length), iv);
}

}  // namespace wxdhost
