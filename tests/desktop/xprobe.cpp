// vorlisk-xprobe: what the Xvfb test asks of the X server about the windows,
// found by their role (WM_WINDOW_ROLE: "main", "spotlight").
//
//   vorlisk-xprobe state ROLE   -> "mapped X Y W H", "unmapped" or "missing"
//   vorlisk-xprobe close ROLE   -> sends the window manager's close request
//                                  (WM_DELETE_WINDOW), as a title-bar button does
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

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
  if (argc != 3) {
    std::fprintf(stderr, "usage: vorlisk-xprobe state|close ROLE\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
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
