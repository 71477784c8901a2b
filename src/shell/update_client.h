// The program's updater: asks the feed addresses in order for the newest
// release, compares it with the running version, downloads the whole package
// into memory, and installs it only after its minisign signature verifies
// against the configured key.
//
// On this platform an update package is one self-contained installer program
// (an ELF executable or a "#!" script, such as a self-extracting installer),
// signed as a whole. Once verified it is written to a new private folder in
// the temporary folder, started directly from its open file (so that the
// file and its folder are removed at once, the installer running on), with the
// arguments `--target <path of the running executable>`; it replaces the program and may
// start it again, and the shutdown mark makes that new instance wait for this
// process to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/http_client.h"
#include "platform/process_start.h"
#include "shell/update_signature.h"

namespace vorlisk {

struct UpdaterConfig {
  // Feed addresses; "{{target}}" and "{{arch}}" are replaced by `target` and `arch`.
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of the minisign public key file
  std::string current_version;
  std::string target = "linux";
  std::string arch;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds feed_timeout{30000};     // a whole feed request
  // A download fails when fewer than `download_min_rate` bytes a second arrive
  // over any `download_rate_window`, or when it takes longer than
  // `download_timeout` in all.
  uint64_t download_min_rate = 1024;
  std::chrono::milliseconds download_rate_window{30000};
  std::chrono::milliseconds download_timeout{3600000};
  uint64_t max_package_bytes = uint64_t{512} << 20;
  std::vector<std::string> installer_args;
  std::string temp_prefix = "vorlisk-update-";
};

// The processor architecture's name in feed addresses and platform keys
// ("x86_64", "aarch64", "i686", "armv7", "riscv64").
std::string update_arch();

// The built-in configuration: the build settings, this build's version and
// architecture, and `--target <this executable>` for the installer.
UpdaterConfig builtin_updater_config();

struct UpdateRelease {
  std::string version;   // the feed's, without a leading "v"
  std::string current;   // the running version
  std::string notes;
  std::optional<std::string> date;
  std::string package_url;
  std::string signature;  // the feed's text, decoded only after the download
  std::string feed_url;   // the address that answered
};

class Updater {
 public:
  // Checks every feed address (https, or http on a loopback address), the key
  // and the running version. Errors name the refused setting.
  static Result<Updater> build(UpdaterConfig config, HttpClient& http);

  // The newer release, none when the feed offers none (an address answered 204,
  // or the feed's version is not greater than the running one), or an error:
  // the last transport or document error of the addresses, else "Could not
  // fetch a valid release JSON from the remote"; for a newer release, a missing
  // platform entry, package address or signature, or a package address that
  // the feed's address does not allow.
  Result<std::optional<UpdateRelease>> check();

  // Downloads the package whole (calling `on_chunk` per block), calls
  // `on_download_finished` once every byte is in, then verifies the signature,
  // checks that the package is a program, writes it to a private file, starts
  // it through `starter` (start_file) and removes the file, and then calls
  // `exit_process`. Answers an error when any step fails (nothing is written
  // or started before the signature holds); answers success only when
  // `exit_process` returned.
  Status download_and_install(const UpdateRelease& release, const HttpChunkCallback& on_chunk,
                              const std::function<void()>& on_download_finished, ProcessStarter& starter,
                              const std::function<void()>& exit_process);

  const UpdaterConfig& config() const { return config_; }
  std::string platform_key() const { return config_.target + "-" + config_.arch; }

 private:
  Updater(UpdaterConfig config, HttpClient& http, MinisignPublicKey key)
      : config_(std::move(config)), http_(&http), key_(key) {}
  std::string fill(std::string_view endpoint) const;

  UpdaterConfig config_;
  HttpClient* http_;
  MinisignPublicKey key_;
};

// "404 Not Found" for a status with a known reason phrase, else the number.
std::string http_status_text(int status);

}  // namespace vorlisk
