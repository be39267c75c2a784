// SPDX-License-Identifier: MIT
// os.h - the operating-system services the tool needs, for Linux and Windows alike: random bytes,
// the tool's folder, signals, small secret files, the terminal, and the input and output files of
// encrypt and decrypt. os_posix.cpp and os_windows.cpp implement it.
#ifndef WXDHOST_OS_H
#define WXDHOST_OS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wxdhost {

// Fills `out` from the operating system's random generator (getrandom on Linux,
// BCryptGenRandom on Windows). Returns false, with `error` set, when the generator fails.
bool fillFromSystemRandom(std::uint8_t* out, std::size_t size, std::string& error);
// The same, throwing Failure.
void fillRandom(std::uint8_t* out, std::size_t size);

// Twelve random hexadecimal digits, for names that two runs must never share.
std::string randomHexSuffix();

// Directory of the running executable, with a trailing separator; empty when unknown.
std::string executableDirectory();

bool stderrIsTerminal();

// Copies up to `size` bytes from `from`, an address that may be anything a module handed over,
// through a read that reports an unreadable byte instead of faulting. Stops after a zero byte
// or before the first byte that cannot be read; returns the count copied.
std::size_t copyReadable(const void* from, char* to, std::size_t size);

// Keeps secrets out of core files and away from other processes of the same user where the
// system allows (Linux: no core file, and not dumpable, so that /proc/PID/mem and ptrace are
// closed to them); elsewhere nothing. Called before any secret is read; calling it again costs
// two system calls.
void disableCoreDumps();

// From here on, every terminating signal that can be caught (Ctrl+C and closing the console on
// Windows) first removes the output's temporary file and restores the terminal's echo, then ends
// the process as the signal would have. A signal that the process inherited as ignored stays
// ignored.
void installCleanupHandlers();

// The progress line as those handlers find it, to take it away before the process ends, so that
// the shell's prompt starts a line of its own: `width` columns of it stand on a terminal, or
// (not a terminal) a line is left open; 0 columns, none.
void registerProgressLine(std::size_t width, bool terminal);

// A small file read without a stdio buffer, so that no copy of its secret contents stays behind
// in memory the caller cannot wipe.
struct SmallFile {
  std::size_t size = 0;
  bool tooLong = false;           // the file holds more than the buffer's capacity
  bool readableByOthers = false;  // someone but its owner may read it
  bool writableByOthers = false;  // someone but its owner may change it
  // Then, in words: who the others are ("mode 0644" on POSIX, the accounts on Windows), and the
  // command that leaves the file to its owner alone ("chmod 600 it").
  std::string others;
  std::string fix;
};
// Reads at most `capacity` bytes of `path`. Throws Failure "PATH: reason" on any error.
SmallFile readSmallFile(const std::string& path, std::uint8_t* buffer, std::size_t capacity);

// Creates `path`, which must not exist, readable and writable by its owner only, writes `data`
// and makes it durable (the file, then its directory). Throws Failure naming the path.
void writeNewPrivateFile(const std::string& path, const std::uint8_t* data, std::size_t size);

// Reads one line from the controlling terminal (the console on Windows) with echo off, after
// writing `prompt` there. Returns its length without the line end; throws Failure when there is
// no terminal or the line is longer than `capacity`.
std::size_t readLineWithoutEcho(const char* prompt, std::uint8_t* buffer, std::size_t capacity);

// Which file an open descriptor or handle refers to, to tell when IN and OUT are one file.
struct FileIdentity {
  bool known = false;
  bool deviceKnown = true;  // Wine gives inherited standard handles no volume serial
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity& other) const {
    return known && other.known && index == other.index &&
           (device == other.device || !deviceKnown || !other.deviceKnown);
  }
};

// The input of encrypt and decrypt: a path, or "-" for standard input.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // The path as given, or "standard input".
  const std::string& label() const { return label_; }
  // Reads until `size` bytes are in or the input ends; returns the count.
  std::size_t read(std::uint8_t* out, std::size_t size);
  // True when nothing more can be read; a byte read to find out is kept for the next read.
  bool atEnd();
  // A regular file's size, from where reading starts; empty for pipes and devices.
  std::optional<std::uint64_t> regularSize() const;
  FileIdentity identity() const { return identity_; }

  // A regular file that is not empty can also be read at offsets, by any thread at once: the
  // bytes from where reading started (standard input's offset, when it is such a file) to the
  // end the file had when it was opened. Empty for pipes, devices and empty files (which are
  // often not what their size says, like those of /proc).
  std::optional<std::uint64_t> positionedSize() const { return positionedSize_; }
  // Reads until `size` bytes are in or the file ends, `offset` bytes past where reading started;
  // returns the count. Once it is used, read() is not (on Windows it moves read()'s position).
  // Standard input read so is left at the end, as reading it in order would leave it, for
  // whatever reads it next.
  std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size);

 private:
  std::size_t readSome(std::uint8_t* out, std::size_t size);
  std::size_t readSomeAt(std::uint64_t offset, std::uint8_t* out, std::size_t size);

  std::string label_;
  std::intptr_t handle_ = -1;
  bool owned_ = false;
  int pending_ = -1;  // a byte read ahead by atEnd(), or -1
  FileIdentity identity_;
  std::optional<std::uint64_t> regularSize_;
  std::optional<std::uint64_t> positionedSize_;
  std::uint64_t start_ = 0;  // where reading started, for readAt
  std::atomic<bool> readAtUsed_{false};
};

