// SPDX-License-Identifier: MIT
// progress.h - the progress line that encrypt and decrypt show on stderr during long work.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace wxdhost {

// Auto shows the line only when stderr is a terminal; Always shows it on any stderr (a pipe, a
// log file); Never shows nothing.
enum class ProgressMode { Auto, Always, Never };

// Bytes done and throughput, with the share done when the input's size is known; shown once the
// work has lasted a second and then at most four times a second.
class Progress {
 public:
  Progress(std::optional<std::uint64_t> total, ProgressMode mode);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();

  void add(std::uint64_t bytes);
  // The closing figures, once a line is on the screen.
  void finish();

 private:
  using Clock = std::chrono::steady_clock;
  void show(Clock::time_point now);

  bool enabled_;
  std::optional<std::uint64_t> total_;
  Clock::time_point start_;
  Clock::time_point lastShown_{};
  std::uint64_t done_ = 0;
  bool shown_ = false;
};

}  // namespace wxdhost
