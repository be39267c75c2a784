// cbc_decrypt.cpp - CBC decryption of whole blocks: the one-block-at-a-time path, and the
// composition of the multi-block batch loops, widest first, down to that path.
//
// The batch loops live in files compiled for their instruction sets, each building its own
// subkey table; this file is built for the baseline. The SIMD files call no inline helper
// of cipher.h (an out-of-line copy compiled there could be the one the linker keeps for
// everyone).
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

namespace {

using BatchLoop = size_t (*)(const uint8_t*, uint8_t*, size_t, const UnalignedWord*, uint32_t*);

// Runs the batch loops in the order given, then the single-block path on what is left.
template <BatchLoop... batches>
inline void decryptInBatches(const uint8_t* in, uint8_t* out, size_t blocks,
                             const UnalignedWord* schedule, uint32_t* chain) {
  const auto runBatches = [&](BatchLoop batch) {
    const size_t done = batch(in, out, blocks, schedule, chain);
    in += done * kBlockBytes;
    out += done * kBlockBytes;
    blocks -= done;
  };
  (runBatches(batches), ...);
  decryptBlocksCbc(in, out, blocks, schedule, chain);
}

}  // namespace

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

}  // namespace idea
