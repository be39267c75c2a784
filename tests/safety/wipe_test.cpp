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
// stack with a canary first and searches what the call used afterwards, twice on other data
// (tests/support/wipe_check.h): no form of any subkey and no block of plaintext may be left.
// Every block count up to kMostBlocks, through the exports and through each CBC loop of
// the core that runs here. The call runs exactly as it would on the thread's own stack;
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
#include "conformance/report.h"
#include "module_loader.h"
#include "support/cbc_loops.h"
#include "support/leftovers.h"
#include "support/load_module.h"
#include "support/wipe_check.h"

namespace {

using idea::Word;
using Schedule = std::array<Word, idea::kScheduleWords>;

using wipe_check::kCanary;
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
  return wipe_check::usedBytes(ownStack, sizeof ownStack);
}

// The key of wipe_check.h, whose subkeys are too distinctive for a match to be chance.
using wipe_check::kKey;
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
const CbcLoop* current;
size_t currentBlocks;
wxd::DriverApi module;
Leftovers leftovers;

uint8_t firstRun[kStackBytes];  // the first run's stack, for the search after the second

wxd::conformance::Report report(stdout);

void expect(bool condition, const std::string& what) {
  report.check(condition, "FAILED: %s", what.c_str());
}

// One call under search: what it is, the work that makes it on data set `dataSet`, and
// whether its result is right.
struct Call {
  const std::string& name;
  void (*work)();
  bool (*right)();
};

wipe_check::Stack runCall(void* user, int set) {
  const Call& call = *static_cast<const Call*>(user);
  dataSet = set;
  const size_t used = runOnPaintedStack(call.work);
  if (call.right != nullptr) expect(call.right(), call.name + ": the result is right");
  return {ownStack + sizeof ownStack - used, used, sizeof ownStack, plain[set].data()};
}

// A finding in words; the first four of each search, which are enough to see where.
void printFinding(void* user, const wipe_check::Finding& f) {
  if ((f.kind != wipe_check::Kind::kPlaintext && f.kind != wipe_check::Kind::kKeyForm) ||
      f.nth >= 4) {
    return;
  }
  const Call& call = *static_cast<const Call*>(user);
  char line[256];
  int n = std::snprintf(line, sizeof line, "%s leaves a %s on the stack, %zu bytes below its top",
                        call.name.c_str(), f.form, f.below);
  if (f.position >= 0 && n >= 0 && static_cast<size_t>(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " (subkey %d)", f.position);
  }
  report.note(line);
}

// Runs `work` twice on the painted stack, on data set 0 and on data set 1, and searches
// what it used each time (tests/support/wipe_check.h); `plaintextBlocks` of the set's
// plaintext were handled by the call. `right` tells after each run whether the call's
// result is right.
void checkCall(const std::string& name, void (*work)(), size_t plaintextBlocks,
               bool (*right)() = nullptr) {
  Call call{name, work, right};
  const wipe_check::Outcome o =
      wipe_check::checkTwoRuns(leftovers, encryption.data(), decryption.data(), plaintextBlocks,
                               runCall, &call, firstRun, sizeof firstRun, printFinding, &call);
  const char* c = name.c_str();
  report.check(o.offThePaintedStack == 0, "FAILED: %s: the call ran on the painted stack", c);
  report.check(o.plaintext == 0, "FAILED: %s: %zu blocks of plaintext left on the stack", c,
               o.plaintext);
  report.check(o.wholeSubkeys == 0, "FAILED: %s: whole subkeys left on the stack", c);
  report.check(o.keyForms == 0, "FAILED: %s: %zu forms of subkeys left on the stack", c,
               o.keyForms);
}

uint8_t* out() {
  return back.data();
}

}  // namespace

int main(int argc, char** argv) {
  const wxd::Module loaded = loadModuleOrExit(argc, argv, "usage: wipe_test MODULE");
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

  // Each CBC loop of the core directly, whichever one the module chose.
  for (const CbcLoop& loop : kCbcLoops) {
    if (!runsHere(loop)) {
      std::printf("%s: not offered by this processor\n", loop.name);
      continue;
    }
    current = &loop;
    for (const size_t blocks : counts) {
      currentBlocks = blocks;
      checkCall(
          std::string(loop.name) + ", " + std::to_string(blocks) + " blocks",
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
    std::printf("%s: %zu block counts searched\n", loop.name, counts.size());
  }

  // Destroying the context clears all of its 112 bytes and nothing after them.
  expect(module.destroyWorkContext(context.data()) == 0, "IDEA_DestroyWorkContext returns 0");
  expect(std::vector<uint8_t>(context.begin(), context.begin() + IDEA_WORK_CONTEXT_SIZE) ==
             std::vector<uint8_t>(IDEA_WORK_CONTEXT_SIZE, 0),
         "a destroyed context is all zero");
  expect(std::vector<uint8_t>(context.begin() + IDEA_WORK_CONTEXT_SIZE, context.end()) ==
             std::vector<uint8_t>(8, 0x5c),
         "the bytes after a destroyed context stay untouched");

  report.note(report.failed() == 0 ? "no key material or plaintext left behind"
                                   : "key material or plaintext left behind");
  return report.finish() == 0 ? 0 : 1;
}
