// SPDX-License-Identifier: MIT
// win32.cpp - the Windows loader checks of the conformance suite (see
// win32.h). The entry point is found through the loaded image's own headers,
// as the loader finds it; the unload checks use a copy of the module file under another
// name, so that its last FreeLibrary really unmaps it while `module` stays loaded.
#include "conformance/win32.h"

#if defined(_WIN32)

#include <windows.h>

#include <cstdint>
#include <string>

#include "conformance/cdecl_thunk.h"
#include "driver_info.h"

namespace wxd::conformance {

namespace {

// Passes each outcome on to the report and tells whether the check held, so that a failed
// step can skip the steps that build on it.
class Checks {
 public:
  explicit Checks(Report& report) : report_(report) {}
  bool expect(bool ok, const std::string& failure) {
    return report_.check(ok, "win32 loader: %s", failure.c_str());
  }

 private:
  Report& report_;
};

void* exportAt(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

// The loaded image's headers, as the loader left them in memory: PE32 for a 32-bit
// host, PE32+ for a 64-bit one (IMAGE_NT_HEADERS and its magic follow the host).
const IMAGE_NT_HEADERS* imageHeaders(HMODULE module) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) {
    return nullptr;
  }
  return nt;
}

// Calls the entry point with (module, reason, reserved) and returns its result; `drift`
// is how many argument bytes it removed (12 for the stdcall that the i386 loader uses;
// x86-64 has one convention, in which the caller owns the stack, so 0 there).
std::uint32_t callEntry(const void* entry, HMODULE module, std::uint32_t reason,
                        std::int32_t& drift) {
#if defined(__i386__)
  const std::uint32_t args[3] = {
      static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(module)), reason, 0};
  return wxd_cdecl_call(entry, args, 3, &drift);
#else
  drift = 0;
  using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
  return static_cast<std::uint32_t>(
      reinterpret_cast<Entry>(const_cast<void*>(entry))(module, reason, nullptr));
#endif
}

// What the loader's calls of the entry point leave for the entry to remove.
constexpr std::int32_t kEntryArgumentBytes = sizeof(void*) == 4 ? 12 : 0;

// The driver name as a module at `module` reports it, and whether its address lies in
// that module's image.
bool nameInImage(HMODULE module, IDEA_GetDriverInfoFn getDriverInfo, std::string& name) {
  const auto address = reinterpret_cast<std::uintptr_t>(queryDriverInfo(getDriverInfo).name);
  const IMAGE_NT_HEADERS* nt = imageHeaders(module);
  const auto base = reinterpret_cast<std::uintptr_t>(module);
  if (nt == nullptr || address < base || address >= base + nt->OptionalHeader.SizeOfImage) {
    return false;
  }
  name = reinterpret_cast<const char*>(address);
  return true;
}

struct ThreadWork {
  IDEA_SelfTestFn selfTest;
  IDEA_GetDriverInfoFn getDriverInfo;
};

// A thread that uses the module while the loader announces its start and end.
DWORD WINAPI useModuleOnThread(void* parameter) {
  const auto* work = static_cast<const ThreadWork*>(parameter);
  std::uint8_t record[IDEA_DRIVER_INFO_SIZE] = {IDEA_DRIVER_INFO_SIZE, 0};
  if (work->getDriverInfo(record) != 0) return 2;
  return work->selfTest() == 0 ? 0 : 1;
}

bool runThread(const ThreadWork& work, DWORD& exitCode) {
  HANDLE thread =
      CreateThread(nullptr, 0, useModuleOnThread, const_cast<ThreadWork*>(&work), 0, nullptr);
  if (thread == nullptr) return false;
  const bool ended = WaitForSingleObject(thread, 10000) == WAIT_OBJECT_0;
  const bool known = ended && GetExitCodeThread(thread, &exitCode) != 0;
  CloseHandle(thread);
  return known;
}

void checkOrdinals(Checks& checks, HMODULE module) {
  for (int i = 0; i < kExportCount; ++i) {
    const int ordinal = i + 1;
    void* byName = exportAt(module, kExportNames[i]);
    void* byOrdinal = exportAt(module, MAKEINTRESOURCEA(ordinal));
    checks.expect(byName != nullptr && byOrdinal == byName,
                  "ordinal " + std::to_string(ordinal) + " does not resolve to " + kExportNames[i]);
  }
  checks.expect(exportAt(module, MAKEINTRESOURCEA(kExportCount + 1)) == nullptr,
                "ordinal 8 resolves to an address; the module has seven exports");
}

