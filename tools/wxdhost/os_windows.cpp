// SPDX-License-Identifier: MIT
// os_windows.cpp - the tool's system services on Windows: wide-character file calls (names are
// UTF-8 inside the tool), the system's own message texts, and replace-by-rename.
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include "failure.h"
#include "os.h"
#include "secure.h"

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

// The system's text for an error code, on one line.
std::string errorText(DWORD code) {
  wchar_t text[512] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     text, sizeof text / sizeof text[0], nullptr);
  std::string message = length != 0 ? utf8FromWide(text, length) : std::string();
  // System messages end in a full stop and a line break; "Access is denied.\r\n" becomes "Access
  // is denied", which fits inside a longer message.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  // A code the system has no text for still gives something to look up, such as "error 12345".
  return message.empty() ? "error " + std::to_string(code) : message;
}

std::string lastErrorText() {
  return errorText(GetLastError());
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

// Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down. Returning FALSE hands the
// event on to the default handler, which ends the process.
BOOL WINAPI onConsoleEvent(DWORD) {
  // The system runs this on a thread of its own while the tool may still be writing. The path was
  // converted beforehand, so nothing is allocated here, and the temporary's handle shares
  // deletion, so the call can work while the file is open.
  if (cleanupTempSet) DeleteFileW(cleanupTempPath);
  if (cleanupConsole != nullptr) SetConsoleMode(cleanupConsole, cleanupConsoleMode);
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
  if (file == INVALID_HANDLE_VALUE) throw Failure(path + ": " + lastErrorText());
  SmallFile result;
  for (;;) {
    std::uint8_t spare = 0;
    // Once the buffer is full, one more byte is asked for, to tell a file that just fits from a
    // longer one. With a capacity of 100, a 100-byte file then reads 0 and ends normally, while a
    // 101-byte file fills the spare byte and sets tooLong, with size staying at 100.
    std::uint8_t* where = result.size < capacity ? buffer + result.size : &spare;
    const DWORD want = result.size < capacity ? static_cast<DWORD>(capacity - result.size) : 1;
    DWORD n = 0;
    if (!ReadFile(file, where, want, &n, nullptr)) {
      // The text is fetched before CloseHandle(), which may change the last error.
      const std::string reason = lastErrorText();
      CloseHandle(file);
      throw Failure(path + ": " + reason);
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
  // CREATE_NEW refuses a name that exists, so nothing is overwritten, and the share mode of 0
  // keeps others from opening the file until it is closed.
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw Failure("cannot create " + path + ": " + lastErrorText());
  DWORD written = 0;
  const bool ok = WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr) &&
                  written == size && FlushFileBuffers(file);
  const std::string reason = ok ? std::string() : lastErrorText();
  CloseHandle(file);
  if (!ok) {
    // Removes the partial file. It cannot be one that was there before, since CREATE_NEW has just
    // made it.
    DeleteFileW(wide.c_str());
    throw Failure("cannot write " + path + ": " + reason);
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

InputFile::InputFile(const std::string& path) : label_(path == "-" ? "standard input" : path) {
  HANDLE file = GetStdHandle(STD_INPUT_HANDLE);
  if (path != "-") {
    file = CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw Failure("cannot open " + path + ": " + lastErrorText());
    // Only a handle opened here is closed by the destructor; the standard input handle belongs to
    // the process.
    owned_ = true;
  }
  handle_ = fromHandle(file);
  identity_ = identityOf(file);
  LARGE_INTEGER size;
  if (identity_.known && GetFileSizeEx(file, &size))
    regularSize_ = static_cast<std::uint64_t>(size.QuadPart);
}

InputFile::~InputFile() {
  if (owned_) CloseHandle(asHandle(handle_));
}

// May return less than was asked for, and 0 means the end of the input, so a caller wanting a full
// buffer has to loop. A single call is capped at 1 GiB because ReadFile() takes a 32-bit count.
std::size_t InputFile::readSome(std::uint8_t* out, std::size_t size) {
  DWORD n = 0;
  const DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (ReadFile(asHandle(handle_), out, want, &n, nullptr)) return n;
  // The writer of a pipe has closed it: the end of the input.
  if (GetLastError() == ERROR_BROKEN_PIPE) return 0;
  throw Failure("cannot read " + label_ + ": " + lastErrorText());
}

OutputFile::OutputFile(const std::string& path, const InputFile& input, bool force,
                       bool refuseTerminal)
    : label_(path == "-" ? "standard output" : path), target_(path) {
  HANDLE file = GetStdHandle(STD_OUTPUT_HANDLE);
  if (path != "-") {
    const std::wstring wide = wideFromUtf8(path);
    // A probe that asks only for attributes, so it neither changes the file nor needs the right to
    // read its contents. The backup flag is what lets a directory be opened, so that it can be
    // named in the error below.
    HANDLE existing = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // A missing target is the normal case for a new file. Other codes, such as access denied,
      // leave it unknown whether something is there, so they stop the run.
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND)
        throw Failure("cannot write " + label_ + ": " + errorText(code));
      openTemporary();
      return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    const bool onDisk =
        GetFileType(existing) == FILE_TYPE_DISK && GetFileInformationByHandle(existing, &info);
    const FileIdentity id = identityOf(existing);
    CloseHandle(existing);
    if (onDisk) {
      if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        throw Failure("cannot write " + label_ + ": it is a directory");
      // Compares identities, not names, so another spelling or a hard link of the input is caught
      // as well. It comes before the check of force, which therefore cannot override it.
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
      throw Failure("cannot open " + label_ + ": " + lastErrorText());
  }
  handle_ = fromHandle(file);
  direct_ = true;
  standardOutput_ = path == "-";
  if (refuseTerminal && isConsole(file)) {
    // The destructor does not run for an object whose constructor throws, so a handle opened here
    // has to be closed here.
    if (path != "-") CloseHandle(file);
    handle_ = -1;
    throw Failure("will not write ciphertext to a terminal (" + label_ + ")");
  }
  // Catches standard input and output redirected to the same file, which no comparison of paths
  // could show.
  if (identityOf(file) == input.identity()) {
    if (path != "-") CloseHandle(file);
    handle_ = -1;
    throw Failure("cannot write " + label_ + ": it is the input file; write elsewhere");
  }
}

void OutputFile::openTemporary() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = target_ + ".tmp-" + randomHexSuffix();
    // Registered before the file is created, so there is no moment at which it exists without the
    // handler knowing its name.
    registerTemporary(temp_);
    HANDLE file =
        CreateFileW(wideFromUtf8(temp_).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    // Only a name already taken is worth another random suffix; a missing directory or a refused
    // access would fail the same way 16 times.
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
      throw Failure("cannot create " + label_ + ": " + errorText(code));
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
  // Reads the last error itself, so it must be called straight after the failed system call.
  throw Failure("cannot write " + label_ + ": " + lastErrorText());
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

void OutputFile::commit() {
  HANDLE file = asHandle(handle_);
  if (direct_) {
    // Only a disk file is flushed; on a console the call fails, which would turn a good run into
    // an error.
    if (GetFileType(file) == FILE_TYPE_DISK && !FlushFileBuffers(file)) failWrite();
    return;
  }
  // The order matters: the data reaches the disk, the deletion mark comes off, the handle closes,
  // and only then does the target's name change hands. A failure at any step leaves temp_ set for
  // discard() to remove.
  if (!FlushFileBuffers(file)) failWrite();
  FILE_DISPOSITION_INFO keep = {FALSE};
  if (deleteOnClose_ && !SetFileInformationByHandle(file, FileDispositionInfo, &keep, sizeof keep))
    failWrite();
  deleteOnClose_ = false;
  // Given up before the close, so that discard() does not close the same handle again if this
  // fails.
  handle_ = -1;
  if (!CloseHandle(file)) failWrite();
  // Without the replace flag, the rename fails if the target has been created since the
  // constructor looked, so that file is kept.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replacing_ ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(wideFromUtf8(temp_).c_str(), wideFromUtf8(target_).c_str(), flags)) {
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)
      throw Failure(label_ + " appeared while wxdhost was writing; it was left as it is");
    throw Failure("cannot write " + label_ + ": " + errorText(code));
  }
  // The temporary name no longer exists after the rename, so both records of it are dropped and
  // neither discard() nor the handler tries to delete it.
  temp_.clear();
  unregisterTemporary();
}

}  // namespace wxdhost
