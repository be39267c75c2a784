// SPDX-License-Identifier: MIT
// guarded_exports.h - the module's exports as every check calls them: each call in the fault
// trap, on a painted stack, its buffers guarded, on i386 through the cdecl thunk.
#ifndef WXD_CONFORMANCE_GUARDED_EXPORTS_H
#define WXD_CONFORMANCE_GUARDED_EXPORTS_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "conformance/bytes.h"
#include "conformance/cdecl_thunk.h"
#include "conformance/guarded_buffer.h"
#include "conformance/memory.h"
#include "conformance/report.h"
#include "module_loader.h"

namespace wxd::conformance {

// Calls into the module. Each one runs in the fault trap, so a fault is one failed check
// named after the export and the group in progress. On i386 each goes through the cdecl
// thunk, with ESP by turns aligned and 4, 8 and 12 bytes off 16, and the first call of an
// export that moved ESP is remembered with the group that made it.

// The stack below the caller's frame is painted before every call with one of these by
// turns, so that a byte of a record that the module takes from its own stack without
// writing it first differs from what the record must hold, whatever the platform leaves
// there (often zeros, the very value of many a record byte).
constexpr uint8_t kStackPaints[] = {0xa5, 0x00, 0xff, 0x3c};
constexpr size_t kPaintedStackBytes = 16 * 1024;  // deeper than any call of the module goes

// Called right before an export, from the same frame: its own frame, the painted array, lies
// where the export's will.
inline __attribute__((noinline)) void paintStackBelow(uint8_t paint) {
  volatile uint8_t area[kPaintedStackBytes];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = paint;
}

template <typename T>
inline uint32_t toSlot(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  } else {
    return static_cast<uint32_t>(value);
  }
}

// The module's exports as every check calls them: in guarded buffers, in the fault trap, each
// call counted and its stack pointer and read-only arguments watched.
class GuardedExports {
 public:
  GuardedExports(const DriverApi& api, Report& report) : api_(api), report_(report) {}

  const char* group = "";       // names the checks in progress, for the reports below
  Fault lastFault;              // of the latest call
  bool expectFault = false;     // a fault is the expected outcome, which the caller checks
  bool buffersInPlace = false;  // the data buffers are guarded already, however they lie

  int32_t getDriverInfo(void* info) { return invoke(kGetDriverInfo, api_.getDriverInfo, info); }
  int32_t selfTest() { return invoke(kSelfTest, api_.selfTest); }
  // The key goes to the module in guarded memory of its own and must come back unchanged.
  int32_t create(void* context, const uint8_t* key, uint32_t ignored, uint32_t mode, uint8_t* iv,
                 IvFillProc fillIv) {
    Guarded guardedKey(IDEA_KEY_SIZE, "key");
    const Bytes keyBytes(key, key + IDEA_KEY_SIZE);
    guardedKey.fill(keyBytes);
    const int32_t result = invoke(kCreate, api_.createWorkContext, context, guardedKey.data(),
                                  ignored, mode, iv, fillIv);
    noteReadOnly(kCreate, "key", guardedKey, keyBytes);
    return result;
  }
  void reset(void* context, uint32_t mode, uint8_t* iv, IvFillProc fillIv) {
    invoke(kReset, api_.resetWorkContext, context, mode, iv, fillIv);
  }
  int32_t destroy(void* context) { return invoke(kDestroy, api_.destroyWorkContext, context); }
  void encrypt(void* context, const void* input, void* output, uint32_t length) {
    buffers(input, output, length, [&](const void* in, void* out) {
      invoke(kEncrypt, api_.encryptBuffer, context, in, out, length);
    });
  }
  // A given IV goes to the module in guarded memory of its own and must come back unchanged.
  void decrypt(void* context, const void* input, void* output, uint32_t length, const void* iv) {
    if (iv == nullptr) {
      buffers(input, output, length, [&](const void* in, void* out) {
        invoke(kDecrypt, api_.decryptBuffer, context, in, out, length, nullptr);
      });
      return;
    }
    Guarded guardedIv(IDEA_IV_SIZE, "decryption IV");
    const auto* ivBytes = static_cast<const uint8_t*>(iv);
    const Bytes ivCopy(ivBytes, ivBytes + IDEA_IV_SIZE);
    guardedIv.fill(ivCopy);
    buffers(input, output, length, [&](const void* in, void* out) {
      invoke(kDecrypt, api_.decryptBuffer, context, in, out, length, guardedIv.data());
    });
    noteReadOnly(kDecrypt, "IV", guardedIv, ivCopy);
  }

