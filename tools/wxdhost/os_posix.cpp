// SPDX-License-Identifier: MIT
// os_posix.cpp - the tool's system services on Linux and other POSIX systems.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include "failure.h"
#include "os.h"
#include "secure.h"

namespace wxdhost {

namespace {

std::string errorText(int errnum) {
  return std::strerror(errnum);
}

// What a signal handler must undo before the process dies: the output's temporary file (a name
// in a directory the tool holds open), and the terminal whose echo is off. Written before the
// handler can need them and published through the flags.
char cleanupTempName[256];
volatile std::sig_atomic_t cleanupTempDir = -1;
struct termios cleanupTerminalState;
volatile std::sig_atomic_t cleanupTerminalFd = -1;

void registerTemporary(int directory, const std::string& name) {
  if (name.size() >= sizeof cleanupTempName) return;
  cleanupTempDir = -1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(cleanupTempName, name.c_str(), name.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cleanupTempDir = directory;
}

void unregisterTemporary() {
  cleanupTempDir = -1;
}

// The progress line's columns on the terminal, or -1 for a line left open elsewhere; 0: none.
volatile std::sig_atomic_t cleanupProgress = 0;

// Takes the progress line away with write(2) alone: blanked out on a terminal, ended elsewhere.
void clearProgressForSignal() {
  static const char kBlanks[] = "                                ";
  constexpr int kStep = sizeof kBlanks - 1;
  const int shown = cleanupProgress;
  if (shown < 0 && write(2, "\n", 1) < 0) return;
  if (shown <= 0 || write(2, "\r", 1) < 0) return;
  for (int left = shown; left > 0; left -= kStep)
    if (write(2, kBlanks, static_cast<std::size_t>(left < kStep ? left : kStep)) < 0) return;
  [[maybe_unused]] const ssize_t ignored = write(2, "\r", 1);
}

// The terminal's state with echo off, while a passphrase is read: put back after a stop.
struct termios quietTerminalState;

// Ctrl+Z (SIGTSTP), and SIGTTIN and SIGTTOU, while a passphrase is read: the terminal is given
// back as it was, the process stops as the signal would stop it, and once continued turns echo
// off again, since the shell restores its own terminal state at the stop and not ours at `fg`.
extern "C" void onStopSignal(int signum) {
  const int saved = errno;
  const int fd = cleanupTerminalFd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &cleanupTerminalState);
  struct sigaction stop, ours;
  std::memset(&stop, 0, sizeof stop);
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  sigaction(signum, &stop, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signum);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signum);
  // Continued (or never stopped: an orphaned process group ignores the stop).
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(signum, &ours, nullptr);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &quietTerminalState);
  errno = saved;
}

// SIGCONT however the process was stopped (SIGSTOP from elsewhere, too): echo off again.
extern "C" void onContinueSignal(int) {
  const int saved = errno;
  const int fd = cleanupTerminalFd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &quietTerminalState);
  errno = saved;
}

// The stop and continue handlers for the time of one read, and the actions they replace.
class StopHandlers {
 public:
  StopHandlers() {
    for (std::size_t i = 0; i < kCount; ++i) {
      installed_[i] = false;
      if (sigaction(kSignals[i], nullptr, &old_[i]) != 0) continue;
      // A stop inherited as ignored stays ignored.
      if (kSignals[i] != SIGCONT && old_[i].sa_handler == SIG_IGN) continue;
      struct sigaction action;
      std::memset(&action, 0, sizeof action);
      action.sa_handler = kSignals[i] == SIGCONT ? onContinueSignal : onStopSignal;
      sigemptyset(&action.sa_mask);
      for (int other : kSignals) sigaddset(&action.sa_mask, other);
      action.sa_flags = SA_RESTART;
      installed_[i] = sigaction(kSignals[i], &action, nullptr) == 0;
    }
  }
  StopHandlers(const StopHandlers&) = delete;
  StopHandlers& operator=(const StopHandlers&) = delete;
  ~StopHandlers() {
    for (std::size_t i = 0; i < kCount; ++i)
      if (installed_[i]) sigaction(kSignals[i], &old_[i], nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};
  static constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];
  struct sigaction old_[kCount];
  bool installed_[kCount];
};

