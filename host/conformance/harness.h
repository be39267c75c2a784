// SPDX-License-Identifier: MIT
// harness.h - what the conformance suite's checks stand on: the one Report
// every check writes to (report.h), guarded buffers and the naming of a fault in
// them, the exports as the checks call them (GuardedExports: each call trapped, on i386 through
// the cdecl thunk, on a painted stack), the schedule computed a second way, the IV callback,
// and CBC streams over guarded memory (GuardedStream).
// The checks themselves are in <family>.cpp, and runConformance (suite.cpp) calls them in
// turn.
//
// Every buffer that the module sees lies against a no-access guard page, so a stray read or
// write beyond its edge faults, and every byte near it that the module must not write holds
// a known pattern, so a stray write inside the mapping is caught too.
#ifndef WXD_CONFORMANCE_HARNESS_H
#define WXD_CONFORMANCE_HARNESS_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "conformance/cdecl_thunk.h"
#include "conformance/memory.h"
#include "conformance/report.h"
#include "module_loader.h"

namespace wxd::conformance {

using Bytes = std::vector<uint8_t>;

constexpr size_t kContextSize = IDEA_WORK_CONTEXT_SIZE;
constexpr size_t kScheduleBytes = IDEA_CONTEXT_OFFSET_CHAIN_WORD1;
constexpr size_t kInfoSize = IDEA_DRIVER_INFO_SIZE;
constexpr char kDriverName[] = IDEA_DRIVER_NAME;

// ---------------------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------------------
// Calls into the module. Each one runs in the fault trap, so a fault is one failed check
// named after the export and the group in progress. On i386 each goes through the cdecl
// thunk, with ESP by turns aligned and 4, 8 and 12 bytes off 16, and the first call of an
// export that moved ESP is remembered with the group that made it.

// The stack below the caller's frame is painted before every call with one of these by
// turns, so that a byte of a record that the module takes from its own stack without
// writing it first differs from what the record must hold, whatever the platform leaves
// there (often zeros, the very value of many a record byte).
constexpr uint8_t kStackPaints[] = {0xa5, 0x00, 0xff, 0x3c};
constexpr size_t kPaintedStackBytes = 16 * 1024;  // deeper than any call of the module goes

// Called right before an export, from the same frame: its own frame, the painted array, lies
// where the export's will.
inline __attribute__((noinline)) void paintStackBelow(uint8_t paint) {
  volatile uint8_t area[kPaintedStackBytes];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = paint;
}

template <typename T>
inline uint32_t toSlot(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  } else {
    return static_cast<uint32_t>(value);
  }
}

// The module's exports as every check calls them: in guarded buffers, in the fault trap, each
// call counted and its stack pointer and read-only arguments watched.
class GuardedExports {
 public:
  GuardedExports(const DriverApi& api, Report& report) : api_(api), report_(report) {}

  const char* group = "";       // names the checks in progress, for the reports below
  Fault lastFault;              // of the latest call
  bool expectFault = false;     // a fault is the expected outcome, which the caller checks
  bool buffersInPlace = false;  // the data buffers are guarded already, however they lie

