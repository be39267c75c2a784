// SPDX-License-Identifier: MIT
// cipher.h - the IDEA cipher core: arithmetic modulo 65537, the key schedule and the
// transform of one block. Internal to the module; only src/driver/ (and the white-box
// tests) include it.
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

// The inverse under modMul; 0 and 1 map to themselves.
Word modInverse(Word x);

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
void encryptBlocksCbc(const uint8_t* input, uint8_t* output, size_t blocks,
                      const UnalignedWord* schedule, uint32_t* chain);

// Decryption without vectors, the path of every block that does not fill a multi-block
// batch: two blocks at a time, their chains interleaved, each product a 32-bit
// multiplication split into halves (subkeys prepared once per call).
void decryptBlocksCbc(const uint8_t* input, uint8_t* output, size_t blocks,
                      const UnalignedWord* schedule, uint32_t* chain);

// Decryption many blocks at once, 16-bit lanes, each file compiled for its instruction set
// only. A batch is loaded whole before any of it is stored, and the chain between batches
// is kept in registers, so overlapping buffers behave as with separate ones. The blocks
// that do not fill a batch go to the narrower variants and finally to decryptBlocksCbc.
// Sse2: 8 blocks, Avx2: 16 blocks, Avx512bw: 32 blocks per batch (x86); Neon: 16 blocks,
// two batches of 8 interleaved (ARMv8-A).
#if defined(__x86_64__) || defined(__i386__)
void decryptBlocksCbcSse2(const uint8_t* input, uint8_t* output, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain);
void decryptBlocksCbcAvx2(const uint8_t* input, uint8_t* output, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain);
void decryptBlocksCbcAvx512bw(const uint8_t* input, uint8_t* output, size_t blocks,
                              const UnalignedWord* schedule, uint32_t* chain);
#elif defined(__aarch64__)
void decryptBlocksCbcNeon(const uint8_t* input, uint8_t* output, size_t blocks,
                          const UnalignedWord* schedule, uint32_t* chain);
#endif

using BlocksCbcFunction = void (*)(const uint8_t* input, uint8_t* output, size_t blocks,
                                   const UnalignedWord* schedule, uint32_t* chain);

// The batch loops behind the variants above: each decrypts whole batches of its width
// and returns the number of blocks it consumed (a multiple of its width). Each builds the
// subkeys in the form its instruction set reads straight from the schedule, on the stack,
// only when at least one batch is there, and wipes them before return.
#if defined(__x86_64__) || defined(__i386__)
size_t decryptBatchesCbcSse2(const uint8_t* input, uint8_t* output, size_t blocks,
                             const UnalignedWord* schedule, uint32_t* chain);
size_t decryptBatchesCbcAvx2(const uint8_t* input, uint8_t* output, size_t blocks,
                             const UnalignedWord* schedule, uint32_t* chain);
size_t decryptBatchesCbcAvx512bw(const uint8_t* input, uint8_t* output, size_t blocks,
                                 const UnalignedWord* schedule, uint32_t* chain);
#elif defined(__aarch64__)
size_t decryptBatchesCbcNeon(const uint8_t* input, uint8_t* output, size_t blocks,
                             const UnalignedWord* schedule, uint32_t* chain);
#endif

#if defined(__x86_64__) || defined(__i386__)
// What the processor and the operating system offer, as cpuid and xgetbv report it.
struct CpuidValues {
  uint32_t maxLeaf = 0;   // cpuid(0).eax
  uint32_t leaf1Ecx = 0;  // cpuid(1).ecx: OSXSAVE, AVX
  uint32_t leaf1Edx = 0;  // cpuid(1).edx: SSE2
  uint32_t leaf7Ebx = 0;  // cpuid(7, 0).ebx: AVX2, AVX512F, AVX512BW
  uint64_t xcr0 = 0;      // xgetbv(0), only when OSXSAVE is set: the register state the OS saves
};

enum class DecryptImplementation { kSingleBlock, kSse2, kAvx2, kAvx512bw };

// The widest variant that both the processor and the operating system support. A pure
// function of its argument, so that every outcome can be tested with made-up values.
DecryptImplementation selectDecryptImplementation(const CpuidValues& cpu);

// Reads cpuid and xgetbv of the running processor. Inline assembly only, no library call,
// so that a load-time resolver may run it before anything is relocated.
CpuidValues readCpuidValues();

// cpuid(7, 0).ebx alone: AVX2, AVX512F, AVX512BW. For callers that know leaf 7 exists.
uint32_t readCpuidLeaf7Ebx();

// What Windows tells every process about the processor in its shared user page
// (KUSER_SHARED_DATA, mapped read-only at 0x7FFE0000 in 32- and 64-bit processes alike; the
// data IsProcessorFeaturePresent reads). Bytes of its ProcessorFeatures array, each 0 or 1,
// and the register state the system saves. Older systems leave the later ones zero.
struct SharedUserFeatures {
  uint8_t avx = 0;             // ProcessorFeatures[39], PF_AVX_INSTRUCTIONS_AVAILABLE
  uint8_t avx2 = 0;            // [40], PF_AVX2_INSTRUCTIONS_AVAILABLE
  uint8_t avx512f = 0;         // [41], PF_AVX512F_INSTRUCTIONS_AVAILABLE
  uint64_t enabledXstate = 0;  // XState.EnabledFeatures, laid out as XCR0
};

// The Windows DLL has no load-time resolver and no global to keep a choice in, so it
// chooses at every call from the shared user page, which costs a few loads. The page
// names AVX-512F but not BW, and only cpuid(7) tells BW; at about 4.5 us in a virtual
// machine that leaf is read only for calls of at least this many blocks (1 MiB, some
// 500 us of decryption), where it costs under 1%.
constexpr size_t kAvx512bwConfirmBlocks = size_t{1} << 17;

// Whether a call of `blocks` blocks reads cpuid(7) to confirm AVX-512BW: only when the
// system offers everything else the AVX-512BW variant needs.
bool worthConfirmingAvx512bw(const SharedUserFeatures& os, size_t blocks);

// The widest variant that the system's data allows, SSE2 at least (every Windows this
// module runs on requires it); AVX-512BW only with `leaf7Ebx` confirming BW (pass 0 when
// cpuid was not read). Pure, so that every outcome can be tested with made-up values.
DecryptImplementation selectDecryptImplementation(const SharedUserFeatures& os,
                                                  uint32_t leaf7Ebx);

#if defined(_WIN32)
// Reads the shared user page of the running process.
SharedUserFeatures readSharedUserFeatures();
#endif
#endif  // x86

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
