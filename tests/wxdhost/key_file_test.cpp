// SPDX-License-Identifier: MIT
// key_file_test.cpp - every form of key file the tool accepts, and the near misses it refuses,
// read over memory by parseKeyFile.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "key_file.h"

namespace {

using wxdhost::Key;
using wxdhost::KeyFileForm;

// The key 00 01 ... 0e 0f in each written form. Written out in full: each case is what a file
// holds, byte for byte.
struct Case {
  const char* name;
  std::string bytes;
  KeyFileForm form;
};

const std::string kRaw("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);

const Case kCases[] = {
    {"digits alone", "000102030405060708090a0b0c0d0e0f", KeyFileForm::Hex},
    {"digits and LF", "000102030405060708090a0b0c0d0e0f\n", KeyFileForm::Hex},
    {"digits and CRLF", "000102030405060708090a0b0c0d0e0f\r\n", KeyFileForm::Hex},
    {"upper case", "000102030405060708090A0B0C0D0E0F", KeyFileForm::Hex},
    {"upper case and CRLF", "000102030405060708090A0B0C0D0E0F\r\n", KeyFileForm::Hex},
    {"mixed case and LF", "000102030405060708090a0B0c0D0e0F\n", KeyFileForm::Hex},
    {"16 raw bytes", kRaw, KeyFileForm::Raw},
    // Refused: what a user might take for a key file.
    {"empty", "", KeyFileForm::Empty},
    {"a line of 15 characters", "password-123456\n", KeyFileForm::LineOfText},
    {"a line of 14 characters and CRLF", "password-12345\r\n", KeyFileForm::LineOfText},
    {"15 raw bytes", kRaw.substr(0, 15), KeyFileForm::WrongSize},
    {"17 raw bytes", std::string(kRaw).append(1, '\x10'), KeyFileForm::WrongSize},
    {"31 digits and LF, 32 bytes", "000102030405060708090a0b0c0d0e0\n", KeyFileForm::NotHex},
    {"31 digits", "000102030405060708090a0b0c0d0e0", KeyFileForm::WrongSize},
    {"33 digits", "000102030405060708090a0b0c0d0e0f0", KeyFileForm::WrongSize},
    {"two line ends", "000102030405060708090a0b0c0d0e0f\n\n", KeyFileForm::WrongSize},
    {"CR alone", "000102030405060708090a0b0c0d0e0f\r", KeyFileForm::WrongSize},
    {"LF CR", "000102030405060708090a0b0c0d0e0f\n\r", KeyFileForm::WrongSize},
    {"a space after", "000102030405060708090a0b0c0d0e0f ", KeyFileForm::WrongSize},
    {"a space before", " 000102030405060708090a0b0c0d0e0f", KeyFileForm::WrongSize},
    {"a letter past f first", "g00102030405060708090a0b0c0d0e0f", KeyFileForm::NotHex},
    {"a letter past f last", "000102030405060708090a0b0c0d0e0x\n", KeyFileForm::NotHex},
    {"0x in front", "0x0102030405060708090a0b0c0d0e0f", KeyFileForm::NotHex},
};

TEST(KeyFile, EveryFormAndNearMiss) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Key key;
    key[0] = 0xaa;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(static_cast<int>(wxdhost::parseKeyFile(bytes, c.bytes.size(), key)),
              static_cast<int>(c.form));
    for (std::size_t i = 0; i < key.size(); ++i) {
      // Accepted: the key 00 01 ... 0f; refused: nothing of the file's bytes left in `key`.
      const bool accepted = c.form == KeyFileForm::Raw || c.form == KeyFileForm::Hex;
      EXPECT_EQ(key[i], accepted ? i : 0u) << "byte " << i;
    }
  }
}

}  // namespace
