// SPDX-License-Identifier: MIT
// progress.h - the progress line that encrypt and decrypt show on stderr during long work.
#ifndef WXDHOST_PROGRESS_H
#define WXDHOST_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace wxdhost {

// Auto shows the line only when stderr is a terminal and the work has lasted a second; Always
// shows it from the start on any stderr (a pipe, a log file); Never shows nothing.
enum class ProgressMode { Auto, Always, Never };

// Bytes done and MB/s, with the share done and the time left when the input's size is known;
// rewritten at most four times a second. On a terminal the line is cleared at the end, so that
// the prompt or the next message starts on a clean line; elsewhere the last figures stay, ended
// by a line end. One Progress is active at a time, used by one thread.
class Progress {
 public:
  Progress(std::optional<std::uint64_t> total, ProgressMode mode);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Takes a shown line away, as finish() does, when the work ends early (a failure).
  ~Progress();

  void add(std::uint64_t bytes);
  // The work is done: the line is cleared (a terminal) or ends in the closing figures.
  void finish();
  // Takes a shown line away before another message is written, so that the two never share a
  // line; the next add() shows it again.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  void show(Clock::time_point now, bool closing);

  bool enabled_;
  bool waitASecond_;
  bool terminal_;
  std::optional<std::uint64_t> total_;
  Clock::time_point start_;
  Clock::time_point lastShown_{};
  std::uint64_t done_ = 0;
  bool shown_ = false;
  std::size_t width_ = 0;  // of the line on the screen, to blank it out
};

// Clears the active progress line, if one is shown; main calls it before it writes an error, and
// so does any code that writes a warning while a Progress may be active.
void clearProgressLine();

}  // namespace wxdhost

#endif  // WXDHOST_PROGRESS_H
