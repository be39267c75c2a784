// SPDX-License-Identifier: MIT
// format_test.cpp - the file formats over memory, through the real module: the derivation's
// known answers, round trips on any number of threads, every header bound, and the tamper tables
// (bytes changed, cuts, chunks dropped, repeated, swapped and spliced) for versions 2 and 3, with
// what reaches the output before each refusal. The committed fixtures of several chunks too.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cipher_module.h"
#include "failure.h"
#include "format.h"
#include "hex.h"
#include "memory_stream.h"
#include "pipeline.h"

namespace {

using namespace wxdhost;
using namespace wxdhost::format;
using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes bytesOf(const T& secret, std::size_t size) {
  return Bytes(secret.data(), secret.data() + size);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Not random, but no two blocks alike, so a chunk in the wrong place decrypts to other bytes.
Bytes patterned(std::size_t size, std::uint32_t seed = 1) {
  Bytes out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// The secret of the derivation's known answers: key bytes 00..0f, salt bytes 20..3f.
void knownMaster(MasterSecret& master) {
  for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) master.bytes[i] = static_cast<std::uint8_t>(i);
  master.size = IDEA_KEY_SIZE;
}

Header knownHeader(std::uint8_t version = kVersion3, std::uint8_t saltSeed = 0x20) {
  Header header;
  header.version = version;
  for (std::size_t i = 0; i < kSaltSize; ++i)
    header.salt[i] = static_cast<std::uint8_t>(saltSeed + i);
  if (version == kVersion2)
    for (std::size_t i = 0; i < IDEA_IV_SIZE; ++i)
      header.iv[i] = static_cast<std::uint8_t>(0x90 + i);
  return header;
}

// How the pipeline meets its input and output: in order on the calling thread (a pipe), or at
// offsets on the workers (a regular file; the temporary file of a regular OUT).
struct Io {
  bool inAt = false;
  bool outAt = false;
};
const Io kIos[] = {{false, false}, {true, false}, {false, true}, {true, true}};
std::string nameOf(const Io& io) {
  return std::string(io.inAt ? "input at offsets" : "input in order") + ", " +
         (io.outAt ? "output at offsets" : "output in order");
}

Bytes encryptV3(const Bytes& plain, unsigned threads = 1, std::uint8_t saltSeed = 0x20,
                const Io& io = {}) {
  MasterSecret master;
  knownMaster(master);
  MemorySource in(plain, io.inAt);
  MemorySink out(io.outAt);
  StreamOptions options;
  options.threads = threads;
  encryptStream(moduleUnderTest(), knownHeader(kVersion3, saltSeed), master, in, out, options);
  return out.bytes;
}

// Version 2 as the tool wrote it: one CBC stream under the file's key, cut into chunks.
Bytes encryptV2(const Bytes& plain, std::uint8_t saltSeed = 0x20) {
  MasterSecret master;
  knownMaster(master);
  const Header header = knownHeader(kVersion2, saltSeed);
  FileKeys keys;
  deriveFileKeys(kVersion2, master, header.salt, keys);
  HmacSha256 mac(keys.mac.data(), keys.mac.size());
  std::uint8_t encoded[kHeaderSize];
  encodeHeader(header, encoded);
  std::uint8_t tag[kTagSize];
  headerTag(mac, encoded, tag);
  Bytes out(kHeaderSize + kTagSize);
  std::memcpy(out.data(), encoded, kHeaderSize);
  std::memcpy(out.data() + kHeaderSize, tag, kTagSize);
  CipherStream stream(moduleUnderTest(), keys.cipher, Direction::Encrypt, header.iv);
  Bytes chunk(kChunkSize + IDEA_BLOCK_SIZE);
  for (std::uint64_t index = 0, at = 0;; ++index) {
    const std::size_t n = std::min(kChunkSize, plain.size() - at);
    if (n > 0) std::memcpy(chunk.data(), plain.data() + at, n);
    at += n;
    const bool final = n < kChunkSize;
    const std::size_t size = final ? pad(chunk.data(), n) : n;
    stream.process(chunk.data(), size);
    chunkTag(mac, encoded, index, final, chunk.data(), size, tag);
    out.insert(out.end(), chunk.data(), chunk.data() + size);
    out.insert(out.end(), tag, tag + kTagSize);
    if (final) return out;
  }
}

struct Decrypted {
  bool ok = false;
  std::string error;
  Bytes out;  // what reached the output, also when refused
  std::vector<MemorySink::Piece> pieces;  // written at offsets, in the order they came
  bool secretAsked = false;
};

Decrypted decrypt(Source& in, unsigned threads, bool acceptVersion1, const Io& io) {
  Decrypted result;
  MemorySink out(io.outAt);
  DecryptOptions options;
  options.threads = threads;
  options.name = "F";
  options.secret = [&](const Header&, MasterSecret& master) {
    result.secretAsked = true;
    knownMaster(master);
  };
  if (acceptVersion1) options.acceptVersion1 = [] {};
  try {
    decryptStream(moduleUnderTest(), in, out, options);
    result.ok = true;
  } catch (const Failure& e) {
    result.error = e.what();
  }
  result.out = std::move(out.bytes);
  result.pieces = std::move(out.pieces);
  return result;
}

Decrypted decrypt(const Bytes& file, unsigned threads = 1, bool acceptVersion1 = false,
                  const Io& io = {}) {
  MemorySource in(file, io.inAt);
  return decrypt(in, threads, acceptVersion1, io);
}

std::string hexOf(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Computed beside the code with an independent HKDF (Python's hmac and hashlib).
TEST(Derivation, KnownAnswers) {
  MasterSecret master;
  knownMaster(master);
  const Header header = knownHeader();
  FileKeys keys;
  deriveFileKeys(kVersion3, master, header.salt, keys);
  EXPECT_EQ(hexOf(keys.mac.data(), 32),
            "a5aa58ecd2eaa9e5f4c3d9d3a5a816b9d1a4736b29365a37b3d3355bfbe39645");
  EXPECT_EQ(hexOf(keys.chunkSecret.data(), 32),
            "dd1bc4c4e2883b2e3161fcb595091c2356fe36b58bfe37a43433360bc38a6569");
  struct {
    std::uint64_t index;
    const char* key;
    const char* iv;
  } const chunks[] = {
      {0, "0304f7958eeaa3d30f0403a3b19a9d89", "9d9a8fcb924d7601"},
      {1, "0f3ad9bb20ca175a1a69f01e06666075", "98f1e637c251456a"},
      {2, "c8b17280175031b104652096f90a460d", "a13d02422343e9b9"},
      // Every byte of the index counts, high byte first.
      {0x0102030405060708, "ffebc8bcc53e7745fb77ca951671849f", "4642a2e3f9aec0ba"},
  };
  HmacSha256 chunkSecret(keys.chunkSecret.data(), keys.chunkSecret.size());
  for (const auto& c : chunks) {
    ChunkKey key;
    deriveChunkKey(chunkSecret, c.index, key);
    EXPECT_EQ(hexOf(key.key.data(), 16), c.key) << c.index;
    EXPECT_EQ(hexOf(key.iv, 8), c.iv) << c.index;
  }
  FileKeys v2;
  deriveFileKeys(kVersion2, master, header.salt, v2);
  EXPECT_EQ(hexOf(v2.cipher.data(), 16), "da360e765e89fd992a80215d0529fcf0");
  EXPECT_EQ(hexOf(v2.mac.data(), 32),
            "80af40474579a3ba684ef3b6513f9d8297931fcd4b5c50eae3f1fd89c3308a14");
}

TEST(Version3, LayoutAndSizes) {
  for (std::size_t n : {0u, 1u, 7u, 8u, 65535u, 65536u, 65537u, 3u * 65536u + 5u}) {
    const Bytes file = encryptV3(patterned(n));
    const std::size_t chunks = n / kChunkSize + 1;
    EXPECT_EQ(file.size(), kHeaderSize + kTagSize + n + 8 - n % 8 + chunks * kTagSize) << n;
    EXPECT_EQ(hexOf(file.data(), 8), "5758444803010000");
    EXPECT_EQ(hexOf(file.data() + 52, 8), "0000000000000000");  // no IV: the chunks' are derived
  }
}

TEST(Version3, RoundTripsOnAnyNumberOfThreadsWithTheSameBytes) {
  for (std::size_t n : {0u, 8u, 65536u, 65537u, 10u * 65536u + 3u}) {
    const Bytes plain = patterned(n, static_cast<std::uint32_t>(n));
    const Bytes file = encryptV3(plain, 1);
    for (const Io& io : kIos) {
      for (unsigned threads : {1u, 2u, 3u, 8u, 40u}) {
        const std::string what =
            std::to_string(n) + " bytes, " + std::to_string(threads) + " threads, " + nameOf(io);
        EXPECT_EQ(encryptV3(plain, threads, 0x20, io), file) << what;
        const Decrypted d = decrypt(file, threads, false, io);
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.out, plain) << what;
      }
    }
  }
}

// The master secret is needed only until the file's keys are derived: it is gone before the
// first byte of input is read, not kept for the whole run.
TEST(Version3, MasterSecretWipedBeforeTheInputIsRead) {
  class Watching : public MemorySource {
   public:
    Watching(const Bytes& bytes, const MasterSecret& master)
        : MemorySource(bytes), master_(master) {}
    std::size_t read(std::uint8_t* out, std::size_t size) override {
      for (std::size_t i = 0; i < master_.bytes.size(); ++i)
        heldAtRead = heldAtRead || master_.bytes[i] != 0;
      return MemorySource::read(out, size);
    }
    bool heldAtRead = false;

   private:
    const MasterSecret& master_;
  };
  MasterSecret master;
  knownMaster(master);
  const Bytes plain = patterned(3 * kChunkSize);
  Watching in(plain, master);
  MemorySink out;
  StreamOptions options;
  encryptStream(moduleUnderTest(), knownHeader(), master, in, out, options);
  EXPECT_FALSE(in.heldAtRead);
  EXPECT_EQ(decrypt(out.bytes).out, plain);
}

TEST(Version3, ChunksAreKeyedApart) {
  // Three equal chunks of equal blocks: in one chain under one key their ciphertexts would still
  // differ, but their first blocks would be the same function of the chain; here nothing repeats.
  const Bytes plain(3 * kChunkSize, 0x5a);
  const Bytes file = encryptV3(plain);
  const std::uint8_t* c0 = file.data() + kHeaderSize + kTagSize;
  const std::uint8_t* c1 = c0 + kRecordSize;
  EXPECT_NE(std::memcmp(c0, c1, IDEA_BLOCK_SIZE), 0);
  // Each chunk is a CBC chain of its own: chunk 1 decrypts under chunk 1's key and IV alone.
  MasterSecret master;
  knownMaster(master);
  FileKeys keys;
  deriveFileKeys(kVersion3, master, knownHeader().salt, keys);
  HmacSha256 chunkSecret(keys.chunkSecret.data(), keys.chunkSecret.size());
  ChunkKey key;
  deriveChunkKey(chunkSecret, 1, key);
  Bytes chunk(c1, c1 + kChunkSize);
  CipherStream stream(moduleUnderTest(), key.key, Direction::Decrypt, key.iv);
  stream.process(chunk.data(), chunk.size());
  EXPECT_EQ(chunk, Bytes(kChunkSize, 0x5a));
}

TEST(Version2, StillDecryptsOnAnyNumberOfThreads) {
  for (std::size_t n : {0u, 65536u, 5u * 65536u + 77u}) {
    const Bytes plain = patterned(n, 7);
    const Bytes file = encryptV2(plain);
    for (const Io& io : kIos) {
      for (unsigned threads : {1u, 4u}) {
        const Decrypted d = decrypt(file, threads, false, io);
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.out, plain) << n << " bytes, " << threads << " threads, " << nameOf(io);
      }
    }
  }
}

// An input read at offsets is taken at the size it had when the run began. Grown since (bytes
// appended, which reading in order would have met), or shorter now, it is refused: before its
// last chunk goes out, and nothing of the chunk that came short.
TEST(SizeChanges, RefusedInBothDirections) {
  const Bytes plain = patterned(150000, 9);
  const Bytes file = encryptV3(plain);
  const std::size_t H = kHeaderSize + kTagSize;
  struct Case {
    const char* what;
    bool encrypting;
    std::size_t real;   // the bytes there are
    std::size_t whole;  // the chunks before the refusal: in order, they are out
  };
  const Case cases[] = {
      {"encrypt: grew by a byte", true, plain.size() + 1, 2},
      {"encrypt: grew by a chunk", true, plain.size() + kChunkSize, 2},
      {"encrypt: shorter by a byte", true, plain.size() - 1, 2},
      {"encrypt: shorter by a chunk", true, plain.size() - kChunkSize, 1},
      {"decrypt: grew by a byte", false, file.size() + 1, 2},
      {"decrypt: shorter by a byte", false, file.size() - 1, 2},
      {"decrypt: shorter by a chunk", false, file.size() - kRecordSize, 1},
      {"decrypt: only the header left", false, H, 0},
  };
  for (const Case& c : cases) {
    const Bytes& original = c.encrypting ? plain : file;
    Bytes real(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(c.real, original.size())));
    real.resize(c.real, 0x77);
    for (bool outAt : {false, true}) {
      for (unsigned threads : {1u, 4u}) {
        const std::string what = std::string(c.what) + ", " + std::to_string(threads) +
                                 " threads, output " + (outAt ? "at offsets" : "in order");
        MemorySource in(real, true);
        in.claimSize(original.size());
        std::string error;
        Bytes out;
        if (c.encrypting) {
          MasterSecret master;
          knownMaster(master);
          MemorySink sink(outAt);
          StreamOptions options;
          options.threads = threads;
          options.name = "F";
          try {
            encryptStream(moduleUnderTest(), knownHeader(), master, in, sink, options);
          } catch (const Failure& e) {
            error = e.what();
          }
          out = sink.bytes;
        } else {
          const Decrypted d = decrypt(in, threads, false, {true, outAt});
          error = d.error;
          out = d.out;
        }
        EXPECT_EQ(error, "F changed while wxdhost read it") << what;
        if (outAt) continue;  // the temporary file is dropped
        const std::size_t expected =
            c.encrypting ? H + c.whole * kRecordSize : c.whole * kChunkSize;
        const Bytes& whole = c.encrypting ? file : plain;
        EXPECT_EQ(out, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(expected)))
            << what;
      }
    }
  }
}

