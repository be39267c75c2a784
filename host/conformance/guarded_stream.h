// SPDX-License-Identifier: MIT
// guarded_stream.h - CBC streams over guarded memory, and one call in each layout of input and
// output.
#ifndef WXD_CONFORMANCE_GUARDED_STREAM_H
#define WXD_CONFORMANCE_GUARDED_STREAM_H

#include <cstring>
#include <string>
#include <vector>

#include "conformance/bytes.h"
#include "conformance/guarded_buffer.h"
#include "conformance/guarded_exports.h"
#include "conformance/iv_callback.h"

namespace wxd::conformance {

// A context for one direction from a key and an IV, in guarded memory. Encryption uses the
// callback (mode 0) to hand over the IV, as a host making a new stream would.
class GuardedStream {
 public:
  GuardedStream(GuardedExports& exports, const Bytes& key, const Bytes& iv, bool decrypt)
      : exports_(exports),
        decrypt_(decrypt),
        context_(kContextSize, "context"),
        iv_(8, "IV buffer") {
    if (decrypt) {
      iv_.fill(iv);
      exports.create(context_.data(), key.data(), 0, 1, iv_.data(), nullptr);
    } else {
      gLog.arm(nullptr, iv);
      exports.create(context_.data(), key.data(), 0, 0, iv_.data(), recordingFill);
    }
  }
  void run(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* iv = nullptr) {
    if (decrypt_) {
      exports_.decrypt(context_.data(), in, out, static_cast<uint32_t>(length), iv);
    } else {
      exports_.encrypt(context_.data(), in, out, static_cast<uint32_t>(length));
    }
  }
  Bytes chain() { return chainIn(context_.data()); }
  Bytes contents() const { return context_.contents(); }
  uint8_t* context() { return context_.data(); }
  bool guardsIntact() const { return context_.guardsIntact(); }

 private:
  GuardedExports& exports_;
  bool decrypt_;
  Guarded context_;
  Guarded iv_;
};

// Separate buffers, or `output` `shift` bytes below `input` in one region (0: in place).
struct Layout {
  bool separate;
  size_t shift;
};

inline std::vector<Layout> allLayouts() {
  std::vector<Layout> layouts = {{true, 0}};
  for (size_t shift = 0; shift < 16; ++shift) layouts.push_back({false, shift});
  return layouts;
}

inline std::string layoutName(const Layout& layout) {
  if (layout.separate) return "separate";
  if (layout.shift == 0) return "in place";
  return "output " + std::to_string(layout.shift) + " below input";
}

struct Outcome {
  Bytes output;
  Bytes chain;
  bool clean;  // guards intact everywhere, and a separate input unchanged
};

// One call over `input` in the given layout, its buffers against the guard page at `edge`,
// at the low edge `misalign` bytes above it.
inline Outcome runLayout(GuardedExports& exports, bool decrypt, const Bytes& key, const Bytes& iv,
                         const Bytes& input, Layout layout, size_t misalign,
                         Edge edge = Edge::kHigh) {
  GuardedStream stream(exports, key, iv, decrypt);
  const size_t n = input.size();
  Outcome o;
  if (layout.separate) {
    Guarded in(n, "input", misalign, edge), out(n, "output", misalign + 2, edge);
    in.fill(input);
    stream.run(in.data(), out.data(), n);
    o.output = out.contents();
    o.clean = in.contents() == input && in.guardsIntact() && out.guardsIntact();
  } else {
    Guarded region(n + layout.shift, "data region", misalign, edge);
    std::memcpy(region.data() + layout.shift, input.data(), n);
    stream.run(region.data() + layout.shift, region.data(), n);
    o.output = slice(region.contents(), 0, n);
    o.clean = region.guardsIntact();
  }
  o.chain = stream.chain();
  o.clean = o.clean && stream.guardsIntact();
  return o;
}

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_GUARDED_STREAM_H
