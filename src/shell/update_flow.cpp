// The feed's texts (versions, notes, error texts that quote addresses) go into
// log lines and replies by concatenation only, never as a format.
#include "shell/update_flow.h"

#include <chrono>

#include "json/json_writer.h"
#include "platform/process_control.h"

namespace vorlisk {

std::string update_info_json(const UpdateInfo& info) {
  std::string out;
  JsonObjectWriter obj(out);
  write_string_field(obj, "version", info.version);
  write_string_field(obj, "current", info.current);
  write_string_field(obj, "notes", info.notes);
  // The writer takes views, so the date is passed as a view into info; an absent date stays absent
  // and is written as null.
  write_opt_string_field(obj, "date", info.date ? std::optional<std::string_view>(*info.date) : std::nullopt);
  end_json_object(obj);
  return out;
}

std::string updates_not_available_message(std::string_view website) {
  return "automatic updates for this platform aren't switched on yet — the newest version is always at " +
         std::string(website);
}

// A failed feed check, an up-to-date program and a newer release are three outcomes: an error, a
// success holding no value, and a success holding the release.
Result<std::optional<UpdateInfo>> check_update(const UpdaterConfig& config, HttpClient& http, const UpdateLog& log,
                                               std::string_view website) {
  auto updater = Updater::build(config, http);
  if (!updater) return std::move(updater).take_error();
  auto release = updater->check();
  if (!release) {
    // The case is chosen by the error's wording alone. The message "the platform `{}` was not
    // found in the response `platforms` object" contains the word, so it is replaced; rewording it
    // without "platforms" would let the raw error through.
    if (release.error().find("platforms") != std::string::npos)
      return make_error(updates_not_available_message(website));
    return std::move(release).take_error();
  }
  if (!*release) {
    log("check: up to date");
    return std::optional<UpdateInfo>();
  }
  const UpdateRelease& r = **release;
  log("check: v" + r.version + " available (running v" + r.current + ")");
  return std::optional<UpdateInfo>(UpdateInfo{r.version, r.current, r.notes, r.date});
}

// The feed is read again here rather than taken from an earlier check_update, so the release
// installed is the one offered now.
Status install_update(const UpdaterConfig& config, const Platform& platform, const InstallSteps& steps) {
  auto updater = Updater::build(config, platform.http_client());
  if (!updater) return std::move(updater).take_error();
  steps.log("install: re-checking feed");
  auto release = updater->check();
  if (!release) {
    steps.log("install: feed check failed: " + release.error());
    return std::move(release).take_error();
  }
  // No newer release is a failure here, while check_update answers the same case with an empty
  // success.
  if (!*release) return make_error("no update available");
  const UpdateRelease& r = **release;
  steps.log("install: downloading v" + r.version + " (current v" + r.current + ")");

  // The lambda holds steps by reference, which stays valid because both outlive the
  // download_and_install call below.
  auto download_finished = [&] {
    steps.log("install: download complete - saving caches before installer runs");
    // The clock is used without a test, so it must be set, whereas save_caches, mark_shutdown and
    // restart_app may be left empty.
    const Stopwatch start(*steps.clock);
    if (steps.save_caches)
      steps.save_caches([&](std::string_view root, std::string_view error) {
        steps.log("install: [" + std::string(root) + "] cache save FAILED: " + std::string(error));
      });
    if (steps.mark_shutdown) steps.mark_shutdown();
    // Taken after mark_shutdown, so the logged time covers both steps.
    const auto ms = start.elapsed_whole_ms().count();
    steps.log("install: caches saved in " + std::to_string(ms) + " ms + shutdown marked - handing over to installer");
  };
  Status done = updater->download_and_install(r, [](uint64_t, std::optional<uint64_t>) {}, download_finished,
                                              platform.processes().process_starter(), steps.exit_process);
  if (!done) {
    steps.log("install: download/install failed: " + done.error());
    return done;
  }
  steps.log("install: download_and_install returned - restarting ourselves");
  // When download_finished has already run, this marks the shutdown a second time, so the callback
  // must bear being repeated.
  if (steps.mark_shutdown) steps.mark_shutdown();
  if (steps.restart_app) steps.restart_app();
  return {};
}

}  // namespace vorlisk
