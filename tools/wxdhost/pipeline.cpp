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

std::string changedWhileRead(const std::string& name) {
  return name + " changed while wxdhost read it";
}

constexpr std::uint64_t kFileHeaderSize = kHeaderSize + kTagSize;
constexpr std::uint64_t kWriteBackStep = 8 * 1024 * 1024;

// Where the chunks lie, in the input and in the output: the first one's offset, and the distance
// from one to the next.
struct Placement {
  std::uint64_t inFirst, inStep, outFirst, outStep;
  std::uint64_t inAt(std::uint64_t index) const { return inFirst + index * inStep; }
  std::uint64_t outAt(std::uint64_t index) const { return outFirst + index * outStep; }
};
constexpr Placement kEncrypting = {0, kChunkSize, kFileHeaderSize, kRecordSize};
constexpr Placement kDecrypting = {kFileHeaderSize, kRecordSize, 0, kChunkSize};

// A chunk's work with its reading and writing at its own offsets around it, on the worker that
// does it, where the input or the output allows: so no one thread reads or writes every byte.
// The calling thread has told the chunk how many bytes to read (chunk.size).
class AtOffsets : public ChunkWork {
 public:
  // `in` and `out` are null where the calling thread reads or writes in order; `chained`: version
  // 2, whose chunks also read the last ciphertext block before them.
  AtOffsets(std::unique_ptr<ChunkWork> work, const Placement& placement, Source* in, Sink* out,
            bool chained, const std::string& name)
      : work_(std::move(work)),
        placement_(placement),
        in_(in),
        out_(out),
        chained_(chained),
        name_(name) {}

  void process(Chunk& chunk) override {
    if (in_ != nullptr) {
      const std::uint64_t at = placement_.inAt(chunk.index);
      // Fewer bytes than the size had when the run began: the file is shorter now.
      if (in_->readAt(at, chunk.bytes.data(), chunk.size) != chunk.size ||
          (chained_ && chunk.index > 0 &&
           in_->readAt(at - kTagSize - IDEA_BLOCK_SIZE, chunk.iv, sizeof chunk.iv) !=
               sizeof chunk.iv))
        throw Failure(changedWhileRead(name_));
    }
    work_->process(chunk);
    if (out_ == nullptr) return;
    const std::uint64_t at = placement_.outAt(chunk.index);
    out_->writeAt(at, chunk.bytes.data(), chunk.out);
    // The disk may start on what is written while the threads go on. The worker whose chunk
    // crosses a mark hints the stretch between the two marks before it, whose chunks are most
    // likely written by then (the pool holds fewer in flight); it waits for the system there,
    // not the calling thread, which would hold every worker up meanwhile.
    const std::uint64_t mark = (at + chunk.out) / kWriteBackStep;
    if (mark > at / kWriteBackStep && mark >= 2)
      out_->startWriteBack((mark - 2) * kWriteBackStep, kWriteBackStep);
  }

 private:
  const std::unique_ptr<ChunkWork> work_;
  const Placement& placement_;
  Source* const in_;
  Sink* const out_;
  const bool chained_;
  const std::string& name_;
};

// The reading and writing around the pool for one run: at offsets on the workers where the input
// and the output allow, in order on the calling thread where they do not.
class Transfer {
 public:
  // `chained`: version 2, whose output goes in order whatever it is. Its chunks verify their own
  // bytes, but each one's chain starts at the block before it, which only the chunk before it
  // verifies: written at offsets, a chunk could reach the temporary file before the damage to
  // that block is found.
  Transfer(Source& in, Sink& out, const Placement& placement, const StreamOptions& options,
           bool chained = false)
      : in_(in),
        out_(out),
        placement_(placement),
        options_(options),
        inSize_(in.positionedSize()),
        outAt_(out.positioned() && !chained),
        chained_(chained) {}

  // Offsets to read the input at, or empty: the calling thread reads it in order.
  const std::optional<std::uint64_t>& inSize() const { return inSize_; }

  std::unique_ptr<ChunkWork> around(std::unique_ptr<ChunkWork> work) {
    if (!inSize_ && !outAt_) return work;
    return std::make_unique<AtOffsets>(std::move(work), placement_, inSize_ ? &in_ : nullptr,
                                       outAt_ ? &out_ : nullptr, chained_, options_.name);
  }

  // What precedes the chunks: at offset 0, or first in order.
  void writeHead(const std::uint8_t* data, std::size_t size) {
    if (outAt_)
      out_.writeAt(headWritten_, data, size);
    else
      out_.write(data, size);
    headWritten_ += size;
  }

  // A chunk whose turn has come, on the calling thread: written now where the workers do not
  // write, and told to the progress. Before the last one goes out, an input read at offsets must
  // still end where it ended when the run began: one that grew was not read to its end.
  void release(const Chunk& chunk) {
    if (chunk.final && inSize_) {
      std::uint8_t byte;
      if (in_.readAt(*inSize_, &byte, 1) != 0) throw Failure(changedWhileRead(options_.name));
    }
    if (!outAt_) out_.write(chunk.bytes.data(), chunk.out);
    reportProgress(options_, chunk.plain);
  }

