// SPDX-License-Identifier: MIT
// format_fuzzer.cpp - any bytes given to decryption, under the fixtures' key, on three threads:
// no crash, no read or write out of bounds (AddressSanitizer), what reaches the output of a
// refused input is whole verified chunks, never a piece of one, and reading in order and at
// offsets agree.
//
// The seeds are the committed fixtures (tests/wxdhost/data), whose key is the bytes 00 to 0f, so
// the fuzzer starts from files that decrypt and changes them, and the inputs earlier runs found
// (tests/wxdhost/corpus, named by their hash as libFuzzer names them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cipher_module.h"
#include "failure.h"
#include "format.h"
#include "memory_stream.h"
#include "pipeline.h"

namespace {

using namespace wxdhost;

// Only the count matters: the output of a refused input must be whole chunks.
class CountingSink : public Sink {
 public:
  void write(const std::uint8_t*, std::size_t size) override { written += size; }
  bool positioned() const override { return false; }
  void writeAt(std::uint64_t, const std::uint8_t*, std::size_t) override { std::abort(); }
  std::size_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Read in order and read at offsets (as a regular file is), which must agree.
  std::size_t written[2] = {};
  bool refused[2] = {};
  for (int positioned = 0; positioned < 2; ++positioned) {
    MemorySource in(data, size, positioned != 0);
    CountingSink out;
    DecryptOptions options;
    options.threads = 3;
    options.name = "input";
    options.secret = [](const format::Header& header, format::MasterSecret& master) {
      // A passphrase header would cost Argon2id's time and memory on every input.
      if (header.kind == format::KeyKind::Passphrase) throw Failure("no passphrase here");
      for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i)
        master.bytes[i] = static_cast<std::uint8_t>(i);
      master.size = IDEA_KEY_SIZE;
    };
    options.acceptVersion1 = [] {};
    try {
      decryptStream(moduleUnderTest(), in, out, options);
    } catch (const Failure&) {
      refused[positioned] = true;
    }
    written[positioned] = out.written;
  }
  if (refused[0] != refused[1] || written[0] != written[1]) std::abort();
  // Version 1 is written as it is decrypted, but never in pieces of a block; versions 2 and 3
  // release whole chunks only.
  const bool version1 = size > 4 && data[4] == format::kVersion1;
  if (refused[0] && written[0] % (version1 ? IDEA_BLOCK_SIZE : format::kChunkSize) != 0)
    std::abort();
  return 0;
}
