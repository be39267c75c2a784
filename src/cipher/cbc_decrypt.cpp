// SPDX-License-Identifier: MIT
// cbc_decrypt.cpp - CBC decryption of whole blocks: the variant without vectors, and the
// multi-block variants (decryptBlocksCbcSse2 and the others, at the end), each a composition
// of batch loops, widest first, down to the last few blocks (on x86 one more SSE2 call on a
// padded copy of them; elsewhere the variant without vectors).
//
// The batch loops live in files compiled for their instruction sets, each building its own
// subkey table; this file is built for the baseline. The SIMD files call no inline helper
// of cipher.h (an out-of-line copy compiled there could be the one the linker keeps for
// everyone).
#include "scalar_round.h"
#include "variants.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace idea {
namespace {

inline uint32_t load32(const uint8_t* p) {
  return *reinterpret_cast<const UnalignedU32*>(p);
}

// Rounds 2m and 2m + 1 (from 0) of each of `N` blocks in turn, the second with the middle
// words exchanged, which is how the exchange after every round is made without moving data.
template <int m, size_t N>
__attribute__((always_inline)) inline void roundPair(uint32_t (&a)[N], uint32_t (&aLate)[N],
                                                     uint32_t (&b)[N], uint32_t (&c)[N],
                                                     uint32_t (&d)[N], uint32_t (&dLate)[N],
                                                     const ScalarKeys& k) {
#pragma GCC unroll 2
  for (size_t g = 0; g < N; ++g) {
    round<2 * m>(a[g], aLate[g], b[g], c[g], d[g], dLate[g], k);
    round<2 * m + 1>(a[g], aLate[g], c[g], b[g], d[g], dLate[g], k);
  }
}

// `N` consecutive blocks, their chains interleaved so that the products of each fill the
// latency of the others'. All N are read before any is written, so an output that begins
// below the input overwrites only ciphertext already read.
template <size_t N>
__attribute__((always_inline)) inline void decryptGroup(const uint8_t* in, uint8_t* out,
                                                        const ScalarKeys& k, uint32_t* chain) {
  uint32_t cipher[2 * N];
  uint32_t a[N], aLate[N], b[N], c[N], d[N], dLate[N];
  for (size_t g = 0; g < N; ++g) {
    // The ciphertext kept as the chain keeps it: plain copies of the block's bytes.
    cipher[2 * g] = load32(in + 8 * g);
    cipher[2 * g + 1] = load32(in + 8 * g + 4);
    const uint32_t in0 = loadLe32(in + 8 * g), in1 = loadLe32(in + 8 * g + 4);
    a[g] = in0 & 0xffffu;
    b[g] = in0 >> 16;
    c[g] = in1 & 0xffffu;
    d[g] = in1 >> 16;
    aLate[g] = dLate[g] = 0;
  }
  roundPair<0>(a, aLate, b, c, d, dLate, k);
  roundPair<1>(a, aLate, b, c, d, dLate, k);
  roundPair<2>(a, aLate, b, c, d, dLate, k);
  roundPair<3>(a, aLate, b, c, d, dLate, k);
  for (size_t g = 0; g < N; ++g) {
    // Round 8 left its second word in c and its third in b.
    const uint32_t r1 = mulXorWord(a[g], aLate[g], k.wide[32]);
    const uint32_t r2 = addKey16(c[g], k.schedule[49]);
    const uint32_t r3 = addKey16(b[g], k.schedule[50]);
    const uint32_t r4 = mulXorWord(d[g], dLate[g], k.wide[33]);
    const uint32_t* before = g == 0 ? chain : &cipher[2 * g - 2];
    storeLe32(out + 8 * g, (r1 | r2 << 16) ^ loadChainLe32(before[0]));
    storeLe32(out + 8 * g + 4, (r3 | r4 << 16) ^ loadChainLe32(before[1]));
  }
  chain[0] = cipher[2 * N - 2];
  chain[1] = cipher[2 * N - 1];
}

}  // namespace

namespace {

__attribute__((always_inline)) inline void decryptBlocksCbcKeyed(const uint8_t* in, uint8_t* out,
                                                                 size_t blocks,
                                                                 const UnalignedWord* schedule,
                                                                 uint32_t* chain) {
  ScalarKeys keys;
  prepareScalarKeys(schedule, keys);
  // The table lives in memory from here on: the loop reads it through memory operands,
  // and no copy of it is kept in registers or spill slots that the wipe would miss.
  __asm__ volatile("" : : "r"(&keys) : "memory");
  for (; blocks >= 2; blocks -= 2) {
#if !defined(__i386__) && !defined(__x86_64__)
    // Plain C reads of the table would be hoisted out of the loop and, short of
    // registers, spilled where the wipe misses them: each pair reads it afresh.
    __asm__ volatile("" : : "r"(&keys) : "memory");
#endif
    decryptGroup<2>(in, out, keys, chain);
    in += 2 * kBlockBytes;
    out += 2 * kBlockBytes;
  }
  if (blocks != 0) decryptGroup<1>(in, out, keys, chain);
  secureWipe(&keys, sizeof keys);
}

}  // namespace

