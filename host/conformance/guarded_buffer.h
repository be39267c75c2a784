// SPDX-License-Identifier: MIT
// guarded_buffer.h - the buffers the module is handed, each against a no-access guard page with
// a known pattern around it, and the naming of a fault by the buffer it missed.
#ifndef WXD_CONFORMANCE_GUARDED_BUFFER_H
#define WXD_CONFORMANCE_GUARDED_BUFFER_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "conformance/bytes.h"
#include "conformance/memory.h"

namespace wxd::conformance {

// Guarded memory: every region lies in a mapping of its own between two no-access pages,
// against one of them, so that the module's first access beyond the region's edge on that
// side faults; the rest of the mapping holds a pattern that depends on the position, so a
// write anywhere outside the region, or into a part of it that must stay untouched, shows.

enum class Edge {
  kHigh,       // the region ends flush against the upper guard page
  kLow,        // the region starts `misalign` bytes above the lower guard page
  kAlternate,  // by turns kHigh, kLow and kLow at an odd address, so that each kind of
               // buffer meets both guards and odd addresses
};

inline uint8_t patternAt(size_t i) {
  return static_cast<uint8_t>(i * 37 + 0x5b);
}

class Guarded;
inline std::vector<const Guarded*> gLiveRegions;  // to name the region that a fault hit

class Guarded {
 public:
  // At the high edge the start address follows from the size, so odd addresses there come
  // from odd sizes; at the low edge `misalign` sets it.
  explicit Guarded(size_t size, const char* name = "buffer", size_t misalign = 0,
                   Edge edge = Edge::kAlternate)
      : name_(name), size_(size), mapping_(size + misalign + 1) {
    static unsigned turn = 0;
    if (edge == Edge::kAlternate) {
      const unsigned now = turn++ % 3;
      edge = now == 0 ? Edge::kHigh : Edge::kLow;
      if (now == 2) misalign |= 1;
    }
    if (!mapping_.ok()) {
      std::fprintf(stderr, "conformance: cannot map %zu bytes with guard pages\n", size);
      std::abort();
    }
    const size_t span = static_cast<size_t>(mapping_.end() - mapping_.begin());
    start_ = edge == Edge::kHigh ? span - size : misalign;
    for (size_t i = 0; i < span; ++i) mapping_.begin()[i] = patternAt(i);
    gLiveRegions.push_back(this);
  }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  ~Guarded() { std::erase(gLiveRegions, this); }

  uint8_t* data() { return mapping_.begin() + start_; }
  const uint8_t* data() const { return mapping_.begin() + start_; }
  size_t size() const { return size_; }
  const char* name() const { return name_; }
  Bytes contents() const { return Bytes(data(), data() + size_); }
  // The pattern that the region held before anything was written.
  Bytes pristine() const {
    Bytes p(size_);
    for (size_t i = 0; i < size_; ++i) p[i] = patternAt(start_ + i);
    return p;
  }
  // Writes the start of the region; never beyond it.
  void fill(const Bytes& b) { std::memcpy(data(), b.data(), b.size() < size_ ? b.size() : size_); }
  bool guardsIntact() const {
    const size_t span = static_cast<size_t>(mapping_.end() - mapping_.begin());
    for (size_t i = 0; i < span; ++i) {
      if ((i < start_ || i >= start_ + size_) && mapping_.begin()[i] != patternAt(i)) return false;
    }
    return true;
  }
  // Whether `address` lies in the mapping, its guard pages included.
  bool covers(uintptr_t address) const {
    const auto low = reinterpret_cast<uintptr_t>(mapping_.begin()) - pageSize();
    const auto high = reinterpret_cast<uintptr_t>(mapping_.end()) + pageSize();
    return address >= low && address < high;
  }
  bool holds(const void* p, size_t bytes) const {
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto first = reinterpret_cast<uintptr_t>(data());
    return at >= first && at + bytes <= first + size_;
  }

 private:
  const char* name_;
  size_t size_;
  size_t start_ = 0;
  GuardedMapping mapping_;
};

// Where a faulting access went, in words: which region it missed, by how much.
inline std::string describeFault(uintptr_t address) {
  char text[160];
  if (address == 0) {
    return "no address reported (an aligned-only access to an unaligned operand, e.g. "
           "the stack)";
  }
  for (const Guarded* r : gLiveRegions) {
    if (!r->covers(address)) continue;
    const auto offset = static_cast<long long>(
        static_cast<intptr_t>(address - reinterpret_cast<uintptr_t>(r->data())));
    const char* side = offset < 0                                    ? ", below its start"
                       : offset >= static_cast<long long>(r->size()) ? ", beyond its end"
                                                                     : ", mapped";
    std::snprintf(text, sizeof text, "offset %lld of the %zu-byte %s%s", offset, r->size(),
                  r->name(), side);
    return text;
  }
  std::snprintf(text, sizeof text, "address %#llx, outside every buffer of the suite",
                static_cast<unsigned long long>(address));
  return text;
}

inline const Guarded* regionHolding(const void* p, size_t bytes) {
  for (const Guarded* r : gLiveRegions) {
    if (r->holds(p, bytes)) return r;
  }
  return nullptr;
}

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_GUARDED_BUFFER_H
