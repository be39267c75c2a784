// SPDX-License-Identifier: MIT
// system_message.h - the Windows system's text for an error code, fit to show a person.
#ifndef WXD_SYSTEM_MESSAGE_H
#define WXD_SYSTEM_MESSAGE_H

#if defined(_WIN32)

#include <string>

namespace wxd {

// The system's text for `code` (GetLastError's), in UTF-8, on one line without the final
// full stop; "error N" when the system has none. The text's inserts are filled: "%1" with
// `subject` (the file or module the call was about) where one is given, every other insert left
// out, so that no "%1" reaches a person.
std::string systemMessage(unsigned long code, const std::string& subject = {});

}  // namespace wxd

#endif

#endif  // WXD_SYSTEM_MESSAGE_H
