// SPDX-License-Identifier: MIT
// os_windows.cpp - the tool's system services on Windows: wide-character file calls (names are
// UTF-8 inside the tool), the system's own message texts, files for their owner alone, and
// replace-by-rename.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>
// windows.h first: bcrypt.h, aclapi.h and sddl.h need its types.
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include "failure.h"
#include "os.h"
#include "secure.h"
#include "system_message.h"

namespace wxdhost {

// Gives the tool its Windows services: random bytes, a prompt without echo, small files read or
// created whole, and the input and output streams. An output naming a new or existing disk file
// goes to a temporary file beside the target; commit() renames it into place, and destruction
// before that removes it. Devices, pipes and standard output are written in place, so bytes sent
// there cannot be taken back. The temporary's path and the console's mode are also kept in
// globals, because the console handler needs them while the main thread may be anywhere. That
// handler acts only once installCleanupHandlers() has run.
std::wstring wideFromUtf8(const std::string& utf8) {
  if (utf8.empty()) return {};
  // Called without a buffer, the conversion only counts: the three bytes of "aé" give 2 units. The
  // explicit length keeps a terminator out of the count.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string utf8FromWide(const wchar_t* wide, std::size_t size) {
  // The conversion treats a length of 0 as an error, so an empty text is answered here.
  if (size == 0) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), utf8.data(), n, nullptr, nullptr);
  return utf8;
}

namespace {

// The system's text for an error code, on one line; `subject`, the file the call was about,
// fills the text's insert where it has one.
std::string errorText(DWORD code, const std::string& subject = {}) {
  return wxd::systemMessage(code, subject);
}

std::string lastErrorText(const std::string& subject = {}) {
  return errorText(GetLastError(), subject);
}

HANDLE asHandle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}

std::intptr_t fromHandle(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

bool isConsole(HANDLE handle) {
  DWORD mode = 0;
  // NUL is a character device too, so the file type alone is not enough; only a real console also
  // has a mode to report.
  return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
}

// The 128-bit file ID where the system has it (ReFS needs all of it; on NTFS it is the 64-bit
// index), else the 64-bit index. Wine answers only the first for an inherited standard handle,
// and without the volume's serial, so that one is compared by the ID alone.
FileIdentity identityOf(HANDLE handle) {
  FileIdentity id;
  // Pipes and consoles keep the default identity, so the callers get no file ID to rely on for
  // them.
  if (GetFileType(handle) != FILE_TYPE_DISK) return id;
  FILE_ID_INFO full;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &full, sizeof full)) {
    std::uint64_t low = 0, high = 0;
    std::memcpy(&low, full.FileId.Identifier, sizeof low);
    std::memcpy(&high, full.FileId.Identifier + sizeof low, sizeof high);
    id.known = true;
    // Cut to 32 bits, the width of the serial number that the fallback branch below stores in the
    // same field.
    id.device = full.VolumeSerialNumber & 0xffffffffu;
    id.deviceKnown = full.VolumeSerialNumber != 0;
    // Folds 128 bits into 64. The multiplication binds first, so with a high half of 0 the result
    // is just the low half: low 57 and high 0 give 57.
    id.index = low ^ high * 0x9e3779b97f4a7c15u;
  } else if (GetFileInformationByHandle(handle, &info)) {
    id.known = true;
    id.device = info.dwVolumeSerialNumber;
    id.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  }
  return id;
}

// What the process's token says of `kind` (TokenUser, TokenDefaultDacl); empty when it cannot
// be read.
std::vector<std::uint8_t> tokenInformation(TOKEN_INFORMATION_CLASS kind) {
  std::vector<std::uint8_t> info;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return info;
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  info.resize(size);
  if (size == 0 || !GetTokenInformation(token, kind, info.data(), size, &size)) info.clear();
  CloseHandle(token);
  return info;
}

PSID sidOf(const std::vector<std::uint8_t>& tokenUser) {
  return tokenUser.empty() ? nullptr
                           : reinterpret_cast<const TOKEN_USER*>(tokenUser.data())->User.Sid;
}

