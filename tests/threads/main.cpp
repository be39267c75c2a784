// SPDX-License-Identifier: MIT
// thread_test MODULE_PATH - many streams at once through one loaded module.
//
// Each job is one stream pair on contexts of its own: encrypt random data in pieces, then
// decrypt it, with IDEA_GetDriverInfo and IDEA_SelfTest called in between. The jobs run
// once one after another and then all at once on several threads; every output byte and
// every chaining value must be the same both times, and decryption must give the data
// back. Everything is seeded, so a run repeats exactly.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conformance/report.h"
#include "driver_info.h"
#include "module_loader.h"
#include "support/load_module.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kThreads = 8;
constexpr size_t kJobsPerThread = 4;
constexpr size_t kJobBytes = 16 * 1024;

// The callback of a thread's streams writes an IV made from that thread's own state.
thread_local uint32_t tIvSeed = 0;

int32_t IDEA_CALL fillFromThread(uint8_t* iv, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) iv[i] = static_cast<uint8_t>(tIvSeed >> (i % 4 * 8));
  ++tIvSeed;
  return 0;
}

struct Result {
  Bytes cipher, plain;
  std::vector<Bytes> chains;  // the context's last 8 bytes after every call
  int32_t selfTests = 0;      // sum of IDEA_SelfTest results: 0 when all passed
  bool infoRight = true;
};

Bytes chainOf(const uint8_t* context) {
  return Bytes(context + IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7, context + IDEA_WORK_CONTEXT_SIZE);
}

Result runJob(const wxd::DriverApi& api, uint32_t seed) {
  std::mt19937 rng(seed);
  tIvSeed = seed;
  Bytes key(IDEA_KEY_SIZE), data(kJobBytes);
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  for (auto& b : data) b = static_cast<uint8_t>(rng());

  Result r;
  r.cipher.resize(kJobBytes);
  r.plain.resize(kJobBytes);
  uint8_t enc[IDEA_WORK_CONTEXT_SIZE], dec[IDEA_WORK_CONTEXT_SIZE], iv[IDEA_IV_SIZE];
  api.createWorkContext(enc, key.data(), 0, IDEA_MODE_FILL_IV, iv, fillFromThread);
  api.createWorkContext(dec, key.data(), 0, IDEA_MODE_DECRYPT, iv, nullptr);

  for (bool decrypt : {false, true}) {
    for (size_t at = 0; at < kJobBytes;) {
      const size_t piece = std::min<size_t>(8 * (1 + rng() % 128), kJobBytes - at);
      if (decrypt) {
        api.decryptBuffer(dec, r.cipher.data() + at, r.plain.data() + at,
                          static_cast<uint32_t>(piece), nullptr);
      } else {
        api.encryptBuffer(enc, data.data() + at, r.cipher.data() + at,
                          static_cast<uint32_t>(piece));
      }
      at += piece;
      r.chains.push_back(chainOf(decrypt ? dec : enc));

      uint8_t info[IDEA_DRIVER_INFO_SIZE] = {IDEA_DRIVER_INFO_SIZE, 0};
      api.getDriverInfo(info);
      r.infoRight =
          r.infoRight && wxd::decodeDriverInfo(info).contextSize == IDEA_WORK_CONTEXT_SIZE;
      r.selfTests += api.selfTest();
    }
  }
  api.destroyWorkContext(enc);
  api.destroyWorkContext(dec);
  if (r.plain != data) r.plain.clear();  // marks a failed round trip
  return r;
}

uint32_t seedOf(size_t thread, size_t job) {
  return static_cast<uint32_t>(1000 * thread + job + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const wxd::Module module = loadModuleOrExit(argc, argv, "usage: thread_test MODULE_PATH");
  const wxd::DriverApi& api = module.api();

  std::vector<std::vector<Result>> serial(kThreads), parallel(kThreads);
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t j = 0; j < kJobsPerThread; ++j) serial[t].push_back(runJob(api, seedOf(t, j)));
  }
  // All threads start together, so that their streams overlap.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&api, &parallel, &start, t] {
      start.arrive_and_wait();
      for (size_t j = 0; j < kJobsPerThread; ++j) parallel[t].push_back(runJob(api, seedOf(t, j)));
    });
  }
  for (auto& thread : threads) thread.join();

  wxd::conformance::Report report(stdout);
  for (size_t t = 0; t < kThreads; ++t) {
    for (size_t j = 0; j < kJobsPerThread; ++j) {
      const Result& s = serial[t][j];
      const Result& p = parallel[t][j];
      const bool ok = !s.plain.empty() && s.selfTests == 0 && s.infoRight && p.cipher == s.cipher &&
                      p.plain == s.plain && p.chains == s.chains && p.selfTests == 0 && p.infoRight;
      report.check(ok, "thread %zu, job %zu: the concurrent run differs from the serial one", t, j);
    }
  }
  std::printf("%zu jobs on %zu threads\n", kThreads * kJobsPerThread, kThreads);
  return report.finish() == 0 ? 0 : 1;
}
