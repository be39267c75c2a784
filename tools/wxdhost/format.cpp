// SPDX-License-Identifier: MIT
// format.cpp - headers, key derivation, tags and padding of the tool's file formats.
#include "format.h"

#include <cstring>

#include "failure.h"

namespace wxdhost::format {

namespace {

// HKDF's info strings: each version's keys are its own, even from the same secret and salt.
constexpr char kVersion2Info[] = "wxdhost file v2: IDEA-CBC key, HMAC-SHA-256 key";
// HKDF takes this text without its terminating zero (hence the `- 1` at the call). Changing one
// character changes every version 3 key, and files already written could no longer be read.
constexpr char kVersion3Info[] = "wxdhost file v3: HMAC-SHA-256 key, chunk-key secret";
constexpr char kChunkInfo[] = "wxdhost file v3 chunk: IDEA key, IV";

// Little-endian, for the Argon2 parameters in the header: 65536 is stored as 00 00 01 00. Chunk
// indexes go through storeBe64 instead, and the two orders must not be mixed.
void storeLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t loadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The most significant byte comes first: 258 is stored as six zero bytes, then 01 02.
void storeBe64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

const std::uint8_t* bytesOf(const char* text) {
  return reinterpret_cast<const std::uint8_t*>(text);
}

}  // namespace

std::uint8_t versionOf(const std::uint8_t* prefix, std::size_t got, const std::string& name) {
  // The length is tested first, so memcmp never looks at bytes that were not read. A file of 4 to
  // 7 bytes with the right magic gets past this and is reported as truncated below.
  if (got < 4 || std::memcmp(prefix, kMagic, sizeof kMagic) != 0)
    throw Failure(
        name + " is not a wxdhost file: " + (got < 4 ? "shorter than its header" : "wrong magic"));
  if (got < kPrefixSize) throw Failure(name + " is truncated: shorter than its header");
  if (prefix[4] == kVersion1) {
    if (prefix[5] != 0 || prefix[6] != 0 || prefix[7] != 0)
      throw Failure(name + " has format version 1 with unknown flags");
    return kVersion1;
  }
  if (prefix[4] != kVersion2 && prefix[4] != kVersion3)
    throw Failure(name + " has format version " + std::to_string(prefix[4]) +
                  "; this wxdhost reads versions 1 to 3");
  return prefix[4];
}

// Each field is written at a fixed offset, not copied as a struct, so the compiler's padding never
// reaches the file. The IV at 52 fills the last 8 of the 60 bytes; decodeHeader must use the same
// offsets.
void encodeHeader(const Header& header, std::uint8_t (&out)[kHeaderSize]) {
  // Bytes 6 and 7 are not written again below, and decodeHeader refuses a header where they are
  // not zero.
  std::memset(out, 0, sizeof out);
  std::memcpy(out, kMagic, sizeof kMagic);
  out[4] = header.version;
  out[5] = static_cast<std::uint8_t>(header.kind);
  std::memcpy(out + 8, header.salt, kSaltSize);
  storeLe32(out + 40, header.argon2.passes);
  storeLe32(out + 44, header.argon2.memoryKiB);
  storeLe32(out + 48, header.argon2.lanes);
  std::memcpy(out + 52, header.iv, IDEA_IV_SIZE);
}

Header decodeHeader(const std::uint8_t (&in)[kHeaderSize], const std::string& name) {
  Header header;
  header.version = in[4];
  const std::string version = "format version " + std::to_string(header.version);
  if (in[6] != 0 || in[7] != 0) throw Failure(name + " has " + version + " with unknown flags");
  std::memcpy(header.salt, in + 8, kSaltSize);
  header.argon2 = {loadLe32(in + 40), loadLe32(in + 44), loadLe32(in + 48)};
  std::memcpy(header.iv, in + 52, IDEA_IV_SIZE);
  // Version 3 has no use for this field, so it must be zero: the bytes are ORed together, and one
  // set bit anywhere leaves `any` nonzero.
  if (header.version == kVersion3) {
    std::uint8_t any = 0;
    for (std::uint8_t b : header.iv) any |= b;
    if (any != 0) throw Failure(name + " has " + version + " with unknown flags");
  }
  const Argon2Params& a = header.argon2;
  if (in[5] == static_cast<std::uint8_t>(KeyKind::KeyFile)) {
    header.kind = KeyKind::KeyFile;
    if (a.passes != 0 || a.memoryKiB != 0 || a.lanes != 0)
      throw Failure(name + " is damaged: a key-file header with passphrase parameters");
  } else if (in[5] == static_cast<std::uint8_t>(KeyKind::Passphrase)) {
    header.kind = KeyKind::Passphrase;
    // The limits on lanes are tested before the product: with at most 16 lanes, `8 * a.lanes` is
    // at most 128 and can't wrap round to a small number that would let the memory check pass.
    if (a.passes < 1 || a.passes > kArgon2MaxPasses || a.lanes < 1 || a.lanes > kArgon2MaxLanes ||
        a.memoryKiB < 8 * a.lanes || a.memoryKiB > kArgon2MaxMemoryKiB)
      throw Failure(name + " asks for Argon2id with " + std::to_string(a.passes) + " passes, " +
                    std::to_string(a.memoryKiB) + " KiB and " + std::to_string(a.lanes) +
                    " lanes; wxdhost allows 1 to " + std::to_string(kArgon2MaxPasses) +
                    " passes, 8 KiB a lane to " + std::to_string(kArgon2MaxMemoryKiB) +
                    " KiB (1 GiB) and 1 to " + std::to_string(kArgon2MaxLanes) + " lanes");
  } else {
    throw Failure(name + " has an unknown key kind " + std::to_string(in[5]));
  }
  return header;
}

// Fills only the first 16 of the 32 bytes, so users must go by `size`, as deriveFileKeys does, and
// not by the buffer's length.
void masterFromKey(const Key& key, MasterSecret& master) {
  for (std::size_t i = 0; i < key.size(); ++i) master.bytes[i] = key[i];
  master.size = key.size();
}

void masterFromPassphrase(const Header& header, const std::uint8_t* passphrase, std::size_t size,
                          MasterSecret& master) {
  argon2id(header.argon2, passphrase, size, header.salt, kSaltSize, nullptr, 0, nullptr, 0,
           master.bytes.data(), master.bytes.size());
  master.size = master.bytes.size();
}

void deriveFileKeys(std::uint8_t version, const MasterSecret& master,
                    const std::uint8_t (&salt)[kSaltSize], FileKeys& keys) {
  // Room for the larger case, 64 bytes in version 3; version 2 asks for 48, a 16-byte cipher key
  // and then the 32-byte MAC key. Each version leaves the other's field in `keys` as it was.
  SecretBytes<2 * kSha256Size> okm;
  if (version == kVersion2) {
    constexpr std::size_t size = IDEA_KEY_SIZE + kSha256Size;
    hkdfSha256(master.bytes.data(), master.size, salt, kSaltSize, bytesOf(kVersion2Info),
               sizeof kVersion2Info - 1, okm.data(), size);
    for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) keys.cipher[i] = okm[i];
    for (std::size_t i = 0; i < kSha256Size; ++i) keys.mac[i] = okm[IDEA_KEY_SIZE + i];
    return;
  }
  hkdfSha256(master.bytes.data(), master.size, salt, kSaltSize, bytesOf(kVersion3Info),
             sizeof kVersion3Info - 1, okm.data(), okm.size());
  for (std::size_t i = 0; i < kSha256Size; ++i) keys.mac[i] = okm[i];
  for (std::size_t i = 0; i < kSha256Size; ++i) keys.chunkSecret[i] = okm[kSha256Size + i];
}

