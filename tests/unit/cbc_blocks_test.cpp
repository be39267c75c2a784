// SPDX-License-Identifier: MIT
// The CBC block loops, every implementation run directly on this machine: encryption
// tuned for latency, decryption one block at a time and many blocks at once (SSE2, AVX2,
// AVX-512BW on x86, NEON on ARMv8-A), each against a CBC written here around
// transformBlock. Plus, on x86, the choice of the decryption variant from cpuid values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "arrangements.h"
#include "cipher.h"
#include "reference_cbc.h"
#include "variants.h"

using idea::Word;
using Schedule = std::array<Word, idea::kScheduleWords>;
using Bytes = std::vector<uint8_t>;

namespace {

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

Bytes referenceDecrypt(const Bytes& in, const Schedule& s, const uint8_t* iv) {
  Bytes out(in.size());
  referenceCbcDecrypt(in.data(), out.data(), in.size() / 8, s.data(), iv);
  return out;
}

Bytes referenceEncrypt(const Bytes& in, const Schedule& s, const uint8_t* iv) {
  Bytes out(in.size());
  referenceCbcEncrypt(in.data(), out.data(), in.size() / 8, s.data(), iv);
  return out;
}

// Words of data: random, with a good share of zero words and of whole zero blocks, so
// that products with a zero operand occur in every lane position.
Bytes randomData(std::mt19937& rng, size_t blocks) {
  Bytes d(blocks * 8);
  for (size_t i = 0; i < d.size(); i += 2) {
    const uint32_t r = rng();
    const Word w = (r % 8 == 0) ? 0 : static_cast<Word>(r >> 8);
    d[i] = static_cast<uint8_t>(w);
    d[i + 1] = static_cast<uint8_t>(w >> 8);
  }
  for (size_t b = 0; b < blocks; ++b) {
    if (rng() % 16 == 0) std::memset(&d[b * 8], 0, 8);
  }
  return d;
}

// Schedules of all kinds: from random keys, from keys that give zero subkeys, and random
// words with zeros at random positions (the loops take any 52 words).
std::vector<Schedule> schedulesOfAllKinds() {
  std::vector<Schedule> all;
  std::mt19937 rng(11);
  std::vector<std::array<uint8_t, 16>> keys(3);
  keys[1][0] = 0x80;
  keys[2][15] = 1;
  for (int i = 0; i < 6; ++i) {
    std::array<uint8_t, 16> k;
    for (uint8_t& b : k) b = static_cast<uint8_t>(rng());
    keys.push_back(k);
  }
  for (const auto& k : keys) {
    Schedule e;
    idea::expandKeySchedule(k.data(), e.data());
    Schedule d;
    idea::invertKeySchedule(e.data(), d.data());
    all.push_back(e);
    all.push_back(d);
  }
  for (int i = 0; i < 6; ++i) {
    Schedule s;
    for (Word& w : s) w = (rng() % 4 == 0) ? 0 : static_cast<Word>(rng());
    all.push_back(s);
  }
  return all;
}

constexpr size_t kMargin = 40;

// Runs `function` over `input` in the given arrangement, in two calls split at `split`
// blocks, and checks the result, the chaining value, and that no byte outside the output
// changed (nor the input, when separate).
void checkRun(idea::BlocksCbcFunction function, const Arrangement& a, const Bytes& input,
              const Bytes& expected, const Schedule& s, const uint8_t* iv, size_t split,
              const std::string& what) {
  const size_t length = input.size();
  const size_t blocks = length / 8;
  std::vector<uint8_t> buffer(2 * kMargin + length + a.shift + a.offset);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(0xa5 ^ i);
  uint8_t* out = &buffer[kMargin + a.offset];
  const uint8_t* in;
  std::vector<uint8_t> separate;
  if (a.separate) {
    separate.assign(length + 2 * kMargin, 0x3c);
    std::copy(input.begin(), input.end(), separate.begin() + kMargin + a.offset % 2);
    in = &separate[kMargin + a.offset % 2];
  } else {
    std::copy(input.begin(), input.end(), out + a.shift);
    in = out + a.shift;
  }
  const std::vector<uint8_t> before = buffer;
  const std::vector<uint8_t> separateBefore = separate;

  uint32_t chain[2] = {load32(iv), load32(iv + 4)};
  function(in, out, split, s.data(), chain);
  function(in + 8 * split, out + 8 * split, blocks - split, s.data(), chain);

  ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out)) << what;
  for (size_t i = 0; i < buffer.size(); ++i) {
    const bool inOutput = i >= kMargin + a.offset && i < kMargin + a.offset + length;
    if (!inOutput) {
      ASSERT_EQ(buffer[i], before[i]) << what << ": byte " << i << " outside";
    }
  }
  ASSERT_EQ(separate, separateBefore) << what << ": input written";
  // Afterwards the chain is the last ciphertext block (the input's when decrypting, the
  // output's when encrypting), or the IV when there was no block.
  uint32_t want[2] = {load32(iv), load32(iv + 4)};
  if (blocks != 0) {
    const Bytes& ciphertext = (function == idea::encryptBlocksCbc) ? expected : input;
    want[0] = load32(&ciphertext[length - 8]);
    want[1] = load32(&ciphertext[length - 4]);
  }
  ASSERT_EQ(chain[0], want[0]) << what << ": chain";
  ASSERT_EQ(chain[1], want[1]) << what << ": chain";
}

