// SPDX-License-Identifier: MIT
// module_loader.h - loading a driver module and resolving its seven exports by name.
//
// dlopen/dlsym on ELF platforms, LoadLibraryExW/GetProcAddress on Windows; a bare file name
// means the file in the current folder (on Windows first the one beside the program), never one
// found along a search path. The module is
// unloaded when its Module goes away, so the resolved addresses are valid only as long
// as the Module that produced them.
#ifndef WXD_MODULE_LOADER_H
#define WXD_MODULE_LOADER_H

#include <string>

#include "export_names.h"
#include "idea_driver.h"

namespace wxd {

// The seven exports, resolved by name.
struct DriverApi {
#define WXD_API_MEMBER(name, member, type, index) type member = nullptr;
  WXD_DRIVER_EXPORTS(WXD_API_MEMBER)
#undef WXD_API_MEMBER
};

// Owns the dlopen or LoadLibrary handle; movable, not copyable.
class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  ~Module();

  // Loads the module file and resolves the seven exports by name. On failure returns
  // false, leaves this Module empty and sets `error` to one line naming the problem
  // ("cannot load PATH: reason", "PATH lacks export NAME").
  bool load(const std::string& path, std::string& error);

  const DriverApi& api() const { return api_; }
  // HMODULE or dlopen handle, for ordinal look-ups on Windows; null when nothing is loaded.
  void* handle() const { return handle_; }

 private:
  void unload();

  void* handle_ = nullptr;
  DriverApi api_;
};

}  // namespace wxd

#endif  // WXD_MODULE_LOADER_H
