// SPDX-License-Identifier: MIT
// memory_stream.h - the pipeline's reader and writer over memory, and the module under test
// loaded once, for the format tests and the format fuzzer.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "cipher_module.h"
#include "pipeline.h"

namespace wxdhost {

class MemorySource : public Source {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit MemorySource(const std::vector<std::uint8_t>& bytes)
      : MemorySource(bytes.data(), bytes.size()) {}
  std::size_t read(std::uint8_t* out, std::size_t size) override {
    const std::size_t n = size < size_ - at_ ? size : size_ - at_;
    if (n > 0) std::memcpy(out, data_ + at_, n);
    at_ += n;
    return n;
  }
  bool atEnd() override { return at_ == size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class MemorySink : public Sink {
 public:
  void write(const std::uint8_t* data, std::size_t size) override {
    bytes.insert(bytes.end(), data, data + size);
  }
  std::vector<std::uint8_t> bytes;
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