// The security descriptor of a file for the current user alone: the user owns it, and its DACL
// grants the user full access and nobody else anything. The DACL is protected, so nothing of the
// folder's is inherited; SYSTEM and Administrators reach such a file only through privileges
// (backup, taking ownership), as they reach any file.
class OwnerOnlyAccess {
 public:
  OwnerOnlyAccess() : user_(tokenInformation(TokenUser)) {
    const PSID user = sidOf(user_);
    const DWORD size =
        user == nullptr ? 0 : sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user);
    acl_.resize(size);
    const PACL dacl = reinterpret_cast<PACL>(acl_.data());
    if (user == nullptr || !InitializeAcl(dacl, size, ACL_REVISION) ||
        !AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, user) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, user, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      throw Failure("cannot describe a file for the current user alone: " + lastErrorText());
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
  OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL dacl() { return reinterpret_cast<PACL>(acl_.data()); }

 private:
  std::vector<std::uint8_t> user_;
  std::vector<std::uint8_t> acl_;
  SECURITY_DESCRIPTOR descriptor_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
};

// The DACL of an open file, as a self-relative security descriptor; empty when the handle may
// not read it.
std::vector<std::uint8_t> daclOf(HANDLE file) {
  std::vector<std::uint8_t> copy;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return copy;
  const auto* bytes = static_cast<const std::uint8_t*>(descriptor);
  copy.assign(bytes, bytes + GetSecurityDescriptorLength(descriptor));
  LocalFree(descriptor);
  return copy;
}

// Gives `file` exactly `dacl`, protected from what its folder passes on. (Through the kernel's
// call: SetSecurityInfo under Wine adds the folder's entries even to a protected DACL.)
bool setProtectedDacl(HANDLE file, PACL dacl) {
  SECURITY_DESCRIPTOR descriptor;
  return InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED) &&
         SetKernelObjectSecurity(
             file, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &descriptor);
}

