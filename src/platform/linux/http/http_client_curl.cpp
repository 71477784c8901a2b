// libcurl's easy interface, one handle per request. The library's own error
// text (its error buffer, else the text of its code) is the error of a failed
// transfer; a body that ends before its announced length is such a failure
// ("transfer closed with N bytes remaining to read"). The body limit is checked
// both against an announced length and while the bytes arrive; the total bound
// and the least rate in the progress callback, so each has its own text.
#include "platform/http_module.h"

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/version.h"

namespace vorlisk {
namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  const HttpRequest* request = nullptr;
  const HttpChunkCallback* on_chunk = nullptr;
  CURL* curl = nullptr;
  std::string body;
  bool too_large = false;
  Clock::time_point started = Clock::now();
  // The rate window: when it began and how much of the body had arrived then.
  std::optional<Clock::time_point> window_start;
  uint64_t window_bytes = 0;
  std::optional<std::string> stopped;  // why the progress check ended it
};

// "1.5 s", "30 s".
std::string seconds_text(std::chrono::milliseconds ms) {
  std::string whole = std::to_string(ms.count() / 1000);
  int64_t rest = ms.count() % 1000;
  if (rest == 0) return whole + " s";
  std::string frac = std::to_string(1000 + rest).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return whole + "." + frac + " s";
}

std::string too_slow_text(const HttpRequest& r) {
  return "the transfer was too slow: fewer than " +
         std::to_string(r.min_bytes_per_second * static_cast<uint64_t>(r.rate_window.count()) / 1000) +
         " bytes arrived in " + seconds_text(r.rate_window);
}

// Called by the library often, also while nothing arrives: keeps the least rate.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const HttpRequest& r = *t->request;
  const auto now = Clock::now();
  if (r.min_bytes_per_second == 0 || r.rate_window.count() <= 0 || received <= 0) return 0;
  const auto got = static_cast<uint64_t>(received);
  if (!t->window_start) {
    t->window_start = now;
    t->window_bytes = got;
    return 0;
  }
  if (now - *t->window_start < r.rate_window) return 0;
  const uint64_t wanted = r.min_bytes_per_second * static_cast<uint64_t>(r.rate_window.count()) / 1000;
  if (got - t->window_bytes < wanted) {
    t->stopped = too_slow_text(r);
    return 1;
  }
  t->window_start = now;
  t->window_bytes = got;
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->max_body_bytes && t->body.size() + n > t->request->max_body_bytes) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.append(data, n);
  if (*t->on_chunk) {
    curl_off_t announced = -1;
    std::optional<uint64_t> total;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0)
      total = static_cast<uint64_t>(announced);
    (*t->on_chunk)(n, total);
  }
  return n;
}

class CurlHttpClient final : public HttpClient {
 public:
  // The library (and the TLS library below it) is set up once, on the thread
  // of the first request (in the application, a task worker): a thread's TLS
  // state is freed when that thread ends, for a worker when its pool is joined.
  CurlHttpClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  Result<HttpResponse> get(const HttpRequest& request, const HttpChunkCallback& on_chunk) override {
    CURL* curl = curl_easy_init();
    if (!curl) return make_error("could not start an HTTP request");
    Transfer t;
    t.request = &request;
    t.on_chunk = &on_chunk;
    t.curl = curl;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
    const std::string agent = "Vorlisk/" + std::string(VORLISK_VERSION);

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.allow_plain_http ? "http,https" : "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.allow_plain_http ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // The whole bound is the library's; a stall of no byte at all is caught by
    // the library too, and reported as too slow.
    if (request.total_timeout.count() > 0)
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.min_bytes_per_second > 0 && request.rate_window.count() > 0) {
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((request.rate_window.count() + 1999) / 1000));
    }
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    if (request.max_body_bytes)
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return make_error("the answer is larger than " + std::to_string(request.max_body_bytes) + " bytes");
    if (t.stopped) return make_error(*t.stopped);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // The library's own low-speed check cannot fire before its window has
      // passed, and its whole-transfer timer may fire a moment before ours reads
      // the bound as passed: an earlier time-out is the whole bound.
      const auto elapsed = Clock::now() - t.started;
      const auto low_speed_time = std::chrono::seconds((request.rate_window.count() + 1999) / 1000);
      const bool whole = request.total_timeout.count() > 0 &&
                         (elapsed >= request.total_timeout || (request.min_bytes_per_second > 0 && elapsed < low_speed_time));
      if (whole) return make_error("the transfer timed out: it took longer than " + seconds_text(request.total_timeout));
      if (request.min_bytes_per_second > 0) return make_error(too_slow_text(request));
    }
    if (rc != CURLE_OK) return make_error(error_text[0] ? std::string(error_text) : curl_easy_strerror(rc));
    return HttpResponse{static_cast<int>(status), std::move(t.body)};
  }
};

}  // namespace

}  // namespace vorlisk

// The module's one export.
extern "C" __attribute__((visibility("default"))) const vorlisk::HttpModule* vorlisk_http_module() {
  static const vorlisk::HttpModule module{
      vorlisk::HTTP_MODULE_INTERFACE,
      []() -> vorlisk::HttpClient* {
        static vorlisk::CurlHttpClient client;
        return &client;
      },
  };
  return &module;
}