// Block counts around every batch width (8, 16, 32) and their sums, and a long run.
std::vector<size_t> blockCounts() {
  std::vector<size_t> counts;
  for (size_t n = 0; n <= 70; ++n) counts.push_back(n);
  for (size_t n : {95, 96, 97, 127, 128, 129, 1000, 4099}) counts.push_back(n);
  return counts;
}

void checkImplementation(idea::BlocksCbcFunction function, bool encrypt) {
  std::mt19937 rng(29);
  const std::vector<Schedule> schedules = schedulesOfAllKinds();
  size_t round = 0;
  for (size_t blocks : blockCounts()) {
    for (const Arrangement& a : kArrangements) {
      const Schedule& s = schedules[round++ % schedules.size()];
      uint8_t iv[8];
      for (uint8_t& b : iv) b = (rng() % 4 == 0) ? 0 : static_cast<uint8_t>(rng());
      const Bytes input = randomData(rng, blocks);
      const Bytes expected =
          encrypt ? referenceEncrypt(input, s, iv) : referenceDecrypt(input, s, iv);
      const size_t split = blocks == 0 ? 0 : rng() % (blocks + 1);
      checkRun(
          function, a, input, expected, s, iv, split,
          std::to_string(blocks) + " blocks, split at " + std::to_string(split) + ", " + a.name);
      if (testing::Test::HasFatalFailure()) return;
    }
  }
}

class DecryptBlocksCbc : public testing::TestWithParam<idea::DecryptVariant> {};

}  // namespace

namespace idea {
void PrintTo(const DecryptVariant& v, std::ostream* os) {
  *os << v.name;
}
}  // namespace idea

TEST_P(DecryptBlocksCbc, MatchesTheSingleBlockTransformInEveryArrangement) {
  if (!GetParam().runsHere()) {
    GTEST_SKIP() << "the processor lacks " << GetParam().name;
  }
  checkImplementation(GetParam().run, false);
}

