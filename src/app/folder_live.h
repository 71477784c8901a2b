// Keeping folder locations current in the application: the location as the
// live code reaches it (the volumes map under its lock, "index-update" to the
// pages), the revalidation pass of a folder location with its monitor entry,
// the reconciliation of a location restored from its cache, and the rescan of
// a folder inside a location by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/runtime.h"
#include "common/result.h"
#include "index/volume_map.h"
#include "monitor/folder_refresh.h"
#include "monitor/folder_revalidate.h"
#include "monitor/volume_monitor.h"

namespace vorlisk {

// A location of the application's volumes map, as the monitors reach it.
class AppLocation final : public MonitoredVolume {
 public:
  AppLocation(AppHandle app, VolumeId vol) : app_(std::move(app)), vol_(vol) {}

  bool with_index(const std::function<void(VolumeIndex&)>& fn) override;
  void emit_update(std::string_view payload) override;

 private:
  AppHandle app_;
  VolumeId vol_;
};

// How a folder location starts being kept current.
struct FolderLiveStart {
  VolumeId vol = 0;
  std::string root;
  int64_t since_ms = 0;   // when its content was read (ms since 1970)
  bool restored = false;  // from a cache: reconciled first ("index-current" when done)
  // Its feed through the helper ended by itself: each round looks whether the
  // helper answers again, and once it does the location follows its feed again.
  bool retake_feed = false;
};

// Whether the folder locations of this process follow their file system's
// change feed: with the rights to mark a file system (as root), or through
// the helper when it answers this account; otherwise the folder checks keep
// them current.
bool follows_change_feed(const AppHandle& app);

// The pacing of the revalidation passes that start_folder_live starts (tests
// shorten the rounds).
void set_revalidate_pacing(const RevalidatePacing& pacing);

// Registers a monitor entry of mode revalidate for the location and starts, on
// a background thread, first (for a restored location) the reconciliation,
// then the revalidation pass. A restored location is reconciled thus: every
// folder whose last write or status change is not older than `since_ms`, or
// whose last write differs from the index's, is listed again at once; then
// every other folder is listed again, which brings the sizes and times of its
// files current; then "index-current" {"vol":..,"root":..,"changes":..,
// "folders_listed":..,"elapsed_ms":..} goes to the pages and a line to the log.
void start_folder_live(const AppHandle& app, const FolderLiveStart& start);

// Brings a location restored from its cache (read at `since_ms`) current, on
// the caller's thread, as start_folder_live describes it, ending with
// "index-current" and a line; `stop` ends it early.
void bring_restored_current(const AppHandle& app, VolumeId vol, const std::string& root, int64_t since_ms,
                            SharedFlag stop);

// Says that a location restored from its cache is current: "index-current"
// (as start_folder_live describes it) and the line "[{root}] brought current
// after the restore: {how}, {changes} changes in {elapsed_ms} ms" ("1 change").
void announce_restored_current(const AppHandle& app, VolumeId vol, const std::string& root, std::string_view how,
                               uint64_t changes, uint64_t folders_listed, uint64_t elapsed_ms);

// Brings a location just scanned (the walk began at `since_ms`) current once
// its feed's mark is in place: what changed while the walk ran is read again
// as after a restore, quietly but for a line when something changed.
void bring_scanned_current(const AppHandle& app, VolumeId vol, const std::string& root, int64_t since_ms,
                           SharedFlag stop);

// Rescans the folder `path` inside the location `vol` by itself: every folder
// of the index below it (itself included) is listed again, and what changed is
// applied as live changes; the rest of the index is kept. Errors: "volume not
// found", "{path} is not a folder of the {root} index".
Result<FolderRefreshResult> rescan_subtree(const AppHandle& app, VolumeId vol, std::string_view path);

}  // namespace vorlisk
