// SPDX-License-Identifier: MIT
// module.cpp - the module frame: the driver information record and, on Windows, the
// entry point that the loader calls.
#include "exports.h"

namespace {

constexpr char kDriverName[] = IDEA_DRIVER_NAME;
static_assert(sizeof kDriverName == 25, "24 characters and the terminating zero");

// Set when the module is built and relocated by the loader; never written at run time.
const char* const kDriverNamePointer = kDriverName;

constexpr int kInfoLength = IDEA_DRIVER_INFO_SIZE;
static_assert(kInfoLength == (sizeof(void*) == 4 ? 18 : 22), "record length");

inline void storeLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

IDEA_EXPORT int32_t IDEA_CALL IDEA_GetDriverInfo(void* info) {
  uint8_t* const out = static_cast<uint8_t*>(info);
  const uint16_t size = static_cast<uint16_t>(out[0] | out[1] << 8);

  uint8_t record[kInfoLength];
  storeLe16(record + IDEA_INFO_OFFSET_SIZE, size);
  // Read the pointer from its datum rather than let the compiler fold the text's address
  // into the code: the pointer is the module's one relocated datum.
  const char* const* namePointer = &kDriverNamePointer;
  asm("" : "+r"(namePointer));
  uintptr_t name = reinterpret_cast<uintptr_t>(*namePointer);
  for (int i = 0; i < IDEA_INFO_NAME_WIDTH; ++i, name >>= 8) {
    record[IDEA_INFO_OFFSET_NAME + i] = static_cast<uint8_t>(name);
  }
  storeLe16(record + IDEA_INFO_OFFSET_BLOCK_SIZE, IDEA_BLOCK_SIZE);
  storeLe16(record + IDEA_INFO_OFFSET_KEY_SIZE, IDEA_KEY_SIZE);
  record[IDEA_INFO_OFFSET_FIRST_INFO_BYTE] = 1;
  record[IDEA_INFO_OFFSET_SECOND_INFO_BYTE] = 0;
  storeLe16(record + IDEA_INFO_OFFSET_IV_SIZE, IDEA_IV_SIZE);
  idea::storeLe32(record + IDEA_INFO_OFFSET_CONTEXT_SIZE, IDEA_WORK_CONTEXT_SIZE);

  // Never more than the record itself: the caller's bytes beyond it stay untouched.
  const int count = size < kInfoLength ? size : kInfoLength;
  for (int i = 0; i < count; ++i) out[i] = record[i];
  return 0;
}

#if defined(_WIN32)
// The loader calls this on process and thread attach and detach. There is nothing to
// set up or release, so it reports success at once and reads none of its arguments.
extern "C" int __stdcall IDEA_DllEntry(void*, unsigned long, void*) {
  return 1;
}
#endif
