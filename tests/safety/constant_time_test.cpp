// SPDX-License-Identifier: MIT
// constant_time_test.cpp - no branch and no memory address depends on the key, the IV or
// the data.
//
// Meant to run under Valgrind memcheck. The secrets are marked undefined, so memcheck
// reports every conditional jump and every load or store address computed from them, and
// the run fails through --error-exitcode. Results are marked defined again only where the
// test checks them. Covered: the cipher core called directly (expansion, inversion, the
// single-block transform and every multi-block variant the virtual CPU can run) and the
// built module through its exports (contexts in both directions, resets, encryption and
// decryption in place, into separate buffers and into buffers below their input).
// Valgrind's virtual processor has no AVX-512, so that variant is left to the fuzzer and the
// unit tests; the module under Valgrind chooses the widest variant the virtual one offers.
// Memcheck judges jumps and addresses, not the latency of single instructions such as the
// divisions of modInverse.
//
//   constant_time_test MODULE      the proof
//   constant_time_test --canary    a multiplication that branches on 0, which memcheck must
//                                  report: shows that the marking reaches the arithmetic
#include <valgrind/memcheck.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cipher.h"
#include "conformance/report.h"
#include "module_loader.h"
#include "support/cbc_loops.h"
#include "support/load_module.h"

namespace {

using idea::Word;
using Key = std::array<uint8_t, idea::kKeyBytes>;

void markSecret(const void* p, size_t n) {
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}
void reveal(const void* p, size_t n) {
  VALGRIND_MAKE_MEM_DEFINED(p, n);
}

wxd::conformance::Report report(stdout);

void expect(bool condition, const char* what) {
  report.check(condition, "FAILED: %s", what);
}

// Keys whose schedules hold many zero subkeys, the published one and an irregular one.
std::vector<Key> testKeys() {
  std::vector<Key> keys(4);
  // keys[0]: sixteen zero bytes, 52 zero subkeys.
  for (int i = 0; i < 16; ++i) keys[1][i] = static_cast<uint8_t>(i % 2 ? i / 2 + 1 : 0);
  for (int i = 8; i < 16; ++i) keys[2][i] = static_cast<uint8_t>(0x35 * i + 7);  // words 0-3 zero
  for (int i = 0; i < 16; ++i) keys[3][i] = static_cast<uint8_t>(0x9d * i + 0x4b);
  return keys;
}

// 523 blocks: the first all zero, the second with two zero words, and a zero word in
// every seventh place after them.
constexpr size_t kMaxBytes = 4184;
std::vector<uint8_t> testData() {
  std::vector<uint8_t> data(kMaxBytes);
  uint32_t state = 0x2545f491;
  for (size_t i = 16; i < data.size(); ++i) {
    state = state * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>(state >> 23);
  }
  for (size_t w = 14; w < data.size() / 2; w += 7) data[2 * w] = data[2 * w + 1] = 0;
  data[10] = 0x5a;
  data[14] = 0xa5;
  return data;
}

// Whole blocks, one block up to several kilobytes, around every batch width of the
// multi-block variants (8, 16 and 32 blocks).
constexpr size_t kLengths[] = {8, 24, 64, 72, 128, 136, 256, 264, kMaxBytes};

// CBC over whole blocks with the single-block transform: the reference of every result.
std::vector<uint8_t> referenceEncrypt(const std::vector<uint8_t>& plain, const Word* schedule,
                                      const uint8_t* iv) {
  std::vector<uint8_t> cipher(plain.size());
  uint8_t chain[8];
  std::memcpy(chain, iv, 8);
  for (size_t i = 0; i < plain.size(); i += 8) {
    uint8_t block[8];
    for (int k = 0; k < 8; ++k) block[k] = static_cast<uint8_t>(plain[i + k] ^ chain[k]);
    idea::transformBlock(block, &cipher[i], schedule);
    std::memcpy(chain, &cipher[i], 8);
  }
  return cipher;
}

enum class Arrangement { kSeparate, kInPlace, kFourBelow, kEightBelow };
constexpr Arrangement kArrangements[] = {Arrangement::kSeparate, Arrangement::kInPlace,
                                         Arrangement::kFourBelow, Arrangement::kEightBelow};

// Input at arena + 8 and the output where the arrangement puts it.
struct Buffers {
  std::vector<uint8_t> arena, separate;
  uint8_t* input;
  uint8_t* output;
  Buffers(size_t length, Arrangement arrangement)
      : arena(length + 16, 0xee), separate(length + 16, 0xdd), input(&arena[8]) {
    switch (arrangement) {
      case Arrangement::kSeparate:
        output = &separate[8];
        break;
      case Arrangement::kInPlace:
        output = input;
        break;
      case Arrangement::kFourBelow:
        output = input - 4;
        break;
      case Arrangement::kEightBelow:
        output = input - 8;
        break;
    }
  }
};

constexpr uint8_t kIv[8] = {0, 0, 0xff, 0xff, 0, 0, 0x01, 0x10};

void checkCore(const Key& publicKey, const std::vector<uint8_t>& publicData) {
  Key key = publicKey;
  markSecret(key.data(), key.size());
  Word encryption[idea::kScheduleWords];
  Word decryption[idea::kScheduleWords];
  Word inPlace[idea::kScheduleWords];
  idea::expandKeySchedule(key.data(), encryption);
  idea::invertKeySchedule(encryption, decryption);
  std::memcpy(inPlace, encryption, sizeof inPlace);
  idea::invertKeySchedule(inPlace, inPlace);

  std::vector<uint8_t> data = publicData;
  std::vector<uint8_t> cipher(data.size());
  markSecret(data.data(), data.size());
  for (size_t i = 0; i < data.size(); i += 8) {
    idea::transformBlock(&data[i], &cipher[i], encryption);
  }
  for (size_t i = 0; i < data.size(); i += 8) {
    idea::transformBlock(&cipher[i], &cipher[i], inPlace);
  }
  reveal(cipher.data(), cipher.size());
  expect(cipher == publicData, "core: the transform round trip gives back the data");

  // The CBC loops of the core, each called directly, in every arrangement of the buffers.
  Word publicEncryption[idea::kScheduleWords];
  std::memcpy(publicEncryption, encryption, sizeof encryption);
  reveal(publicEncryption, sizeof publicEncryption);
  const std::vector<uint8_t> reference = referenceEncrypt(publicData, publicEncryption, kIv);
  for (const CbcLoop& loop : kCbcLoops) {
    if (!runsHere(loop)) continue;
    const std::vector<uint8_t>& from = loop.decrypts ? reference : publicData;
    const std::vector<uint8_t>& to = loop.decrypts ? publicData : reference;
    for (size_t length : kLengths) {
      for (Arrangement arrangement : kArrangements) {
        Buffers buffers(length, arrangement);
        std::memcpy(buffers.input, from.data(), length);
        markSecret(buffers.input, length);
        uint32_t chain[2];
        std::memcpy(chain, kIv, sizeof chain);
        markSecret(chain, sizeof chain);
        loop.run(buffers.input, buffers.output, length / 8, loop.decrypts ? decryption : encryption,
                 chain);
        reveal(buffers.output, length);
        reveal(chain, sizeof chain);
        report.check(std::memcmp(buffers.output, to.data(), length) == 0 &&
                         std::memcmp(chain, &reference[length - 8], 8) == 0,
                     "FAILED: core: %s, key %02x%02x.., %zu bytes, arrangement %d: wrong result",
                     loop.name, publicKey[0], publicKey[1], length, static_cast<int>(arrangement));
      }
    }
  }

  reveal(decryption, sizeof decryption);
  reveal(inPlace, sizeof inPlace);
  expect(std::memcmp(decryption, inPlace, sizeof inPlace) == 0,
         "core: inversion in place equals inversion into another schedule");
}

void checkInverse() {
  // The cases that differ most in their Euclidean steps, and the two trivial ones.
  Word words[] = {0, 1, 2, 3, 32768, 32769, 65535, 21846, 40000};
  Word inverses[std::size(words)];
  markSecret(words, sizeof words);
  for (size_t i = 0; i < std::size(words); ++i) inverses[i] = idea::modInverse(words[i]);
  for (size_t i = 0; i < std::size(words); ++i) {
    const Word product = idea::modMul(words[i], inverses[i]);
    reveal(&product, sizeof product);
    expect(product == 1, "core: modInverse gives the inverse");
  }
}

// The IV that the module's callback writes, marked secret as it lands in the host's buffer.
uint8_t callbackIv[8] = {0, 0, 0, 0, 0x13, 0, 0, 0x80};
int32_t IDEA_CALL fillSecretIv(uint8_t* iv, uint32_t count) {
  std::memcpy(iv, callbackIv, count);
  markSecret(iv, count);
  return 0;
}

void checkModule(const wxd::DriverApi& m, const Key& publicKey,
                 const std::vector<uint8_t>& publicData) {
  Key key = publicKey;
  uint8_t iv[8];
  markSecret(key.data(), key.size());

  // Contexts from fresh memory, which memcheck holds undefined until the module writes it.
  std::vector<uint8_t> encryptContext(IDEA_WORK_CONTEXT_SIZE);
  std::vector<uint8_t> decryptContext(IDEA_WORK_CONTEXT_SIZE);
  markSecret(encryptContext.data(), encryptContext.size());
  markSecret(decryptContext.data(), decryptContext.size());
  m.createWorkContext(encryptContext.data(), key.data(), 0, IDEA_MODE_FILL_IV, iv, fillSecretIv);
  std::memcpy(iv, kIv, sizeof iv);
  markSecret(iv, sizeof iv);
  m.createWorkContext(decryptContext.data(), key.data(), 0, IDEA_MODE_DECRYPT, iv, nullptr);

  Word publicSchedule[idea::kScheduleWords];
  idea::expandKeySchedule(publicKey.data(), publicSchedule);
  const std::vector<uint8_t> stream = referenceEncrypt(publicData, publicSchedule, kIv);
  for (size_t length : kLengths) {
    const std::vector<uint8_t> reference(stream.begin(), stream.begin() + length);
    for (Arrangement arrangement : kArrangements) {
      // Encryption from the host's IV, cut after the first block.
      Buffers buffers(length, arrangement);
      std::memcpy(buffers.input, publicData.data(), length);
      markSecret(buffers.input, length);
      std::memcpy(iv, kIv, sizeof iv);
      markSecret(iv, sizeof iv);
      m.resetWorkContext(encryptContext.data(), 2, iv, nullptr);
      m.encryptBuffer(encryptContext.data(), buffers.input, buffers.output, 8);
      m.encryptBuffer(encryptContext.data(), buffers.input + 8, buffers.output + 8,
                      static_cast<uint32_t>(length - 8));
      std::vector<uint8_t> cipher(buffers.output, buffers.output + length);
      reveal(cipher.data(), cipher.size());
      expect(cipher == reference, "module: the ciphertext is that of the single-block transform");

      // Decryption of that ciphertext in the same arrangement, the IV given with the first
      // call and the chain continued in the second.
      Buffers back(length, arrangement);
      std::memcpy(back.input, reference.data(), length);
      markSecret(back.input, length);
      m.decryptBuffer(decryptContext.data(), back.input, back.output, 8, iv);
      m.decryptBuffer(decryptContext.data(), back.input + 8, back.output + 8,
                      static_cast<uint32_t>(length - 8), nullptr);
      reveal(back.output, length);
      expect(std::memcmp(back.output, publicData.data(), length) == 0,
             "module: decryption gives back the plaintext");
    }
  }
  // A restart through the callback, then one more block each way.
  m.resetWorkContext(encryptContext.data(), IDEA_MODE_FILL_IV, iv, fillSecretIv);
  Buffers block(8, Arrangement::kInPlace);
  std::memcpy(block.input, publicData.data(), 8);
  markSecret(block.input, 8);
  m.encryptBuffer(encryptContext.data(), block.input, block.output, 8);
  m.resetWorkContext(decryptContext.data(), IDEA_MODE_DECRYPT, iv, nullptr);
  m.decryptBuffer(decryptContext.data(), block.input, block.output, 8, nullptr);
  reveal(block.output, 8);
  expect(std::memcmp(block.output, publicData.data(), 8) == 0,
         "module: reset through the callback restarts both streams");

  // The wipe writes constants: memcheck must see all 112 bytes defined, and zero.
  for (std::vector<uint8_t>* context : {&encryptContext, &decryptContext}) {
    m.destroyWorkContext(context->data());
    expect(VALGRIND_CHECK_MEM_IS_DEFINED(context->data(), context->size()) == 0,
           "module: a destroyed context holds nothing derived from the key");
    expect(std::vector<uint8_t>(context->size()) == *context,
           "module: a destroyed context is all zero");
  }
}

// modMul as it must not be written: the jump on a zero operand is what memcheck reports.
__attribute__((noinline)) Word branchingModMul(Word a, Word b) {
  if (a == 0) return static_cast<Word>(1u - b);
  return idea::modMul(a, b);
}

}  // namespace

int main(int argc, char** argv) {
  if (!RUNNING_ON_VALGRIND) {
    std::printf("not running under Valgrind memcheck: nothing is proven\n");
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--canary") == 0) {
    Word a = 0;
    markSecret(&a, sizeof a);
    Word product = branchingModMul(a, 7);
    reveal(&product, sizeof product);
    return product == 65531 ? 0 : 1;
  }
  const wxd::Module loaded =
      loadModuleOrExit(argc, argv, "usage: constant_time_test MODULE | --canary");
  const wxd::DriverApi& module = loaded.api();

  for (const CbcLoop& loop : kCbcLoops) {
    std::printf("%s: %s\n", loop.name,
                runsHere(loop) ? "checked" : "not offered by this processor");
  }
  const std::vector<uint8_t> data = testData();
  checkInverse();
  for (const Key& key : testKeys()) {
    checkCore(key, data);
    checkModule(module, key, data);
  }
  report.note(report.failed() == 0 ? "all results correct" : "results wrong");
  return report.finish() == 0 ? 0 : 1;
}
