// SPDX-License-Identifier: MIT
// module_exports.h - the seven exports of a built module, resolved by name after dlopen,
// for the safety tests that run the module as a host does.
#ifndef IDEA_SAFETY_MODULE_EXPORTS_H
#define IDEA_SAFETY_MODULE_EXPORTS_H

#include <dlfcn.h>

#include <cstdio>
#include <type_traits>

#include "idea_driver.h"

struct ModuleExports {
  IDEA_GetDriverInfoFn getDriverInfo;
  IDEA_SelfTestFn selfTest;
  IDEA_CreateWorkContextFn createWorkContext;
  IDEA_ResetWorkContextFn resetWorkContext;
  IDEA_DestroyWorkContextFn destroyWorkContext;
  IDEA_EncryptBufferFn encryptBuffer;
  IDEA_DecryptBufferFn decryptBuffer;
};

// Loads the module at `path` for the rest of the process. Prints the reason and returns
// false when it cannot be loaded or lacks an export.
inline bool loadModuleExports(const char* path, ModuleExports& exports) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
    return false;
  }
  bool complete = true;
  auto resolve = [&](auto& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
    if (function == nullptr) {
      std::fprintf(stderr, "%s lacks export %s\n", path, name);
      complete = false;
    }
  };
  resolve(exports.getDriverInfo, "IDEA_GetDriverInfo");
  resolve(exports.selfTest, "IDEA_SelfTest");
  resolve(exports.createWorkContext, "IDEA_CreateWorkContext");
  resolve(exports.resetWorkContext, "IDEA_ResetWorkContext");
  resolve(exports.destroyWorkContext, "IDEA_DestroyWorkContext");
  resolve(exports.encryptBuffer, "IDEA_EncryptBuffer");
  resolve(exports.decryptBuffer, "IDEA_DecryptBuffer");
  return complete;
}

#endif  // IDEA_SAFETY_MODULE_EXPORTS_H
