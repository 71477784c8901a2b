// The diagnostic lines of the desktop application. Started from a menu, its
// standard error goes to the session's journal, where a line for every live
// change (a full path each, millions after a restore) has no place: there the
// changes are counted, and at most one summary line a minute says how many were
// applied. Started from a terminal, every change has its line, as in the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/line_sink.h"
#include "platform/clock.h"

namespace vorlisk {

inline constexpr std::chrono::seconds CHANGE_SUMMARY_PERIOD{60};

class DesktopLineSink final : public LineSink {
 public:
  // `each_change`: standard error is a terminal.
  DesktopLineSink(std::shared_ptr<LineSink> out, bool each_change, std::shared_ptr<const Clock> clock);

  void line(std::string_view text) override;
  // Each change's line when `each_change`; else counted, and once
  // CHANGE_SUMMARY_PERIOD has passed since the last summary (or the first
  // counted change), "live: {n} changes applied in the last {s} s" (no paths).
  void change_line(std::string_view text) override;

 private:
  std::shared_ptr<LineSink> out_;
  const bool each_change_;
  std::shared_ptr<const Clock> clock_;
  std::mutex lock_;
  uint64_t counted_ = 0;
  Clock::SteadyTime since_{};
};

}  // namespace vorlisk
