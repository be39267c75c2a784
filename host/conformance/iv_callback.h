// SPDX-License-Identifier: MIT
// iv_callback.h - the IV callback the checks hand the module, which records how it was called.
#ifndef WXD_CONFORMANCE_IV_CALLBACK_H
#define WXD_CONFORMANCE_IV_CALLBACK_H

#include <cstdint>
#include <cstring>

#include "conformance/bytes.h"
#include "idea_driver.h"

namespace wxd::conformance {

// The IV callback: writes `fill` into the buffer, records how it was called and what the
// context held at that moment.

struct CallbackLog {
  int calls = 0;
  const uint8_t* ivArgument = nullptr;
  uint32_t count = 0;
  const uint8_t* context = nullptr;  // snapshot taken from here when set
  Bytes contextDuringCall;
  Bytes fill = Bytes(8, 0);
  int32_t result = 0;

  void arm(const uint8_t* contextToWatch, const Bytes& bytes, int32_t value = 0) {
    *this = CallbackLog{};
    context = contextToWatch;
    fill = bytes;
    result = value;
  }
};
inline CallbackLog gLog;

inline int32_t IDEA_CALL recordingFill(uint8_t* iv, uint32_t count) {
  ++gLog.calls;
  gLog.ivArgument = iv;
  gLog.count = count;
  if (gLog.context != nullptr)
    gLog.contextDuringCall.assign(gLog.context, gLog.context + kContextSize);
  std::memcpy(iv, gLog.fill.data(), 8);
  return gLog.result;
}

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_IV_CALLBACK_H
