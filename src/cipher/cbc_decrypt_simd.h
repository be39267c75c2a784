// SPDX-License-Identifier: MIT
// cbc_decrypt_simd.h - multi-block CBC decryption written once over a vector of 16-bit lanes.
//
// Included only by the cbc_decrypt_<instruction set>.cpp files, each of which supplies an
// `Isa` with its vector type and primitives. Everything here has internal linkage, so
// every file gets its own copy, compiled for its own instruction set and no other.
//
// A batch is four vectors of loaded blocks. They are transposed into four vectors of
// words (word 1 of every block, word 2, ...), run through the rounds lane by lane, and
// transposed back. The unpacks work inside 128-bit lanes, so with wider vectors the lanes
// hold the blocks in a shuffled order; the inverse transpose undoes exactly that order.
#ifndef IDEA_CBC_DECRYPT_SIMD_H
#define IDEA_CBC_DECRYPT_SIMD_H

#include "cipher.h"

namespace idea {
namespace {

#if defined(__x86_64__)
#define IDEA_STACK_POINTER "rsp"
#elif defined(__i386__)
#define IDEA_STACK_POINTER "esp"
#endif
// Where the batch loop's dead frame is cleared after it returns (withKeys).
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
#define IDEA_CLEARS_BATCH_FRAME 1
// The bytes below the stack pointer that a function calling nothing may use without moving
// it: the System V x86-64 ABI's red zone. Windows, i386 and AArch64 Linux have none.
#if defined(__x86_64__) && !defined(_WIN32)
constexpr uintptr_t kRedZone = 128;
#else
constexpr uintptr_t kRedZone = 0;
#endif
#endif

template <class Isa>
struct BatchCbc {
  using V = typename Isa::V;
  using Keys = typename Isa::Keys;
  static constexpr size_t kBlocks = 4 * Isa::kBlocksPerVector;

  struct Words {
    V x1, x2, x3, x4;
  };

  // Four vectors of whole blocks into four vectors of words.
  __attribute__((always_inline)) static Words toWords(V c0, V c1, V c2, V c3) {
    const V a = Isa::unpackLo16(c0, c1), b = Isa::unpackHi16(c0, c1);
    const V c = Isa::unpackLo16(c2, c3), d = Isa::unpackHi16(c2, c3);
    const V e = Isa::unpackLo16(a, b), f = Isa::unpackHi16(a, b);
    const V g = Isa::unpackLo16(c, d), h = Isa::unpackHi16(c, d);
    return {Isa::unpackLo64(e, g), Isa::unpackHi64(e, g), Isa::unpackLo64(f, h),
            Isa::unpackHi64(f, h)};
  }

  // The inverse of toWords: r0 to r3 hold the blocks of c0 to c3.
  __attribute__((always_inline)) static void toBlocks(const Words& w, V& r0, V& r1, V& r2, V& r3) {
    const V p = Isa::unpackLo16(w.x1, w.x2), q = Isa::unpackLo16(w.x3, w.x4);
    const V s = Isa::unpackHi16(w.x1, w.x2), t = Isa::unpackHi16(w.x3, w.x4);
    r0 = Isa::unpackLo32(p, q);
    r1 = Isa::unpackHi32(p, q);
    r2 = Isa::unpackLo32(s, t);
    r3 = Isa::unpackHi32(s, t);
  }

  // A lone batch is bound by the latency of its chain, interleaved ones by the ports: an
  // instruction set may offer a product with a shorter chain for more instructions.
  template <size_t G>
  __attribute__((always_inline)) static V product(V a, const Keys& k, int i) {
    // Not on i386, whose eight registers its two more operations strain further: there it
    // was measured slower.
    if constexpr (G == 1 && sizeof(void*) == 8 && requires { Isa::mulShortChain(a, k, i); }) {
      return Isa::mulShortChain(a, k, i);
    } else {
      return Isa::mul(a, k, i);
    }
  }

  // Isa::kSplitTail: half a group, or none where it is not given.
  static constexpr size_t splitTail() {
    if constexpr (requires { Isa::kSplitTail; }) {
      return Isa::kSplitTail ? Isa::kInterleaved / 2 : 0;
    } else {
      return 0;
    }
  }

