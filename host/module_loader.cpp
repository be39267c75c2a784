// module_loader.cpp - the platform's loader behind wxd::Module.
#include "module_loader.h"

#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace wxd {

namespace {

#if defined(_WIN32)

void* openModule(const std::string& path, std::string& reason) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    const DWORD code = GetLastError();
    char text[256] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, text, sizeof text, nullptr);
    reason = length != 0 ? std::string(text, length) : "error " + std::to_string(code);
    // The system's texts end in a line break; the error is one line.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
      reason.pop_back();
    }
  }
  return reinterpret_cast<void*>(module);
}

void* findExport(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void closeModule(void* module) {
  FreeLibrary(static_cast<HMODULE>(module));
}

#else

void* openModule(const std::string& path, std::string& reason) {
  // A path without a slash would make dlopen search the library path instead of the file.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* text = dlerror();
    reason = text != nullptr ? text : "unknown error";
  }
  return module;
}

void* findExport(void* module, const char* name) {
  return dlsym(module, name);
}

void closeModule(void* module) {
  dlclose(module);
}

#endif

// Object and function pointers have the same width on every platform that the module
// targets; the loaders hand out the one as the other.
template <typename Fn>
bool resolve(void* module, const char* name, Fn& fn) {
  void* address = findExport(module, name);
  fn = reinterpret_cast<Fn>(address);
  return address != nullptr;
}

}  // namespace

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), api_(std::exchange(other.api_, {})) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    unload();
    handle_ = std::exchange(other.handle_, nullptr);
    api_ = std::exchange(other.api_, {});
  }
  return *this;
}

Module::~Module() {
  unload();
}

void Module::unload() {
  if (handle_ != nullptr) closeModule(handle_);
  handle_ = nullptr;
  api_ = {};
}

bool Module::load(const std::string& path, std::string& error) {
  unload();
  std::string reason;
  void* module = openModule(path, reason);
  if (module == nullptr) {
    error = "cannot load " + path + ": " + reason;
    return false;
  }
  DriverApi api;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& fn) {
    if (missing == nullptr && !resolve(module, name, fn)) missing = name;
  };
  need("IDEA_GetDriverInfo", api.getDriverInfo);
  need("IDEA_SelfTest", api.selfTest);
  need("IDEA_CreateWorkContext", api.createWorkContext);
  need("IDEA_ResetWorkContext", api.resetWorkContext);
  need("IDEA_DestroyWorkContext", api.destroyWorkContext);
  need("IDEA_EncryptBuffer", api.encryptBuffer);
  need("IDEA_DecryptBuffer", api.decryptBuffer);
  if (missing != nullptr) {
    closeModule(module);
    error = path + " lacks export " + missing;
    return false;
  }
  handle_ = module;
  api_ = api;
  return true;
}

}  // namespace wxd
