// SPDX-License-Identifier: MIT
// file_crypt.cpp - streaming a file through a driver stream in authenticated chunks.
#include "file_crypt.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto.h"
#include "failure.h"
#include "key_file.h"
#include "os.h"
#include "progress.h"
#include "secure.h"

namespace wxdhost {

namespace {

constexpr std::uint8_t kFileMagic[4] = {'W', 'X', 'D', 'H'};
constexpr std::uint8_t kVersion1 = 1;
constexpr std::uint8_t kVersion2 = 2;
constexpr std::size_t kPrefixSize = 8;  // magic, version and three bytes, in both versions
constexpr std::size_t kSaltSize = 32;
constexpr std::size_t kHeaderSize = 60;  // the authenticated header, without its tag
constexpr std::size_t kTagSize = kSha256Size;
constexpr std::size_t kChunkSize = 64 * 1024;
static_assert(kChunkSize % IDEA_BLOCK_SIZE == 0, "chunks hold whole blocks");

constexpr std::uint8_t kKindKeyFile = 1;
constexpr std::uint8_t kKindPassphrase = 2;

// About half a second and 64 MiB on a 2 GHz server core.
constexpr Argon2Params kArgon2Default = {3, 64 * 1024, 1};
// Parameters read from a file are refused above these: a file must not make the tool take
// gigabytes of memory or minutes of work before its header tag can be checked.
constexpr std::uint32_t kArgon2MaxPasses = 16;
constexpr std::uint32_t kArgon2MaxMemoryKiB = 1024 * 1024;
constexpr std::uint32_t kArgon2MaxLanes = 16;

constexpr char kKeyInfo[] = "wxdhost file v2: IDEA-CBC key, HMAC-SHA-256 key";

struct Header {
  std::uint8_t kind = kKindKeyFile;
  std::uint8_t salt[kSaltSize] = {};
  Argon2Params argon2{};
  std::uint8_t iv[IDEA_IV_SIZE] = {};
};

void storeLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t loadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void encodeHeader(const Header& header, std::uint8_t (&out)[kHeaderSize]) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, kFileMagic, sizeof kFileMagic);
  out[4] = kVersion2;
  out[5] = header.kind;
  std::memcpy(out + 8, header.salt, kSaltSize);
  storeLe32(out + 40, header.argon2.passes);
  storeLe32(out + 44, header.argon2.memoryKiB);
  storeLe32(out + 48, header.argon2.lanes);
  std::memcpy(out + 52, header.iv, IDEA_IV_SIZE);
}

// Everything but the tag is checked here, before any key work.
Header decodeHeader(const std::uint8_t (&in)[kHeaderSize], const std::string& name) {
  Header header;
  header.kind = in[5];
  if (in[6] != 0 || in[7] != 0) throw Failure(name + " has format version 2 with unknown flags");
  std::memcpy(header.salt, in + 8, kSaltSize);
  header.argon2 = {loadLe32(in + 40), loadLe32(in + 44), loadLe32(in + 48)};
  std::memcpy(header.iv, in + 52, IDEA_IV_SIZE);
  const Argon2Params& a = header.argon2;
  if (header.kind == kKindKeyFile) {
    if (a.passes != 0 || a.memoryKiB != 0 || a.lanes != 0)
      throw Failure(name + " is damaged: a key-file header with passphrase parameters");
  } else if (header.kind == kKindPassphrase) {
    if (a.passes < 1 || a.passes > kArgon2MaxPasses || a.lanes < 1 || a.lanes > kArgon2MaxLanes ||
        a.memoryKiB < 8 * a.lanes || a.memoryKiB > kArgon2MaxMemoryKiB)
      throw Failure(name + " asks for Argon2id with " + std::to_string(a.passes) + " passes, " +
                    std::to_string(a.memoryKiB) + " KiB and " + std::to_string(a.lanes) +
                    " lanes; wxdhost allows at most " + std::to_string(kArgon2MaxPasses) +
                    " passes, " + std::to_string(kArgon2MaxMemoryKiB) + " KiB and " +
                    std::to_string(kArgon2MaxLanes) + " lanes");
  } else {
    throw Failure(name + " has an unknown key kind " + std::to_string(header.kind));
  }
  return header;
}

