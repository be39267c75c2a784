// SPDX-License-Identifier: MIT
// pipeline.h - encrypting and decrypting the tool's formats between an abstract reader and
// writer, the chunks spread over worker threads and written in order.
#ifndef WXDHOST_PIPELINE_H
#define WXDHOST_PIPELINE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "cipher_module.h"
#include "format.h"

namespace wxdhost {

class Source {
 public:
  virtual ~Source() = default;
  // Reads until `size` bytes are in or the input ends; returns the count.
  virtual std::size_t read(std::uint8_t* out, std::size_t size) = 0;
  // True when nothing more can be read.
  virtual bool atEnd() = 0;
  // An input that can also be read at offsets, by any thread at once (a regular file): its size
  // from where read() started, as it was when the input was opened; empty for one that cannot.
  virtual std::optional<std::uint64_t> positionedSize() const = 0;
  // Reads until `size` bytes are in or the input ends, `offset` bytes from where read() started;
  // returns the count. Once it is used, read() is not.
  virtual std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) = 0;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const std::uint8_t* data, std::size_t size) = 0;
  // An output that can also be written at offsets, by any thread at once: one that nobody sees
  // until the whole run has succeeded (the temporary file that becomes OUT), so that the order
  // in which its pieces arrive shows nowhere. write() and writeAt() are not mixed.
  virtual bool positioned() const = 0;
  virtual void writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;
  // A hint from a thread that writes at offsets: the bytes from `offset` on are most likely
  // written, and the system may start putting them on disk. An output with nothing to do there
  // ignores it.
  virtual void startWriteBack(std::uint64_t /*offset*/, std::uint64_t /*size*/) {}
};

struct StreamOptions {
  std::string name;  // the input, as messages name it
  // Threads that encrypt or decrypt chunks; 1 does all the work on the calling thread. At most
  // 8 chunks (512 KiB) per thread are in memory at once, whatever the size of the input.
  unsigned threads = 1;
  // Told the plaintext bytes done, in order, on the calling thread.
  std::function<void(std::uint64_t)> progress;
};

// Writes a version 3 file from `header` (its kind, salt and Argon2id parameters) and the master
// secret: the header and its tag, then the chunks. An input that can be read at offsets is read
// by the worker threads, each its own chunks, and so is an output written; otherwise the calling
// thread reads or writes in order. An input whose size changes on the way is refused before the
// last chunk is written. `master` is wiped once the file's keys are derived from it, before any
// input is read: the run needs it no longer.
void encryptStream(const CipherModule& module, const format::Header& header,
                   format::MasterSecret& master, Source& in, Sink& out,
                   const StreamOptions& options);

struct DecryptOptions : StreamOptions {
  // Called once the header is decoded and checked, before its tag: fills the master secret for
  // the kind of key the header names (version 1: a key file's key), or throws to refuse.
  std::function<void(const format::Header&, format::MasterSecret&)> secret;
  // Called when the input is in format version 1, before its key is asked for; throws to refuse
  // it. Without it, version 1 is refused.
  std::function<void()> acceptVersion1;
};

// Reads a file of any version the tool knows. Versions 2 and 3: the header's tag holds before
// any chunk is looked at, and a chunk is written only when it and every chunk before it have
// held; the padding is looked at only after the last tag has held. An output written at offsets
// (version 3 only) may get a chunk whose own tag held before those before it have: it is one
// that nobody sees unless the whole file holds. Version 1 is decrypted as it comes: its padding
// is checked at the end, so its output must be one that can be taken back. Throws Failure on the
// first problem, after writing the chunks that came before it. Inputs as for encryptStream.
void decryptStream(const CipherModule& module, Source& in, Sink& out,
                   const DecryptOptions& options);

}  // namespace wxdhost

#endif  // WXDHOST_PIPELINE_H
