// SPDX-License-Identifier: MIT
// wipe_test.cpp - key material does not outlive the calls that handle it, in the optimised
// build that ships.
//
// The inversion keeps its 52-word temporary in its own stack frame, and the buffer
// operations build tables of widened subkeys there; nothing reads them again, so an
// optimiser may drop the stores that clear them, or leave copies in spill slots. To see
// what a call leaves behind, the test runs it on a stack that the test owns (a ucontext
// over a buffer), paints that stack with a canary first and scans it afterwards for the
// words of the schedules involved, in whatever layout they were kept. The call runs
// exactly as it would on the thread's own stack; only its address differs. Destroying a
// context must leave its 112 bytes zero.
//
//   wipe_test MODULE
#include <ucontext.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cipher.h"
#include "implementations.h"
#include "module_exports.h"
#include "widened_subkeys.h"

namespace {

using idea::Word;
using Schedule = std::array<Word, idea::kScheduleWords>;

constexpr uint8_t kCanary = 0xa5;
constexpr size_t kStackBytes = 256 * 1024;
alignas(64) uint8_t ownStack[kStackBytes];

ucontext_t callerContext;
ucontext_t calleeContext;
void (*job)();

void runJob() {
  job();
}

// Runs `work` on the painted stack and returns how many bytes of it the call changed.
size_t runOnPaintedStack(void (*work)()) {
  std::memset(ownStack, kCanary, sizeof ownStack);
  job = work;
  getcontext(&calleeContext);
  calleeContext.uc_stack.ss_sp = ownStack;
  calleeContext.uc_stack.ss_size = sizeof ownStack;
  calleeContext.uc_link = &callerContext;
  makecontext(&calleeContext, runJob, 0);
  swapcontext(&callerContext, &calleeContext);
  size_t lowest = 0;
  while (lowest < sizeof ownStack && ownStack[lowest] == kCanary) ++lowest;
  return sizeof ownStack - lowest;
}

// Whether a word of `Int` at an even offset of the stack satisfies `match`.
template <class Int, class Match>
bool standsOnStack(Match match) {
  for (size_t at = 0; at + sizeof(Int) <= sizeof ownStack; at += 2) {
    Int onStack;
    std::memcpy(&onStack, &ownStack[at], sizeof onStack);
    if (match(onStack)) return true;
  }
  return false;
}

// How many different words of `schedule` stand anywhere on the stack, at even offsets.
size_t countSubkeysOnStack(const Schedule& schedule) {
  size_t count = 0;
  for (Word w : schedule) count += standsOnStack<Word>([w](Word onStack) { return onStack == w; });
  return count;
}

// How many of the 34 product subkeys of `schedule` stand on the stack in a widened form
// that tables derive from them, 32 bits at even offsets.
size_t countWidenedSubkeysOnStack(const Schedule& schedule) {
  size_t count = 0;
  for (int i = 0; i < idea::kProducts; ++i) {
    const WidenedSubkey forms(schedule[idea::productPosition(i)]);
    count += standsOnStack<uint32_t>([&](uint32_t onStack) { return forms.matches(onStack); });
  }
  return count;
}

// A key whose schedules each hold 52 different words, none 0, none 1 and none made of
// canary bytes, so that a match is hardly ever chance.
constexpr uint8_t kKey[16] = {0x3a, 0x94, 0x0f, 0x61, 0xc2, 0x5e, 0x87, 0x1d,
                              0xb0, 0x4c, 0x79, 0xe3, 0x26, 0xd8, 0x55, 0x9b};

Schedule encryption;
Schedule decryption;
Schedule work;
std::vector<uint8_t> context;
uint8_t* encryptContextAddress;
// 523 blocks: batches of every width and a few single blocks.
constexpr uint32_t kDataBytes = 4184;
std::vector<uint8_t> plain, cipher, back;
const CbcImplementation* current;
size_t currentBlocks;
ModuleExports module;

int failures = 0;
void expect(bool condition, const char* what) {
  if (!condition) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

// A few words pass through spilled registers (up to 3 of the 52 after the i386 vector
// code); a table, a temporary or a copy of the schedule shows nearly all of them.
constexpr size_t kMostSubkeysLeft = 12;

void checkStack(const char* call, size_t used) {
  const size_t encryptionLeft = countSubkeysOnStack(encryption);
  const size_t decryptionLeft = countSubkeysOnStack(decryption);
  const size_t widenedLeft =
      countWidenedSubkeysOnStack(encryption) + countWidenedSubkeysOnStack(decryption);
  std::printf(
      "%s: %zu bytes of stack used, %zu encryption and %zu decryption subkeys left, %zu "
      "widened\n",
      call, used, encryptionLeft, decryptionLeft, widenedLeft);
  expect(used > 0 && used < sizeof ownStack, "the call ran on the painted stack");
  if (encryptionLeft > kMostSubkeysLeft || decryptionLeft > kMostSubkeysLeft ||
      widenedLeft > kMostSubkeysLeft) {
    std::printf("FAILED: %s leaves key material on the stack\n", call);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: wipe_test MODULE\n");
    return 2;
  }
  if (!loadModuleExports(argv[1], module)) return 1;

  idea::expandKeySchedule(kKey, encryption.data());
  idea::invertKeySchedule(encryption.data(), decryption.data());
  for (const Schedule* schedule : {&encryption, &decryption}) {
    for (size_t i = 0; i < schedule->size(); ++i) {
      const Word w = (*schedule)[i];
      expect(w > 1 && w != 0xa5a5, "schedule words are distinctive");
      for (size_t j = i + 1; j < schedule->size(); ++j) {
        expect(w != (*schedule)[j], "schedule words differ");
      }
    }
  }

  // The inversion in place, as the driver runs it, and into another schedule.
  work = encryption;
  checkStack("invertKeySchedule in place",
             runOnPaintedStack([] { idea::invertKeySchedule(work.data(), work.data()); }));
  expect(work == decryption, "the inversion in place gives the decryption schedule");
  work.fill(0);
  checkStack("invertKeySchedule into another schedule",
             runOnPaintedStack([] { idea::invertKeySchedule(encryption.data(), work.data()); }));
  expect(work == decryption, "the inversion gives the decryption schedule");

  // The module sets up a decrypting context: expansion into the context, inversion in place.
  context.assign(IDEA_WORK_CONTEXT_SIZE + 8, 0x5c);
  checkStack("IDEA_CreateWorkContext for decryption", runOnPaintedStack([] {
               uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
               module.createWorkContext(context.data(), kKey, 0, IDEA_MODE_DECRYPT, iv, nullptr);
             }));
  expect(std::memcmp(context.data(), decryption.data(), sizeof decryption) == 0,
         "the context holds the decryption schedule");

  // The buffer operations: the multi-block decryption widens the subkeys into a table on
  // the stack, and the encryption prepares its own; both must be gone after the call.
  std::vector<uint8_t> encryptContext(IDEA_WORK_CONTEXT_SIZE);
  uint8_t iv[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  module.createWorkContext(encryptContext.data(), kKey, 0, 2, iv, nullptr);
  encryptContextAddress = encryptContext.data();
  plain.resize(kDataBytes);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 37 + 11);
  cipher.resize(kDataBytes);
  back.resize(kDataBytes);
  checkStack("IDEA_EncryptBuffer", runOnPaintedStack([] {
               module.encryptBuffer(encryptContextAddress, plain.data(), cipher.data(), kDataBytes);
             }));
  checkStack("IDEA_DecryptBuffer", runOnPaintedStack([] {
               uint8_t restart[8] = {8, 7, 6, 5, 4, 3, 2, 1};
               module.decryptBuffer(context.data(), cipher.data(), back.data(), kDataBytes,
                                    restart);
             }));
  expect(back == plain, "the module decrypts what it encrypted");

  // Each implementation of the core directly, whichever one the module chose, over the
  // long buffer and over a short one (27 blocks: lone batches, which some variants run
  // without a table, and single blocks).
  for (const CbcImplementation& implementation : kCbcImplementations) {
    if (!runsHere(implementation)) {
      std::printf("%s: not offered by this processor\n", implementation.name);
      continue;
    }
    current = &implementation;
    for (const size_t blocks : {size_t{kDataBytes / 8}, size_t{27}}) {
      currentBlocks = blocks;
      std::fill(back.begin(), back.end(), 0);
      checkStack(implementation.name, runOnPaintedStack([] {
                   const uint8_t iv[8] = {8, 7, 6, 5, 4, 3, 2, 1};
                   uint32_t chain[2];  // the IV's bytes as they stand, on any machine
                   std::memcpy(chain, iv, sizeof chain);
                   current->run(current->decrypts ? cipher.data() : plain.data(), back.data(),
                                currentBlocks,
                                current->decrypts ? decryption.data() : encryption.data(), chain);
                 }));
      const std::vector<uint8_t>& want = implementation.decrypts ? plain : cipher;
      expect(std::equal(want.begin(), want.begin() + 8 * blocks, back.begin()),
             "the implementation is right");
    }
  }

  // Destroying the context clears all of its 112 bytes and nothing after them.
  expect(module.destroyWorkContext(context.data()) == 0, "IDEA_DestroyWorkContext returns 0");
  expect(std::vector<uint8_t>(context.begin(), context.begin() + IDEA_WORK_CONTEXT_SIZE) ==
             std::vector<uint8_t>(IDEA_WORK_CONTEXT_SIZE, 0),
         "a destroyed context is all zero");
  expect(std::vector<uint8_t>(context.begin() + IDEA_WORK_CONTEXT_SIZE, context.end()) ==
             std::vector<uint8_t>(8, 0x5c),
         "the bytes after a destroyed context stay untouched");

  std::printf("%s\n", failures == 0 ? "no key material left behind" : "key material left behind");
  return failures == 0 ? 0 : 1;
}