// Calls the entry point of `module` as the loader would, once per reason code. The
// loader's own attach is in force, so detach comes before attach: a module with a C
// runtime behind its entry point then ends as it began, and its unload does not tear
// down twice (attach before detach crashes such a module at FreeLibrary). Made on a copy
// that is unloaded right after, so that no fault reaches the module under test.
void checkEntryPoint(Checks& checks, HMODULE module, IDEA_SelfTestFn selfTest,
                     const std::string& prefix) {
  const IMAGE_NT_HEADERS* nt = imageHeaders(module);
  if (!checks.expect(nt != nullptr && nt->OptionalHeader.AddressOfEntryPoint != 0,
                     prefix + "the loaded image lacks this host's PE headers or an entry point")) {
    return;
  }
  const void* entry =
      reinterpret_cast<const std::uint8_t*>(module) + nt->OptionalHeader.AddressOfEntryPoint;
  const DWORD reasons[] = {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH,
                           DLL_PROCESS_ATTACH};
  for (DWORD reason : reasons) {
    std::int32_t drift = -1;
    const std::uint32_t result = callEntry(entry, module, reason, drift);
    checks.expect(result == 1, prefix + "entry point returned " + std::to_string(result) +
                                   " for reason " + std::to_string(reason) + ", not 1");
    checks.expect(drift == kEntryArgumentBytes,
                  prefix + "entry point removed " + std::to_string(drift) +
                      " argument bytes for reason " + std::to_string(reason) + ", not " +
                      std::to_string(kEntryArgumentBytes) + " (the loader's convention)");
  }
  // Nothing was set up or torn down, not even by a detach notification out of turn.
  checks.expect(selfTest() == 0, prefix + "self-test fails after direct calls of the entry point");
}

void checkThread(Checks& checks, const DriverApi& api) {
  const ThreadWork work = {api.selfTest, api.getDriverInfo};
  DWORD exitCode = 0xffffffff;
  const bool ran = runThread(work, exitCode);
  checks.expect(ran && exitCode == 0,
                ran ? "a thread using the module ended with " + std::to_string(exitCode) + ", not 0"
                    : "a thread using the module did not start or end");
  checks.expect(api.selfTest() == 0, "self-test fails after a thread's start and end");
}

std::string modulePath(HMODULE module) {
  char path[MAX_PATH * 2];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  return length != 0 && length < sizeof path ? std::string(path, length) : std::string();
}

// Loads the copy, uses it, lets a thread use it, and unloads it; the copy must be gone
// afterwards, so its entry point has seen a process detach.
void loadUseUnload(Checks& checks, const std::string& copy, const char* round,
                   bool callEntryPoint) {
  const std::string prefix = std::string(round) + " load of a copy: ";
  HMODULE module = LoadLibraryA(copy.c_str());
  if (!checks.expect(module != nullptr, prefix + "LoadLibraryA failed")) return;
  const auto selfTest =
      reinterpret_cast<IDEA_SelfTestFn>(exportAt(module, kExportNames[kSelfTest]));
  const auto getDriverInfo =
      reinterpret_cast<IDEA_GetDriverInfoFn>(exportAt(module, kExportNames[kGetDriverInfo]));
  if (checks.expect(selfTest != nullptr && getDriverInfo != nullptr,
                    prefix + "exports do not resolve")) {
    checks.expect(selfTest() == 0, prefix + "self-test fails");
    if (callEntryPoint) checkEntryPoint(checks, module, selfTest, prefix);
    // The copy lies at another base than the first module, so the loader has relocated
    // it: the name's address must have moved with it.
    std::string name;
    checks.expect(nameInImage(module, getDriverInfo, name) && name == IDEA_DRIVER_NAME,
                  prefix + "name address outside the copy's image or not the name");
    DWORD exitCode = 0xffffffff;
    checks.expect(runThread({selfTest, getDriverInfo}, exitCode) && exitCode == 0,
                  prefix + "a thread using it failed or did not end");
  }
  checks.expect(FreeLibrary(module) != 0, prefix + "FreeLibrary failed");
  checks.expect(GetModuleHandleA(copy.c_str()) == nullptr,
                prefix + "the copy is still loaded after FreeLibrary");
}

}  // namespace

void runWin32LoaderChecks(const Module& module, Report& report) {
  Checks checks(report);
  const auto loaded = static_cast<HMODULE>(module.handle());
  const DriverApi& api = module.api();

  checkOrdinals(checks, loaded);
  checkThread(checks, api);

  const std::string original = modulePath(loaded);
  char directory[MAX_PATH];
  const DWORD length = GetTempPathA(sizeof directory, directory);
  const std::string copy = std::string(directory, length < sizeof directory ? length : 0) +
                           "wxd-unload-" + std::to_string(GetCurrentProcessId()) + ".wxd";
  if (checks.expect(
          !original.empty() && length != 0 && CopyFileA(original.c_str(), copy.c_str(), FALSE) != 0,
          "cannot copy the module file for the unload checks")) {
    loadUseUnload(checks, copy, "first", true);
    loadUseUnload(checks, copy, "second", false);
    DeleteFileA(copy.c_str());
  }
  // The copy's load and unload left the first module alone.
  checks.expect(api.selfTest() == 0, "self-test fails after a copy's load and unload");
}

}  // namespace wxd::conformance

#endif  // _WIN32
