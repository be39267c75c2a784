// conformance_win32.h - the part of the conformance suite that only the Windows loader can
// answer: ordinals, thread notifications, unloading and the entry point itself.
//
// runConformance (conformance.cpp) calls runWin32LoaderChecks under #ifdef _WIN32 and adds
// its counts to its own; this file builds only into Windows programs.
#ifndef WXD_CONFORMANCE_WIN32_H
#define WXD_CONFORMANCE_WIN32_H

#include <cstdio>

#include "module_loader.h"

namespace wxd {

struct CheckCounts {
  int passed = 0;
  int failed = 0;
};

// Checks against a module that `module` has loaded with LoadLibraryA:
// - ordinals 1..7 resolve to the same addresses as the seven names, ordinal 8 to nothing;
// - the entry point returns 1 for each reason code and removes its 12 argument bytes;
// - the module keeps working across a thread's start and end, which the loader announces
//   to the entry point;
// - a second copy of the file loads, works, unloads (FreeLibrary ends its last reference,
//   so the loader calls the entry point with the detach reason) and loads again.
// Prints one line per failed check to `out`, nothing for a passed one.
CheckCounts runWin32LoaderChecks(const Module& module, std::FILE* out);

}  // namespace wxd

#endif  // WXD_CONFORMANCE_WIN32_H
