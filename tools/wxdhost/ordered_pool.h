// SPDX-License-Identifier: MIT
// ordered_pool.h - chunks read in order on the calling thread, processed side by side on worker
// threads, written in order on the calling thread. It knows chunks and their order, not what a
// chunk holds: the formats' work comes in through ChunkWork and the read and write callbacks.
#ifndef WXDHOST_ORDERED_POOL_H
#define WXDHOST_ORDERED_POOL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "idea_driver.h"
#include "secure.h"

namespace wxdhost {

constexpr unsigned kMaxThreads = 256;

// Room for the largest record a chunk holds: 64 KiB of data and a 32-byte tag.
constexpr std::size_t kChunkCapacity = 64 * 1024 + 32;

// One chunk on its way: read on the calling thread, processed on a worker, written on the
// calling thread. Its buffer holds plaintext, so it is wiped before it is freed.
struct Chunk {
  Chunk() : bytes(kChunkCapacity) {}
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() { secureWipe(bytes.data(), bytes.size()); }

  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;     // bytes read: plaintext, or ciphertext and tag
  std::size_t out = 0;      // bytes to write once processed
  std::uint64_t plain = 0;  // plaintext bytes, for the progress
  std::uint64_t index = 0;
  bool final = false;
  // Where a format's chunks are pieces of one CBC stream: the last ciphertext block before the
  // chunk, which its decryption starts from, and the chunk's own last one, as its tag covered it.
  std::uint8_t iv[IDEA_IV_SIZE] = {};
  std::uint8_t tail[IDEA_IV_SIZE] = {};
  // A problem found while reading or processing the chunk, reported when its turn to be written
  // comes, so that the chunks before it are written first.
  std::string error;
};

// What one thread does to a chunk; each thread has its own, and so its own HMAC contexts and
// work contexts.
class ChunkWork {
 public:
  virtual ~ChunkWork() = default;
  virtual void process(Chunk& chunk) = 0;

  void processKeepingError(Chunk& chunk) {
    if (!chunk.error.empty()) return;
    try {
      process(chunk);
    } catch (const std::exception& e) {
      chunk.error = messageOf(e);
    }
  }
};

using WorkFactory = std::function<std::unique_ptr<ChunkWork>()>;
using ReadChunk = std::function<bool(Chunk&)>;  // false: no more chunks
using WriteChunk = std::function<void(const Chunk&)>;

// Reads chunks until `read` says there are no more, has each processed by a ChunkWork of
// `makeWork`'s and written by `write` in the order they were read. A chunk's error is thrown as
// a Failure when its turn to be written comes. `threads` is held to 1 to kMaxThreads; 1 does
// everything on the calling thread.
void runChunks(unsigned threads, const WorkFactory& makeWork, const ReadChunk& read,
               const WriteChunk& write);

}  // namespace wxdhost

#endif  // WXDHOST_ORDERED_POOL_H