// Gives `file` the DACL of `descriptor`. One that inherits from its folder inherits again (the
// file is in the same folder); any other is copied as it is and protected, so that nothing the
// folder passes on is added to it. (Wine shows every file's DACL as one that inherits nothing,
// made from its Unix mode.)
bool setDaclAs(HANDLE file, const std::vector<std::uint8_t>& descriptor) {
  const PSECURITY_DESCRIPTOR from =
      const_cast<PSECURITY_DESCRIPTOR>(static_cast<const void*>(descriptor.data()));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (descriptor.empty() || !GetSecurityDescriptorDacl(from, &present, &dacl, &defaulted) ||
      !GetSecurityDescriptorControl(from, &control, &revision))
    return false;
  bool inherits = false;
  for (DWORD i = 0; present && dacl != nullptr && !(control & SE_DACL_PROTECTED) &&
                    i < dacl->AceCount && !inherits;
       ++i) {
    void* entry = nullptr;
    inherits = GetAce(dacl, i, &entry) &&
               (static_cast<const ACE_HEADER*>(entry)->AceFlags & INHERITED_ACE) != 0;
  }
  if (!inherits) return setProtectedDacl(file, present ? dacl : nullptr);
  return SetSecurityInfo(file, SE_FILE_OBJECT,
                         DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

// Gives `file` what a new file in its folder gets: the entries the folder passes on to files,
// or, where it passes on none, the token's default DACL.
bool setNewFileDacl(HANDLE file) {
  ACL none;
  if (!InitializeAcl(&none, sizeof none, ACL_REVISION) ||
      SetSecurityInfo(file, SE_FILE_OBJECT,
                      DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &none, nullptr) != ERROR_SUCCESS)
    return false;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL inherited = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &inherited,
                      nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  const bool empty = inherited != nullptr && inherited->AceCount == 0;
  LocalFree(descriptor);
  if (!empty) return true;
  const std::vector<std::uint8_t> defaults = tokenInformation(TokenDefaultDacl);
  const PACL dacl = defaults.empty()
                        ? nullptr
                        : reinterpret_cast<const TOKEN_DEFAULT_DACL*>(defaults.data())->DefaultDacl;
  return dacl != nullptr && SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

// A SID as icacls takes it: "*S-1-5-...".
std::string sidText(PSID sid) {
  std::string result(1, '*');
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  result += utf8FromWide(text, std::wcslen(text));
  LocalFree(text);
  return result;
}

// An account's name for messages: DOMAIN\name, or its SID where it has no name.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    return sidText(sid);
  std::string result = utf8FromWide(domain, domainSize);
  if (!result.empty()) result += '\\';
  result += utf8FromWide(name, nameSize);
  return result;
}

// For the warning on a key or passphrase file: whether anyone but its owner, the current user,
// SYSTEM and Administrators may read or change it by its DACL, who they are, and the icacls
// line that leaves it to the user. Only entries that allow are counted: one that denies the
// same account first would make a warning too many, never one too few. A volume without
// access lists (FAT) has nothing to tell.
void describeOthers(HANDLE file, const std::string& path, SmallFile& result) {
  DWORD flags = 0;
  if (!GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) ||
      !(flags & FILE_PERSISTENT_ACLS))
    return;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return;
  const std::vector<std::uint8_t> tokenUser = tokenInformation(TokenUser);
  const PSID user = sidOf(tokenUser);
  const auto trusted = [&](PSID sid) {
    return (owner != nullptr && EqualSid(sid, owner)) || (user != nullptr && EqualSid(sid, user)) ||
           IsWellKnownSid(sid, WinLocalSystemSid) ||
           IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
  };
  GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                             FILE_ALL_ACCESS};
  std::vector<std::string> names;
  std::string explicitOthers;
  const auto add = [&](const std::string& name) {
    for (const std::string& known : names)
      if (known == name) return;
    names.push_back(name);
  };
  if (dacl == nullptr) {
    // No DACL at all: anyone may do anything.
    result.readableByOthers = result.writableByOthers = true;
    add("Everyone");
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
      continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = &allowed->SidStart;
    if (trusted(sid)) continue;
    ACCESS_MASK mask = allowed->Mask;
    MapGenericMask(&mask, &mapping);
    const bool reads = (mask & FILE_READ_DATA) != 0;
    // Whoever may change the DACL or the owner may give themselves the rest.
    const bool writes =
        (mask & (FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER)) != 0;
    if (!reads && !writes) continue;
    result.readableByOthers |= reads;
    result.writableByOthers |= writes;
    const std::string name = accountName(sid);
    add(name);
    if (!(header->AceFlags & INHERITED_ACE)) explicitOthers += ' ' + sidText(sid);
  }
  LocalFree(descriptor);
  if (!result.readableByOthers && !result.writableByOthers) return;
  for (const std::string& name : names) result.others += (result.others.empty() ? "" : ", ") + name;
  // /inheritance:r drops what the folder passes on, /remove:g the others' own entries, and
  // /grant:r leaves the user full access.
  result.fix = "remove them with: icacls \"" + path + "\" /inheritance:r /grant:r \"" +
               (user != nullptr ? accountName(user) : std::string("%USERNAME%")) + ":F\"" +
               (explicitOthers.empty() ? "" : " /remove:g" + explicitOthers);
}

// What the console handler must undo before the process ends: the output's temporary file and
// the console whose echo is off.
wchar_t cleanupTempPath[32768];
volatile LONG cleanupTempSet = 0;
HANDLE cleanupConsole = nullptr;
DWORD cleanupConsoleMode = 0;