  // The group below kInterleaved that the batches left after the groups take first
  // (Isa::kSmallGroup, kInterleaved where it is not given).
  static constexpr size_t smallGroup() {
    if constexpr (requires { Isa::kSmallGroup; }) {
      return Isa::kSmallGroup;
    } else {
      return Isa::kInterleaved;
    }
  }

  // How many batches run each step of a round together (Isa::kStepWidth, 1 where it is
  // not given).
  static constexpr size_t stepWidth() {
    if constexpr (requires { Isa::kStepWidth; }) {
      return Isa::kStepWidth;
    } else {
      return 1;
    }
  }

  // One round under the six subkeys at `i`, for each of `G` independent batches: their
  // interleaved chains of dependent operations fill each other's latency. With `swapped` the middle
  // words play exchanged roles, which is how the exchange after every round is made without moving
  // data. stepWidth() batches at a time, each step of the round for those batches before the next
  // step (batch after batch where that is 1): the processor then sees independent operations side
  // by side, and one broadcast of a subkey serves them all, for the registers their words take.
  template <size_t G, bool swapped>
  __attribute__((always_inline)) static void round(Words (&w)[G], const Keys& k, int i) {
    roundFrom<G, swapped, 0>(w, k, i);
  }

  // The round of batches `first` on, stepWidth() at a time.
  template <size_t G, bool swapped, size_t first>
  __attribute__((always_inline)) static void roundFrom(Words (&w)[G], const Keys& k, int i) {
    if constexpr (first < G) {
      constexpr size_t n = G - first < stepWidth() ? G - first : stepWidth();
      roundSteps<G, n, swapped>(w, first, k, i);
      roundFrom<G, swapped, first + n>(w, k, i);
    }
  }

  template <size_t G, size_t n, bool swapped>
  __attribute__((always_inline)) static void roundSteps(Words (&w)[G], size_t first, const Keys& k,
                                                        int i) {
    // An instruction set may give the round of one batch whose words wait in memory, written
    // with its registers chosen by hand (i386, whose eight registers the compiler's own
    // choice spills onto the chains).
    if constexpr (n == 1 && requires(V& x) { Isa::batchRound(x, x, x, x, k, i); }) {
      Words& x = w[first];
      Isa::batchRound(x.x1, swapped ? x.x3 : x.x2, swapped ? x.x2 : x.x3, x.x4, k, i);
      return;
    }
    V y1[n], y2[n], y3[n], y4[n], t1[n], t2[n];
#pragma GCC unroll 8
    for (size_t g = 0; g < n; ++g) y1[g] = product<G>(w[first + g].x1, k, i);
#pragma GCC unroll 8
    for (size_t g = 0; g < n; ++g) y4[g] = product<G>(w[first + g].x4, k, i + 3);
#pragma GCC unroll 8
    for (size_t g = 0; g < n; ++g) {
      y2[g] = Isa::addKey(swapped ? w[first + g].x3 : w[first + g].x2, k, i + 1);
      y3[g] = Isa::addKey(swapped ? w[first + g].x2 : w[first + g].x3, k, i + 2);
    }
#pragma GCC unroll 8
    for (size_t g = 0; g < n; ++g) t1[g] = product<G>(Isa::bitXor(y1[g], y3[g]), k, i + 4);
#pragma GCC unroll 8
    for (size_t g = 0; g < n; ++g)
      t2[g] = product<G>(Isa::add(Isa::bitXor(y2[g], y4[g]), t1[g]), k, i + 5);
#pragma GCC unroll 8
    for (size_t g = 0; g < n; ++g) {
      Words& x = w[first + g];
      V& x2 = swapped ? x.x3 : x.x2;
      V& x3 = swapped ? x.x2 : x.x3;
      const V t3 = Isa::add(t1[g], t2[g]);
      x.x1 = Isa::bitXor(y1[g], t2[g]);
      x2 = Isa::bitXor(y2[g], t3);
      x3 = Isa::bitXor(y3[g], t2[g]);
      x.x4 = Isa::bitXor(y4[g], t3);
    }
  }

