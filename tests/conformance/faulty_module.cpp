// SPDX-License-Identifier: MIT
// faulty_module.cpp - modules with one fault each, for showing that the conformance suite
// refuses every fault it has a check for. Each passes every call on to the real module of the
// build (REAL_MODULE, loaded on first use) and plants its one fault, FAULTY_<NAME>, on the way;
// FAULTY_NONE plants none and must pass the whole suite, so that what refuses the others is
// their fault and not the passing on.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "idea_driver.h"

#define FAULTY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Real {
  decltype(&IDEA_GetDriverInfo) getDriverInfo;
  decltype(&IDEA_SelfTest) selfTest;
  decltype(&IDEA_CreateWorkContext) create;
  decltype(&IDEA_ResetWorkContext) reset;
  decltype(&IDEA_DestroyWorkContext) destroy;
  decltype(&IDEA_EncryptBuffer) encrypt;
  decltype(&IDEA_DecryptBuffer) decrypt;
};

template <typename Fn>
void resolve(void* module, const char* name, Fn& fn) {
  void* address = dlsym(module, name);
  if (address == nullptr) std::abort();
  fn = reinterpret_cast<Fn>(address);
}

const Real& real() {
  static const Real exports = [] {
    void* module = dlopen(REAL_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) std::abort();
    Real r;
    resolve(module, "IDEA_GetDriverInfo", r.getDriverInfo);
    resolve(module, "IDEA_SelfTest", r.selfTest);
    resolve(module, "IDEA_CreateWorkContext", r.create);
    resolve(module, "IDEA_ResetWorkContext", r.reset);
    resolve(module, "IDEA_DestroyWorkContext", r.destroy);
    resolve(module, "IDEA_EncryptBuffer", r.encrypt);
    resolve(module, "IDEA_DecryptBuffer", r.decrypt);
    return r;
  }();
  return exports;
}

// A mode as a module that compares all 32 bits would take it: a value with high bits set is
// neither 0 nor 1, so it encrypts under the host's IV.
[[maybe_unused]] uint32_t allBitsOf(uint32_t mode) {
  return mode > 0xffff ? IDEA_MODE_GIVEN_IV : mode;
}

// Decryption block by block that takes each block's chaining value from the input as it is
// at that moment, after the previous block's output was written: right for separate
// buffers, wrong wherever the output covers the input it still needs.
[[maybe_unused]] void decryptRereadingInput(void* context, const uint8_t* in, uint8_t* out,
                                            uint32_t length, const void* iv) {
  for (uint32_t at = 0; at + 8 <= length; at += 8)
    real().decrypt(context, in + at, out + at, 8, at == 0 ? iv : in + at - 8);
}

}  // namespace

FAULTY_EXPORT int32_t IDEA_CALL IDEA_GetDriverInfo(void* info) {
#if defined(FAULTY_RECORD_SIZE)
  // Writes the whole record whatever size the caller gave.
  auto* record = static_cast<uint8_t*>(info);
  const uint8_t size[2] = {record[0], record[1]};
  if ((size[0] | size[1] << 8) >= 2 && (size[0] | size[1] << 8) < IDEA_DRIVER_INFO_SIZE) {
    uint8_t whole[IDEA_DRIVER_INFO_SIZE] = {IDEA_DRIVER_INFO_SIZE, 0};
    const int32_t result = real().getDriverInfo(whole);
    std::memcpy(record, whole, sizeof whole);
    std::memcpy(record, size, sizeof size);
    return result;
  }
#endif
  const int32_t result = real().getDriverInfo(info);
#if defined(FAULTY_NAME)
  // The name's address points at another text.
  static const char kOtherName[] = "IDEA, but another text";
  auto* record = static_cast<uint8_t*>(info);
  const auto name = reinterpret_cast<std::uintptr_t>(kOtherName);
  if (static_cast<std::size_t>(record[0] | record[1] << 8) >= IDEA_INFO_OFFSET_NAME + sizeof name)
    for (std::size_t i = 0; i < sizeof name; ++i)  // little-endian on every machine
      record[IDEA_INFO_OFFSET_NAME + i] = static_cast<uint8_t>(name >> (8 * i));
#elif defined(FAULTY_NAME_UNREADABLE)
  // An address no process has mapped: the first page.
  auto* record = static_cast<uint8_t*>(info);
  if ((record[0] | record[1] << 8) >= IDEA_INFO_OFFSET_NAME + 1) record[IDEA_INFO_OFFSET_NAME] = 16;
  for (int i = 1; i < IDEA_INFO_NAME_WIDTH; ++i)
    if ((record[0] | record[1] << 8) > IDEA_INFO_OFFSET_NAME + i)
      record[IDEA_INFO_OFFSET_NAME + i] = 0;
#elif defined(FAULTY_TWO_CALLS)
  // Every call after the first reports another second info byte.
  static int calls = 0;
  auto* record = static_cast<uint8_t*>(info);
  if (calls++ > 0 && (record[0] | record[1] << 8) > IDEA_INFO_OFFSET_SECOND_INFO_BYTE)
    record[IDEA_INFO_OFFSET_SECOND_INFO_BYTE] = 1;
#endif
#if defined(FAULTY_RECORD_BYTE)
  // A context size other than the one the module uses.
  auto* record = static_cast<uint8_t*>(info);
  if ((record[0] | record[1] << 8) > IDEA_INFO_OFFSET_CONTEXT_SIZE)
    record[IDEA_INFO_OFFSET_CONTEXT_SIZE] = IDEA_WORK_CONTEXT_SIZE + 8;
#endif
  return result;
}

