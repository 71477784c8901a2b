// Every address is checked before it is fetched: the configured feed
// addresses when the updater is built, the package address when the feed
// names it. The HTTP layer is told to keep to https (and to follow redirects
// only to https) unless the address is a loopback http one, which it then
// fetches without following redirects.
#include "shell/update_client.h"

#include "common/version.h"
#include "platform/private_file.h"
#include "platform/process_start.h"
#include "shell/update_feed.h"
#include "config/build_settings.h"
#include "shell/update_version.h"

namespace vorlisk {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again. `from` must not be empty, since an empty pattern is found at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

bool is_success(int status) { return status >= 200 && status < 300; }

// An ELF executable or a script with an interpreter line.
bool looks_like_program(std::string_view bytes) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. Input shorter than four bytes just compares unequal.
  return bytes.substr(0, 4) == std::string_view("\x7f" "ELF", 4) || bytes.substr(0, 2) == "#!";
}

}  // namespace

// Decided by the compiler's target, not by the running machine: an i686 build on a 64-bit system
// still asks for i686 packages.
std::string update_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

UpdaterConfig builtin_updater_config() {
  UpdaterConfig c;
  for (std::string_view e : UPDATE_ENDPOINTS) c.endpoints.emplace_back(e);
  c.pubkey = std::string(UPDATE_PUBKEY);
  c.current_version = std::string(VORLISK_VERSION);
  c.arch = update_arch();
  const Result<std::string> self = current_executable_path();
  const std::string exe = self ? *self : std::string();
  // When the executable's path can't be found, the arguments stay empty and the installer is
  // started without `--target`.
  if (!exe.empty()) c.installer_args = {"--target", exe};
  return c;
}

// The addresses are checked before their placeholders are filled. That is enough because parse_url
// refuses braces in the scheme and the host part, so filling can only change what follows them.
Result<Updater> Updater::build(UpdaterConfig config, HttpClient& http) {
  if (config.endpoints.empty()) return make_error("no update feed address is configured");
  for (const std::string& e : config.endpoints)
    if (Status ok = check_feed_address(e); !ok) return std::move(ok).take_error();
  // check() dereferences the parsed running version without a test and relies on this refusal.
  if (!parse_semver(config.current_version))
    return make_error("the running version " + config.current_version + " is no semantic version");
  auto key = decode_minisign_public_key(config.pubkey);
  if (!key) return make_error("the configured update key can't be read: " + key.error());
  return Updater(std::move(config), http, *key);
}

std::string Updater::fill(std::string_view endpoint) const {
  std::string url(endpoint);
  replace_all(url, "{{target}}", config_.target);
  replace_all(url, "{{arch}}", config_.arch);
  return url;
}

// The first address that answers 204 or delivers a readable feed decides the result. Transport
// failures, other statuses outside 2xx and unreadable documents move on to the next address; an
// error found after the feed was parsed ends the check at once.
Result<std::optional<UpdateRelease>> Updater::check() {
  std::optional<std::string> last_error;
  for (const std::string& endpoint : config_.endpoints) {
    HttpRequest request;
    request.url = fill(endpoint);
    request.allow_plain_http = allows_plain_http(request.url);
    request.headers = {"Accept: application/json"};
    request.max_body_bytes = MAX_FEED_BYTES;
    request.connect_timeout = config_.connect_timeout;
    request.total_timeout = config_.feed_timeout;
    auto answer = http_->get(request, {});
    if (!answer) {
      last_error = answer.error();
      continue;
    }
    if (answer->status == 204) return std::optional<UpdateRelease>();
    // Leaves last_error as it was: a timeout at the first address and a 404 at the second report
    // the timeout, while a 404 from every address gives the general message.
    if (!is_success(answer->status)) continue;
    auto feed = parse_update_feed(answer->body);
    if (!feed) {
      last_error = feed.error();
      continue;
    }
    auto offered = parse_semver(feed->version);
    if (!offered) return make_error("invalid update feed: the version " + feed->version + " is no semantic version");
    // An equal or older version counts as no update, so a feed cannot offer a downgrade.
    if (compare_semver(*offered, *parse_semver(config_.current_version)) <= 0) return std::optional<UpdateRelease>();

    // Chosen only after the version comparison, so a feed without an entry for this platform is an
    // error only when it offers something newer.
    auto package = select_package(*feed, platform_key());
    if (!package) return std::move(package).take_error();
    if (Status ok = check_package_address(request.url, package->url); !ok) return std::move(ok).take_error();
    UpdateRelease release;
    release.version = offered->text;
    release.current = config_.current_version;
    release.notes = std::move(feed->notes);
    release.date = std::move(feed->date);
    release.package_url = std::move(package->url);
    release.signature = std::move(package->signature);
    // The filled address, kept so that download_and_install can repeat the package address check
    // against the same feed.
    release.feed_url = request.url;
    return std::optional<UpdateRelease>(std::move(release));
  }
  return make_error(last_error.value_or("Could not fetch a valid release JSON from the remote"));
}

