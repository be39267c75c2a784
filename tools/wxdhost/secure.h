// SPDX-License-Identifier: MIT
// secure.h - wiping key material so that the optimiser keeps the stores.
#ifndef WXDHOST_SECURE_H
#define WXDHOST_SECURE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wxdhost {

// The wipe must survive full optimisation, which drops stores to memory that is freed or goes
// out of scope next. With GCC and Clang a plain memset (as fast as the library's, for the
// chunk buffers' megabytes) is followed by a barrier that is handed the pointer and may read
// any memory, so the zeros count as used; elsewhere stores through a volatile pointer, which
// count as observable behaviour.
inline void secureWipe(void* data, std::size_t size) {
#if defined(__GNUC__) || defined(__clang__)
  std::memset(data, 0, size);
  __asm__ __volatile__("" : : "r"(data) : "memory");
#else
  volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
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
