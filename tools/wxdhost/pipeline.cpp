// SPDX-License-Identifier: MIT
// pipeline.cpp - the formats' streams: the header, the work on each chunk, and the reading and
// writing of chunks around the ordered pool.
#include "pipeline.h"

#include <cstring>
#include <memory>
#include <optional>

#include "failure.h"
#include "ordered_pool.h"

namespace wxdhost {

namespace {

using namespace format;

static_assert(kRecordSize == kChunkCapacity, "a chunk holds one record");

void reportProgress(const StreamOptions& options, std::uint64_t bytes) {
  if (options.progress) options.progress(bytes);
}

std::string chunkName(std::uint64_t index) {
  return "chunk " + std::to_string(index);
}

class EncryptWork : public ChunkWork {
 public:
  EncryptWork(const CipherModule& module, const std::uint8_t (&header)[kHeaderSize],
              const FileKeys& keys)
      : module_(module),
        header_(header),
        mac_(keys.mac.data(), keys.mac.size()),
        chunkKeys_(keys.chunkSecret.data(), keys.chunkSecret.size()) {}

  void process(Chunk& chunk) override {
    std::uint8_t* data = chunk.bytes.data();
    if (chunk.final) chunk.size = pad(data, chunk.size);
    ChunkKey key;
    deriveChunkKey(chunkKeys_, chunk.index, key);
    {
      CipherStream stream(module_, key.key, Direction::Encrypt, key.iv);
      stream.process(data, chunk.size);
    }
    std::uint8_t tag[kTagSize];
    chunkTag(mac_, header_, chunk.index, chunk.final, data, chunk.size, tag);
    std::memcpy(data + chunk.size, tag, kTagSize);
    chunk.out = chunk.size + kTagSize;
  }

 private:
  const CipherModule& module_;
  const std::uint8_t (&header_)[kHeaderSize];
  HmacSha256 mac_;
  HmacSha256 chunkKeys_;
};

class DecryptWork : public ChunkWork {
 public:
  DecryptWork(const CipherModule& module, const std::uint8_t (&header)[kHeaderSize],
              const Header& decoded, const FileKeys& keys, const std::string& name)
      : module_(module),
        header_(header),
        version_(decoded.version),
        name_(name),
        mac_(keys.mac.data(), keys.mac.size()) {
    if (version_ == kVersion3)
      chunkKeys_.emplace(keys.chunkSecret.data(), keys.chunkSecret.size());
    else
      fileStream_ =
          std::make_unique<CipherStream>(module, keys.cipher, Direction::Decrypt, decoded.iv);
  }

  void process(Chunk& chunk) override {
    std::uint8_t* data = chunk.bytes.data();
    const std::size_t size = chunk.size - kTagSize;
    std::uint8_t tag[kTagSize];
    chunkTag(mac_, header_, chunk.index, chunk.final, data, size, tag);
    if (!equalInConstantTime(tag, data + size, kTagSize))
      throw Failure(name_ + " is damaged or truncated: " + chunkName(chunk.index) +
                    " fails authentication");
    if (version_ == kVersion3) {
      ChunkKey key;
      deriveChunkKey(*chunkKeys_, chunk.index, key);
      CipherStream stream(module_, key.key, Direction::Decrypt, key.iv);
      stream.process(data, size);
    } else {
      // Version 2's chunks are pieces of one CBC stream: each one's chain starts at the last
      // ciphertext block before it, so they too decrypt independently.
      fileStream_->decryptFrom(chunk.iv, data, size);
    }
    chunk.out = size;
    if (chunk.final) {
      // Authentic, so the padding is the writer's; still, a writer with the key could have made
      // any bytes, and those are refused rather than trusted.
      const std::size_t padding = paddingOf(data, size);
      if (padding == 0) throw Failure(name_ + " is damaged: its authenticated padding is invalid");
      chunk.out = size - padding;
    }
    chunk.plain = chunk.out;
  }

