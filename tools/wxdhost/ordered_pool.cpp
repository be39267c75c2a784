// SPDX-License-Identifier: MIT
// ordered_pool.cpp - the worker pool: a ring of batches of chunks, filled and emptied in order.
#include "ordered_pool.h"

#include "failure.h"
#include "threads.h"

namespace wxdhost {

namespace {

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

// Its chunks are made when the batch is first filled, so that a small input pays for the
// buffers (and their wiping) of the slots it uses, not of the whole ring.
struct Batch {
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
        if (batch.chunks.empty()) batch.chunks = std::vector<Chunk>(kChunksPerBatch);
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
    // One more worker while every one started has a batch of its own to do; none once the
    // calling thread works alone, which takes the batches in order itself.
    if (!alone_ && workers_.size() < maxWorkers_ && workers_.size() < published) startWorker();
    work_.notifyOne();
  }

  void startWorker() {
    workers_.push_back({this, makeWork_(), nullptr});
    Worker& worker = workers_.back();
    try {
      worker.thread = std::make_unique<Thread>(&WorkerPool::workerMain, &worker);
    } catch (...) {
      // The chunks still get done by the workers there are; without any (a process limit), by
      // the calling thread, with the work made for the worker that did not start.
      if (workers_.size() == 1) alone_ = std::move(worker.work);
      workers_.pop_back();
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
      // Only the calling thread waits, and only for the oldest batch: waking it for any other
      // would cost a switch and a core for nothing.
      if (sequence == waitingFor_) done_.notifyOne();
    }
    mutex_.unlock();
  }

  bool isDone(std::uint64_t sequence) {
    Locked locked(mutex_);
    return state(sequence) == State::Done;
  }

  void waitUntilDone(std::uint64_t sequence) {
    if (alone_) {
      Batch& batch = slot(sequence);
      for (std::size_t i = 0; i < batch.count; ++i) alone_->processKeepingError(batch.chunks[i]);
      Locked locked(mutex_);
      state(sequence) = State::Done;
      return;
    }
    Locked locked(mutex_);
    waitingFor_ = sequence;
    while (state(sequence) != State::Done) done_.wait(mutex_);
    waitingFor_ = kNobody;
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
  static constexpr std::uint64_t kNobody = ~std::uint64_t{0};
  std::uint64_t waitingFor_ = kNobody;  // the batch the calling thread waits for
  bool stopping_ = false;
  std::vector<Worker> workers_;
  std::unique_ptr<ChunkWork> alone_;  // the calling thread's, when no worker could start
};

}  // namespace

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

}  // namespace wxdhost
