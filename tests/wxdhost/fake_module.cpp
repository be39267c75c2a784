// SPDX-License-Identifier: MIT
// fake_module.cpp - driver modules with one fault each, built once per FAKE_FAULT_* macro, to show
// that wxdhost refuses a faulty module before it touches a key or data. Most copy the data
// unchanged; with FAKE_REAL_CIPHER the buffers go through the project's cipher core, so that a
// fault at the IV callback is met after the tool's known-answer test has passed.
//
// Like the real module it uses no C runtime (plain byte loops, no memcpy), so on Windows it can
// have the same do-nothing entry point, which loader checks may call with any reason code.
#include <cstddef>
#include <cstdint>

#include "idea_driver.h"
#if defined(FAKE_REAL_CIPHER)
#include "cipher.h"
#endif

#if defined(_WIN32)
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#if defined(FAKE_FAULT_CONTEXT_SIZE)
constexpr std::uint32_t kContextSize = IDEA_WORK_CONTEXT_SIZE + 8;
#else
constexpr std::uint32_t kContextSize = IDEA_WORK_CONTEXT_SIZE;
#endif

namespace {
// At least as long as the real name text, which checks may compare in full.
[[maybe_unused]] constexpr char kName[] = "fake driver of the wxdhost tests";

void copyBytes(void* to, const void* from, std::size_t n) {
  auto* t = static_cast<volatile std::uint8_t*>(to);
  const auto* f = static_cast<const std::uint8_t*>(from);
  for (std::size_t i = 0; i < n; ++i) t[i] = f[i];
}

void zeroBytes(void* to, std::size_t n) {
  auto* t = static_cast<volatile std::uint8_t*>(to);
  for (std::size_t i = 0; i < n; ++i) t[i] = 0;
}
}  // namespace

#if defined(_WIN32)
extern "C" int __stdcall FakeDllEntry(void*, unsigned long, void*) {
  return 1;
}
#endif

FAKE_EXPORT int32_t IDEA_CALL IDEA_GetDriverInfo(void* info) {
  std::uint8_t* out = static_cast<std::uint8_t*>(info);
  std::uint8_t record[IDEA_DRIVER_INFO_SIZE] = {};
  record[0] = out[0];
  record[1] = out[1];
#if defined(FAKE_FAULT_BAD_NAME)
  // An address no process has mapped: the first page.
  const char* name = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(16));
#else
  const char* name = kName;
#endif
  copyBytes(record + IDEA_INFO_OFFSET_NAME, &name, sizeof name);
  record[IDEA_INFO_OFFSET_BLOCK_SIZE] = IDEA_BLOCK_SIZE;
  record[IDEA_INFO_OFFSET_KEY_SIZE] = IDEA_KEY_SIZE;
  record[IDEA_INFO_OFFSET_FIRST_INFO_BYTE] = 1;
  record[IDEA_INFO_OFFSET_IV_SIZE] = IDEA_IV_SIZE;
  record[IDEA_INFO_OFFSET_CONTEXT_SIZE] = static_cast<std::uint8_t>(kContextSize);
  const unsigned size = static_cast<unsigned>(out[0] | out[1] << 8);
  copyBytes(out, record, size < sizeof record ? size : sizeof record);
  return 0;
}

FAKE_EXPORT int32_t IDEA_CALL IDEA_SelfTest(void) {
#if defined(FAKE_FAULT_SELF_TEST)
  return 1;
#else
  return 0;
#endif
}

#if defined(FAKE_REAL_CIPHER)
// The fake's own context: the schedule, then the chaining value as plain bytes.
constexpr std::size_t kChainOffset = 104;

idea::UnalignedWord* scheduleOf(void* context) {
  return static_cast<idea::UnalignedWord*>(context);
}

#if defined(FAKE_FAULT_KNOWN_KEY_ONLY)
// The cipher runs only under the published test key, the one a known answer is checked under;
// under every other key the data goes through unchanged.
bool underKnownKey = false;
#else
constexpr bool underKnownKey = true;
#endif
#endif

