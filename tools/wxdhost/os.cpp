// os.cpp - random bytes, files and streams on Linux and Windows.
#include "os.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "failure.h"

#ifndef O_BINARY
// Where the platform has no text mode the flag is zero, so the open calls can include it
// everywhere without effect.
#define O_BINARY 0
#endif

namespace wxdhost {
namespace {

void closeDescriptor(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  close(fd);
#endif
}

}  // namespace

// Copies the text at once, since a later strerror call may overwrite the buffer it returned.
// Callers must pass an errno value taken before any other call that could change it.
std::string systemErrorText(int errnum) {
  return std::strerror(errnum);
}

// Reports failure through the return value and `error` instead of throwing. On false, `out` may be
// partly filled and must not be used.
bool fillFromSystemRandom(std::uint8_t* out, std::size_t size, std::string& error) {
#ifdef _WIN32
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
#else
  // getrandom blocks only until the kernel's pool is first seeded; requests of up to 256 bytes
  // are never cut short once it is, but a signal can still interrupt the wait.
  std::size_t done = 0;
  // Larger requests may return fewer bytes than asked for, so each round continues at `done` with
  // what is left. A size of zero succeeds without a call.
  while (done < size) {
    ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = "getrandom failed: " + systemErrorText(errno);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
#endif
}

void disableCoreDumps() {
#ifndef _WIN32
  // The hard limit is set to zero along with the soft one, so an unprivileged process cannot raise
  // it again later.
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
#endif
}

// Keeps the trailing separator, "/usr/bin/wxdhost" giving "/usr/bin/", so a file name can be
// appended directly. An empty result means unknown and makes defaultModulePath turn to argv[0].
std::string executableDirectory() {
  std::string path;
#ifdef _WIN32
  char buffer[MAX_PATH * 4];
  DWORD n = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(sizeof buffer));
  if (n == 0 || n >= sizeof buffer) return {};
  path.assign(buffer, n);
#else
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long path silently and adds no terminator. A completely full buffer is
  // therefore taken as cut off, and the length is passed on explicitly.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  path.assign(buffer, static_cast<std::size_t>(n));
#endif
  std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

void setBinaryMode(std::FILE* stream) {
#ifdef _WIN32
  // In text mode the Windows runtime turns each "\n" written into "\r\n", which would corrupt
  // binary data.
  _setmode(_fileno(stream), _O_BINARY);
#else
  (void)stream;
#endif
}

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

// Pipes, terminals and devices give no value, which is different from 0, the size of an empty
// regular file.
std::optional<std::uint64_t> regularFileSize(std::FILE* stream) {
#ifdef _WIN32
  struct _stati64 st;
  if (_fstati64(_fileno(stream), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG) return {};
#else
  struct stat st;
  if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode)) return {};
#endif
  return static_cast<std::uint64_t>(st.st_size);
}

// Fills the buffer, then tries to read one byte more to tell an exact fit from a longer file. With
// a capacity of 16, a 16-byte file returns 16 and tooLong false; a 17-byte file also returns 16,
// but with tooLong true.
std::size_t readSmallFile(const std::string& path, std::uint8_t* buffer, std::size_t capacity,
                          bool& tooLong) {
#ifdef _WIN32
  int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
  int fd = open(path.c_str(), O_RDONLY | O_BINARY);
#endif
  if (fd < 0) throw Failure(path + ": " + systemErrorText(errno));
  std::size_t got = 0;
  tooLong = false;
  for (;;) {
    std::uint8_t spare;
    std::uint8_t* where = got < capacity ? buffer + got : &spare;
    unsigned want = got < capacity ? static_cast<unsigned>(capacity - got) : 1u;
#ifdef _WIN32
    int n = _read(fd, where, want);
#else
    ssize_t n = read(fd, where, want);
#endif
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because closing the descriptor may change errno.
      int saved = errno;
      closeDescriptor(fd);
      throw Failure(path + ": " + systemErrorText(saved));
    }
    if (n == 0) break;
    if (where == &spare) {
      spare = 0;
      tooLong = true;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  closeDescriptor(fd);
  return got;
}

namespace {

// The temporary file that a signal handler removes before the process dies. Only one output is
// open at a time; the buffer is written before the handler can need it and cleared after.
char signalTempPath[4096];

// Uses just unlink, signal and raise, which POSIX allows inside a handler. Raising the signal
// again under its default action lets the parent process see a death by that signal instead of a
// normal exit.
extern "C" void removeTempOnSignal(int signum) {
  if (signalTempPath[0] != '\0') {
#ifdef _WIN32
    _unlink(signalTempPath);
#else
    unlink(signalTempPath);
#endif
  }
  std::signal(signum, SIG_DFL);
  std::raise(signum);
}

void setSignalTempPath(const std::string& path) {
  // The terminator needs room too, so 4095 characters is the longest path accepted. For a longer
  // one no handler is installed and the signals keep their current action.
  if (path.size() >= sizeof signalTempPath) return;
  // The path is complete before the handlers are installed, so they cannot find it half written.
  std::memcpy(signalTempPath, path.c_str(), path.size() + 1);
  std::signal(SIGINT, removeTempOnSignal);
  std::signal(SIGTERM, removeTempOnSignal);
}

void clearSignalTempPath() {
  signalTempPath[0] = '\0';
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

// O_EXCL makes the call fail with EEXIST if the name is taken, even by a symbolic link, so an
// existing file is not opened or truncated. The constructor relies on that error to try another
// suffix.
int openExclusive(const std::string& path) {
#ifdef _WIN32
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
  // Owner-only: the output is often decrypted plaintext.
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0600);
#endif
}

}  // namespace

// The data goes to a temporary file in the same folder as `path`, which keeps the final rename
// within one file system. Until commit, whatever is at `path` stays untouched.
OutputFile::OutputFile(const std::string& path) : path_(path) {
  if (path == "-") {
    isStdout_ = true;
    stream_ = stdout;
    setBinaryMode(stdout);
    return;
  }
  // A random suffix, so that two runs writing to the same place never share a temporary file.
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    std::uint8_t suffix[6];
    std::string error;
    if (!fillFromSystemRandom(suffix, sizeof suffix, error)) throw Failure(error);
    // Six bytes make 12 digits plus a terminator. Each snprintf writes two digits and a zero, and
    // the next pair overwrites that zero.
    char hex[2 * sizeof suffix + 1];
    for (std::size_t i = 0; i < sizeof suffix; ++i)
      std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(suffix[i]));
    tempPath_ = path + ".tmp-" + hex;
    fd = openExclusive(tempPath_);
    // Only a name collision is worth another try; an error such as a missing folder or denied
    // permission would recur with any suffix.
    if (fd < 0 && errno != EEXIST) {
      const int saved = errno;
      const std::string failed = tempPath_;
      tempPath_.clear();
      throw Failure("cannot create " + failed + ": " + systemErrorText(saved));
    }
  }
  if (fd < 0) {
    tempPath_.clear();
    throw Failure("cannot create a temporary file beside " + path);
  }
  // Only a file of our own making may be removed by the handler.
  setSignalTempPath(tempPath_);
#ifdef _WIN32
  stream_ = _fdopen(fd, "wb");
#else
  stream_ = fdopen(fd, "wb");
#endif
  if (stream_ == nullptr) {
    int saved = errno;
    // When fdopen fails the descriptor still belongs to this code. The cleanup is done by hand
    // because a destructor does not run for an object whose constructor throws.
    closeDescriptor(fd);
    discard();
    throw Failure("cannot open " + tempPath_ + ": " + systemErrorText(saved));
  }
}