  int32_t getDriverInfo(void* info) { return invoke(kGetDriverInfo, api_.getDriverInfo, info); }
  int32_t selfTest() { return invoke(kSelfTest, api_.selfTest); }
  // The key goes to the module in guarded memory of its own and must come back unchanged.
  int32_t create(void* context, const uint8_t* key, uint32_t ignored, uint32_t mode, uint8_t* iv,
                 IvFillProc fillIv) {
    Guarded guardedKey(IDEA_KEY_SIZE, "key");
    const Bytes keyBytes(key, key + IDEA_KEY_SIZE);
    guardedKey.fill(keyBytes);
    const int32_t result = invoke(kCreate, api_.createWorkContext, context, guardedKey.data(),
                                  ignored, mode, iv, fillIv);
    noteReadOnly(kCreate, "key", guardedKey, keyBytes);
    return result;
  }
  void reset(void* context, uint32_t mode, uint8_t* iv, IvFillProc fillIv) {
    invoke(kReset, api_.resetWorkContext, context, mode, iv, fillIv);
  }
  int32_t destroy(void* context) { return invoke(kDestroy, api_.destroyWorkContext, context); }
  void encrypt(void* context, const void* input, void* output, uint32_t length) {
    buffers(input, output, length, [&](const void* in, void* out) {
      invoke(kEncrypt, api_.encryptBuffer, context, in, out, length);
    });
  }
  // A given IV goes to the module in guarded memory of its own and must come back unchanged.
  void decrypt(void* context, const void* input, void* output, uint32_t length, const void* iv) {
    if (iv == nullptr) {
      buffers(input, output, length, [&](const void* in, void* out) {
        invoke(kDecrypt, api_.decryptBuffer, context, in, out, length, nullptr);
      });
      return;
    }
    Guarded guardedIv(IDEA_IV_SIZE, "decryption IV");
    const auto* ivBytes = static_cast<const uint8_t*>(iv);
    const Bytes ivCopy(ivBytes, ivBytes + IDEA_IV_SIZE);
    guardedIv.fill(ivCopy);
    buffers(input, output, length, [&](const void* in, void* out) {
      invoke(kDecrypt, api_.decryptBuffer, context, in, out, length, guardedIv.data());
    });
    noteReadOnly(kDecrypt, "IV", guardedIv, ivCopy);
  }

  // One check per export that was called: every call left ESP where the caller put it, and
  // no read-only argument changed.
  void reportCalls(Report& report) const {
    for (int e = 0; e < kExportCount; ++e) {
      if (calls_[e] == 0) continue;
      if constexpr (kCdeclThunk) {
        report.check(drift_[e] == 0,
                     "calling convention: %s moved ESP by %d bytes on return (first in %s); "
                     "the caller must remove the arguments",
                     kExportNames[e], static_cast<int>(drift_[e]), driftGroup_[e]);
      }
      if (e == kCreate || e == kDecrypt) {
        report.check(written_[e] == nullptr,
                     "%s wrote to the %s that it was given, which it may only read (first in "
                     "%s)",
                     kExportNames[e], written_[e], writtenGroup_[e]);
      }
    }
  }

 private:
  template <typename R, typename... A>
  R invoke(ExportIndex which, R(IDEA_CALL* fn)(A...), std::type_identity_t<A>... args) {
    ++calls_[which];
    [[maybe_unused]] const uint32_t misalign = 4 * static_cast<uint32_t>(totalCalls_++ % 4);
    uint32_t result = 0;
    const uint8_t paint = kStackPaints[static_cast<size_t>(totalCalls_) % std::size(kStackPaints)];
    lastFault = trapped([&] {
      paintStackBelow(paint);
#if defined(__i386__)
      const uint32_t slots[sizeof...(A) + 1] = {toSlot(args)..., 0};
      int32_t drift = 0;
      result = wxd_cdecl_call(reinterpret_cast<const void*>(fn), slots,
                              static_cast<uint32_t>(sizeof...(A)), &drift, misalign);
      if (drift != 0 && drift_[which] == 0) {
        drift_[which] = drift;
        driftGroup_[which] = group;
      }
#else
      if constexpr (std::is_void_v<R>) {
        fn(args...);
      } else {
        result = static_cast<uint32_t>(fn(args...));
      }
#endif
    });
    if (lastFault.faulted && !expectFault) {
      char stack[64] = "";
      if (kCdeclThunk && misalign != 0) {
        std::snprintf(stack, sizeof stack, " with ESP %u bytes off 16-byte alignment", misalign);
      }
      report_.check(false, "fault: %s in %s%s touched %s", kExportNames[which], group, stack,
                    describeFault(lastFault.address).c_str());
    }
    if constexpr (!std::is_void_v<R>) return static_cast<R>(result);
  }

