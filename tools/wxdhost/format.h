// SPDX-License-Identifier: MIT
// format.h - the tool's file formats over memory: headers and their limits, the derivation of
// keys and IVs, what each tag covers, and the padding. Nothing here reads a file or a terminal.
//
// The byte layout of every version, and why version 3 exists, is in docs/formats.md.
// In short: version 3 and version 2 share the header and the framing; version 2 encrypts the
// whole file as one CBC stream under one key, version 3 encrypts every 64 KiB chunk under a key
// and IV of its own, derived from the file's secret and the chunk's index, so that no IDEA key
// ever sees more than 8192 blocks and chunks can be processed on any core in any order. Only
// version 3 is written, for those two reasons; version 2 is still read so that files already
// made stay readable. Version 1 has no authentication and is only read, on request.
#ifndef WXDHOST_FORMAT_H
#define WXDHOST_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto.h"
#include "idea_driver.h"
#include "key.h"
#include "secure.h"

namespace wxdhost::format {

constexpr std::uint8_t kMagic[4] = {'W', 'X', 'D', 'H'};
constexpr std::uint8_t kVersion1 = 1;
constexpr std::uint8_t kVersion2 = 2;
constexpr std::uint8_t kVersion3 = 3;

constexpr std::size_t kPrefixSize = 8;           // magic, version and three bytes, in all versions
constexpr std::size_t kVersion1HeaderSize = 16;  // the prefix and the IV
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kHeaderSize = 60;  // versions 2 and 3, without the header's tag
constexpr std::size_t kTagSize = kSha256Size;
constexpr std::size_t kChunkSize = 64 * 1024;  // ciphertext bytes of every chunk but the last
constexpr std::size_t kRecordSize = kChunkSize + kTagSize;
static_assert(kChunkSize % IDEA_BLOCK_SIZE == 0, "chunks hold whole blocks");

enum class KeyKind : std::uint8_t { KeyFile = 1, Passphrase = 2 };

// About half a second and 64 MiB on a 2 GHz server core.
constexpr Argon2Params kArgon2Default = {3, 64 * 1024, 1};
// Parameters read from a file are refused above these: a file must not make the tool take
// gigabytes of memory or minutes of work before its header tag can be checked.
constexpr std::uint32_t kArgon2MaxPasses = 16;
constexpr std::uint32_t kArgon2MaxMemoryKiB = 1024 * 1024;
constexpr std::uint32_t kArgon2MaxLanes = 16;

// The header of versions 2 and 3.
struct Header {
  std::uint8_t version = kVersion3;
  KeyKind kind = KeyKind::KeyFile;
  std::uint8_t salt[kSaltSize] = {};
  Argon2Params argon2{};  // all zero for a key file
  // Version 2: the IV of the file's one CBC stream. Version 3: zero, as the chunks' IVs are
  // derived.
  std::uint8_t iv[IDEA_IV_SIZE] = {};
};

// The version the first `got` bytes of a file (at most kPrefixSize) are in, 1 to 3, once the
// magic, the whole prefix, and version 1's flags hold; versions 2 and 3 have their flags checked
// by decodeHeader. Throws Failure naming `name`.
std::uint8_t versionOf(const std::uint8_t* prefix, std::size_t got, const std::string& name);

void encodeHeader(const Header& header, std::uint8_t (&out)[kHeaderSize]);
// Decodes and checks every field but the tag, before any key work; `in` starts with the magic
// and a version of 2 or 3. Throws Failure naming `name`.
Header decodeHeader(const std::uint8_t (&in)[kHeaderSize], const std::string& name);

// The secret a file's keys come from: a key file's 16 bytes, or 32 bytes of Argon2id.
struct MasterSecret {
  SecretBytes<kSha256Size> bytes;
  std::size_t size = 0;
};

void masterFromKey(const Key& key, MasterSecret& master);
// Argon2id over the passphrase under the header's salt and parameters.
void masterFromPassphrase(const Header& header, const std::uint8_t* passphrase, std::size_t size,
                          MasterSecret& master);

// What HKDF-SHA-256 gives from the master secret and the salt.
struct FileKeys {
  SecretBytes<kSha256Size> mac;          // the tags' key
  Key cipher;                            // version 2 only: the one stream's key
  SecretBytes<kSha256Size> chunkSecret;  // version 3 only: the chunks' keys come from it
};
void deriveFileKeys(std::uint8_t version, const MasterSecret& master,
                    const std::uint8_t (&salt)[kSaltSize], FileKeys& keys);

// A version 3 chunk's own cipher key and IV: HKDF-Expand under the chunk-key secret, with the
// chunk's index (8 bytes, big-endian) in the info. `chunkSecret` is keyed with
// FileKeys::chunkSecret; each thread has its own.
struct ChunkKey {
  Key key;
  std::uint8_t iv[IDEA_IV_SIZE] = {};
  ~ChunkKey() { secureWipe(iv, sizeof iv); }
};
void deriveChunkKey(HmacSha256& chunkSecret, std::uint64_t index, ChunkKey& out);

// HMAC-SHA-256 under the MAC key over the encoded header.
void headerTag(HmacSha256& mac, const std::uint8_t (&header)[kHeaderSize],
               std::uint8_t (&tag)[kTagSize]);
// HMAC-SHA-256 under the MAC key over the encoded header, the chunk's index (8 bytes,
// big-endian), a final-chunk flag (1 byte) and the chunk's ciphertext.
void chunkTag(HmacSha256& mac, const std::uint8_t (&header)[kHeaderSize], std::uint64_t index,
              bool final, const std::uint8_t* ciphertext, std::size_t size,
              std::uint8_t (&tag)[kTagSize]);

// PKCS#7 padding of the last chunk: 1 to 8 bytes, a whole block when `size` ends on a block
// boundary. Writes them after `size` bytes of `data` (which has room for 8 more) and returns the
// padded size.
std::size_t pad(std::uint8_t* data, std::size_t size);
// The count of padding bytes at the end of `data` (a whole number of blocks, at least one), or
// 0 when they are not a valid padding. Reads the whole last block whatever it holds.
std::size_t paddingOf(const std::uint8_t* data, std::size_t size);

}  // namespace wxdhost::format

#endif  // WXDHOST_FORMAT_H
