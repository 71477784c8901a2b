// scan_drive and scan_path: emitter, blocking job, registration, monitor, cache
// save, ScanStats reply.
#include "scan/commands/scan_commands.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "app/cache_store.h"
#include "app/folder_live.h"
#include "app/registry.h"
#include "app/runtime.h"
#include "common/path_style.h"
#include "platform/user_environment.h"
#include "scan/drive_scan.h"
#include "index/roots.h"
#include "scan/scan_root.h"
#include "common/path_style.h"
#include "text/text.h"

namespace vorlisk {
namespace {

using ScanJob = std::function<Result<VolumeIndex>(ScanProgress&)>;

// The part that both commands share, from the progress cell to the reply. A
// drive passes its letter, which decides the journal line and the monitor.
Result<std::string> run_scan(const AppHandle& app, std::string root_text, ScanJob job,
                             std::optional<char32_t> drive_letter, std::chrono::milliseconds period) {
  auto cell = std::make_shared<ScanProgress>();
  SharedFlag stop = make_shared_flag(false);
  if (Status started = spawn_scan_progress(app, root_text, cell, stop, period); !started.ok()) {
    return make_error(fmt::format("scan task failed: {}", started.error()));
  }
  auto outcome = app.blocking().run([cell, job = std::move(job)] { return job(*cell); });
  stop->store(true);
  if (!outcome.ok()) return make_error(fmt::format("scan task failed: {}", outcome.error()));
  Result<VolumeIndex>& scanned = outcome.value();
  if (!scanned.ok()) return std::move(scanned).take_error();

  VolumeIndex index = std::move(scanned).value();
  // Folder scans never go live, whatever the scanner reported.
  const bool live = drive_letter.has_value() && index.journal.has_value();
  const JournalPosition journal = live ? *index.journal : JournalPosition{};
  // Should the location be gone again before its stats are read (a concurrent
  // forget or absorption), the counts of the index just built are answered.
  ScanStats stats = scan_stats_of(0, index, live);

  Registration reg =
      register_volume(app.state(), std::move(index), app.lines(), app.platform().environment().app_cache_dir(), app.clock(),
                      app.platform().files());
  emit_index_removed(app, reg.absorbed);
  stats.vol = reg.vol;
  {
    auto volumes = app.state().volumes.lock();
    auto it = volumes->find(reg.vol);
    if (it != volumes->end()) stats = scan_stats_of(reg.vol, it->second, live);
  }

  if (!drive_letter && PathStyle::of_root(stats.root).is_posix() && follows_change_feed(app)) {
    // A folder of this machine follows its file system's change feed where
    // one can start; the monitor says in the card when none can. The walk
    // ran before the feed's mark: what changed meanwhile is read again then.
    start_volume_monitor(app, reg.vol, 0, 0, 0, stats.root,
                         [vol = reg.vol, root = stats.root, since = stats.read_at_ms](const AppHandle& own,
                                                                                      SharedFlag stop) {
                           bring_scanned_current(own, vol, root, since, std::move(stop));
                         });
  } else if (drive_letter) {
    if (live) {
      start_volume_monitor(app, reg.vol, *drive_letter, journal.journal_id, journal.next_usn);
    } else {
      app.lines().line(fmt::format("[{}:] no USN journal — live updates disabled", utf8_of(*drive_letter)));
    }
  } else if (PathStyle::of_root(stats.root).is_posix()) {
    start_folder_live(app, FolderLiveStart{reg.vol, stats.root, stats.read_at_ms, false});
  }
  if (std::optional<ScanStats> now = current_scan_stats(app.state(), reg.vol)) stats = std::move(*now);
  if (Status started = spawn_cache_save(app, reg.vol); !started.ok()) {
    app.lines().line(fmt::format("[{}] cache save failed: {}", stats.root, started.error()));
  }
  return scan_stats_json(stats);
}

// Lists again every folder of the location `vol` below `path` and answers
// the location's stats.
Result<std::string> rescan_inside(const AppHandle& app, VolumeId vol, const std::string& path) {
  auto outcome = app.blocking().run([app, vol, path] { return rescan_subtree(app, vol, path); });
  if (!outcome.ok()) return make_error(fmt::format("scan task failed: {}", outcome.error()));
  if (!outcome.value().ok()) return std::move(outcome.value()).take_error();
  std::optional<ScanStats> stats = current_scan_stats(app.state(), vol);
  if (!stats) return make_error("volume not found");
  if (stats->live_mode == LiveMode::feed) {
    // The feed's own copy of the location has not seen the entries the rescan
    // numbered: it starts again from the index as it now is.
    start_volume_monitor(app, vol, 0, 0, 0, stats->root);
  }
  if (Status started = spawn_cache_save(app, vol); !started.ok()) {
    app.lines().line(fmt::format("[{}] cache save failed: {}", stats->root, started.error()));
  }
  return scan_stats_json(*stats);
}

}  // namespace

std::string covered_message(std::string_view covering_root, std::string_view path) {
  return fmt::format("COVERED|{0}|{1} is already searchable inside the {0} index. Rescan {0} to refresh it.",
                     covering_root, path);
}

Result<std::string> scan_drive(const AppHandle& app, char32_t drive, const Scanners& scanners) {
  const char32_t letter = (drive >= U'a' && drive <= U'z') ? drive - U'a' + U'A' : drive;
  ScanJob job;
  if (scanners.drive) {
    job = [letter, scan = scanners.drive](ScanProgress& p) { return scan(letter, p); };
  } else {
    job = [letter, env = waited_scan_environment(app.shared_platform(), app.exclude_reader(), app.shared_clock())](ScanProgress& p) {
      return scan_drive_index(letter, p, env);
    };
  }
  return run_scan(app, utf8_of(letter) + ":", std::move(job), letter, scanners.progress_period);
}

Result<std::string> scan_path(const AppHandle& app, std::string_view path, const Scanners& scanners) {
  Result<std::string> normalized =
      folder_scan_root(path, app.platform().files(), app.platform().environment().environment_variable("HOME"));
  if (!normalized.ok()) return std::move(normalized).take_error();
  const std::string& root = normalized.value();
  std::optional<std::string> covering;
  VolumeId covering_vol = 0;
  {
    auto volumes = app.state().volumes.lock();
    for (const auto& [id, index] : *volumes) {
      if (is_within_root(root, index.root)) {
        covering = index.root;
        covering_vol = id;
        break;
      }
    }
  }
  if (covering) {
    // A folder inside a folder location is rescanned by itself, into that index.
    if (!PathStyle::of_root(*covering).is_posix() || scanners.folder) return make_error(covered_message(*covering, root));
    return rescan_inside(app, covering_vol, root);
  }
  ScanJob job;
  if (scanners.folder) {
    job = [root, scan = scanners.folder](ScanProgress& p) { return scan(root, p); };
  } else {
    job = [root, env = waited_scan_environment(app.shared_platform(), app.exclude_reader(), app.shared_clock())](ScanProgress& p) {
      return scan_folder_index(root, p, env);
    };
  }
  return run_scan(app, root, std::move(job), std::nullopt, scanners.progress_period);
}

Result<std::string> cmd_scan_drive(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("scan_drive", args);
  const char32_t drive = reader.character("drive");
  if (auto err = reader.error()) return *err;
  return scan_drive(app, drive);
}

Result<std::string> cmd_scan_path(const AppHandle& app, const CommandArgs& args) {
  ArgReader reader("scan_path", args);
  const std::string path = reader.path("path");
  if (auto err = reader.error()) return *err;
  return scan_path(app, path);
}

void register_scan_commands(CommandTable& table) {
  table.add({"scan_drive", RunMode::Task, cmd_scan_drive});
  table.add({"scan_path", RunMode::Task, cmd_scan_path});
  table.add({"forget_volume", RunMode::Main, [](const AppHandle& app, const CommandArgs& a) -> CommandReply {
    ArgReader reader("forget_volume", a);
    const uint32_t vol = reader.u32("vol");
    if (auto err = reader.error()) return *err;
    return cmd_forget_volume(app.state(), vol, app.lines(), app.platform().environment().app_cache_dir(),
                             app.platform().files());
  }});
  table.add({"has_caches", RunMode::Main, [](const AppHandle& app, const CommandArgs&) -> CommandReply {
    return cmd_has_caches(app.platform().files(), app.platform().environment().app_cache_dir());
  }});
  table.add({"list_indexed", RunMode::Main,
             [](const AppHandle& app, const CommandArgs&) -> CommandReply { return cmd_list_indexed(app.state()); }});
}

}  // namespace vorlisk