// Version 2, read at offsets: each chunk reads the block before it for its chain, apart from the
// chunk that block belongs to and whose tag covered it. A block that differs from the one
// authenticated (the file changed between the two reads) is refused, nothing of its chunk out.
class ChainChangedSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    const std::size_t n = MemorySource::readAt(offset, out, size);
    if (size == IDEA_BLOCK_SIZE && n > 0) out[0] ^= 1;
    return n;
  }
};

TEST(Version2, ChainBlockChangedBetweenReadsRefused) {
  const Bytes plain = patterned(150000, 5);
  const Bytes file = encryptV2(plain);
  for (bool outAt : {false, true}) {
    for (unsigned threads : {1u, 4u}) {
      ChainChangedSource in(file, true);
      const Decrypted d = decrypt(in, threads, false, {true, outAt});
      EXPECT_EQ(d.error, "F changed while wxdhost read it") << threads << " threads";
      if (!outAt) {
        EXPECT_EQ(d.out, Bytes(plain.begin(), plain.begin() + kChunkSize)) << threads;
      }
    }
  }
}

// Every header field one past its bound, each on its own, refused before any key is asked for.
TEST(Header, EveryBoundRefusedBeforeTheKey) {
  struct Case {
    const char* name;
    std::size_t offset;
    Bytes bytes;
    const char* message;
    bool passphrase = false;  // the case changes a passphrase header
  };
  const Case cases[] = {
      {"version 0", 4, {0}, "format version 0; this wxdhost reads versions 1 to 3"},
      {"version 4", 4, {4}, "format version 4; this wxdhost reads versions 1 to 3"},
      {"key kind 0", 5, {0}, "unknown key kind 0"},
      {"key kind 3", 5, {3}, "unknown key kind 3"},
      {"flag byte 6", 6, {1}, "unknown flags"},
      {"flag byte 7", 7, {0x80}, "unknown flags"},
      {"IV byte of version 3", 59, {1}, "unknown flags"},
      {"passes with a key file", 40, {1}, "a key-file header with passphrase parameters"},
      {"memory with a key file", 44, {1}, "a key-file header with passphrase parameters"},
      {"lanes with a key file", 48, {1}, "a key-file header with passphrase parameters"},
      // A passphrase header of 3 passes, 64 MiB and 1 lane, each one past its bound.
      {"0 passes", 40, {0, 0, 0, 0}, "with 0 passes", true},
      {"17 passes", 40, {17, 0, 0, 0}, "with 17 passes", true},
      {"1 GiB and 1 KiB", 44, {1, 0, 16, 0}, "1048577 KiB", true},
      {"0 lanes", 48, {0, 0, 0, 0}, "and 0 lanes", true},
      {"17 lanes", 48, {17, 0, 0, 0}, "and 17 lanes", true},
  };
  for (const Case& c : cases) {
    Header header = knownHeader();
    if (c.passphrase) {
      header.kind = KeyKind::Passphrase;
      header.argon2 = kArgon2Default;
    }
    std::uint8_t encoded[kHeaderSize];
    encodeHeader(header, encoded);
    std::memcpy(encoded + c.offset, c.bytes.data(), c.bytes.size());
    Bytes file(encoded, encoded + kHeaderSize);
    file.resize(file.size() + kTagSize + 8 + kTagSize);  // room for a tag and one chunk
    const Decrypted d = decrypt(file);
    EXPECT_FALSE(d.ok) << c.name;
    EXPECT_NE(d.error.find(c.message), std::string::npos) << c.name << ": " << d.error;
    EXPECT_FALSE(d.secretAsked) << c.name;
  }
  // At the bounds themselves: 16 passes, 1 GiB, 16 lanes and 8 KiB a lane pass the checks.
  Header header = knownHeader();
  header.kind = KeyKind::Passphrase;
  for (const Argon2Params& a : {Argon2Params{16, 64, 1}, Argon2Params{1, 1024 * 1024, 1},
                                Argon2Params{1, 128, 16}, Argon2Params{1, 8, 1}}) {
    header.argon2 = a;
    std::uint8_t encoded[kHeaderSize];
    encodeHeader(header, encoded);
    EXPECT_NO_THROW(decodeHeader(encoded, "F")) << a.passes << " " << a.memoryKiB << " " << a.lanes;
  }
  header.argon2 = {1, 127, 16};  // under 8 KiB a lane
  std::uint8_t encoded[kHeaderSize];
  encodeHeader(header, encoded);
  EXPECT_THROW(decodeHeader(encoded, "F"), Failure);
}

