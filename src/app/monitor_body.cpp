/*
 * Builds the function that a live monitor's thread runs: it wraps the location so that the index
 * is reached under the volumes lock and updates leave as events, then stays inside volume_monitor
 * until that returns.
 */
#include "app/monitor_body.h"

#include "mft/mft_reader.h"
#include "service/helper_client.h"

namespace vorlisk {
namespace {

class AppLocation final : public MonitoredVolume {
 public:
  AppLocation(AppHandle app, VolumeId vol) : app_(std::move(app)), vol_(vol) {}

  bool with_index(const std::function<void(VolumeIndex&)>& fn) override {
    // Held while fn runs, so fn must not lock the volumes again.
    auto volumes = app_.state().volumes.lock();
    auto it = volumes->find(vol_);
    if (it == volumes->end()) return false;
    fn(it->second);
    return true;
  }
  void emit_update(std::string_view payload) override { (void)app_.emit_event("index-update", payload); }

 private:
  AppHandle app_;
  VolumeId vol_;
};

}  // namespace

MonitorBody make_volume_monitor_body(MonitorEnvironment env) {
  return [env = std::move(env)](AppHandle app, MonitorStart start) {
    // The volume and the helper come from the application's platform unless the
    // caller gave its own.
    MonitorEnvironment used = env;
    const Platform& platform = app.platform();
    // The reference to the platform stays valid because volume_monitor finishes before this body
    // lets go of app.
    if (!used.open_volume) used.open_volume = [&platform](char letter) { return open_volume(platform, letter); };
    if (!used.connect_helper) used.connect_helper = [&platform] { return connect_helper(platform); };
    AppLocation location(app, start.vol);
    // A bare cast could turn U+0143 into 0x43, the letter C, and so name a real drive.
    char drive = start.letter < 128 ? static_cast<char>(start.letter) : '?';
    volume_monitor(location, MonitorJob{start.vol, drive, start.journal_id, start.start_usn, start.stop}, used);
  };
}

}  // namespace vorlisk