extern "C" void onTerminatingSignal(int signum) {
  const int saved = errno;
  if (cleanupTempDir >= 0) unlinkat(cleanupTempDir, cleanupTempName, 0);
  if (cleanupTerminalFd >= 0) tcsetattr(cleanupTerminalFd, TCSANOW, &cleanupTerminalState);
  clearProgressForSignal();
  errno = saved;
  // SA_RESETHAND has put back the default action and SA_NODEFER lets it act at once, so the
  // process ends as the signal would have ended it, with the same status.
  raise(signum);
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.known = true;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.index = static_cast<std::uint64_t>(st.st_ino);
  return id;
}

// Syncs a directory, so that a rename or link in it survives a power loss. Some file systems
// cannot sync a directory and say EINVAL; their renames are as durable as they get.
void syncDirectory(const std::string& dir, const std::string& label) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Failure("cannot sync the directory of " + label + ": " + errorText(errno));
  if (fsync(fd) != 0 && errno != EINVAL) {
    const int saved = errno;
    close(fd);
    throw Failure("cannot sync the directory of " + label + ": " + errorText(saved));
  }
  close(fd);
}

}  // namespace

bool fillFromSystemRandom(std::uint8_t* out, std::size_t size, std::string& error) {
  // getrandom blocks only until the kernel's pool is first seeded; requests of up to 256 bytes
  // are never cut short once it is, but a signal can still interrupt the wait.
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = getrandom(out + done, size - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = "getrandom failed: " + errorText(errno);
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool stderrIsTerminal() {
  return isatty(2) != 0;
}

std::size_t copyReadable(const void* from, char* to, std::size_t size) {
  // The kernel reads the bytes for write(), and says EFAULT where it cannot: one byte at a time,
  // so that a text that runs into an unmapped page still gives what comes before it.
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return 0;
  const auto* bytes = static_cast<const char*>(from);
  std::size_t copied = 0;
  while (copied < size && write(pipeEnds[1], bytes + copied, 1) == 1 &&
         read(pipeEnds[0], to + copied, 1) == 1) {
    if (to[copied++] == '\0') break;
  }
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  return copied;
}

void disableCoreDumps() {
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void keepPagesPrivate(void* data, std::size_t size) {
  static const long pageSize = sysconf(_SC_PAGESIZE);
  if (size == 0 || pageSize <= 0) return;
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + size;
  // A buffer made again and again at one place (a chunk key on a worker's stack) costs its
  // system calls once per thread: madvise takes the address space's lock for writing.
  thread_local std::uintptr_t doneFirst = 0, doneEnd = 0;
  if (first >= doneFirst && end <= doneEnd) return;
  doneFirst = first;
  doneEnd = (end + page - 1) & ~(page - 1);
  const auto length = static_cast<std::size_t>(end - first);
  void* start = reinterpret_cast<void*>(first);
  // Errors are the answer "not here": no allowance to lock (EPERM, ENOMEM), a kernel without
  // MADV_DONTDUMP (EINVAL).
  const int saved = errno;
  mlock(start, length);
#ifdef MADV_DONTDUMP
  madvise(start, length, MADV_DONTDUMP);
#endif
  errno = saved;
}

void installCleanupHandlers() {
  static const int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM, SIGUSR1,
                                 SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGABRT, SIGBUS,
                                 SIGFPE,  SIGILL,  SIGSEGV, SIGSYS,    SIGTRAP};
  for (int signum : kSignals) {
    struct sigaction old;
    if (sigaction(signum, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER);
    sigaction(signum, &action, nullptr);
  }
}

void registerProgressLine(std::size_t width, bool terminal) {
  constexpr std::size_t kMostColumns = 4096;
  cleanupProgress = width == 0  ? 0
                    : !terminal ? -1
                                : static_cast<int>(std::min(width, kMostColumns));
}

std::string executableDirectory() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  return path.substr(0, slash + 1);
}

SmallFile readSmallFile(const std::string& path, std::uint8_t* buffer, std::size_t capacity) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(quotedName(path) + ": " + errorText(errno));
  SmallFile file;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    file.readableByOthers = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    file.writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    char mode[16];
    std::snprintf(mode, sizeof mode, "mode %04o", static_cast<unsigned>(st.st_mode & 07777));
    file.others = mode;
    file.fix = "chmod 600 it";
    if (S_ISDIR(st.st_mode)) {
      close(fd);
      throw Failure(quotedName(path) + " is a directory, not a file");
    }
  }
  for (;;) {
    std::uint8_t spare = 0;
    std::uint8_t* where = file.size < capacity ? buffer + file.size : &spare;
    const std::size_t want = file.size < capacity ? capacity - file.size : 1;
    ssize_t n = read(fd, where, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      close(fd);
      throw Failure(quotedName(path) + ": " + errorText(saved));
    }
    if (n == 0) break;
    if (where == &spare) {
      secureWipe(&spare, 1);
      file.tooLong = true;
      break;
    }
    file.size += static_cast<std::size_t>(n);
  }
  close(fd);
  return file;
}

void writeNewPrivateFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure("cannot create " + quotedName(path) + ": " + errorText(errno));
  std::size_t done = 0;
  int error = 0;
  while (done < size && error == 0) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(path.c_str());
    throw Failure("cannot write " + quotedName(path) + ": " + errorText(error));
  }
  syncDirectory(directoryOf(path), quotedName(path));
}

std::size_t readLineWithoutEcho(const char* prompt, std::uint8_t* buffer, std::size_t capacity) {
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct termios old;
  if (fd < 0 || tcgetattr(fd, &old) != 0) {
    if (fd >= 0) close(fd);
    throw Failure("--passphrase needs a terminal to read from; scripts give --passphrase-file");
  }
  if (::write(fd, prompt, std::strlen(prompt)) < 0) {
    // A prompt that cannot be shown does not stop the reading.
  }
  struct termios quiet = old;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  cleanupTerminalState = old;
  quietTerminalState = quiet;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  cleanupTerminalFd = fd;
  std::optional<StopHandlers> stopHandlers;
  stopHandlers.emplace();
  tcsetattr(fd, TCSADRAIN, &quiet);

  std::size_t length = 0;
  bool tooLong = false;
  bool ended = false;
  int error = 0;
  for (;;) {
    std::uint8_t c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    if (length < capacity)
      buffer[length++] = c;
    else
      tooLong = true;
    secureWipe(&c, 1);
  }
  // The stop handlers go first, so that none turns echo off again after this.
  stopHandlers.reset();
  tcsetattr(fd, TCSADRAIN, &old);
  cleanupTerminalFd = -1;
  if (::write(fd, "\n", 1) < 0) {
    // Only cosmetic: the cursor stays on the prompt's line.
  }
  close(fd);
  if (length > 0 && buffer[length - 1] == '\r') --length;
  if (error != 0) throw Failure("cannot read the passphrase: " + errorText(error));
  if (tooLong)
    throw Failure("the passphrase is longer than " + std::to_string(capacity) + " bytes");
  if (!ended && length == 0) throw Failure("no passphrase was entered");
  return length;
}

InputFile::InputFile(const std::string& path)
    : label_(path == "-" ? "standard input" : quotedName(path)) {
  int fd = 0;
  if (path != "-") {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure("cannot open " + label_ + ": " + errorText(errno));
    owned_ = true;
  }
  handle_ = fd;
  struct stat st;
  if (fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw Failure("cannot read " + label_ + ": it is a directory");
    if (S_ISREG(st.st_mode)) {
      identity_ = identityOf(st);
      const off_t start = owned_ ? 0 : lseek(fd, 0, SEEK_CUR);
      const off_t left = start < 0 ? st.st_size : st.st_size > start ? st.st_size - start : 0;
      regularSize_ = static_cast<std::uint64_t>(left);
      if (start >= 0 && left > 0) {
        start_ = static_cast<std::uint64_t>(start);
        positionedSize_ = static_cast<std::uint64_t>(left);
      }
    }
  }
}

InputFile::~InputFile() {
  if (owned_)
    close(static_cast<int>(handle_));
  else if (readAtUsed_.load())
    lseek(static_cast<int>(handle_), static_cast<off_t>(start_ + *positionedSize_), SEEK_SET);
}

std::size_t InputFile::readSome(std::uint8_t* out, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), out, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw Failure("cannot read " + label_ + ": " + errorText(errno));
  }
}