const char* describeKind(std::uint8_t kind) {
  return kind == kKindKeyFile ? "a key file (--key-file)"
                              : "a passphrase (--passphrase or --passphrase-file)";
}

// The file's own keys, derived from the master secret and the file's salt.
struct FileKeys {
  Key cipher;
  SecretBytes<kSha256Size> mac;
};

void deriveFileKeys(const KeySource& source, const Header& header, bool encrypting,
                    FileKeys& keys) {
  SecretBytes<kSha256Size> master;
  std::size_t masterSize = 0;
  if (source.kind == KeySource::Kind::KeyFile) {
    Key key;
    readKeyFile(source.path, key);
    for (std::size_t i = 0; i < key.size(); ++i) master[i] = key[i];
    masterSize = key.size();
  } else {
    Passphrase passphrase;
    if (source.kind == KeySource::Kind::PassphraseTerminal)
      readPassphraseFromTerminal(encrypting, passphrase);
    else
      readPassphraseFile(source.path, passphrase);
    argon2id(header.argon2, passphrase.bytes.data(), passphrase.size, header.salt, kSaltSize,
             nullptr, 0, nullptr, 0, master.data(), master.size());
    masterSize = master.size();
  }
  SecretBytes<IDEA_KEY_SIZE + kSha256Size> okm;
  hkdfSha256(master.data(), masterSize, header.salt, kSaltSize,
             reinterpret_cast<const std::uint8_t*>(kKeyInfo), sizeof kKeyInfo - 1, okm.data(),
             okm.size());
  for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) keys.cipher[i] = okm[i];
  for (std::size_t i = 0; i < kSha256Size; ++i) keys.mac[i] = okm[IDEA_KEY_SIZE + i];
}

void headerTag(HmacSha256& mac, const std::uint8_t (&header)[kHeaderSize],
               std::uint8_t (&tag)[kTagSize]) {
  mac.update(header, sizeof header);
  mac.finish(tag);
}