  // Data buffers that do not already lie in guarded memory (those of tests that only
  // compare results) go to the module in guarded copies, laid out as the caller laid them
  // out: one region when they overlap, two when not. The output is copied back.
  template <typename Call>
  void buffers(const void* input, void* output, uint32_t length, const Call& call) {
    const auto* in = static_cast<const uint8_t*>(input);
    auto* out = static_cast<uint8_t*>(output);
    if (length < IDEA_BLOCK_SIZE || in == nullptr || out == nullptr || buffersInPlace ||
        (regionHolding(in, length) != nullptr && regionHolding(out, length) != nullptr)) {
      call(input, output);
      return;
    }
    const uint8_t* low = in < out ? in : out;
    const uint8_t* high = in < out ? out : in;
    if (high < low + length) {  // one region over both
      const size_t span = static_cast<size_t>(high - low) + length;
      Guarded region(span, "data region");
      std::memcpy(region.data(), low, span);
      call(region.data() + (in - low), region.data() + (out - low));
      std::memcpy(out, region.data() + (out - low), length);
    } else {
      Guarded inCopy(length, "input"), outCopy(length, "output");
      std::memcpy(inCopy.data(), in, length);
      std::memcpy(outCopy.data(), out, length);
      call(inCopy.data(), outCopy.data());
      std::memcpy(out, outCopy.data(), length);
    }
  }

  void noteReadOnly(ExportIndex which, const char* what, const Guarded& copy, const Bytes& before) {
    if (written_[which] == nullptr && (copy.contents() != before || !copy.guardsIntact())) {
      written_[which] = what;
      writtenGroup_[which] = group;
    }
  }

  DriverApi api_;
  Report& report_;
  long totalCalls_ = 0;
  long calls_[kExportCount] = {};
  int32_t drift_[kExportCount] = {};
  const char* driftGroup_[kExportCount] = {};
  const char* written_[kExportCount] = {};
  const char* writtenGroup_[kExportCount] = {};
};

// Empty when the range lies outside `b`, so that a check on missing bytes fails.
inline Bytes slice(const Bytes& b, size_t from, size_t length) {
  if (from + length > b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + length));
}

// The chaining value as the context holds it: bytes 4..7 of the block, then 0..3.
inline Bytes chainBytesOf(const uint8_t* block) {
  return {block[4], block[5], block[6], block[7], block[0], block[1], block[2], block[3]};
}
inline Bytes chainBytesOf(const Bytes& b, size_t blockStart) {
  return chainBytesOf(b.data() + blockStart);
}
inline Bytes chainIn(const uint8_t* context) {
  return Bytes(context + IDEA_CONTEXT_OFFSET_CHAIN_WORD1, context + kContextSize);
}

inline Bytes fromHex(const char* hex) {
  Bytes b;
  auto nibble = [](char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
    b.push_back(static_cast<uint8_t>(nibble(hex[0]) << 4 | nibble(hex[1])));
  }
  return b;
}

inline Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// ---------------------------------------------------------------------------------------
// The key schedule computed a second way: the expansion as rotations of the whole key taken
// as a 128-bit number, the inverse of a multiplication subkey by Fermat's little theorem
// (x^65535 modulo 65537), the order of the decryption schedule as the published rules
// state it. Nothing here is shared with the module.

using Schedule = std::array<uint16_t, 52>;

inline Schedule referenceExpand(const uint8_t* key) {
  uint64_t hi = 0, lo = 0;  // key byte 0 is the most significant
  for (int i = 0; i < 8; ++i) hi = hi << 8 | key[i];
  for (int i = 8; i < 16; ++i) lo = lo << 8 | key[i];
  Schedule z{};
  for (int n = 0; n < 52; n += 8) {
    for (int w = 0; w < 8 && n + w < 52; ++w) {
      const uint64_t half = w < 4 ? hi : lo;
      z[static_cast<size_t>(n + w)] = static_cast<uint16_t>(half >> (48 - 16 * (w % 4)));
    }
    const uint64_t newHi = hi << 25 | lo >> 39;  // rotate the 128 bits left by 25
    lo = lo << 25 | hi >> 39;
    hi = newHi;
  }
  return z;
}

