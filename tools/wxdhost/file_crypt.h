// file_crypt.h - encrypting and decrypting files in the tool's format.
//
// Format: an 8-byte header ("WXDH", the version byte 1, three zero bytes), the stream's 8-byte
// IV, then the CBC ciphertext of the plaintext padded to whole blocks with PKCS#7 (1 to 8 bytes,
// each holding the count). A ciphertext is therefore at least one block long and always a whole
// number of blocks. The format gives confidentiality only; nothing authenticates it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver.h"
#include "key_file.h"

namespace wxdhost {

constexpr std::uint8_t kFileMagic[4] = {'W', 'X', 'D', 'H'};
constexpr std::uint8_t kFileVersion = 1;
constexpr std::size_t kFileHeaderSize = 8;
// Data passes through in chunks of this size, whatever the size of the file.
constexpr std::size_t kChunkSize = 64 * 1024;

// `inPath` and `outPath` are file paths or "-" for standard input and output. A path given as
// OUT is replaced only when the whole run succeeds. Throws Failure on any problem.
void encryptFile(const Driver& driver, const Key& key, const std::string& inPath,
                 const std::string& outPath);
void decryptFile(const Driver& driver, const Key& key, const std::string& inPath,
                 const std::string& outPath);

}  // namespace wxdhost
