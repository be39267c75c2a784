// SPDX-License-Identifier: MIT
// system_message.h - the Windows system's text for an error code, fit to show a person.
#ifndef WXD_SYSTEM_MESSAGE_H
#define WXD_SYSTEM_MESSAGE_H

#include <string>

namespace wxd {

// `text`, a system message as FormatMessage gives it with its inserts left in, made one line for
// a person: "%1" becomes `subject` (the file or module the call was about) where one is given,
// every other insert is left out, so that no "%1" reaches a person; the message compiler's
// escapes are read ("%%" a percent sign, "%n" a line break, "%0" the end), line breaks become
// spaces, and there is no final full stop, as the text ends a longer line where it is quoted.
std::string fillInserts(const std::string& text, const std::string& subject);

#if defined(_WIN32)
// The system's text for `code` (GetLastError's) in UTF-8, through fillInserts; "error N" when
// the system has none.
std::string systemMessage(unsigned long code, const std::string& subject = {});
#endif

}  // namespace wxd

#endif  // WXD_SYSTEM_MESSAGE_H