FAULTY_EXPORT int32_t IDEA_CALL IDEA_SelfTest(void) {
#if defined(FAULTY_SELF_TEST)
  return 1;
#else
  return real().selfTest();
#endif
}

FAULTY_EXPORT int32_t IDEA_CALL IDEA_CreateWorkContext(void* context, const uint8_t* key,
                                                       uint32_t ignored, uint32_t mode, uint8_t* iv,
                                                       IvFillProc fillIv) {
#if defined(FAULTY_MODE_ALL_BITS)
  mode = allBitsOf(mode);
#elif defined(FAULTY_MODE_HIGH_DECRYPT)
  // Only a decryption mode with high bits set is taken as all 32 bits: 65537 encrypts.
  if (mode > 0xffff && static_cast<uint16_t>(mode) == IDEA_MODE_DECRYPT) mode = IDEA_MODE_GIVEN_IV;
#endif
#if defined(FAULTY_CREATE_KEEPS)
  // Created again where it was created before, the context keeps its first subkey.
  static void* lastCreated = nullptr;
  const bool again = context == lastCreated;
  lastCreated = context;
  uint8_t kept[2];
  std::memcpy(kept, context, sizeof kept);
  const int32_t result = real().create(context, key, ignored, mode, iv, fillIv);
  if (again) std::memcpy(context, kept, sizeof kept);
#else
  const int32_t result = real().create(context, key, ignored, mode, iv, fillIv);
#endif
#if defined(FAULTY_CREATE_RESULT)
  return result + 1;
#elif defined(FAULTY_IV_CALLBACK_TWICE)
  if (static_cast<uint16_t>(mode) == IDEA_MODE_FILL_IV && fillIv != nullptr) fillIv(iv, 8);
#elif defined(FAULTY_IV_CALLBACK_GIVEN)
  // The callback asked for a fresh IV in a mode that takes the host's, which stays.
  if (static_cast<uint16_t>(mode) != IDEA_MODE_FILL_IV && fillIv != nullptr) {
    uint8_t unused[8];
    fillIv(unused, 8);
  }
#elif defined(FAULTY_IGNORED_USED)
  // The argument that must change nothing picks the chaining value's first byte.
  if (ignored != 0) static_cast<uint8_t*>(context)[IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7] ^= 1;
#endif
  return result;
}

FAULTY_EXPORT void IDEA_CALL IDEA_ResetWorkContext(void* context, uint32_t mode, uint8_t* iv,
                                                   IvFillProc fillIv) {
#if defined(FAULTY_MODE_ALL_BITS)
  mode = allBitsOf(mode);
#endif
  real().reset(context, mode, iv, fillIv);
#if defined(FAULTY_RESET_SCHEDULE)
  static_cast<uint8_t*>(context)[0] ^= 1;
#endif
}

