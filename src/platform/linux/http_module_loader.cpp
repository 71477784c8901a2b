// The program's side of the HTTP module: the client that the platform answers
// opens the module next to the executable on its first request (not when it is
// asked for), so a process that never makes a request never maps the library.
#include "platform/http_module.h"

#include <string>

#include "platform/module_loader.h"
#include "platform/process_start.h"

namespace vorlisk {
namespace {

Result<HttpClient*> module_client() {
  static const Result<HttpClient*> loaded = []() -> Result<HttpClient*> {
    Result<std::string> path = beside_executable(HTTP_MODULE_FILE);
    if (!path) return make_error("cannot find the HTTP module: " + path.error());
    Result<const HttpModule*> module = load_http_module(*path);
    if (!module) return std::move(module).take_error();
    return (*module)->client();
  }();
  return loaded;
}

class ModuleHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> get(const HttpRequest& request, const HttpChunkCallback& on_chunk) override {
    Result<HttpClient*> client = module_client();
    if (!client) return make_error("no HTTP client: " + client.error());
    return (*client)->get(request, on_chunk);
  }
};

}  // namespace

Result<const HttpModule*> load_http_module(const std::string& path) {
  Result<const HttpModule*> module =
      load_module_table<HttpModule>(path, HTTP_MODULE_ENTRY, "HTTP", HTTP_MODULE_INTERFACE);
  if (module && !(*module)->client) return make_error(path + " has no entry " + HTTP_MODULE_ENTRY);
  return module;
}

HttpClient& system_http_client() {
  static ModuleHttpClient client;
  return client;
}

}  // namespace vorlisk
