// cbc_decrypt.cpp - CBC decryption of whole blocks: the one-block-at-a-time path, and the
// composition of the multi-block batch loops, widest first, down to that path.
//
// The batch loops live in files compiled for their instruction sets; this file is built
// for the baseline, so the subkey table is built and wiped here and the SIMD files call
// no inline helper of cipher.h (an out-of-line copy compiled there could be the one the
// linker keeps for everyone).
#include "cipher.h"

namespace idea {
namespace {

inline uint32_t load32(const uint8_t* p) {
  return *reinterpret_cast<const UnalignedU32*>(p);
}
inline void store32(uint8_t* p, uint32_t v) {
  *reinterpret_cast<UnalignedU32*>(p) = v;
}

}  // namespace

void decryptBlocksCbc(const uint8_t* in, uint8_t* out, size_t blocks, const UnalignedWord* schedule,
                      uint32_t* chain) {
  uint32_t chain0 = chain[0];
  uint32_t chain1 = chain[1];
  for (; blocks != 0; --blocks) {
    // Saved before the transform: in place, it overwrites the ciphertext.
    const uint32_t cipher0 = load32(in);
    const uint32_t cipher1 = load32(in + 4);
    transformBlock(in, out, schedule);
    store32(out, load32(out) ^ chain0);
    store32(out + 4, load32(out + 4) ^ chain1);
    chain0 = cipher0;
    chain1 = cipher1;
    in += kBlockBytes;
    out += kBlockBytes;
  }
  chain[0] = chain0;
  chain[1] = chain1;
}

void widenSchedule(const UnalignedWord* schedule, WideSchedule& wide) {
  for (int i = 0; i < kScheduleWords; ++i) {
    const uint32_t key = schedule[i];
    const uint32_t oneMinusKey = (1u - key) & 0xffffu;
    wide.key[i] = key | key << 16;
    wide.oneMinusKey[i] = oneMinusKey | oneMinusKey << 16;
  }
}

// The machines with multi-block variants.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
namespace {

// Fewer blocks than this go to the single-block path at once: building and wiping the
// subkey table costs about as much as one block.
constexpr size_t kNarrowestBatch = 8;

using BatchLoop = size_t (*)(const uint8_t*, uint8_t*, size_t, const WideSchedule&, uint32_t*);

inline void runBatches(BatchLoop batch, const uint8_t*& in, uint8_t*& out, size_t& blocks,
                       const WideSchedule& wide, uint32_t* chain) {
  const size_t done = batch(in, out, blocks, wide, chain);
  in += done * kBlockBytes;
  out += done * kBlockBytes;
  blocks -= done;
}

// Runs the batch loops in the order given, then the single-block path on what is left.
template <BatchLoop... batches>
inline void decryptInBatches(const uint8_t* in, uint8_t* out, size_t blocks,
                             const UnalignedWord* schedule, uint32_t* chain) {
  if (blocks >= kNarrowestBatch) {
    WideSchedule wide;
    widenSchedule(schedule, wide);
    (runBatches(batches, in, out, blocks, wide, chain), ...);
    secureWipe(&wide, sizeof wide);
  }
  decryptBlocksCbc(in, out, blocks, schedule, chain);
}

}  // namespace
#endif

#if defined(__x86_64__) || defined(__i386__)

void decryptBlocksCbcSse2(const uint8_t* in, uint8_t* out, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain) {
  decryptInBatches<decryptBatchesCbcSse2>(in, out, blocks, schedule, chain);
}

void decryptBlocksCbcAvx2(const uint8_t* in, uint8_t* out, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain) {
  decryptInBatches<decryptBatchesCbcAvx2, decryptBatchesCbcSse2>(in, out, blocks, schedule, chain);
}

void decryptBlocksCbcAvx512bw(const uint8_t* in, uint8_t* out, size_t blocks,
                              const UnalignedWord* schedule, uint32_t* chain) {
  decryptInBatches<decryptBatchesCbcAvx512bw, decryptBatchesCbcAvx2, decryptBatchesCbcSse2>(
      in, out, blocks, schedule, chain);
}

#elif defined(__aarch64__)

void decryptBlocksCbcNeon(const uint8_t* in, uint8_t* out, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain) {
  decryptInBatches<decryptBatchesCbcNeon>(in, out, blocks, schedule, chain);
}

#endif

}  // namespace idea
