// SPDX-License-Identifier: MIT
// cbc_fuzzer.cpp - every CBC loop and every arrangement of the buffers gives the
// same bytes and the same chaining value, however the data is cut into calls.
//
// The input supplies the key, the IV, how the data is cut into calls, how many bytes past
// the last whole block each call is given, and the data. Each input runs through the
// module's exports and through every CBC loop of the cipher core that the processor
// offers, with separate buffers, in place, and with the output 4 and 8 bytes below the
// input. All must agree with CBC over the single-block transform, decryption must give back
// the plaintext, and bytes past the whole blocks must stay as they were. Any difference
// aborts, and libFuzzer keeps the input.
//
// Input: key[16] iv[8] flags[1] cutCount[1] cuts[cutCount] data[...]
//   flags bits 0-1: bytes past the whole blocks in every call (0 to 3)
//   flags bit 2:    the module takes the IV from its callback (mode 0) instead of the buffer
//   flags bit 3:    decryption restarts the chain through the iv argument of its first call
//   flags bit 4:    the mode arguments carry bits above their low 16, which do not count
//   cuts:           blocks per call, each below 64; the rest of the data goes in one call
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module_loader.h"
#include "support/cbc_loops.h"

namespace {

using idea::Word;

struct Case {
  uint8_t key[16];
  uint8_t iv[8];
  unsigned trailing;
  bool ivFromCallback;
  bool ivWithFirstDecryption;
  uint32_t modeHighBits;
  std::vector<size_t> cuts;  // blocks per call, covering the data exactly
  std::vector<uint8_t> plain;
};

constexpr size_t kHeader = 26;
constexpr size_t kMaxBlocks = 1024;

bool parse(const uint8_t* data, size_t size, Case& c) {
  if (size < kHeader) return false;
  std::memcpy(c.key, data, 16);
  std::memcpy(c.iv, data + 16, 8);
  const uint8_t flags = data[24];
  c.trailing = flags & 3u;
  c.ivFromCallback = (flags & 4u) != 0;
  c.ivWithFirstDecryption = (flags & 8u) != 0;
  c.modeHighBits = (flags & 16u) != 0 ? 0xa5a50000u : 0;
  const size_t cutCount = data[25] % 16u;
  if (size < kHeader + cutCount) return false;
  const uint8_t* body = data + kHeader + cutCount;
  size_t blocks = (size - kHeader - cutCount) / 8;
  if (blocks > kMaxBlocks) blocks = kMaxBlocks;
  c.plain.assign(body, body + blocks * 8);
  size_t left = blocks;
  for (size_t i = 0; i < cutCount; ++i) {
    size_t cut = data[kHeader + i] % 64u;
    if (cut > left) cut = left;
    c.cuts.push_back(cut);  // a cut of 0 blocks is a call that must do nothing
    left -= cut;
  }
  c.cuts.push_back(left);
  return true;
}

[[noreturn]] void fail(const char* where, const char* what) {
  std::fprintf(stderr, "%s: %s\n", where, what);
  std::abort();
}

// CBC over the single-block transform: what every loop must produce.
std::vector<uint8_t> referenceEncrypt(const Case& c, const Word* schedule) {
  std::vector<uint8_t> cipher(c.plain.size());
  uint8_t chain[8];
  std::memcpy(chain, c.iv, 8);
  for (size_t i = 0; i < c.plain.size(); i += 8) {
    uint8_t block[8];
    for (int k = 0; k < 8; ++k) block[k] = static_cast<uint8_t>(c.plain[i + k] ^ chain[k]);
    idea::transformBlock(block, &cipher[i], schedule);
    std::memcpy(chain, &cipher[i], 8);
  }
  return cipher;
}

enum Arrangement { kSeparate, kInPlace, kFourBelow, kEightBelow };
constexpr const char* kArrangementNames[] = {"separate buffers", "in place", "output 4 below",
                                             "output 8 below"};

// The input at arena + 8 with room for the trailing bytes after it, and the output where
// the arrangement puts it. Slack bytes hold a pattern that must survive every call.
struct Buffers {
  std::vector<uint8_t> arena, separate;
  uint8_t* input;
  uint8_t* output;
  Buffers(const std::vector<uint8_t>& content, int arrangement)
      : arena(content.size() + 16, 0xc3), separate(content.size() + 16, 0x3c), input(&arena[8]) {
    if (!content.empty()) std::memcpy(input, content.data(), content.size());
    switch (arrangement) {
      case kSeparate:
        output = &separate[8];
        break;
      case kInPlace:
        output = input;
        break;
      case kFourBelow:
        output = input - 4;
        break;
      default:
        output = input - 8;
        break;
    }
  }
};

// Runs `call(in, out, bytes)` over the data as the case cuts it, each call given the
// case's trailing bytes too, and checks that no call writes those trailing bytes.
template <typename Call>
void runCut(const Case& c, Buffers& b, const char* where, Call call) {
  size_t at = 0;
  for (size_t blocks : c.cuts) {
    const size_t bytes = blocks * 8;
    uint8_t before[3];
    std::memcpy(before, b.output + at + bytes, c.trailing);
    call(b.input + at, b.output + at, bytes, c.trailing);
    if (std::memcmp(before, b.output + at + bytes, c.trailing) != 0) {
      fail(where, "wrote bytes past the whole blocks");
    }
    at += bytes;
  }
}

wxd::Module loaded;
wxd::DriverApi module;
const uint8_t* callbackIv;
int32_t IDEA_CALL fillIv(uint8_t* iv, uint32_t count) {
  std::memcpy(iv, callbackIv, count);
  return 0;
}

void checkChain(const char* where, const uint32_t* chain, const std::vector<uint8_t>& cipher,
                const uint8_t* iv) {
  const uint8_t* last = cipher.empty() ? iv : &cipher[cipher.size() - 8];
  if (std::memcmp(chain, last, 8) != 0) fail(where, "wrong chaining value");
}

void checkModule(const Case& c, const std::vector<uint8_t>& cipher, int arrangement) {
  const char* where = kArrangementNames[arrangement];
  // The context's last 8 bytes are the chain's bytes 4-7 and then 0-3.
  auto chainOf = [](const uint8_t* context, uint32_t* chain) {
    std::memcpy(chain, context + IDEA_CONTEXT_OFFSET_CHAIN_BYTES_0_3, 4);
    std::memcpy(chain + 1, context + IDEA_CONTEXT_OFFSET_CHAIN_BYTES_4_7, 4);
  };
  uint8_t context[IDEA_WORK_CONTEXT_SIZE];
  uint32_t chain[2];

  Buffers forward(c.plain, arrangement);
  uint8_t iv[8];
  std::memcpy(iv, c.iv, 8);
  if (c.ivFromCallback) {
    std::memset(iv, 0, 8);
    callbackIv = c.iv;
    module.createWorkContext(context, c.key, 0, c.modeHighBits | IDEA_MODE_FILL_IV, iv, fillIv);
  } else {
    module.createWorkContext(context, c.key, 0, c.modeHighBits | 2, iv, nullptr);
  }
  runCut(c, forward, where, [&](const uint8_t* in, uint8_t* out, size_t bytes, unsigned extra) {
    // A call below one block touches nothing, so it may pass no buffers at all.
    if (bytes == 0) in = out = nullptr;
    module.encryptBuffer(context, in, out, static_cast<uint32_t>(bytes + extra));
  });
  if (!cipher.empty() && std::memcmp(forward.output, cipher.data(), cipher.size()) != 0) {
    fail(where, "module encryption differs from the single-block transform");
  }
  chainOf(context, chain);
  checkChain(where, chain, cipher, c.iv);

  Buffers back(cipher, arrangement);
  const uint8_t wrongIv[8] = {0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa, 0xf9, 0xf8};
  std::memcpy(iv, c.ivWithFirstDecryption ? wrongIv : c.iv, 8);
  module.createWorkContext(context, c.key, 0, c.modeHighBits | IDEA_MODE_DECRYPT, iv, nullptr);
  bool first = true;
  runCut(c, back, where, [&](const uint8_t* in, uint8_t* out, size_t bytes, unsigned extra) {
    const void* restart = nullptr;
    // The IV counts only with a call of at least one block; before that it is ignored.
    if (c.ivWithFirstDecryption && first) restart = bytes == 0 ? wrongIv : c.iv;
    if (bytes == 0) in = out = nullptr;
    if (bytes != 0) first = false;
    module.decryptBuffer(context, in, out, static_cast<uint32_t>(bytes + extra), restart);
  });
  if (!cipher.empty() && std::memcmp(back.output, c.plain.data(), c.plain.size()) != 0) {
    fail(where, "module decryption does not give back the plaintext");
  }
  chainOf(context, chain);
  // With no block at all the restarting IV was never taken: the chain is the wrong one.
  checkChain(where, chain, cipher, c.ivWithFirstDecryption ? wrongIv : c.iv);
  if (module.destroyWorkContext(context) != 0) fail(where, "destroy does not return 0");
  for (uint8_t byte : context) {
    if (byte != 0) fail(where, "a destroyed context is not all zero");
  }
}

void checkCore(const Case& c, const std::vector<uint8_t>& cipher, const Word* encryption,
               const Word* decryption, int arrangement) {
  for (const CbcLoop& loop : kCbcLoops) {
    if (!runsHere(loop)) continue;
    const std::vector<uint8_t>& from = loop.decrypts ? cipher : c.plain;
    const std::vector<uint8_t>& to = loop.decrypts ? c.plain : cipher;
    Buffers b(from, arrangement);
    uint32_t chain[2];
    std::memcpy(chain, c.iv, 8);
    runCut(c, b, loop.name, [&](const uint8_t* in, uint8_t* out, size_t bytes, unsigned) {
      loop.run(in, out, bytes / 8, loop.decrypts ? decryption : encryption, chain);
    });
    if (!to.empty() && std::memcmp(b.output, to.data(), to.size()) != 0) {
      std::fprintf(stderr, "%s, %s: ", loop.name, kArrangementNames[arrangement]);
      fail("core", "wrong result");
    }
    checkChain(loop.name, chain, cipher, c.iv);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string error;
  if (!loaded.load(IDEA_MODULE_PATH, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::abort();
  }
  module = loaded.api();
  if (module.selfTest() != 0) fail("module", "self-test fails");
  for (const CbcLoop& loop : kCbcLoops) {
    std::fprintf(stderr, "%s: %s\n", loop.name,
                 runsHere(loop) ? "compared" : "not offered by this processor");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Case c;
  if (!parse(data, size, c)) return -1;  // not kept in the corpus
  Word encryption[idea::kScheduleWords];
  Word decryption[idea::kScheduleWords];
  idea::expandKeySchedule(c.key, encryption);
  idea::invertKeySchedule(encryption, decryption);
  const std::vector<uint8_t> cipher = referenceEncrypt(c, encryption);
  for (int arrangement = kSeparate; arrangement <= kEightBelow; ++arrangement) {
    checkModule(c, cipher, arrangement);
    checkCore(c, cipher, encryption, decryption, arrangement);
  }
  return 0;
}