  // One check per export that was called: every call left ESP where the caller put it, and
  // no read-only argument changed.
  void reportCalls(Report& report) const {
    for (int e = 0; e < kExportCount; ++e) {
      if (calls_[e] == 0) continue;
      if constexpr (kCdeclThunk) {
        report.check(drift_[e] == 0,
                     "calling convention: %s moved ESP by %d bytes on return (first in %s); "
                     "the caller must remove the arguments",
                     kExportNames[e], static_cast<int>(drift_[e]), driftGroup_[e]);
      }
      if (e == kCreate || e == kDecrypt) {
        report.check(written_[e] == nullptr,
                     "%s wrote to the %s that it was given, which it may only read (first in "
                     "%s)",
                     kExportNames[e], written_[e], writtenGroup_[e]);
      }
    }
  }

 private:
  template <typename R, typename... A>
  R invoke(ExportIndex which, R(IDEA_CALL* fn)(A...), std::type_identity_t<A>... args) {
    ++calls_[which];
    [[maybe_unused]] const uint32_t misalign = 4 * static_cast<uint32_t>(totalCalls_++ % 4);
    uint32_t result = 0;
    const uint8_t paint = kStackPaints[static_cast<size_t>(totalCalls_) % std::size(kStackPaints)];
    lastFault = trapped([&] {
      paintStackBelow(paint);
#if defined(__i386__)
      const uint32_t slots[sizeof...(A) + 1] = {toSlot(args)..., 0};
      int32_t drift = 0;
      result = wxd_cdecl_call(reinterpret_cast<const void*>(fn), slots,
                              static_cast<uint32_t>(sizeof...(A)), &drift, misalign);
      if (drift != 0 && drift_[which] == 0) {
        drift_[which] = drift;
        driftGroup_[which] = group;
      }
#else
      if constexpr (std::is_void_v<R>) {
        fn(args...);
      } else {
        result = static_cast<uint32_t>(fn(args...));
      }
#endif
    });
    if (lastFault.faulted && !expectFault) {
      char stack[64] = "";
      if (kCdeclThunk && misalign != 0) {
        std::snprintf(stack, sizeof stack, " with ESP %u bytes off 16-byte alignment", misalign);
      }
      report_.check(false, "fault: %s in %s%s touched %s", kExportNames[which], group, stack,
                    describeFault(lastFault.address).c_str());
    }
    if constexpr (!std::is_void_v<R>) return static_cast<R>(result);
  }

  // Data buffers that do not already lie in guarded memory (those of tests that only
  // compare results) go to the module in guarded copies, laid out as the caller laid them
  // out: one region when they overlap, two when not. The output is copied back.
  template <typename Call>
  void buffers(const void* input, void* output, uint32_t length, const Call& call) {
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    if (length < IDEA_BLOCK_SIZE || in == nullptr || out == nullptr || buffersInPlace ||
        (regionHolding(in, length) != nullptr && regionHolding(out, length) != nullptr)) {
      call(input, output);
      return;
    }
    const uint8_t* low = in < out ? in : out;
    const uint8_t* high = in < out ? out : in;
    if (high < low + length) {  // one region over both
      const size_t span = static_cast<size_t>(high - low) + length;
      Guarded region(span, "data region");
      std::memcpy(region.data(), low, span);
      call(region.data() + (in - low), region.data() + (out - low));
      std::memcpy(out, region.data() + (out - low), length);
    } else {
      Guarded inCopy(length, "input"), outCopy(length, "output");
      std::memcpy(inCopy.data(), in, length);
      std::memcpy(outCopy.data(), out, length);
      call(inCopy.data(), outCopy.data());
      std::memcpy(out, outCopy.data(), length);
    }
  }

  void noteReadOnly(ExportIndex which, const char* what, const Guarded& copy, const Bytes& before) {
    if (written_[which] == nullptr && (copy.contents() != before || !copy.guardsIntact())) {
      written_[which] = what;
      writtenGroup_[which] = group;
    }
  }

  DriverApi api_;
  Report& report_;
  long totalCalls_ = 0;
  long calls_[kExportCount] = {};
  int32_t drift_[kExportCount] = {};
  const char* driftGroup_[kExportCount] = {};
  const char* written_[kExportCount] = {};
  const char* writtenGroup_[kExportCount] = {};
};

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_GUARDED_EXPORTS_H
