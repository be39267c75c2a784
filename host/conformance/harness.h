// SPDX-License-Identifier: MIT
// harness.h - what the conformance suite's checks stand on, one concern to a header: the one
// Report every check writes to (report.h), byte strings and the sizes checked (bytes.h),
// guarded buffers and the naming of a fault in them (guarded_buffer.h), the exports as the
// checks call them (guarded_exports.h), the schedule computed a second way
// (reference_schedule.h), the IV callback (iv_callback.h) and CBC streams over guarded memory
// (guarded_stream.h); and the checks, by family. The checks themselves are in <family>.cpp, and
// runConformance (suite.cpp) calls them in turn.
//
// Every buffer that the module sees lies against a no-access guard page, so a stray read or
// write beyond its edge faults, and every byte near it that the module must not write holds
// a known pattern, so a stray write inside the mapping is caught too.
#ifndef WXD_CONFORMANCE_HARNESS_H
#define WXD_CONFORMANCE_HARNESS_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "conformance/bytes.h"
#include "conformance/guarded_buffer.h"
#include "conformance/guarded_exports.h"
#include "conformance/guarded_stream.h"
#include "conformance/iv_callback.h"
#include "conformance/reference_schedule.h"
#include "conformance/report.h"
#include "module_loader.h"

namespace wxd::conformance {

// The checks, by family; each reports every failure to `report` and none of its passes.

// The harness's own: the cdecl thunk (i386), the guard pages (harness.cpp).
void checkThunk(Report& report);
void checkGuardPages(Report& report);
// The driver information record (info.cpp).
void checkDriverInfo(Report& report, GuardedExports& exports);
// Work contexts (context.cpp).
void checkWorkContexts(Report& report, GuardedExports& exports, std::mt19937& rng);
// CBC: known answers, round trips, weak keys, short lengths, restarts (cbc.cpp).
void checkVectors(Report& report, GuardedExports& exports);
void checkRoundTrips(Report& report, GuardedExports& exports, std::mt19937& rng);
void checkWeakKeys(Report& report, GuardedExports& exports, std::mt19937& rng);
void checkShortAndTrailing(Report& report, GuardedExports& exports, std::mt19937& rng);
void checkRestarts(Report& report, GuardedExports& exports, std::mt19937& rng);
// More than 2^31 bytes in one call (long_buffer.cpp).
void checkLongBuffer(Report& report, GuardedExports& exports, std::mt19937& rng);

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_HARNESS_H
