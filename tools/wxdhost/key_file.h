// SPDX-License-Identifier: MIT
// key_file.h - the secrets a user gives the tool: key files, passphrases, and making a key file.
#ifndef WXDHOST_KEY_FILE_H
#define WXDHOST_KEY_FILE_H

#include <cstddef>
#include <string>

#include "key.h"
#include "secure.h"

namespace wxdhost {

// Reads the key from `path`: either exactly 16 raw bytes, or 32 hexadecimal digits (either case)
// optionally followed by one line end ("\n" or "\r\n"). A 16-byte file that is a line of text is
// refused: it is far more likely a short password than a raw key. The file's bytes pass through
// one wiped buffer only. A file that others may read or change draws a warning on stderr.
// Throws Failure naming the file and the forms that are accepted.
void readKeyFile(const std::string& path, Key& key);

// What the bytes of a key file are. Raw and Hex are keys; the rest say why a file is refused.
enum class KeyFileForm { Raw, Hex, Empty, LineOfText, WrongSize, NotHex };
// readKeyFile's reading of the bytes, over memory: 16 bytes that are not a line of text are the
// key; 32 hexadecimal digits (either case) with no line end, "\n" or "\r\n" are its digits.
// `key` holds the key for Raw and Hex, and is wiped for the rest.
KeyFileForm parseKeyFile(const std::uint8_t* bytes, std::size_t size, Key& key);

// Writes a new key file of 32 hexadecimal digits and a line end from the system's random
// generator, readable by its owner only; an existing file is never replaced.
void generateKeyFile(const std::string& path);

constexpr std::size_t kMaxPassphrase = 1024;

struct Passphrase {
  SecretBytes<kMaxPassphrase> bytes;
  std::size_t size = 0;
};

// Reads a passphrase from the terminal without echo; `confirm` asks twice, asks again after a
// mismatch and refuses the third. An empty passphrase is refused.
void readPassphraseFromTerminal(bool confirm, Passphrase& passphrase);
// The first line of `path`, without its line end; the rest of the file is not read.
void readPassphraseFile(const std::string& path, Passphrase& passphrase);

}  // namespace wxdhost

#endif  // WXDHOST_KEY_FILE_H
