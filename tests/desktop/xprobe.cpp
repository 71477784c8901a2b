// vorlisk-xprobe: what the Xvfb test asks of the X server about the windows,
// found by their role (WM_WINDOW_ROLE: "main", "spotlight").
//
//   vorlisk-xprobe state ROLE   -> "mapped X Y W H", "unmapped" or "missing"
//   vorlisk-xprobe close ROLE   -> sends the window manager's close request
//                                  (WM_DELETE_WINDOW), as a title-bar button does
//   vorlisk-xprobe hold KEYS N  -> presses KEYS (e.g. ctrl+alt+space) and holds
//                                  them until the server has repeated the last
//                                  one N times, then lets go; fails after a
//                                  minute without those repeats
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The key codes of "ctrl+alt+space": modifiers by their short names, any
// other key by its keysym name. Empty when one is unknown.
std::vector<KeyCode> key_codes(Display* d, const std::string& keys) {
  std::vector<KeyCode> codes;
  std::stringstream in(keys);
  std::string name;
  while (std::getline(in, name, '+')) {
    const std::string sym_name = name == "ctrl" ? "Control_L" : name == "alt" ? "Alt_L" : name == "shift" ? "Shift_L"
                                 : name == "super" ? "Super_L" : name;
    KeySym sym = XStringToKeysym(sym_name.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (code == 0) return {};
    codes.push_back(code);
  }
  return codes;
}

struct Presses {
  KeyCode key;
  int count = 0;  // presses of `key` recorded: the first one, then the server's repeats
};

void on_recorded(XPointer closure, XRecordInterceptData* data) {
  auto* presses = reinterpret_cast<Presses*>(closure);
  // a recorded device event is the 32-byte wire event: its type, then its key code
  if (data->category == XRecordFromServer && data->data_len * 4 >= 2 && (data->data[0] & 0x7f) == KeyPress &&
      data->data[1] == presses->key)
    presses->count++;
  XRecordFreeData(data);
}

// Holds `keys` down until the server has sent `repeats` repeats of the last
// one (seen through the RECORD extension, which sees the key events that the
// program's grab takes), then lets them go. Returns the exit code.
int hold(Display* d, const std::string& keys, int repeats) {
  std::vector<KeyCode> codes = key_codes(d, keys);
  if (codes.empty()) {
    std::fprintf(stderr, "unknown key in %s\n", keys.c_str());
    return 2;
  }
  Display* stream = XOpenDisplay(nullptr);
  XRecordRange* range = XRecordAllocRange();
  if (!stream || !range) {
    std::fprintf(stderr, "cannot record the key events\n");
    return 2;
  }
  range->device_events.first = KeyPress;
  range->device_events.last = KeyPress;
  XRecordClientSpec clients = XRecordAllClients;
  XRecordContext context = XRecordCreateContext(d, 0, &clients, 1, &range, 1);
  XSync(d, False);  // the context exists before the other connection enables it
  Presses presses{codes.back()};
  if (!context || !XRecordEnableContextAsync(stream, context, on_recorded, reinterpret_cast<XPointer>(&presses))) {
    std::fprintf(stderr, "the X server does not record key events\n");
    return 2;
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(d, code, True, CurrentTime);
  XFlush(d);
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (presses.count < 1 + repeats && std::chrono::steady_clock::now() < end) {
    // The server passes recorded events on when it flushes its output to a
    // client: a round trip of our own makes it do that now.
    XSync(d, False);
    pollfd fd{ConnectionNumber(stream), POLLIN, 0};
    poll(&fd, 1, 20);
    XRecordProcessReplies(stream);
  }
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XRecordDisableContext(d, context);
  XRecordFreeContext(d, context);
  XSync(d, False);
  XFree(range);
  XCloseDisplay(stream);
  if (presses.count < 1 + repeats) {
    std::fprintf(stderr, "%s held for a minute: %d of %d repeats came\n", keys.c_str(), std::max(0, presses.count - 1),
                 repeats);
    return 1;
  }
  return 0;
}

std::string role_of(Display* d, Window w) {
  Atom role = XInternAtom(d, "WM_WINDOW_ROLE", False);
  Atom type;
  int format;
  unsigned long n, rest;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, role, 0, 256, False, XA_STRING, &type, &format, &n, &rest, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

Window find(Display* d, Window parent, const std::string& role) {
  Window root, up, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, parent, &root, &up, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) {
    if (role_of(d, kids[i]) == role) found = kids[i];
    else found = find(d, kids[i], role);
  }
  if (kids) XFree(kids);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool holding = argc == 4 && std::strcmp(argv[1], "hold") == 0;
  if (argc != 3 && !holding) {
    std::fprintf(stderr, "usage: vorlisk-xprobe state|close ROLE, vorlisk-xprobe hold KEYS REPEATS\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  if (holding) {
    const int repeats = std::atoi(argv[3]);
    const int code = repeats > 0 && repeats <= 100 ? hold(d, argv[2], repeats) : 2;
    XCloseDisplay(d);
    return code;
  }
  Window w = find(d, DefaultRootWindow(d), argv[2]);
  std::string what = argv[1];
  if (!w) {
    std::printf("missing\n");
    return what == "state" ? 0 : 1;
  }
  if (what == "state") {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
    if (a.map_state == IsViewable)
      std::printf("mapped %d %d %d %d\n", x, y, a.width, a.height);
    else
      std::printf("unmapped\n");
  } else if (what == "close") {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XSync(d, False);
  }
  XCloseDisplay(d);
  return 0;
}