void decryptBlocksCbc(const uint8_t* in, uint8_t* out, size_t blocks, const UnalignedWord* schedule,
                      uint32_t* chain) {
  if (blocks == 0) return;
  runInClearedFrame([&]() __attribute__((always_inline)) {
    decryptBlocksCbcKeyed(in, out, blocks, schedule, chain);
  });
}

// The machines with multi-block variants.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
namespace {

using BatchLoop = size_t (*)(const uint8_t*, uint8_t*, size_t, const UnalignedWord*, uint32_t*);

// Runs the batch loops in the order given, widest first: what is left is fewer blocks
// than the last one's batch.
template <BatchLoop... batches>
inline void runBatches(const uint8_t*& in, uint8_t*& out, size_t& blocks,
                       const UnalignedWord* schedule, uint32_t* chain) {
  [[maybe_unused]] const auto runBatch = [&](BatchLoop batch) {
    const size_t done = batch(in, out, blocks, schedule, chain);
    in += done * kBlockBytes;
    out += done * kBlockBytes;
    blocks -= done;
  };
  (runBatch(batches), ...);
}

}  // namespace
#endif

#if defined(__x86_64__) || defined(__i386__)
namespace {

// An SSE2 batch, the narrowest.
constexpr size_t kSse2Blocks = 8;
// The most blocks decryptTail takes: what wider batches leave.
constexpr size_t kTailBlocks = 2 * kSse2Blocks - 1;

// The tail runs only in the variants with SSE2, which i386's baseline, this file's, lacks:
// there its functions are compiled for SSE2 alone.
#if defined(__SSE2__)
#define IDEA_TAIL
#else
#define IDEA_TAIL __attribute__((target("sse2")))
#endif

// The copy's way in and out in whole 16-byte vectors, as the batch loads and stores them: a
// load that spans several smaller stores cannot take its data from them and waits until they
// have reached the cache, and a short call's chain would wait so twice, for the copy of its
// input and, in place, for the next call's. An odd last block travels in the low half of a
// vector; on the way in its high half is the first zero block of the padding.
IDEA_TAIL inline __m128i loadPair(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
IDEA_TAIL inline void storePair(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

IDEA_TAIL inline void copyIn(uint8_t* copy, const uint8_t* in, size_t blocks, size_t padded) {
  size_t i = 0;
  for (; i + 2 <= blocks; i += 2) storePair(copy + 8 * i, loadPair(in + 8 * i));
  if (i < blocks) {
    storePair(copy + 8 * i, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + 8 * i)));
    i += 2;
  }
  for (; i < padded; i += 2) storePair(copy + 8 * i, _mm_setzero_si128());
}

IDEA_TAIL inline void copyOut(uint8_t* out, const uint8_t* copy, size_t blocks) {
  size_t i = 0;
  for (; i + 2 <= blocks; i += 2) storePair(out + 8 * i, loadPair(copy + 8 * i));
  if (i < blocks) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 8 * i),
                     _mm_loadl_epi64(reinterpret_cast<const __m128i*>(copy + 8 * i)));
  }
}

// Vector stores too, a few where the string store takes tens of cycles to start; the empty
// statement after them reads memory through the copy's address, so the optimiser keeps them.
IDEA_TAIL inline void wipeCopy(uint8_t* copy, size_t padded) {
  for (size_t i = 0; i < padded; i += 2) storePair(copy + 8 * i, _mm_setzero_si128());
  __asm__ volatile("" : : "r"(copy) : "memory");
}

