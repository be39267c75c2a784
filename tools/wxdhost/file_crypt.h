// SPDX-License-Identifier: MIT
// file_crypt.h - the encrypt and decrypt commands: a file or standard input into a file or
// standard output, in the formats of format.h, with the user's key file or passphrase.
#ifndef WXDHOST_FILE_CRYPT_H
#define WXDHOST_FILE_CRYPT_H

#include <string>

#include "cipher_module.h"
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
void encryptFile(const CipherModule& module, const KeySource& source, const FileJob& job);
void decryptFile(const CipherModule& module, const KeySource& source, const FileJob& job);

}  // namespace wxdhost

#endif  // WXDHOST_FILE_CRYPT_H
