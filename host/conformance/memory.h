// SPDX-License-Identifier: MIT
// memory.h - the conformance suite's memory: mappings between no-access guard
// pages, and a trap that turns a fault inside one call into a result instead of the end
// of the process.
//
// POSIX: mmap, mprotect, sigaction and siglongjmp. Windows (32 and 64 bits): VirtualAlloc,
// VirtualProtect and a vectored exception handler that resumes the thread in a jump back
// to the trap. Nothing is kept between calls but the one armed trap.
#ifndef WXD_CONFORMANCE_MEMORY_H
#define WXD_CONFORMANCE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace wxd {

size_t pageSize();

// `bytes` readable and writable bytes, rounded up to whole pages, with a no-access page
// right below and right above. `sparse` reserves the address space without committing
// memory for it (MAP_NORESERVE; MEM_RESERVE then MEM_COMMIT): untouched pages cost none.
class GuardedMapping {
 public:
  explicit GuardedMapping(size_t bytes, bool sparse = false);
  GuardedMapping(const GuardedMapping&) = delete;
  GuardedMapping& operator=(const GuardedMapping&) = delete;
  ~GuardedMapping();

  // False when the address space or the system refused the mapping.
  bool ok() const { return base_ != nullptr; }
  // The first accessible byte (just above the lower guard) and the first byte of the upper
  // guard.
  uint8_t* begin() const { return base_ == nullptr ? nullptr : base_ + page_; }
  uint8_t* end() const { return begin() + accessible_; }
  // Makes whole pages of [from, from + bytes) no-access or accessible again; both ends are
  // rounded outwards to pages.
  bool protect(uint8_t* from, size_t bytes, bool accessible) const;
  // Gives the pages of [from, from + bytes) back to the system (rounded inwards); they
  // read as zeros afterwards.
  void discard(uint8_t* from, size_t bytes) const;

 private:
  uint8_t* base_ = nullptr;  // the lower guard
  size_t page_ = 0;
  size_t accessible_ = 0;
};

// What stopped a trapped call.
struct Fault {
  bool faulted = false;
  uintptr_t address = 0;  // the address the access went to, when the system tells (else 0)
};

// Runs `body(context)`. A memory fault inside it (an access to a guard page, an unmapped
// address or an aligned-only access to an unaligned operand) abandons the body and is
// returned; whatever the body had written stays as it was. One trap at a time, on one
// thread.
Fault runTrapped(void (*body)(void*), void* context);

template <typename F>
Fault trapped(F&& body) {
  using Body = std::remove_reference_t<F>;
  return runTrapped([](void* f) { (*static_cast<Body*>(f))(); }, &body);
}

}  // namespace wxd

#endif  // WXD_CONFORMANCE_MEMORY_H
