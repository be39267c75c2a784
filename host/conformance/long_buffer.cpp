// SPDX-License-Identifier: MIT
// long_buffer.cpp - the conformance check of one call over more than 2^31 bytes.
#include "conformance/harness.h"

namespace wxd::conformance {

// One in-place call of each direction over more than 2^31 bytes, a whole-block length that
// a signed comparison or a 31-bit offset would get wrong. The mapping is reserved without
// memory behind it, and only the pages a call writes cost any.
//
// Encryption is one serial chain, too slow for 2^31 bytes here: the pages after the first
// 64 KiB are made no-access, and the call must fault there after encrypting what came
// before. Decryption runs through the whole length over ciphertext that is zero but for
// sample blocks at the start, on both sides of byte 2^31 and at the end; the samples must
// come back as their plaintext, the zero blocks as D(0) or D(0) XOR the sample before, and
// the chain must end at the last ciphertext block.
void checkLongBuffer(Report& report, GuardedExports& exports, std::mt19937& rng) {
  exports.group = "more than 2^31 bytes";
  constexpr uint64_t kLength = (uint64_t{1} << 31) + 16;
  constexpr size_t kBlocks = static_cast<size_t>(kLength / 8);
  constexpr size_t kPrefix = 64 * 1024;
  // Seconds of work and 2 GiB of memory would add nothing to a verdict already given.
  if (report.failed() != 0) {
    report.note("more than 2^31 bytes: skipped, the module has failed checks already");
    return;
  }
  const GuardedMapping mapping(static_cast<size_t>(kLength), true);
  if (!mapping.ok()) {
    report.note(
        "more than 2^31 bytes: skipped, the address space cannot hold 2^31 + 16 "
        "bytes in one piece here");
    return;
  }
  uint8_t* const base = mapping.begin();
  const uint32_t length = static_cast<uint32_t>(kLength);
  const Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 8);

  {
    const Bytes plain = randomBytes(rng, kPrefix);
    Bytes want(kPrefix);
    GuardedStream(exports, key, iv, false).run(plain.data(), want.data(), kPrefix);
    std::memcpy(base, plain.data(), kPrefix);
    mapping.protect(base + kPrefix, static_cast<size_t>(kLength) - kPrefix, false);
    GuardedStream stream(exports, key, iv, false);
    exports.expectFault = exports.buffersInPlace = true;
    stream.run(base, base, length);
    exports.expectFault = exports.buffersInPlace = false;
    const auto at = reinterpret_cast<uintptr_t>(base);
    const bool faultInside = exports.lastFault.faulted &&
                             exports.lastFault.address >= at + kPrefix &&
                             exports.lastFault.address < at + kLength;
    // Up to 64 blocks may have been read ahead, and not yet written, when the fault came.
    const size_t checked = kPrefix - 64 * 8;
    report.check(faultInside && std::memcmp(base, want.data(), checked) == 0,
                 "encrypt of 2^31 + 16 bytes in place: %s",
                 !exports.lastFault.faulted ? "returned without reaching byte 64 Ki (length taken "
                                              "as short?)"
                 : !faultInside             ? "faulted outside the buffer's no-access part"
                                            : "the first 64 KiB are not the CBC ciphertext");
    mapping.protect(base + kPrefix, static_cast<size_t>(kLength) - kPrefix, true);
    mapping.discard(base, kPrefix);
  }

  // Sample blocks and their ciphertext, each encrypted from the block before it (zero
  // unless it is a sample itself, the IV before block 0).
  const size_t samples[] = {0, 1, (size_t{1} << 28) - 1, size_t{1} << 28, kBlocks - 1};
  Bytes sampleCipher[std::size(samples)], samplePlain[std::size(samples)];
  for (size_t i = 0; i < std::size(samples); ++i) {
    samplePlain[i] = randomBytes(rng, 8);
    const bool follows = i > 0 && samples[i - 1] + 1 == samples[i];
    const Bytes before = i == 0 ? iv : follows ? sampleCipher[i - 1] : Bytes(8, 0);
    sampleCipher[i] = Bytes(8);
    GuardedStream(exports, key, before, false)
        .run(samplePlain[i].data(), sampleCipher[i].data(), 8);
    std::memcpy(base + 8 * samples[i], sampleCipher[i].data(), 8);
  }
  Bytes zeroPlain(8);  // D(0): what a zero block after a zero block decrypts to
  {
    const Bytes zero(8, 0);
    GuardedStream(exports, key, zero, true).run(zero.data(), zeroPlain.data(), 8);
  }

  GuardedStream stream(exports, key, randomBytes(rng, 8), true);
  exports.buffersInPlace = true;
  stream.run(base, base, length, iv.data());
  exports.buffersInPlace = false;

  bool samplesBack = true;
  for (size_t i = 0; i < std::size(samples); ++i) {
    samplesBack = samplesBack && std::memcmp(base + 8 * samples[i], samplePlain[i].data(), 8) == 0;
  }
  // Zero blocks: after sample 1 (D(0) XOR its ciphertext), and every 2^24th block.
  Bytes afterSample = zeroPlain;
  for (size_t k = 0; k < 8; ++k) afterSample[k] ^= sampleCipher[1][k];
  bool zerosRight = std::memcmp(base + 16, afterSample.data(), 8) == 0;
  for (size_t block = size_t{1} << 24; block < (size_t{1} << 28) - 1; block += size_t{1} << 24) {
    zerosRight = zerosRight && std::memcmp(base + 8 * block, zeroPlain.data(), 8) == 0;
  }
  report.check(samplesBack && zerosRight &&
                   stream.chain() == chainBytesOf(sampleCipher[std::size(samples) - 1], 0),
               "decrypt of 2^31 + 16 bytes in place: %s",
               !samplesBack  ? "sample blocks not restored (length taken as short?)"
               : !zerosRight ? "zero ciphertext blocks decrypted wrong"
                             : "chaining value is not the last ciphertext block");
}

}  // namespace wxd::conformance
