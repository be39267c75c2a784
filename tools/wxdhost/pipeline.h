// SPDX-License-Identifier: MIT
// pipeline.h - encrypting and decrypting the tool's formats between an abstract reader and
// writer, the chunks spread over worker threads and written in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const std::uint8_t* data, std::size_t size) = 0;
};

struct StreamOptions {
  // Threads that encrypt or decrypt chunks; 1 does all the work on the calling thread. At most
  // 8 chunks (512 KiB) per thread are in memory at once, whatever the size of the input.
  unsigned threads = 1;
  // Told the plaintext bytes done, in order, on the calling thread.
  std::function<void(std::uint64_t)> progress;
};

// Writes a version 3 file from `header` (its kind, salt and Argon2id parameters) and the master
// secret: the header and its tag, then the chunks.
void encryptStream(const CipherModule& module, const format::Header& header,
                   const format::MasterSecret& master, Source& in, Sink& out,
                   const StreamOptions& options);

struct DecryptOptions : StreamOptions {
  std::string name;  // the input, as messages name it
  // Called once the header is decoded and checked, before its tag: fills the master secret for
  // the kind of key the header names (version 1: a key file's key), or throws to refuse.
  std::function<void(const format::Header&, format::MasterSecret&)> secret;
  // Called when the input is in format version 1, before its key is asked for; throws to refuse
  // it. Without it, version 1 is refused.
  std::function<void()> acceptVersion1;
};

// Reads a file of any version the tool knows. Versions 2 and 3: the header's tag holds before
// any chunk is looked at, and a chunk is written only when it and every chunk before it have
// held; the padding is looked at only after the last tag has held. Version 1 is decrypted as it
// comes: its padding is checked at the end, so its output must be one that can be taken back.
// Throws Failure on the first problem, after writing the chunks that came before it.
void decryptStream(const CipherModule& module, Source& in, Sink& out,
                   const DecryptOptions& options);

}  // namespace wxdhost
