// file_crypt.cpp - streaming a file through a driver stream in fixed-size chunks.
#include "file_crypt.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "failure.h"
#include "os.h"
#include "secure.h"

namespace wxdhost {

namespace {

static_assert(kChunkSize % IDEA_BLOCK_SIZE == 0, "chunks hold whole blocks");

std::string describe(const std::string& path) {
  return path == "-" ? std::string("standard input") : path;
}

class InputFile {
 public:
  explicit InputFile(const std::string& path) : label_(describe(path)) {
    if (path == "-") {
      stream_ = stdin;
      setBinaryMode(stdin);
      return;
    }
    stream_ = std::fopen(path.c_str(), "rb");
    if (stream_ == nullptr) throw Failure("cannot open " + path + ": " + systemErrorText(errno));
    owned_ = true;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() {
    if (owned_) std::fclose(stream_);
  }

  const std::string& label() const { return label_; }
  std::FILE* stream() const { return stream_; }

  // Reads until `size` bytes are in or the input ends; returns the count.
  std::size_t readFull(std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      std::size_t n = std::fread(out + got, 1, size - got, stream_);
      got += n;
      if (n == 0) {
        if (std::ferror(stream_))
          throw Failure("cannot read " + label_ + ": " + systemErrorText(errno));
        break;
      }
    }
    return got;
  }

 private:
  std::string label_;
  std::FILE* stream_ = nullptr;
  bool owned_ = false;
};

void writeAll(std::FILE* out, const std::string& outPath, const std::uint8_t* data,
              std::size_t size) {
  if (size != 0 && std::fwrite(data, 1, size, out) != size)
    throw Failure("cannot write " + (outPath == "-" ? std::string("standard output") : outPath) +
                  ": " + systemErrorText(errno));
}

// The chunk buffer holds plaintext, so it is wiped before it is freed.
class ChunkBuffer {
 public:
  ChunkBuffer() : bytes_(kChunkSize + IDEA_BLOCK_SIZE) {}
  ~ChunkBuffer() { secureWipe(bytes_.data(), bytes_.size()); }
  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A progress line on a terminal stderr, for runs of more than a second: bytes done, throughput,
// and the share done when the input is a regular file of known size.
class Progress {
 public:
  explicit Progress(std::FILE* in)
      : enabled_(isTerminal(stderr)), total_(regularFileSize(in)), start_(Clock::now()) {}
  ~Progress() {
    if (shown_) std::fputc('\n', stderr);
  }

  void add(std::size_t bytes) {
    done_ += bytes;
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - lastShown_ < std::chrono::milliseconds(250))
      return;
    lastShown_ = now;
    show(now);
  }

  // The closing figures, once a line is on the screen.
  void finish() {
    if (shown_) show(Clock::now());
  }

 private:
  using Clock = std::chrono::steady_clock;

  void show(Clock::time_point now) {
    shown_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double mib = static_cast<double>(done_) / (1024.0 * 1024.0);
    const double rate = static_cast<double>(done_) / 1e6 / seconds;
    if (total_ && *total_ > 0)
      std::fprintf(stderr, "\rwxdhost: %.1f MiB (%3.0f%%), %.1f MB/s   ", mib,
                   100.0 * static_cast<double>(done_) / static_cast<double>(*total_), rate);
    else
      std::fprintf(stderr, "\rwxdhost: %.1f MiB, %.1f MB/s   ", mib, rate);
    std::fflush(stderr);
  }

