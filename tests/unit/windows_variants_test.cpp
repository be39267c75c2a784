// SPDX-License-Identifier: MIT
// windows_variants_test.cpp - the decryption variants as the Windows compiler builds them
// into the DLL, each run directly against a CBC written here around transformBlock, and the
// choice the DLL makes from the running system's shared user page. A plain program: no
// GoogleTest is at hand for mingw-w64, so it prints one line per failure and a summary.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher.h"
#include "reference_cbc.h"
#include "variants.h"

namespace {

using Bytes = std::vector<uint8_t>;
using idea::DecryptImplementation;

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

// What the processor runs, checked through the compiler runtime, not the module's code.
DecryptImplementation widestHere() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2")) {
    return DecryptImplementation::kAvx512bw;
  }
  if (__builtin_cpu_supports("avx2")) return DecryptImplementation::kAvx2;
  if (__builtin_cpu_supports("sse2")) return DecryptImplementation::kSse2;
  return DecryptImplementation::kSingleBlock;
}

Bytes referenceDecrypt(const Bytes& in, const idea::Word* schedule, const uint8_t* iv) {
  Bytes out(in.size());
  referenceCbcDecrypt(in.data(), out.data(), in.size() / 8, schedule, iv);
  return out;
}

// Random words with many zeros, so that products with a zero operand come up in every lane.
Bytes randomData(std::mt19937& rng, size_t blocks) {
  Bytes d(blocks * 8);
  for (size_t i = 0; i < d.size(); i += 2) {
    const uint32_t r = rng();
    const uint32_t w = (r % 8 == 0) ? 0 : r >> 8;
    d[i] = static_cast<uint8_t>(w);
    d[i + 1] = static_cast<uint8_t>(w >> 8);
  }
  return d;
}

// Separate buffers, in place, and the output 8 bytes below the input, each in two calls
// split at a random block so that the chain crosses a call.
void checkVariant(const idea::DecryptVariant& v, std::mt19937& rng) {
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 70; ++n) counts.push_back(n);
  for (size_t n : {95, 96, 97, 127, 128, 129, 1000, 4099}) counts.push_back(n);
  for (size_t blocks : counts) {
    uint8_t key[16];
    for (uint8_t& b : key) b = (rng() % 4 == 0) ? 0 : static_cast<uint8_t>(rng());
    idea::Word schedule[idea::kScheduleWords];
    idea::expandKeySchedule(key, schedule);
    idea::invertKeySchedule(schedule, schedule);
    uint8_t iv[8];
    for (uint8_t& b : iv) b = static_cast<uint8_t>(rng());
    const Bytes input = randomData(rng, blocks);
    const Bytes expected = referenceDecrypt(input, schedule, iv);
    for (size_t shift : {size_t{0}, size_t{8}, size_t{99}}) {  // 99: a separate buffer
      Bytes buffer(input.size() + 16, 0x5a), separate = input;
      uint8_t* out = buffer.data() + 1;
      const uint8_t* in = separate.data();
      if (shift != 99) {
        std::memcpy(out + shift, input.data(), input.size());
        in = out + shift;
      }
      uint32_t chain[2];
      std::memcpy(chain, iv, 8);
      const size_t split = blocks == 0 ? 0 : rng() % (blocks + 1);
      v.run(in, out, split, schedule, chain);
      v.run(in + 8 * split, out + 8 * split, blocks - split, schedule, chain);
      const std::string what = std::string(v.name) + ", " + std::to_string(blocks) +
                               " blocks, split at " + std::to_string(split) + ", arrangement " +
                               std::to_string(shift);
      expect(std::memcmp(out, expected.data(), expected.size()) == 0, what);
      expect(buffer[0] == 0x5a && buffer[input.size() + 1 + (shift == 8 ? 8 : 0)] == 0x5a,
             what + ": a byte outside the output");
      if (blocks != 0)
        expect(std::memcmp(chain, &input[input.size() - 8], 8) == 0, what + ": chain");
    }
  }
}

}  // namespace

int main() {
  std::mt19937 rng(41);
  const DecryptImplementation widest = widestHere();
  for (const idea::DecryptVariant& v : idea::kDecryptVariants) {
    if (!v.runsHere()) {
      std::printf("%s: not offered by this processor\n", v.name);
      continue;
    }
    checkVariant(v, rng);
  }

  // The system's own page: never a variant the processor lacks, and with AVX2 (which the
  // systems this runs on report) at least that.
  const idea::SharedUserFeatures os = idea::readSharedUserFeatures();
  const size_t large = idea::kAvx512bwConfirmBlocks;
  const uint32_t leaf7 = idea::worthConfirmingAvx512bw(os, large) ? idea::readCpuidLeaf7Ebx() : 0;
  const DecryptImplementation chosen = idea::selectDecryptImplementation(os, leaf7);
  std::printf("shared user page: AVX %u, AVX2 %u, AVX-512F %u, XState %#llx; chosen %d\n", os.avx,
              os.avx2, os.avx512f, static_cast<unsigned long long>(os.enabledXstate),
              static_cast<int>(chosen));
  expect(static_cast<int>(chosen) <= static_cast<int>(widest), "a choice the processor lacks");
  expect(static_cast<int>(chosen) >= static_cast<int>(DecryptImplementation::kSse2), "below SSE2");
  if (widest >= DecryptImplementation::kAvx2) {
    expect(chosen >= DecryptImplementation::kAvx2, "AVX2 processor, AVX2 not chosen");
  }

  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
