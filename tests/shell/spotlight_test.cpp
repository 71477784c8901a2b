// The quick-search window: placement arithmetic, the toggle through the layer's
// fake windows, and the shortcut registration's retries.
#include "shell/spotlight.h"

#include <gtest/gtest.h>

#include <sstream>

#include "shell/fake_windows.h"
#include "support/fake_clock.h"
#include "support/test_platform.h"

namespace vorlisk {
namespace {

using testing::FakeWindows;
using Calls = std::vector<std::string>;

// The horizontal offset is half of the width left over, (1920 - 680) / 2 = 620, and the monitor's
// own x is added. A window as wide as the monitor or wider starts at the left edge, so its offset
// is never negative. The vertical offset is cut to a whole number before the monitor's y is added:
// above the primary that is -1080 + 172 = -908, where truncating the sum -907.2 would give -907.
TEST(SpotlightPlacement, CentresHorizontallyAndSitsAtSixteenPercent) {
  struct Case {
    MonitorArea monitor;
    int32_t width;
    int32_t x, y;
  } cases[] = {
      {{0, 0, 1920, 1080}, 680, 620, 172},         // 1080 * 0.16 = 172.8, truncated
      {{0, 0, 1921, 1080}, 680, 620, 172},         // 620.5 truncates
      {{-1920, 0, 1920, 1080}, 680, -1300, 172},   // left of the primary
      {{100, 50, 600, 400}, 680, 100, 114},        // wider than the monitor: the left edge
      {{100, 50, 680, 400}, 680, 100, 114},        // exactly as wide: the left edge
      {{0, -1080, 1920, 1080}, 680, 620, -908},    // above the primary
      {{0, 0, 2560, 1441}, 700, 930, 230},         // 230.56
  };
  for (const auto& c : cases) {
    auto [x, y] = spotlight_position(c.monitor, c.width);
    EXPECT_EQ(x, c.x) << c.monitor.x << "," << c.monitor.width;
    EXPECT_EQ(y, c.y) << c.monitor.y << "," << c.monitor.height;
  }
}

// Sets up a layer with both windows, the main one visible and the spotlight hidden. `monitor` is
// what the spotlight reports as its own and `primary` is the fallback; nullopt for either means
// the layer knows none.
FakeWindows spotlight_on(std::optional<MonitorArea> monitor, std::optional<MonitorArea> primary) {
  FakeWindows w;
  w.windows["spotlight"].monitor = monitor;
  w.windows["main"].visible = true;
  w.primary = primary;
  return w;
}

// The move comes before the show, so the window is already in place when it appears. Hiding needs
// no placement, so the second toggle records a single call.
TEST(ToggleSpotlight, ShowsPlacedAndFocusedThenHidesWithoutMoving) {
  FakeWindows w = spotlight_on(MonitorArea{0, 0, 1920, 1080}, std::nullopt);
  toggle_spotlight(w);
  EXPECT_EQ(w.calls, (Calls{"move 620,172 spotlight", "show spotlight", "focus spotlight", "emit spotlight-shown null"}));
  w.calls.clear();
  toggle_spotlight(w);
  EXPECT_EQ(w.calls, (Calls{"hide spotlight"}));
  EXPECT_FALSE(w.windows["spotlight"].visible);
}

TEST(ToggleSpotlight, FallsBackAndCarriesOnPastFailures) {
  {
    // No monitor of its own: the primary one; no size: 680 wide.
    FakeWindows w = spotlight_on(std::nullopt, MonitorArea{-1920, 0, 1920, 1080});
    // The real width would give -1920 + (1920 - 900) / 2 = -1410. With the size query failing, the
    // default of 680 gives -1300, so the expected x proves which width was used.
    w.windows["spotlight"].size = {900, 460};
    w.failing = {"outer_size"};
    toggle_spotlight(w);
    EXPECT_EQ(w.calls.front(), "move -1300,172 spotlight");
  }
  {
    // No monitor at all: shown where it is.
    FakeWindows w = spotlight_on(std::nullopt, std::nullopt);
    toggle_spotlight(w);
    EXPECT_EQ(w.calls, (Calls{"show spotlight", "focus spotlight", "emit spotlight-shown null"}));
  }
  {
    // Visibility unknown: treated as hidden; failing operations do not stop the rest.
    FakeWindows w = spotlight_on(MonitorArea{0, 0, 1920, 1080}, std::nullopt);
    // The window is in fact visible, yet the failed query leads to the show path and not to a
    // hide. The fake records a call even when it is set to fail, which is how the whole sequence
    // can be checked here.
    w.windows["spotlight"].visible = true;
    w.failing = {"is_visible", "move", "show", "focus"};
    toggle_spotlight(w);
    EXPECT_EQ(w.calls, (Calls{"move 620,172 spotlight", "show spotlight", "focus spotlight", "emit spotlight-shown null"}));
  }
  {
    // No such window: nothing at all.
    FakeWindows w;
    // Indexing creates the entry, so the layer holds a main window but no spotlight.
    w.windows["main"];
    toggle_spotlight(w);
    hide_spotlight(w);
    EXPECT_TRUE(w.calls.empty());
  }
}

TEST(ToggleSpotlight, ShortcutTogglesOnPressOnlyAndHideHides) {
  FakeWindows w = spotlight_on(MonitorArea{0, 0, 1920, 1080}, std::nullopt);
  // One key stroke brings a press and a release. If both toggled, the window would show and hide
  // again at once.
  on_global_shortcut(w, ButtonState::Released);
  EXPECT_TRUE(w.calls.empty());
  on_global_shortcut(w, ButtonState::Pressed);
  EXPECT_TRUE(w.windows["spotlight"].visible);
  hide_spotlight(w);
  EXPECT_FALSE(w.windows["spotlight"].visible);
  Shortcut s = quick_search_shortcut();
  EXPECT_TRUE(s.ctrl && s.alt && !s.shift && !s.super);
  EXPECT_EQ(s.key, "Space");
}

// Runs the registrar against scripted outcomes. A RegisterOutcome has three states: a good Status
// is a success, a failed Status a refusal, and an empty one an attempt that got no answer.
struct Registration {
  std::vector<RegisterOutcome> outcomes;  // per attempt; past the end: success
  bool loop_gone_at_start = false;
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  std::string err;