// Every schedule of all kinds over blocks of all kinds, in calls of 216 blocks: for every
// variant that is interleaved batches, lone batches of each narrower width and, for the
// widest, lone batches of its own (128 + 2 * 32 + 16 + 8 with AVX-512BW), so that the lane
// positions of zero words and zero subkeys come up in every kind of product.
TEST_P(DecryptBlocksCbc, ZeroWordsInEveryLane) {
  if (!GetParam().runsHere()) {
    GTEST_SKIP() << "the processor lacks " << GetParam().name;
  }
  std::mt19937 rng(3);
  for (const Schedule& s : schedulesOfAllKinds()) {
    constexpr size_t kBlocks = 216;
    Bytes input(kBlocks * 8, 0);  // all-zero blocks first
    for (int trial = 0; trial < 3; ++trial) {
      const uint8_t iv[8] = {0, 0, 0, 0, 1, 0, 0, 0};
      const Bytes expected = referenceDecrypt(input, s, iv);
      Bytes out(input.size());
      uint32_t chain[2] = {load32(iv), load32(iv + 4)};
      GetParam().run(input.data(), out.data(), kBlocks, s.data(), chain);
      ASSERT_EQ(out, expected) << "trial " << trial;
      input = randomData(rng, kBlocks);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Implementations, DecryptBlocksCbc,
                         testing::ValuesIn(idea::kDecryptVariants),
                         [](const testing::TestParamInfo<idea::DecryptVariant>& info) {
                           return std::string(info.param.name);
                         });

TEST(EncryptBlocksCbc, MatchesTheSingleBlockTransformInEveryArrangement) {
  checkImplementation(idea::encryptBlocksCbc, true);
}

// Every product of the tuned encryption meets the zero word on either side: a zero
// schedule, then schedules with zero subkeys, over zero and random blocks.
TEST(EncryptBlocksCbc, ZeroSubkeysAndZeroBlocks) {
  std::mt19937 rng(17);
  for (const Schedule& s : schedulesOfAllKinds()) {
    for (const Bytes& input : {Bytes(16 * 8, 0), randomData(rng, 16)}) {
      const uint8_t iv[8] = {};
      Bytes out(input.size());
      uint32_t chain[2] = {0, 0};
      idea::encryptBlocksCbc(input.data(), out.data(), 16, s.data(), chain);
      ASSERT_EQ(out, referenceEncrypt(input, s, iv));
    }
  }
}

// From a choice to its code, as the ELF resolver and the Windows DLL make the step: each
// enumerator to the entry point of its own variant, and the table's rows in the enum's order
// (runsHere relies on it), so that a row or a case that names the wrong variant fails here
// rather than only costing speed.
TEST(DecryptVariants, EachChoiceReachesItsOwnEntryPoint) {
  using I = idea::DecryptImplementation;
  struct Case {
    I id;
    const char* name;
    idea::BlocksCbcFunction entry;
  };
  const Case cases[] = {
    {I::kSingleBlock, "single", idea::decryptBlocksCbc},
#if defined(__x86_64__) || defined(__i386__)
    {I::kSse2, "sse2", idea::decryptBlocksCbcSse2},
    {I::kAvx2, "avx2", idea::decryptBlocksCbcAvx2},
    {I::kAvx512bw, "avx512bw", idea::decryptBlocksCbcAvx512bw},
#elif defined(__aarch64__)
    {I::kNeon, "neon", idea::decryptBlocksCbcNeon},
#endif
  };
  ASSERT_EQ(std::size(idea::kDecryptVariants), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(idea::withEntryPoint(c.id, [](idea::BlocksCbcFunction f) { return f; }), c.entry)
        << c.name;
    const idea::DecryptVariant& row = idea::kDecryptVariants[i];
    EXPECT_EQ(static_cast<int>(row.id), static_cast<int>(c.id)) << c.name;
    EXPECT_STREQ(row.name, c.name);
    EXPECT_EQ(row.run, c.entry) << c.name;
  }
#if !defined(__x86_64__) && !defined(__i386__)
  // Nothing to choose there: the widest, which every processor of the machine runs.
  EXPECT_EQ(static_cast<int>(idea::kWidestEverywhere),
            static_cast<int>(cases[std::size(cases) - 1].id));
#endif
}

#if defined(__x86_64__) || defined(__i386__)

// The choice of the decryption variant from cpuid and xgetbv values.
namespace {

enum class Needs { kNothing, kSse2, kAvx2, kAvx512bw };

// Checked independently of the module's own cpuid code.
bool cpuHas(Needs needs) {
  __builtin_cpu_init();
  switch (needs) {
    case Needs::kNothing:
      return true;
    case Needs::kSse2:
      return __builtin_cpu_supports("sse2");
    case Needs::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Needs::kAvx512bw:
      return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2");
  }
  return false;
}

constexpr uint32_t kSse2 = 1u << 26;                                            // leaf 1, edx
constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28;                        // leaf 1, ecx
constexpr uint32_t kAvx2 = 1u << 5, kAvx512f = 1u << 16, kAvx512bw = 1u << 30;  // leaf 7, ebx

idea::CpuidValues cpu(uint32_t maxLeaf, uint32_t ecx, uint32_t edx, uint32_t ebx7, uint64_t xcr0) {
  idea::CpuidValues v;
  v.maxLeaf = maxLeaf;
  v.leaf1Ecx = ecx;
  v.leaf1Edx = edx;
  v.leaf7Ebx = ebx7;
  v.xcr0 = xcr0;
  return v;
}

}  // namespace

TEST(SelectDecryptImplementation, EveryOutcome) {
  using I = idea::DecryptImplementation;
  const uint32_t avx = kOsxsave | kAvx;
  const uint32_t all7 = kAvx2 | kAvx512f | kAvx512bw;
  struct Case {
    const char* what;
    idea::CpuidValues cpu;
    I expected;
  };
  const Case cases[] = {
      {"nothing (an i386 without SSE2)", cpu(13, 0, 0, 0, 0), I::kSingleBlock},
      {"everything but SSE2", cpu(13, avx, 0, all7, 0xe7), I::kSingleBlock},
      {"SSE2 only", cpu(13, 0, kSse2, 0, 0), I::kSse2},
      {"AVX2, OS without XSAVE", cpu(13, kAvx, kSse2, kAvx2, 0), I::kSse2},
      {"AVX2, OS without YMM state", cpu(13, avx, kSse2, kAvx2, 0x03), I::kSse2},
      {"AVX2 without AVX", cpu(13, kOsxsave, kSse2, kAvx2, 0x07), I::kSse2},
      {"AVX2 bit beyond the highest leaf", cpu(6, avx, kSse2, kAvx2, 0x07), I::kSse2},
      {"AVX2", cpu(13, avx, kSse2, kAvx2, 0x07), I::kAvx2},
      {"AVX-512BW, OS without ZMM state", cpu(13, avx, kSse2, all7, 0x07), I::kAvx2},
      {"AVX-512BW, OS without upper ZMM", cpu(13, avx, kSse2, all7, 0x67), I::kAvx2},
      {"AVX-512BW without AVX-512F", cpu(13, avx, kSse2, kAvx2 | kAvx512bw, 0xe7), I::kAvx2},
      {"AVX-512F without BW", cpu(13, avx, kSse2, kAvx2 | kAvx512f, 0xe7), I::kAvx2},
      {"AVX-512BW without AVX2", cpu(13, avx, kSse2, kAvx512f | kAvx512bw, 0xe7), I::kSse2},
      {"AVX-512BW", cpu(13, avx, kSse2, all7, 0xe7), I::kAvx512bw},
      // Each boundary of the raw values on its own.
      {"AVX2, highest leaf exactly 7", cpu(7, avx, kSse2, kAvx2, 0x07), I::kAvx2},
      {"AVX-512BW, highest leaf exactly 7", cpu(7, avx, kSse2, all7, 0xe7), I::kAvx512bw},
      {"AVX-512BW bits beyond the highest leaf", cpu(6, avx, kSse2, all7, 0xe7), I::kSse2},
      {"AVX without AVX2", cpu(13, avx, kSse2, 0, 0x07), I::kSse2},
      {"AVX without AVX2, AVX-512BW bits", cpu(13, avx, kSse2, kAvx512f | kAvx512bw, 0xe7),
       I::kSse2},
      {"AVX2, YMM state saved, OSXSAVE clear", cpu(13, kAvx, kSse2, kAvx2, 0x07), I::kSse2},
      {"AVX2, OS without XMM state", cpu(13, avx, kSse2, kAvx2, 0x05), I::kSse2},
      {"AVX-512BW without AVX", cpu(13, kOsxsave, kSse2, all7, 0xe7), I::kSse2},
      {"AVX-512BW, OS without XMM state", cpu(13, avx, kSse2, all7, 0xe5), I::kSse2},
      {"AVX-512BW, OS without opmask state", cpu(13, avx, kSse2, all7, 0xc7), I::kAvx2},
      {"AVX-512BW, OS without lower ZMM", cpu(13, avx, kSse2, all7, 0xa7), I::kAvx2},
      {"every bit set", cpu(0xffffffffu, ~0u, ~0u, ~0u, ~uint64_t{0}), I::kAvx512bw},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(idea::selectDecryptImplementation(c.cpu)),
              static_cast<int>(c.expected))
        << c.what;
  }
}

// The module's own reading of cpuid agrees with the compiler runtime's on this machine.
TEST(SelectDecryptImplementation, ThisMachine) {
  using I = idea::DecryptImplementation;
  const I expected = cpuHas(Needs::kAvx512bw) ? I::kAvx512bw
                     : cpuHas(Needs::kAvx2)   ? I::kAvx2
                     : cpuHas(Needs::kSse2)   ? I::kSse2
                                              : I::kSingleBlock;
  EXPECT_EQ(static_cast<int>(idea::selectDecryptImplementation(idea::readCpuidValues())),
            static_cast<int>(expected));
}

// The Windows DLL's choice from the shared user page, and when it reads cpuid(7) for BW.
namespace {

idea::SharedUserFeatures page(uint8_t avx, uint8_t avx2, uint8_t avx512f, uint64_t xstate) {
  idea::SharedUserFeatures os;
  os.avx = avx;
  os.avx2 = avx2;
  os.avx512f = avx512f;
  os.enabledXstate = xstate;
  return os;
}

}  // namespace

TEST(SelectDecryptImplementation, WindowsEveryOutcome) {
  using I = idea::DecryptImplementation;
  const uint32_t bw = kAvx2 | kAvx512f | kAvx512bw;
  const size_t large = idea::kAvx512bwConfirmBlocks;
  struct Case {
    const char* what;
    idea::SharedUserFeatures os;
    size_t blocks;
    bool readsLeaf7;
    uint32_t leaf7Ebx;  // what cpuid(7) answers, if the choice reads it
    I expected;
  };
  const Case cases[] = {
      {"an empty page (an old system)", page(0, 0, 0, 0), large, false, bw, I::kSse2},
      {"AVX2 without the AVX byte", page(0, 1, 0, 0x07), large, false, bw, I::kSse2},
      {"AVX without the AVX2 byte", page(1, 0, 0, 0x07), large, false, bw, I::kSse2},
      {"AVX2, no YMM state saved", page(1, 1, 0, 0x03), large, false, bw, I::kSse2},
      {"AVX2, no XState data", page(1, 1, 1, 0), large, false, bw, I::kSse2},
      {"AVX2", page(1, 1, 0, 0x07), large, false, bw, I::kAvx2},
      {"AVX2, a byte other than 1", page(2, 255, 0, 0x07), 8, false, 0, I::kAvx2},
      {"AVX-512F, a short call", page(1, 1, 1, 0xe7), large - 1, false, 0, I::kAvx2},
      {"AVX-512F, no ZMM state", page(1, 1, 1, 0x07), large, false, bw, I::kAvx2},
      {"AVX-512F, no upper ZMM", page(1, 1, 1, 0x67), large, false, bw, I::kAvx2},
      {"AVX-512F, cpuid says no BW", page(1, 1, 1, 0xe7), large, true, kAvx2 | kAvx512f, I::kAvx2},
      {"AVX-512F, cpuid says no F", page(1, 1, 1, 0xe7), large, true, kAvx2 | kAvx512bw, I::kAvx2},
      {"AVX-512BW, no AVX2 byte", page(1, 0, 1, 0xe7), large, false, bw, I::kSse2},
      {"AVX-512BW", page(1, 1, 1, 0xe7), large, true, bw, I::kAvx512bw},
      {"AVX-512BW, a long call", page(1, 1, 1, 0xe7), large * 8, true, bw, I::kAvx512bw},
      // Each byte of the page and each bit of its XState on its own.
      {"the AVX byte alone", page(1, 0, 0, 0xe7), large, false, bw, I::kSse2},
      {"the AVX2 byte alone", page(0, 1, 0, 0xe7), large, false, bw, I::kSse2},
      {"the AVX-512F byte alone", page(0, 0, 1, 0xe7), large, false, bw, I::kSse2},
      {"AVX-512F without the AVX byte", page(0, 1, 1, 0xe7), large, false, bw, I::kSse2},
      {"AVX2, ZMM state, no AVX-512F byte", page(1, 1, 0, 0xe7), large, false, bw, I::kAvx2},
      {"AVX2, no XMM state saved", page(1, 1, 0, 0x05), large, false, bw, I::kSse2},
      {"AVX-512F, no opmask state", page(1, 1, 1, 0xc7), large, false, bw, I::kAvx2},
      {"AVX-512F, no lower ZMM", page(1, 1, 1, 0xa7), large, false, bw, I::kAvx2},
      {"AVX-512F, a byte other than 1", page(1, 1, 2, 0xe7), large, true, bw, I::kAvx512bw},
  };
  for (const Case& c : cases) {
    const bool readsLeaf7 = idea::worthConfirmingAvx512bw(c.os, c.blocks);
    EXPECT_EQ(readsLeaf7, c.readsLeaf7) << c.what;
    const uint32_t leaf7Ebx = readsLeaf7 ? c.leaf7Ebx : 0;
    EXPECT_EQ(static_cast<int>(idea::selectDecryptImplementation(c.os, leaf7Ebx)),
              static_cast<int>(c.expected))
        << c.what;
    // The DLL's own composition of the two, cpuid(7) read at most once and only when due.
    int reads = 0;
    const idea::DecryptImplementation chosen = idea::selectForCall(c.os, c.blocks, [&] {
      ++reads;
      return c.leaf7Ebx;
    });
    EXPECT_EQ(reads, c.readsLeaf7 ? 1 : 0) << c.what;
    EXPECT_EQ(static_cast<int>(chosen), static_cast<int>(c.expected)) << c.what;
  }
}

#endif  // x86