void registerTemporary(const std::string& path) {
  const std::wstring wide = wideFromUtf8(path);
  // The array must also hold the terminator, so 32767 units is the longest path taken. A longer
  // one is not registered, and the handler will not delete that file.
  if (wide.size() >= sizeof cleanupTempPath / sizeof cleanupTempPath[0]) return;
  // The flag is down while the path is being copied and goes up only afterwards, so a handler
  // starting in between does not take a half-written name for a finished one.
  InterlockedExchange(&cleanupTempSet, 0);
  std::memcpy(cleanupTempPath, wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
  InterlockedExchange(&cleanupTempSet, 1);
}

void unregisterTemporary() {
  InterlockedExchange(&cleanupTempSet, 0);
}

// The progress line's columns on the console, or -1 for a line left open elsewhere; 0: none.
volatile LONG cleanupProgress = 0;

void clearProgressForConsoleEvent() {
  const LONG shown = InterlockedExchange(&cleanupProgress, 0);
  const HANDLE stderrHandle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD written = 0;
  if (shown < 0) WriteFile(stderrHandle, "\n", 1, &written, nullptr);
  if (shown <= 0) return;
  static const char kBlanks[] = "                                ";
  constexpr LONG kStep = sizeof kBlanks - 1;
  WriteFile(stderrHandle, "\r", 1, &written, nullptr);
  for (LONG left = shown; left > 0; left -= kStep)
    WriteFile(stderrHandle, kBlanks, static_cast<DWORD>(left < kStep ? left : kStep), &written,
              nullptr);
  WriteFile(stderrHandle, "\r", 1, &written, nullptr);
}

// Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down. Returning FALSE hands the
// event on to the default handler, which ends the process.
BOOL WINAPI onConsoleEvent(DWORD) {
  if (cleanupTempSet) DeleteFileW(cleanupTempPath);
  if (cleanupConsole != nullptr) SetConsoleMode(cleanupConsole, cleanupConsoleMode);
  clearProgressForConsoleEvent();
  return FALSE;
}

}  // namespace

// Reports failure through the return value and error instead of throwing. The size is passed on as
// a 32-bit ULONG, so it must fit in one.
bool fillFromSystemRandom(std::uint8_t* out, std::size_t size, std::string& error) {
  // The system-preferred generator needs no algorithm handle to open and close.
  NTSTATUS status =
      BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status != 0) {
    char text[64];
    std::snprintf(text, sizeof text, "BCryptGenRandom failed (status 0x%08lx)",
                  static_cast<unsigned long>(status));
    error = text;
    return false;
  }
  return true;
}

std::size_t copyReadable(const void* from, char* to, std::size_t size) {
  // ReadProcessMemory fails where a plain read would fault: one byte at a time, so that a text
  // that runs into an unmapped page still gives what comes before it.
  const auto* bytes = static_cast<const char*>(from);
  std::size_t copied = 0;
  SIZE_T got = 0;
  while (copied < size &&
         ReadProcessMemory(GetCurrentProcess(), bytes + copied, to + copied, 1, &got) && got == 1) {
    if (to[copied++] == '\0') break;
  }
  return copied;
}

bool stderrIsTerminal() {
  return isConsole(GetStdHandle(STD_ERROR_HANDLE));
}

void disableCoreDumps() {}

void keepPagesPrivate(void* data, std::size_t size) {
  // Within the process's minimum working set only; beyond it the call fails and changes nothing.
  const DWORD saved = GetLastError();
  if (size != 0) VirtualLock(data, size);
  // Puts back the caller's last error, so that a refused lock does not replace the code a later
  // message is built from.
  SetLastError(saved);
}

void installCleanupHandlers() {
  // A process started with Ctrl+C ignored keeps ignoring it: adding a handler does not undo that.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void registerProgressLine(std::size_t width, bool terminal) {
  constexpr std::size_t kMostColumns = 4096;
  InterlockedExchange(&cleanupProgress,
                      width == 0  ? 0
                      : !terminal ? -1
                                  : static_cast<LONG>(width < kMostColumns ? width : kMostColumns));
}

std::string executableDirectory() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // A full buffer means the path was cut short, so it counts as a failure like 0 does; both give
  // an empty string.
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  const std::size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return {};
  // The separator stays on, so a file name can be appended directly: "C:\bin\tool.exe" gives
  // "C:\bin\".
  return utf8FromWide(path.data(), slash + 1);
}

