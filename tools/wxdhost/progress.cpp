// SPDX-License-Identifier: MIT
// progress.cpp - the progress line on stderr.
#include "progress.h"

#include <cstdio>

#include "os.h"

namespace wxdhost {

Progress::Progress(std::optional<std::uint64_t> total, ProgressMode mode)
    : enabled_(mode == ProgressMode::Always || (mode == ProgressMode::Auto && stderrIsTerminal())),
      total_(total),
      start_(Clock::now()) {}

Progress::~Progress() {
  if (shown_) std::fputc('\n', stderr);
}

void Progress::add(std::uint64_t bytes) {
  done_ += bytes;
  if (!enabled_) return;
  const auto now = Clock::now();
  if (now - start_ < std::chrono::seconds(1) || now - lastShown_ < std::chrono::milliseconds(250))
    return;
  lastShown_ = now;
  show(now);
}

void Progress::finish() {
  if (shown_) show(Clock::now());
}

void Progress::show(Clock::time_point now) {
  shown_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double mib = static_cast<double>(done_) / (1024.0 * 1024.0);
  const double rate = static_cast<double>(done_) / 1e6 / seconds;
  if (total_ && *total_ > 0)
    std::fprintf(stderr, "\rwxdhost: %.1f MiB (%3.0f%%), %.1f MB/s   ", mib,
                 100.0 * static_cast<double>(done_) / static_cast<double>(*total_), rate);
  else
    std::fprintf(stderr, "\rwxdhost: %.1f MiB, %.1f MB/s   ", mib, rate);
  std::fflush(stderr);
}

}  // namespace wxdhost
