// SPDX-License-Identifier: MIT
// idea_bench.cpp - CBC throughput of the module, loaded as a host loads it, beside
// libgcrypt's IDEA-CBC (through its public interface only) in the same run, and the
// ratios of the two.
//
//   idea_bench [--module=PATH] [Google Benchmark flags]
//   idea_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//              --benchmark_report_aggregates_only=true    (the figures of the README)
//
// IDEA_BENCH_DECRYPT=single|sse2|avx2|avx512bw makes the module rows of decryption call
// that variant of the cipher core directly instead of the module's own choice, so that a
// narrower variant can be measured on a wider machine. The module reads no environment;
// only this program does.
#include <benchmark/benchmark.h>
#include <gcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cipher.h"
#include "forced_variant.h"
#include "module_loader.h"

namespace {

const uint8_t kKey[16] = {0x2b, 0xd6, 0x45, 0x9f, 0x82, 0xc5, 0xb3, 0x00,
                          0x95, 0x2c, 0x49, 0x10, 0x48, 0x81, 0xff, 0x48};
const uint8_t kIv[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
// 56 and 1000 bytes end in fewer blocks than a batch (7, and 13 after the batches).
const int64_t kSizes[] = {56, 64, 1000, 1024, 64 * 1024, 1024 * 1024};

wxd::Module gModule;

const ForcedVariant* gForced = nullptr;

int32_t fillIv(uint8_t* iv, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) iv[i] = kIv[i % 8];
  return 0;
}

std::vector<uint8_t> buffer(int64_t size) {
  std::vector<uint8_t> b(static_cast<size_t>(size));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

// In place, as a host typically works on its buffers.
void moduleEncrypt(benchmark::State& state) {
  const wxd::DriverApi& api = gModule.api();
  uint8_t context[IDEA_WORK_CONTEXT_SIZE];
  uint8_t iv[8];
  std::memcpy(iv, kIv, 8);
  api.createWorkContext(context, kKey, 16, IDEA_MODE_FILL_IV, iv, fillIv);
  std::vector<uint8_t> data = buffer(state.range(0));
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (auto _ : state) {
    api.encryptBuffer(context, data.data(), data.data(), length);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  api.destroyWorkContext(context);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void moduleDecrypt(benchmark::State& state) {
  const wxd::DriverApi& api = gModule.api();
  uint8_t context[IDEA_WORK_CONTEXT_SIZE];
  uint8_t iv[8];
  std::memcpy(iv, kIv, 8);
  api.createWorkContext(context, kKey, 16, IDEA_MODE_DECRYPT, iv, fillIv);
  std::vector<uint8_t> data = buffer(state.range(0));
  const uint32_t length = static_cast<uint32_t>(data.size());
  if (gForced != nullptr) {
    // The schedule and chain of the module's context, handed to the forced variant.
    const idea::UnalignedWord* schedule = reinterpret_cast<idea::UnalignedWord*>(context);
    uint32_t chain[2] = {0, 0};
    for (auto _ : state) {
      gForced->run(data.data(), data.data(), length / 8, schedule, chain);
      benchmark::DoNotOptimize(data.data());
      benchmark::ClobberMemory();
    }
  } else {
    for (auto _ : state) {
      api.decryptBuffer(context, data.data(), data.data(), length, nullptr);
      benchmark::DoNotOptimize(data.data());
      benchmark::ClobberMemory();
    }
  }
  api.destroyWorkContext(context);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void gcrypt(benchmark::State& state, bool encrypt) {
  gcry_cipher_hd_t handle;
  if (gcry_cipher_open(&handle, GCRY_CIPHER_IDEA, GCRY_CIPHER_MODE_CBC, 0) != 0 ||
      gcry_cipher_setkey(handle, kKey, 16) != 0 || gcry_cipher_setiv(handle, kIv, 8) != 0) {
    state.SkipWithError("libgcrypt offers no IDEA-CBC");
    return;
  }
  std::vector<uint8_t> data = buffer(state.range(0));
  for (auto _ : state) {
    if (encrypt) {
      gcry_cipher_encrypt(handle, data.data(), data.size(), nullptr, 0);
    } else {
      gcry_cipher_decrypt(handle, data.data(), data.size(), nullptr, 0);
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  gcry_cipher_close(handle);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
void gcryptEncrypt(benchmark::State& state) {
  gcrypt(state, true);
}
void gcryptDecrypt(benchmark::State& state) {
  gcrypt(state, false);
}

// The console output as usual, and every run's bytes per second kept for the ratios: with
// repetitions, the best of them ("max"), since other load on the machine only ever slows a
// run down, and interleaving the repetitions spreads that load over both sides alike.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytesPerSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (run.error_occurred || it == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "max") {
          bytesPerSecond[name] = it->second.value;
          fromAggregate_[name] = true;
        }
      } else if (!fromAggregate_[name]) {
        bytesPerSecond[name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

 private:
  std::map<std::string, bool> fromAggregate_;
};

std::string sizeName(int64_t size) {
  if (size >= 1024 * 1024) return std::to_string(size / (1024 * 1024)) + " MiB";
  if (size >= 1024) return std::to_string(size / 1024) + " KiB";
  return std::to_string(size) + " B";
}

void printRatios(const RatioReporter& r) {
  const auto at = [&](const char* name, int64_t size) {
    const auto it = r.bytesPerSecond.find(std::string(name) + "/" + std::to_string(size));
    return it == r.bytesPerSecond.end() ? 0.0 : it->second;
  };
  std::printf("\ndecryption in the module: %s\n", gForced ? gForced->name : "its own choice");
  std::printf("%8s  %12s %12s %8s  %12s %12s %8s\n", "buffer", "enc MB/s", "gcrypt", "ratio",
              "dec MB/s", "gcrypt", "ratio");
  for (int64_t size : kSizes) {
    const double e = at("module_encrypt", size), ge = at("gcrypt_encrypt", size);
    const double d = at("module_decrypt", size), gd = at("gcrypt_decrypt", size);
    std::printf("%8s  %12.1f %12.1f %7.2fx  %12.1f %12.1f %7.2fx\n", sizeName(size).c_str(),
                e / 1e6, ge / 1e6, ge > 0 ? e / ge : 0.0, d / 1e6, gd / 1e6, gd > 0 ? d / gd : 0.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = IDEA_MODULE_FILE;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--module=", 9) == 0) {
      path = argv[i] + 9;
    } else {
      args.push_back(argv[i]);
    }
  }
  std::string error;
  if (!gModule.load(path, error)) {
    std::fprintf(stderr, "idea_bench: %s\n", error.c_str());
    return 1;
  }
  if (!readForcedVariant("idea_bench", gForced)) return 1;
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

  // Of the time the largest ("max") is the slowest run; of bytes_per_second, the fastest.
  const auto largest = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
  };
  const struct {
    const char* name;
    void (*function)(benchmark::State&);
  } benchmarks[] = {{"module_encrypt", moduleEncrypt},
                    {"gcrypt_encrypt", gcryptEncrypt},
                    {"module_decrypt", moduleDecrypt},
                    {"gcrypt_decrypt", gcryptDecrypt}};
  for (int64_t size : kSizes) {
    for (const auto& b : benchmarks) {
      benchmark::RegisterBenchmark(b.name, b.function)
          ->Arg(size)
          ->ComputeStatistics("max", largest);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  printRatios(reporter);
  return 0;
}
