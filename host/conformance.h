// conformance.h - the black-box conformance suite of a driver module.
#ifndef WXD_CONFORMANCE_H
#define WXD_CONFORMANCE_H

#include <cstdio>

#include "module_loader.h"

namespace wxd {

// Runs the black-box conformance suite against a loaded module. Prints one line per failed
// check (and nothing else per passed check) to `out`, then the closing line
// "N passed, M failed". Returns the number of failed checks.
//
// On i386 every call of an export goes through wxd_cdecl_call, so an export that removes
// its own arguments fails the suite. Not reentrant: the IV callback records into state of
// the suite's own.
int runConformance(const Module& module, std::FILE* out);

}  // namespace wxd

#endif  // WXD_CONFORMANCE_H