  template <size_t G>
  __attribute__((always_inline)) static void transform(Words (&w)[G], const Keys& k) {
    if constexpr (Isa::kRoundLoop) {
      // The code of two rounds run four times, the second with the middle words in swapped
      // roles, so that no exchange is made between rounds. Unrolled, four interleaved batches
      // are over two thousand instructions, more than the decoded instruction cache holds on
      // some processors, and the loop was measured faster; two rounds an iteration measured
      // faster than one and an exchange of registers (i386 by 6 to 7% on Zen 5).
#pragma GCC unroll 1
      for (int i = 0; i < 48; i += 12) {
        round<G, false>(w, k, i);
        round<G, true>(w, k, i + 6);
      }
    } else {
      round<G, false>(w, k, 0);
      round<G, true>(w, k, 6);
      round<G, false>(w, k, 12);
      round<G, true>(w, k, 18);
      round<G, false>(w, k, 24);
      round<G, true>(w, k, 30);
      round<G, false>(w, k, 36);
      round<G, true>(w, k, 42);
    }
    // Round 8 left its second word in x3 and its third in x2.
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      const V r1 = product<G>(w[g].x1, k, 48);
      const V r2 = Isa::addKey(w[g].x3, k, 49);
      const V r3 = Isa::addKey(w[g].x2, k, 50);
      const V r4 = product<G>(w[g].x4, k, 51);
      w[g] = {r1, r2, r3, r4};
    }
  }

  // Decrypts `G` consecutive batches. All their vectors are loaded before any is stored,
  // and the ciphertext preceding each block comes from registers (for the first block,
  // `previous`, the last vector of the batch before), never from the buffer, which an
  // output below the input may already have overwritten.
  template <size_t G>
  __attribute__((always_inline)) static void batches(const uint8_t* in, uint8_t* out, V& previous,
                                                     const Keys& k) {
    if constexpr (requires { Isa::template group<G>(in, out, previous, k); }) {
      // An instruction set may give the whole of such a group, written with its registers
      // chosen by hand (x86-64 AVX-512BW for four to eight batches, i386 AVX2 for eight).
      Isa::template group<G>(in, out, previous, k);
      return;
    }
    constexpr size_t kVectorBytes = Isa::kBlocksPerVector * kBlockBytes;
    V c[4 * G];
#pragma GCC unroll 32
    for (size_t j = 0; j < 4 * G; ++j) c[j] = Isa::load(in + j * kVectorBytes);
    Words w[G];
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g)
      w[g] = toWords(c[4 * g], c[4 * g + 1], c[4 * g + 2], c[4 * g + 3]);
    transform<G>(w, k);
#pragma GCC unroll 16
    for (size_t g = 0; g < G; ++g) {
      V p[4];
      toBlocks(w[g], p[0], p[1], p[2], p[3]);
#pragma GCC unroll 16
      for (size_t j = 0; j < 4; ++j) {
        const V before = (g == 0 && j == 0) ? previous : c[4 * g + j - 1];
        Isa::store(out + (4 * g + j) * kVectorBytes,
                   Isa::bitXor(p[j], Isa::previousBlocks(before, c[4 * g + j])));
      }
    }
    previous = c[4 * G - 1];
  }

