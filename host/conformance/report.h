// SPDX-License-Identifier: MIT
// report.h - the one Report that the conformance suite's checks write to, and
// that the plain test programs (those without GoogleTest) report through too: one line per
// failed check, nothing per passed one, and a closing "N passed, M failed".
#ifndef WXD_CONFORMANCE_REPORT_H
#define WXD_CONFORMANCE_REPORT_H

#include <cstdarg>
#include <cstdio>

namespace wxd::conformance {

// mingw's "printf" format is the Microsoft runtime's, which knows no %zu; its stdio in C++
// is the C99 one, which the gnu_printf checks describe.
#if defined(__MINGW32__)
#define WXD_PRINTF_FORMAT __MINGW_PRINTF_FORMAT
#else
#define WXD_PRINTF_FORMAT printf
#endif

class Report {
 public:
  explicit Report(std::FILE* out) : out_(out) {}

  // The line is formatted only when the check fails.
  __attribute__((format(WXD_PRINTF_FORMAT, 3, 4))) bool check(bool ok, const char* format, ...) {
    if (ok) {
      ++passed_;
      return true;
    }
    ++failed_;
    std::va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
    std::fputc('\n', out_);
    std::fflush(out_);  // a later crash in the module must not swallow the line
    return false;
  }

  // A line that is no check, e.g. why a check could not run here.
  void note(const char* line) {
    std::fprintf(out_, "%s\n", line);
    std::fflush(out_);
  }

  int failed() const { return failed_; }

  int finish() {
    std::fprintf(out_, "%d passed, %d failed\n", passed_, failed_);
    std::fflush(out_);
    return failed_;
  }

 private:
  std::FILE* out_;
  int passed_ = 0;
  int failed_ = 0;
};

}  // namespace wxd::conformance

#endif  // WXD_CONFORMANCE_REPORT_H
