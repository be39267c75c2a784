// SPDX-License-Identifier: MIT
// cdecl_thunk.h - calling a function through a hand-made i386 frame that shows whether the
// callee left its arguments on the stack for the caller to remove (cdecl), as the module
// boundary requires, or removed them itself (stdcall).
//
// A compiler calling through a typed pointer hides the difference: with a frame pointer it
// restores ESP on its own, and a wrong convention shows up only later, if at all. The
// thunk pushes the arguments itself and compares ESP after the call with ESP right after
// the pushes.
#ifndef WXD_CONFORMANCE_CDECL_THUNK_H
#define WXD_CONFORMANCE_CDECL_THUNK_H

#include <cstdint>

namespace wxd {

#if defined(__i386__)
inline constexpr bool kCdeclThunk = true;

// Pushes args[count - 1] down to args[0], calls `fn` with ESP `misalign` bytes below a
// 16-byte boundary (0: aligned as the i386 ELF ABI asks; 4, 8 or 12: as a host built for
// 4-byte alignment may call), and sets `drift` to ESP after the call minus ESP after the
// pushes: 0 when the callee is cdecl, 4 * count when it removed its own arguments. ESP is
// put right either way, so the caller survives a wrong callee. Returns EAX.
extern "C" uint32_t wxd_cdecl_call(const void* fn, const uint32_t* args, uint32_t count,
                                   int32_t* drift, uint32_t misalign = 0);

// Returns ESP as it stood at the call, for the thunk's own check of `misalign`.
extern "C" uint32_t wxd_stack_at_call();
#else
inline constexpr bool kCdeclThunk = false;
#endif

}  // namespace wxd

#endif  // WXD_CONFORMANCE_CDECL_THUNK_H
