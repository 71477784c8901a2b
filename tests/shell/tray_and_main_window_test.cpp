// The tray menu and its handlers, the main window's close-to-hide, start-up
// visibility and second-start answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/app_fixture.h"
#include "shell/fake_windows.h"
#include "shell/main_window.h"
#include "shell/tray.h"

namespace vorlisk {
namespace {

using testing::FakeWindows;
using Calls = std::vector<std::string>;

// Position matters here: index 3 is the check entry, whose mark follows the argument. Separators
// carry neither id nor text but still count as enabled.
TEST(TrayMenu, SixEntriesInOrder) {
  auto items = tray_menu_items(true);
  ASSERT_EQ(items.size(), 6u);
  struct Want {
    const char* id;
    TrayItemKind kind;
    const char* text;
  } want[] = {
      {"sl_show", TrayItemKind::Plain, "Quick Search   Ctrl+Alt+Space"},
      {"sl_open", TrayItemKind::Plain, "Open Vorlisk"},
      {"", TrayItemKind::Separator, ""},
      {"sl_login", TrayItemKind::Check, "Launch at Login"},
      {"", TrayItemKind::Separator, ""},
      {"sl_quit", TrayItemKind::Plain, "Quit Vorlisk"},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].id, want[i].id) << i;
    EXPECT_EQ(items[i].kind, want[i].kind) << i;
    EXPECT_EQ(items[i].text, want[i].text) << i;
    EXPECT_TRUE(items[i].enabled) << i;
  }
  EXPECT_TRUE(items[3].checked);
  EXPECT_FALSE(tray_menu_items(false)[3].checked);
  EXPECT_EQ(TRAY_TOOLTIP, "Vorlisk \u2014 quick search");
}

// Stands in for the application behind the tray: each action leaves a word in `calls`, and `login`
// plays the state held by the login facility. The lambdas capture `this`, so the object must
// outlive the TrayActions it hands out.
struct RecordedTray {
  std::vector<std::string> calls;
  bool login = false;
  bool facility_refuses = false;
  TrayActions actions() {
    TrayActions a;
    a.toggle_spotlight = [this] { calls.push_back("toggle"); };
    a.bring_main_to_front = [this] { calls.push_back("front"); };
    a.request_exit = [this] { calls.push_back("exit"); };
    // Reading the state leaves no trace in `calls`, so the expected lists show changes and marks
    // but not the queries between them.
    a.launch_at_login_enabled = [this] { return login; };
    a.set_launch_at_login = [this](bool on) {
      // The request is recorded before the refusal is applied, so a refused change still appears
      // in the list.
      calls.push_back(on ? "login on" : "login off");
      if (!facility_refuses) login = on;
    };
    a.set_login_check = [this](bool on) { calls.push_back(on ? "tick" : "untick"); };
    return a;
  }
};

TEST(TrayMenu, ItemsAndClicks) {
  struct Case {
    const char* id;
    Calls calls;
  } cases[] = {
      {"sl_show", {"toggle"}}, {"sl_open", {"front"}}, {"sl_quit", {"exit"}},
      {"sl_login", {"login on", "tick"}}, {"SL_QUIT", {}}, {"", {}},
  };
  // `login` starts false, so the login entry asks for on, reads the state back and ticks the mark.
  // Ids are compared exactly: the upper-case one and the empty one a separator has do nothing.
  for (const auto& c : cases) {
    RecordedTray t;
    on_tray_menu(t.actions(), c.id);
    EXPECT_EQ(t.calls, c.calls) << c.id;
  }
  // A refused change: the mark shows the facility's unchanged answer.
  RecordedTray refusing;
  // The handler asks for off, the facility stays on, and the state read afterwards sets the mark.
  // Marking what was asked for would give "untick" and show a setting that is not in force.
  refusing.login = true;
  refusing.facility_refuses = true;
  on_tray_menu(refusing.actions(), "sl_login");
  EXPECT_EQ(refusing.calls, (Calls{"login off", "tick"}));

  // Only the release of the left button with the third field false toggles. Acting on the press as
  // well would undo the toggle within one click.
  struct Click {
    TrayClick click;
    bool toggles;
  } clicks[] = {
      {{MouseButton::Left, ButtonState::Released, false}, true},
      {{MouseButton::Left, ButtonState::Pressed, false}, false},
      {{MouseButton::Left, ButtonState::Released, true}, false},
      {{MouseButton::Right, ButtonState::Released, false}, false},
      {{MouseButton::Middle, ButtonState::Released, false}, false},
  };
  for (const auto& c : clicks) {
    RecordedTray t;
    on_tray_icon_event(t.actions(), c.click);
    EXPECT_EQ(t.calls.size(), c.toggles ? 1u : 0u);
  }
}

