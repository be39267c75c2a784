// SPDX-License-Identifier: MIT
// idea_bench.cpp - the benchmark of every target: CBC throughput of the module, loaded as a
// host loads it, beside libgcrypt's IDEA-CBC (linked in where the target has it, and called
// through its public interface only), and on x86 the cycles a block. Without libgcrypt,
// decryption is compared with the module's own encryption. Under an emulator (aarch64,
// s390x under qemu-user) the figures measure the emulator, not the code.
//
//   idea_bench[.exe] [--module=PATH] [--seconds=S] [--rounds=R] [--samples=N]
//
// Throughput: every figure is the best of R rounds, and each round measures every cell once
// in turn, so that load on the machine spreads over all of them alike. In place, as a host
// typically works on its buffers.
//
// Cycles a block (x86), to set beside the length of the encryption's dependency chain: 25
// steps of a 3-cycle multiplication, a shift and an xor or addition, 125 cycles a block on
// x86-64; 142 on i386, where a step is one multiplication and two additions. No code can
// encrypt a block in fewer cycles than its chain. Throughput in MB/s moves with the clock
// and with other load on the core, both of which wander in a virtual machine. So each of N
// samples, four calls on 8 KiB in place one after another, is timed with the time-stamp
// counter, and the counter is converted to cycles by a chain of multiplications timed before
// every sample. Load on
// the core (a busy sibling thread) only ever adds time, to the samples and to the chain
// alike: the clock is taken from the chain's quicker timings, and the 10th percentile of the
// samples is the speed of the core's quiet moments, the median that of a typical one.
//
// IDEA_BENCH_DECRYPT=<variant> (forced_variant.h) makes decryption call that variant of the
// cipher core directly, on the schedule of the module's context, instead of the module's
// own choice: so a narrower one can be measured on a wider machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(IDEA_BENCH_GCRYPT)
#include <gcrypt.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "forced_variant.h"
#include "module_loader.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00,
                          0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48};
uint8_t gIv[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

const ForcedVariant* gForced = nullptr;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

enum class Cell { kModuleEncrypt, kGcryptEncrypt, kModuleDecrypt, kGcryptDecrypt };

std::vector<uint8_t> buffer(uint32_t size) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  return data;
}

// Runs `step` (one call on the whole buffer) for about `seconds`; bytes per second.
template <class Step>
double timeCalls(uint32_t size, double seconds, Step step) {
  uint64_t bytes = 0;
  const double start = now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 16; ++i) step();
    bytes += 16ull * size;
    elapsed = now() - start;
  }
  return static_cast<double>(bytes) / elapsed;
}

// A call of the module on `size` bytes in place, or of the forced variant when decrypting.
struct ModuleCall {
  const wxd::DriverApi& api;
  bool decrypt;
  uint8_t context[IDEA_WORK_CONTEXT_SIZE];
  uint32_t chain[2] = {0, 0};

  ModuleCall(const wxd::DriverApi& a, bool d) : api(a), decrypt(d) {
    api.createWorkContext(context, kKey, 16, decrypt ? IDEA_MODE_DECRYPT : 2, gIv, nullptr);
  }
  ~ModuleCall() { api.destroyWorkContext(context); }
  void operator()(uint8_t* data, uint32_t size) {
    if (decrypt && gForced != nullptr) {
      gForced->run(data, data, size / 8, reinterpret_cast<const idea::UnalignedWord*>(context),
                   chain);
    } else if (decrypt) {
      api.decryptBuffer(context, data, data, size, nullptr);
    } else {
      api.encryptBuffer(context, data, data, size);
    }
  }
};

double measureModule(const wxd::DriverApi& api, bool decrypt, uint32_t size, double seconds) {
  ModuleCall call(api, decrypt);
  std::vector<uint8_t> data = buffer(size);
  return timeCalls(size, seconds, [&] { call(data.data(), size); });
}

