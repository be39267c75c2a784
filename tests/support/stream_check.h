// SPDX-License-Identifier: MIT
// stream_check.h - a CBC stream through the module's exports against the reference CBC:
// encrypted in two calls, decrypted in two calls, then decrypted once more in place in one
// call with the chain restarted from the IV. Freestanding (the mem* functions only), for the
// bare-metal emulated program, which calls a DLL's exports or linked-in ones through a
// struct of its own; failures go to a callback, as with cbc_check.h.
#ifndef IDEA_TESTS_STREAM_CHECK_H
#define IDEA_TESTS_STREAM_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "cipher.h"
#include "idea_driver.h"
#include "support/cbc_check.h"

namespace stream_check {

// The memory of a check, each at least as long as the longest stream; static in the driver.
struct Buffers {
  uint8_t* plain;
  uint8_t* cipher;    // what the exports encrypted
  uint8_t* expected;  // what the reference encrypted
  uint8_t* output;    // what the exports decrypted
};

// Checks `length` bytes (whole blocks) under a random key, IV and data from `rng`. `Exports`
// holds the seven exports as members named as in the host library's DriverApi.
// `aroundInPlace` is called with the one call in place, which it must make once: a driver
// that looks at which vector unit ran sets its marks there, before it, and reads them after.
// Returns whether all held; each failure goes to `report` with `name`, the stream's length in
// blocks, where the two calls split, and "separate" or "in place".
template <typename Exports, typename Around>
bool checkStream(const Exports& e, cbc_check::Rng& rng, const Buffers& b, size_t length,
                 const char* name, Around&& aroundInPlace, cbc_check::Report report, void* user) {
  uint8_t key[16], iv[8], ivCopy[8];
  for (uint8_t& k : key) k = static_cast<uint8_t>(rng());
  for (uint8_t& v : iv) v = static_cast<uint8_t>(rng());
  cbc_check::randomData(rng, b.plain, length / 8);
  uint8_t encryptor[IDEA_WORK_CONTEXT_SIZE], decryptor[IDEA_WORK_CONTEXT_SIZE];
  const uint32_t half = static_cast<uint32_t>(length / 16 * 8);
  const uint32_t rest = static_cast<uint32_t>(length - half);
  bool ok = true;
  const auto fail = [&](const char* what, const char* arrangement) {
    ok = false;
    report(user, {what, name, length / 8, half / 8, arrangement});
  };

  memcpy(ivCopy, iv, 8);
  e.createWorkContext(encryptor, key, 0, IDEA_MODE_GIVEN_IV, ivCopy, nullptr);
  e.encryptBuffer(encryptor, b.plain, b.cipher, half);
  e.encryptBuffer(encryptor, b.plain + half, b.cipher + half, rest);
  idea::Word schedule[idea::kScheduleWords];
  idea::expandKeySchedule(key, schedule);
  referenceCbcEncrypt(b.plain, b.expected, length / 8, schedule, iv);
  if (memcmp(b.cipher, b.expected, length) != 0) fail("encryption", "separate");

  memcpy(ivCopy, iv, 8);
  e.createWorkContext(decryptor, key, 0, IDEA_MODE_DECRYPT, ivCopy, nullptr);
  e.decryptBuffer(decryptor, b.cipher, b.output, half, nullptr);
  e.decryptBuffer(decryptor, b.cipher + half, b.output + half, rest, nullptr);
  if (memcmp(b.output, b.plain, length) != 0) fail("decryption", "separate");
  // In place, the chain restarted from the IV, one call.
  memcpy(b.output, b.cipher, length);
  aroundInPlace(
      [&] { e.decryptBuffer(decryptor, b.output, b.output, static_cast<uint32_t>(length), iv); });
  if (memcmp(b.output, b.plain, length) != 0) fail("decryption", "in place");
  e.destroyWorkContext(encryptor);
  e.destroyWorkContext(decryptor);
  return ok;
}

}  // namespace stream_check

#endif  // IDEA_TESTS_STREAM_CHECK_H
