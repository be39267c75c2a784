// SPDX-License-Identifier: MIT
// cycles_bench.cpp - the module's CBC encryption and decryption in processor cycles a
// block, loaded as a host loads it, to set beside the length of the encryption's
// dependency chain: 25 steps of a 3-cycle multiplication, a shift and an xor or addition,
// 125 cycles a block on x86-64; 142 on i386, where a step is one multiplication and
// two additions. No code can encrypt a block in fewer cycles than its chain.
//
//   idea_cycles | idea_cycles_i386 | idea_cycles_win32.exe | idea_cycles_win64.exe
//       [--module=PATH] [--samples=N]
//
// Throughput in MB/s moves with the clock and with other load on the core, both of which
// wander in a virtual machine. So each sample, one call on 8 KiB in place, is timed with
// the time-stamp counter, and the counter is converted to cycles by a chain of
// multiplications timed before every sample. Load on the core (a busy sibling thread)
// only ever adds time, to the samples and to the chain alike: the clock is taken from the
// chain's quicker timings, and the 10th percentile of the samples is the speed of the
// core's quiet moments, the median that of a typical one.
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module_loader.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00,
                          0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48};
const uint8_t kIv[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr uint32_t kSampleBytes = 8192;

int32_t fillIv(uint8_t* iv, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) iv[i] = kIv[i % 8];
  return 0;
}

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

// Counter ticks of each of `samples` calls, with a timing of the chain before each.
template <class Call>
std::vector<double> timeCalls(int samples, std::vector<double>& clock, Call call) {
  std::vector<double> ticks;
  for (int i = 0; i < samples; ++i) {
    clock.push_back(ticksPerCycle());
    const uint64_t start = __rdtsc();
    call();
    ticks.push_back(static_cast<double>(__rdtsc() - start));
  }
  return ticks;
}

double percentile(std::vector<double> v, size_t percent) {
  std::sort(v.begin(), v.end());
  return v[percent * (v.size() - 1) / 100];
}

void print(const char* name, const std::vector<double>& ticks, double tick) {
  constexpr double kBlocks = kSampleBytes / 8;
  std::printf("%-8s %8.1f %8.1f %8.1f\n", name, percentile(ticks, 10) / tick / kBlocks,
              percentile(ticks, 50) / tick / kBlocks, percentile(ticks, 90) / tick / kBlocks);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = IDEA_MODULE_FILE;
  int samples = 400;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--module=", 9) == 0) {
      path = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--samples=", 10) == 0 && std::atoi(argv[i] + 10) > 0) {
      samples = std::atoi(argv[i] + 10);
    } else {
      std::fprintf(stderr, "usage: %s [--module=PATH] [--samples=N]\n", argv[0]);
      return 2;
    }
  }
  wxd::Module module;
  std::string error;
  if (!module.load(path, error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  const wxd::DriverApi& api = module.api();
  uint8_t encryptContext[IDEA_WORK_CONTEXT_SIZE], decryptContext[IDEA_WORK_CONTEXT_SIZE];
  uint8_t iv[8];
  api.createWorkContext(encryptContext, kKey, 16, IDEA_MODE_FILL_IV, iv, fillIv);
  api.createWorkContext(decryptContext, kKey, 16, IDEA_MODE_DECRYPT, iv, fillIv);
  std::vector<uint8_t> data(kSampleBytes);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);

  std::vector<double> clock;
  const std::vector<double> encrypt = timeCalls(samples, clock, [&] {
    api.encryptBuffer(encryptContext, data.data(), data.data(), kSampleBytes);
  });
  const std::vector<double> decrypt = timeCalls(samples, clock, [&] {
    api.decryptBuffer(decryptContext, data.data(), data.data(), kSampleBytes, nullptr);
  });
  api.destroyWorkContext(encryptContext);
  api.destroyWorkContext(decryptContext);

  const double tick = percentile(clock, 10);
  std::printf("cycles a block: %d calls on %u bytes in place, %.3f counter ticks a cycle;"
              " decryption the module's choice\n",
              samples, kSampleBytes, tick);
  std::printf("%-8s %8s %8s %8s\n", "", "p10", "median", "p90");
  print("encrypt", encrypt, tick);
  print("decrypt", decrypt, tick);
  return 0;
}
