// SPDX-License-Identifier: MIT
// os_common.cpp - the parts of the system services that are the same on every system.
#include <cstdio>

#include "failure.h"
#include "os.h"

namespace wxdhost {

void fillRandom(std::uint8_t* out, std::size_t size) {
  std::string error;
  if (!fillFromSystemRandom(out, size, error)) throw Failure(error);
}

std::string randomHexSuffix() {
  std::uint8_t bytes[6];
  fillRandom(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  // Each round writes two digits and a zero that the next round overwrites; the last round, at hex
  // + 10, puts its zero in hex[12], the array's final element.
  for (std::size_t i = 0; i < sizeof bytes; ++i)
    std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(bytes[i]));
  return hex;
}

std::size_t InputFile::read(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  // The byte atEnd() took comes first, or the data would lose it; a read of size 0 leaves it
  // pending.
  if (pending_ >= 0 && size > 0) {
    out[got++] = static_cast<std::uint8_t>(pending_);
    pending_ = -1;
  }
  while (got < size) {
    const std::size_t n = readSome(out + got, size - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

bool InputFile::atEnd() {
  // Reading again here would overwrite the byte already held.
  if (pending_ >= 0) return false;
  std::uint8_t byte = 0;
  if (readSome(&byte, 1) == 0) return true;
  pending_ = byte;
  return false;
}

std::size_t InputFile::readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  // Threads only ever store true here and publish no other data through the flag, so relaxed order
  // is enough.
  readAtUsed_.store(true, std::memory_order_relaxed);
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = readSomeAt(offset + got, out + got, size - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::optional<std::uint64_t> InputFile::regularSize() const {
  return regularSize_;
}

}  // namespace wxdhost
