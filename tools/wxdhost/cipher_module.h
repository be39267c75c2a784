// SPDX-License-Identifier: MIT
// cipher_module.h - a loaded driver module that the tool checks before use, and the cipher
// streams it runs on it.
#ifndef WXDHOST_CIPHER_MODULE_H
#define WXDHOST_CIPHER_MODULE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver_info.h"
#include "idea_driver.h"
#include "key.h"
#include "module_loader.h"
#include "secure.h"

namespace wxdhost {

// A driver module loaded for the tool: its exports, its information record, and the checks it must
// pass before a key or any data reaches it. It wraps the host library's wxd::Module rather than
// being one: wxd::Module only loads and resolves, for every host program, the conformance suite
// among them, which must load a faulty module to report on it; what the tool demands of a
// module before trusting it with a key, and its failures in the tool's words, are the tool's.
class CipherModule {
 public:
  // Loads the module and resolves its seven exports; throws Failure when that fails.
  explicit CipherModule(const std::string& path);

  const std::string& path() const { return path_; }
  // The module as loaded, for the conformance suite.
  const wxd::Module& loaded() const { return module_; }
  const wxd::DriverApi& api() const { return module_.api(); }

  wxd::DriverInfo info() const;
  bool selfTestPasses() const;
  // Refuses, with a Failure, a module whose sizes are not those of the header (8, 16, 8, 112),
  // whose self-test fails, that fails the tool's own known answer through the exports (an
  // identity or otherwise wrong module whose self-test lies) and the same blocks under fresh
  // random keys (a module right under the published key alone), or that does not ask its IvFillProc
  // once for the IV buffer's 8 bytes when a stream starts with a fresh IV; called before any key
  // or data is touched.
  void requireUsable() const;

 private:
  std::string path_;
  wxd::Module module_;
};

enum class Direction { Encrypt, Decrypt };

// One cipher stream: a work context in the tool's memory, wiped by the driver and then by the
// tool when the stream ends. Threads share no stream.
class CipherStream {
 public:
  // A stream under `key` whose chain starts at `iv`: for encryption the driver's mode that
  // takes the IV as it is, for decryption the mode that inverts the schedule.
  CipherStream(const CipherModule& module, const Key& key, Direction direction,
               const std::uint8_t (&iv)[IDEA_IV_SIZE]);
  CipherStream(const CipherStream&) = delete;
  CipherStream& operator=(const CipherStream&) = delete;
  ~CipherStream();

  // Encrypts or decrypts `length` bytes in place, a whole number of blocks, continuing the chain
  // of the previous call.
  void process(std::uint8_t* data, std::size_t length);
  // Decrypts `length` bytes in place with the chain restarted at `iv`.
  void decryptFrom(const std::uint8_t (&iv)[IDEA_IV_SIZE], std::uint8_t* data, std::size_t length);

 private:
  const wxd::DriverApi& api_;
  Direction direction_;
  SecretBytes<IDEA_WORK_CONTEXT_SIZE> context_;
};

}  // namespace wxdhost

#endif  // WXDHOST_CIPHER_MODULE_H
