// SPDX-License-Identifier: MIT
// conformance_win32.h - the part of the conformance suite that only the Windows loader can
// answer: ordinals, thread notifications, unloading and the entry point itself.
//
// runConformance (conformance.cpp) calls runWin32LoaderChecks under #ifdef _WIN32 and
// counts and reports each check through its own report; conformance_win32.cpp builds into
// the suite for 32- and 64-bit Windows.
#ifndef WXD_CONFORMANCE_WIN32_H
#define WXD_CONFORMANCE_WIN32_H

#include <functional>
#include <string>

#include "module_loader.h"

namespace wxd {

// Takes the outcome of one check; `failure` is the line that reports it when `ok` is false.
using CheckSink = std::function<void(bool ok, const std::string& failure)>;

// Checks against a module that `module` has loaded with LoadLibraryA:
// - ordinals 1..7 resolve to the same addresses as the seven names, ordinal 8 to nothing;
// - the module keeps working across a thread's start and end, which the loader announces
//   to the entry point;
// - a copy of the file under another name loads (relocated, as the first module holds its
//   preferred base), works, unloads (FreeLibrary ends its last reference, so the loader
//   calls the entry point with the detach reason) and loads again;
// - the copy's entry point, called directly, returns 1 for each reason code and, on i386,
//   removes its 12 argument bytes.
// Each check goes to `check` once.
void runWin32LoaderChecks(const Module& module, const CheckSink& check);

}  // namespace wxd

#endif  // WXD_CONFORMANCE_WIN32_H