  // Decrypts whole batches, Isa::kInterleaved at a time while there are so many, then
  // one at a time; returns the number of blocks done.
  __attribute__((always_inline)) static size_t run(const uint8_t* in, uint8_t* out, size_t blocks,
                                                   const Keys& keys, uint32_t* chain) {
    // Not even one batch: no vector instruction at all, which on some processors would
    // first have to wake the wide vector unit.
    if (blocks < kBlocks) return 0;
    Keys k = keys;
    V previous = Isa::chainVector(chain[0], chain[1]);
    size_t done = 0;
    constexpr size_t G = Isa::kInterleaved;
    // Where the instruction set asks, fewer than half a group after the last group are not
    // left alone: that group and they run as two groups of about half (below).
    constexpr size_t kSplit = splitTail();
    for (; blocks - done >= (G + kSplit) * kBlocks || (blocks - done) / kBlocks == G;
         done += G * kBlocks) {
      // Keeps the subkey loads inside the loop, next to their use, instead of hoisted out
      // and spilled as whole vectors.
      Isa::opaque(k);
      batches<G>(in + done * kBlockBytes, out + done * kBlockBytes, previous, k);
    }
    // A smaller group for what is left, where the instruction set names one (i386, whose
    // groups of eight are their own code): so many groups of every size below it.
    constexpr size_t S = smallGroup();
    if constexpr (S < G) {
      if (blocks - done >= S * kBlocks) {
        Isa::opaque(k);
        batches<S>(in + done * kBlockBytes, out + done * kBlockBytes, previous, k);
        done += S * kBlocks;
      }
    }
    if constexpr (kSplit != 0) {
      // The batches left, fewer than G + G / 2: more than G as two groups of about half, where
      // a group and a lone batch or two would take the lone ones' whole chain latency.
      size_t left = (blocks - done) / kBlocks;
#pragma GCC unroll 1
      while (left != 0) {
        const size_t now = left > G ? (left + 1) / 2 : left;
        leftOver<S - 1>(now, in + done * kBlockBytes, out + done * kBlockBytes, previous, k);
        done += now * kBlocks;
        left -= now;
      }
    } else if constexpr (Isa::kRoundLoop) {
      // The batches left, fewer than G, interleaved as one group too: one after the other,
      // each would take the whole latency of its chain.
      const size_t left = (blocks - done) / kBlocks;
      leftOver<S - 1>(left, in + done * kBlockBytes, out + done * kBlockBytes, previous, k);
      done += left * kBlocks;
    } else {
      // Unrolled, a group of every size would multiply the code.
      for (; G > 1 && blocks - done >= kBlocks; done += kBlocks) {
        batches<1>(in + done * kBlockBytes, out + done * kBlockBytes, previous, k);
      }
    }
    if (done != 0) Isa::lastBlock(previous, chain);
    return done;
  }

  // batches<left>() for the `left` (at most H) batches there are.
  template <size_t H>
  __attribute__((always_inline)) static void leftOver(size_t left, const uint8_t* in, uint8_t* out,
                                                      V& previous, Keys& k) {
    if constexpr (H > 0) {
      if (left == H) {
        Isa::opaque(k);
        batches<H>(in, out, previous, k);
      } else {
        leftOver<H - 1>(left, in, out, previous, k);
      }
    }
  }

  // run() on the subkeys in this instruction set's form, built straight from the schedule
  // when there is at least one batch (the cost of a short call is mostly this table) and
  // cleared before return with stores the optimiser may not remove.
  __attribute__((always_inline)) static size_t fromSchedule(const uint8_t* in, uint8_t* out,
                                                            size_t blocks,
                                                            const UnalignedWord* schedule,
                                                            uint32_t* chain) {
    return blocks < kBlocks ? 0 : withKeys(in, out, blocks, schedule, chain);
  }

  // Apart so that no vector instruction (nor the table's address) comes before the test above.
  __attribute__((noinline)) static size_t withKeys(const uint8_t* in, uint8_t* out, size_t blocks,
                                                   const UnalignedWord* schedule, uint32_t* chain) {
    typename Isa::KeyTable table;
    Isa::buildKeys(schedule, table);
#if defined(IDEA_CLEARS_BATCH_FRAME)
    uintptr_t frameEnd;
    const size_t done = runApartTelling(in, out, blocks, Isa::keysOf(table), chain, frameEnd);
    Isa::wipe(table);
    clearStackFrom(frameEnd);
#else
    const size_t done = runApart(in, out, blocks, Isa::keysOf(table), chain);
    Isa::wipe(table);
#endif
    return done;
  }

