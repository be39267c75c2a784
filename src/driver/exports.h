// SPDX-License-Identifier: MIT
// exports.h - what the export files of the module share: the export annotation and the
// layout of the work context in host memory.
#ifndef IDEA_DRIVER_EXPORTS_H
#define IDEA_DRIVER_EXPORTS_H

#include "../cipher/cipher.h"
#include "idea_driver.h"

// Only the seven exports are visible; everything else is compiled hidden.
//
// On 32-bit x86 every export realigns the stack to 16 bytes on entry: hosts built for
// 4-byte alignment (every 32-bit Windows host, older i386 compilers, hand-written
// assembly) call with ESP anywhere, and the vector code below keeps aligned spills there.
#if defined(__i386__)
#define IDEA_EXPORT_ALIGN __attribute__((force_align_arg_pointer))
#else
#define IDEA_EXPORT_ALIGN
#endif
#if defined(_WIN32)
#define IDEA_EXPORT extern "C" IDEA_EXPORT_ALIGN
#else
#define IDEA_EXPORT extern "C" __attribute__((visibility("default"))) IDEA_EXPORT_ALIGN
#endif

namespace idea {

static_assert(IDEA_WORK_CONTEXT_SIZE == 2 * kScheduleWords + 8, "context layout");
static_assert(IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7 == 2 * kScheduleWords, "context layout");
static_assert(IDEA_CONTEXT_OFFSET_CHAIN_BYTES_0_3 == IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7 + 4,
              "context layout");
// The header's other names, which hosts written for any 2.x use, stand for the same offsets.
static_assert(IDEA_INFO_OFFSET_INFO_BYTE_10 == IDEA_INFO_OFFSET_FIRST_INFO_BYTE &&
                  IDEA_INFO_OFFSET_INFO_BYTE_11 == IDEA_INFO_OFFSET_SECOND_INFO_BYTE &&
                  IDEA_CONTEXT_OFFSET_CHAIN_WORD1 == IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7 &&
                  IDEA_CONTEXT_OFFSET_CHAIN_WORD0 == IDEA_CONTEXT_OFFSET_CHAIN_BYTES_0_3,
              "2.x names");

// A view of the host's 112 context bytes; no alignment is assumed.
struct ContextView {
  uint8_t* bytes;
  UnalignedWord* schedule() const { return reinterpret_cast<UnalignedWord*>(bytes); }
  UnalignedU32* chainBytes0To3() const {
    return reinterpret_cast<UnalignedU32*>(bytes + IDEA_CONTEXT_OFFSET_CHAIN_BYTES_0_3);
  }
  UnalignedU32* chainBytes4To7() const {
    return reinterpret_cast<UnalignedU32*>(bytes + IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7);
  }
  // The chaining value is held as plain copies of its two halves, no change of order.
  void loadChain(const uint8_t* iv) const {
    *chainBytes0To3() = *reinterpret_cast<const UnalignedU32*>(iv);
    *chainBytes4To7() = *reinterpret_cast<const UnalignedU32*>(iv + 4);
  }
};

inline ContextView contextAt(void* context) {
  return {static_cast<uint8_t*>(context)};
}

// Only the low half of a mode argument is examined.
inline uint16_t modeOf(uint32_t mode) {
  return static_cast<uint16_t>(mode);
}

}  // namespace idea

#endif  // IDEA_DRIVER_EXPORTS_H
