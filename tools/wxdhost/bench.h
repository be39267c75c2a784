// SPDX-License-Identifier: MIT
// bench.h - throughput of a driver module's buffer operations.
#ifndef WXDHOST_BENCH_H
#define WXDHOST_BENCH_H

#include <cstdio>

#include "cipher_module.h"

namespace wxdhost {

// Prints a table of encrypt and decrypt throughput in MB/s (10^6 bytes per second) for buffers of
// 64 B, 1 KiB, 64 KiB and 1 MiB, each timed for about `secondsPerCell`, under a random key.
void runBench(const CipherModule& module, double secondsPerCell, std::FILE* out);

}  // namespace wxdhost

#endif  // WXDHOST_BENCH_H
