// SPDX-License-Identifier: MIT
// export_names.h - the seven exports of a driver module, listed once for every program that
// loads or checks one: the host library's loader, the conformance suite and the tests. In
// the order of their Windows ordinals, 1 to 7 (src/driver/IDEA.def). Freestanding.
#ifndef WXD_EXPORT_NAMES_H
#define WXD_EXPORT_NAMES_H

// X(name, member of wxd::DriverApi, pointer type of idea_driver.h)
#define WXD_DRIVER_EXPORTS(X)                                               \
  X(IDEA_GetDriverInfo, getDriverInfo, IDEA_GetDriverInfoFn)                \
  X(IDEA_SelfTest, selfTest, IDEA_SelfTestFn)                               \
  X(IDEA_CreateWorkContext, createWorkContext, IDEA_CreateWorkContextFn)    \
  X(IDEA_ResetWorkContext, resetWorkContext, IDEA_ResetWorkContextFn)       \
  X(IDEA_DestroyWorkContext, destroyWorkContext, IDEA_DestroyWorkContextFn) \
  X(IDEA_EncryptBuffer, encryptBuffer, IDEA_EncryptBufferFn)                \
  X(IDEA_DecryptBuffer, decryptBuffer, IDEA_DecryptBufferFn)

namespace wxd {

#define WXD_EXPORT_NAME(name, member, type) #name,
inline constexpr const char* kExportNames[] = {WXD_DRIVER_EXPORTS(WXD_EXPORT_NAME)};
#undef WXD_EXPORT_NAME
inline constexpr int kExportCount = sizeof kExportNames / sizeof kExportNames[0];

}  // namespace wxd

#endif  // WXD_EXPORT_NAMES_H
