// SPDX-License-Identifier: MIT
// conformance.cpp - the black-box conformance suite: every export of a loaded module against
// the published vectors, a second computation of the key schedule, and the module's own
// output under other splits, layouts and addresses of the same data.
//
// Every buffer that the module sees lies against a no-access guard page, so a stray read or
// write beyond its edge faults, and every byte near it that the module must not write holds
// a known pattern, so a stray write inside the mapping is caught too.
#include "conformance.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "cdecl_thunk.h"
#include "conformance_memory.h"
#if defined(_WIN32)
#include "conformance_win32.h"
#endif

namespace wxd {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kContextSize = IDEA_WORK_CONTEXT_SIZE;
constexpr size_t kScheduleBytes = IDEA_CONTEXT_OFFSET_CHAIN_WORD1;
constexpr size_t kInfoSize = IDEA_DRIVER_INFO_SIZE;
constexpr char kDriverName[] = IDEA_DRIVER_NAME;

// ---------------------------------------------------------------------------------------
// Reporting: one line per failed check, nothing per passed one.

// mingw's "printf" format is the Microsoft runtime's, which knows no %zu; its stdio in C++
// is the C99 one, which the gnu_printf checks describe.
#if defined(__MINGW32__)
#define WXD_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define WXD_PRINTF_FORMAT printf
#endif

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}

  // The line is formatted only when the check fails.
  __attribute__((format(WXD_PRINTF_FORMAT, 3, 4))) bool check(bool ok, const char* format, ...) {
    if (ok) {
      ++passed_;
      return true;
    }
    ++failed_;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fputc('\n', out_);
    std::fflush(out_);  // a later crash in the module must not swallow the line
    return false;
  }

  // A line that is no check, e.g. why a check could not run here.
  void note(const char* line) {
    std::fprintf(out_, "%s\n", line);
    std::fflush(out_);
  }

  int failed() const { return failed_; }

  int finish() {
    std::fprintf(out_, "%d passed, %d failed\n", passed_, failed_);
    std::fflush(out_);
    return failed_;
  }

 private:
  std::FILE* out_;
  int passed_ = 0;
  int failed_ = 0;
};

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
std::vector<const Guarded*> gLiveRegions;  // to name the region that a fault hit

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
std::string describeFault(uintptr_t address) {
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

const Guarded* regionHolding(const void* p, size_t bytes) {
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

// Indices into kExportNames (export_names.h), its order.
enum Export : int {
  kGetDriverInfo,
  kSelfTest,
  kCreate,
  kReset,
  kDestroy,
  kEncrypt,
  kDecrypt,
};
static_assert(kDecrypt + 1 == kExportCount, "one index per export");

// The stack below the caller's frame is painted before every call with one of these by
// turns, so that a byte of a record that the module takes from its own stack without
// writing it first differs from what the record must hold, whatever the platform leaves
// there (often zeros, the very value of many a record byte).
constexpr uint8_t kStackPaints[] = {0xa5, 0x00, 0xff, 0x3c};
constexpr size_t kPaintedStackBytes = 16 * 1024;  // deeper than any call of the module goes

// Called right before an export, from the same frame: its own frame, the painted array, lies
// where the export's will.
__attribute__((noinline)) void paintStackBelow(uint8_t paint) {
  volatile uint8_t area[kPaintedStackBytes];
  for (size_t i = 0; i < sizeof area; ++i) area[i] = paint;
}

template <typename T>
uint32_t toSlot(T value) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  } else {
    return static_cast<uint32_t>(value);
  }
}