#if defined(FAULTY_STDCALL)
// On i386: the export removes its own argument from the stack (stdcall), where the caller
// must. Its C++ name differs from the header's declaration, which says cdecl; the symbol is
// the export's.
FAULTY_EXPORT __attribute__((stdcall)) int32_t destroyPoppingItsArgument(void* context) __asm__(
    "IDEA_DestroyWorkContext");
FAULTY_EXPORT __attribute__((stdcall)) int32_t destroyPoppingItsArgument(void* context) {
#else
FAULTY_EXPORT int32_t IDEA_CALL IDEA_DestroyWorkContext(void* context) {
#endif
  const int32_t result = real().destroy(context);
#if defined(FAULTY_DESTROY)
  // The chaining value is left behind.
  static_cast<uint8_t*>(context)[IDEA_WORK_CONTEXT_SIZE - 1] = 1;
#endif
  return result;
}

FAULTY_EXPORT void IDEA_CALL IDEA_EncryptBuffer(void* context, const void* input, void* output,
                                                uint32_t length) {
#if defined(FAULTY_LONG_BUFFER)
  // A length past 2^31 taken as negative: nothing to do.
  if (static_cast<int32_t>(length) < 0) return;
#elif defined(FAULTY_SHORT_CALL)
  // Under a block, a whole block is encrypted.
  if (length > 0 && length < 8) length = 8;
#elif defined(FAULTY_TAIL)
  // After a whole block, the bytes past the last one are written too.
  if (length > 8 && length % 8 != 0) {
    real().encrypt(context, input, output, length);
    static_cast<uint8_t*>(output)[length - 1] ^= 0x5a;
    return;
  }
#endif
#if defined(FAULTY_CHAINING)
  // Every call starts again from the chaining value the context was created with.
  uint8_t* chain = static_cast<uint8_t*>(context) + IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7;
  uint8_t kept[8];
  std::memcpy(kept, chain, sizeof kept);
  real().encrypt(context, input, output, length);
  if (length >= 8) std::memcpy(chain, kept, sizeof kept);
#else
  real().encrypt(context, input, output, length);
#endif
}

FAULTY_EXPORT void IDEA_CALL IDEA_DecryptBuffer(void* context, const void* input, void* output,
                                                uint32_t length, const void* iv) {
#if defined(FAULTY_LONG_BUFFER)
  if (static_cast<int32_t>(length) < 0) return;
#elif defined(FAULTY_WEAK_KEY) || defined(FAULTY_WEAK_KEY_BLOCK)
  // A product with a zero subkey (which stands for 65536) taken wrong in calls of 8 blocks
  // and more, as a vector batch might, or in calls of one block.
  const auto* schedule = static_cast<const uint8_t*>(context);
  bool zero = false;
  for (int i = 0; i < 2 * 52; i += 2) zero = zero || (schedule[i] | schedule[i + 1]) == 0;
#if defined(FAULTY_WEAK_KEY)
  const bool wrong = zero && length >= 64;
#else
  const bool wrong = zero && length == 8;
#endif
  if (wrong) {
    real().decrypt(context, input, output, length, iv);
    static_cast<uint8_t*>(output)[length - 1] ^= 1;
    return;
  }
#elif defined(FAULTY_WRITES_IV)
  // The IV given to the call is written after it was taken.
  if (iv != nullptr && length >= 8) {
    real().decrypt(context, input, output, length, iv);
    const_cast<uint8_t*>(static_cast<const uint8_t*>(iv))[0] ^= 1;
    return;
  }
#elif defined(FAULTY_SHORT_IV)
  // A call under a block still loads the IV it is given.
  if (length > 0 && length < 8 && iv != nullptr && context != nullptr) {
    uint8_t chain[8];
    std::memcpy(chain, iv, sizeof chain);
    real().reset(context, IDEA_MODE_GIVEN_IV, chain, nullptr);
    return;
  }
#elif defined(FAULTY_DECRYPT_IV)
  // The IV given to the call is not taken.
  iv = nullptr;
#elif defined(FAULTY_IN_PLACE) || defined(FAULTY_OVERLAP)
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
#if defined(FAULTY_IN_PLACE)
  const bool faulty = in == out;
#else
  const bool faulty = in != out && out < in + length && in < out + length;
#endif
  if (faulty) {
    decryptRereadingInput(context, in, out, length, iv);
    return;
  }
#endif
  real().decrypt(context, input, output, length, iv);
}
