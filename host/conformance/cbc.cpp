// SPDX-License-Identifier: MIT
// cbc.cpp - the conformance checks of CBC through the buffer exports: the known
// answers, round trips in every layout, weak keys, short and trailing lengths, restarts.
#include "conformance/harness.h"

namespace wxd::conformance {

void checkRoundTrips(Report& report, GuardedExports& exports, std::mt19937& rng) {
  exports.group = "cbc round trips";
  static constexpr struct {
    size_t length, misalign;
  } kCases[] = {{8, 0}, {24, 1}, {64, 3}, {136, 0}, {4096, 0}, {6000, 5}};
  for (const auto& c : kCases) {
    const size_t n = c.length;
    const Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 8);
    const Bytes plain = randomBytes(rng, n);
    const Outcome ref = runLayout(exports, false, key, iv, plain, {true, 0}, 0);
    report.check(ref.clean && ref.chain == chainBytesOf(ref.output, n - 8),
                 "cbc %zu bytes: encrypting wrote outside its output or left a chaining value "
                 "other than the last ciphertext block",
                 n);
    for (bool decrypt : {false, true}) {
      const Bytes& input = decrypt ? ref.output : plain;
      const Bytes& want = decrypt ? plain : ref.output;
      for (const Layout& layout : allLayouts()) {
        for (Edge edge : {Edge::kHigh, Edge::kLow}) {
          const Outcome o = runLayout(exports, decrypt, key, iv, input, layout, c.misalign, edge);
          report.check(o.output == want && o.chain == ref.chain && o.clean,
                       "cbc %zu bytes %s+%zu, %s, %s: output, chaining value or surrounding "
                       "bytes differ",
                       n,
                       edge == Edge::kHigh ? "against the upper guard" : "above the lower guard ",
                       edge == Edge::kHigh ? 0 : c.misalign, decrypt ? "decrypt" : "encrypt",
                       layoutName(layout).c_str());
        }
      }

      // Random cuts at multiples of 8, separate buffers: the same bytes as one call, and
      // after every call the chaining value is the last ciphertext block so far.
      GuardedStream stream(exports, key, iv, decrypt);
      Guarded in(n, "input", c.misalign), out(n, "output");
      in.fill(input);
      bool chainsRight = true;
      for (size_t at = 0; at < n;) {
        const size_t blocksLeft = (n - at) / 8;
        const size_t piece = 8 * (1 + rng() % (blocksLeft < 5 ? blocksLeft : blocksLeft / 3));
        stream.run(in.data() + at, out.data() + at, piece);
        at += piece;
        chainsRight = chainsRight && stream.chain() == chainBytesOf(ref.output, at - 8);
      }
      report.check(out.contents() == want && chainsRight && in.contents() == input &&
                       in.guardsIntact() && out.guardsIntact() && stream.guardsIntact(),
                   "cbc %zu bytes, %s in random pieces: differs from one call", n,
                   decrypt ? "decrypt" : "encrypt");
    }

    // The IV handed to the first decryption call overrides the context's.
    GuardedStream stream(exports, key, randomBytes(rng, 8), true);
    Bytes out(n);
    stream.run(ref.output.data(), out.data(), n, iv.data());
    report.check(out == plain && stream.chain() == ref.chain,
                 "cbc %zu bytes: decrypting with the IV given to the call fails", n);
  }
}

