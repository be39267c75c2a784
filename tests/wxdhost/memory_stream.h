// SPDX-License-Identifier: MIT
// memory_stream.h - the pipeline's reader and writer over memory, and the module under test
// loaded once, for the format tests and the format fuzzer.
#ifndef WXDHOST_TESTS_MEMORY_STREAM_H
#define WXDHOST_TESTS_MEMORY_STREAM_H

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "cipher_module.h"
#include "pipeline.h"

namespace wxdhost {

// `positioned`: also read at offsets, as a regular file is.
class MemorySource : public Source {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size, bool positioned = false)
      : data_(data), size_(size), positioned_(positioned), claimed_(size) {}
  explicit MemorySource(const std::vector<std::uint8_t>& bytes, bool positioned = false)
      : MemorySource(bytes.data(), bytes.size(), positioned) {}
  std::size_t read(std::uint8_t* out, std::size_t size) override {
    const std::size_t n = size < size_ - at_ ? size : size_ - at_;
    if (n > 0) std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }
  bool atEnd() override { return at_ == size_; }
  std::optional<std::uint64_t> positionedSize() const override {
    if (!positioned_) return std::nullopt;
    return claimed_;
  }
  std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    if (offset >= size_) return 0;
    const std::size_t n = size < size_ - offset ? size : size_ - static_cast<std::size_t>(offset);
    std::memcpy(out, data_ + offset, n);
    return n;
  }
  // The size told to readers at offsets, whatever it holds: a file that grew or shrank after it
  // was opened.
  void claimSize(std::uint64_t size) { claimed_ = size; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  bool positioned_;
  std::uint64_t claimed_;
  std::size_t at_ = 0;
};

// `positioned`: also written at offsets, as the temporary file of a regular OUT is; every piece
// written so is kept in `pieces`.
class MemorySink : public Sink {
 public:
  explicit MemorySink(bool positioned = false) : positioned_(positioned) {}
  void write(const std::uint8_t* data, std::size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
  }
  bool positioned() const override { return positioned_; }
  void writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pieces.push_back({static_cast<std::size_t>(offset), size});
    if (size == 0) return;  // as a file: writing nothing makes it no longer
    const std::size_t end = static_cast<std::size_t>(offset) + size;
    if (bytes.size() < end) bytes.resize(end);
    std::memcpy(bytes.data() + offset, data, size);
  }

  std::vector<std::uint8_t> bytes;
  struct Piece {
    std::size_t offset, size;
  };
  std::vector<Piece> pieces;

 private:
  bool positioned_;
  std::mutex mutex_;
};

// WXDHOST_TEST_MODULE, loaded and checked as the tool checks a module, for the whole run.
inline const CipherModule& moduleUnderTest() {
  static const CipherModule* loaded = [] {
    auto* module = new CipherModule(WXDHOST_TEST_MODULE);
    module->requireUsable();
    return module;
  }();
  return *loaded;
}

}  // namespace wxdhost

#endif  // WXDHOST_TESTS_MEMORY_STREAM_H
