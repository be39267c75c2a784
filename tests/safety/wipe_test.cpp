// SPDX-License-Identifier: MIT
// wipe_test.cpp - key material and plaintext do not outlive the calls that handle them, in
// the optimised build that ships.
//
// The inversion keeps its 52-word temporary in its own stack frame, the buffer operations
// build tables of widened subkeys there and broadcast subkeys into vectors that may be
// spilled, and the last blocks of a decryption are decrypted in a padded copy; nothing
// reads them again, so an optimiser may drop the stores that clear them, or leave copies in
// spill slots. To see what a call leaves behind, the test runs it on a stack that the test
// owns (a ucontext over a buffer; on Windows a switch of the stack pointer), paints that
// stack with a canary first and searches what the call used afterwards
// (tests/support/leftovers.h): no form of any subkey and no block of plaintext may be left.
// Every block count up to kMostBlocks, through the exports and through each implementation
// of the core that runs here. The call runs exactly as it would on the thread's own stack;
// only its address differs. Destroying a context must leave its 112 bytes zero.
//
//   wipe_test MODULE
#if !defined(_WIN32)
#include <ucontext.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher.h"
#include "module_loader.h"
#include "support/implementations.h"
#include "support/leftovers.h"

namespace {

using idea::Word;
using Schedule = std::array<Word, idea::kScheduleWords>;

constexpr uint8_t kCanary = 0xa5;
constexpr size_t kStackBytes = 256 * 1024;
alignas(64) uint8_t ownStack[kStackBytes];

#if defined(_WIN32)
// Calls `work` with the stack pointer at `top` (16-byte aligned), the 64-bit ABI's 32 bytes
// of shadow space below it; what the Windows calling conventions let a callee change is
// clobbered.
void callOnStack(void (*work)(), uint8_t* top) {
#if defined(__x86_64__)
  __asm__ volatile(
      "mov %%rsp, %%rbx\n\t"
      "mov %1, %%rsp\n\t"
      "sub $32, %%rsp\n\t"
      "call *%0\n\t"
      "mov %%rbx, %%rsp"
      :
      : "r"(work), "r"(top)
      : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "xmm0", "xmm1", "xmm2", "xmm3",
        "xmm4", "xmm5", "memory", "cc");
#else
  __asm__ volatile(
      "mov %%esp, %%ebx\n\t"
      "mov %1, %%esp\n\t"
      "call *%0\n\t"
      "mov %%ebx, %%esp"
      :
      : "r"(work), "r"(top)
      : "eax", "ebx", "ecx", "edx", "memory", "cc");  // built without SSE: no vector in use
#endif
}
#else
ucontext_t callerContext;
ucontext_t calleeContext;
void (*job)();

void runJob() {
  job();
}
#endif

// Runs `work` on the painted stack and returns how many bytes of it the call changed: the
// part that is searched, at the top of ownStack.
size_t runOnPaintedStack(void (*work)()) {
  std::memset(ownStack, kCanary, sizeof ownStack);
#if defined(_WIN32)
  callOnStack(work, ownStack + sizeof ownStack);
#else
  job = work;
  getcontext(&calleeContext);
  calleeContext.uc_stack.ss_sp = ownStack;
  calleeContext.uc_stack.ss_size = sizeof ownStack;
  calleeContext.uc_link = &callerContext;
  makecontext(&calleeContext, runJob, 0);
  swapcontext(&callerContext, &calleeContext);
#endif
  size_t lowest = 0;
  while (lowest < sizeof ownStack && ownStack[lowest] == kCanary) ++lowest;
  return sizeof ownStack - lowest;
}

// A key whose schedules each hold 52 different words, each at least 0x1000 and no byte of
// them 0 or a canary byte, so that a match is hardly ever chance (tests/support/leftovers.h).
constexpr uint8_t kKey[16] = {0xc7, 0xcb, 0xc6, 0xcd, 0x4b, 0x34, 0x93, 0xad,
                              0x95, 0x8e, 0xad, 0x9c, 0x1b, 0x92, 0x79, 0x18};
constexpr uint8_t kIv[8] = {8, 7, 6, 5, 4, 3, 2, 1};

Schedule encryption;
Schedule decryption;
Schedule work;
std::vector<uint8_t> context;
std::vector<uint8_t> encryptContext;
// Every count up to a few hundred: each batch width, each way of splitting a count among
// the widths and the padded last blocks; then long calls.
constexpr size_t kMostBlocks = 300;
constexpr size_t kLongCounts[] = {523, 1000, 4099};
constexpr size_t kDataBlocks = 4099;
// Two sets of data: a lone subkey that a call leaves counts where it stands after both.
std::vector<uint8_t> plain[2], cipher[2], back;
int dataSet;
const CbcImplementation* current;
size_t currentBlocks;
wxd::DriverApi module;
Leftovers leftovers;

int failures = 0;
void expect(bool condition, const std::string& what) {
  if (!condition) {
    std::printf("FAILED: %s\n", what.c_str());
    ++failures;
  }
}

struct Finding {
  const std::string* call;
  size_t used;
  int reported;
};

void report(void* user, const char* form, size_t at, int position) {
  Finding& f = *static_cast<Finding*>(user);
  if (++f.reported > 4) return;
  std::printf("FAILED: %s leaves a %s on the stack, %zu bytes below its top", f.call->c_str(), form,
              f.used - at);
  if (position >= 0) std::printf(" (subkey %d)", position);
  std::printf("\n");
}

// Runs `work` twice on the painted stack, on data set 0 and on data set 1, and searches
// what it used each time; `plaintextBlocks` of the set's plaintext were handled by the call.
// `right` tells after each run whether the call's result is right.
void checkCall(const std::string& call, void (*work)(), size_t plaintextBlocks,
               bool (*right)() = nullptr) {
  std::vector<uint8_t> firstRun;
  for (dataSet = 0; dataSet < 2; ++dataSet) {
    const size_t used = runOnPaintedStack(work);
    expect(used > 0 && used < sizeof ownStack, call + ": the call ran on the painted stack");
    const uint8_t* region = ownStack + sizeof ownStack - used;
    leftovers.setPlaintext(plain[dataSet].data(), plaintextBlocks);
    Finding finding{&call, used, 0};
    if (leftovers.searchPlaintext(region, used, report, &finding) != 0) ++failures;
    expect(Leftovers::countWholeSubkeys(encryption.data(), region, used) <=
                   Leftovers::kMostWholeSubkeys &&
               Leftovers::countWholeSubkeys(decryption.data(), region, used) <=
                   Leftovers::kMostWholeSubkeys,
           call + ": whole subkeys left on the stack");
    if (right != nullptr) expect(right(), call + ": the result is right");
    if (dataSet == 0) {
      firstRun.assign(region, region + used);
    } else {
      // Both runs end at the top of the stack: the same offsets from there on.
      const size_t both = std::min(used, firstRun.size());
      Finding repeated{&call, both, 0};
      if (leftovers.searchKeys(firstRun.data() + firstRun.size() - both, region + used - both, both,
                               static_cast<uint32_t>(8 * plaintextBlocks + 64), report,
                               &repeated) != 0) {
        ++failures;
      }
    }
  }
}

uint8_t* out() {
  return back.data();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: wipe_test MODULE\n");
    return 2;
  }
  wxd::Module loaded;
  std::string error;
  if (!loaded.load(argv[1], error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  module = loaded.api();

  idea::expandKeySchedule(kKey, encryption.data());
  idea::invertKeySchedule(encryption.data(), decryption.data());
  for (const Schedule* schedule : {&encryption, &decryption}) {
    for (size_t i = 0; i < schedule->size(); ++i) {
      const Word w = (*schedule)[i];
      expect(w > 1 && w != 0xa5a5, "schedule words are distinctive");
      expect(w >= 0x1000 && (w & 0xff) != 0 && (w & 0xff) != kCanary && (w >> 8) != kCanary,
             "schedule words stand above counts and hold no zero or canary byte");
      for (size_t j = i + 1; j < schedule->size(); ++j) {
        expect(w != (*schedule)[j], "schedule words differ");
      }
    }
  }
  leftovers.addSchedule(encryption.data());
  leftovers.addSchedule(decryption.data());

  // Plaintext of random bytes: a block of it on the stack is no chance either.
  std::mt19937 rng(26);
  for (std::vector<uint8_t>& p : plain) {
    p.resize(8 * kDataBlocks);
    for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
  }
  back.resize(8 * kDataBlocks);

  // The inversion in place, as the driver runs it, and into another schedule.
  checkCall(
      "invertKeySchedule in place",
      [] {
        work = encryption;
        idea::invertKeySchedule(work.data(), work.data());
      },
      0, [] { return work == decryption; });
  checkCall(
      "invertKeySchedule into another schedule",
      [] {
        work.fill(0);
        idea::invertKeySchedule(encryption.data(), work.data());
      },
      0, [] { return work == decryption; });

  // The module sets up a decrypting context: expansion into the context, inversion in place.
  context.assign(IDEA_WORK_CONTEXT_SIZE + 8, 0x5c);
  checkCall(
      "IDEA_CreateWorkContext for decryption",
      [] {
        uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        module.createWorkContext(context.data(), kKey, 0, IDEA_MODE_DECRYPT, iv, nullptr);
      },
      0, [] { return std::memcmp(context.data(), decryption.data(), sizeof decryption) == 0; });

  std::vector<size_t> counts;
  for (size_t n = 1; n <= kMostBlocks; ++n) counts.push_back(n);
  counts.insert(counts.end(), std::begin(kLongCounts), std::end(kLongCounts));

  // The buffer operations at every count: the decryption widens the subkeys into tables on
  // the stack and decrypts its last blocks in a copy, the encryption prepares a table of
  // its own; all must be gone after the call.
  encryptContext.assign(IDEA_WORK_CONTEXT_SIZE, 0);
  uint8_t iv[8];
  for (int set = 0; set < 2; ++set) {
    std::memcpy(iv, kIv, 8);
    module.createWorkContext(encryptContext.data(), kKey, 0, IDEA_MODE_GIVEN_IV, iv, nullptr);
    cipher[set].resize(plain[set].size());
    module.encryptBuffer(encryptContext.data(), plain[set].data(), cipher[set].data(),
                         static_cast<uint32_t>(plain[set].size()));
  }
  for (const size_t blocks : counts) {
    currentBlocks = blocks;
    const std::string n = ", " + std::to_string(blocks) + " blocks";
    checkCall(
        "IDEA_EncryptBuffer" + n,
        [] {
          uint8_t restart[8];
          std::memcpy(restart, kIv, 8);
          module.resetWorkContext(encryptContext.data(), IDEA_MODE_GIVEN_IV, restart, nullptr);
          module.encryptBuffer(encryptContext.data(), plain[dataSet].data(), out(),
                               static_cast<uint32_t>(8 * currentBlocks));
        },
        blocks,
        [] {
          return std::equal(back.begin(), back.begin() + 8 * currentBlocks,
                            cipher[dataSet].begin());
        });
    checkCall(
        "IDEA_DecryptBuffer" + n,
        [] {
          module.decryptBuffer(context.data(), cipher[dataSet].data(), out(),
                               static_cast<uint32_t>(8 * currentBlocks), kIv);
        },
        blocks,
        [] {
          return std::equal(back.begin(), back.begin() + 8 * currentBlocks, plain[dataSet].begin());
        });
  }

  // Each implementation of the core directly, whichever one the module chose.
  for (const CbcImplementation& implementation : kCbcImplementations) {
    if (!runsHere(implementation)) {
      std::printf("%s: not offered by this processor\n", implementation.name);
      continue;
    }
    current = &implementation;
    for (const size_t blocks : counts) {
      currentBlocks = blocks;
      checkCall(
          std::string(implementation.name) + ", " + std::to_string(blocks) + " blocks",
          [] {
            uint32_t chain[2];  // the IV's bytes as they stand, on any machine
            std::memcpy(chain, kIv, sizeof chain);
            current->run(current->decrypts ? cipher[dataSet].data() : plain[dataSet].data(), out(),
                         currentBlocks, current->decrypts ? decryption.data() : encryption.data(),
                         chain);
          },
          blocks,
          [] {
            const std::vector<uint8_t>& want = current->decrypts ? plain[dataSet] : cipher[dataSet];
            return std::equal(want.begin(), want.begin() + 8 * currentBlocks, back.begin());
          });
    }
    std::printf("%s: %zu block counts searched\n", implementation.name, counts.size());
  }

  // Destroying the context clears all of its 112 bytes and nothing after them.
  expect(module.destroyWorkContext(context.data()) == 0, "IDEA_DestroyWorkContext returns 0");
  expect(std::vector<uint8_t>(context.begin(), context.begin() + IDEA_WORK_CONTEXT_SIZE) ==
             std::vector<uint8_t>(IDEA_WORK_CONTEXT_SIZE, 0),
         "a destroyed context is all zero");
  expect(std::vector<uint8_t>(context.begin() + IDEA_WORK_CONTEXT_SIZE, context.end()) ==
             std::vector<uint8_t>(8, 0x5c),
         "the bytes after a destroyed context stay untouched");

  std::printf("%s\n", failures == 0 ? "no key material or plaintext left behind"
                                    : "key material or plaintext left behind");
  return failures == 0 ? 0 : 1;
}
