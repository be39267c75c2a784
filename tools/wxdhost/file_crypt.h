// SPDX-License-Identifier: MIT
// file_crypt.h - encrypting and decrypting files in the tool's format.
//
// Version 2, the only one written (integers little-endian):
//
//   offset  size
//        0     4  "WXDH"
//        4     1  version 2
//        5     1  key kind: 1 key file, 2 passphrase
//        6     2  zero
//        8    32  salt, fresh from the system's random generator for every file
//       40    12  Argon2id passes, memory in KiB and lanes, 4 bytes each (zero for a key file)
//       52     8  IV of the CBC stream, written by the driver's IvFillProc
//       60    32  header tag: HMAC-SHA-256 over bytes 0 to 59
//       92        chunks: ciphertext, then its 32-byte tag
//
// The master secret (the key file's 16 bytes, or 32 bytes of Argon2id over the passphrase and
// the salt) and the salt give, through HKDF-SHA-256, the file's 16-byte cipher key and 32-byte
// MAC key. The plaintext, padded with PKCS#7 (1 to 8 bytes), is encrypted as one CBC stream by
// the driver and cut into chunks of 64 KiB of ciphertext; the last chunk holds 8 to 65536 bytes,
// every other one exactly 65536. A chunk's tag is HMAC-SHA-256 under the MAC key over header
// bytes 0 to 59, the chunk's index (8 bytes, big-endian), a final-chunk flag (1 byte) and the
// chunk's ciphertext. So a changed byte, a wrong key, a chunk moved, dropped or repeated, a file
// cut anywhere (also between chunks) or grown fails a tag, and decryption releases no byte of a
// chunk before its tag holds. The padding is looked at only after the last tag has held.
//
// Version 1, still read: "WXDH", version 1, three zero bytes, the IV, and the CBC ciphertext of
// the PKCS#7-padded plaintext under the key file's key. Nothing authenticates it.
#pragma once

#include <string>

#include "driver.h"
#include "progress.h"

namespace wxdhost {

// Where the master secret comes from.
struct KeySource {
  enum class Kind { KeyFile, PassphraseTerminal, PassphraseFile };
  Kind kind = Kind::KeyFile;
  std::string path;  // the key file or the passphrase file
};

struct FileJob {
  std::string inPath;   // a path, or "-" for standard input
  std::string outPath;  // a path, or "-" for standard output
  bool force = false;   // replace an existing regular OUT
  // Worker threads for the chunks; 0 takes one per CPU the process may run on.
  unsigned threads = 0;
  // Read format version 1, which carries no authentication (only to a regular-file OUT).
  bool allowUnauthenticated = false;
  ProgressMode progress = ProgressMode::Auto;
};

// Both check IN and OUT before any key work, and put OUT in place only when the whole run
// succeeded (see OutputFile). Throw Failure on any problem.
void encryptFile(const Driver& driver, const KeySource& source, const FileJob& job);
void decryptFile(const Driver& driver, const KeySource& source, const FileJob& job);

}  // namespace wxdhost
