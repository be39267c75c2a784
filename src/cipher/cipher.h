// SPDX-License-Identifier: MIT
// cipher.h - the IDEA cipher core: arithmetic modulo 65537, the key schedule, the
// transform of one block and CBC without vectors (the variants with vectors are listed in
// variants.h). Internal to the module; only src/driver/ (and the white-box tests) include it.
//
// The core runs inside a module that imports nothing: no exceptions, no runtime calls,
// no writable globals. Everything here works on memory its caller hands in.
#ifndef IDEA_CIPHER_H
#define IDEA_CIPHER_H

#include <stddef.h>
#include <stdint.h>

namespace idea {

using Word = uint16_t;

// Subkeys and chaining words live in host memory at any byte address; these types
// let the compiler emit plain unaligned loads and stores without undefined behaviour.
typedef Word UnalignedWord __attribute__((aligned(1), may_alias));
typedef uint32_t UnalignedU32 __attribute__((aligned(1), may_alias));

constexpr int kScheduleWords = 52;
constexpr int kBlockBytes = 8;
constexpr int kKeyBytes = 16;

// The products of a block, 34: in round m (0 to 7) with the subkeys at 6m, 6m + 3, 6m + 4
// and 6m + 5, then the output transform's at 48 and 51. Product i uses this position.
constexpr int kProducts = 34;
constexpr int productPosition(int i) {
  return i < 32 ? 6 * (i / 4) + (i % 4 == 0 ? 0 : i % 4 + 2) : (i == 32 ? 48 : 51);
}
static_assert(productPosition(0) == 0 && productPosition(1) == 3 && productPosition(3) == 5 &&
                  productPosition(4) == 6 && productPosition(31) == 47 &&
                  productPosition(32) == 48 && productPosition(33) == 51,
              "product positions");

// Multiplication modulo 65537, the word 0 standing for 65536 (so 0 times 0 gives 1).
// Branch-free: the 0 -> 65536 mapping is arithmetic and the correction is the sign
// bit of lo - hi, never a jump. The product needs 33 bits (65536 * 65536 = 2^32).
__attribute__((always_inline)) inline Word modMul(Word a, Word b) {
  const uint64_t wideA = static_cast<uint16_t>(a - 1u) + 1u;  // 1 .. 65536
  const uint64_t wideB = static_cast<uint16_t>(b - 1u) + 1u;
  const uint64_t p = wideA * wideB;  // 1 .. 2^32
  const uint32_t lo = static_cast<uint32_t>(p) & 0xffffu;
  const uint32_t hi = static_cast<uint32_t>(p >> 16);  // up to 65536, kept whole
  const uint32_t diff = lo - hi;                       // wraps when lo < hi
  return static_cast<Word>(diff + (diff >> 31));       // + 1 exactly when lo < hi
}

// The inverse under modMul; 0 and 1 map to themselves. On i386 the argument comes in a
// register: cdecl would leave the subkey being inverted in the caller's argument slot, on
// the stack after the inversion has returned and wiped its temporary.
#if defined(__i386__)
__attribute__((regparm(1)))
#endif
Word modInverse(Word x);
// The most stack that modInverse uses, its return address and x86-64's red zone included.
constexpr size_t kModInverseFrameBytes = 256;

// 16 key bytes, read as eight big-endian words, into the 52 encryption subkeys.
void expandKeySchedule(const uint8_t* key, UnalignedWord* schedule);

// An encryption schedule into its decryption schedule; `destination` may be `source`.
// The 52-word temporary is wiped before return.
void invertKeySchedule(const UnalignedWord* source, UnalignedWord* destination);

// One block through the eight rounds and the output transform. Data words are
// little-endian. All of the source is read before the destination is written, so the
// two may be the same block or overlap.
void transformBlock(const uint8_t* source, uint8_t* destination, const UnalignedWord* schedule);

// CBC over whole blocks. `chain` holds the chaining value as two 32-bit words in buffer
// byte order (bytes 0-3, bytes 4-7); it is read before the first block and holds the last
// ciphertext block afterwards. `output` may be `input`, begin below it, or not overlap it.
// Nothing beyond `blocks` * 8 bytes of either buffer is read or written.
//
// Encryption is a serial chain, so it is tuned for the latency of one block: the chain
// stays in registers, and each product is shortened on the side of its data operand.
// encryptBlocksCbcInContext takes the chaining value as the work context keeps it, at any
// alignment: bytes 4-7, then bytes 0-3. From one short call to the next the chain then goes
// through that memory alone, not through copies in the caller's frame (on x86-64 with
// vector shuffles); encryptBlocksCbc, on the order of the other functions here, is for tests.
void encryptBlocksCbcInContext(const uint8_t* input, uint8_t* output, size_t blocks,
                               const UnalignedWord* schedule, UnalignedU32* contextChain);
inline void encryptBlocksCbc(const uint8_t* input, uint8_t* output, size_t blocks,
                             const UnalignedWord* schedule, uint32_t* chain) {
  UnalignedU32 contextChain[2] = {chain[1], chain[0]};
  encryptBlocksCbcInContext(input, output, blocks, schedule, contextChain);
  chain[0] = contextChain[1];
  chain[1] = contextChain[0];
}

// Decryption without vectors, the scalar variant, the path of every block that does not fill
// a multi-block batch: two blocks at a time, their chains interleaved, each product a 32-bit
// multiplication split into halves (subkeys prepared once per call).
void decryptBlocksCbc(const uint8_t* input, uint8_t* output, size_t blocks,
                      const UnalignedWord* schedule, uint32_t* chain);

using BlocksCbcFunction = void (*)(const uint8_t* input, uint8_t* output, size_t blocks,
                                   const UnalignedWord* schedule, uint32_t* chain);

// Clears memory with stores the optimiser may not remove, whatever reads follow.
// On x86 one string store, which clears a table of subkeys in a fraction of the time of
// a store per word (the direction flag is clear at every call, by both ABIs); elsewhere
// 32-bit stores while at least four bytes remain, then bytes.
inline void secureWipe(void* memory, size_t bytes) {
#if defined(__i386__) || defined(__x86_64__)
  __asm__ volatile("rep stosb" : "+D"(memory), "+c"(bytes) : "a"(0) : "memory");
#else
  volatile UnalignedU32* words = static_cast<volatile UnalignedU32*>(memory);
  size_t i = 0;
  for (; i + 4 <= bytes; i += 4) *words++ = 0;
  volatile uint8_t* tail = reinterpret_cast<volatile uint8_t*>(words);
  for (; i < bytes; ++i) *tail++ = 0;
#endif
}

#if defined(__s390x__)
// Clears the stack from `at` (a multiple of 8, below the stack pointer) up to the stack
// pointer, which is lowered to `at` meanwhile: what lies below it is no memory of ours.
__attribute__((always_inline)) inline void clearStackUpFrom(uintptr_t at) {
  uintptr_t saved;
  __asm__ volatile(
      "lgr %1, %%r15\n\t"
      "lgr %%r15, %0\n"
      "0:\tmvghi 0(%0), 0\n\t"
      "la %0, 8(%0)\n\t"
      "clgr %0, %1\n\t"
      "jl 0b\n\t"
      "lgr %%r15, %1"
      : "+a"(at), "=&a"(saved)
      :
      : "memory", "cc");
}
#endif

// Clears `bytes` bytes below the stack pointer: the dead frames of calls that have returned,
// whose saved registers may hold key material of the caller. For callees of known small
// frames only, which calling nothing cannot go deeper. The stack pointer is lowered over
// them meanwhile: what lies below it is no memory of ours (Valgrind reports every write
// there), and is so again once it is restored.
inline void clearStackBelow(size_t bytes) {
#if defined(__i386__) || defined(__x86_64__)
#if defined(__x86_64__)
#define IDEA_SP "%%rsp"
#else
#define IDEA_SP "%%esp"
#endif
  void* at;
  void* saved;
  __asm__ volatile("mov " IDEA_SP
                   ", %2\n\t"
                   "mov %2, %0\n\t"
                   "sub %1, %0\n\t"
                   "mov %0, " IDEA_SP
                   "\n\t"
                   "rep stosb\n\t"
                   "mov %2, " IDEA_SP
                   : "=&D"(at), "+c"(bytes), "=&r"(saved)
                   : "a"(0)
                   : "memory");
#undef IDEA_SP
#elif defined(__s390x__)
  uintptr_t stackPointer;
  __asm__ volatile("lgr %0, %%r15" : "=r"(stackPointer));
  clearStackUpFrom(stackPointer - bytes);
#else
  (void)bytes;
#endif
}

// Runs `body` and, on s390x, clears the frame it ran in once it has returned (as
// clearStackBelow): there the compiler spills subkeys of the scalar decryption into that
// frame, and the inversion's calls of modInverse leave them in its register save area,
// memory that the function's own wipes cannot reach. Elsewhere `body` runs inline, as if
// written in place.
#if defined(__s390x__)
template <class Body>
__attribute__((noinline)) void runTellingFrame(const Body& body, uintptr_t& frameEnd) {
  __asm__ volatile("lgr %0, %%r15" : "=r"(frameEnd));
  body();
}
template <class Body>
__attribute__((always_inline)) inline void runInClearedFrame(const Body& body) {
  uintptr_t frameEnd;
  runTellingFrame(body, frameEnd);
  clearStackUpFrom(frameEnd);
}
#else
template <class Body>
__attribute__((always_inline)) inline void runInClearedFrame(const Body& body) {
  body();
}
#endif

// Little-endian loads and stores of host memory, independent of the machine's order.
inline uint32_t loadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline void storeLe32(uint8_t* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // One store: GCC merges the four byte stores below only into a long chain of shifts and
  // ors, some 40 instructions a block in the encryption loop.
  *reinterpret_cast<UnalignedU32*>(p) = v;
#else
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
#endif
}

// A chaining word holds four bytes of the block as a plain copy, in the machine's order,
// so that decryption xors it with the data as it stands. Code that takes the block apart
// into little-endian data words reads and writes it as those four bytes.
inline uint32_t loadChainLe32(const uint32_t& word) {
  return loadLe32(reinterpret_cast<const uint8_t*>(&word));
}
inline void storeChainLe32(uint32_t& word, uint32_t v) {
  storeLe32(reinterpret_cast<uint8_t*>(&word), v);
}

}  // namespace idea

#endif  // IDEA_CIPHER_H