 private:
  Source& in_;
  Sink& out_;
  const Placement& placement_;
  const StreamOptions& options_;
  const std::optional<std::uint64_t> inSize_;
  const bool outAt_;
  const bool chained_;
  std::uint64_t headWritten_ = 0;
};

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
    // Version 2's next chunk starts its chain at this block; read at offsets, it reads the block
    // again, and the bytes it used must be these, which the tag covered.
    if (version_ == kVersion2)
      std::memcpy(chunk.tail, data + size - IDEA_BLOCK_SIZE, sizeof chunk.tail);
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

void encryptStream(const CipherModule& module, const Header& header, MasterSecret& master,
                   Source& in, Sink& out, const StreamOptions& options) {
  FileKeys keys;
  deriveFileKeys(kVersion3, master, header.salt, keys);
  master.bytes.wipe();
  master.size = 0;
  std::uint8_t encoded[kHeaderSize];
  encodeHeader(header, encoded);
  std::uint8_t tag[kTagSize];
  {
    HmacSha256 mac(keys.mac.data(), keys.mac.size());
    headerTag(mac, encoded, tag);
  }
  Transfer transfer(in, out, kEncrypting, options);
  transfer.writeHead(encoded, sizeof encoded);
  transfer.writeHead(tag, sizeof tag);

  const std::optional<std::uint64_t>& inSize = transfer.inSize();
  std::uint64_t next = 0;
  bool ended = false;
  runChunks(
      options.threads,
      [&] {
        return transfer.around(std::make_unique<EncryptWork>(module, encoded, keys));
      },
      [&](Chunk& chunk) {
        if (ended) return false;
        // Every chunk but the last is full; the last holds what is left, 0 to 65535 bytes, and
        // its padding, a whole block of it when the plaintext ends on a block boundary.
        chunk.index = next++;
        if (inSize) {
          const std::uint64_t left = *inSize - kEncrypting.inAt(chunk.index);
          chunk.size = left < kChunkSize ? static_cast<std::size_t>(left) : kChunkSize;
        } else {
          chunk.size = in.read(chunk.bytes.data(), kChunkSize);
        }
        chunk.plain = chunk.size;
        chunk.final = chunk.size < kChunkSize;
        ended = chunk.final;
        return true;
      },
      [&](const Chunk& chunk) { transfer.release(chunk); });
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

  const bool chained = header.version == kVersion2;
  Transfer transfer(in, out, kDecrypting, options, chained);
  const std::optional<std::uint64_t>& inSize = transfer.inSize();
  std::uint64_t next = 0;
  bool ended = false;
  // Version 2: the last ciphertext block read in order, or, read at offsets, the last one
  // authenticated.
  std::uint8_t chain[IDEA_IV_SIZE];
  std::memcpy(chain, header.iv, sizeof chain);
  runChunks(
      options.threads,
      [&] {
        return transfer.around(std::make_unique<DecryptWork>(module, encoded, header, keys, name));
      },
      [&](Chunk& chunk) {
        if (ended) return false;
        chunk.index = next++;
        chunk.error.clear();
        std::size_t n = 0;
        if (inSize) {
          const std::uint64_t at = kDecrypting.inAt(chunk.index);
          if (at < *inSize)
            n = *inSize - at < kRecordSize ? static_cast<std::size_t>(*inSize - at) : kRecordSize;
          chunk.final = at + n >= *inSize;
        } else {
          n = in.read(chunk.bytes.data(), kRecordSize);
          // Only the end of the input tells the last chunk from the others; the tag then says
          // whether the writer ended the file there too.
          chunk.final = n < kRecordSize || (n > 0 && in.atEnd());
        }
        if (n == 0) {
          chunk.error = name + " is truncated: " + chunkName(chunk.index) + " is missing";
          return true;
        }
        ended = chunk.final;
        if (n < IDEA_BLOCK_SIZE + kTagSize || (n - kTagSize) % IDEA_BLOCK_SIZE != 0) {
          chunk.error =
              name + " is truncated or damaged: " + chunkName(chunk.index) + " is cut short";
          return true;
        }
        chunk.size = n;
        // Read at offsets, chunk 0 takes the header's IV and every other its own block before it.
        if (!inSize || chunk.index == 0) std::memcpy(chunk.iv, chain, sizeof chain);
        if (!inSize)
          std::memcpy(chain, chunk.bytes.data() + n - kTagSize - IDEA_BLOCK_SIZE, sizeof chain);
        return true;
      },
      [&](const Chunk& chunk) {
        if (chained && inSize) {
          if (std::memcmp(chunk.iv, chain, sizeof chain) != 0)
            throw Failure(changedWhileRead(name));
          std::memcpy(chain, chunk.tail, sizeof chain);
        }
        transfer.release(chunk);
      });
}

}  // namespace wxdhost
