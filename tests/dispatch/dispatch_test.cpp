// SPDX-License-Identifier: MIT
// dispatch_test.cpp - the decryption variant the module chooses, seen from outside it: the
// module is loaded as a host loads it, and each decryption is made with marks in the vector
// registers (vector_markers.h), so that a choice that would only cost speed (SSE2 where AVX2
// runs, AVX2 where AVX-512BW does) fails here. What the processor should get is read through
// the compiler runtime, apart from the module's own cpuid code. It runs on this machine
// (the Windows DLL under Wine, which shows the processor in the shared user page), and for
// the ELF modules also on processors that qemu-user emulates, which lack what this one has.
//
//   dispatch_test MODULE [VARIANT]
//
// VARIANT (scalar, sse2, avx2, avx512bw) is the choice the run is for: the test fails unless
// the processor offers exactly that, so that an emulated processor model that gave more or
// less would not leave the run testing something else.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conformance/report.h"
#include "module_loader.h"
#include "support/widest_here.h"
#include "vector_markers.h"

namespace {

// The module's variants seen from outside it, in its order, which widest_here.h reads.
enum Variant { kScalar, kSse2, kAvx2, kAvx512bw };
const char* const kNames[] = {"scalar", "sse2", "avx2", "avx512bw"};

#if defined(_WIN32)
// The DLL chooses from the system's shared user page, which may offer less than the
// processor has (an older Windows, or Wine): what the page offers a call, read here apart
// from the module's code. AVX-512BW only for calls of 1 MiB and more, the ones the DLL
// confirms through cpuid.
Variant offeredByPage(Variant offered, bool oneMebibyte) {
  const volatile uint8_t* const page = reinterpret_cast<const volatile uint8_t*>(0x7ffe0000u);
  const volatile uint8_t* const features = page + 0x274;
  uint64_t xstate = 0;
  for (int i = 0; i < 8; ++i) xstate |= uint64_t{page[0x3d8 + i]} << (8 * i);
  Variant v = kSse2;
  if (features[39] != 0 && features[40] != 0 && (xstate & 0x06) == 0x06) {
    v = kAvx2;
    if (oneMebibyte && features[41] != 0 && (xstate & 0xe6) == 0xe6) v = kAvx512bw;
  }
  return v < offered ? v : offered;
}
#endif

struct Marks {
  bool ymm, opmasks, xmm;  // which marks the processor can take
};
struct Seen {
  bool ymmUpperCleared = false, opmasksWritten = false, xmmWritten = false;
};

// One decryption between the marks; nothing else runs in between.
__attribute__((noinline)) Seen decryptMarked(const wxd::DriverApi& api, void* context,
                                             uint8_t* data, uint32_t length, const uint8_t* iv,
                                             Marks marks) {
  Seen seen;
  if (marks.opmasks) setOpmasks();
  if (marks.xmm) setXmmMarks();
  if (marks.ymm) setYmmUpperMark();
  api.decryptBuffer(context, data, data, length, iv);
  if (marks.ymm) seen.ymmUpperCleared = !ymmUpperMarkKept();
  if (marks.xmm) seen.xmmWritten = !xmmMarksKept();
  if (marks.opmasks) seen.opmasksWritten = opmasksWritten();
  return seen;
}

wxd::conformance::Report report(stdout);

void expect(bool ok, const std::string& what) {
  report.check(ok, "FAILED: %s", what.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s MODULE [scalar|sse2|avx2|avx512bw]\n", argv[0]);
    return 2;
  }
  const Variant offered = widestHere<Variant>();
  if (!report.check(argc == 2 || std::strcmp(argv[2], kNames[offered]) == 0,
                    "FAILED: the processor offers %s, this run is for %s", kNames[offered],
                    argc == 3 ? argv[2] : "")) {
    report.finish();
    return 1;
  }
  wxd::Module module;
  std::string error;
  const bool loaded = module.load(argv[1], error);
  if (!report.check(loaded, "FAILED: %s", error.c_str())) {
    report.finish();
    return 1;
  }
  const wxd::DriverApi& api = module.api();
  Marks marks;
  marks.ymm = __builtin_cpu_supports("avx");
  marks.opmasks = offered == kAvx512bw;
  // The baseline of 32-bit code uses no XMM register: only a vector variant writes them.
  marks.xmm = sizeof(void*) == 4 && __builtin_cpu_supports("sse");
  std::printf("offered: %s; marks: YMM %d, opmask %d, XMM %d\n", kNames[offered], marks.ymm,
              marks.opmasks, marks.xmm);

  const uint8_t key[16] = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00,
                           0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48};
  const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 128 blocks: whole batches of every width, and a whole group of i386's AVX-512BW loop,
  // which leaves lone batches to AVX2. 1 MiB: the Windows DLL confirms AVX-512BW through
  // cpuid only for calls that long.
  for (const uint32_t length : {uint32_t{128 * 8}, uint32_t{1} << 20}) {
#if defined(_WIN32)
    const Variant expected = offeredByPage(offered, length >= (uint32_t{1} << 20));
#else
    const Variant expected = offered;
#endif
    std::vector<uint8_t> plain(length), data(length);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    uint8_t encryptor[IDEA_WORK_CONTEXT_SIZE], decryptor[IDEA_WORK_CONTEXT_SIZE];
    uint8_t ivCopy[8];
    std::memcpy(ivCopy, iv, 8);
    api.createWorkContext(encryptor, key, 16, IDEA_MODE_GIVEN_IV, ivCopy, nullptr);
    api.encryptBuffer(encryptor, plain.data(), data.data(), length);
    std::memcpy(ivCopy, iv, 8);
    api.createWorkContext(decryptor, key, 16, IDEA_MODE_DECRYPT, ivCopy, nullptr);
    const Seen seen = decryptMarked(api, decryptor, data.data(), length, iv, marks);
    api.destroyWorkContext(encryptor);
    api.destroyWorkContext(decryptor);

    const std::string what = std::to_string(length) + " bytes, " + kNames[expected] + " expected";
    std::printf("%s: YMM upper halves cleared %d, opmasks written %d, XMM written %d\n",
                what.c_str(), seen.ymmUpperCleared, seen.opmasksWritten, seen.xmmWritten);
    expect(data == plain, what + ": decryption");
    if (marks.ymm) {
      expect(seen.ymmUpperCleared == (expected >= kAvx2),
             what + (seen.ymmUpperCleared ? ": AVX code ran" : ": no AVX code ran"));
    }
    if (marks.opmasks) {
      expect(seen.opmasksWritten == (expected == kAvx512bw),
             what + (seen.opmasksWritten ? ": AVX-512 code ran" : ": no AVX-512 code ran"));
    }
    if (marks.xmm) {
      expect(seen.xmmWritten == (expected >= kSse2),
             what + (seen.xmmWritten ? ": vector code ran" : ": no vector code ran"));
    }
  }
  return report.finish() == 0 ? 0 : 1;
}
