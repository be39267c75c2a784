// SPDX-License-Identifier: MIT
// system_message.cpp - the system's error texts with their inserts filled.
#include "system_message.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace wxd {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string fillInserts(const std::string& text, const std::string& subject) {
  std::string message;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n' || c == '\t') {
      message += ' ';
      continue;
    }
    if (c != '%' || i + 1 == text.size()) {
      message += c;
      continue;
    }
    const char next = text[++i];
    if (next == '0') break;
    if (isDigit(next)) {
      // An insert: %N, maybe with a printf format as %N!fmt!.
      std::size_t end = i;
      while (end + 1 < text.size() && isDigit(text[end + 1])) ++end;
      const bool first = end == i && next == '1';
      if (end + 1 < text.size() && text[end + 1] == '!') {
        const std::size_t close = text.find('!', end + 2);
        end = close == std::string::npos ? text.size() - 1 : close;
      }
      i = end;
      if (first) message += subject;
      continue;
    }
    // %n and %r a line break, %b a space, %% %. %! the character itself.
    message += next == 'n' || next == 'r' || next == 'b' ? ' ' : next;
  }
  // No runs of spaces, none before a stop, a comma, a colon or a closing parenthesis (where an
  // insert was left out), none at either end, and no final full stop.
  std::string tidy;
  for (const char c : message) {
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    if ((c == '.' || c == ',' || c == ':' || c == ')') && !tidy.empty() && tidy.back() == ' ')
      tidy.pop_back();
    tidy += c;
  }
  while (!tidy.empty() && (tidy.back() == ' ' || tidy.back() == '.')) tidy.pop_back();
  return tidy;
}

#if defined(_WIN32)

std::string systemMessage(unsigned long code, const std::string& subject) {
  // The text is taken raw, inserts and all: filling them through FormatMessage would read one
  // argument of the type each insert names (a number, a string), which only the message's
  // author knows.
  wchar_t raw[1024] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, raw, sizeof raw / sizeof raw[0], nullptr);
  std::string text;
  if (length != 0) {
    const int wide = static_cast<int>(length);
    const int n = WideCharToMultiByte(CP_UTF8, 0, raw, wide, nullptr, 0, nullptr, nullptr);
    text.assign(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, raw, wide, text.data(), n, nullptr, nullptr);
  }
  const std::string message = fillInserts(text, subject);
  return message.empty() ? "error " + std::to_string(code) : message;
}

#endif

}  // namespace wxd
