// SPDX-License-Identifier: MIT
// system_message_test.cpp - Windows system texts, inserts and all, made the one line a person
// reads: the file put where the text names it, every other insert left out.
#include <string>

#include <gtest/gtest.h>

#include "system_message.h"

namespace {

struct Case {
  const char* raw;  // as FormatMessage gives it with FORMAT_MESSAGE_IGNORE_INSERTS
  const char* filled;
};

const Case kCases[] = {
    {"%1 is not a valid Win32 application.\r\n", "x.wxd is not a valid Win32 application"},
    {"Bad EXE format for %1.\r\n", "Bad EXE format for x.wxd"},
    {"The system cannot find the file specified.\r\n", "The system cannot find the file specified"},
    {"The operating system cannot run %1!s!.\r\n", "The operating system cannot run x.wxd"},
    // Inserts other than the first have nothing to fill them, and go with the space before.
    {"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial Number: %3) into drive "
     "%1.\r\n",
     "The wrong diskette is in the drive. Insert (Volume Serial Number:) into drive x.wxd"},
    {"%1 cannot be found; %12 was given.\r\n", "x.wxd cannot be found; was given"},
    // The message compiler's escapes.
    {"Disk 100%% full%n", "Disk 100% full"},
    {"First part.%0 never shown", "First part"},
    {"", ""},
};

TEST(FillInserts, EveryInsertFilledOrLeftOut) {
  for (const Case& c : kCases) {
    const std::string filled = wxd::fillInserts(c.raw, "x.wxd");
    EXPECT_EQ(filled, c.filled) << "from: " << c.raw;
    EXPECT_EQ(filled.find("%1"), std::string::npos) << c.raw;
  }
}

TEST(FillInserts, WithoutSubjectTheFirstInsertIsLeftOutToo) {
  EXPECT_EQ(wxd::fillInserts("Bad EXE format for %1.\r\n", ""), "Bad EXE format for");
  EXPECT_EQ(wxd::fillInserts("%1 is not a valid Win32 application.\r\n", ""),
            "is not a valid Win32 application");
}

}  // namespace
