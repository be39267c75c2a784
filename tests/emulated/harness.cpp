// SPDX-License-Identifier: MIT
// A test program for a bare emulated processor with AVX-512BW: no operating system, so it
// runs where the machine itself lacks AVX-512. It reports over the first serial port and
// ends with one line, "passed" or "FAILED".
//
// Built with the module's objects (ELF): the multi-block decryption variants in every buffer
// arrangement, then the exports, whose load-time choice must be AVX-512BW. Built to load a
// Windows DLL (IDEA_HARNESS_PE), handed over by the loader as a module: the DLL's exports,
// as a host calls them, under shared user page data that name each of AVX, AVX2 and AVX-512F
// with and without the others. The opmask registers show whether a call ran the AVX-512BW code. The
// checks themselves are tests/support's (cbc_check.h, stream_check.h, wipe_check.h), which the
// hosted tests drive too; this program boots, loads, marks the vector registers and reports.
#include <stddef.h>
#include <stdint.h>

#include "cipher.h"
#include "dispatch/vector_markers.h"
#include "export_names.h"
#include "idea_driver.h"
#include "support/cbc_check.h"
#include "support/leftovers.h"
#include "support/stream_check.h"
#include "support/wipe_check.h"
#include "variant_choice.h"

extern "C" {
// What the compiler may call for copies and clears.
void* memcpy(void* d, const void* s, size_t n) {
  auto* dd = static_cast<uint8_t*>(d);
  auto* ss = static_cast<const uint8_t*>(s);
  while (n--) *dd++ = *ss++;
  return d;
}
void* memset(void* d, int c, size_t n) {
  auto* dd = static_cast<uint8_t*>(d);
  while (n--) *dd++ = static_cast<uint8_t>(c);
  return d;
}
int memcmp(const void* a, const void* b, size_t n) {
  auto* x = static_cast<const uint8_t*>(a);
  auto* y = static_cast<const uint8_t*>(b);
  for (; n--; ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}
}

namespace {

using idea::Word;

inline void outb(uint16_t port, uint8_t v) {
  __asm__ volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  __asm__ volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void put(const char* s) {
  outb(0x3fb, 0x03);  // the port starts with five data bits: eight, no parity, one stop bit
  for (; *s; ++s) {
    while ((inb(0x3fd) & 0x20) == 0) {
    }
    outb(0x3f8, static_cast<uint8_t>(*s));
  }
}
void putNumber(uint64_t v) {
  char text[24];
  int i = 23;
  text[i] = 0;
  do {
    text[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  put(&text[i]);
}

int failures = 0;
void fail(const char* what, const char* name) {
  if (++failures > 20) return;
  put("FAIL ");
  put(what);
  put(": ");
  put(name);
  put("\n");
}
void fail(const char* what, const char* name, size_t blocks, const char* arrangement) {
  if (++failures > 20) return;
  put("FAIL ");
  put(what);
  put(": ");
  put(name);
  put(", ");
  putNumber(blocks);
  put(" blocks, ");
  put(arrangement);
  put("\n");
}

constinit cbc_check::Rng rng(1);

constexpr size_t kMaxBlocks = (size_t{1} << 17) + 3;  // 1 MiB and three blocks
constexpr size_t kMargin = 40;

uint8_t input[kMaxBlocks * 8];
uint8_t expected[kMaxBlocks * 8];
uint8_t buffer[kMaxBlocks * 8 + 2 * kMargin + 64];

// Words of data: random, many of them zero, and some whole zero blocks.
void randomData(uint8_t* data, size_t blocks) {
  cbc_check::randomData(rng, data, blocks);
}

// The exports as a host holds them. The 64-bit DLL uses the Windows calling convention.
#if defined(IDEA_HARNESS_PE) && defined(__x86_64__)
#define HOST_CALL __attribute__((ms_abi))
#else
#define HOST_CALL IDEA_CALL
#endif
using FillIv = int32_t(HOST_CALL*)(uint8_t* iv, uint32_t count);
// The members named as in the host library's DriverApi, so that export_names.h's list names
// and fills them.
struct Exports {
  int32_t(HOST_CALL* getDriverInfo)(void* info);
  int32_t(HOST_CALL* selfTest)();
  int32_t(HOST_CALL* createWorkContext)(void* context, const uint8_t* key, uint32_t ignored,
                                        uint32_t mode, uint8_t* iv, FillIv fillIv);
  void(HOST_CALL* resetWorkContext)(void* context, uint32_t mode, uint8_t* iv, FillIv fillIv);
  int32_t(HOST_CALL* destroyWorkContext)(void* context);
  void(HOST_CALL* encryptBuffer)(void* context, const void* in, void* out, uint32_t length);
  void(HOST_CALL* decryptBuffer)(void* context, const void* in, void* out, uint32_t length,
                                 const void* iv);
};

uint8_t plain[kMaxBlocks * 8];

void reportFailure(void*, const cbc_check::Failure& f) {
  fail(f.what, f.name, f.blocks, f.arrangement);
}

// Streams encrypted in two calls and decrypted in two calls and in place, against the
// reference (tests/support/stream_check.h). `avx` and `avx512` say whether the one call in
// place is to run AVX code (AVX2 or AVX-512BW, which clear the upper halves of the YMM
// registers) and AVX-512BW (which writes opmask registers), the marks of vector_markers.h.
// The AVX-512BW variant leaves the masks of its last comparisons there, and on random data
// none of them is all ones.
void checkStream(const Exports& e, size_t length, bool avx, bool avx512, const char* what) {
  bool ranAvx = false, ranAvx512 = false;
  const auto marked = [&](auto decryptInPlace) {
    setOpmasks();
    setYmmUpperMark();
    decryptInPlace();
    ranAvx = !ymmUpperMarkKept();
    ranAvx512 = opmasksWritten();
  };
  stream_check::checkStream(e, rng, {plain, input, expected, buffer}, length, what, marked,
                            reportFailure, nullptr);
  if (ranAvx512 != avx512) {
    fail(avx512 ? "AVX-512BW not run" : "AVX-512BW run", what);
  }
  if (ranAvx != avx) fail(avx ? "no AVX code run" : "AVX code run", what);
}

// Key material and plaintext left on the stack by a call, searched as the wipe test searches
// on the machines that run AVX-512BW (tests/support/wipe_check.h): the call runs twice, on
// two sets of data, on a stack painted with a canary, under a key whose schedules each hold
// 52 different words, each at least 0x1000 and no byte of them 0 or a canary byte. Nothing
// may be left, not even a lone subkey that stands at the same place after both runs.
extern "C" void callOnStack(void (*work)(), void* stackTop);
alignas(64) uint8_t paintedStack[256 * 1024];
uint8_t firstRun[sizeof paintedStack];
Word wipeSchedules[2][idea::kScheduleWords];
Leftovers leftovers;
bool leftoversReady = false;
const char* wipeWhat;
size_t wipeBlocks;  // of the call under search

void reportLeftover(void*, const wipe_check::Finding& f) {
  switch (f.kind) {
    case wipe_check::Kind::kOffThePaintedStack:
      fail("the call did not run on the painted stack", wipeWhat);
      break;
    case wipe_check::Kind::kWholeSubkeys:
      fail("whole subkeys left on the stack", wipeWhat, wipeBlocks, "counted");
      break;
    case wipe_check::Kind::kPlaintext:
    case wipe_check::Kind::kKeyForm:
      fail(f.form, wipeWhat, wipeBlocks, "left on the stack");
      break;
  }
}

// The calls use a few KiB: the top 32 KiB painted, for the time a long loop of counts takes.
wipe_check::Stack runOnPaintedStack(void* work, int) {
  constexpr size_t kPainted = 32 * 1024;
  uint8_t* const painted = paintedStack + sizeof paintedStack - kPainted;
  memset(painted, wipe_check::kCanary, kPainted);
  callOnStack(*static_cast<void (**)()>(work), paintedStack + sizeof paintedStack);
  const size_t used = wipe_check::usedBytes(painted, kPainted);
  return {painted + kPainted - used, used, kPainted, buffer};
}

// Runs `work` twice, `blocks` being the count of the call it makes: data set 0, then 1
// (`work` draws new data each time). The call's plaintext is in `buffer` afterwards.
void checkWipe(void (*work)(), const char* what, size_t blocks) {
  if (!leftoversReady) {
    idea::expandKeySchedule(wipe_check::kKey, wipeSchedules[0]);
    idea::invertKeySchedule(wipeSchedules[0], wipeSchedules[1]);
    leftovers.addSchedule(wipeSchedules[0]);
    leftovers.addSchedule(wipeSchedules[1]);
    leftoversReady = true;
  }
  wipeWhat = what;
  wipeBlocks = blocks;
  wipe_check::checkTwoRuns(leftovers, wipeSchedules[0], wipeSchedules[1], blocks, runOnPaintedStack,
                           &work, firstRun, sizeof firstRun, reportLeftover, nullptr);
}

// A decryption through the exports for the wipe check: a decrypting context of the wipe
// key, then `wipeBlocks` blocks, the opmask registers checked as in checkStream.
Exports wipeExports;
bool wipeRanAvx512;
void decryptForWipe() {
  uint8_t context[IDEA_WORK_CONTEXT_SIZE], iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  wipeExports.createWorkContext(context, wipe_check::kKey, 0, IDEA_MODE_DECRYPT, iv, nullptr);
  randomData(input, wipeBlocks);
  setOpmasks();
  wipeExports.decryptBuffer(context, input, buffer, static_cast<uint32_t>(8 * wipeBlocks), nullptr);
  wipeRanAvx512 = opmasksWritten();
  wipeExports.destroyWorkContext(context);
}
// 1 MiB, which runs AVX-512BW, then every count up to 160 blocks (the DLL's short calls run
// its AVX2 code): every batch width and every way to split a count among them.
void checkExportsWipe(const Exports& e, const char* what) {
  wipeExports = e;
  checkWipe(decryptForWipe, what, kMaxBlocks - 3);
  if (!wipeRanAvx512) fail("AVX-512BW not run", what);
  for (size_t blocks = 1; blocks <= 160; ++blocks) checkWipe(decryptForWipe, what, blocks);
  put(what);
  put(": wipe searched\n");
}

#if !defined(IDEA_HARNESS_PE)

// The variants themselves, through the checker that the GoogleTest tests and the Windows
// variants test drive too (tests/support/cbc_check.h): every arrangement of the buffers,
// block counts around every batch width (8, 16, 32) and their sums and long runs, against
// the reference; then zero blocks and random ones under every schedule in calls of 216
// blocks, so that zero words and zero subkeys meet every lane in batches of every width.
cbc_check::Workspace workspace;
cbc_check::Schedules schedules;

void checkVariant(idea::BlocksCbcFunction function, const char* name) {
  size_t runs = cbc_check::checkImplementation(workspace, schedules, function, false, name, 7,
                                               reportFailure, nullptr);
  runs += cbc_check::checkZeroWordsInEveryLane(workspace, schedules, function, name, reportFailure,
                                               nullptr);
  put(name);
  put(": ");
  putNumber(runs);
  put(" runs\n");
}

// In a static link the load-time choice is an IRELATIVE relocation that no loader applies
// here: this does what the dynamic loader would.
#if defined(__x86_64__)
struct Rela {
  uint64_t offset, info;
  int64_t addend;
};
extern "C" const Rela __rela_iplt_start[], __rela_iplt_end[];
void applyIrelative() {
  for (const Rela* r = __rela_iplt_start; r < __rela_iplt_end; ++r) {
    using Resolver = uint64_t (*)();
    *reinterpret_cast<uint64_t*>(r->offset) =
        reinterpret_cast<Resolver>(static_cast<uintptr_t>(r->addend))();
  }
}
#else
struct Rel {
  uint32_t offset, info;
};
extern "C" const Rel __rel_iplt_start[], __rel_iplt_end[];
void applyIrelative() {
  for (const Rel* r = __rel_iplt_start; r < __rel_iplt_end; ++r) {
    using Resolver = uint32_t (*)();
    uint32_t* slot = reinterpret_cast<uint32_t*>(r->offset);
    *slot = reinterpret_cast<Resolver>(*slot)();
  }
}
#endif

void run(uint32_t) {
  applyIrelative();
  const idea::DecryptVariant chosen = idea::selectDecryptVariant(idea::readCpuidValues());
  if (chosen != idea::DecryptVariant::kAvx512bw) {
    fail("the processor's choice is not AVX-512BW", "selectDecryptVariant");
    return;
  }
  schedules.fill();
  // Every variant with vectors; the scalar variant is the same code on every processor.
  for (const idea::DecryptVariantRow& v : idea::kDecryptVariants) {
    if (v.id != idea::DecryptVariant::kScalar) checkVariant(v.run, v.name);
  }

  Exports e;
#define LINKED_EXPORT(name, member, type, index) e.member = name;
  WXD_DRIVER_EXPORTS(LINKED_EXPORT)
#undef LINKED_EXPORT
  if (e.selfTest() != 0) fail("self-test", "exports");
  // Every length holds full batches of 32 blocks, which the module's choice runs with AVX-512BW.
  static const size_t kLengths[] = {1024, 1000 * 8, 4099 * 8, 8 * kMaxBlocks};
  for (size_t length : kLengths) checkStream(e, length, true, true, "exports");
  put("exports: done\n");
  // The variant at every count up to 300 and at 523 blocks (16 batches, an AVX2 batch, a
  // padded SSE2 batch, a block).
  for (size_t blocks = 1; blocks <= 300; ++blocks) {
    checkWipe(
        [] {
          uint32_t chain[2] = {1, 2};
          randomData(input, wipeBlocks);
          idea::decryptBlocksCbcAvx512bw(input, buffer, wipeBlocks, wipeSchedules[1], chain);
        },
        "decryptBlocksCbcAvx512bw", blocks);
  }
  checkWipe(
      [] {
        uint32_t chain[2] = {1, 2};
        randomData(input, 523);
        idea::decryptBlocksCbcAvx512bw(input, buffer, 523, wipeSchedules[1], chain);
      },
      "decryptBlocksCbcAvx512bw", 523);
  put("decryptBlocksCbcAvx512bw: wipe searched\n");
  checkExportsWipe(e, "IDEA_DecryptBuffer");
}

#else  // IDEA_HARNESS_PE

// The Windows system's shared user page, at its fixed address, mapped onto this page.
alignas(4096) uint8_t sharedUserPage[4096];
constexpr uintptr_t kSharedUserPage = 0x7ffe0000u;
#if defined(__x86_64__)
extern "C" uint64_t pageDirectoryPointers[512];
alignas(4096) uint64_t pageDirectory2[512];
alignas(4096) uint64_t pageTable[512];
void mapSharedUserPage() {
  pageDirectoryPointers[1] = reinterpret_cast<uintptr_t>(pageDirectory2) | 3;
  pageDirectory2[(kSharedUserPage >> 21) & 511] = reinterpret_cast<uintptr_t>(pageTable) | 3;
  pageTable[(kSharedUserPage >> 12) & 511] = reinterpret_cast<uintptr_t>(sharedUserPage) | 3;
  __asm__ volatile("mov %%cr3, %%rax\n mov %%rax, %%cr3" ::: "rax", "memory");
}
#else
extern "C" uint32_t pageDirectory[1024];
alignas(4096) uint32_t pageTable[1024];
void mapSharedUserPage() {
  pageDirectory[kSharedUserPage >> 22] = reinterpret_cast<uintptr_t>(pageTable) | 3;
  pageTable[(kSharedUserPage >> 12) & 1023] = reinterpret_cast<uintptr_t>(sharedUserPage) | 3;
  __asm__ volatile("mov %%cr3, %%eax\n mov %%eax, %%cr3" ::: "eax", "memory");
}
#endif

// The page's three feature bytes (AVX, AVX2, AVX-512F) and its enabled XState bits, each set
// on its own: a system may name AVX and not AVX2.
void setSharedUserPage(uint8_t avx, uint8_t avx2, uint8_t avx512f, uint64_t xstate) {
  volatile uint8_t* page = reinterpret_cast<volatile uint8_t*>(kSharedUserPage);
  page[0x274 + 39] = avx;
  page[0x274 + 40] = avx2;
  page[0x274 + 41] = avx512f;
  for (int i = 0; i < 8; ++i) page[0x3d8 + i] = static_cast<uint8_t>(xstate >> (8 * i));
}

// The DLL mapped as Windows would map it: its sections at their addresses, its base
// relocations applied. It imports nothing, and its entry point does nothing.
alignas(65536) uint8_t image[1 << 20];

uint16_t read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t read32(const uint8_t* p) {
  return cbc_check::load32(p);
}

bool mapDll(const uint8_t* file, size_t fileSize) {
  if (fileSize < 0x40 || read16(file) != 0x5a4d) return false;
  const uint8_t* pe = file + read32(file + 0x3c);
  if (read32(pe) != 0x00004550) return false;
  const uint16_t sections = read16(pe + 6);
  const uint8_t* optional = pe + 24;
  const bool pe32plus = read16(optional) == 0x20b;
  if (pe32plus != (sizeof(void*) == 8)) return false;
  const uint64_t imageBase = pe32plus
                                 ? (uint64_t{read32(optional + 28)} << 32 | read32(optional + 24))
                                 : read32(optional + 28);
  const uint32_t sizeOfImage = read32(optional + 56);
  if (sizeOfImage > sizeof image) return false;
  memcpy(image, file, read32(optional + 60));
  const uint8_t* section = optional + read16(pe + 20);
  for (uint16_t i = 0; i < sections; ++i, section += 40) {
    const uint32_t address = read32(section + 12), raw = read32(section + 16);
    memcpy(image + address, file + read32(section + 20), raw);
  }
  const uint8_t* directories = optional + (pe32plus ? 112 : 96);
  const uint32_t relocations = read32(directories + 5 * 8),
                 relocationsSize = read32(directories + 5 * 8 + 4);
  const uint64_t delta = reinterpret_cast<uintptr_t>(image) - imageBase;
  for (uint32_t at = 0; at < relocationsSize;) {
    const uint8_t* block = image + relocations + at;
    const uint32_t page = read32(block), size = read32(block + 4);
    for (uint32_t k = 8; k + 2 <= size; k += 2) {
      const uint16_t entry = read16(block + k);
      uint8_t* where = image + page + (entry & 0xfff);
      if (entry >> 12 == 3) {
        const uint32_t v = read32(where) + static_cast<uint32_t>(delta);
        memcpy(where, &v, 4);
      } else if (entry >> 12 == 10) {
        uint64_t v;
        memcpy(&v, where, 8);
        v += delta;
        memcpy(where, &v, 8);
      } else if (entry >> 12 != 0) {
        return false;
      }
    }
    if (size < 8) return false;
    at += size;
  }
  return true;
}

void* dllExport(const char* name) {
  const uint8_t* pe = image + read32(image + 0x3c);
  const uint8_t* optional = pe + 24;
  const uint8_t* directories = optional + (read16(optional) == 0x20b ? 112 : 96);
  const uint8_t* exports = image + read32(directories);
  const uint32_t names = read32(exports + 24);
  const uint8_t* functions = image + read32(exports + 28);
  const uint8_t* nameTable = image + read32(exports + 32);
  const uint8_t* ordinals = image + read32(exports + 36);
  for (uint32_t i = 0; i < names; ++i) {
    const char* n = reinterpret_cast<const char*>(image + read32(nameTable + 4 * i));
    size_t k = 0;
    while (n[k] != 0 && n[k] == name[k]) ++k;
    if (n[k] == 0 && name[k] == 0) return image + read32(functions + 4 * read16(ordinals + 2 * i));
  }
  fail("export missing", name);
  return nullptr;
}

template <typename F>
void resolve(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dllExport(name));
}

void run(uint32_t multibootInfo) {
  const uint8_t* info = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(multibootInfo));
  if ((read32(info) & 8) == 0 || read32(info + 20) == 0) {
    fail("no module given", "loader");
    return;
  }
  const uint8_t* module =
      reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(read32(info + 24)));
  const uint32_t start = read32(module), end = read32(module + 4);
  if (!mapDll(reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(start)), end - start)) {
    fail("not a DLL of this machine", "loader");
    return;
  }
  Exports e;
#define RESOLVE_EXPORT(name, member, type, index) resolve(e.member, #name);
  WXD_DRIVER_EXPORTS(RESOLVE_EXPORT)
#undef RESOLVE_EXPORT
  if (failures != 0) return;
  mapSharedUserPage();
  // The DLL confirms AVX-512BW through cpuid only for calls of 1 MiB or more.
  // The processor has everything; what the page names decides. AVX code runs only with both
  // the AVX and the AVX2 byte and the YMM state, AVX-512BW only with the AVX-512F byte and the
  // ZMM state besides.
  struct Case {
    const char* name;
    uint8_t avxByte, avx2Byte, avx512fByte;
    uint64_t xstate;
    size_t length;
    bool avx, avx512;
  };
  constexpr size_t kLong = 8 * (kMaxBlocks - 3);
  static const Case kCases[] = {
      {"page offers AVX-512F, 1 MiB", 1, 1, 1, 0xe7, kLong, true, true},
      {"page offers AVX-512F, 1 MiB and 3 blocks", 1, 1, 1, 0xe7, 8 * kMaxBlocks, true, true},
      {"page offers AVX-512F, 64 KiB", 1, 1, 1, 0xe7, 65536, true, false},
      {"page offers AVX2, 1 MiB", 1, 1, 0, 0x07, kLong, true, false},
      {"page offers nothing, 1 MiB", 0, 0, 0, 0x03, kLong, false, false},
      {"page offers AVX without AVX2", 1, 0, 0, 0x07, kLong, false, false},
      {"page offers AVX2 without AVX", 0, 1, 0, 0x07, kLong, false, false},
      {"page offers AVX and AVX-512F without AVX2", 1, 0, 1, 0xe7, kLong, false, false},
      {"page offers AVX2 and AVX-512F without AVX", 0, 1, 1, 0xe7, kLong, false, false},
      {"page offers AVX-512F alone", 0, 0, 1, 0xe7, kLong, false, false},
      {"page offers AVX2 without YMM state", 1, 1, 0, 0x03, kLong, false, false},
      {"page offers AVX-512F without ZMM state", 1, 1, 1, 0x07, kLong, true, false},
  };
  for (const Case& c : kCases) {
    setSharedUserPage(c.avxByte, c.avx2Byte, c.avx512fByte, c.xstate);
    if (e.selfTest() != 0) fail("self-test", c.name);
    checkStream(e, c.length, c.avx, c.avx512, c.name);
    put(c.name);
    put(": done\n");
  }
  setSharedUserPage(1, 1, 1, 0xe7);
  checkExportsWipe(e, "IDEA_DecryptBuffer");
}

#endif

}  // namespace

extern "C" void harnessMain(uint32_t multibootInfo) {
#if defined(IDEA_HARNESS_PE)
  put(sizeof(void*) == 8 ? "64-bit DLL\n" : "32-bit DLL\n");
#else
  put(sizeof(void*) == 8 ? "x86-64 module\n" : "i386 module\n");
#endif
  run(multibootInfo);
  put(failures == 0 ? "passed\n" : "FAILED\n");
  while ((inb(0x3fd) & 0x40) == 0) {  // the last byte out before the emulator stops
  }
}