// Version 3 has no IV in its header: a byte set anywhere in the field is refused, whichever.
TEST(Header, Version3IvRefusedAtEveryByte) {
  for (std::size_t at = 52; at < 52 + IDEA_IV_SIZE; ++at) {
    std::uint8_t encoded[kHeaderSize];
    encodeHeader(knownHeader(), encoded);
    encoded[at] = 0x01;
    Bytes file(encoded, encoded + kHeaderSize);
    file.resize(file.size() + kTagSize + 8 + kTagSize);
    const Decrypted d = decrypt(file);
    EXPECT_NE(d.error.find("unknown flags"), std::string::npos) << at << ": " << d.error;
    EXPECT_FALSE(d.secretAsked) << at;
  }
}

// Every byte of a padding counts, not its last alone: one of them changed, wherever it is, and
// the padding is refused; so is a count of 0 or above 8.
TEST(Padding, EveryByteChecked) {
  for (std::size_t count = 1; count <= IDEA_BLOCK_SIZE; ++count) {
    std::uint8_t data[2 * IDEA_BLOCK_SIZE];
    std::memset(data, 0xEE, sizeof data);
    std::memset(data + sizeof data - count, static_cast<int>(count), count);
    EXPECT_EQ(paddingOf(data, sizeof data), count);
    for (std::size_t at = sizeof data - count; at < sizeof data; ++at) {
      std::uint8_t changed[sizeof data];
      std::memcpy(changed, data, sizeof data);
      changed[at] ^= 0x10;
      EXPECT_EQ(paddingOf(changed, sizeof changed), 0u) << count << " bytes, byte " << at;
    }
  }
  for (std::uint8_t last : {0, 9, 0xFF}) {
    std::uint8_t data[IDEA_BLOCK_SIZE];
    std::memset(data, last, sizeof data);
    EXPECT_EQ(paddingOf(data, sizeof data), 0u) << unsigned{last};
  }
}

