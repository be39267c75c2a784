// key_file.cpp - the key file: 16 raw bytes or 32 hexadecimal digits.
#include "key_file.h"

#include "failure.h"
#include "os.h"

namespace wxdhost {

namespace {

constexpr std::size_t kHexDigits = 2 * IDEA_KEY_SIZE;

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

}  // namespace

void readKeyFile(const std::string& path, Key& key) {
  // Room for the longest valid form plus one byte, so that longer files are told apart.
  SecretBytes<kHexDigits + 3> raw;
  bool tooLong = false;
  std::size_t size;
  try {
    size = readSmallFile(path, raw.data(), raw.size(), tooLong);
  } catch (const Failure& e) {
    throw Failure("key file " + std::string(e.what()));
  }
  const std::string expected =
      "key file " + path + ": expected 16 raw bytes or 32 hexadecimal digits";
  if (tooLong) throw Failure(expected + " (the file is longer)");
  if (size == 0) throw Failure("key file " + path + " is empty");

  if (size == IDEA_KEY_SIZE) {
    for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) key[i] = raw[i];
    return;
  }
  if (size < kHexDigits || !isLineEnd(raw.data() + kHexDigits, size - kHexDigits))
    throw Failure(expected + " (found " + std::to_string(size) + " bytes)");
  for (std::size_t i = 0; i < IDEA_KEY_SIZE; ++i) {
    int high = hexValue(raw[2 * i]);
    int low = hexValue(raw[2 * i + 1]);
    if (high < 0 || low < 0) {
      key.wipe();
      throw Failure(expected + " (found a character that is not a hexadecimal digit)");
    }
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
}

}  // namespace wxdhost