// The order of steps matters: the bytes stay in memory until the signature holds, and only then
// reach the disk and the starter. A failure at any step returns before exit_process, so the
// program keeps running.
Status Updater::download_and_install(const UpdateRelease& release, const HttpChunkCallback& on_chunk,
                                     const std::function<void()>& on_download_finished, ProcessStarter& starter,
                                     const std::function<void()>& exit_process) {
  // The release comes in as an argument, so its address is checked here again and not only in
  // check().
  if (Status ok = check_package_address(release.feed_url, release.package_url); !ok) return ok;
  HttpRequest request;
  request.url = release.package_url;
  request.allow_plain_http = allows_plain_http(release.package_url);
  // The whole package is held in memory, so this limit also bounds the memory used for it; the
  // default of 512 << 20 is 536870912 bytes.
  request.max_body_bytes = config_.max_package_bytes;
  request.connect_timeout = config_.connect_timeout;
  request.min_bytes_per_second = config_.download_min_rate;
  request.rate_window = config_.download_rate_window;
  request.total_timeout = config_.download_timeout;
  auto answer = http_->get(request, on_chunk);
  if (!answer) return std::move(answer).take_error();
  if (!is_success(answer->status))
    return make_error("Download request failed with status: `" + http_status_text(answer->status) + "`");
  const std::string package = std::move(answer->body);

  // Marks the end of the transfer only; the signature check and the start can still fail after it.
  if (on_download_finished) on_download_finished();

  auto signature = decode_minisign_signature(release.signature);
  if (!signature) return std::move(signature).take_error();
  // Verifies the same buffer that is written below, with the key decoded in build().
  if (Status ok = verify_minisign(key_, *signature, package); !ok) return ok;
  // Runs after the signature check, so it catches a correctly signed file of the wrong kind, such
  // as an archive.
  if (!looks_like_program(package)) return make_error("invalid updater binary format");

  auto path = write_private_program(config_.temp_prefix, "vorlisk-installer", package);
  if (!path) return std::move(path).take_error();
  Status started = starter.start_file(*path, config_.installer_args);
  // Started or not, the installer's file is no longer needed: a started one
  // runs from its open file.
  remove_private_program(*path);
  // Tested only after the removal, so a failed start leaves no installer file behind either.
  if (!started) return make_error("could not start the installer: " + started.error());
  // When the callback ends the process, nothing after this line runs; a caller sees success only
  // if it returns or is empty.
  if (exit_process) exit_process();
  return {};
}

std::string http_status_text(int status) {
  struct Reason {
    int code;
    const char* text;
  };
  static constexpr Reason REASONS[] = {
      {300, "Multiple Choices"},    {301, "Moved Permanently"},  {302, "Found"},
      {303, "See Other"},           {304, "Not Modified"},       {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},  {400, "Bad Request"},        {401, "Unauthorized"},
      {403, "Forbidden"},           {404, "Not Found"},          {405, "Method Not Allowed"},
      {408, "Request Timeout"},     {410, "Gone"},               {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"},  {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  // A status outside the table gives the bare number: 404 becomes "404 Not Found", 418 stays
  // "418".
  for (const Reason& r : REASONS)
    if (r.code == status) return std::to_string(status) + " " + r.text;
  return std::to_string(status);
}

}  // namespace vorlisk
