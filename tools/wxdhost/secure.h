// SPDX-License-Identifier: MIT
// secure.h - wiping key material so that the optimiser keeps the stores.
#ifndef WXDHOST_SECURE_H
#define WXDHOST_SECURE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace wxdhost {

// Stores through a volatile pointer count as observable behaviour, so a build with full
// optimisation cannot drop them as dead stores before the memory is freed or goes out of scope.
// The barrier after them keeps later code from being moved above the wipe.
inline void secureWipe(void* data, std::size_t size) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
#if defined(__GNUC__) || defined(__clang__)
  __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
}

// Asks the system to keep the pages under [data, data + size) out of swap (mlock, VirtualLock)
// and out of core dumps (MADV_DONTDUMP). Best effort and silent: a process that may not lock
// memory, or has used up its allowance, keeps its pages as they are. The pages are not unlocked
// afterwards, since another secret may share them; they are few (os_posix.cpp, os_windows.cpp).
void keepPagesPrivate(void* data, std::size_t size);

// A fixed-size byte array that wipes itself when it goes out of scope, for keys, raw key file
// contents and work contexts, and whose pages are kept out of swap and core dumps where the
// system allows. Not copyable, so no stray copy of the secret escapes the wipe.
template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() { keepPagesPrivate(bytes_.data(), N); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
  void wipe() { secureWipe(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace wxdhost

#endif  // WXDHOST_SECURE_H