SmallFile readSmallFile(const std::string& path, std::uint8_t* buffer, std::size_t capacity) {
  HANDLE file = CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure(quotedName(path) + ": " + lastErrorText(path));
  SmallFile result;
  describeOthers(file, path, result);
  for (;;) {
    std::uint8_t spare = 0;
    std::uint8_t* where = result.size < capacity ? buffer + result.size : &spare;
    const DWORD want = result.size < capacity ? static_cast<DWORD>(capacity - result.size) : 1;
    DWORD n = 0;
    if (!ReadFile(file, where, want, &n, nullptr)) {
      const std::string reason = lastErrorText(path);
      CloseHandle(file);
      throw Failure(quotedName(path) + ": " + reason);
    }
    if (n == 0) break;
    if (where == &spare) {
      secureWipe(&spare, 1);
      result.tooLong = true;
      break;
    }
    result.size += n;
  }
  CloseHandle(file);
  return result;
}

void writeNewPrivateFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const std::wstring wide = wideFromUtf8(path);
  OwnerOnlyAccess access;
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, access.attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw Failure("cannot create " + quotedName(path) + ": " + lastErrorText(path));
  DWORD written = 0;
  const bool ok = WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) &&
                  written == size && FlushFileBuffers(file);
  const std::string reason = ok ? std::string() : lastErrorText(path);
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(wide.c_str());
    throw Failure("cannot write " + quotedName(path) + ": " + reason);
  }
}

std::size_t readLineWithoutEcho(const char* prompt, std::uint8_t* buffer, std::size_t capacity) {
  // Opened by name, so the prompt and the answer use the console even when standard input or
  // output is redirected.
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) {
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    throw Failure("--passphrase needs a console to read from; scripts give --passphrase-file");
  }
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD written = 0;
  if (out != INVALID_HANDLE_VALUE)
    WriteFile(out, prompt, static_cast<DWORD>(std::strlen(prompt)), &written, nullptr);
  // The mode is stored before the handle, because the handler takes a non-null handle as the sign
  // that there is a mode to restore.
  cleanupConsoleMode = mode;
  cleanupConsole = in;
  SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) &
                         ~static_cast<DWORD>(ENABLE_ECHO_INPUT));

  // UTF-16 from the console, at most four UTF-8 bytes for each unit kept.
  wchar_t wide[1024 + 2];
  DWORD read = 0;
  const BOOL ok = ReadConsoleW(in, wide, sizeof wide / sizeof wide[0], &read, nullptr);
  SetConsoleMode(in, mode);
  // Cleared before the handle is closed below, so a handler starting later does not use a closed
  // handle.
  cleanupConsole = nullptr;
  if (out != INVALID_HANDLE_VALUE) {
    WriteFile(out, "\r\n", 2, &written, nullptr);
    CloseHandle(out);
  }
  CloseHandle(in);
  std::size_t units = ok ? read : 0;
  // A line feed at the end shows that the whole line fitted. The buffer has room for 1024 units
  // plus CR and LF; a longer line fills it without reaching the line feed and is refused below.
  const bool ended = units > 0 && wide[units - 1] == L'\n';
  while (units > 0 && (wide[units - 1] == L'\n' || wide[units - 1] == L'\r')) --units;
  int length = 0;
  if (units > 0)
    length = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(units),
                                 reinterpret_cast<char*>(buffer), static_cast<int>(capacity),
                                 nullptr, nullptr);
  // Wiped before the checks that follow, so that each throw leaves no copy of the passphrase in
  // this buffer.
  secureWipe(wide, sizeof wide);
  if (!ok) throw Failure("cannot read the passphrase: " + lastErrorText());
  if (!ended && units == 0) throw Failure("no passphrase was entered");
  // A length of 0 for a line with text means the UTF-8 form did not fit: 400 units of three bytes
  // each need 1200 bytes. An empty line that was properly ended passes and returns 0.
  if (!ended || (units > 0 && length == 0))
    throw Failure("the passphrase is longer than " + std::to_string(capacity) + " bytes");
  return static_cast<std::size_t>(length);
}

