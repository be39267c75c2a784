// SPDX-License-Identifier: MIT
// win32.h - the part of the conformance suite that only the Windows loader can
// answer: ordinals, thread notifications, unloading and the entry point itself.
//
// runConformance (suite.cpp) calls runWin32LoaderChecks under #ifdef _WIN32, which
// reports through the suite's one Report like every other family of checks;
// win32.cpp builds into the suite for 32- and 64-bit Windows.
#ifndef WXD_CONFORMANCE_WIN32_H
#define WXD_CONFORMANCE_WIN32_H

#include "conformance/harness.h"
#include "module_loader.h"

namespace wxd::conformance {

void runWin32LoaderChecks(const Module& module, Report& report);

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_WIN32_H