  // Apart so that each frame stays under 4 KiB: no stack probe (__chkstk_ms, an import).
  __attribute__((noinline)) static size_t runApart(const uint8_t* in, uint8_t* out, size_t blocks,
                                                   const Keys& keys, uint32_t* chain) {
    return run(in, out, blocks, keys, chain);
  }

#if defined(IDEA_CLEARS_BATCH_FRAME)
  // runApart that also tells where its frame ends, its stack pointer (it calls nothing and
  // pushes nothing in its body) less the red zone it may use, so that withKeys clears the
  // frame after it: the compiler spills vectors there, subkeys broadcast once for several
  // batches among them (x86-64 AVX2 one for every group of batches, SSE2 one in the red
  // zone, NEON two when it ran three batches at a time), which the table's wipe does not reach.
  __attribute__((noinline)) static size_t runApartTelling(const uint8_t* in, uint8_t* out,
                                                          size_t blocks, const Keys& keys,
                                                          uint32_t* chain, uintptr_t& frameEnd) {
#if defined(__aarch64__) && defined(__clang__)
    __asm__ volatile("mov %0, sp" : "=r"(frameEnd));
#elif defined(__aarch64__)
    register uintptr_t stackPointer __asm__("sp");
    __asm__("mov %0, %1" : "=r"(frameEnd) : "r"(stackPointer));
#elif defined(__clang__)
    __asm__ volatile("mov %%" IDEA_STACK_POINTER ", %0" : "=r"(frameEnd));
#else
    // The register as an operand, not named in the template: GCC moves even a volatile read
    // of it into the prologue, before the stack pointer is lowered, unless the read depends
    // on it.
    register uintptr_t stackPointer __asm__(IDEA_STACK_POINTER);
    __asm__("mov %1, %0" : "=r"(frameEnd) : "r"(stackPointer));
#endif
    frameEnd -= kRedZone;
    return run(in, out, blocks, keys, chain);
  }

  // Clears the stack from `end` up to the stack pointer: the dead frame of a call that has
  // returned, its return address and saved registers too, with the stack pointer lowered to
  // `end` meanwhile: what lies below it is no memory of ours (Valgrind reports every write
  // there), and is so again once it is restored. Stores of the instruction set's own vectors,
  // two an iteration, the last two flush with the top (the frame is always wider than two): a
  // string store took some 180 cycles for AVX2's 2 KiB on Zen 3, a tenth of a 1000-byte call,
  // and one store an iteration cost AVX2 on Zen 5 some 4% of a 1 KiB call more than two for
  // 800 bytes of frame.
  __attribute__((always_inline)) static void clearStackFrom(uintptr_t end) {
#if defined(__aarch64__)
    // Both ends are multiples of 16, as the stack pointer always is here.
    uintptr_t at = end, saved;
    __asm__ volatile(
        "mov %[saved], sp\n\t"
        "mov sp, %[at]\n\t"
        "b 2f\n"
        "1:\tstp xzr, xzr, [%[at]], #16\n"
        "2:\tcmp %[at], %[saved]\n\t"
        "b.lo 1b\n\t"
        "mov sp, %[saved]"
        : [at] "+r"(at), [saved] "=&r"(saved)
        :
        : "memory", "cc");
#else
    uintptr_t at = end, last, saved;
#define IDEA_CLEAR_STACK(zero, store, width)                                 \
  __asm__ volatile("mov %%" IDEA_STACK_POINTER                               \
                   ", %[saved]\n\t"                                          \
                   "lea -2*" width                                           \
                   "(%[saved]), %[last]\n\t"                                 \
                   "mov %[at], %%" IDEA_STACK_POINTER "\n\t" zero            \
                   "\n"                                                      \
                   "1:\t" store                                              \
                   ", (%[at])\n\t" store ", " width "(%[at])\n\t"            \
                   "add $2*" width                                           \
                   ", %[at]\n\t"                                             \
                   "cmp %[last], %[at]\n\t"                                  \
                   "jb 1b\n\t" store                                         \
                   ", (%[last])\n\t" store ", " width "(%[last])\n\t"        \
                   "mov %[saved], %%" IDEA_STACK_POINTER                     \
                   : [at] "+r"(at), [last] "=&r"(last), [saved] "=&r"(saved) \
                   :                                                         \
                   : "xmm0", "memory", "cc")
    if constexpr (sizeof(V) == 16) {
      IDEA_CLEAR_STACK("pxor %%xmm0, %%xmm0", "movdqu %%xmm0", "16");
    } else if constexpr (sizeof(V) == 32) {
      IDEA_CLEAR_STACK("vpxor %%xmm0, %%xmm0, %%xmm0", "vmovdqu %%ymm0", "32");
    } else {
      IDEA_CLEAR_STACK("vpxor %%xmm0, %%xmm0, %%xmm0", "vmovdqu64 %%zmm0", "64");
    }
#undef IDEA_CLEAR_STACK
#endif
  }
#endif
};

