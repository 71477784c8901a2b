// The desktop's lines: every live change on a terminal; otherwise counts only,
// at most one summary line a minute, and never a path.
#include "shell/desktop_lines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace vorlisk {
namespace {

class ListSink final : public LineSink {
 public:
  void line(std::string_view text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

TEST(DesktopLines, OnATerminalEveryChangeHasItsLine) {
  auto out = std::make_shared<ListSink>();
  auto clock = std::make_shared<testing::FakeClock>();
  DesktopLineSink sink(out, /*each_change=*/true, clock);
  sink.change_line("[/srv] + /srv/a");
  sink.line("[/srv] index cached");
  sink.change_line("[/srv] - /srv/b");
  EXPECT_EQ(out->lines, (std::vector<std::string>{"[/srv] + /srv/a", "[/srv] index cached", "[/srv] - /srv/b"}));
}

TEST(DesktopLines, ElsewhereAMinuteOfChangesIsOneLineOfCounts) {
  auto out = std::make_shared<ListSink>();
  auto clock = std::make_shared<testing::FakeClock>();
  DesktopLineSink sink(out, /*each_change=*/false, clock);
  // 100,000 changes over three minutes less a moment, one every 1.8 ms; other lines pass.
  for (int i = 0; i < 100'000; ++i) {
    sink.change_line("[/srv] + /srv/secret-name-" + std::to_string(i));
    clock->advance(std::chrono::microseconds(1800));
    if (i == 50'000) sink.line("[/srv] index cached");
  }
  ASSERT_EQ(out->lines.size(), 3u) << "a summary at each full minute and the other line";
  // Changes 0 to 33,334 (the first at 60 s or later), then the next minute's.
  EXPECT_EQ(out->lines[0], "live: 33335 changes applied in the last 60 s");
  EXPECT_EQ(out->lines[1], "[/srv] index cached");
  EXPECT_EQ(out->lines[2], "live: 33334 changes applied in the last 60 s");
  for (const std::string& l : out->lines) EXPECT_EQ(l.find("secret-name"), std::string::npos) << l;
  // One change after a quiet hour: the summary of it and of the 33,331 not yet told.
  out->lines.clear();
  clock->advance(std::chrono::hours(1));
  sink.change_line("[/srv] ~ /srv/late");
  EXPECT_EQ(out->lines, (std::vector<std::string>{"live: 33332 changes applied in the last 3659 s"}));
}

}  // namespace
}  // namespace vorlisk