FAKE_EXPORT int32_t IDEA_CALL IDEA_CreateWorkContext(void* context, const uint8_t* key, uint32_t,
                                                     uint32_t mode, uint8_t* iv,
                                                     IvFillProc fillIv) {
  zeroBytes(context, IDEA_WORK_CONTEXT_SIZE);
#if defined(FAKE_REAL_CIPHER)
#if defined(FAKE_FAULT_KNOWN_KEY_ONLY)
  underKnownKey = true;
  for (int i = 0; i < IDEA_KEY_SIZE; ++i)
    underKnownKey = underKnownKey && key[i] == (i % 2 == 0 ? 0 : (i + 1) / 2);
#endif
  idea::expandKeySchedule(key, scheduleOf(context));
  if ((mode & 0xffff) == 1) idea::invertKeySchedule(scheduleOf(context), scheduleOf(context));
#else
  (void)key;
#endif
#if defined(FAKE_FAULT_IV_COUNT)
  // Asks for far more than the 8 bytes of the IV buffer.
  if ((mode & 0xffff) == 0) fillIv(iv, 4096);
#elif !defined(FAKE_FAULT_NO_IV_CALLBACK)
  if ((mode & 0xffff) == 0) fillIv(iv, IDEA_IV_SIZE);
#else
  (void)mode;
  (void)fillIv;
#endif
  copyBytes(static_cast<std::uint8_t*>(context) + IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7, iv, 8);
  return 0;
}

FAKE_EXPORT void IDEA_CALL IDEA_ResetWorkContext(void*, uint32_t, uint8_t*, IvFillProc) {}

FAKE_EXPORT int32_t IDEA_CALL IDEA_DestroyWorkContext(void* context) {
  zeroBytes(context, IDEA_WORK_CONTEXT_SIZE);
  return 0;
}

#if defined(FAKE_REAL_CIPHER)
// Plain CBC, one block at a time, in place or not.
FAKE_EXPORT void IDEA_CALL IDEA_EncryptBuffer(void* context, const void* input, void* output,
                                              uint32_t length) {
  auto* chain = static_cast<std::uint8_t*>(context) + kChainOffset;
  const auto* in = static_cast<const std::uint8_t*>(input);
  auto* out = static_cast<std::uint8_t*>(output);
  for (uint32_t at = 0; at + IDEA_BLOCK_SIZE <= length; at += IDEA_BLOCK_SIZE) {
    std::uint8_t block[IDEA_BLOCK_SIZE];
    for (int i = 0; i < IDEA_BLOCK_SIZE; ++i) block[i] = in[at + i] ^ chain[i];
    if (!underKnownKey) {
      copyBytes(out + at, in + at, IDEA_BLOCK_SIZE);
      continue;
    }
    idea::transformBlock(block, chain, scheduleOf(context));
    copyBytes(out + at, chain, IDEA_BLOCK_SIZE);
  }
}

FAKE_EXPORT void IDEA_CALL IDEA_DecryptBuffer(void* context, const void* input, void* output,
                                              uint32_t length, const void*) {
  auto* chain = static_cast<std::uint8_t*>(context) + kChainOffset;
  const auto* in = static_cast<const std::uint8_t*>(input);
  auto* out = static_cast<std::uint8_t*>(output);
  for (uint32_t at = 0; at + IDEA_BLOCK_SIZE <= length; at += IDEA_BLOCK_SIZE) {
    std::uint8_t cipher[IDEA_BLOCK_SIZE];
    std::uint8_t block[IDEA_BLOCK_SIZE];
    copyBytes(cipher, in + at, IDEA_BLOCK_SIZE);
    if (!underKnownKey) {
      copyBytes(out + at, cipher, IDEA_BLOCK_SIZE);
      continue;
    }
    idea::transformBlock(cipher, block, scheduleOf(context));
    for (int i = 0; i < IDEA_BLOCK_SIZE; ++i) out[at + i] = block[i] ^ chain[i];
    copyBytes(chain, cipher, IDEA_BLOCK_SIZE);
  }
}
#else
// The buffer operations copy the whole blocks unchanged: enough for a round trip, and like the
// real driver they touch nothing when the length is below one block.
FAKE_EXPORT void IDEA_CALL IDEA_EncryptBuffer(void*, const void* input, void* output,
                                              uint32_t length) {
  if (length >= IDEA_BLOCK_SIZE) copyBytes(output, input, length / IDEA_BLOCK_SIZE * 8);
}

#if !defined(FAKE_FAULT_MISSING_EXPORT)
FAKE_EXPORT void IDEA_CALL IDEA_DecryptBuffer(void*, const void* input, void* output,
                                              uint32_t length, const void*) {
  if (length >= IDEA_BLOCK_SIZE) copyBytes(output, input, length / IDEA_BLOCK_SIZE * 8);
}
#endif
#endif