void checkShortAndTrailing(Report& report, GuardedExports& exports, std::mt19937& rng) {
  exports.group = "short and trailing lengths";
  const Bytes key = randomBytes(rng, 16), iv = randomBytes(rng, 8);
  const Bytes data = randomBytes(rng, 16);

  // Below 8 bytes nothing happens: no IV is loaded, and (last, since a failure crashes)
  // no pointer is used.
  for (uint32_t length : {0u, 4u, 7u}) {
    for (bool decrypt : {false, true}) {
      GuardedStream stream(exports, key, iv, decrypt);
      Guarded in(8, "input"), out(8, "output"), otherIv(8, "IV buffer");
      in.fill(slice(data, 0, 8));
      const Bytes contextBefore = stream.contents();
      stream.run(in.data(), out.data(), length, decrypt ? otherIv.data() : nullptr);
      report.check(stream.contents() == contextBefore && out.contents() == out.pristine() &&
                       in.contents() == slice(data, 0, 8) && in.guardsIntact() &&
                       out.guardsIntact(),
                   "%s of %u bytes changed the context (or loaded the IV) or a buffer",
                   decrypt ? "decrypt" : "encrypt", length);
    }
  }
  for (uint32_t length : {0u, 4u, 7u}) {
    exports.encrypt(nullptr, nullptr, nullptr, length);
    exports.decrypt(nullptr, nullptr, nullptr, length, nullptr);
    exports.decrypt(nullptr, nullptr, nullptr, length, data.data());
  }

  // One whole block and 0 to 7 bytes more: the tail is neither read nor written.
  Bytes block(8);
  {
    GuardedStream stream(exports, key, iv, false);
    stream.run(data.data(), block.data(), 8);
  }
  for (size_t length = 8; length < 16; ++length) {
    for (bool decrypt : {false, true}) {
      const Bytes& input = decrypt ? block : data;
      const Bytes firstOut = slice(decrypt ? data : block, 0, 8);
      const Bytes chain = chainBytesOf(block, 0);
      {
        GuardedStream stream(exports, key, iv, decrypt);
        Guarded in(length, "input"), out(length, "output");
        in.fill(slice(input, 0, 8));  // the tail holds the pattern
        stream.run(in.data(), out.data(), length);
        Bytes want = out.pristine();
        std::memcpy(want.data(), firstOut.data(), 8);
        const Bytes inWant = in.pristine();
        report.check(out.contents() == want && stream.chain() == chain &&
                         slice(in.contents(), 0, 8) == slice(input, 0, 8) &&
                         slice(in.contents(), 8, length - 8) == slice(inWant, 8, length - 8) &&
                         in.guardsIntact() && out.guardsIntact(),
                     "%s of %zu bytes, separate: tail touched, block or chain wrong",
                     decrypt ? "decrypt" : "encrypt", length);
      }
      {
        GuardedStream stream(exports, key, iv, decrypt);
        Guarded region(length, "data region");
        region.fill(slice(input, 0, 8));
        stream.run(region.data(), region.data(), length);
        Bytes want = region.pristine();
        std::memcpy(want.data(), firstOut.data(), 8);
        report.check(region.contents() == want && stream.chain() == chain && region.guardsIntact(),
                     "%s of %zu bytes, in place: tail touched, block or chain wrong",
                     decrypt ? "decrypt" : "encrypt", length);
      }
    }
  }
}

// Keys whose schedules hold zero subkeys (the word 0 stands for 65536 in a product, and a
// vector product must take it so in every lane), decrypted in one call of every length from
// 8 to 31 blocks: the lengths where a module may take a batch of 8 or 16 blocks, or pad the
// last blocks to one. The data holds zero words too. Each call must give back what the
// encryption took, and what block-by-block calls give.
void checkWeakKeys(Report& report, GuardedExports& exports, std::mt19937& rng) {
  exports.group = "weak keys";
  std::vector<Bytes> keys = {Bytes(16, 0), Bytes(16, 0), Bytes(16, 0)};
  keys[1][0] = 0x80;  // one bit: nearly every subkey 0
  keys[2][15] = 1;
  for (int k = 0; k < 3; ++k) {  // random bytes, most of them 0
    Bytes key = randomBytes(rng, 16);
    for (uint8_t& b : key) b = (rng() % 4 == 0) ? b : 0;
    keys.push_back(key);
  }
  for (size_t k = 0; k < keys.size(); ++k) {
    const Schedule schedule = referenceInvert(referenceExpand(keys[k].data()));
    int zeros = 0;
    for (uint16_t w : schedule) zeros += w == 0;
    report.check(zeros > 0, "weak key %zu: its decryption schedule holds no zero subkey", k);
    for (size_t blocks = 8; blocks < 32; ++blocks) {
      const size_t n = 8 * blocks;
      Bytes plain = randomBytes(rng, n);
      for (size_t i = 0; i + 1 < n; i += 2) {
        if (rng() % 4 == 0) plain[i] = plain[i + 1] = 0;
      }
      const Bytes iv = randomBytes(rng, 8);
      const Outcome encrypted = runLayout(exports, false, keys[k], iv, plain, {true, 0}, 0);
      Bytes byBlocks(n);
      {
        GuardedStream stream(exports, keys[k], iv, true);
        for (size_t at = 0; at < n; at += 8) {
          stream.run(encrypted.output.data() + at, byBlocks.data() + at, 8);
        }
      }
      report.check(byBlocks == plain,
                   "weak key %zu, %zu blocks: decrypting block by block does not give back the "
                   "plaintext",
                   k, blocks);
      for (const Layout layout : {Layout{true, 0}, Layout{false, 0}}) {
        const Outcome o = runLayout(exports, true, keys[k], iv, encrypted.output, layout, 0);
        report.check(o.output == plain && o.chain == encrypted.chain && o.clean,
                     "weak key %zu, %zu blocks in one call, %s: output, chaining value or "
                     "surrounding bytes differ",
                     k, blocks, layoutName(layout).c_str());
      }
    }
  }
}