  bool enabled_;
  std::optional<std::uint64_t> total_;
  Clock::time_point start_;
  Clock::time_point lastShown_{};
  std::uint64_t done_ = 0;
  bool shown_ = false;
};

}  // namespace

void encryptFile(const Driver& driver, const Key& key, const std::string& inPath,
                 const std::string& outPath) {
  InputFile in(inPath);
  std::uint8_t iv[IDEA_IV_SIZE] = {};
  Stream stream(driver, key, Direction::Encrypt, iv);
  OutputFile out(outPath);

  std::uint8_t header[kFileHeaderSize + IDEA_IV_SIZE] = {};
  std::memcpy(header, kFileMagic, sizeof kFileMagic);
  header[sizeof kFileMagic] = kFileVersion;
  std::memcpy(header + kFileHeaderSize, iv, sizeof iv);
  writeAll(out.stream(), outPath, header, sizeof header);

  ChunkBuffer buffer;
  Progress progress(in.stream());
  for (;;) {
    std::size_t n = in.readFull(buffer.data(), kChunkSize);
    if (n == kChunkSize) {
      stream.process(buffer.data(), n);
      writeAll(out.stream(), outPath, buffer.data(), n);
      progress.add(n);
      continue;
    }
    // The end: 1 to 8 bytes of padding, a whole block of them when the input ended on a block
    // boundary, so that decryption can always tell padding from data.
    const std::size_t pad = IDEA_BLOCK_SIZE - n % IDEA_BLOCK_SIZE;
    std::memset(buffer.data() + n, static_cast<int>(pad), pad);
    stream.process(buffer.data(), n + pad);
    writeAll(out.stream(), outPath, buffer.data(), n + pad);
    progress.add(n);
    break;
  }
  progress.finish();
  out.commit();
}

void decryptFile(const Driver& driver, const Key& key, const std::string& inPath,
                 const std::string& outPath) {
  InputFile in(inPath);
  const std::string& name = in.label();

  std::uint8_t header[kFileHeaderSize + IDEA_IV_SIZE];
  if (in.readFull(header, sizeof header) != sizeof header)
    throw Failure(name + " is not a wxdhost file: shorter than the 16-byte header");
  if (std::memcmp(header, kFileMagic, sizeof kFileMagic) != 0)
    throw Failure(name + " is not a wxdhost file: wrong magic");
  if (header[4] != kFileVersion || header[5] != 0 || header[6] != 0 || header[7] != 0)
    throw Failure(name + " has format version " + std::to_string(header[4]) +
                  (header[4] == kFileVersion ? " with unknown flags" : "") +
                  "; this wxdhost reads version 1");
  std::uint8_t iv[IDEA_IV_SIZE];
  std::memcpy(iv, header + kFileHeaderSize, sizeof iv);

  Stream stream(driver, key, Direction::Decrypt, iv);
  OutputFile out(outPath);
  ChunkBuffer buffer;
  Progress progress(in.stream());

  // The last block carries the padding, which only EOF identifies: a full buffer is written
  // except for its last block, which moves to the front and waits for more.
  std::size_t have = 0;
  for (;;) {
    have += in.readFull(buffer.data() + have, kChunkSize + IDEA_BLOCK_SIZE - have);
    if (have < kChunkSize + IDEA_BLOCK_SIZE) break;
    stream.process(buffer.data(), kChunkSize);
    writeAll(out.stream(), outPath, buffer.data(), kChunkSize);
    progress.add(kChunkSize);
    std::memmove(buffer.data(), buffer.data() + kChunkSize, IDEA_BLOCK_SIZE);
    have = IDEA_BLOCK_SIZE;
  }
  if (have == 0) throw Failure(name + " is truncated: no ciphertext after the header");
  if (have % IDEA_BLOCK_SIZE != 0)
    throw Failure(name + " is truncated or damaged: not a whole number of 8-byte blocks");
  stream.process(buffer.data(), have);

  const std::uint8_t* last = buffer.data() + have - IDEA_BLOCK_SIZE;
  const unsigned pad = last[IDEA_BLOCK_SIZE - 1];
  bool padOk = pad >= 1 && pad <= IDEA_BLOCK_SIZE;
  for (unsigned i = 0; padOk && i < pad; ++i) padOk = last[IDEA_BLOCK_SIZE - 1 - i] == pad;
  if (!padOk) throw Failure(name + ": bad padding after decryption (wrong key, or a damaged file)");
  writeAll(out.stream(), outPath, buffer.data(), have - pad);
  progress.add(have - pad);
  progress.finish();
  out.commit();
}

}  // namespace wxdhost
