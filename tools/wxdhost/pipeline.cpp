// SPDX-License-Identifier: MIT
// pipeline.cpp - the chunks of a file read in order, processed side by side, written in order.
#include "pipeline.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "failure.h"
#include "threads.h"

namespace wxdhost {

namespace {

using namespace format;

// One chunk on its way: read on the calling thread, processed on a worker, written on the
// calling thread. Its buffer holds plaintext, so it is wiped before it is freed.
struct Chunk {
  Chunk() : bytes(kRecordSize) {}
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() { secureWipe(bytes.data(), bytes.size()); }

  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;     // bytes read: plaintext, or ciphertext and tag
  std::size_t out = 0;      // bytes to write once processed
  std::uint64_t plain = 0;  // plaintext bytes, for the progress
  std::uint64_t index = 0;
  bool final = false;
  std::uint8_t iv[IDEA_IV_SIZE] = {};  // version 2: the last ciphertext block before the chunk
  // A problem found while reading or processing the chunk, reported when its turn to be written
  // comes, so that the chunks before it are written first.
  std::string error;
};

// What one thread does to a chunk; each thread has its own, and so its own HMAC contexts and
// work contexts.
class ChunkWork {
 public:
  virtual ~ChunkWork() = default;
  virtual void process(Chunk& chunk) = 0;