std::size_t InputFile::readSomeAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  for (;;) {
    ssize_t n = pread(static_cast<int>(handle_), out, size, static_cast<off_t>(start_ + offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw Failure("cannot read " + label_ + ": " + errorText(errno));
  }
}

namespace {

// In a sticky folder that others may write (/tmp), anyone may place a FIFO, a device or a link
// under the name another user is about to write to. The kernel guards only opens that create
// (protected_fifos, protected_symlinks), and OUT is opened without O_CREAT, so the tool applies
// the same rule itself: there, such a file must belong to the caller or to the folder's owner.
void refuseIfPlanted(int directory, const struct stat& st, const std::string& label) {
  struct stat folder;
  if (fstat(directory, &folder) != 0 ||
      (folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
    return;
  if (st.st_uid == geteuid() || st.st_uid == folder.st_uid) return;
  const char* kind = S_ISLNK(st.st_mode)    ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device";
  throw Failure("will not write " + label + ": it is " + kind +
                " of another user in a folder that anyone may write to");
}

// Opens `name` in `directory` for writing without waiting, so that what it is can be read from
// the descriptor; a FIFO without a reader yet (ENXIO) is opened again and waited for, as a plain
// open would, once refuseIfPlanted has passed the name, so that no planted FIFO is waited for; a
// link is followed only when asked. The open itself changes nothing in a regular file: there is
// no O_CREAT or O_TRUNC. The descriptor returned blocks as usual.
int openToLookAt(int directory, const char* name, bool followLink, const std::string& label) {
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd = openat(directory, name, flags | O_NONBLOCK);
  if (fd < 0 && errno == ENXIO) {
    struct stat st;
    if (fstatat(directory, name, &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0)
      refuseIfPlanted(directory, st, label);
    do {
      fd = openat(directory, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }
  if (fd >= 0) {
    const int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

// What the descriptor that openToLookAt gave refers to; it is closed when that cannot be told.
void statOpened(int fd, struct stat& st, const std::string& label) {
  if (fstat(fd, &st) == 0) return;
  const int saved = errno;
  close(fd);
  throw Failure("cannot open " + label + ": " + errorText(saved));
}

// A temporary name beside `name` that fits wherever `name` fits: a name too long to take the
// suffix gives up its end to it.
std::string temporaryName(int directory, const std::string& name) {
  const std::string suffix = ".tmp-" + randomHexSuffix();
  long longest = fpathconf(directory, _PC_NAME_MAX);
  if (longest <= 0) longest = NAME_MAX;
  const std::size_t room = static_cast<std::size_t>(longest) > suffix.size()
                               ? static_cast<std::size_t>(longest) - suffix.size()
                               : 0;
  return name.substr(0, room) + suffix;
}

// An open that failed for a reason a look at the name can explain: a file the tool may not open
// for writing is still one it may replace.
bool explainedByLook(int error) {
  return error == EACCES || error == EPERM || error == EROFS || error == ETXTBSY;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, const InputFile& input, bool force,
                       bool refuseTerminal)
    : label_(path == "-" ? "standard output" : quotedName(path)), target_(path) {
  if (path == "-") {
    standardOutput_ = true;
    openDirect(1, input, refuseTerminal);
    return;
  }
  struct stat st;
  // The file behind standard output, named as a path (/dev/stdout or a redirection's target),
  // is standard output: written there, as "-" would be. Only descriptor 1 is written, so what the
  // path names matters for the comparison alone.
  struct stat out;
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fstat(1, &out) == 0 &&
      S_ISREG(out.st_mode) && identityOf(st) == identityOf(out)) {
    standardOutput_ = true;
    openDirect(1, input, refuseTerminal);
    return;
  }

  openDirectory(path);
  const int dir = static_cast<int>(directory_);
  int fd = openToLookAt(dir, name_.c_str(), false, label_);
  const int openError = errno;
  if (fd >= 0) {
    statOpened(fd, st, label_);
    if (!S_ISREG(st.st_mode)) {
      try {
        refuseIfPlanted(dir, st, label_);
      } catch (...) {
        close(fd);
        throw;
      }
      // A device, FIFO or socket: renaming a file over it would destroy it, so it is written.
      openDirect(fd, input, refuseTerminal);
      return;
    }
    // A regular file is replaced, never written: the descriptor only told what it is.
    close(fd);
    takeRegular(input, force, true, static_cast<unsigned>(st.st_mode & 07777), identityOf(st));
    return;
  }
  if (openError == ENOENT) {
    takeRegular(input, force, false, 0, {});
    return;
  }
  if (openError == EISDIR) throw Failure("cannot write " + label_ + ": it is a directory");
  const bool looked = fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (looked && explainedByLook(openError) && S_ISREG(st.st_mode)) {
    takeRegular(input, force, true, static_cast<unsigned>(st.st_mode & 07777), identityOf(st));
    return;
  }
  if (!looked || !S_ISLNK(st.st_mode))
    throw Failure("cannot open " + label_ + ": " + errorText(openError));
  refuseIfPlanted(dir, st, label_);

  // A symbolic link. Whatever it leads to is opened through it, and what was opened decides: a
  // device or FIFO is written in place, as it would be without the link; a regular file keeps
  // the documented behaviour, its target replaced and the link kept, by its resolved path,
  // which must then name the very file that was opened.
  fd = openToLookAt(AT_FDCWD, path.c_str(), true, label_);
  const int followError = errno;
  FileIdentity opened;
  if (fd >= 0) {
    statOpened(fd, st, label_);
    if (!S_ISREG(st.st_mode)) {
      openDirect(fd, input, refuseTerminal);
      return;
    }
    opened = identityOf(st);
    close(fd);
  } else if (followError == ENOENT) {
    throw Failure("cannot write " + label_ + ": it is a symbolic link to nothing");
  } else if (followError == EISDIR) {
    throw Failure("cannot write " + label_ + ": it is a directory");
  } else if (!explainedByLook(followError) || stat(path.c_str(), &st) != 0 ||
             !S_ISREG(st.st_mode)) {
    throw Failure("cannot open " + label_ + ": " + errorText(followError));
  } else {
    opened = identityOf(st);
  }
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throw Failure("cannot write " + label_ + ": " + errorText(errno));
  target_ = resolved;
  std::free(resolved);
  close(static_cast<int>(directory_));
  directory_ = -1;
  openDirectory(target_);
  // realpath's answer has no links in it; a link, another file or none there now means the path
  // changed while the tool looked, and nothing is written.
  if (fstatat(static_cast<int>(directory_), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || !(identityOf(st) == opened))
    throw Failure("cannot write " + label_ + ": it changed while wxdhost opened it");
  takeRegular(input, force, true, static_cast<unsigned>(st.st_mode & 07777), opened);
}

void OutputFile::openDirectory(const std::string& path) {
  // "dir/" names the directory itself, "." in it.
  const std::size_t slash = path.find_last_of('/');
  const bool own = slash == path.size() - 1;
  const std::string dir = own                          ? path
                          : slash == std::string::npos ? std::string(".")
                          : slash == 0                 ? std::string("/")
                                                       : path.substr(0, slash);
  name_ = own ? std::string(".") : path.substr(slash == std::string::npos ? 0 : slash + 1);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory the tool may enter but not list still takes a device or FIFO OUT; a regular OUT
  // there fails when the directory is to be synced, as it always has.
  if (fd < 0 && errno == EACCES) fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw Failure("cannot create " + label_ + ": " + errorText(errno));
  directory_ = fd;
}

void OutputFile::openDirect(std::intptr_t handle, const InputFile& input, bool refuseTerminal) {
  const int fd = static_cast<int>(handle);
  handle_ = fd;
  direct_ = true;
  if (directory_ >= 0) {
    close(static_cast<int>(directory_));
    directory_ = -1;
  }
  struct stat st;
  if (refuseTerminal && isatty(fd)) {
    if (!standardOutput_) close(fd);
    handle_ = -1;
    throw Failure("will not write ciphertext to a terminal (" + label_ + ")");
  }
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && identityOf(st) == input.identity()) {
    if (!standardOutput_) close(fd);
    handle_ = -1;
    throw Failure("cannot write " + label_ + ": it is the input file; write elsewhere");
  }
}

void OutputFile::takeRegular(const InputFile& input, bool force, bool exists, unsigned mode,
                             const FileIdentity& identity) {
  if (exists) {
    if (identity == input.identity())
      throw Failure("cannot write " + label_ + ": it is the input file; write elsewhere");
    if (!force) throw Failure(label_ + " exists; give --force to replace it");
    replacing_ = true;
    // The new contents are not the program that was trusted with set-uid or set-gid.
    mode_ = mode & ~static_cast<unsigned>(S_ISUID | S_ISGID);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode_ = 0666 & ~static_cast<unsigned>(mask);
  }
  openTemporary();
}

void OutputFile::openTemporary() {
  const int dir = static_cast<int>(directory_);
#ifdef O_TMPFILE
  // An unnamed file is linked in at the end through its descriptor (AT_EMPTY_PATH, which the
  // kernel allows to a holder of CAP_DAC_READ_SEARCH, and from Linux 6.10 to the file's opener)
  // or else through /proc; without either, a named one is used.
  int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // A link to "." always fails: with EEXIST where the link would have been allowed, with
    // ENOENT where the descriptor may not be linked. Nothing is made either way.
    linkByDescriptor_ = linkat(fd, "", dir, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
    if (linkByDescriptor_ || access("/proc/self/fd", X_OK) == 0) {
      handle_ = fd;
      unnamed_ = true;
      return;
    }
    close(fd);
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    // File systems without unnamed files say so in one of these ways; anything else is real.
    throw Failure("cannot create " + label_ + ": " + errorText(errno));
  }
#endif
  // A random name, so that two runs writing to the same place never share a temporary file. It
  // is registered before it exists, so no signal can come between its making and its removal.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = temporaryName(dir, name_);
    registerTemporary(dir, temp_);
    int named =
        openat(dir, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (named >= 0) {
      handle_ = named;
      return;
    }
    const int saved = errno;
    unregisterTemporary();
    temp_.clear();
    if (saved != EEXIST) throw Failure("cannot create " + label_ + ": " + errorText(saved));
  }
  throw Failure("cannot create a temporary file beside " + label_);
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() {
  if (handle_ >= 0 && !standardOutput_) close(static_cast<int>(handle_));
  handle_ = -1;
  if (!temp_.empty()) {
    unlinkat(static_cast<int>(directory_), temp_.c_str(), 0);
    temp_.clear();
  }
  unregisterTemporary();
  if (directory_ >= 0) close(static_cast<int>(directory_));
  directory_ = -1;
}

void OutputFile::failWrite() {
  throw Failure("cannot write " + label_ + ": " + errorText(errno));
}

void OutputFile::write(const std::uint8_t* data, std::size_t size) {
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failWrite();
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += size;
  // Writing back what is written as it comes, rather than all of it at the commit's fsync, lets
  // the disk work while the threads encrypt: only the last few MiB are left for the fsync.
  constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;
  if (written_ >= flushed_ + kWriteBackStep) {
    startWriteBack(flushed_, written_ - flushed_);
    flushed_ = written_;
  }
}

void OutputFile::writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failWrite();
    }
    done += static_cast<std::size_t>(n);
  }
}

void OutputFile::startWriteBack(std::uint64_t offset, std::uint64_t size) {
#ifdef __linux__
  if (!direct_)
    sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset),
                    static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)size;
#endif
}

void OutputFile::commit() {
  const int fd = static_cast<int>(handle_);
  const int dir = static_cast<int>(directory_);
  struct stat st;
  if (direct_) {
    // Standard output redirected to a file is made as durable as a file of ours.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fsync(fd) != 0) failWrite();
    return;
  }
  if (fsync(fd) != 0 || fchmod(fd, static_cast<mode_t>(mode_)) != 0) failWrite();
  if (unnamed_) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    const auto linkTo = [&](const char* name) {
      return linkByDescriptor_ ? linkat(fd, "", dir, name, AT_EMPTY_PATH)
                               : linkat(AT_FDCWD, procPath, dir, name, AT_SYMLINK_FOLLOW);
    };
    if (!replacing_) {
      // A link never replaces: a file that appeared at the path meanwhile is left alone.
      if (linkTo(name_.c_str()) != 0) {
        if (errno == EEXIST)
          throw Failure(label_ + " appeared while wxdhost was writing; it was left as it is");
        failWrite();
      }
    } else {
      for (int attempt = 0; temp_.empty(); ++attempt) {
        temp_ = temporaryName(dir, name_);
        registerTemporary(dir, temp_);
        if (linkTo(temp_.c_str()) == 0) break;
        const int saved = errno;
        unregisterTemporary();
        temp_.clear();
        if (saved != EEXIST || attempt == 15) {
          errno = saved;
          failWrite();
        }
      }
    }
  }
  if (!temp_.empty()) {
    // A new file must not replace one that appeared at the path meanwhile.
    int renamed =
        replacing_ ? -1 : renameat2(dir, temp_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && !replacing_ && errno == EEXIST)
      throw Failure(label_ + " appeared while wxdhost was writing; it was left as it is");
    // Where the file system cannot refuse to replace, a plain rename is all there is.
    if (renamed != 0) renamed = renameat(dir, temp_.c_str(), dir, name_.c_str());
    if (renamed != 0) failWrite();
    temp_.clear();
    unregisterTemporary();
  }
  handle_ = -1;
  if (close(fd) != 0) failWrite();
  // The rename or link survives a power loss once the directory is synced. Some file systems
  // cannot sync a directory and say EINVAL; their renames are as durable as they get. A
  // directory opened only to be walked through (O_PATH) cannot be synced at all.
  if (fsync(dir) != 0 && errno != EINVAL) {
    if (errno == EBADF) errno = EACCES;
    throw Failure("cannot sync the directory of " + label_ + ": " + errorText(errno));
  }
}

}  // namespace wxdhost