#if defined(IDEA_BENCH_GCRYPT)
double measureGcrypt(bool decrypt, uint32_t size, double seconds) {
  gcry_cipher_hd_t handle;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CBC, 0) != 0 ||
      gcry_cipher_setkey(handle, kKey, 16) != 0 || gcry_cipher_setiv(handle, gIv, 8) != 0) {
    return 0;
  }
  std::vector<uint8_t> data = buffer(size);
  const double rate = timeCalls(size, seconds, [&] {
    if (decrypt) {
      gcry_cipher_decrypt(handle, data.data(), data.size(), nullptr, 0);
    } else {
      gcry_cipher_encrypt(handle, data.data(), data.size(), nullptr, 0);
    }
  });
  gcry_cipher_close(handle);
  return rate;
}
constexpr bool kWithGcrypt = true;
#else
double measureGcrypt(bool, uint32_t, double) {
  return 0;
}
constexpr bool kWithGcrypt = false;
#endif

double measure(const wxd::DriverApi& api, Cell cell, uint32_t size, double seconds) {
  switch (cell) {
    case Cell::kModuleEncrypt:
      return measureModule(api, false, size, seconds);
    case Cell::kModuleDecrypt:
      return measureModule(api, true, size, seconds);
    case Cell::kGcryptEncrypt:
      return measureGcrypt(false, size, seconds);
    case Cell::kGcryptDecrypt:
      return measureGcrypt(true, size, seconds);
  }
  return 0;
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0.0;
}

#if defined(__x86_64__) || defined(__i386__)
constexpr uint32_t kSampleBytes = 8192;

// Counter ticks per cycle: 4 * 20000 dependent 32-bit multiplications, 3 cycles each on
// every current x86 core; the loop's own instructions run beside the chain.
double ticksPerCycle() {
  constexpr int kLoops = 20000;
  uint32_t x = 3;
  const uint64_t start = __rdtsc();
  for (int i = 0; i < kLoops; ++i) {
    __asm__ volatile("imull %0, %0\n\timull %0, %0\n\timull %0, %0\n\timull %0, %0" : "+r"(x));
  }
  return static_cast<double>(__rdtsc() - start) / (kLoops * 4 * 3);
}

// Calls a sample times back to back, the figure their mean: a call that follows the chain
// of multiplications starts with the vector units idle and the loop's window empty, which
// added 0.1 to 0.5 cycles a block to a lone 8 KiB call on Zen 5, a cost that a host calling
// one call after another, as the throughput table does, does not pay each time.
constexpr int kCallsASample = 4;

// Counter ticks a call of each of `samples` samples of calls on `bytes` bytes, with a timing
// of the chain before each sample.
std::vector<double> timeSamples(int samples, std::vector<double>& clock, ModuleCall& call,
                                uint32_t bytes = kSampleBytes) {
  std::vector<uint8_t> data = buffer(bytes);
  std::vector<double> ticks;
  for (int i = 0; i < samples; ++i) {
    clock.push_back(ticksPerCycle());
    const uint64_t start = __rdtsc();
    for (int c = 0; c < kCallsASample; ++c) call(data.data(), bytes);
    ticks.push_back(static_cast<double>(__rdtsc() - start) / kCallsASample);
  }
  return ticks;
}

double percentile(std::vector<double> v, size_t percent) {
  std::sort(v.begin(), v.end());
  return v[percent * (v.size() - 1) / 100];
}

void printCycles(const char* name, const std::vector<double>& ticks, double tick,
                 double blocks = kSampleBytes / 8) {
  std::printf("%-16s %8.1f %8.1f %8.1f\n", name, percentile(ticks, 10) / tick / blocks,
              percentile(ticks, 50) / tick / blocks, percentile(ticks, 90) / tick / blocks);
}

