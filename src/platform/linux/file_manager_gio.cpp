// ShowItems through GIO's D-Bus client. The argument is built as a typed value
// (an array of strings and an empty start-up id), never parsed from text, so a
// path cannot change the call. A new connection is made per call and closed
// after it: reveal is rare, and a shared connection would keep GIO's worker
// thread and the bus socket for the life of the process.
#include "platform/file_manager.h"

#include <gio/gio.h>

namespace vorlisk {
namespace {

constexpr int CALL_TIMEOUT_MS = 4000;

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

class SessionFileManager final : public FileManagerBus {
 public:
  Status show_items(const std::vector<std::string>& uris) override {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return make_error(take_error(error, "no session bus"));
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return make_error(take_error(error, "no session bus"));

    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    for (const std::string& uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
        nullptr, &error);
    Status result;
    if (reply) g_variant_unref(reply);
    else result = make_error(take_error(error, "the file manager did not answer"));
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return result;
  }
};

}  // namespace

FileManagerBus& session_file_manager() {
  static SessionFileManager bus;
  return bus;
}

}  // namespace vorlisk
