// SPDX-License-Identifier: MIT
// context.cpp - the conformance checks of the work contexts: creation for every kind of
// mode, restart, wiping.
#include "conformance/harness.h"

namespace wxd::conformance {

// ---------------------------------------------------------------------------------------
// Work contexts: creation for every kind of mode, restart, wiping.

struct ModeCase {
  // Handed to create whole, while the expectations are worked out from its low 16 bits only.
  uint32_t mode;
  // When false, create gets a null callback. The table does this only with modes whose low half is
  // 1, where no callback is expected.
  bool withCallback;
};

// Compares the raw context bytes with schedules computed by the reference code, then with contexts
// made in other ways. Each block builds its own guarded context and IV buffer, and the callback
// log is armed before each call whose callbacks are counted.
void checkWorkContexts(Report& report, GuardedExports& exports, std::mt19937& rng) {
  exports.group = "work context";
  const Bytes key = randomBytes(rng, 16);
  const Bytes hostIv = randomBytes(rng, 8);
  const Bytes fresh = randomBytes(rng, 8);  // what the callback writes
  const Schedule encryption = referenceExpand(key.data());
  const Bytes encryptionBytes = scheduleBytes(encryption);
  const Bytes decryptionBytes = scheduleBytes(referenceInvert(encryption));

  // 0x0100 and 0x8000 are zero in their low byte: the whole low half counts.
  static constexpr ModeCase kModes[] = {
      {0, true},     {1, true},     {1, false},    {2, true},      {0x0100, true}, {0x8000, true},
      {65535, true}, {65536, true}, {65537, true}, {65537, false}, {0x10101, true}};
  for (const ModeCase& c : kModes) {
    // The cast drops the upper half: 65536 becomes 0, 65537 becomes 1, and 0x10101 becomes 0x0101,
    // which is neither 0 nor 1 and so expects an encryption schedule with the host's IV.
    const uint16_t low = static_cast<uint16_t>(c.mode);
    Guarded context(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    iv.fill(hostIv);
    // Taken before create, while these 8 bytes still hold the region's fill pattern, so that the
    // check on the callback can tell whether the chain was written too early.
    const Bytes chainBefore = chainIn(context.data());
    gLog.arm(context.data(), fresh);
    const int32_t result = exports.create(context.data(), key.data(), 0x5a5a5a5a, c.mode, iv.data(),
                                          c.withCallback ? recordingFill : nullptr);

    const Bytes& ivUsed = low == 0 ? fresh : hostIv;
    // Only a low half of exactly 1 expects the inverted schedule. The chaining value is then
    // appended to the schedule, which gives the full context image in one comparison.
    Bytes want = low == 1 ? decryptionBytes : encryptionBytes;
    const Bytes chain = chainBytesOf(ivUsed, 0);
    want.insert(want.end(), chain.begin(), chain.end());
    report.check(result == 0 && context.contents() == want && context.guardsIntact(),
                 "create, mode %u: the 112 context bytes (or result %d) are wrong", c.mode,
                 static_cast<int>(result));
    // For a low half of 0 the callback writes into the host's own buffer, so the fresh IV must be
    // found there afterwards; for other modes the buffer must come back unchanged.
    report.check(iv.contents() == ivUsed && iv.guardsIntact(),
                 "create, mode %u: the IV buffer does not hold the %s IV", c.mode,
                 low == 0 ? "callback's" : "host's");
    if (low == 0) {
      report.check(gLog.calls == 1 && gLog.ivArgument == iv.data() && gLog.count == 8,
                   "create, mode %u: callback called %d times, last with (%p, %u), want once "
                   "with (%p, 8)",
                   c.mode, gLog.calls, static_cast<const void*>(gLog.ivArgument), gLog.count,
                   static_cast<const void*>(iv.data()));
      // Fixes the order inside create: schedule first, then the callback, then the chain. The
      // encryption schedule is the right one here because a low half of 0 does not ask for
      // decryption.
      report.check(slice(gLog.contextDuringCall, 0, kScheduleBytes) == encryptionBytes &&
                       slice(gLog.contextDuringCall, kScheduleBytes, 8) == chainBefore,
                   "create, mode %u: during the callback the context does not hold the new "
                   "schedule and the old chain bytes",
                   c.mode);
    } else {
      report.check(gLog.calls == 0, "create, mode %u: callback called %d times, want none", c.mode,
                   gLog.calls);
    }
  }

  // Neither `ignored` nor the callback's result changes anything.
  Bytes reference;
  static constexpr struct {
    uint32_t ignored;
    int32_t callbackResult;
  } kIgnored[] = {{0, 0}, {0xffffffffu, -1}, {1, 1}, {0x80000000u, 0x12345678}};
  for (const auto& c : kIgnored) {
    Guarded context(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    gLog.arm(nullptr, fresh, c.callbackResult);
    // The IV buffer is not filled: it holds a pattern that depends on its position, so the
    // contexts can agree only if the chain comes from what the callback wrote.
    exports.create(context.data(), key.data(), c.ignored, 0, iv.data(), recordingFill);
    // The first case, with 0 and 0, becomes the reference and matches itself; the other three are
    // measured against it.
    if (reference.empty()) reference = context.contents();
    report.check(context.contents() == reference,
                 "create with ignored %#x and callback result %d differs from ignored 0, "
                 "result 0",
                 c.ignored, static_cast<int>(c.callbackResult));
  }

  // Creation over a used or a wiped context gives what creation over fresh memory gives.
  {
    Guarded freshContext(kContextSize, "context"), used(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    iv.fill(hostIv);
    exports.create(freshContext.data(), key.data(), 0, 2, iv.data(), nullptr);
    const Bytes otherKey = randomBytes(rng, 16);
    exports.create(used.data(), otherKey.data(), 0, 1, iv.data(), nullptr);
    Bytes data = randomBytes(rng, 32);
    // Decrypting in place with a null IV moves the chain on, so the used context differs from the
    // fresh one in both key schedule and chain before it is created again.
    exports.decrypt(used.data(), data.data(), data.data(), 32, nullptr);
    exports.create(used.data(), key.data(), 0, 2, iv.data(), nullptr);
    report.check(used.contents() == freshContext.contents() && used.guardsIntact(),
                 "create over a used context differs from create over fresh memory");
    exports.destroy(used.data());
    exports.create(used.data(), key.data(), 0, 2, iv.data(), nullptr);
    report.check(used.contents() == freshContext.contents(),
                 "create over a wiped context differs from create over fresh memory");
  }

  // Reset reloads the chain and leaves the schedule alone; only a low half of 0 calls back.
  static constexpr struct {
    // In {1, 0x8000} the context decrypts, though create would take the reset mode as encrypting;
    // the schedule must stay the decrypting one.
    uint32_t createMode, resetMode;
  } kResets[] = {{2, 0}, {0, 65536}, {1, 1}, {1, 0}, {2, 2}, {1, 65537}, {0, 0x0100}, {1, 0x8000}};
  for (const auto& c : kResets) {
    Guarded context(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    iv.fill(hostIv);
    gLog.arm(nullptr, hostIv);
    exports.create(context.data(), key.data(), 0, c.createMode, iv.data(), recordingFill);
    // The module's own schedule serves as the expected value, since the question here is only
    // whether reset changes it.
    const Bytes schedule = slice(context.contents(), 0, kScheduleBytes);
    const Bytes newIv = randomBytes(rng, 8);
    const bool callsBack = static_cast<uint16_t>(c.resetMode) == 0;
    // When reset should call back, the buffer keeps the host's IV, so the new chain can come only
    // from the callback. Otherwise the new IV must be read from the buffer.
    if (!callsBack) iv.fill(newIv);
    // Armed again after create because the count below is for reset alone: with {0, 65536} both
    // calls invoke the callback, yet the check wants 1.
    gLog.arm(context.data(), newIv);
    exports.reset(context.data(), c.resetMode, iv.data(), recordingFill);
    Bytes want = schedule;
    const Bytes chain = chainBytesOf(newIv, 0);
    want.insert(want.end(), chain.begin(), chain.end());
    report.check(context.contents() == want && context.guardsIntact() && iv.guardsIntact(),
                 "reset, mode %u on a context of mode %u: schedule touched or chain not "
                 "reloaded",
                 c.resetMode, c.createMode);
    // The logged arguments are judged only where a callback is expected; elsewhere a count of 0 is
    // enough.
    report.check(gLog.calls == (callsBack ? 1 : 0) &&
                     (!callsBack || (gLog.ivArgument == iv.data() && gLog.count == 8)),
                 "reset, mode %u: callback called %d times (want %d) or with wrong arguments",
                 c.resetMode, gLog.calls, callsBack ? 1 : 0);
  }

  // Destroy: 112 zeros, nothing after them.
  {
    Guarded context(kContextSize, "context");
    Guarded iv(8, "IV buffer");
    // Fills the context with a schedule first, so that there is something to wipe; the unfilled IV
    // buffer's pattern serves as the IV.
    exports.create(context.data(), key.data(), 0, 1, iv.data(), nullptr);
    const int32_t result = exports.destroy(context.data());
    report.check(
        result == 0 && context.contents() == Bytes(kContextSize, 0) && context.guardsIntact(),
        "destroy: the context is not 112 zero bytes, or bytes around it changed, or "
        "result %d",
        static_cast<int>(result));
  }
}

}  // namespace wxd::conformance
