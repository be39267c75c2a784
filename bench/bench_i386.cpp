// bench_i386.cpp - CBC throughput of the i386 module, loaded as a host loads it: a plain
// timing loop (no 32-bit Google Benchmark or libgcrypt is at hand), decryption beside the
// module's own encryption.
//
//   idea_bench_i386 [--module=PATH] [--seconds=S]
//
// IDEA_BENCH_DECRYPT=single|sse2|avx2|avx512bw makes decryption call that variant of the
// cipher core directly, on the schedule of the module's context, instead of the module's
// own choice: so SSE2 can be measured on a machine that would get a wider one.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cipher.h"
#include "forced_variant.h"
#include "module_loader.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00,
                          0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48};
uint8_t gIv[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

const ForcedVariant* gForced = nullptr;

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Bytes per second of one direction on one buffer size, in place, for about `seconds`.
double measure(const wxd::DriverApi& api, bool decrypt, uint32_t size, double seconds) {
  uint8_t context[IDEA_WORK_CONTEXT_SIZE];
  api.createWorkContext(context, kKey, 16, decrypt ? IDEA_MODE_DECRYPT : 2, gIv, nullptr);
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  uint64_t bytes = 0;
  const double start = now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 16; ++i) {
      if (decrypt && gForced != nullptr) {
        uint32_t chain[2] = {0, 0};
        gForced->function(data.data(), data.data(), size / 8,
                          reinterpret_cast<const idea::UnalignedWord*>(context), chain);
      } else if (decrypt) {
        api.decryptBuffer(context, data.data(), data.data(), size, nullptr);
      } else {
        api.encryptBuffer(context, data.data(), data.data(), size);
      }
    }
    bytes += 16ull * size;
    elapsed = now() - start;
  }
  api.destroyWorkContext(context);
  return static_cast<double>(bytes) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = IDEA_MODULE_FILE;
  double seconds = 0.5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--module=", 9) == 0) {
      path = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else {
      std::fprintf(stderr, "usage: idea_bench_i386 [--module=PATH] [--seconds=S]\n");
      return 2;
    }
  }
  wxd::Module module;
  std::string error;
  if (!module.load(path, error)) {
    std::fprintf(stderr, "idea_bench_i386: %s\n", error.c_str());
    return 1;
  }
  if (!readForcedVariant("idea_bench_i386", gForced)) return 1;
  std::printf("decryption: %s\n", gForced ? gForced->name : "the module's own choice");
  std::printf("%8s  %12s %12s %8s\n", "buffer", "enc MB/s", "dec MB/s", "dec/enc");
  const struct {
    const char* name;
    uint32_t size;
  } sizes[] = {{"64 B", 64}, {"1 KiB", 1024}, {"64 KiB", 65536}, {"1 MiB", 1 << 20}};
  for (const auto& s : sizes) {
    const double e = measure(module.api(), false, s.size, seconds);
    const double d = measure(module.api(), true, s.size, seconds);
    std::printf("%8s  %12.1f %12.1f %7.2fx\n", s.name, e / 1e6, d / 1e6, d / e);
  }
  return 0;
}