// A three-chunk file (two full chunks, then 18936 bytes) and the ways it can be changed.
class Tamper : public ::testing::TestWithParam<std::uint8_t> {
 protected:
  void SetUp() override {
    plain = patterned(150000, 3);
    // The byte before the first boundary is a valid padding, so that a file cut there after
    // decryption would pass the padding check: only the final flag in the tag refuses it.
    plain[kChunkSize - 1] = 1;
    file = GetParam() == kVersion3 ? encryptV3(plain) : encryptV2(plain);
    other = GetParam() == kVersion3 ? encryptV3(plain, 1, 0x40) : encryptV2(plain, 0x40);
    ASSERT_EQ(file.size(), 150196u);
  }

  static constexpr std::size_t H = kHeaderSize + kTagSize;
  static constexpr std::size_t C = kRecordSize;
  Bytes record(const Bytes& f, std::size_t i) const {
    const std::size_t from = H + i * C;
    return Bytes(f.begin() + static_cast<std::ptrdiff_t>(from),
                 f.begin() + static_cast<std::ptrdiff_t>(std::min(f.size(), from + C)));
  }
  Bytes assemble(const Bytes& head, std::initializer_list<Bytes> records) const {
    Bytes out(head.begin(), head.begin() + H);
    for (const Bytes& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
  }
  // Refused, and only whole verified chunks before the damage reached an output in order. An
  // output at offsets (the temporary file, dropped on a refusal) got verified chunks only, each
  // at its place, whatever the order they came in.
  void expectRefused(const Bytes& changed, const std::string& what, std::size_t goodChunks = 0) {
    for (const Io& io : kIos) {
      for (unsigned threads : {1u, 4u}) {
        const std::string how = what + ", " + std::to_string(threads) + " threads, " + nameOf(io);
        const Decrypted d = decrypt(changed, threads, false, io);
        EXPECT_FALSE(d.ok) << how;
        // Version 2's output goes in order whatever it is.
        if (!io.outAt || d.pieces.empty()) {
          EXPECT_EQ(d.out, Bytes(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(
                                                                    goodChunks * kChunkSize)))
              << how << ": " << d.out.size() << " bytes out";
          continue;
        }
        for (const MemorySink::Piece& piece : d.pieces) {
          EXPECT_EQ(piece.offset % kChunkSize, 0u) << how;
          ASSERT_LE(piece.offset + piece.size, plain.size()) << how;
          EXPECT_EQ(0, std::memcmp(d.out.data() + piece.offset, plain.data() + piece.offset,
                                   piece.size))
              << how << ": the piece at " << piece.offset;
        }
      }
    }
  }

  Bytes plain, file, other;
};

TEST_P(Tamper, EveryHeaderByteAndSampledChunkBytes) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < H; ++i) offsets.push_back(i);
  for (std::size_t i = H; i < file.size(); i += 4099) offsets.push_back(i);
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t end = std::min(file.size(), H + (k + 1) * C);
    for (std::size_t i : {end - kTagSize - 1, end - kTagSize, end - 1}) offsets.push_back(i);
  }
  for (std::size_t offset : offsets) {
    Bytes changed = file;
    changed[offset] ^= 1;
    const std::size_t chunk = offset < H ? 0 : (offset - H) / C;
    expectRefused(changed, "bit flipped at " + std::to_string(offset), chunk);
  }
}