InputFile::InputFile(const std::string& path)
    : label_(path == "-" ? "standard input" : quotedName(path)) {
  HANDLE file = GetStdHandle(STD_INPUT_HANDLE);
  if (path != "-") {
    file = CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      throw Failure("cannot open " + quotedName(path) + ": " + lastErrorText(path));
    owned_ = true;
  }
  handle_ = fromHandle(file);
  identity_ = identityOf(file);
  LARGE_INTEGER size;
  if (identity_.known && GetFileSizeEx(file, &size)) {
    regularSize_ = static_cast<std::uint64_t>(size.QuadPart);
    LARGE_INTEGER start = {};
    const LARGE_INTEGER here = {};
    if ((owned_ || SetFilePointerEx(file, here, &start, FILE_CURRENT)) &&
        size.QuadPart > start.QuadPart) {
      start_ = static_cast<std::uint64_t>(start.QuadPart);
      positionedSize_ = static_cast<std::uint64_t>(size.QuadPart - start.QuadPart);
      regularSize_ = positionedSize_;
    }
  }
}

namespace {

// A synchronous handle read or written at an offset: the system serializes the calls on one
// handle, which keeps them correct from any thread.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED where = {};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

}  // namespace

InputFile::~InputFile() {
  if (owned_) {
    CloseHandle(asHandle(handle_));
  } else if (readAtUsed_.load()) {
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(start_ + *positionedSize_);
    SetFilePointerEx(asHandle(handle_), end, nullptr, FILE_BEGIN);
  }
}

std::size_t InputFile::readSome(std::uint8_t* out, std::size_t size) {
  DWORD n = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (ReadFile(asHandle(handle_), out, want, &n, nullptr)) return n;
  // The writer of a pipe has closed it: the end of the input.
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
  throw Failure("cannot read " + label_ + ": " + lastErrorText(label_));
}

std::size_t InputFile::readSomeAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  DWORD n = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  OVERLAPPED where = at(start_ + offset);
  if (ReadFile(asHandle(handle_), out, want, &n, &where)) return n;
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  throw Failure("cannot read " + label_ + ": " + lastErrorText());
}

OutputFile::OutputFile(const std::string& path, const InputFile& input, bool force,
                       bool refuseTerminal)
    : label_(path == "-" ? "standard output" : quotedName(path)), target_(path) {
  HANDLE file = GetStdHandle(STD_OUTPUT_HANDLE);
  if (path != "-") {
    const std::wstring wide = wideFromUtf8(path);
    // READ_CONTROL too, for the DACL a replaced file's successor keeps; what cannot be opened so
    // (a file whose DACL the user may not read is still one the user may replace, and a device
    // may refuse it) is looked at as before, without.
    const auto look = [&](DWORD access) {
      return CreateFileW(wide.c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    };
    HANDLE existing = look(FILE_READ_ATTRIBUTES | READ_CONTROL);
    if (existing == INVALID_HANDLE_VALUE) existing = look(FILE_READ_ATTRIBUTES);
    if (existing == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        throw Failure("cannot write " + label_ + ": " + errorText(code, label_));
      openTemporary();
      return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool onDisk =
        GetFileType(existing) == FILE_TYPE_DISK && GetFileInformationByHandle(existing, &info);
    const FileIdentity id = identityOf(existing);
    if (onDisk) access_ = daclOf(existing);
    CloseHandle(existing);
    if (onDisk) {
      if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        throw Failure("cannot write " + label_ + ": it is a directory");
      if (id == input.identity())
        throw Failure("cannot write " + label_ + ": it is the input file; write elsewhere");
      if (!force) throw Failure(label_ + " exists; give --force to replace it");
      replacing_ = true;
      openTemporary();
      return;
    }
    // A device (NUL, CON) or a pipe: written in place.
    file = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      throw Failure("cannot open " + label_ + ": " + lastErrorText(label_));
  }
  handle_ = fromHandle(file);
  direct_ = true;
  standardOutput_ = path == "-";
  if (refuseTerminal && isConsole(file)) {
    if (path != "-") CloseHandle(file);
    handle_ = -1;
    throw Failure("will not write ciphertext to a terminal (" + label_ + ")");
  }
  if (identityOf(file) == input.identity()) {
    if (path != "-") CloseHandle(file);
    handle_ = -1;
    throw Failure("cannot write " + label_ + ": it is the input file; write elsewhere");
  }
}

void OutputFile::openTemporary() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = target_ + ".tmp-" + randomHexSuffix();
    registerTemporary(temp_);
    // WRITE_DAC, for the access that commit() gives OUT.
    OwnerOnlyAccess access;
    HANDLE file = CreateFileW(wideFromUtf8(temp_).c_str(),
                              GENERIC_WRITE | DELETE | READ_CONTROL | WRITE_DAC, FILE_SHARE_DELETE,
                              access.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_ = fromHandle(file);
      // Deleted when its last handle closes, also when the process is killed outright, until
      // commit() takes the mark off. Best effort: a file system that refuses keeps the named
      // file, which the console handler and discard() still remove.
      FILE_DISPOSITION_INFO disposition = {TRUE};
      deleteOnClose_ =
          SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
      return;
    }
    const DWORD code = GetLastError();
    unregisterTemporary();
    temp_.clear();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
      throw Failure("cannot create " + label_ + ": " + errorText(code, label_));
  }
  throw Failure("cannot create a temporary file beside " + label_);
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() {
  // Closed first, which already deletes a file still marked for deletion; DeleteFileW() then finds
  // nothing, and its result is ignored. After a successful commit() of a temporary, the handle is
  // -1 and temp_ is empty, so nothing is touched.
  if (handle_ != -1 && !standardOutput_) CloseHandle(asHandle(handle_));
  handle_ = -1;
  if (!temp_.empty()) {
    DeleteFileW(wideFromUtf8(temp_).c_str());
    temp_.clear();
  }
  unregisterTemporary();
}

void OutputFile::failWrite() {
  throw Failure("cannot write " + label_ + ": " + lastErrorText(label_));
}

void OutputFile::write(const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t rest = size - done;
    // WriteFile() counts in 32 bits, so large data goes out in pieces: 2.5 GiB is asked for as 1,
    // 1 and 0.5 GiB.
    const DWORD want = rest > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest);
    DWORD n = 0;
    if (!WriteFile(asHandle(handle_), data + done, want, &n, nullptr)) failWrite();
    done += n;
  }
}

