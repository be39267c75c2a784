// SPDX-License-Identifier: MIT
// harness.cpp - the harness's own checks: the cdecl thunk tells a cdecl callee from a
// stdcall one (i386), and the guard pages fault where they must.
#include "conformance/harness.h"

namespace wxd::conformance {

// ---------------------------------------------------------------------------------------
// The thunk's own check: it must see a cdecl callee as one and catch a stdcall callee.

#if defined(__i386__)
__attribute__((noinline)) int32_t IDEA_CALL cdeclProbe(uint32_t a, uint32_t b, uint32_t c) {
  return static_cast<int32_t>(a * 100 + b * 10 + c);
}
__attribute__((noinline, stdcall)) int32_t stdcallProbe(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a * 10 + b);
}

void checkThunk(Report& report) {
  const uint32_t args[3] = {1, 2, 3};
  int32_t drift = -1;
  const uint32_t r1 = wxd_cdecl_call(reinterpret_cast<const void*>(&cdeclProbe), args, 3, &drift);
  report.check(r1 == 123 && drift == 0,
               "cdecl thunk: a cdecl callee returned %u with ESP moved by %d (want 123, 0)", r1,
               static_cast<int>(drift));
  const uint32_t r2 = wxd_cdecl_call(reinterpret_cast<const void*>(&stdcallProbe), args, 2, &drift);
  report.check(r2 == 12 && drift == 8,
               "cdecl thunk: a stdcall callee returned %u with ESP moved by %d (want 12, 8)", r2,
               static_cast<int>(drift));
  for (uint32_t misalign : {0u, 4u, 8u, 12u}) {
    const uint32_t esp = wxd_cdecl_call(reinterpret_cast<const void*>(&wxd_stack_at_call), args, 0,
                                        &drift, misalign);
    report.check((esp + misalign) % 16 == 0,
                 "cdecl thunk: asked for ESP %u bytes off 16-byte alignment, it called with "
                 "ESP at %#x",
                 misalign, esp);
  }
}
#endif

// ---------------------------------------------------------------------------------------
// The guard pages' own check: one byte read beyond either edge of a region faults, the
// trap returns, and the fault is placed at that byte.

void checkGuardPages(Report& report) {
  for (Edge edge : {Edge::kHigh, Edge::kLow}) {
    Guarded region(8, "probe", 0, edge);
    const volatile uint8_t* beyond = edge == Edge::kHigh ? region.data() + 8 : region.data() - 1;
    uint8_t sink = 0;
    const Fault fault = trapped([&] { sink = *beyond; });
    const std::string where = fault.faulted ? describeFault(fault.address) : "nothing";
#if defined(__s390x__)
    // s390x reports a fault by the page it hit, not the byte: below a region that starts a page,
    // that is the guard page's first byte.
    const char* below = "offset -4096 of the 8-byte probe, below its start";
#else
    const char* below = "offset -1 of the 8-byte probe, below its start";
#endif
    const char* want = edge == Edge::kHigh ? "offset 8 of the 8-byte probe, beyond its end" : below;
    report.check(fault.faulted && where == want,
                 "guard pages: a read beyond the %s edge of a region faulted at \"%s\", want "
                 "\"%s\"",
                 edge == Edge::kHigh ? "upper" : "lower", where.c_str(), want);
    static_cast<void>(sink);
  }
}

}  // namespace wxd::conformance
