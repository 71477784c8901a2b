// The HTTP library (libcurl, and the TLS, Kerberos, LDAP and SSH libraries it
// brings) is a shared module next to the executable, vorlisk-http.so, opened
// the first time a request is made: only the update's check and download make
// one, so the console modes and the helper service never map it. The module
// exports one C entry, HTTP_MODULE_ENTRY, answering its table; the table's
// first member is the interface version it was built for, compared with the
// loader's before anything else of it is used. Both sides come from one build,
// so the types of platform/http_client.h are shared as they are.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/http_client.h"

namespace vorlisk {

// Raised whenever HttpModule or a type of platform/http_client.h changes.
inline constexpr uint32_t HTTP_MODULE_INTERFACE = 1;
inline constexpr const char* HTTP_MODULE_FILE = "vorlisk-http.so";
inline constexpr const char* HTTP_MODULE_ENTRY = "vorlisk_http_module";

struct HttpModule {
  // First in every version, so that a module of another version can be told.
  uint32_t interface_version = 0;
  // The library's client (set up on the first call); lives as long as the process.
  HttpClient* (*client)() = nullptr;
};

using HttpModuleEntry = const HttpModule* (*)();

// Opens the module at `path` and checks its entry and interface version; it
// stays open for the life of the process. Errors: "cannot load {dlopen's text}",
// "{path} has no entry vorlisk_http_module", "{path} is built for HTTP
// interface {n}, this program for {m}".
Result<const HttpModule*> load_http_module(const std::string& path);

}  // namespace vorlisk