// The module's own encryption and decryption, then every decryption variant this processor
// runs, each called directly (the figures to set beside bench/kernel_bounds.py's bounds),
// and whole calls on 64 bytes, where the call's fixed work weighs most.
void measureCycles(const wxd::DriverApi& api, int samples) {
  std::vector<double> clock;
  const ForcedVariant* const forced = gForced;
  gForced = nullptr;
  ModuleCall encryption(api, false), decryption(api, true);
  const std::vector<double> encrypt = timeSamples(samples, clock, encryption);
  const std::vector<double> decrypt = timeSamples(samples, clock, decryption);
  std::vector<std::pair<const char*, std::vector<double>>> variants;
  for (const ForcedVariant& v : idea::kDecryptVariants) {
    if (!idea::runsHere(v.id)) continue;
    gForced = &v;
    variants.emplace_back(v.name, timeSamples(samples, clock, decryption));
  }
  gForced = nullptr;
  const std::vector<double> encrypt64 = timeSamples(samples, clock, encryption, 64);
  const std::vector<double> decrypt64 = timeSamples(samples, clock, decryption, 64);
  gForced = forced;
  const double tick = percentile(clock, 10);
  std::printf(
      "\ncycles a block: %d samples of %d calls on %u bytes in place, %.3f counter ticks"
      " a cycle\n",
      samples, kCallsASample, kSampleBytes, tick);
  std::printf("%-16s %8s %8s %8s\n", "", "p10", "median", "p90");
  printCycles("encrypt", encrypt, tick);
  printCycles("decrypt", decrypt, tick);
  for (const auto& [name, ticks] : variants) {
    const std::string label = std::string("decrypt ") + name;
    printCycles(label.c_str(), ticks, tick);
  }
  std::printf("cycles a call on 64 bytes\n");
  printCycles("encrypt", encrypt64, tick, 1);
  printCycles("decrypt", decrypt64, tick, 1);
}
#else
void measureCycles(const wxd::DriverApi&, int) {}
#endif

}  // namespace

int main(int argc, char** argv) {
  std::string path = IDEA_MODULE_FILE;
  double seconds = 0.2;
  int rounds = 5;
  int samples = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--module=", 9) == 0) {
      path = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::atof(argv[i] + 10);
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::atoi(argv[i] + 9);
    } else if (std::strncmp(argv[i], "--samples=", 10) == 0 && std::atoi(argv[i] + 10) > 0) {
      samples = std::atoi(argv[i] + 10);
    } else {
      std::fprintf(stderr, "usage: %s [--module=PATH] [--seconds=S] [--rounds=R] [--samples=N]\n",
                   argv[0]);
      return 2;
    }
  }
  wxd::Module module;
  std::string error;
  if (!module.load(path, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  if (!readForcedVariant(argv[0], gForced)) return 1;
#if defined(IDEA_BENCH_GCRYPT)
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
#endif

  const struct {
    const char* name;
    uint32_t size;
  } sizes[] = {{"56 B", 56},    {"64 B", 64},      {"1000 B", 1000},
               {"1 KiB", 1024}, {"64 KiB", 65536}, {"1 MiB", 1 << 20}};
  constexpr int kSizes = sizeof sizes / sizeof sizes[0];
  const Cell cells[] = {Cell::kModuleEncrypt, Cell::kGcryptEncrypt, Cell::kModuleDecrypt,
                        Cell::kGcryptDecrypt};
  double best[kSizes][4] = {};
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < kSizes; ++s) {
      for (Cell cell : cells) {
        if (!kWithGcrypt && (cell == Cell::kGcryptEncrypt || cell == Cell::kGcryptDecrypt)) {
          continue;
        }
        const double rate = measure(module.api(), cell, sizes[s].size, seconds);
        double& b = best[s][static_cast<int>(cell)];
        if (rate > b) b = rate;
      }
    }
  }

  std::printf("decryption in the module: %s; best of %d rounds\n",
              gForced ? gForced->name : "its own choice", rounds);
  if (kWithGcrypt) {
    std::printf("%8s  %10s %10s %7s  %10s %10s %7s\n", "buffer", "enc MB/s", "gcrypt", "ratio",
                "dec MB/s", "gcrypt", "ratio");
  } else {
    std::printf("%8s  %10s %10s %8s\n", "buffer", "enc MB/s", "dec MB/s", "dec/enc");
  }
  for (int s = 0; s < kSizes; ++s) {
    const double* b = best[s];
    const double e = b[0] / 1e6, ge = b[1] / 1e6, d = b[2] / 1e6, gd = b[3] / 1e6;
    if (kWithGcrypt) {
      std::printf("%8s  %10.1f %10.1f %6.2fx  %10.1f %10.1f %6.2fx\n", sizes[s].name, e, ge,
                  ratio(e, ge), d, gd, ratio(d, gd));
    } else {
      std::printf("%8s  %10.1f %10.1f %7.2fx\n", sizes[s].name, e, d, ratio(d, e));
    }
  }
  measureCycles(module.api(), samples);
  return 0;
}
