// SPDX-License-Identifier: MIT
// The CBC block loops, every one run directly on this machine: encryption tuned for
// latency, decryption without vectors (the scalar variant) and many blocks at once (SSE2, AVX2,
// AVX-512BW on x86, NEON on ARMv8-A), each through the checker that the Windows variants
// test and the emulated program drive too (tests/support/cbc_check.h). Plus, on x86, the
// choice of the decryption variant from cpuid values.
#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "cipher.h"
#include "support/cbc_check.h"
#include "support/widest_here.h"
#include "variant_choice.h"

using idea::Word;
using Bytes = std::vector<uint8_t>;

namespace {

// The checker's memory and its schedules, made once for every test here.
cbc_check::Workspace workspace;
const cbc_check::Schedules& schedulesOfAllKinds() {
  static const cbc_check::Schedules schedules = [] {
    cbc_check::Schedules s;
    s.fill();
    return s;
  }();
  return schedules;
}

void reportFailure(void*, const cbc_check::Failure& f) {
  ADD_FAILURE() << f.name << ", " << f.blocks << " blocks, split at " << f.split << ", "
                << f.arrangement << ": " << f.what;
}

// The checker's runs (tests/support/cbc_check.h): every count around the batch widths,
// every arrangement, schedules of all kinds, two calls split at random.
void checkImplementation(idea::BlocksCbcFunction function, bool encrypt, const char* name) {
  cbc_check::checkImplementation(workspace, schedulesOfAllKinds(), function, encrypt, name, 29,
                                 reportFailure, nullptr);
}

Bytes referenceEncrypt(const Bytes& in, const Word* s, const uint8_t* iv) {
  Bytes out(in.size());
  referenceCbcEncrypt(in.data(), out.data(), in.size() / 8, s, iv);
  return out;
}

class DecryptBlocksCbc : public testing::TestWithParam<idea::DecryptVariantRow> {};

}  // namespace

namespace idea {
void PrintTo(const DecryptVariantRow& v, std::ostream* os) {
  *os << v.name;
}
}  // namespace idea

TEST_P(DecryptBlocksCbc, MatchesTheSingleBlockTransformInEveryArrangement) {
  if (!idea::runsHere(GetParam().id)) {
    GTEST_SKIP() << "the processor lacks " << GetParam().name;
  }
  checkImplementation(GetParam().run, false, GetParam().name);
}

// Every schedule of all kinds over blocks of all kinds, in calls of 216 blocks: for every
// variant that is interleaved batches, lone batches of each narrower width and, for the
// widest, lone batches of its own (128 + 2 * 32 + 16 + 8 with AVX-512BW), so that the lane
// positions of zero words and zero subkeys come up in every kind of product.
TEST_P(DecryptBlocksCbc, ZeroWordsInEveryLane) {
  if (!idea::runsHere(GetParam().id)) {
    GTEST_SKIP() << "the processor lacks " << GetParam().name;
  }
  cbc_check::checkZeroWordsInEveryLane(workspace, schedulesOfAllKinds(), GetParam().run,
                                       GetParam().name, reportFailure, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Variants, DecryptBlocksCbc, testing::ValuesIn(idea::kDecryptVariants),
                         [](const testing::TestParamInfo<idea::DecryptVariantRow>& info) {
                           return std::string(info.param.name);
                         });

TEST(EncryptBlocksCbc, MatchesTheSingleBlockTransformInEveryArrangement) {
  checkImplementation(idea::encryptBlocksCbc, true, "encryptBlocksCbc");
}

// Every product of the tuned encryption meets the zero word on either side: a zero
// schedule, then schedules with zero subkeys, over zero and random blocks.
TEST(EncryptBlocksCbc, ZeroSubkeysAndZeroBlocks) {
  cbc_check::Rng rng(17);
  for (const auto& s : schedulesOfAllKinds().s) {
    Bytes random(16 * 8);
    cbc_check::randomData(rng, random.data(), 16);
    for (const Bytes& input : {Bytes(16 * 8, 0), random}) {
      const uint8_t iv[8] = {};
      Bytes out(input.size());
      uint32_t chain[2] = {0, 0};
      idea::encryptBlocksCbc(input.data(), out.data(), 16, s, chain);
      ASSERT_EQ(out, referenceEncrypt(input, s, iv));
    }
  }
}

// From a choice to its code, as the ELF resolver and the Windows DLL make the step: each
// enumerator to the function of its own variant, and the table's rows in the enum's order
// (runsHere relies on it), so that a row or a case that names the wrong variant fails here
// rather than only costing speed.
TEST(DecryptVariants, EachChoiceReachesItsOwnFunction) {
  using I = idea::DecryptVariant;
  struct Case {
    I id;
    const char* name;
    idea::BlocksCbcFunction function;
  };
  const Case cases[] = {
    {I::kScalar, "scalar", idea::decryptBlocksCbc},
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
    EXPECT_EQ(idea::withVariantFunction(c.id, [](idea::BlocksCbcFunction f) { return f; }),
              c.function)
        << c.name;
    const idea::DecryptVariantRow& row = idea::kDecryptVariants[i];
    EXPECT_EQ(static_cast<int>(row.id), static_cast<int>(c.id)) << c.name;
    EXPECT_STREQ(row.name, c.name);
    EXPECT_EQ(row.run, c.function) << c.name;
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

TEST(SelectDecryptVariant, EveryOutcome) {
  using I = idea::DecryptVariant;
  const uint32_t avx = kOsxsave | kAvx;
  const uint32_t all7 = kAvx2 | kAvx512f | kAvx512bw;
  struct Case {
    const char* what;
    idea::CpuidValues cpu;
    I expected;
  };
  const Case cases[] = {
      {"nothing (an i386 without SSE2)", cpu(13, 0, 0, 0, 0), I::kScalar},
      {"everything but SSE2", cpu(13, avx, 0, all7, 0xe7), I::kScalar},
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
    EXPECT_EQ(static_cast<int>(idea::selectDecryptVariant(c.cpu)), static_cast<int>(c.expected))
        << c.what;
  }
}

// The module's own reading of cpuid agrees with the compiler runtime's on this machine
// (tests/support/widest_here.h).
TEST(SelectDecryptVariant, ThisMachine) {
  using I = idea::DecryptVariant;
  const I expected = widestHere<I>();
  EXPECT_EQ(static_cast<int>(idea::selectDecryptVariant(idea::readCpuidValues())),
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

TEST(SelectDecryptVariant, WindowsEveryOutcome) {
  using I = idea::DecryptVariant;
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
    EXPECT_EQ(static_cast<int>(idea::selectDecryptVariant(c.os, leaf7Ebx)),
              static_cast<int>(c.expected))
        << c.what;
    // The DLL's own composition of the two, cpuid(7) read at most once and only when due.
    int reads = 0;
    const idea::DecryptVariant chosen = idea::selectForCall(c.os, c.blocks, [&] {
      ++reads;
      return c.leaf7Ebx;
    });
    EXPECT_EQ(reads, c.readsLeaf7 ? 1 : 0) << c.what;
    EXPECT_EQ(static_cast<int>(chosen), static_cast<int>(c.expected)) << c.what;
  }
}

#endif  // x86