// The word 0 stands for 65536, which is -1 and its own inverse.
inline uint16_t referenceInverse(uint16_t x) {
  if (x == 0) return 0;
  uint64_t result = 1, base = x;
  for (uint32_t e = 65535; e != 0; e >>= 1) {
    if (e & 1) result = result * base % 65537;
    base = base * base % 65537;
  }
  return static_cast<uint16_t>(result);
}

inline uint16_t negate(uint16_t x) {
  return static_cast<uint16_t>(0x10000u - x);
}

inline Schedule referenceInvert(const Schedule& e) {
  Schedule d{};
  for (size_t m = 0; m <= 8; ++m) {
    const size_t src = 48 - 6 * m;  // group 8 - m of the encryption schedule
    d[6 * m] = referenceInverse(e[src]);
    d[6 * m + 3] = referenceInverse(e[src + 3]);
    const bool ownOrder = m == 0 || m == 8;  // the first and the last group keep their order
    d[6 * m + 1] = negate(e[ownOrder ? src + 1 : src + 2]);
    d[6 * m + 2] = negate(e[ownOrder ? src + 2 : src + 1]);
    if (m < 8) {
      d[6 * m + 4] = e[46 - 6 * m];
      d[6 * m + 5] = e[47 - 6 * m];
    }
  }
  return d;
}

// The schedule as the context holds it: 52 words in the machine's order.
inline Bytes scheduleBytes(const Schedule& z) {
  Bytes b(kScheduleBytes);
  std::memcpy(b.data(), z.data(), kScheduleBytes);
  return b;
}

// ---------------------------------------------------------------------------------------
// The IV callback: writes `fill` into the buffer, records how it was called and what the
// context held at that moment.

struct CallbackLog {
  int calls = 0;
  const uint8_t* ivArgument = nullptr;
  uint32_t count = 0;
  const uint8_t* context = nullptr;  // snapshot taken from here when set
  Bytes contextDuringCall;
  Bytes fill = Bytes(8, 0);
  int32_t result = 0;

  void arm(const uint8_t* contextToWatch, const Bytes& bytes, int32_t value = 0) {
    *this = CallbackLog{};
    context = contextToWatch;
    fill = bytes;
    result = value;
  }
};
inline CallbackLog gLog;

inline int32_t IDEA_CALL recordingFill(uint8_t* iv, uint32_t count) {
  ++gLog.calls;
  gLog.ivArgument = iv;
  gLog.count = count;
  if (gLog.context != nullptr)
    gLog.contextDuringCall.assign(gLog.context, gLog.context + kContextSize);
  std::memcpy(iv, gLog.fill.data(), 8);
  return gLog.result;
}

// ---------------------------------------------------------------------------------------
// CBC streams.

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

// ---------------------------------------------------------------------------------------
// The checks, by family; each reports every failure to `report` and none of its passes.

// The harness's own: the cdecl thunk (i386), the guard pages (harness.cpp).
void checkThunk(Report& report);
void checkGuardPages(Report& report);
// The driver information record (info.cpp).
void checkDriverInfo(Report& report, GuardedExports& exports);
// Work contexts (context.cpp).
void checkWorkContexts(Report& report, GuardedExports& exports, std::mt19937& rng);
// CBC: known answers, round trips, weak keys, short lengths, restarts (cbc.cpp).
void checkVectors(Report& report, GuardedExports& exports);
void checkRoundTrips(Report& report, GuardedExports& exports, std::mt19937& rng);
void checkWeakKeys(Report& report, GuardedExports& exports, std::mt19937& rng);
void checkShortAndTrailing(Report& report, GuardedExports& exports, std::mt19937& rng);
void checkRestarts(Report& report, GuardedExports& exports, std::mt19937& rng);
// More than 2^31 bytes in one call (long_buffer.cpp).
void checkLongBuffer(Report& report, GuardedExports& exports, std::mt19937& rng);

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_HARNESS_H