void chunkTag(HmacSha256& mac, const std::uint8_t (&header)[kHeaderSize], std::uint64_t index,
              bool final, const std::uint8_t* ciphertext, std::size_t size,
              std::uint8_t (&tag)[kTagSize]) {
  std::uint8_t position[9];
  for (int i = 0; i < 8; ++i) position[i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
  position[8] = final ? 1 : 0;
  mac.update(header, sizeof header);
  mac.update(position, sizeof position);
  mac.update(ciphertext, size);
  mac.finish(tag);
}

// The chunk buffer holds plaintext, so it is wiped before it is freed.
class ChunkBuffer {
 public:
  ChunkBuffer() : bytes_(kChunkSize + kTagSize) {}
  ~ChunkBuffer() { secureWipe(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// PKCS#7: the count of padding bytes, 1 to 8, or 0 when the last block does not end in a valid
// padding. Reads all eight bytes whatever they hold.
std::size_t paddingOf(const std::uint8_t (&last)[IDEA_BLOCK_SIZE]) {
  const unsigned pad = last[IDEA_BLOCK_SIZE - 1];
  unsigned bad = (pad - 1u) >> 8 | (8u - pad) >> 8;  // nonzero unless 1 <= pad <= 8
  for (unsigned i = 0; i < IDEA_BLOCK_SIZE; ++i) {
    const unsigned inPad = (IDEA_BLOCK_SIZE - 1 - i - pad) >> 8 & 1u;  // i >= 8 - pad
    bad |= (0u - inPad) & (last[i] ^ pad);
  }
  return bad == 0 ? pad : 0;
}

std::size_t paddingOfTail(const std::uint8_t* data, std::size_t size) {
  std::uint8_t last[IDEA_BLOCK_SIZE];
  std::memcpy(last, data + size - IDEA_BLOCK_SIZE, IDEA_BLOCK_SIZE);
  const std::size_t pad = paddingOf(last);
  secureWipe(last, sizeof last);
  return pad;
}

// Version 1: one CBC stream under the key file's key, unauthenticated. The last block carries the
// padding, which only the end of the input identifies, so each full buffer is written except for
// its last block, which moves to the front and waits for more.
void decryptVersion1(const Driver& driver, const KeySource& source, const FileJob& job,
                     InputFile& in, OutputFile& out, const std::uint8_t (&prefix)[kPrefixSize]) {
  const std::string& name = in.label();
  if (prefix[5] != 0 || prefix[6] != 0 || prefix[7] != 0)
    throw Failure(name + " has format version 1 with unknown flags");
  if (source.kind != KeySource::Kind::KeyFile)
    throw Failure(name + " is in format version 1, which takes a key file (--key-file)");
  std::uint8_t iv[IDEA_IV_SIZE];
  if (in.read(iv, sizeof iv) != sizeof iv)
    throw Failure(name + " is not a wxdhost file: shorter than the 16-byte header");
  std::fprintf(stderr,
               "wxdhost: warning: %s is in format version 1, which carries no authentication: "
               "a changed file or a wrong key can go unnoticed\n",
               name.c_str());
  Key key;
  readKeyFile(source.path, key);
  Stream stream(driver, key, Direction::Decrypt, iv);
  key.wipe();
  ChunkBuffer buffer;
  Progress progress(in.regularSize(), job.progress);
  static_assert(kChunkSize + IDEA_BLOCK_SIZE <= kChunkSize + kTagSize, "room for the held block");
  std::size_t have = 0;
  for (;;) {
    have += in.read(buffer.data() + have, kChunkSize + IDEA_BLOCK_SIZE - have);
    if (have < kChunkSize + IDEA_BLOCK_SIZE) break;
    stream.process(buffer.data(), kChunkSize);
    out.write(buffer.data(), kChunkSize);
    progress.add(kChunkSize);
    std::memmove(buffer.data(), buffer.data() + kChunkSize, IDEA_BLOCK_SIZE);
    have = IDEA_BLOCK_SIZE;
  }
  if (have == 0) throw Failure(name + " is truncated: no ciphertext after the header");
  if (have % IDEA_BLOCK_SIZE != 0)
    throw Failure(name + " is truncated or damaged: not a whole number of 8-byte blocks");
  stream.process(buffer.data(), have);
  const std::size_t pad = paddingOfTail(buffer.data(), have);
  if (pad == 0)
    throw Failure(name + ": bad padding after decryption (wrong key, or a damaged file)");
  out.write(buffer.data(), have - pad);
  progress.add(have - pad);
  progress.finish();
  out.commit();
}

}  // namespace

void encryptFile(const Driver& driver, const KeySource& source, const FileJob& job) {
  InputFile in(job.inPath);
  OutputFile out(job.outPath, in, job.force, /*refuseTerminal=*/true);

  Header header;
  if (source.kind != KeySource::Kind::KeyFile) {
    header.kind = kKindPassphrase;
    header.argon2 = kArgon2Default;
  }
  fillRandom(header.salt, sizeof header.salt);
  FileKeys keys;
  deriveFileKeys(source, header, /*encrypting=*/true, keys);
  Stream stream(driver, keys.cipher, Direction::Encrypt, header.iv);
  keys.cipher.wipe();
  HmacSha256 mac(keys.mac.data(), keys.mac.size());
  keys.mac.wipe();

  std::uint8_t encoded[kHeaderSize];
  encodeHeader(header, encoded);
  std::uint8_t tag[kTagSize];
  headerTag(mac, encoded, tag);
  out.write(encoded, sizeof encoded);
  out.write(tag, sizeof tag);

  ChunkBuffer buffer;
  Progress progress(in.regularSize(), job.progress);
  for (std::uint64_t index = 0;; ++index) {
    const std::size_t n = in.read(buffer.data(), kChunkSize);
    // Every chunk but the last is full; the last holds what is left, 0 to 65535 bytes, and its
    // padding, a whole block of it when the plaintext ends on a block boundary.
    const bool final = n < kChunkSize;
    std::size_t size = n;
    if (final) {
      const std::size_t pad = IDEA_BLOCK_SIZE - n % IDEA_BLOCK_SIZE;
      std::memset(buffer.data() + n, static_cast<int>(pad), pad);
      size += pad;
    }
    stream.process(buffer.data(), size);
    chunkTag(mac, encoded, index, final, buffer.data(), size, tag);
    out.write(buffer.data(), size);
    out.write(tag, sizeof tag);
    progress.add(n);
    if (final) break;
  }
  progress.finish();
  out.commit();
}

void decryptFile(const Driver& driver, const KeySource& source, const FileJob& job) {
  InputFile in(job.inPath);
  OutputFile out(job.outPath, in, job.force, /*refuseTerminal=*/false);
  const std::string& name = in.label();

  std::uint8_t encoded[kHeaderSize];
  const std::size_t got = in.read(encoded, kPrefixSize);
  if (got < 4 || std::memcmp(encoded, kFileMagic, sizeof kFileMagic) != 0)
    throw Failure(
        name + " is not a wxdhost file: " + (got < 4 ? "shorter than its header" : "wrong magic"));
  if (got < kPrefixSize) throw Failure(name + " is truncated: shorter than its header");
  if (encoded[4] == kVersion1) {
    std::uint8_t prefix[kPrefixSize];
    std::memcpy(prefix, encoded, sizeof prefix);
    decryptVersion1(driver, source, job, in, out, prefix);
    return;
  }
  if (encoded[4] != kVersion2)
    throw Failure(name + " has format version " + std::to_string(encoded[4]) +
                  "; this wxdhost reads versions 1 and 2");
  std::uint8_t storedTag[kTagSize];
  if (in.read(encoded + kPrefixSize, kHeaderSize - kPrefixSize) != kHeaderSize - kPrefixSize ||
      in.read(storedTag, sizeof storedTag) != sizeof storedTag)
    throw Failure(name + " is truncated: shorter than its header");
  Header header = decodeHeader(encoded, name);
  const bool givenKeyFile = source.kind == KeySource::Kind::KeyFile;
  if (givenKeyFile != (header.kind == kKindKeyFile))
    throw Failure(name + " was encrypted under " + describeKind(header.kind));

  FileKeys keys;
  deriveFileKeys(source, header, /*encrypting=*/false, keys);
  HmacSha256 mac(keys.mac.data(), keys.mac.size());
  keys.mac.wipe();
  std::uint8_t tag[kTagSize];
  headerTag(mac, encoded, tag);
  if (!equalInConstantTime(tag, storedTag, kTagSize))
    throw Failure(name + ": wrong " + (givenKeyFile ? "key" : "passphrase") +
                  ", or the file's header is damaged");
  Stream stream(driver, keys.cipher, Direction::Decrypt, header.iv);
  keys.cipher.wipe();

  ChunkBuffer buffer;
  Progress progress(in.regularSize(), job.progress);
  for (std::uint64_t index = 0;; ++index) {
    const std::size_t n = in.read(buffer.data(), kChunkSize + kTagSize);
    auto chunk = [index] { return "chunk " + std::to_string(index); };
    if (n == 0) throw Failure(name + " is truncated: " + chunk() + " is missing");
    // Only the end of the input tells the last chunk from the others; the tag then says whether
    // the writer ended the file there too.
    const bool final = n < kChunkSize + kTagSize || in.atEnd();
    if (n < IDEA_BLOCK_SIZE + kTagSize || (n - kTagSize) % IDEA_BLOCK_SIZE != 0)
      throw Failure(name + " is truncated or damaged: " + chunk() + " is cut short");
    const std::size_t size = n - kTagSize;
    chunkTag(mac, encoded, index, final, buffer.data(), size, tag);
    if (!equalInConstantTime(tag, buffer.data() + size, kTagSize))
      throw Failure(name + " is damaged or truncated: " + chunk() + " fails authentication");
    stream.process(buffer.data(), size);
    if (!final) {
      out.write(buffer.data(), size);
      progress.add(size);
      continue;
    }
    // Authentic, so the padding is the writer's; still, a writer with the key could have made
    // any bytes, and those are refused rather than trusted.
    const std::size_t pad = paddingOfTail(buffer.data(), size);
    if (pad == 0) throw Failure(name + " is damaged: its authenticated padding is invalid");
    out.write(buffer.data(), size - pad);
    progress.add(size - pad);
    break;
  }
  progress.finish();
  out.commit();
}

}  // namespace wxdhost
