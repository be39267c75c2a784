// SPDX-License-Identifier: MIT
// file_crypt.cpp - encrypt and decrypt as commands: the files, the keys and passphrases, the
// threads and the progress line around the pipeline.
#include "file_crypt.h"

#include <cstdio>

#include "failure.h"
#include "format.h"
#include "key_file.h"
#include "os.h"
#include "pipeline.h"
#include "progress.h"
#include "threads.h"

namespace wxdhost {

namespace {

// Runs one encryption or decryption from IN to OUT, handing the chunk work to the pipeline through
// two thin adapters over the opened files. Encryption settles the header, its random salt and the
// master secret before the stream starts. Decryption can't, because the version, kind of key and
// salt are in the file, so it passes callbacks that decide once those are known. In both, the
// files are opened first and the commit comes last, so an exception on the way skips the commit.
class InputSource : public Source {
 public:
  explicit InputSource(InputFile& in) : in_(in) {}
  std::size_t read(std::uint8_t* out, std::size_t size) override { return in_.read(out, size); }
  bool atEnd() override { return in_.atEnd(); }
  std::optional<std::uint64_t> positionedSize() const override { return in_.positionedSize(); }
  std::size_t readAt(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
    return in_.readAt(offset, out, size);
  }

 private:
  InputFile& in_;
};

class OutputSink : public Sink {
 public:
  explicit OutputSink(OutputFile& out) : out_(out) {}
  void write(const std::uint8_t* data, std::size_t size) override { out_.write(data, size); }
  // Gives the pipeline the same answer that acceptVersion1 tests before it lets a version 1 file
  // through.
  bool positioned() const override { return out_.takesBack(); }
  void writeAt(std::uint64_t offset, const std::uint8_t* data, std::size_t size) override {
    out_.writeAt(offset, data, size);
  }
  void startWriteBack(std::uint64_t offset, std::uint64_t size) override {
    out_.startWriteBack(offset, size);
  }

 private:
  // Borrowed, as is InputSource's file: both callers declare the files before the adapters, so the
  // files are destroyed after them.
  OutputFile& out_;
};

const char* describeKind(format::KeyKind kind) {
  return kind == format::KeyKind::KeyFile ? "a key file (--key-file)"
                                          : "a passphrase (--passphrase or --passphrase-file)";
}

// The master secret from what the user gave: the key file's 16 bytes, or Argon2id over the
// passphrase under the header's salt and parameters.
void readMasterSecret(const KeySource& source, const format::Header& header, bool encrypting,
                      format::MasterSecret& master) {
  // The header plays no part in this branch; for a key file the salt enters only later, in
  // deriveFileKeys.
  if (source.kind == KeySource::Kind::KeyFile) {
    Key key;
    readKeyFile(source.path, key);
    format::masterFromKey(key, master);
    return;
  }
  Passphrase passphrase;
  // `encrypting` becomes the `confirm` argument: a slip while encrypting would lock the file under
  // an unknown passphrase, while one in decryption costs only another run.
  if (source.kind == KeySource::Kind::PassphraseTerminal)
    readPassphraseFromTerminal(encrypting, passphrase);
  else
    readPassphraseFile(source.path, passphrase);
  format::masterFromPassphrase(header, passphrase.bytes.data(), passphrase.size, master);
}

// The callback keeps a reference to `progress`, so that object must live until the stream has
// ended.
void setStreamOptions(const FileJob& job, Progress& progress, StreamOptions& options) {
  options.threads = job.threads != 0 ? job.threads : usableCpuCount();
  options.progress = [&progress](std::uint64_t bytes) { progress.add(bytes); };
}

}  // namespace

void encryptFile(const CipherModule& module, const KeySource& source, const FileJob& job) {
  InputFile in(job.inPath);
  OutputFile out(job.outPath, in, job.force, /*refuseTerminal=*/true);

  format::Header header;
  // A default Header already describes a key file with all Argon2 parameters zero, and
  // decodeHeader refuses a key-file header with others, so only a passphrase changes these fields.
  if (source.kind != KeySource::Kind::KeyFile) {
    header.kind = format::KeyKind::Passphrase;
    header.argon2 = format::kArgon2Default;
  }
  // Must come before readMasterSecret, which feeds the salt to Argon2id. It also gives two files
  // under one key file different keys.
  fillRandom(header.salt, sizeof header.salt);
  format::MasterSecret master;
  readMasterSecret(source, header, /*encrypting=*/true, master);

  Progress progress(in.regularSize(), job.progress);
  StreamOptions options;
  setStreamOptions(job, progress, options);
  options.name = in.label();
  InputSource reader(in);
  OutputSink writer(out);
  encryptStream(module, header, master, reader, writer, options);
  progress.finish();
  out.commit();
}

void decryptFile(const CipherModule& module, const KeySource& source, const FileJob& job) {
  InputFile in(job.inPath);
  OutputFile out(job.outPath, in, job.force, /*refuseTerminal=*/false);
  const std::string& name = in.label();

  Progress progress(in.regularSize(), job.progress);
  DecryptOptions options;
  setStreamOptions(job, progress, options);
  options.name = name;
  const bool givenKeyFile = source.kind == KeySource::Kind::KeyFile;
  options.secret = [&](const format::Header& header, format::MasterSecret& master) {
    // Version 1 is exempt because acceptVersion1 makes its own demand for a key file. For the
    // others, a passphrase given for a key-file header compares false with true and is refused by
    // name, before any secret is read.
    if (header.version != format::kVersion1 &&
        givenKeyFile != (header.kind == format::KeyKind::KeyFile))
      throw Failure(name + " was encrypted under " + describeKind(header.kind));
    readMasterSecret(source, header, /*encrypting=*/false, master);
  };
  options.acceptVersion1 = [&] {
    // The refusals come before the warning, so the warning is printed only for a run that goes on.
    if (!givenKeyFile)
      throw Failure(name + " is in format version 1, which takes a key file (--key-file)");
    if (!job.allowUnauthenticated)
      throw Failure(name +
                    " is in format version 1, which carries no authentication; give "
                    "--allow-unauthenticated to read it anyway, into a regular file OUT");
    // Only a file that can be taken back: a bad padding at the end then leaves nothing.
    if (!out.takesBack())
      throw Failure(name +
                    " is in format version 1, which carries no authentication: it is read "
                    "only into a regular file OUT, not to " +
                    out.label());
    std::fprintf(stderr,
                 "wxdhost: warning: %s is in format version 1, which carries no authentication: "
                 "a changed file or a wrong key can go unnoticed\n",
                 name.c_str());
  };
  InputSource reader(in);
  OutputSink writer(out);
  decryptStream(module, reader, writer, options);
  progress.finish();
  out.commit();
}

}  // namespace wxdhost
