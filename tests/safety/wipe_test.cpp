// wipe_test.cpp - key material does not outlive the calls that handle it, in the optimised
// build that ships.
//
// The inversion keeps its 52-word temporary in its own stack frame, where nothing reads it
// again, so an optimiser may drop the stores that clear it. To see what such a call leaves
// behind, the test runs it on a stack that the test owns (a ucontext over a buffer), paints
// that stack with a canary first and scans it afterwards: no two neighbouring subkeys of
// the schedules involved may stand there, in either order of their bytes. The call runs
// exactly as it would on the thread's own stack; only its address differs.
//
//   wipe_test MODULE
#include <ucontext.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cipher.h"
#include "module_exports.h"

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

// Every offset of the stack where two neighbouring words of `schedule` stand next to each
// other, in the machine's byte order or swapped.
std::vector<size_t> findNeighbours(const Schedule& schedule) {
  std::vector<size_t> found;
  for (size_t at = 0; at + 4 <= sizeof ownStack; ++at) {
    for (size_t i = 0; i + 1 < schedule.size(); ++i) {
      Word pair[2] = {schedule[i], schedule[i + 1]};
      Word swapped[2] = {static_cast<Word>(pair[0] >> 8 | pair[0] << 8),
                         static_cast<Word>(pair[1] >> 8 | pair[1] << 8)};
      if (std::memcmp(&ownStack[at], pair, 4) == 0 || std::memcmp(&ownStack[at], swapped, 4) == 0) {
        found.push_back(at);
        break;
      }
    }
  }
  return found;
}

// A key whose schedules each hold 52 different words, none 0, none 1 and none made of
// canary bytes, so that a match is never chance.
constexpr uint8_t kKey[16] = {0x3a, 0x94, 0x0f, 0x61, 0xc2, 0x5e, 0x87, 0x1d,
                              0xb0, 0x4c, 0x79, 0xe3, 0x26, 0xd8, 0x55, 0x9b};

Schedule encryption;
Schedule decryption;
Schedule work;
std::vector<uint8_t> context;
ModuleExports module;

int failures = 0;
void expect(bool condition, const char* what) {
  if (!condition) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

void checkStack(const char* call, size_t used) {
  std::printf("%s: used %zu bytes of stack\n", call, used);
  expect(used > 0 && used < sizeof ownStack, "the call ran on the painted stack");
  for (const Schedule* schedule : {&encryption, &decryption}) {
    const std::vector<size_t> found = findNeighbours(*schedule);
    if (!found.empty()) {
      std::printf(
          "FAILED: %s leaves %s subkeys on the stack: %zu pairs, %zu to %zu bytes"
          " below its top\n",
          call, schedule == &encryption ? "encryption" : "decryption", found.size(),
          kStackBytes - found.back(), kStackBytes - found.front());
      ++failures;
    }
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