TEST_P(Tamper, Cuts) {
  std::vector<std::size_t> cuts = {0, 3, 4, 7, 8, 50, 59, 60, 61, H - 1, H, H + 1, H + 8};
  for (std::size_t k = 1; k <= 2; ++k)
    for (std::size_t d : {C - 1, C, C + 1, C + 8, C + kTagSize + 8})
      cuts.push_back(H + (k - 1) * C + d);
  cuts.push_back(file.size() - kTagSize);
  cuts.push_back(file.size() - 1);
  for (std::size_t cut : cuts) {
    const Bytes changed(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
    const std::size_t whole = cut < H ? 0 : (cut - H) / C;
    // A cut exactly at a boundary leaves the chunks before it whole; the last of them, read as
    // final, fails its tag, so only those before it are out.
    const std::size_t good = cut > H && (cut - H) % C == 0 ? whole - 1 : whole;
    expectRefused(changed, "cut at " + std::to_string(cut), std::min<std::size_t>(good, 2));
  }
}

TEST_P(Tamper, ChunksMovedAndSpliced) {
  const Bytes r0 = record(file, 0), r1 = record(file, 1), r2 = record(file, 2);
  expectRefused(assemble(file, {r0, r2}), "chunk 1 dropped", 1);
  expectRefused(assemble(file, {r0, r1}), "last chunk dropped", 1);
  expectRefused(assemble(file, {r0, r0, r1, r2}), "chunk 0 repeated", 1);
  expectRefused(assemble(file, {r1, r0, r2}), "chunks 0 and 1 swapped", 0);
  expectRefused(assemble(file, {r0, r1, r2, r2}), "last chunk repeated", 2);
  expectRefused(assemble(other, {r0, r1, r2}), "another file's header", 0);
  expectRefused(assemble(file, {r0, record(other, 1), r2}), "another file's chunk", 1);
  Bytes appended = file;
  appended.push_back('x');
  expectRefused(appended, "a byte appended", 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, Tamper, ::testing::Values(kVersion2, kVersion3),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

TEST(Version1, RefusedUnlessAcceptedAndPaddingChecked) {
  const std::string data = WXDHOST_TEST_DATA;
  const Bytes file = readFile(data + "/fixture-long-v1.wxdh");
  const Bytes plain = readFile(data + "/fixture-long.txt");
  const Decrypted refused = decrypt(file);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("no authentication"), std::string::npos) << refused.error;
  EXPECT_FALSE(refused.secretAsked);
  EXPECT_TRUE(refused.out.empty());
  const Decrypted read = decrypt(file, 1, /*acceptVersion1=*/true);
  EXPECT_TRUE(read.ok) << read.error;
  EXPECT_EQ(read.out, plain);
  Bytes bad = file;
  bad[bad.size() - 9] ^= 0x40;  // the last block's padding byte, through CBC
  const Decrypted badPadding = decrypt(bad, 1, true);
  EXPECT_FALSE(badPadding.ok);
  EXPECT_NE(badPadding.error.find("bad padding"), std::string::npos) << badPadding.error;
}

// Files made by earlier builds of the tool, of several chunks: a chunk index in the wrong byte
// order, or version 2's chain across chunks broken, shows only past chunk 0.
TEST(Fixtures, SeveralChunksOfEveryVersion) {
  const std::string data = WXDHOST_TEST_DATA;
  const Bytes plain = readFile(data + "/fixture-long.txt");
  ASSERT_GT(plain.size(), kChunkSize);
  const Bytes keyText = readFile(data + "/fixture.key");
  const Bytes key = fromHex(std::string(keyText.begin(), keyText.begin() + 32));
  for (const char* name : {"fixture-long-v2.wxdh", "fixture-long-v3.wxdh"}) {
    const Bytes file = readFile(data + "/" + name);
    for (const Io& io : kIos) {
      for (unsigned threads : {1u, 3u}) {
        MemorySource in(file, io.inAt);
        MemorySink out(io.outAt);
        DecryptOptions options;
        options.threads = threads;
        options.name = name;
        options.secret = [&](const Header&, MasterSecret& master) {
          for (std::size_t i = 0; i < key.size(); ++i) master.bytes[i] = key[i];
          master.size = key.size();
        };
        EXPECT_NO_THROW(decryptStream(moduleUnderTest(), in, out, options)) << name;
        EXPECT_EQ(out.bytes, plain) << name << ", " << threads << " threads, " << nameOf(io);
      }
    }
  }
}

}  // namespace
