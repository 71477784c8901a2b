// A recording stand-in for the desktop layer's windows: each window has a
// visibility, a size and a monitor; every call is logged in order, and any
// operation can be made to fail.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace vorlisk::testing {

// Stands in for the window layer by keeping windows in a map that tests fill and inspect directly.
// Operations that act on a window go through op, which logs the call, then answers an error or
// changes the stored window. The queries read the same map and set of failures but add nothing to
// calls.
class FakeWindows final : public DesktopWindows {
 public:
  struct Win {
    bool visible = false;
    PixelSize size{680, 460};
    std::optional<MonitorArea> monitor;
    int32_t x = 0, y = 0;
  };
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, Win, std::less<>> windows;
  std::optional<MonitorArea> primary;
  // Uses the logged names, so set_focus fails by "focus" and set_position by "move".
  std::set<std::string, std::less<>> failing;  // operation names that answer an error
  std::vector<std::string> calls;

  bool exists(std::string_view l) override { return windows.count(l) > 0; }
  Status show(std::string_view l) override { return op("show", l, [&](Win& w) { w.visible = true; }); }
  Status hide(std::string_view l) override { return op("hide", l, [&](Win& w) { w.visible = false; }); }
  Status unminimize(std::string_view l) override { return op("unminimize", l, [](Win&) {}); }
  Status set_focus(std::string_view l) override { return op("focus", l, [](Win&) {}); }
  Result<bool> is_visible(std::string_view l) override {
    if (failing.count("is_visible") || !exists(l)) return make_error("visibility unknown");
    return windows.find(l)->second.visible;
  }
  Result<PixelSize> outer_size(std::string_view l) override {
    if (failing.count("outer_size") || !exists(l)) return make_error("size unknown");
    return windows.find(l)->second.size;
  }
  Result<std::optional<MonitorArea>> current_monitor(std::string_view l) override {
    if (failing.count("current_monitor") || !exists(l)) return make_error("monitor unknown");
    return windows.find(l)->second.monitor;
  }
  Result<std::optional<MonitorArea>> primary_monitor() override {
    if (failing.count("primary_monitor")) return make_error("monitor unknown");
    return primary;
  }
  Status set_position(std::string_view l, int32_t x, int32_t y) override {
    return op("move " + std::to_string(x) + "," + std::to_string(y), l, [&](Win& w) {
      w.x = x;
      w.y = y;
    });
  }
  // Needs no window, and is logged even when it is made to fail.
  Status emit_all(std::string_view event, std::string_view payload) override {
    calls.push_back("emit " + std::string(event) + " " + std::string(payload));
    return failing.count("emit") ? Status(make_error("no page")) : Status();
  }

 private:
  template <class Fn>
  Status op(const std::string& name, std::string_view label, Fn fn) {
    // Logged before the check, so a refused call shows up in calls too.
    calls.push_back(name + " " + std::string(label));
    // Drops the arguments from the name: "move 10,20" becomes "move", the key looked up in
    // failing.
    std::string kind = name.substr(0, name.find(' '));
    if (failing.count(kind) || !exists(label)) return make_error(kind + " failed");
    fn(windows.find(label)->second);
    return {};
  }
};

}  // namespace vorlisk::testing
