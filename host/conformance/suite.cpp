// SPDX-License-Identifier: MIT
// suite.cpp - the black-box conformance suite: every export of a loaded module against
// the published vectors, a second computation of the key schedule, and the module's own
// output under other splits, layouts and addresses of the same data. This file is its table
// of contents; the harness is in harness.h, the checks in <family>.cpp.
#include "conformance/suite.h"

#include "conformance/harness.h"
#if defined(_WIN32)
#include "conformance/win32.h"
#endif

namespace wxd {

using namespace conformance;

int runConformance(const Module& module, std::FILE* out) {
  Report report(out);
  GuardedExports exports(module.api(), report);
  std::mt19937 rng(20260418);  // fixed: a failure repeats on every run

#if defined(__i386__)
  checkThunk(report);
#endif
  checkGuardPages(report);
  exports.group = "self-test";
  const int32_t first = exports.selfTest();
  report.check(first == 0, "self-test returned %d before any stream", static_cast<int>(first));

  checkDriverInfo(report, exports);
  checkWorkContexts(report, exports, rng);
  checkVectors(report, exports);
  checkRoundTrips(report, exports, rng);
  checkWeakKeys(report, exports, rng);
  checkShortAndTrailing(report, exports, rng);
  checkRestarts(report, exports, rng);
  checkLongBuffer(report, exports, rng);
#if defined(_WIN32)
  runWin32LoaderChecks(module, report);
#endif

  exports.group = "self-test";
  const int32_t last = exports.selfTest();
  report.check(last == 0, "self-test returned %d after the streams", static_cast<int>(last));
  exports.reportCalls(report);
  return report.finish();
}

}  // namespace wxd
