// SPDX-License-Identifier: MIT
// module_loader.cpp - the platform's loader behind wxd::Module.
#include "module_loader.h"

#include <string>
#include <utility>

#if defined(_WIN32)
#include <windows.h>

#include "system_message.h"
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace wxd {

namespace {

#if defined(_WIN32)

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::wstring fullPath(const std::wstring& path) {
  const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(written < n ? written : 0);
  return full.empty() ? path : full;
}

std::wstring besideExecutable(const std::wstring& name) {
  std::wstring exe(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  if (n == 0 || n >= exe.size()) return {};
  exe.resize(n);
  const std::size_t slash = exe.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash + 1) + name;
}

// The file to load, as a full path: the loader never searches for it. A bare name is looked
// for beside the program, then in the current folder, and never along PATH or the system's
// folders, where anyone who can plant a file would have it loaded instead.
std::wstring moduleFile(const std::string& path) {
  const std::wstring wide = widen(path);
  if (wide.find_first_of(L"\\/:") == std::wstring::npos) {
    const std::wstring beside = besideExecutable(wide);
    if (!beside.empty() && GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES)
      return beside;
  }
  return fullPath(wide);
}

void* openModule(const std::string& path, std::string& reason) {
  HMODULE module = LoadLibraryExW(moduleFile(path).c_str(), nullptr, 0);
  // The system's text names the file by its insert ("%1 is not a valid Win32 application").
  if (module == nullptr) reason = systemMessage(GetLastError(), path);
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
  // dlopen would wait for a FIFO's writer, or read a device: only a regular file is handed to
  // it, told by an open that never waits.
  const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) {
      reason = "not a regular file";
      return nullptr;
    }
  }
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
    // The name in quotes, so that an empty or spaced one shows as what it is.
    error = "cannot load '" + path + "': " + reason;
    return false;
  }
  DriverApi api;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& fn) {
    if (missing == nullptr && !resolve(module, name, fn)) missing = name;
  };
#define WXD_NEED(name, member, type, index) need(#name, api.member);
  WXD_DRIVER_EXPORTS(WXD_NEED)
#undef WXD_NEED
  if (missing != nullptr) {
    closeModule(module);
    error = "'" + path + "' lacks export " + missing;
    return false;
  }
  handle_ = module;
  api_ = api;
  return true;
}

}  // namespace wxd
