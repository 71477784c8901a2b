// A StatusNotifier watcher with a host, as a desktop with a tray has one on
// its session bus: owns org.kde.StatusNotifierWatcher, takes every item's
// registration and prints "registered {item}" for each (and "serving" once it
// owns the name), so that a test can wait for a program's tray icon to be
// taken. Runs until it is ended by a signal.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

// GDBus checks incoming calls against this description, so only the two methods named here, each
// with one string, reach on_call, and only these three properties reach on_property.
constexpr const char* WATCHER_XML = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Owns its strings and frees them with the array. main creates it before the loop runs, so the
// handlers use it without a null check. Entries are only appended: an item that registers twice is
// listed twice.
GPtrArray* items = nullptr;

void on_call(GDBusConnection* bus, const char* sender, const char*, const char*, const char* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service = nullptr;
    // "&s" lends a pointer into the parameters, which belong to the invocation, so the text is
    // copied into `item` before the invocation is answered and given up below.
    g_variant_get(parameters, "(&s)", &service);
    // An item may name its object path only; it is then the sender's.
    std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
    g_ptr_array_add(items, g_strdup(item.c_str()));
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // With no destination the signal goes to every subscriber on the bus; the call also takes over
    // the floating variant.
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
    std::printf("registered %s\n", item.c_str());
    // Standard output to a pipe is buffered in blocks, so without the flush a waiting test would
    // not see the line in time.
    std::fflush(stdout);
    return;
  }
  // What remains is RegisterStatusNotifierHost: it gets an empty reply and changes nothing, as a
  // host is reported present from the start.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                      gpointer) {
  const std::string property(name);
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // Only the item list is left. The array type is given outright so that an empty list is still a
  // valid "as" value.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  for (guint i = 0; i < items->len; ++i) g_variant_builder_add(&list, "s", static_cast<char*>(items->pdata[i]));
  return g_variant_builder_end(&list);
}

}  // namespace

int main() {
  items = g_ptr_array_new_with_free_func(g_free);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  // Static, so that the lambda below can name it without a capture; a capturing lambda would not
  // convert to the plain function pointer GDBus takes. No setter is needed, as the properties are
  // read-only.
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  struct Context {
    GDBusNodeInfo* node;
    GMainLoop* loop;
  } context{node, loop};
  // Returns at once; the three callbacks run later from the main loop. The first registers the
  // object before the name is requested, so a client that sees the name finds the object there.
  // The last runs when the name is lost or cannot be had.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* bus, const char*, gpointer p) {
        auto* c = static_cast<Context*>(p);
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", c->node->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
      },
      +[](GDBusConnection*, const char*, gpointer) {
        std::printf("serving\n");
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const char*, gpointer p) {
        std::fprintf(stderr, "the watcher's name could not be had\n");
        g_main_loop_quit(static_cast<Context*>(p)->loop);
      },
      &context, nullptr);
  // GLib runs this from the main loop and not inside the signal handler, so an ordinary call such
  // as g_main_loop_quit is allowed here.
  const auto stop = +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, stop, loop);
  g_unix_signal_add(SIGINT, stop, loop);
  g_main_loop_run(loop);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop);
  g_ptr_array_unref(items);
  return 0;
}