void deriveChunkKey(HmacSha256& chunkSecret, std::uint64_t index, ChunkKey& out) {
  // The fixed text without its terminating zero, then 8 bytes of index, so two chunks of a file
  // never share an info string.
  std::uint8_t info[sizeof kChunkInfo - 1 + 8];
  std::memcpy(info, kChunkInfo, sizeof kChunkInfo - 1);
  storeBe64(info + sizeof kChunkInfo - 1, index);
  SecretBytes<IDEA_KEY_SIZE + IDEA_IV_SIZE> okm;
  // Expand alone is enough, as the chunk secret is already HKDF output. The 24 bytes wanted, 16 of
  // key and 8 of IV, fit in one 32-byte HMAC block.
  hkdfExpandSha256(chunkSecret, info, sizeof info, okm.data(), okm.size());
  for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) out.key[i] = okm[i];
  for (std::size_t i = 0; i < IDEA_IV_SIZE; ++i) out.iv[i] = okm[IDEA_KEY_SIZE + i];
}

// Covers exactly 60 bytes, while chunkTag covers at least 69, so under the one MAC key neither
// kind of tag can stand for the other.
void headerTag(HmacSha256& mac, const std::uint8_t (&header)[kHeaderSize],
               std::uint8_t (&tag)[kTagSize]) {
  mac.update(header, sizeof header);
  mac.finish(tag);
}

void chunkTag(HmacSha256& mac, const std::uint8_t (&header)[kHeaderSize], std::uint64_t index,
              bool final, const std::uint8_t* ciphertext, std::size_t size,
              std::uint8_t (&tag)[kTagSize]) {
  // The index makes the tag of a moved chunk fail. The final flag shows a file cut at a chunk
  // boundary: the chunk that is then last was tagged with 0, not 1.
  std::uint8_t position[9];
  storeBe64(position, index);
  position[8] = final ? 1 : 0;
  mac.update(header, sizeof header);
  mac.update(position, sizeof position);
  mac.update(ciphertext, size);
  mac.finish(tag);
}

std::size_t pad(std::uint8_t* data, std::size_t size) {
  // For size 13 the remainder is 5, so three bytes of value 3 are added and 16 is returned; for
  // size 16 the count is 8 and the result 24.
  const std::size_t count = IDEA_BLOCK_SIZE - size % IDEA_BLOCK_SIZE;
  std::memset(data + size, static_cast<int>(count), count);
  return size + count;
}

std::size_t paddingOf(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* last = data + size - IDEA_BLOCK_SIZE;
  const unsigned count = last[IDEA_BLOCK_SIZE - 1];
  // Unsigned wrap-around does the range test: a count of 0 makes the first difference huge and a
  // count of 9 the second, so bits remain after the shift. From 1 to 8 both differences are below
  // 8 and vanish.
  unsigned bad = (count - 1u) >> 8 | (8u - count) >> 8;  // nonzero unless 1 <= count <= 8
  for (unsigned i = 0; i < IDEA_BLOCK_SIZE; ++i) {
    // With a count of 3, i = 4 gives 0 and i = 5 wraps below zero, so bit 8 is set for the last
    // three bytes only.
    const unsigned inPad = (IDEA_BLOCK_SIZE - 1 - i - count) >> 8 & 1u;  // i >= 8 - count
    // The mask is all ones inside the padding and zero outside, so a differing byte counts only
    // there. Differences are gathered without a branch, so the loop's course does not depend on
    // the decrypted bytes.
    bad |= (0u - inPad) & (last[i] ^ count);
  }
  return bad == 0 ? count : 0;
}

}  // namespace wxdhost::format
