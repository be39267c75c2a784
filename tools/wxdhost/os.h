// os.h - the few operating-system services the tool needs, for Linux and Windows alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace wxdhost {

// Fills `out` from the operating system's random generator (getrandom on Linux,
// BCryptGenRandom on Windows). Returns false, with `error` set, when the generator fails.
bool fillFromSystemRandom(std::uint8_t* out, std::size_t size, std::string& error);

// Directory of the running executable, with a trailing separator; empty when unknown.
std::string executableDirectory();

// Switches a standard stream to binary mode (on Windows; elsewhere there is nothing to do).
void setBinaryMode(std::FILE* stream);

bool isTerminal(std::FILE* stream);

// Size of the file behind `stream` if it is a regular file.
std::optional<std::uint64_t> regularFileSize(std::FILE* stream);

// Reads a small file with plain read calls, without a stdio buffer, so that no copy of its
// contents stays behind in memory the caller cannot wipe. Reads at most `capacity` bytes and
// sets `tooLong` when the file holds more. Throws Failure naming the path on any error.
std::size_t readSmallFile(const std::string& path, std::uint8_t* buffer, std::size_t capacity,
                          bool& tooLong);

// The destination of encrypt and decrypt. A path is written through a temporary file in the same
// directory, which is renamed over the path only by commit(); until then the path is untouched,
// and a failure, an exception or an interrupting signal removes the temporary file. "-" is
// standard output, which cannot be taken back: whatever was written before a failure stays.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  std::FILE* stream() const { return stream_; }
  // Flushes, syncs and closes the data, then renames the temporary file over the path.
  void commit();

 private:
  void discard();

  std::string path_;
  std::string tempPath_;
  std::FILE* stream_ = nullptr;
  bool isStdout_ = false;
};

// Keeps the key out of core files where the system allows (Linux); elsewhere nothing.
void disableCoreDumps();

// Message text of an errno value.
std::string systemErrorText(int errnum);

}  // namespace wxdhost