// Restarting chains: a decryption IV restarts, a null one continues, a short call loads
// nothing; ResetWorkContext restarts an encrypting stream; the self-test disturbs nothing.
void checkRestarts(Report& report, GuardedExports& exports, std::mt19937& rng) {
  exports.group = "restarts";
  const Bytes key = randomBytes(rng, 16);
  const Bytes ivX = randomBytes(rng, 8), ivY = randomBytes(rng, 8);
  const Bytes p1 = randomBytes(rng, 16), p2 = randomBytes(rng, 24), p3 = randomBytes(rng, 32);
  Bytes c1(16), c2(24), c3(32);
  {
    GuardedStream s(exports, key, ivX, false);
    s.run(p1.data(), c1.data(), 16);
    const int32_t between = exports.selfTest();
    s.run(p2.data(), c2.data(), 24);
    report.check(between == 0, "self-test between two buffer calls returned %d",
                 static_cast<int>(between));
  }
  {
    GuardedStream s(exports, key, ivY, false);
    s.run(p3.data(), c3.data(), 32);
  }
  // The same two streams once more, without the self-test, the second one after a reset.
  {
    GuardedStream s(exports, key, ivX, false);
    Bytes whole(40), p12 = p1;
    p12.insert(p12.end(), p2.begin(), p2.end());
    s.run(p12.data(), whole.data(), 40);
    Bytes c12 = c1;
    c12.insert(c12.end(), c2.begin(), c2.end());
    report.check(whole == c12, "self-test between two buffer calls changed the stream");

    Guarded iv(8, "IV buffer");
    iv.fill(ivY);
    exports.reset(s.context(), 2, iv.data(), nullptr);
    Bytes again(32);
    s.run(p3.data(), again.data(), 32);
    report.check(again == c3, "reset with a new IV does not restart the encrypting stream");
  }

  GuardedStream s(exports, key, randomBytes(rng, 8), true);
  Bytes out1(16), out2(24), out3(32), out4(32);
  s.run(c1.data(), out1.data(), 16, ivX.data());
  s.run(c2.data(), out2.data(), 24, nullptr);
  report.check(out1 == p1 && out2 == p2,
               "decrypt: IV on the first call and null on the next does not recover the "
               "stream");
  Bytes scratch(8);
  s.run(c3.data(), scratch.data(), 4, ivY.data());  // too short: ivY is not loaded
  s.run(c3.data(), out3.data(), 32, nullptr);
  Bytes want3(32);
  {
    GuardedStream cont(exports, key, slice(c2, 16, 8), true);  // the chain continued from c2
    cont.run(c3.data(), want3.data(), 32);
  }
  report.check(out3 == want3,
               "decrypt: a 4-byte call with an IV loaded it, or a null IV did not continue");
  s.run(c3.data(), out4.data(), 32, ivY.data());
  report.check(out4 == p3, "decrypt: a non-null IV on a later call does not restart the chain");
}

// The `block` and `cbc` known-answer cases, embedded when the suite was built.
struct VectorLine {
  const char* kind;
  const char* fields[4];
};
constexpr VectorLine kVectorLines[] = {
#include "idea_vectors.inc"
};

void checkVectors(Report& report, GuardedExports& exports) {
  exports.group = "known answers";
  int line = 0;
  for (const VectorLine& v : kVectorLines) {
    ++line;
    const bool cbc = std::strcmp(v.kind, "cbc") == 0;
    const Bytes key = fromHex(v.fields[0]);
    const Bytes iv = cbc ? fromHex(v.fields[1]) : Bytes(8, 0);
    const Bytes plain = fromHex(v.fields[cbc ? 2 : 1]);
    const Bytes cipher = fromHex(v.fields[cbc ? 3 : 2]);
    const size_t n = plain.size();
    for (bool decrypt : {false, true}) {
      const Outcome o =
          runLayout(exports, decrypt, key, iv, decrypt ? cipher : plain, {true, 0}, 0);
      report.check(o.output == (decrypt ? plain : cipher) && o.clean &&
                       o.chain == chainBytesOf(cipher, n - 8),
                   "%s case %d (key %.8s...), %s: wrong output or chaining value", v.kind, line,
                   v.fields[0], decrypt ? "decrypt" : "encrypt");
    }
  }
}

}  // namespace wxd::conformance
