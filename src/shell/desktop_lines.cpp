/*
 * Passes ordinary lines straight on and either forwards or counts change lines. The count and
 * period start are shared under a mutex. No timer runs, so a summary appears only when a change
 * arrives.
 */
#include "shell/desktop_lines.h"

#include <fmt/format.h>

#include <string>

#include "text/count_text.h"

namespace vorlisk {

DesktopLineSink::DesktopLineSink(std::shared_ptr<LineSink> out, bool each_change, std::shared_ptr<const Clock> clock)
    : out_(std::move(out)), each_change_(each_change), clock_(std::move(clock)) {}

void DesktopLineSink::line(std::string_view text) { out_->line(text); }

void DesktopLineSink::change_line(std::string_view text) {
  if (each_change_) {
    out_->line(text);
    return;
  }
  std::string summary;
  {
    std::lock_guard hold(lock_);
    const Clock::SteadyTime now = clock_->steady_now();
    if (counted_ == 0 && since_ == Clock::SteadyTime{}) since_ = now;
    ++counted_;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - since_);
    // Changes at 0, 10 and 75 s: the first two return here, the third reports 3 in 75 s.
    if (waited < CHANGE_SUMMARY_PERIOD) return;
    summary = fmt::format("live: {} applied in the last {} s", counted(counted_, "change"), waited.count());
    counted_ = 0;
    since_ = now;
  }
  out_->line(summary);
}

}  // namespace vorlisk