// The output of encrypt and decrypt, checked when it is made, before any work:
// - "-" is standard output, and so is a path to the file behind it (/dev/stdout redirected to a
//   file); a path that is not a regular file (a device, a FIFO, a terminal) is opened and
//   written directly. None of them can be taken back.
// - A directory is refused, and so is the file that IN reads, whatever the path.
// - A regular file that exists is refused unless `force`; a symbolic link stands for its target.
// - What OUT is, is decided by what was opened, never by a look at the path before the open: a
//   path is opened without following a link and without waiting (then waiting for a FIFO's
//   reader), and only what that descriptor shows to be a device, a FIFO or a socket is written in
//   place. A regular file is never written in place, only replaced.
// - A regular file is written through a temporary file in its directory, made only for the owner
//   (unnamed where the system can, so that a crash leaves no name behind). Only commit() puts it
//   in place: it syncs the data, gives it the mode of the file it replaces or else the mode a new
//   file gets, renames it over the path and syncs the directory. Until then the path is
//   untouched, and a failure, an exception or a signal leaves nothing behind. On POSIX the
//   directory is opened once and every step (the temporary file, the link, the rename, the sync)
//   works relative to it, so a directory renamed or replaced on the way cannot redirect them.
// - In a sticky folder that others may write (/tmp), a FIFO, device or socket, or a symbolic
//   link, that belongs neither to the caller nor to the folder's owner is refused, as the kernel
//   refuses them to opens that create: someone else may have placed it there.
// - A replacement never keeps set-uid or set-gid bits of the file it replaces.
// - With `refuseTerminal`, a terminal is refused (ciphertext is no use on a screen).
// Messages name the path as given, never the temporary file.
class OutputFile {
 public:
  OutputFile(const std::string& path, const InputFile& input, bool force, bool refuseTerminal);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  const std::string& label() const { return label_; }
  // Written through a temporary file, so that nothing is left unless commit() is reached.
  bool takesBack() const { return !direct_; }
  void write(const std::uint8_t* data, std::size_t size);
  // The temporary file can also be written at offsets, by any thread at once, where OUT takes
  // back (what is written stays unseen until commit()); write() and writeAt() are not mixed.
  void writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  // The system may start putting these bytes of the temporary file on disk (from any thread);
  // write() does so itself as its bytes come. Only a start: commit() still syncs them all.
  void startWriteBack(std::uint64_t offset, std::uint64_t size);
  void commit();

 private:
  void openTemporary();
  void discard();
  [[noreturn]] void failWrite();

  void openDirectory(const std::string& path);
  void openDirect(std::intptr_t handle, const InputFile& input, bool refuseTerminal);
  void takeRegular(const InputFile& input, bool force, bool exists, unsigned mode,
                   const FileIdentity& identity);

  std::string label_;   // as given, or "standard output"
  std::string target_;  // the path to put the result at: a symbolic link's target
  std::string temp_;    // the temporary file's name while it has one (in directory_ on POSIX)
  std::string name_;    // the result's name in directory_ (POSIX)
  std::intptr_t handle_ = -1;
  std::intptr_t directory_ = -1;   // OUT's directory, opened once; every step is relative to it
  bool direct_ = false;            // written in place: standard output, a device, a FIFO
  bool standardOutput_ = false;    // the process's own, which is not closed
  bool replacing_ = false;         // an existing regular file, with --force
  bool unnamed_ = false;           // the temporary file has no name yet
  bool linkByDescriptor_ = false;  // the unnamed file is linked in without /proc (AT_EMPTY_PATH)
#ifdef _WIN32
  bool deleteOnClose_ = false;        // the temporary file goes with its last handle
  std::vector<std::uint8_t> access_;  // the replaced file's DACL, when it could be read
#endif
  unsigned mode_ = 0;          // permission bits of the result
  std::uint64_t written_ = 0;  // bytes written so far
  std::uint64_t flushed_ = 0;  // of those, the ones handed to the disk early
};

#ifdef _WIN32
// Names are UTF-8 inside the tool and UTF-16 at the system's wide-character calls.
std::wstring wideFromUtf8(const std::string& utf8);
std::string utf8FromWide(const wchar_t* wide, std::size_t size);
#endif

}  // namespace wxdhost

#endif  // WXDHOST_OS_H
