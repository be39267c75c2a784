// SPDX-License-Identifier: MIT
// chunk_wipe_test.cpp - no buffer that held plaintext goes back to the allocator unwiped: the
// program's operator delete looks into every large block freed while a file is decrypted, on
// the calling thread and on workers, for a marker that only the plaintext holds. Not built with
// a sanitizer, whose allocator is its own.
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "format.h"
#include "memory_stream.h"
#include "pipeline.h"

namespace {

constexpr char kMarker[] = "plaintext marker";  // 16 bytes, never in a ciphertext
std::atomic<bool> watching{false};
std::atomic<int> freedWithPlaintext{0};

void lookBeforeFree(void* block) {
  if (block == nullptr || !watching.load()) return;
  const std::size_t size = malloc_usable_size(block);
  if (size >= 4096 && memmem(block, size, kMarker, sizeof kMarker - 1) != nullptr)
    ++freedWithPlaintext;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size != 0 ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  lookBeforeFree(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  lookBeforeFree(block);
  std::free(block);
}

namespace {

using namespace wxdhost;
using namespace wxdhost::format;
using Bytes = std::vector<std::uint8_t>;

void keyBytes(MasterSecret& master) {
  for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) master.bytes[i] = static_cast<std::uint8_t>(i);
  master.size = IDEA_KEY_SIZE;
}

// Compares what is written with the plaintext as it comes, so that the test itself keeps no
// copy for the allocator to see.
class ComparingSink : public Sink {
 public:
  explicit ComparingSink(const Bytes& expected) : expected_(expected) {}
  void write(const std::uint8_t* data, std::size_t size) override {
    same = same && at + size <= expected_.size() &&
           std::memcmp(data, expected_.data() + at, size) == 0;
    at += size;
  }
  bool positioned() const override { return false; }
  void writeAt(std::uint64_t, const std::uint8_t*, std::size_t) override {}
  bool same = true;
  std::size_t at = 0;

 private:
  const Bytes& expected_;
};

TEST(ChunkBuffers, WipedBeforeTheyAreFreed) {
  Bytes plain(5 * kChunkSize + 1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = kMarker[i % (sizeof kMarker - 1)];
  Bytes file;
  {
    MasterSecret master;
    keyBytes(master);
    MemorySource in(plain);
    MemorySink out;
    encryptStream(moduleUnderTest(), Header{}, master, in, out, StreamOptions{});
    file = out.bytes;
  }
  for (unsigned threads : {1u, 4u}) {
    for (bool positioned : {false, true}) {
      MemorySource in(file, positioned);
      ComparingSink out(plain);
      DecryptOptions options;
      options.threads = threads;
      options.name = "F";
      options.secret = [](const Header&, MasterSecret& master) { keyBytes(master); };
      freedWithPlaintext = 0;
      watching = true;
      decryptStream(moduleUnderTest(), in, out, options);
      watching = false;
      EXPECT_TRUE(out.same && out.at == plain.size()) << threads << " threads";
      EXPECT_EQ(freedWithPlaintext.load(), 0)
          << threads << " threads, " << (positioned ? "read at offsets" : "read in order");
    }
  }
}

}  // namespace
