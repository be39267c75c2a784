// SPDX-License-Identifier: MIT
// suite.h - the black-box conformance suite of a driver module.
#ifndef WXD_CONFORMANCE_SUITE_H
#define WXD_CONFORMANCE_SUITE_H

#include <cstdio>

#include "module_loader.h"

namespace wxd {

// Runs the black-box conformance suite against a loaded module. Prints one line per failed
// check (and nothing else per passed check, only a line for a check that cannot run here)
// to `out`, then the closing line "N passed, M failed". Returns the number of failed checks.
//
// Every buffer the module is handed lies against a no-access guard page, and a fault in a
// call is trapped and counted as a failed check that names the export and the buffer it
// missed, so the suite goes on. On i386 every call of an export goes through
// wxd_cdecl_call, with the stack by turns aligned and 4, 8 and 12 bytes off, so an export
// that removes its own arguments or needs an aligned stack fails the suite. One in-place
// call of each direction spans more than 2^31 bytes (2 GiB written for a few seconds);
// where the address space cannot hold it, it is skipped with a line saying so.
//
// Not reentrant: the IV callback records into state of the suite's own, and the fault
// trap is one per process.
int runConformance(const Module& module, std::FILE* out);

}  // namespace wxd

#endif  // WXD_CONFORMANCE_SUITE_H