class Driver {
 public:
  Driver(const DriverApi& api, Report& report) : api_(api), report_(report) {}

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
  R invoke(Export which, R(IDEA_CALL* fn)(A...), std::type_identity_t<A>... args) {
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

  void noteReadOnly(Export which, const char* what, const Guarded& copy, const Bytes& before) {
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
Bytes slice(const Bytes& b, size_t from, size_t length) {
  if (from + length > b.size()) return {};
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + length));
}

// The chaining value as the context holds it: bytes 4..7 of the block, then 0..3.
Bytes chainBytesOf(const uint8_t* block) {
  return {block[4], block[5], block[6], block[7], block[0], block[1], block[2], block[3]};
}
Bytes chainBytesOf(const Bytes& b, size_t blockStart) {
  return chainBytesOf(b.data() + blockStart);
}
Bytes chainIn(const uint8_t* context) {
  return Bytes(context + IDEA_CONTEXT_OFFSET_CHAIN_WORD1, context + kContextSize);
}

Bytes fromHex(const char* hex) {
  Bytes b;
  auto nibble = [](char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  for (; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
    b.push_back(static_cast<uint8_t>(nibble(hex[0]) << 4 | nibble(hex[1])));
  }
  return b;
}

Bytes randomBytes(std::mt19937& rng, size_t n) {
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

Schedule referenceExpand(const uint8_t* key) {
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
uint16_t referenceInverse(uint16_t x) {
  if (x == 0) return 0;
  uint64_t result = 1, base = x;
  for (uint32_t e = 65535; e != 0; e >>= 1) {
    if (e & 1) result = result * base % 65537;
    base = base * base % 65537;
  }
  return static_cast<uint16_t>(result);
}

uint16_t negate(uint16_t x) {
  return static_cast<uint16_t>(0x10000u - x);
}

Schedule referenceInvert(const Schedule& e) {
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
Bytes scheduleBytes(const Schedule& z) {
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
CallbackLog gLog;

int32_t IDEA_CALL recordingFill(uint8_t* iv, uint32_t count) {
  ++gLog.calls;
  gLog.ivArgument = iv;
  gLog.count = count;
  if (gLog.context != nullptr)
    gLog.contextDuringCall.assign(gLog.context, gLog.context + kContextSize);
  std::memcpy(iv, gLog.fill.data(), 8);
  return gLog.result;
}

// ---------------------------------------------------------------------------------------
// The thunk's own check: it must see a cdecl callee as one and catch a stdcall callee.

#if defined(__i386__)
__attribute__((noinline)) int32_t IDEA_CALL cdeclProbe(uint32_t a, uint32_t b, uint32_t c) {
  return static_cast<int32_t>(a * 100 + b * 10 + c);
}
__attribute__((noinline, stdcall)) int32_t stdcallProbe(uint32_t a, uint32_t b) {
  return static_cast<int32_t>(a * 10 + b);
}

void checkThunk(Report& report) {
  const uint32_t args[3] = {1, 2, 3};
  int32_t drift = -1;
  const uint32_t r1 = wxd_cdecl_call(reinterpret_cast<const void*>(&cdeclProbe), args, 3, &drift);
  report.check(r1 == 123 && drift == 0,
               "cdecl thunk: a cdecl callee returned %u with ESP moved by %d (want 123, 0)", r1,
               static_cast<int>(drift));
  const uint32_t r2 = wxd_cdecl_call(reinterpret_cast<const void*>(&stdcallProbe), args, 2, &drift);
  report.check(r2 == 12 && drift == 8,
               "cdecl thunk: a stdcall callee returned %u with ESP moved by %d (want 12, 8)", r2,
               static_cast<int>(drift));
  for (uint32_t misalign : {0u, 4u, 8u, 12u}) {
    const uint32_t esp = wxd_cdecl_call(reinterpret_cast<const void*>(&wxd_stack_at_call), args, 0,
                                        &drift, misalign);
    report.check((esp + misalign) % 16 == 0,
                 "cdecl thunk: asked for ESP %u bytes off 16-byte alignment, it called with "
                 "ESP at %#x",
                 misalign, esp);
  }
}
#endif

// ---------------------------------------------------------------------------------------
// The guard pages' own check: one byte read beyond either edge of a region faults, the
// trap returns, and the fault is placed at that byte.

void checkGuardPages(Report& report) {
  for (Edge edge : {Edge::kHigh, Edge::kLow}) {
    Guarded region(8, "probe", 0, edge);
    const volatile uint8_t* beyond = edge == Edge::kHigh ? region.data() + 8 : region.data() - 1;
    uint8_t sink = 0;
    const Fault fault = trapped([&] { sink = *beyond; });
    const std::string where = fault.faulted ? describeFault(fault.address) : "nothing";
#if defined(__s390x__)
    // s390x reports a fault by the page it hit, not the byte: below a region that starts a page,
    // that is the guard page's first byte.
    const char* below = "offset -4096 of the 8-byte probe, below its start";
#else
    const char* below = "offset -1 of the 8-byte probe, below its start";
#endif
    const char* want = edge == Edge::kHigh ? "offset 8 of the 8-byte probe, beyond its end" : below;
    report.check(fault.faulted && where == want,
                 "guard pages: a read beyond the %s edge of a region faulted at \"%s\", want "
                 "\"%s\"",
                 edge == Edge::kHigh ? "upper" : "lower", where.c_str(), want);
    static_cast<void>(sink);
  }
}

// ---------------------------------------------------------------------------------------
// Driver information.

void checkDriverInfo(Report& report, Driver& d) {
  d.group = "driver information";
  Guarded full(kInfoSize, "driver information record");
  full.data()[0] = static_cast<uint8_t>(kInfoSize);
  full.data()[1] = 0;
  const int32_t result = d.getDriverInfo(full.data());
  const Bytes record = full.contents();

  uintptr_t nameAddress = 0;
  for (int i = IDEA_INFO_NAME_WIDTH - 1; i >= 0; --i) {
    nameAddress = nameAddress << 8 | record[static_cast<size_t>(IDEA_INFO_OFFSET_NAME + i)];
  }
  const char* name = reinterpret_cast<const char*>(nameAddress);
  report.check(name != nullptr && std::strncmp(name, kDriverName, sizeof kDriverName) == 0,
               "driver information: name does not point at \"%s\" and its zero byte", kDriverName);

  // The record as it must read, with the name address that the module gave.
  Bytes expected(kInfoSize, 0);
  expected[IDEA_INFO_OFFSET_SIZE] = static_cast<uint8_t>(kInfoSize);
  for (int i = 0; i < IDEA_INFO_NAME_WIDTH; ++i) {
    expected[static_cast<size_t>(IDEA_INFO_OFFSET_NAME + i)] =
        record[static_cast<size_t>(IDEA_INFO_OFFSET_NAME + i)];
  }
  expected[IDEA_INFO_OFFSET_BLOCK_SIZE] = 8;
  expected[IDEA_INFO_OFFSET_KEY_SIZE] = 16;
  expected[IDEA_INFO_OFFSET_INFO_BYTE_10] = 1;
  expected[IDEA_INFO_OFFSET_INFO_BYTE_11] = 0;
  expected[IDEA_INFO_OFFSET_IV_SIZE] = 8;
  expected[IDEA_INFO_OFFSET_CONTEXT_SIZE] = 112;
  report.check(result == 0 && record == expected && full.guardsIntact(),
               "driver information: size %zu gives a wrong record or result %d", kInfoSize,
               static_cast<int>(result));

  Guarded again(kInfoSize, "driver information record");
  again.data()[0] = static_cast<uint8_t>(kInfoSize);
  again.data()[1] = 0;
  d.getDriverInfo(again.data());
  report.check(again.contents() == record, "driver information: two calls differ");

  // Every size from 0 to 4 beyond the record, and sizes that need both bytes of the field:
  // the first min(size, length) bytes are the record's, nothing after them is written. The
  // record is exactly as long as its size up to 4 beyond its length (at least the 2 bytes
  // read in any case), so a guard page follows right behind.
  std::vector<size_t> sizes;
  for (size_t size = 0; size <= kInfoSize + 4; ++size) sizes.push_back(size);
  sizes.insert(sizes.end(), {0x100, 0x1234, 0xffff});
  for (size_t size : sizes) {
    const size_t length = size < 2 ? 2 : size < kInfoSize + 4 ? size : kInfoSize + 4;
    Guarded info(length, "driver information record");
    info.data()[0] = static_cast<uint8_t>(size);
    info.data()[1] = static_cast<uint8_t>(size >> 8);
    Bytes want = info.contents();
    expected[IDEA_INFO_OFFSET_SIZE] = static_cast<uint8_t>(size);
    expected[IDEA_INFO_OFFSET_SIZE + 1] = static_cast<uint8_t>(size >> 8);
    for (size_t i = 0; i < size && i < kInfoSize; ++i) want[i] = expected[i];
    const int32_t r = d.getDriverInfo(info.data());
    report.check(r == 0 && info.contents() == want && info.guardsIntact(),
                 "driver information: size %zu writes other bytes than the first %zu of the "
                 "record (result %d)",
                 size, size < kInfoSize ? size : kInfoSize, static_cast<int>(r));
  }
}

// ---------------------------------------------------------------------------------------
// Work contexts: creation for every kind of mode, restart, wiping.

struct ModeCase {
  uint32_t mode;
  bool withCallback;
};

void checkWorkContexts(Report& report, Driver& d, std::mt19937& rng) {
  d.group = "work context";
  const Bytes key = randomBytes(rng, 16);
  const Bytes hostIv = randomBytes(rng, 8);
  const Bytes fresh = randomBytes(rng, 8);  // what the callback writes
  const Schedule encryption = referenceExpand(key.data());
  const Bytes encryptionBytes = scheduleBytes(encryption);
  const Bytes decryptionBytes = scheduleBytes(referenceInvert(encryption));

  // 0x0100 and 0x8000 are zero in their low byte: the whole low half counts.
  static constexpr ModeCase kModes[] = {
      {0, true},     {1, true},     {1, false},    {2, true},      {0x0100, true}, {0x8000, true},
      {65535, true}, {65536, true}, {65537, true}, {65537, false}, {0x10101, true}};
  for (const ModeCase& c : kModes) {
    const uint16_t low = static_cast<uint16_t>(c.mode);
    Guarded context(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    iv.fill(hostIv);
    const Bytes chainBefore = chainIn(context.data());
    gLog.arm(context.data(), fresh);
    const int32_t result = d.create(context.data(), key.data(), 0x5a5a5a5a, c.mode, iv.data(),
                                    c.withCallback ? recordingFill : nullptr);

    const Bytes& ivUsed = low == 0 ? fresh : hostIv;
    Bytes want = low == 1 ? decryptionBytes : encryptionBytes;
    const Bytes chain = chainBytesOf(ivUsed, 0);
    want.insert(want.end(), chain.begin(), chain.end());
    report.check(result == 0 && context.contents() == want && context.guardsIntact(),
                 "create, mode %u: the 112 context bytes (or result %d) are wrong", c.mode,
                 static_cast<int>(result));
    report.check(iv.contents() == ivUsed && iv.guardsIntact(),
                 "create, mode %u: the IV buffer does not hold the %s IV", c.mode,
                 low == 0 ? "callback's" : "host's");
    if (low == 0) {
      report.check(gLog.calls == 1 && gLog.ivArgument == iv.data() && gLog.count == 8,
                   "create, mode %u: callback called %d times, last with (%p, %u), want once "
                   "with (%p, 8)",
                   c.mode, gLog.calls, static_cast<const void*>(gLog.ivArgument), gLog.count,
                   static_cast<const void*>(iv.data()));
      report.check(slice(gLog.contextDuringCall, 0, kScheduleBytes) == encryptionBytes &&
                       slice(gLog.contextDuringCall, kScheduleBytes, 8) == chainBefore,
                   "create, mode %u: during the callback the context does not hold the new "
                   "schedule and the old chain bytes",
                   c.mode);
    } else {
      report.check(gLog.calls == 0, "create, mode %u: callback called %d times, want none", c.mode,
                   gLog.calls);
    }
  }

  // Neither `ignored` nor the callback's result changes anything.
  Bytes reference;
  static constexpr struct {
    uint32_t ignored;
    int32_t callbackResult;
  } kIgnored[] = {{0, 0}, {0xffffffffu, -1}, {1, 1}, {0x80000000u, 0x12345678}};
  for (const auto& c : kIgnored) {
    Guarded context(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    gLog.arm(nullptr, fresh, c.callbackResult);
    d.create(context.data(), key.data(), c.ignored, 0, iv.data(), recordingFill);
    if (reference.empty()) reference = context.contents();
    report.check(context.contents() == reference,
                 "create with ignored %#x and callback result %d differs from ignored 0, "
                 "result 0",
                 c.ignored, static_cast<int>(c.callbackResult));
  }

  // Creation over a used or a wiped context gives what creation over fresh memory gives.
  {
    Guarded freshContext(kContextSize, "context"), used(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    iv.fill(hostIv);
    d.create(freshContext.data(), key.data(), 0, 2, iv.data(), nullptr);
    const Bytes otherKey = randomBytes(rng, 16);
    d.create(used.data(), otherKey.data(), 0, 1, iv.data(), nullptr);
    Bytes data = randomBytes(rng, 32);
    d.decrypt(used.data(), data.data(), data.data(), 32, nullptr);
    d.create(used.data(), key.data(), 0, 2, iv.data(), nullptr);
    report.check(used.contents() == freshContext.contents() && used.guardsIntact(),
                 "create over a used context differs from create over fresh memory");
    d.destroy(used.data());
    d.create(used.data(), key.data(), 0, 2, iv.data(), nullptr);
    report.check(used.contents() == freshContext.contents(),
                 "create over a wiped context differs from create over fresh memory");
  }

  // Reset reloads the chain and leaves the schedule alone; only a low half of 0 calls back.
  static constexpr struct {
    uint32_t createMode, resetMode;
  } kResets[] = {{2, 0}, {0, 65536}, {1, 1}, {1, 0}, {2, 2}, {1, 65537}, {0, 0x0100}, {1, 0x8000}};
  for (const auto& c : kResets) {
    Guarded context(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    iv.fill(hostIv);
    gLog.arm(nullptr, hostIv);
    d.create(context.data(), key.data(), 0, c.createMode, iv.data(), recordingFill);
    const Bytes schedule = slice(context.contents(), 0, kScheduleBytes);
    const Bytes newIv = randomBytes(rng, 8);
    const bool callsBack = static_cast<uint16_t>(c.resetMode) == 0;
    if (!callsBack) iv.fill(newIv);
    gLog.arm(context.data(), newIv);
    d.reset(context.data(), c.resetMode, iv.data(), recordingFill);
    Bytes want = schedule;
    const Bytes chain = chainBytesOf(newIv, 0);
    want.insert(want.end(), chain.begin(), chain.end());
    report.check(context.contents() == want && context.guardsIntact() && iv.guardsIntact(),
                 "reset, mode %u on a context of mode %u: schedule touched or chain not "
                 "reloaded",
                 c.resetMode, c.createMode);
    report.check(gLog.calls == (callsBack ? 1 : 0) &&
                     (!callsBack || (gLog.ivArgument == iv.data() && gLog.count == 8)),
                 "reset, mode %u: callback called %d times (want %d) or with wrong arguments",
                 c.resetMode, gLog.calls, callsBack ? 1 : 0);
  }

  // Destroy: 112 zeros, nothing after them.
  {
    Guarded context(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    d.create(context.data(), key.data(), 0, 1, iv.data(), nullptr);
    const int32_t result = d.destroy(context.data());
    report.check(
        result == 0 && context.contents() == Bytes(kContextSize, 0) && context.guardsIntact(),
        "destroy: the context is not 112 zero bytes, or bytes around it changed, or "
        "result %d",
        static_cast<int>(result));
  }
}

// ---------------------------------------------------------------------------------------
// CBC streams.

// A context for one direction from a key and an IV, in guarded memory. Encryption uses the
// callback (mode 0) to hand over the IV, as a host making a new stream would.
class Stream {
 public:
  Stream(Driver& d, const Bytes& key, const Bytes& iv, bool decrypt)
      : d_(d), decrypt_(decrypt), context_(kContextSize, "context"), iv_(8, "IV buffer") {
    if (decrypt) {
      iv_.fill(iv);
      d.create(context_.data(), key.data(), 0, 1, iv_.data(), nullptr);
    } else {
      gLog.arm(nullptr, iv);
      d.create(context_.data(), key.data(), 0, 0, iv_.data(), recordingFill);
    }
  }
  void run(const uint8_t* in, uint8_t* out, size_t length, const uint8_t* iv = nullptr) {
    if (decrypt_) {
      d_.decrypt(context_.data(), in, out, static_cast<uint32_t>(length), iv);
    } else {
      d_.encrypt(context_.data(), in, out, static_cast<uint32_t>(length));
    }
  }
  Bytes chain() { return chainIn(context_.data()); }
  Bytes contents() const { return context_.contents(); }
  uint8_t* context() { return context_.data(); }
  bool guardsIntact() const { return context_.guardsIntact(); }

 private:
  Driver& d_;
  bool decrypt_;
  Guarded context_;
  Guarded iv_;
};

// Separate buffers, or `output` `shift` bytes below `input` in one region (0: in place).
struct Layout {
  bool separate;
  size_t shift;
};

std::vector<Layout> allLayouts() {
  std::vector<Layout> layouts = {{true, 0}};
  for (size_t shift = 0; shift < 16; ++shift) layouts.push_back({false, shift});
  return layouts;
}

std::string layoutName(const Layout& layout) {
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
Outcome runLayout(Driver& d, bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& input,
                  Layout layout, size_t misalign, Edge edge = Edge::kHigh) {
  Stream stream(d, key, iv, decrypt);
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

void checkRoundTrips(Report& report, Driver& d, std::mt19937& rng) {
  d.group = "cbc round trips";
  static constexpr struct {
    size_t length, misalign;
  } kCases[] = {{8, 0}, {24, 1}, {64, 3}, {136, 0}, {4096, 0}, {6000, 5}};
  for (const auto& c : kCases) {
    const size_t n = c.length;
    const Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 8);
    const Bytes plain = randomBytes(rng, n);
    const Outcome ref = runLayout(d, false, key, iv, plain, {true, 0}, 0);
    report.check(ref.clean && ref.chain == chainBytesOf(ref.output, n - 8),
                 "cbc %zu bytes: encrypting wrote outside its output or left a chaining value "
                 "other than the last ciphertext block",
                 n);
    for (bool decrypt : {false, true}) {
      const Bytes& input = decrypt ? ref.output : plain;
      const Bytes& want = decrypt ? plain : ref.output;
      for (const Layout& layout : allLayouts()) {
        for (Edge edge : {Edge::kHigh, Edge::kLow}) {
          const Outcome o = runLayout(d, decrypt, key, iv, input, layout, c.misalign, edge);
          report.check(o.output == want && o.chain == ref.chain && o.clean,
                       "cbc %zu bytes %s+%zu, %s, %s: output, chaining value or surrounding "
                       "bytes differ",
                       n,
                       edge == Edge::kHigh ? "against the upper guard" : "above the lower guard ",
                       edge == Edge::kHigh ? 0 : c.misalign, decrypt ? "decrypt" : "encrypt",
                       layoutName(layout).c_str());
        }
      }

      // Random cuts at multiples of 8, separate buffers: the same bytes as one call, and
      // after every call the chaining value is the last ciphertext block so far.
      Stream stream(d, key, iv, decrypt);
      Guarded in(n, "input", c.misalign), out(n, "output");
      in.fill(input);
      bool chainsRight = true;
      for (size_t at = 0; at < n;) {
        const size_t blocksLeft = (n - at) / 8;
        const size_t piece = 8 * (1 + rng() % (blocksLeft < 5 ? blocksLeft : blocksLeft / 3));
        stream.run(in.data() + at, out.data() + at, piece);
        at += piece;
        chainsRight = chainsRight && stream.chain() == chainBytesOf(ref.output, at - 8);
      }
      report.check(out.contents() == want && chainsRight && in.contents() == input &&
                       in.guardsIntact() && out.guardsIntact() && stream.guardsIntact(),
                   "cbc %zu bytes, %s in random pieces: differs from one call", n,
                   decrypt ? "decrypt" : "encrypt");
    }

    // The IV handed to the first decryption call overrides the context's.
    Stream stream(d, key, randomBytes(rng, 8), true);
    Bytes out(n);
    stream.run(ref.output.data(), out.data(), n, iv.data());
    report.check(out == plain && stream.chain() == ref.chain,
                 "cbc %zu bytes: decrypting with the IV given to the call fails", n);
  }
}

void checkShortAndTrailing(Report& report, Driver& d, std::mt19937& rng) {
  d.group = "short and trailing lengths";
  const Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 8);
  const Bytes data = randomBytes(rng, 16);

  // Below 8 bytes nothing happens: no IV is loaded, and (last, since a failure crashes)
  // no pointer is used.
  for (uint32_t length : {0u, 4u, 7u}) {
    for (bool decrypt : {false, true}) {
      Stream stream(d, key, iv, decrypt);
      Guarded in(8, "input"), out(8, "output"), otherIv(8, "IV buffer");
      in.fill(slice(data, 0, 8));
      const Bytes contextBefore = stream.contents();
      stream.run(in.data(), out.data(), length, decrypt ? otherIv.data() : nullptr);
      report.check(stream.contents() == contextBefore && out.contents() == out.pristine() &&
                       in.contents() == slice(data, 0, 8) && in.guardsIntact() &&
                       out.guardsIntact(),
                   "%s of %u bytes changed the context (or loaded the IV) or a buffer",
                   decrypt ? "decrypt" : "encrypt", length);
    }
  }
  for (uint32_t length : {0u, 4u, 7u}) {
    d.encrypt(nullptr, nullptr, nullptr, length);
    d.decrypt(nullptr, nullptr, nullptr, length, nullptr);
    d.decrypt(nullptr, nullptr, nullptr, length, data.data());
  }

  // One whole block and 0 to 7 bytes more: the tail is neither read nor written.
  Bytes block(8);
  {
    Stream stream(d, key, iv, false);
    stream.run(data.data(), block.data(), 8);
  }
  for (size_t length = 8; length < 16; ++length) {
    for (bool decrypt : {false, true}) {
      const Bytes& input = decrypt ? block : data;
      const Bytes firstOut = slice(decrypt ? data : block, 0, 8);
      const Bytes chain = chainBytesOf(block, 0);
      {
        Stream stream(d, key, iv, decrypt);
        Guarded in(length, "input"), out(length, "output");
        in.fill(slice(input, 0, 8));  // the tail holds the pattern
        stream.run(in.data(), out.data(), length);
        Bytes want = out.pristine();
        std::memcpy(want.data(), firstOut.data(), 8);
        const Bytes inWant = in.pristine();
        report.check(out.contents() == want && stream.chain() == chain &&
                         slice(in.contents(), 0, 8) == slice(input, 0, 8) &&
                         slice(in.contents(), 8, length - 8) == slice(inWant, 8, length - 8) &&
                         in.guardsIntact() && out.guardsIntact(),
                     "%s of %zu bytes, separate: tail touched, block or chain wrong",
                     decrypt ? "decrypt" : "encrypt", length);
      }
      {
        Stream stream(d, key, iv, decrypt);
        Guarded region(length, "data region");
        region.fill(slice(input, 0, 8));
        stream.run(region.data(), region.data(), length);
        Bytes want = region.pristine();
        std::memcpy(want.data(), firstOut.data(), 8);
        report.check(region.contents() == want && stream.chain() == chain && region.guardsIntact(),
                     "%s of %zu bytes, in place: tail touched, block or chain wrong",
                     decrypt ? "decrypt" : "encrypt", length);
      }
    }
  }
}

// Keys whose schedules hold zero subkeys (the word 0 stands for 65536 in a product, and a
// vector product must take it so in every lane), decrypted in one call of every length from
// 8 to 31 blocks: the lengths where a module may take a batch of 8 or 16 blocks, or pad the
// last blocks to one. The data holds zero words too. Each call must give back what the
// encryption took, and what block-by-block calls give.
void checkWeakKeys(Report& report, Driver& d, std::mt19937& rng) {
  d.group = "weak keys";
  std::vector<Bytes> keys = {Bytes(16, 0), Bytes(16, 0), Bytes(16, 0)};
  keys[1][0] = 0x80;  // one bit: nearly every subkey 0
  keys[2][15] = 1;
  for (int k = 0; k < 3; ++k) {  // random bytes, most of them 0
    Bytes key = randomBytes(rng, 16);
    for (uint8_t& b : key) b = (rng() % 4 == 0) ? b : 0;
    keys.push_back(key);
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    const Schedule schedule = referenceInvert(referenceExpand(keys[k].data()));
    int zeros = 0;
    for (uint16_t w : schedule) zeros += w == 0;
    report.check(zeros > 0, "weak key %zu: its decryption schedule holds no zero subkey", k);
    for (size_t blocks = 8; blocks < 32; ++blocks) {
      const size_t n = 8 * blocks;
      Bytes plain = randomBytes(rng, n);
      for (size_t i = 0; i + 1 < n; i += 2) {
        if (rng() % 4 == 0) plain[i] = plain[i + 1] = 0;
      }
      const Bytes iv = randomBytes(rng, 8);
      const Outcome encrypted = runLayout(d, false, keys[k], iv, plain, {true, 0}, 0);
      Bytes byBlocks(n);
      {
        Stream stream(d, keys[k], iv, true);
        for (size_t at = 0; at < n; at += 8) {
          stream.run(encrypted.output.data() + at, byBlocks.data() + at, 8);
        }
      }
      report.check(byBlocks == plain,
                   "weak key %zu, %zu blocks: decrypting block by block does not give back the "
                   "plaintext",
                   k, blocks);
      for (const Layout layout : {Layout{true, 0}, Layout{false, 0}}) {
        const Outcome o = runLayout(d, true, keys[k], iv, encrypted.output, layout, 0);
        report.check(o.output == plain && o.chain == encrypted.chain && o.clean,
                     "weak key %zu, %zu blocks in one call, %s: output, chaining value or "
                     "surrounding bytes differ",
                     k, blocks, layoutName(layout).c_str());
      }
    }
  }
}

// Restarting chains: a decryption IV restarts, a null one continues, a short call loads
// nothing; ResetWorkContext restarts an encrypting stream; the self-test disturbs nothing.
void checkRestarts(Report& report, Driver& d, std::mt19937& rng) {
  d.group = "restarts";
  const Bytes key = randomBytes(rng, 16);
  const Bytes ivX = randomBytes(rng, 8), ivY = randomBytes(rng, 8);
  const Bytes p1 = randomBytes(rng, 16), p2 = randomBytes(rng, 24), p3 = randomBytes(rng, 32);
  Bytes c1(16), c2(24), c3(32);
  {
    Stream s(d, key, ivX, false);
    s.run(p1.data(), c1.data(), 16);
    const int32_t between = d.selfTest();
    s.run(p2.data(), c2.data(), 24);
    report.check(between == 0, "self-test between two buffer calls returned %d",
                 static_cast<int>(between));
  }
  {
    Stream s(d, key, ivY, false);
    s.run(p3.data(), c3.data(), 32);
  }
  // The same two streams once more, without the self-test, the second one after a reset.
  {
    Stream s(d, key, ivX, false);
    Bytes whole(40), p12 = p1;
    p12.insert(p12.end(), p2.begin(), p2.end());
    s.run(p12.data(), whole.data(), 40);
    Bytes c12 = c1;
    c12.insert(c12.end(), c2.begin(), c2.end());
    report.check(whole == c12, "self-test between two buffer calls changed the stream");

    Guarded iv(8, "IV buffer");
    iv.fill(ivY);
    d.reset(s.context(), 2, iv.data(), nullptr);
    Bytes again(32);
    s.run(p3.data(), again.data(), 32);
    report.check(again == c3, "reset with a new IV does not restart the encrypting stream");
  }

  Stream s(d, key, randomBytes(rng, 8), true);
  Bytes out1(16), out2(24), out3(32), out4(32);
  s.run(c1.data(), out1.data(), 16, ivX.data());
  s.run(c2.data(), out2.data(), 24, nullptr);
  report.check(out1 == p1 && out2 == p2,
               "decrypt: IV on the first call and null on the next does not recover the "
               "stream");
  Bytes scratch(8);
  s.run(c3.data(), scratch.data(), 4, ivY.data());  // too short: ivY is not loaded
  s.run(c3.data(), out3.data(), 32, nullptr);
  Bytes want3(32);
  {
    Stream cont(d, key, slice(c2, 16, 8), true);  // the chain continued from c2
    cont.run(c3.data(), want3.data(), 32);
  }
  report.check(out3 == want3,
               "decrypt: a 4-byte call with an IV loaded it, or a null IV did not continue");
  s.run(c3.data(), out4.data(), 32, ivY.data());
  report.check(out4 == p3, "decrypt: a non-null IV on a later call does not restart the chain");
}

// One in-place call of each direction over more than 2^31 bytes, a whole-block length that
// a signed comparison or a 31-bit offset would get wrong. The mapping is reserved without
// memory behind it, and only the pages a call writes cost any.
//
// Encryption is one serial chain, too slow for 2^31 bytes here: the pages after the first
// 64 KiB are made no-access, and the call must fault there after encrypting what came
// before. Decryption runs through the whole length over ciphertext that is zero but for
// sample blocks at the start, on both sides of byte 2^31 and at the end; the samples must
// come back as their plaintext, the zero blocks as D(0) or D(0) XOR the sample before, and
// the chain must end at the last ciphertext block.
void checkLongBuffer(Report& report, Driver& d, std::mt19937& rng) {
  d.group = "more than 2^31 bytes";
  constexpr uint64_t kLength = (uint64_t{1} << 31) + 16;
  constexpr size_t kBlocks = static_cast<size_t>(kLength / 8);
  constexpr size_t kPrefix = 64 * 1024;
  // Seconds of work and 2 GiB of memory would add nothing to a verdict already given.
  if (report.failed() != 0) {
    report.note("more than 2^31 bytes: skipped, the module has failed checks already");
    return;
  }
  const GuardedMapping mapping(static_cast<size_t>(kLength), true);
  if (!mapping.ok()) {
    report.note(
        "more than 2^31 bytes: skipped, the address space cannot hold 2^31 + 16 "
        "bytes in one piece here");
    return;
  }
  uint8_t* const base = mapping.begin();
  const uint32_t length = static_cast<uint32_t>(kLength);
  const Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 8);

  {
    const Bytes plain = randomBytes(rng, kPrefix);
    Bytes want(kPrefix);
    Stream(d, key, iv, false).run(plain.data(), want.data(), kPrefix);
    std::memcpy(base, plain.data(), kPrefix);
    mapping.protect(base + kPrefix, static_cast<size_t>(kLength) - kPrefix, false);
    Stream stream(d, key, iv, false);
    d.expectFault = d.buffersInPlace = true;
    stream.run(base, base, length);
    d.expectFault = d.buffersInPlace = false;
    const auto at = reinterpret_cast<uintptr_t>(base);
    const bool faultInside = d.lastFault.faulted && d.lastFault.address >= at + kPrefix &&
                             d.lastFault.address < at + kLength;
    // Up to 64 blocks may have been read ahead, and not yet written, when the fault came.
    const size_t checked = kPrefix - 64 * 8;
    report.check(faultInside && std::memcmp(base, want.data(), checked) == 0,
                 "encrypt of 2^31 + 16 bytes in place: %s",
                 !d.lastFault.faulted ? "returned without reaching byte 64 Ki (length taken "
                                        "as short?)"
                 : !faultInside       ? "faulted outside the buffer's no-access part"
                                      : "the first 64 KiB are not the CBC ciphertext");
    mapping.protect(base + kPrefix, static_cast<size_t>(kLength) - kPrefix, true);
    mapping.discard(base, kPrefix);
  }

  // Sample blocks and their ciphertext, each encrypted from the block before it (zero
  // unless it is a sample itself, the IV before block 0).
  const size_t samples[] = {0, 1, (size_t{1} << 28) - 1, size_t{1} << 28, kBlocks - 1};
  Bytes sampleCipher[std::size(samples)], samplePlain[std::size(samples)];
  for (size_t i = 0; i < std::size(samples); ++i) {
    samplePlain[i] = randomBytes(rng, 8);
    const bool follows = i > 0 && samples[i - 1] + 1 == samples[i];
    const Bytes before = i == 0 ? iv : follows ? sampleCipher[i - 1] : Bytes(8, 0);
    sampleCipher[i] = Bytes(8);
    Stream(d, key, before, false).run(samplePlain[i].data(), sampleCipher[i].data(), 8);
    std::memcpy(base + 8 * samples[i], sampleCipher[i].data(), 8);
  }
  Bytes zeroPlain(8);  // D(0): what a zero block after a zero block decrypts to
  {
    const Bytes zero(8, 0);
    Stream(d, key, zero, true).run(zero.data(), zeroPlain.data(), 8);
  }

  Stream stream(d, key, randomBytes(rng, 8), true);
  d.buffersInPlace = true;
  stream.run(base, base, length, iv.data());
  d.buffersInPlace = false;

  bool samplesBack = true;
  for (size_t i = 0; i < std::size(samples); ++i) {
    samplesBack = samplesBack && std::memcmp(base + 8 * samples[i], samplePlain[i].data(), 8) == 0;
  }
  // Zero blocks: after sample 1 (D(0) XOR its ciphertext), and every 2^24th block.
  Bytes afterSample = zeroPlain;
  for (size_t k = 0; k < 8; ++k) afterSample[k] ^= sampleCipher[1][k];
  bool zerosRight = std::memcmp(base + 16, afterSample.data(), 8) == 0;
  for (size_t block = size_t{1} << 24; block < (size_t{1} << 28) - 1; block += size_t{1} << 24) {
    zerosRight = zerosRight && std::memcmp(base + 8 * block, zeroPlain.data(), 8) == 0;
  }
  report.check(samplesBack && zerosRight &&
                   stream.chain() == chainBytesOf(sampleCipher[std::size(samples) - 1], 0),
               "decrypt of 2^31 + 16 bytes in place: %s",
               !samplesBack  ? "sample blocks not restored (length taken as short?)"
               : !zerosRight ? "zero ciphertext blocks decrypted wrong"
                             : "chaining value is not the last ciphertext block");
}

// The `block` and `cbc` known-answer cases, embedded when the suite was built.
struct VectorLine {
  const char* kind;
  const char* fields[4];
};
constexpr VectorLine kVectorLines[] = {
#include "idea_vectors.inc"
};

void checkVectors(Report& report, Driver& d) {
  d.group = "known answers";
  int line = 0;
  for (const VectorLine& v : kVectorLines) {
    ++line;
    const bool cbc = std::strcmp(v.kind, "cbc") == 0;
    const Bytes key = fromHex(v.fields[0]);
    const Bytes iv = cbc ? fromHex(v.fields[1]) : Bytes(8, 0);
    const Bytes plain = fromHex(v.fields[cbc ? 2 : 1]);
    const Bytes cipher = fromHex(v.fields[cbc ? 3 : 2]);
    const size_t n = plain.size();
    for (bool decrypt : {false, true}) {
      const Outcome o = runLayout(d, decrypt, key, iv, decrypt ? cipher : plain, {true, 0}, 0);
      report.check(o.output == (decrypt ? plain : cipher) && o.clean &&
                       o.chain == chainBytesOf(cipher, n - 8),
                   "%s case %d (key %.8s...), %s: wrong output or chaining value", v.kind, line,
                   v.fields[0], decrypt ? "decrypt" : "encrypt");
    }
  }
}

}  // namespace

int runConformance(const Module& module, std::FILE* out) {
  Report report(out);
  Driver d(module.api(), report);
  std::mt19937 rng(20260418);  // fixed: a failure repeats on every run

#if defined(__i386__)
  checkThunk(report);
#endif
  checkGuardPages(report);
  d.group = "self-test";
  const int32_t first = d.selfTest();
  report.check(first == 0, "self-test returned %d before any stream", static_cast<int>(first));

  checkDriverInfo(report, d);
  checkWorkContexts(report, d, rng);
  checkVectors(report, d);
  checkRoundTrips(report, d, rng);
  checkWeakKeys(report, d, rng);
  checkShortAndTrailing(report, d, rng);
  checkRestarts(report, d, rng);
  checkLongBuffer(report, d, rng);
#if defined(_WIN32)
  runWin32LoaderChecks(module, [&report](bool ok, const std::string& failure) {
    report.check(ok, "win32 loader: %s", failure.c_str());
  });
#endif

  d.group = "self-test";
  const int32_t last = d.selfTest();
  report.check(last == 0, "self-test returned %d after the streams", static_cast<int>(last));
  d.reportCalls(report);
  return report.finish();
}

}  // namespace wxd
