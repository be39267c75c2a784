// SPDX-License-Identifier: MIT
// export_names.h - the seven exports of a driver module, listed once for every program that
// loads or checks one: the host library's loader, the conformance suite and the tests. In
// the order of their Windows ordinals, 1 to 7 (src/driver/IDEA.def). Freestanding.
#ifndef WXD_EXPORT_NAMES_H
#define WXD_EXPORT_NAMES_H

// X(name, member of wxd::DriverApi, pointer type of idea_driver.h, index in kExportNames)
#define WXD_DRIVER_EXPORTS(X)                                                         \
  X(IDEA_GetDriverInfo, getDriverInfo, IDEA_GetDriverInfoFn, kGetDriverInfo)          \
  X(IDEA_SelfTest, selfTest, IDEA_SelfTestFn, kSelfTest)                              \
  X(IDEA_CreateWorkContext, createWorkContext, IDEA_CreateWorkContextFn, kCreate)     \
  X(IDEA_ResetWorkContext, resetWorkContext, IDEA_ResetWorkContextFn, kReset)         \
  X(IDEA_DestroyWorkContext, destroyWorkContext, IDEA_DestroyWorkContextFn, kDestroy) \
  X(IDEA_EncryptBuffer, encryptBuffer, IDEA_EncryptBufferFn, kEncrypt)                \
  X(IDEA_DecryptBuffer, decryptBuffer, IDEA_DecryptBufferFn, kDecrypt)

namespace wxd {

#define WXD_EXPORT_NAME(name, member, type, index) #name,
inline constexpr const char* kExportNames[] = {WXD_DRIVER_EXPORTS(WXD_EXPORT_NAME)};
#undef WXD_EXPORT_NAME
inline constexpr int kExportCount = sizeof kExportNames / sizeof kExportNames[0];

// An export's place in kExportNames, for tables kept per export.
#define WXD_EXPORT_INDEX(name, member, type, index) index,
enum ExportIndex : int { WXD_DRIVER_EXPORTS(WXD_EXPORT_INDEX) };
#undef WXD_EXPORT_INDEX

}  // namespace wxd

#endif  // WXD_EXPORT_NAMES_H