// The last blocks of a call, fewer than two SSE2 batches, as batches on a copy padded with
// zero blocks: eight blocks side by side cost less than two one after the other (the
// padding's blocks are decrypted too, and dropped). Up to 8 make one SSE2 batch; more, one
// batch of `sixteen`, the sixteen-block AVX2 batch where the processor has it, which takes
// about the time of one SSE2 batch (or SSE2's two). The whole input is copied before any
// output is written, so an output at or below the input is safe; the chain is the last
// real ciphertext block, not the padding's; the copy, plaintext by then, is cleared.
template <BatchLoop eight, BatchLoop sixteen>
IDEA_TAIL inline void decryptTail(const uint8_t* in, uint8_t* out, size_t blocks,
                                  const UnalignedWord* schedule, uint32_t* chain) {
  alignas(16) uint32_t copy[2 * (kTailBlocks + 1)];
  const size_t padded = blocks <= kSse2Blocks ? kSse2Blocks : 2 * kSse2Blocks;
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(copy);
  copyIn(bytes, in, blocks, padded);
  const uint32_t last0 = copy[2 * blocks - 2], last1 = copy[2 * blocks - 1];
  // Two direct calls, not one through a choice of the two addresses: the compiler may make
  // that choice a table of them, relocated data, which the module keeps to its one pointer.
  if (padded == kSse2Blocks) {
    eight(bytes, bytes, padded, schedule, chain);
  } else {
    sixteen(bytes, bytes, padded, schedule, chain);
  }
  copyOut(out, bytes, blocks);
  chain[0] = last0;
  chain[1] = last1;
  wipeCopy(bytes, padded);
}

#if defined(__x86_64__)
// An AVX2 batch, and the most of them the AVX2 loop runs side by side; an AVX-512BW batch.
constexpr size_t kAvx2Blocks = 16;
constexpr size_t kAvx2Group = 8;
constexpr size_t kAvx512bwBlocks = 32;

// A call of one to seven AVX2 batches and 9 to 15 blocks after them (or one to six and 2 to
// 8), on a copy padded to whole batches, so that the last blocks' batch runs beside the
// others in the loop's one group instead of alone after it, its whole chain's latency (on
// Zen 5 a 1000-byte call some 1300 cycles so, 1150 in one group, copies included). Copied, decrypted in place,
// copied out and cleared as in decryptTail, but in the loop's own 32-byte vectors (only
// AVX2 processors run this), so that each of its loads takes its data from one store; the
// last vector's blocks by masked loads and stores, 64 bits a block.
__attribute__((target("avx2"), noinline)) void decryptPaddedGroup(
    const uint8_t* in, uint8_t* out, size_t blocks, const UnalignedWord* schedule,
    uint32_t* chain) {
  constexpr size_t kVectorBlocks = 4;
  alignas(32) uint32_t copy[2 * kAvx2Group * kAvx2Blocks];
  const size_t padded = (blocks + kAvx2Blocks - 1) / kAvx2Blocks * kAvx2Blocks;
  const size_t whole = blocks / kVectorBlocks;
  uint8_t* const bytes = reinterpret_cast<uint8_t*>(copy);
  const auto at = [](auto* p, size_t v) { return reinterpret_cast<decltype(p)>(
      reinterpret_cast<uintptr_t>(p) + v * kVectorBlocks * kBlockBytes); };
  // All 64-bit lanes below `blocks % 4` set.
  const __m256i rest = _mm256_cmpgt_epi64(
      _mm256_set1_epi64x(static_cast<long long>(blocks % kVectorBlocks)),
      _mm256_set_epi64x(3, 2, 1, 0));
  for (size_t v = 0; v < whole; ++v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(at(bytes, v)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at(in, v))));
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(at(bytes, whole)),
                     _mm256_maskload_epi64(reinterpret_cast<const long long*>(at(in, whole)), rest));
  for (size_t v = whole + 1; v < padded / kVectorBlocks; ++v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(at(bytes, v)), _mm256_setzero_si256());
  }
  const uint32_t last0 = copy[2 * blocks - 2], last1 = copy[2 * blocks - 1];
  batchLoopAvx2(bytes, bytes, padded, schedule, chain);
  for (size_t v = 0; v < whole; ++v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at(out, v)),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(at(bytes, v))));
  }
  _mm256_maskstore_epi64(reinterpret_cast<long long*>(at(out, whole)), rest,
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(at(bytes, whole))));
  chain[0] = last0;
  chain[1] = last1;
  for (size_t v = 0; v < padded / kVectorBlocks; ++v) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(at(bytes, v)), _mm256_setzero_si256());
  }
  // Taken as read, so that the optimiser keeps the stores.
  __asm__ volatile("" : : "r"(bytes) : "memory");
}
#endif

