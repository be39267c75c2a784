// SPDX-License-Identifier: MIT
// key_file.cpp - key files of 16 raw bytes or 32 hexadecimal digits, and passphrases.
#include "key_file.h"

#include <cstdio>

#include "failure.h"
#include "os.h"

namespace wxdhost {

namespace {

constexpr std::size_t kHexDigits = 2 * IDEA_KEY_SIZE;
constexpr char kAcceptedForms[] = "a key file holds 16 raw bytes or 32 hexadecimal digits";

// Value of a hexadecimal digit, or -1.
int hexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isLineEnd(const std::uint8_t* tail, std::size_t size) {
  return size == 0 || (size == 1 && tail[0] == '\n') ||
         (size == 2 && tail[0] == '\r' && tail[1] == '\n');
}

// Printable ASCII ending in a line end: what an editor or `echo` leaves, and what 16 random
// bytes almost never are (about once in 10^9).
bool isLineOfText(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0 || bytes[size - 1] != '\n') return false;
  std::size_t end = size - 1;
  if (end > 0 && bytes[end - 1] == '\r') --end;
  for (std::size_t i = 0; i < end; ++i)
    if (bytes[i] < 0x20 || bytes[i] > 0x7e) return false;
  return true;
}

// readSmallFile, with the file's role in front of any error ("key file K: No such file...").
SmallFile readSecretFile(const char* what, const std::string& path, std::uint8_t* buffer,
                         std::size_t capacity) {
  try {
    return readSmallFile(path, buffer, capacity);
  } catch (const Failure& e) {
    throw Failure(std::string(what) + " " + e.what());
  }
}

// A secret file that others can read is no secret; one that others can change can be made to
// hold a key they know, so that what is encrypted under it is theirs to read.
void warnIfOpenToOthers(const char* what, const std::string& path, const SmallFile& file) {
  if (!file.readableByOthers && !file.writableByOthers) return;
  const char* how = file.readableByOthers && file.writableByOthers ? "read and written"
                    : file.readableByOthers                        ? "read"
                                                                   : "written";
  std::fprintf(stderr, "wxdhost: warning: %s %s can be %s by others (%s); %s\n", what,
               quotedName(path).c_str(), how, file.others.c_str(), file.fix.c_str());
}

}  // namespace

KeyFileForm parseKeyFile(const std::uint8_t* bytes, std::size_t size, Key& key) {
  key.wipe();
  if (size == 0) return KeyFileForm::Empty;
  if (size == IDEA_KEY_SIZE) {
    if (isLineOfText(bytes, size)) return KeyFileForm::LineOfText;
    for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) key[i] = bytes[i];
    return KeyFileForm::Raw;
  }
  if (size < kHexDigits || !isLineEnd(bytes + kHexDigits, size - kHexDigits))
    return KeyFileForm::WrongSize;
  for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) {
    const int high = hexValue(bytes[2 * i]);
    const int low = hexValue(bytes[2 * i + 1]);
    if (high < 0 || low < 0) {
      key.wipe();
      return KeyFileForm::NotHex;
    }
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return KeyFileForm::Hex;
}

void readKeyFile(const std::string& path, Key& key) {
  disableCoreDumps();
  // Room for the longest valid form plus one byte, so that longer files are told apart.
  SecretBytes<kHexDigits + 3> raw;
  const SmallFile file = readSecretFile("key file", path, raw.data(), raw.size());
  const std::string refused = "key file " + quotedName(path) + ": " + kAcceptedForms;
  if (file.tooLong) throw Failure(refused + " (this one is longer)");
  if (file.size == 0)
    throw Failure("key file " + quotedName(path) + " is empty; " + kAcceptedForms);
  warnIfOpenToOthers("key file", path, file);
  switch (parseKeyFile(raw.data(), file.size, key)) {
    case KeyFileForm::Raw:
    case KeyFileForm::Hex:
      return;
    case KeyFileForm::LineOfText:
      throw Failure(refused +
                    " (this one is a line of text: give a passphrase with "
                    "--passphrase-file)");
    case KeyFileForm::NotHex:
      throw Failure(refused + " (this one has a character that is not a hexadecimal digit)");
    case KeyFileForm::Empty:
    case KeyFileForm::WrongSize:
      break;
  }
  throw Failure(refused + " (this one has " + std::to_string(file.size) + " bytes)");
}

void generateKeyFile(const std::string& path) {
  disableCoreDumps();
  Key key;
  fillRandom(key.data(), key.size());
  SecretBytes<kHexDigits + 1> text;
  constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) {
    text[2 * i] = static_cast<std::uint8_t>(kDigits[key[i] >> 4]);
    text[2 * i + 1] = static_cast<std::uint8_t>(kDigits[key[i] & 15]);
  }
  text[kHexDigits] = '\n';
  writeNewPrivateFile(path, text.data(), text.size());
}

void readPassphraseFromTerminal(bool confirm, Passphrase& passphrase) {
  disableCoreDumps();
  // A typing slip in one of the two is the usual mismatch, so a person gets three tries before
  // the tool gives up; the notice goes to the terminal with the prompt, not to stderr.
  constexpr int kTries = 3;
  const char* prompt = "Passphrase: ";
  for (int attempt = 1;; ++attempt) {
    passphrase.size = readLineWithoutEcho(prompt, passphrase.bytes.data(), kMaxPassphrase);
    if (passphrase.size == 0) throw Failure("the passphrase is empty");
    if (!confirm) return;
    Passphrase again;
    again.size = readLineWithoutEcho("Passphrase again: ", again.bytes.data(), kMaxPassphrase);
    bool same = again.size == passphrase.size;
    for (std::size_t i = 0; same && i < passphrase.size; ++i)
      same = again.bytes[i] == passphrase.bytes[i];
    if (same) return;
    passphrase.bytes.wipe();
    passphrase.size = 0;
    if (attempt == kTries)
      throw Failure("the two passphrases differ, three times; nothing was done");
    prompt = "The two passphrases differ; try again.\nPassphrase: ";
  }
}

void readPassphraseFile(const std::string& path, Passphrase& passphrase) {
  disableCoreDumps();
  // The first line and its line end; whatever follows is never read into memory.
  SecretBytes<kMaxPassphrase + 2> raw;
  const SmallFile file = readSecretFile("passphrase file", path, raw.data(), raw.size());
  std::size_t end = 0;
  while (end < file.size && raw[end] != '\n') ++end;
  if (end == file.size && file.tooLong)
    throw Failure("passphrase file " + quotedName(path) + ": the first line is longer than " +
                  std::to_string(kMaxPassphrase) + " bytes");
  std::size_t size = end;
  if (size > 0 && raw[size - 1] == '\r') --size;
  if (size > kMaxPassphrase)
    throw Failure("passphrase file " + quotedName(path) + ": the first line is longer than " +
                  std::to_string(kMaxPassphrase) + " bytes");
  if (size == 0) throw Failure("passphrase file " + quotedName(path) + ": the first line is empty");
  warnIfOpenToOthers("passphrase file", path, file);
  for (std::size_t i = 0; i < size; ++i) passphrase.bytes[i] = raw[i];
  passphrase.size = size;
}

}  // namespace wxdhost
