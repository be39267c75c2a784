// SPDX-License-Identifier: MIT
// progress.cpp - the progress line on stderr.
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "os.h"

namespace wxdhost {

namespace {

// Counts bytes and turns them into one stderr line that is overwritten in place. add() decides
// whether a redraw is due, show() computes and writes the text, and clear() or finish() ends the
// line. They share shown_ and width_, which record whether a line stands there and how wide it is.
// This pointer lets clearProgressLine() reach the enabled Progress without being handed it; no
// lock guards it, so all calls belong on one thread.
Progress* active = nullptr;

// m:ss, or h:mm:ss from an hour on.
std::string clockTime(double seconds) {
  // Rounds before splitting, so 59.6 s gives 60 and prints 1:00 instead of 0:60.
  const auto total = static_cast<unsigned long>(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%lu:%02lu", total / 60, total % 60);
  return text;
}

}  // namespace

// A total of zero is stored as unknown, which keeps show() from dividing by it.
Progress::Progress(std::optional<std::uint64_t> total, ProgressMode mode)
    : enabled_(mode == ProgressMode::Always || (mode == ProgressMode::Auto && stderrIsTerminal())),
      waitASecond_(mode == ProgressMode::Auto),
      terminal_(stderrIsTerminal()),
      total_(total && *total > 0 ? total : std::nullopt),
      start_(Clock::now()) {
  if (enabled_) active = this;
}

Progress::~Progress() {
  clear();
  // A Progress enabled later may have taken the pointer over, and its registration must survive.
  if (active == this) active = nullptr;
}

void Progress::add(std::uint64_t bytes) {
  done_ += bytes;
  if (!enabled_) return;
  const auto now = Clock::now();
  if (waitASecond_ && now - start_ < std::chrono::seconds(1)) return;
  // Testing shown_ first lets the line return at once after clear(), without waiting out the 250
  // ms.
  if (shown_ && now - lastShown_ < std::chrono::milliseconds(250)) return;
  lastShown_ = now;
  show(now, false);
}

void Progress::finish() {
  if (!shown_) return;
  if (terminal_) {
    clear();
  } else {
    show(Clock::now(), true);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    shown_ = false;
    registerProgressLine(0, terminal_);
  }
  enabled_ = false;
}

void Progress::clear() {
  if (!shown_) return;
  shown_ = false;
  // A terminal gets the line blanked out and the cursor back at its start; a log file or a pipe
  // cannot take back what it has, so there the line just ends.
  if (terminal_)
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
  else
    std::fputc('\n', stderr);
  std::fflush(stderr);
  registerProgressLine(0, terminal_);
  width_ = 0;
}

void Progress::show(Clock::time_point now, bool closing) {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double megabytes = static_cast<double>(done_) / 1e6;
  const double rate = seconds > 0 ? megabytes / seconds : 0;
  char text[160];
  int length = 0;
  if (total_) {
    const double share = std::min(1.0, static_cast<double>(done_) / static_cast<double>(*total_));
    length = std::snprintf(text, sizeof text, "wxdhost: %.1f of %.1f MB (%.0f%%), %.1f MB/s",
                           megabytes, static_cast<double>(*total_) / 1e6, 100.0 * share, rate);
    if (!closing && rate > 0 && share < 1.0) {
      const double left = (static_cast<double>(*total_) - static_cast<double>(done_)) / 1e6 / rate;
      length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                              ", %s left", clockTime(left).c_str());
    }
  } else {
    length = std::snprintf(text, sizeof text, "wxdhost: %.1f MB, %.1f MB/s", megabytes, rate);
  }
  if (closing)
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                            ", %s in all", clockTime(seconds).c_str());
  // The new text, padded over whatever longer text stood there before.
  const std::size_t width = static_cast<std::size_t>(length);
  const int pad = width_ > width ? static_cast<int>(width_ - width) : 0;
  width_ = std::max(width_, width);
  // Should a signal end the process from here on, its handler takes the line away.
  registerProgressLine(width_, terminal_);
  std::fprintf(stderr, "\r%s%*s", text, pad, "");
  std::fflush(stderr);
  shown_ = true;
}

void clearProgressLine() {
  if (active != nullptr) active->clear();
}

}  // namespace wxdhost