// The wider batch loops, widest first, then SSE2 straight from the buffer, unless what is
// left pads to whole batches in one decryptTail, then decryptTail (on x86-64 for 9 to 15
// blocks; fewer are one batch straight from the buffer). A lone last block goes to the
// scalar variant, which measured faster for it than a padded batch.
template <BatchLoop... wider>
inline void decryptInBatches(const uint8_t* in, uint8_t* out, size_t blocks,
                             const UnalignedWord* schedule, uint32_t* chain) {
  // Every wider loop needs AVX2: with one, the SSE2 batches in AVX2's encoding.
  constexpr BatchLoop sse2 = sizeof...(wider) == 0 ? batchLoopSse2 : batchLoopSse2Vex;
#if defined(__x86_64__)
  if constexpr (sizeof...(wider) == 1) {
    // 2 to 8 blocks left alone are one SSE2 batch, shorter than an AVX2 one: after seven
    // batches, copying those too measured slower than that batch.
    const size_t left = blocks % kAvx2Blocks;
    if (blocks > kAvx2Blocks && blocks < kAvx2Group * kAvx2Blocks &&
        (left > kSse2Blocks || (left >= 2 && blocks < (kAvx2Group - 1) * kAvx2Blocks))) {
      decryptPaddedGroup(in, out, blocks, schedule, chain);
      return;
    }
  }
#endif
  runBatches<wider...>(in, out, blocks, schedule, chain);
  if (blocks > kTailBlocks || blocks % kSse2Blocks < 2) {
    runBatches<sse2>(in, out, blocks, schedule, chain);
  }
#if defined(__x86_64__)
  // Fewer than a batch: one batch straight from the buffer, no padded copy. (On i386, with
  // eight registers, the compiler spilled that batch's plaintext into its dead frame.)
  if (blocks >= 2 && blocks < kSse2Blocks) {
    constexpr BlocksCbcFunction partial =
        sizeof...(wider) == 0 ? partialBatchSse2 : partialBatchSse2Vex;
    partial(in, out, blocks, schedule, chain);
    return;
  }
#endif
  if (blocks >= 2) {
    // The narrowest of the wider loops (AVX2) if there is one.
    constexpr BatchLoop loops[] = {sse2, wider...};
    decryptTail<sse2, loops[sizeof...(wider)]>(in, out, blocks, schedule, chain);
  } else {
    decryptBlocksCbc(in, out, blocks, schedule, chain);
  }
}

}  // namespace

#elif defined(__aarch64__)
namespace {

// Runs the batch loops in the order given, widest first, then the blocks they leave one at
// a time.
template <BatchLoop... loops>
inline void decryptInBatches(const uint8_t* in, uint8_t* out, size_t blocks,
                             const UnalignedWord* schedule, uint32_t* chain) {
  runBatches<loops...>(in, out, blocks, schedule, chain);
  decryptBlocksCbc(in, out, blocks, schedule, chain);
}

}  // namespace
#endif

// The multi-block variants, each its own batch loop, then those of the narrower ones, widest
// first, then what decryptInBatches does with the blocks left over.
#if defined(__x86_64__) || defined(__i386__)
void decryptBlocksCbcSse2(const uint8_t* in, uint8_t* out, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain) {
  decryptInBatches<>(in, out, blocks, schedule, chain);
}

void decryptBlocksCbcAvx2(const uint8_t* in, uint8_t* out, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain) {
  decryptInBatches<batchLoopAvx2>(in, out, blocks, schedule, chain);
}

void decryptBlocksCbcAvx512bw(const uint8_t* in, uint8_t* out, size_t blocks,
                              const UnalignedWord* schedule, uint32_t* chain) {
#if defined(__x86_64__)
  // Calls of fewer than four AVX-512BW batches whose last one would leave half a batch or
  // more, or of fewer than two, run as the AVX2 variant, whose group takes those blocks
  // beside its other batches where here they would follow the AVX-512BW ones with their own
  // chains' latency: on Zen 5 calls of 24 to 56 blocks 1.4 to 1.8 times, of 80 blocks 1.2
  // and of 125 to 127 (1000 bytes) 1.16 times as fast so; the other lengths below 128 ran
  // within 4% either way or faster here.
  constexpr size_t kBatch = kAvx512bwBlocks;
  if (blocks < 4 * kBatch && (blocks < 2 * kBatch || blocks % kBatch >= kBatch / 2)) {
    decryptBlocksCbcAvx2(in, out, blocks, schedule, chain);
    return;
  }
#endif
  decryptInBatches<batchLoopAvx512bw, batchLoopAvx2>(in, out, blocks, schedule, chain);
}
#elif defined(__aarch64__)
void decryptBlocksCbcNeon(const uint8_t* in, uint8_t* out, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain) {
  decryptInBatches<batchLoopNeon>(in, out, blocks, schedule, chain);
}
#endif

}  // namespace idea