  void run() {
    std::ostringstream out;
    testing::FakeClock clock;  // records the pauses, sleeps none
    shortcut_registrar(
        [&]() -> Result<RegisterOutcome> {
          // The error sits in the outer Result, which tells a lost event loop from a refused
          // shortcut. It returns before the count goes up, so `attempts` stays 0.
          if (loop_gone_at_start) return make_error("event loop gone");
          size_t i = static_cast<size_t>(attempts++);
          return i < outcomes.size() ? outcomes[i] : RegisterOutcome(Status());
        },
        clock, out);
    pauses = clock.pauses();
    err = out.str();
  }
};

TEST(ShortcutRegistrar, RetriesEveryTwoSecondsUpToThirtyOneAttempts) {
  {
    Registration r;
    r.run();
    EXPECT_EQ(r.attempts, 1);
    EXPECT_TRUE(r.pauses.empty());
    EXPECT_EQ(r.err, "");
  }
  {
    Registration r;
    // Refused, unanswered, refused, then success past the end of the list: four attempts with
    // three pauses between them. A success is reported only when it took more than one attempt;
    // the first block expects silence.
    r.outcomes = {Status(make_error("held")), RegisterOutcome(), Status(make_error("held"))};
    r.run();
    EXPECT_EQ(r.attempts, 4);
    EXPECT_EQ(r.pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(2000)));
    EXPECT_EQ(r.err, "global shortcut registered on attempt 4\n");
  }
  {
    Registration r;
    // 31 attempts have 30 pauses between them, and 30 times 2 s is the minute named in the
    // message. The text carries the error of the last attempt, not of the first.
    for (int i = 1; i <= 31; ++i) r.outcomes.push_back(Status(make_error("held " + std::to_string(i))));
    r.outcomes.push_back(Status());  // never reached
    r.run();
    EXPECT_EQ(r.attempts, 31);
    EXPECT_EQ(r.pauses.size(), 30u);
    EXPECT_EQ(r.err, "could not register global shortcut (gave up after 1 min): held 31\n");
  }
  {
    // The last attempt goes unanswered: no line at all.
    Registration r;
    // Thirty refusals come before it, but the closing line depends on the last outcome alone, and
    // that one holds no error to print.
    for (int i = 1; i <= 31; ++i) r.outcomes.push_back(i < 31 ? RegisterOutcome(Status(make_error("held"))) : RegisterOutcome());
    r.run();
    EXPECT_EQ(r.attempts, 31);
    EXPECT_EQ(r.err, "");
  }
  {
    Registration r;
    // A lost loop ends the run at once: no retry, no pause and no line.
    r.loop_gone_at_start = true;
    r.run();
    EXPECT_TRUE(r.pauses.empty());
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace vorlisk
