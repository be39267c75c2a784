// SPDX-License-Identifier: MIT
// bench.cpp - timing the driver's buffer operations on one stream per cell.
#include "bench.h"

#include <chrono>
#include <cstdint>
#include <vector>

#include "failure.h"
#include "os.h"

namespace wxdhost {

namespace {

struct BenchSize {
  std::size_t bytes;
  const char* label;
};

constexpr BenchSize kSizes[] = {
    {64, "64 B"}, {1024, "1 KiB"}, {64 * 1024, "64 KiB"}, {1024 * 1024, "1 MiB"}};

// Runs whole passes over `size` bytes until the time is up, so a cell costs about the same for
// every size; returns MB/s.
double measure(const CipherModule& module, const Key& key, Direction direction,
               std::uint8_t* buffer, std::size_t size, double seconds) {
  using Clock = std::chrono::steady_clock;
  std::uint8_t iv[IDEA_IV_SIZE] = {};
  CipherStream stream(module, key, direction, iv);
  stream.process(buffer, size);  // warm-up
  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) stream.process(buffer, size);
    bytes += 16 * static_cast<std::uint64_t>(size);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(bytes) / 1e6 / elapsed;
}

}  // namespace

void runBench(const CipherModule& module, double secondsPerCell, std::FILE* out) {
  Key key;
  std::string error;
  if (!fillFromSystemRandom(key.data(), key.size(), error)) throw Failure(error);
  std::vector<std::uint8_t> buffer(kSizes[3].bytes);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 131);

  std::fprintf(out, "module %s\n", module.path().c_str());
  std::fprintf(out, "%8s  %14s  %14s\n", "buffer", "encrypt MB/s", "decrypt MB/s");
  for (const BenchSize& s : kSizes) {
    const double enc =
        measure(module, key, Direction::Encrypt, buffer.data(), s.bytes, secondsPerCell);
    const double dec =
        measure(module, key, Direction::Decrypt, buffer.data(), s.bytes, secondsPerCell);
    std::fprintf(out, "%8s  %14.1f  %14.1f\n", s.label, enc, dec);
    std::fflush(out);
  }
}

}  // namespace wxdhost
