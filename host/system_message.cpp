// SPDX-License-Identifier: MIT
// system_message.cpp - the system's error texts with their inserts filled.
#include "system_message.h"

#include <windows.h>

namespace wxd {

namespace {

std::string utf8(const wchar_t* wide, int size) {
  if (size <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, size, text.data(), n, nullptr, nullptr);
  return text;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string systemMessage(unsigned long code, const std::string& subject) {
  // The text is taken raw, inserts and all: filling them through FormatMessage would read one
  // argument of the format each insert names (a number, a string), which only the message's
  // author knows.
  wchar_t raw[1024] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, raw, sizeof raw / sizeof raw[0], nullptr);
  const std::string text = utf8(raw, static_cast<int>(length));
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
    if (next == '0') break;  // the end of the text, by the message compiler's escapes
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
    // %n a line break, %b a space, %% %. %! the character itself.
    message += next == 'n' || next == 'r' || next == 'b' ? ' ' : next;
  }
  // One line: no runs of spaces, none before a stop or a comma, none at either end, and no
  // final full stop, as where the text is quoted it ends a longer line.
  std::string tidy;
  for (const char c : message) {
    if (c == ' ' && (tidy.empty() || tidy.back() == ' ')) continue;
    if ((c == '.' || c == ',' || c == ':' || c == ')') && !tidy.empty() && tidy.back() == ' ')
      tidy.pop_back();
    tidy += c;
  }
  while (!tidy.empty() && (tidy.back() == ' ' || tidy.back() == '.')) tidy.pop_back();
  return tidy.empty() ? "error " + std::to_string(code) : tidy;
}

}  // namespace wxd