TEST(MainWindow, CloseHidesMainOnlyAndSecondStartFrontsIt) {
  FakeWindows w;
  w.windows["main"].visible = true;
  w.windows["spotlight"].visible = true;
  int exits = 0;
  const auto exit = [&] { ++exits; };
  // True means the close was dealt with and the window must be kept; false leaves the window to
  // close as usual.
  EXPECT_TRUE(on_main_window_close(w, "main", /*tray_shown=*/true, exit));
  EXPECT_FALSE(w.windows["main"].visible);
  EXPECT_TRUE(w.exists("main"));
  EXPECT_EQ(exits, 0) << "the tray brings it back";
  EXPECT_FALSE(on_main_window_close(w, "spotlight", true, exit));  // left to close
  // Without a tray, too, closing a window other than the main one must not end the program.
  EXPECT_FALSE(on_main_window_close(w, "spotlight", false, exit));
  EXPECT_EQ(exits, 0);
  w.calls.clear();

  std::vector<std::string> log;
  // The first argument is the program's path and is left out of the line. The rest is printed as a
  // quoted, escaped list, so a quote inside an argument cannot be mistaken for its end.
  on_second_instance(w, {"/usr/bin/vorlisk", "--hidden", "a\"b"}, [&](std::string_view l) { log.emplace_back(l); });
  EXPECT_EQ(log, (Calls{"single-instance: a second launch deferred to us (its args: [\"--hidden\", \"a\\\"b\"]); "
                        "fronting window"}));
  EXPECT_EQ(w.calls, (Calls{"show main", "unminimize main", "focus main"}));
  log.clear();
  // With the path alone the list is empty, but its brackets are still printed. at() throws if no
  // line was logged, where an index would read past the end.
  on_second_instance(w, {"/usr/bin/vorlisk"}, [&](std::string_view l) { log.emplace_back(l); });
  EXPECT_NE(log.at(0).find("(its args: [])"), std::string::npos);

  // Failing steps do not stop the next ones.
  w.calls.clear();
  // Focus is still asked for after both earlier steps fail.
  w.failing = {"show", "unminimize"};
  bring_main_to_front(w);
  EXPECT_EQ(w.calls, (Calls{"show main", "unminimize main", "focus main"}));
}

// The flag may stand at any position after the program's name, as in the third case, where another
// option and its value come first. It must match whole and in lower case: a capital letter or an
// attached value leaves the window shown.
TEST(MainWindow, HiddenAnywhereOnTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    Calls calls;
  } cases[] = {
      {{"vorlisk"}, {"show main", "focus main"}},
      {{"vorlisk", "--hidden"}, {"hide main"}},
      {{"vorlisk", "--restart-wait", "12", "--hidden"}, {"hide main"}},
      {{"vorlisk", "--Hidden"}, {"show main", "focus main"}},
      {{"vorlisk", "--hidden=1"}, {"show main", "focus main"}},
  };
  for (const auto& c : cases) {
    FakeWindows w;
    w.windows["main"].visible = true;
    show_main_at_start(w, c.args);
    EXPECT_EQ(w.calls, c.calls) << c.args.back();
  }
  // A layer without a main window gets no calls at all.
  FakeWindows none;
  show_main_at_start(none, {"vorlisk"});
  EXPECT_TRUE(none.calls.empty());
}

// Without a tray icon that can be seen nothing could bring a hidden window
// back: closing the main window quits, once per close.
TEST(MainWindow, CloseWithoutAShownTrayQuits) {
  FakeWindows w;
  w.windows["main"].visible = true;
  int exits = 0;
  // The result is true as it is with a tray, so the window itself stays. What differs is that the
  // exit callback runs in place of the hide.
  EXPECT_TRUE(on_main_window_close(w, "main", /*tray_shown=*/false, [&] { ++exits; }));
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(w.exists("main")) << "the exit ends the loop, not the close";
  EXPECT_TRUE(w.calls.empty()) << "not hidden first";
}

}  // namespace
}  // namespace vorlisk
