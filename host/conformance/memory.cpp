// SPDX-License-Identifier: MIT
// memory.cpp - guard-page mappings and the fault trap of the conformance suite
// (see memory.h), for POSIX systems and for Windows.
#include "conformance/memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace wxd {

namespace {

size_t roundUp(size_t bytes, size_t page) {
  return (bytes + page - 1) / page * page;
}

}  // namespace

#if defined(_WIN32)

size_t pageSize() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
}

// Reserved whole as no-access, then the inner pages committed: untouched committed pages
// take no memory on Windows either, so `sparse` changes nothing here.
GuardedMapping::GuardedMapping(size_t bytes, bool /*sparse*/) {
  page_ = pageSize();
  accessible_ = roundUp(bytes == 0 ? 1 : bytes, page_);
  if (accessible_ < bytes || accessible_ > SIZE_MAX - 2 * page_) return;
  void* base = VirtualAlloc(nullptr, accessible_ + 2 * page_, MEM_RESERVE, PAGE_NOACCESS);
  if (base == nullptr) return;
  if (VirtualAlloc(static_cast<uint8_t*>(base) + page_, accessible_, MEM_COMMIT, PAGE_READWRITE) ==
      nullptr) {
    VirtualFree(base, 0, MEM_RELEASE);
    return;
  }
  base_ = static_cast<uint8_t*>(base);
}

GuardedMapping::~GuardedMapping() {
  if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
}

bool GuardedMapping::protect(uint8_t* from, size_t bytes, bool accessible) const {
  DWORD old = 0;
  return VirtualProtect(from, bytes, accessible ? PAGE_READWRITE : PAGE_NOACCESS, &old) != 0;
}

void GuardedMapping::discard(uint8_t* from, size_t bytes) const {
  const uintptr_t first = roundUp(reinterpret_cast<uintptr_t>(from), page_);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(from) + bytes) / page_ * page_;
  if (last <= first) return;
  void* at = reinterpret_cast<void*>(first);
  VirtualFree(at, last - first, MEM_DECOMMIT);
  VirtualAlloc(at, last - first, MEM_COMMIT, PAGE_READWRITE);
}

namespace {

// The handler resumes the faulting thread on a stack of the trap's own, in trapLanding,
// which jumps back into runTrapped. The compiler's own setjmp is used: it saves only the
// frame and stack pointers, and neither the faulting code nor the suite registers an SEH
// frame in between that a jump could skip.
void* gJump[5];
alignas(16) uint8_t gLandingStack[64 * 1024];
volatile LONG gArmed = 0;
volatile uintptr_t gFaultAddress = 0;

[[noreturn]] void trapLanding() {
  __builtin_longjmp(gJump, 1);
}

LONG CALLBACK onException(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception->ExceptionRecord->ExceptionCode;
  if (gArmed == 0 ||
      (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_DATATYPE_MISALIGNMENT)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  gFaultAddress = code == EXCEPTION_ACCESS_VIOLATION
                      ? static_cast<uintptr_t>(exception->ExceptionRecord->ExceptionInformation[1])
                      : 0;
  gArmed = 0;
  // As if trapLanding had just been called, with the stack aligned as at any call.
  const uintptr_t top = reinterpret_cast<uintptr_t>(gLandingStack + sizeof gLandingStack);
  CONTEXT* context = exception->ContextRecord;
#if defined(_WIN64)
  context->Rsp = top - 64 - sizeof(void*);
  context->Rip = reinterpret_cast<uintptr_t>(&trapLanding);
#else
  context->Esp = static_cast<DWORD>(top - 64 - sizeof(void*));
  context->Eip = static_cast<DWORD>(reinterpret_cast<uintptr_t>(&trapLanding));
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Apart from runTrapped, so that the jump's target frame holds nothing but this call.
__attribute__((noinline)) bool runArmed(void (*body)(void*), void* context) {
  if (__builtin_setjmp(gJump) != 0) return false;
  gArmed = 1;
  body(context);
  gArmed = 0;
  return true;
}

}  // namespace

Fault runTrapped(void (*body)(void*), void* context) {
  void* const handler = AddVectoredExceptionHandler(1, onException);
  gFaultAddress = 0;
  Fault fault;
  fault.faulted = !runArmed(body, context);
  fault.address = fault.faulted ? gFaultAddress : 0;
  RemoveVectoredExceptionHandler(handler);
  return fault;
}

#else

size_t pageSize() {
  return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

GuardedMapping::GuardedMapping(size_t bytes, bool sparse) {
  page_ = pageSize();
  accessible_ = roundUp(bytes == 0 ? 1 : bytes, page_);
  if (accessible_ < bytes || accessible_ > SIZE_MAX - 2 * page_) return;
  const size_t total = accessible_ + 2 * page_;
  void* base = mmap(nullptr, total, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | (sparse ? MAP_NORESERVE : 0), -1, 0);
  if (base == MAP_FAILED) return;
  if (mprotect(static_cast<uint8_t*>(base) + page_, accessible_, PROT_READ | PROT_WRITE) != 0) {
    munmap(base, total);
    return;
  }
#if defined(MADV_HUGEPAGE)
  // Fewer, larger page faults where a long buffer is written whole.
  if (sparse) madvise(static_cast<uint8_t*>(base) + page_, accessible_, MADV_HUGEPAGE);
#endif
  base_ = static_cast<uint8_t*>(base);
}

GuardedMapping::~GuardedMapping() {
  if (base_ != nullptr) munmap(base_, accessible_ + 2 * page_);
}

bool GuardedMapping::protect(uint8_t* from, size_t bytes, bool accessible) const {
  const uintptr_t first = reinterpret_cast<uintptr_t>(from) / page_ * page_;
  const uintptr_t last = roundUp(reinterpret_cast<uintptr_t>(from) + bytes, page_);
  return mprotect(reinterpret_cast<void*>(first), last - first,
                  accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}

void GuardedMapping::discard(uint8_t* from, size_t bytes) const {
  const uintptr_t first = roundUp(reinterpret_cast<uintptr_t>(from), page_);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(from) + bytes) / page_ * page_;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

namespace {

sigjmp_buf gTrapJump;
volatile uintptr_t gFaultAddress = 0;

void onFault(int, siginfo_t* info, void*) {
  gFaultAddress = reinterpret_cast<uintptr_t>(info->si_addr);
  siglongjmp(gTrapJump, 1);
}

}  // namespace

Fault runTrapped(void (*body)(void*), void* context) {
  struct sigaction action = {};
  action.sa_sigaction = onFault;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  struct sigaction oldSegv = {}, oldBus = {};
  sigaction(SIGSEGV, &action, &oldSegv);
  sigaction(SIGBUS, &action, &oldBus);
  Fault fault;
  gFaultAddress = 0;
  // The signal mask is saved and restored with the jump, so the handler's blocked SIGSEGV
  // is unblocked again afterwards.
  if (sigsetjmp(gTrapJump, 1) == 0) {
    body(context);
  } else {
    fault.faulted = true;
    fault.address = gFaultAddress;
  }
  sigaction(SIGSEGV, &oldSegv, nullptr);
  sigaction(SIGBUS, &oldBus, nullptr);
  return fault;
}

#endif

}  // namespace wxd