 private:
  const CipherModule& module_;
  const std::uint8_t (&header_)[kHeaderSize];
  const std::uint8_t version_;
  const std::string& name_;
  HmacSha256 mac_;
  std::optional<HmacSha256> chunkKeys_;
  std::unique_ptr<CipherStream> fileStream_;
};

// Version 1: one CBC stream under the key file's key, unauthenticated, on the calling thread.
// The last block carries the padding, which only the end of the input identifies, so each full
// buffer is written except for its last block, which moves to the front and waits for more.
void decryptVersion1(const CipherModule& module, Source& in, Sink& out,
                     const DecryptOptions& options) {
  const std::string& name = options.name;
  if (!options.acceptVersion1)
    throw Failure(name + " is in format version 1, which carries no authentication");
  options.acceptVersion1();
  std::uint8_t iv[IDEA_IV_SIZE];
  if (in.read(iv, sizeof iv) != sizeof iv)
    throw Failure(name + " is not a wxdhost file: shorter than the 16-byte header");
  Header header;
  header.version = kVersion1;
  MasterSecret master;
  options.secret(header, master);
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = master.bytes[i];
  master.bytes.wipe();
  CipherStream stream(module, key, Direction::Decrypt, iv);
  key.wipe();
  Chunk buffer;
  static_assert(kChunkSize + IDEA_BLOCK_SIZE <= kRecordSize, "room for the held block");
  std::uint8_t* data = buffer.bytes.data();
  std::size_t have = 0;
  for (;;) {
    have += in.read(data + have, kChunkSize + IDEA_BLOCK_SIZE - have);
    if (have < kChunkSize + IDEA_BLOCK_SIZE) break;
    stream.process(data, kChunkSize);
    out.write(data, kChunkSize);
    reportProgress(options, kChunkSize);
    std::memmove(data, data + kChunkSize, IDEA_BLOCK_SIZE);
    have = IDEA_BLOCK_SIZE;
  }
  if (have == 0) throw Failure(name + " is truncated: no ciphertext after the header");
  if (have % IDEA_BLOCK_SIZE != 0)
    throw Failure(name + " is truncated or damaged: not a whole number of 8-byte blocks");
  stream.process(data, have);
  const std::size_t padding = paddingOf(data, have);
  if (padding == 0)
    throw Failure(name + ": bad padding after decryption (wrong key, or a damaged file)");
  out.write(data, have - padding);
  reportProgress(options, have - padding);
}

}  // namespace

void encryptStream(const CipherModule& module, const Header& header, const MasterSecret& master,
                   Source& in, Sink& out, const StreamOptions& options) {
  FileKeys keys;
  deriveFileKeys(kVersion3, master, header.salt, keys);
  std::uint8_t encoded[kHeaderSize];
  encodeHeader(header, encoded);
  std::uint8_t tag[kTagSize];
  {
    HmacSha256 mac(keys.mac.data(), keys.mac.size());
    headerTag(mac, encoded, tag);
  }
  out.write(encoded, sizeof encoded);
  out.write(tag, sizeof tag);

  std::uint64_t next = 0;
  bool ended = false;
  runChunks(
      options.threads, [&] { return std::make_unique<EncryptWork>(module, encoded, keys); },
      [&](Chunk& chunk) {
        if (ended) return false;
        // Every chunk but the last is full; the last holds what is left, 0 to 65535 bytes, and
        // its padding, a whole block of it when the plaintext ends on a block boundary.
        chunk.index = next++;
        chunk.size = in.read(chunk.bytes.data(), kChunkSize);
        chunk.plain = chunk.size;
        chunk.final = chunk.size < kChunkSize;
        ended = chunk.final;
        return true;
      },
      [&](const Chunk& chunk) {
        out.write(chunk.bytes.data(), chunk.out);
        reportProgress(options, chunk.plain);
      });
}

void decryptStream(const CipherModule& module, Source& in, Sink& out,
                   const DecryptOptions& options) {
  const std::string& name = options.name;
  std::uint8_t encoded[kHeaderSize];
  const std::size_t got = in.read(encoded, kPrefixSize);
  if (versionOf(encoded, got, name) == kVersion1) {
    decryptVersion1(module, in, out, options);
    return;
  }
  std::uint8_t storedTag[kTagSize];
  if (in.read(encoded + kPrefixSize, kHeaderSize - kPrefixSize) != kHeaderSize - kPrefixSize ||
      in.read(storedTag, sizeof storedTag) != sizeof storedTag)
    throw Failure(name + " is truncated: shorter than its header");
  const Header header = decodeHeader(encoded, name);

  FileKeys keys;
  {
    MasterSecret master;
    options.secret(header, master);
    deriveFileKeys(header.version, master, header.salt, keys);
  }
  {
    HmacSha256 mac(keys.mac.data(), keys.mac.size());
    std::uint8_t tag[kTagSize];
    headerTag(mac, encoded, tag);
    if (!equalInConstantTime(tag, storedTag, kTagSize))
      throw Failure(name + ": wrong " + (header.kind == KeyKind::KeyFile ? "key" : "passphrase") +
                    ", or the file's header is damaged");
  }

  std::uint64_t next = 0;
  bool ended = false;
  std::uint8_t chain[IDEA_IV_SIZE];  // version 2: the last ciphertext block read
  std::memcpy(chain, header.iv, sizeof chain);
  runChunks(
      options.threads,
      [&] { return std::make_unique<DecryptWork>(module, encoded, header, keys, name); },
      [&](Chunk& chunk) {
        if (ended) return false;
        chunk.index = next++;
        chunk.error.clear();
        const std::size_t n = in.read(chunk.bytes.data(), kRecordSize);
        if (n == 0) {
          chunk.error = name + " is truncated: " + chunkName(chunk.index) + " is missing";
          return true;
        }
        // Only the end of the input tells the last chunk from the others; the tag then says
        // whether the writer ended the file there too.
        chunk.final = n < kRecordSize || in.atEnd();
        ended = chunk.final;
        if (n < IDEA_BLOCK_SIZE + kTagSize || (n - kTagSize) % IDEA_BLOCK_SIZE != 0) {
          chunk.error =
              name + " is truncated or damaged: " + chunkName(chunk.index) + " is cut short";
          return true;
        }
        chunk.size = n;
        std::memcpy(chunk.iv, chain, sizeof chain);
        std::memcpy(chain, chunk.bytes.data() + n - kTagSize - IDEA_BLOCK_SIZE, sizeof chain);
        return true;
      },
      [&](const Chunk& chunk) {
        out.write(chunk.bytes.data(), chunk.out);
        reportProgress(options, chunk.plain);
      });
}

}  // namespace wxdhost