// The product modulo 65537 in every lane, the word 0 standing for 65536, with the shortest
// chain, for the instruction sets that compare for equality only (SSE2, AVX2): lo - hi,
// plus 1 where lo <= hi, and 1 - a - b where a or b is 0. The zero case is read off the
// operands, a at once and the subkey b long before, rather than off the product (lo == hi),
// so that its correction is ready when lo - hi is: the chain of a lone batch, which nothing
// else fills, is one operation shorter for two more operations off it.
template <class Isa>
__attribute__((always_inline)) inline typename Isa::V productShortChain(typename Isa::V a,
                                                                        typename Isa::V b) {
  using V = typename Isa::V;
  const V lo = Isa::mullo(a, b);
  const V hi = Isa::mulhi(a, b);
  const V zero = Isa::zero();
  V zeroOperand;
  if constexpr (requires { Isa::minimum(a, b); }) {
    // An operand is 0 exactly when the unsigned minimum is: one operation fewer.
    zeroOperand = Isa::equal(Isa::minimum(a, b), zero);
  } else {
    zeroOperand = Isa::bitOr(Isa::equal(a, zero), Isa::equal(b, zero));
  }
  const V correction = Isa::bitAnd(zeroOperand, Isa::add(a, b));
  const V notAbove = Isa::equal(Isa::subSaturated(lo, hi), zero);
  V corrected = Isa::sub(Isa::sub(lo, hi), correction);
  __asm__("" : "+x"(corrected));  // not reassociated onto the comparison's chain
  return Isa::sub(corrected, notAbove);
}

// The subkeys as 32-bit pairs of words (two 16-bit lanes), for the instruction sets that
// broadcast them at each use; AVX-512BW's products also read 1 - subkey, the result of a
// product with the word 0.
struct PairTable {
  uint32_t key[kScheduleWords];
  uint32_t oneMinusKey[kScheduleWords];
};

template <bool withOneMinusKey>
__attribute__((always_inline)) inline void buildPairs(const UnalignedWord* schedule, PairTable& t) {
  for (int i = 0; i < kScheduleWords; ++i) {
    const uint32_t key = schedule[i];
    t.key[i] = key | key << 16;
    if (withOneMinusKey) {
      const uint32_t oneMinusKey = (1u - key) & 0xffffu;
      t.oneMinusKey[i] = oneMinusKey | oneMinusKey << 16;
    }
  }
}

template <bool withOneMinusKey>
__attribute__((always_inline)) inline void wipePairs(PairTable& t) {
  volatile uint32_t* const key = t.key;
  volatile uint32_t* const oneMinusKey = t.oneMinusKey;
  for (int i = 0; i < kScheduleWords; ++i) {
    key[i] = 0;
    if (withOneMinusKey) oneMinusKey[i] = 0;
  }
}

// The key side of an `Isa` whose products and additions read each subkey as a 32-bit pair
// of words from a PairTable without 1 - subkey (AVX2, NEON): the table's address only, kept
// opaque so that the loads stay next to their use.
struct PairKeys {
  struct Keys {
    const uint32_t* key;
  };
  using KeyTable = PairTable;
  static void opaque(Keys& k) { __asm__("" : "+r"(k.key)); }
  static void buildKeys(const UnalignedWord* schedule, KeyTable& t) {
    buildPairs<false>(schedule, t);
  }
  static Keys keysOf(const KeyTable& t) { return {t.key}; }
  static void wipe(KeyTable& t) { wipePairs<false>(t); }
};

}  // namespace
}  // namespace idea

#endif  // IDEA_CBC_DECRYPT_SIMD_H