  void processKeepingError(Chunk& chunk) {
    if (!chunk.error.empty()) return;
    try {
      process(chunk);
    } catch (const std::exception& e) {
      chunk.error = e.what();
    }
  }
};

using WorkFactory = std::function<std::unique_ptr<ChunkWork>()>;
using ReadChunk = std::function<bool(Chunk&)>;  // false: no more chunks
using WriteChunk = std::function<void(const Chunk&)>;

void writeOrThrow(const WriteChunk& write, const Chunk& chunk) {
  if (!chunk.error.empty()) throw Failure(chunk.error);
  write(chunk);
}

// Everything on the calling thread, one chunk at a time.
void runOnCallingThread(const WorkFactory& makeWork, const ReadChunk& read,
                        const WriteChunk& write) {
  const std::unique_ptr<ChunkWork> work = makeWork();
  Chunk chunk;
  while (read(chunk)) {
    work->processKeepingError(chunk);
    writeOrThrow(write, chunk);
  }
}

// Chunks travel between the threads in batches, so that the handing over (a lock, and waking a
// thread) is paid once for several chunks rather than for each.
constexpr std::size_t kChunksPerBatch = 4;

struct Batch {
  Batch() : chunks(kChunksPerBatch) {}
  std::vector<Chunk> chunks;
  std::size_t count = 0;
};

// A ring of 2 batches per thread. The calling thread reads into free slots and publishes them in
// order; workers take published batches in order; the calling thread writes the oldest once it
// is done. Workers start as batches arrive, so a small file starts few threads.
class WorkerPool {
 public:
  WorkerPool(unsigned threads, const WorkFactory& makeWork)
      : maxWorkers_(threads),
        makeWork_(makeWork),
        slots_(2 * static_cast<std::size_t>(threads)),
        states_(slots_.size(), State::Free) {
    workers_.reserve(threads);  // never moved once a thread holds its element's address
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Workers finish the batch in their hands; the rest is dropped unprocessed.
  ~WorkerPool() {
    {
      Locked locked(mutex_);
      stopping_ = true;
    }
    work_.notifyAll();
    for (Worker& w : workers_) w.thread->join();
  }

  void run(const ReadChunk& read, const WriteChunk& write) {
    std::uint64_t readCount = 0;
    std::uint64_t written = 0;
    bool ended = false;
    for (;;) {
      if (!ended && readCount - written < slots_.size()) {
        Batch& batch = slot(readCount);
        batch.count = 0;
        while (batch.count < kChunksPerBatch && !ended) {
          Chunk& chunk = batch.chunks[batch.count];
          if (!read(chunk)) {
            ended = true;
            break;
          }
          ++batch.count;
          if (!chunk.error.empty()) ended = true;  // nothing after a bad chunk is read
        }
        if (batch.count == 0) continue;
        publish(++readCount);
        // Whatever is done at the head goes out now rather than after the next read.
        while (written < readCount && isDone(written)) writeSlot(write, written++);
        continue;
      }
      if (written == readCount) return;
      waitUntilDone(written);
      writeSlot(write, written++);
    }
  }

 private:
  enum class State { Free, Published, Done };
  struct Worker {
    WorkerPool* pool;
    std::unique_ptr<ChunkWork> work;
    std::unique_ptr<Thread> thread;
  };

  std::size_t at(std::uint64_t sequence) const {
    return static_cast<std::size_t>(sequence % slots_.size());
  }
  Batch& slot(std::uint64_t sequence) { return slots_[at(sequence)]; }
  State& state(std::uint64_t sequence) { return states_[at(sequence)]; }

  void publish(std::uint64_t published) {
    {
      Locked locked(mutex_);
      state(published - 1) = State::Published;
      published_ = published;
    }
    // One more worker while every one started has a batch of its own to do.
    if (workers_.size() < maxWorkers_ && workers_.size() < published) startWorker();
    work_.notifyOne();
  }

  void startWorker() {
    workers_.push_back({this, makeWork_(), nullptr});
    Worker& worker = workers_.back();
    try {
      worker.thread = std::make_unique<Thread>(&WorkerPool::workerMain, &worker);
    } catch (...) {
      workers_.pop_back();
      // The chunks still get done by the workers there are; without any, nothing would be.
      if (workers_.empty()) throw;
    }
  }

  static void workerMain(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    worker->pool->workLoop(*worker->work);
  }

  void workLoop(ChunkWork& work) {
    mutex_.lock();
    for (;;) {
      while (!stopping_ && taken_ == published_) work_.wait(mutex_);
      if (stopping_) break;
      const std::uint64_t sequence = taken_++;
      mutex_.unlock();
      Batch& batch = slot(sequence);
      for (std::size_t i = 0; i < batch.count; ++i) work.processKeepingError(batch.chunks[i]);
      mutex_.lock();
      state(sequence) = State::Done;
      done_.notifyOne();  // only the calling thread waits for it
    }
    mutex_.unlock();
  }

  bool isDone(std::uint64_t sequence) {
    Locked locked(mutex_);
    return state(sequence) == State::Done;
  }

  void waitUntilDone(std::uint64_t sequence) {
    Locked locked(mutex_);
    while (state(sequence) != State::Done) done_.wait(mutex_);
  }

  void writeSlot(const WriteChunk& write, std::uint64_t sequence) {
    Batch& batch = slot(sequence);
    for (std::size_t i = 0; i < batch.count; ++i) writeOrThrow(write, batch.chunks[i]);
    Locked locked(mutex_);
    state(sequence) = State::Free;
  }

  const unsigned maxWorkers_;
  const WorkFactory& makeWork_;
  std::vector<Batch> slots_;
  Mutex mutex_;
  Condition work_;  // a batch was published, or the pool is stopping
  Condition done_;  // a batch is done
  std::vector<State> states_;
  std::uint64_t published_ = 0;  // batches handed to the workers
  std::uint64_t taken_ = 0;      // batches a worker has begun
  bool stopping_ = false;
  std::vector<Worker> workers_;
};

void runChunks(unsigned threads, const WorkFactory& makeWork, const ReadChunk& read,
               const WriteChunk& write) {
  if (threads > kMaxThreads) threads = kMaxThreads;
  if (threads <= 1) {
    runOnCallingThread(makeWork, read, write);
    return;
  }
  WorkerPool pool(threads, makeWork);
  pool.run(read, write);
}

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
                     const DecryptOptions& options, const std::uint8_t (&prefix)[kPrefixSize]) {
  const std::string& name = options.name;
  if (prefix[5] != 0 || prefix[6] != 0 || prefix[7] != 0)
    throw Failure(name + " has format version 1 with unknown flags");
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
  if (got < 4 || std::memcmp(encoded, kMagic, sizeof kMagic) != 0)
    throw Failure(
        name + " is not a wxdhost file: " + (got < 4 ? "shorter than its header" : "wrong magic"));
  if (got < kPrefixSize) throw Failure(name + " is truncated: shorter than its header");
  if (encoded[4] == kVersion1) {
    std::uint8_t prefix[kPrefixSize];
    std::memcpy(prefix, encoded, sizeof prefix);
    decryptVersion1(module, in, out, options, prefix);
    return;
  }
  if (encoded[4] != kVersion2 && encoded[4] != kVersion3)
    throw Failure(name + " has format version " + std::to_string(encoded[4]) +
                  "; this wxdhost reads versions 1 to 3");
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
