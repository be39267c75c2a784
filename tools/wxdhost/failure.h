// SPDX-License-Identifier: MIT
// failure.h - the one error type of the tool: a line for stderr, then exit status 1.
#ifndef WXDHOST_FAILURE_H
#define WXDHOST_FAILURE_H

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

namespace wxdhost {

// A file's name as the messages give it: in single quotes, so that an empty name or one with
// spaces shows as what it is, and with control characters as \xHH, so that a message stays one
// line.
inline std::string quotedName(const std::string& name) {
  std::string text = "'";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      text += escape;
    } else {
      text += c;
    }
  }
  return text + "'";
}

// What a failed allocation is told as, wherever it happens: what the tool needs memory for, and
// the setting that changes how much.
inline constexpr const char* kOutOfMemory =
    "out of memory: wxdhost needs about 0.5 MiB a thread (--threads sets how many) and, for a "
    "passphrase, the Argon2id memory the file names (64 MiB where wxdhost made it)";

// The line for any exception: its message, or kOutOfMemory for a failed allocation.
inline std::string messageOf(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return kOutOfMemory;
  return e.what();
}

// Thrown wherever the tool cannot go on; main() prints "wxdhost: " and the message and exits
// with status 1. Destructors on the way out wipe secrets and remove temporary files.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace wxdhost

#endif  // WXDHOST_FAILURE_H
