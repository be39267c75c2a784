// cbc.cpp - CBC encryption and decryption of whole 8-byte blocks, the chain carried in
// the work context from one call to the next.
//
// Both directions read all of input block i before writing output block i and walk
// the blocks upwards, so `output` may be `input` or begin below it. Trailing bytes
// after the last whole block are neither read nor written.
#include "driver.h"

namespace {

using idea::UnalignedU32;

inline uint32_t load32(const uint8_t* p) {
  return *reinterpret_cast<const UnalignedU32*>(p);
}
inline void store32(uint8_t* p, uint32_t v) {
  *reinterpret_cast<UnalignedU32*>(p) = v;
}

}  // namespace

IDEA_EXPORT void IDEA_CALL IDEA_EncryptBuffer(void* context, const void* input, void* output,
                                              uint32_t length) {
  if (length < IDEA_BLOCK_SIZE) return;
  const idea::ContextView ctx = idea::contextAt(context);
  const idea::UnalignedWord* schedule = ctx.schedule();
  const uint8_t* in = static_cast<const uint8_t*>(input);
  uint8_t* out = static_cast<uint8_t*>(output);

  uint32_t chain0 = *ctx.chainWord0();
  uint32_t chain1 = *ctx.chainWord1();
  for (uint32_t blocks = length / IDEA_BLOCK_SIZE; blocks != 0; --blocks) {
    uint8_t block[IDEA_BLOCK_SIZE];
    store32(block, load32(in) ^ chain0);
    store32(block + 4, load32(in + 4) ^ chain1);
    idea::transformBlock(block, out, schedule);
    chain0 = load32(out);  // the ciphertext block just written
    chain1 = load32(out + 4);
    in += IDEA_BLOCK_SIZE;
    out += IDEA_BLOCK_SIZE;
  }
  *ctx.chainWord0() = chain0;
  *ctx.chainWord1() = chain1;
}

IDEA_EXPORT void IDEA_CALL IDEA_DecryptBuffer(void* context, const void* input, void* output,
                                              uint32_t length, const void* iv) {
  if (length < IDEA_BLOCK_SIZE) return;  // and a given IV is not loaded either
  const idea::ContextView ctx = idea::contextAt(context);
  if (iv != nullptr) ctx.loadChain(static_cast<const uint8_t*>(iv));
  const idea::UnalignedWord* schedule = ctx.schedule();
  const uint8_t* in = static_cast<const uint8_t*>(input);
  uint8_t* out = static_cast<uint8_t*>(output);

  uint32_t chain0 = *ctx.chainWord0();
  uint32_t chain1 = *ctx.chainWord1();
  for (uint32_t blocks = length / IDEA_BLOCK_SIZE; blocks != 0; --blocks) {
    // Saved before the transform: in place, it overwrites the ciphertext.
    const uint32_t cipher0 = load32(in);
    const uint32_t cipher1 = load32(in + 4);
    idea::transformBlock(in, out, schedule);
    store32(out, load32(out) ^ chain0);
    store32(out + 4, load32(out + 4) ^ chain1);
    chain0 = cipher0;
    chain1 = cipher1;
    in += IDEA_BLOCK_SIZE;
    out += IDEA_BLOCK_SIZE;
  }
  *ctx.chainWord0() = chain0;
  *ctx.chainWord1() = chain1;
}
