// SPDX-License-Identifier: MIT
// failure.h - the one error type of the tool: a line for stderr, then exit status 1.
#ifndef WXDHOST_FAILURE_H
#define WXDHOST_FAILURE_H

#include <stdexcept>
#include <string>

namespace wxdhost {

// Thrown wherever the tool cannot go on; main() prints "wxdhost: " and the message and exits
// with status 1. Destructors on the way out wipe secrets and remove temporary files.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace wxdhost

#endif  // WXDHOST_FAILURE_H