void OutputFile::writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const std::size_t rest = size - done;
    const DWORD want = rest > 0x40000000 ? 0x40000000 : static_cast<DWORD>(rest);
    DWORD n = 0;
    OVERLAPPED where = at(offset + done);
    if (!WriteFile(asHandle(handle_), data + done, want, &n, &where)) failWrite();
    done += n;
  }
}

// The system writes back on its own; FlushFileBuffers at the commit decides.
void OutputFile::startWriteBack(std::uint64_t, std::uint64_t) {}

void OutputFile::commit() {
  HANDLE file = asHandle(handle_);
  if (direct_) {
    if (GetFileType(file) == FILE_TYPE_DISK && !FlushFileBuffers(file)) failWrite();
    return;
  }
  if (!FlushFileBuffers(file)) failWrite();
  // Before the rename, so that OUT never has its name with the temporary file's access: the
  // replaced file's DACL, else what a new file in the folder gets. Where neither can be set (a
  // folder whose own DACL the user may not read), OUT stays the user's alone, more private and
  // never less.
  if (!(replacing_ && setDaclAs(file, access_)) && !setNewFileDacl(file)) {
    OwnerOnlyAccess own;
    setProtectedDacl(file, own.dacl());
  }
  FILE_DISPOSITION_INFO keep = {FALSE};
  if (deleteOnClose_ && !SetFileInformationByHandle(file, FileDispositionInfo, &keep, sizeof keep))
    failWrite();
  deleteOnClose_ = false;
  handle_ = -1;
  if (!CloseHandle(file)) failWrite();
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacing_ ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(wideFromUtf8(temp_).c_str(), wideFromUtf8(target_).c_str(), flags)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
      throw Failure(label_ + " appeared while wxdhost was writing; it was left as it is");
    throw Failure("cannot write " + label_ + ": " + errorText(code, label_));
  }
  temp_.clear();
  unregisterTemporary();
}

}  // namespace wxdhost