// Destroying the object without a successful commit abandons the output: the temporary file is
// removed. Standard output is left open, as it is not owned here.
OutputFile::~OutputFile() {
  if (!isStdout_) discard();
}

// Can be called repeatedly, since each part is reset once released. The stream is closed before
// the removal because Windows refuses to delete a file that is still open this way.
void OutputFile::discard() {
  if (stream_ != nullptr) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!tempPath_.empty()) {
    std::remove(tempPath_.c_str());
    tempPath_.clear();
  }
  clearSignalTempPath();
}

// Flush, sync, close and rename must keep this order. A failure at any step throws with tempPath_
// still set, so the destructor removes the temporary file and `path` keeps its old content. An
// existing file at `path` is replaced without a question, so callers have to check for one
// beforehand.
void OutputFile::commit() {
  if (isStdout_) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      throw Failure("cannot write to standard output: " + systemErrorText(errno));
    return;
  }
  if (std::fflush(stream_) != 0 || std::ferror(stream_))
    throw Failure("cannot write " + tempPath_ + ": " + systemErrorText(errno));
#ifdef _WIN32
  int synced = _commit(_fileno(stream_));
#else
  // Forces the data to disk before the rename, or a system crash could leave the final name on an
  // incomplete file.
  int synced = fsync(fileno(stream_));
#endif
  if (synced != 0) throw Failure("cannot write " + tempPath_ + ": " + systemErrorText(errno));
  std::FILE* stream = stream_;
  // Cleared before fclose because the stream is gone even when closing reports an error; discard
  // would otherwise close it a second time.
  stream_ = nullptr;
  if (std::fclose(stream) != 0)
    throw Failure("cannot write " + tempPath_ + ": " + systemErrorText(errno));
#ifdef _WIN32
  if (!MoveFileExA(tempPath_.c_str(), path_.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    char text[64];
    std::snprintf(text, sizeof text, "error %lu", static_cast<unsigned long>(GetLastError()));
    throw Failure("cannot rename " + tempPath_ + " to " + path_ + ": " + text);
  }
#else
  if (std::rename(tempPath_.c_str(), path_.c_str()) != 0)
    throw Failure("cannot rename " + tempPath_ + " to " + path_ + ": " + systemErrorText(errno));
#endif
  // The file now lives under its final name, so the temporary one is forgotten and neither the
  // destructor nor the signal handler has anything to remove.
  tempPath_.clear();
  clearSignalTempPath();
}

}  // namespace wxdhost
