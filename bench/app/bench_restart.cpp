// Restart benchmark: the application restarted over a cached folder location
// of about 500,000 entries (500 folders of 10 folders of 100 empty files; kept
// between runs), 1% of its folders changed while it was not running (a name
// added and one removed in every 100th leaf folder, a file rewritten in every
// 100th other one). Figure: the time from the start of the restore (cache
// load included) until the log's line that the location is current
// ("brought current after the restore"), beside a fresh scan of the same tree
// with the same scanner, as the application follows changes (the change feed
// as root, the folder checks otherwise). Target: below half the fresh scan.
// Rounds alternate which of the two runs first; the median is the figure,
// each round with its load average. The restored index must equal the fresh
// scan (files and logical bytes).
//
//   bench_restart [tree folder] [--rounds N]
//   (default /var/tmp/vorlisk-restart-500k, 3 rounds; VORLISK_BENCH_LINES=1
//   also prints the application's lines of each round)
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/cache_store.h"
#include "app/monitor_control.h"
#include "app/restore.h"
#include "app/runtime.h"
#include "common/line_sink.h"
#include "monitor/commands/monitor_body.h"
#include "platform/clock.h"
#include "platform/file_access.h"
#include "platform/platform.h"
#include "platform/user_environment.h"
#include "scan/drive_scan.h"
#include "support/generated_folder.h"
#include "support/peer_tools.h"
#include "support/smoke.h"
#include "support/verdict.h"

namespace {

namespace fs = std::filesystem;
using namespace vorlisk;
using SteadyClock = std::chrono::steady_clock;

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}


fs::path leaf(const std::string& root, int n, int sub) {
  return fs::path(root) / fmt::format("t{}", n / sub) / fmt::format("s{}", n % sub);
}

// 1% of the leaf folders get a name added and one removed; 1% of the others a
// file rewritten, which their folders' times do not show.
int change_folders(const std::string& root, int top, int sub) {
  int changed = 0;
  for (int n = 0; n < top * sub; n += 100) {
    std::ofstream(leaf(root, n, sub) / "added-restart") << "added";
    fs::remove(leaf(root, n, sub) / "file0.dat");
    std::ofstream(leaf(root, n + 50, sub) / "file1.dat") << "rewritten";
    ++changed;
  }
  return changed;
}

void undo_changes(const std::string& root, int top, int sub) {
  for (int n = 0; n < top * sub; n += 100) {
    fs::remove(leaf(root, n, sub) / "added-restart");
    std::ofstream(leaf(root, n, sub) / "file0.dat").close();
    std::ofstream(leaf(root, n + 50, sub) / "file1.dat").close();
  }
}

uint64_t logical_bytes(const VolumeIndex& index) {
  uint64_t sum = 0;
  for (const IndexRecord& r : index.records) {
    if (!r.deleted && !r.is_dir && !r.extra_link) sum += r.size;
  }
  return sum;
}

// The application's lines, kept; a waiter is woken at each.
class WatchedLines final : public LineSink {
 public:
  void line(std::string_view text) override {
    std::lock_guard lock(m_);
    lines_.emplace_back(text);
    cv_.notify_all();
  }
  // Waits for a line holding `part`; false after `bound`.
  bool wait_for(std::string_view part, std::chrono::seconds bound) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
    });
  }
  std::string all() {
    std::lock_guard lock(m_);
    std::string out;
    for (const auto& l : lines_) out += l + (l.empty() || l.back() != '\n' ? "\n" : "");
    return out;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

Result<VolumeIndex> fresh_scan(const std::string& root, const std::shared_ptr<const Platform>& platform) {
  ScanProgress progress;
  return scan_folder_index(root, progress, waited_scan_environment(platform));
}

}  // namespace

int main(int argc, char** argv) {
  // A smoke run's small tree has a folder of its own.
  std::string root = bench::smoke_run() ? "/var/tmp/vorlisk-restart-smoke" : "/var/tmp/vorlisk-restart-500k";
  int rounds = bench::full_or_smoke(3, 1);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else root = arg;
  }
  const int top = bench::full_or_smoke(500, 10);
  const int sub = 10;
  const int files = bench::full_or_smoke(100, 10);
  if (!bench::generate_file_tree(root, ".vorlisk-restart-complete", top, sub, files, /*numbered=*/false)) return 1;
  undo_changes(root, top, sub);

  // The application's folders: a scratch place of this run, none of the user's.
  std::string scratch_pattern = (fs::temp_directory_path() / "vorlisk-bench-restart-XXXXXX").string();
  if (!mkdtemp(scratch_pattern.data())) return 1;
  const fs::path scratch = scratch_pattern;
  setenv("XDG_DATA_HOME", scratch.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch / "cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (scratch / "state").c_str(), 1);

  const std::shared_ptr<const Platform> quiet_scan = real_platform();
  const bool root_user = quiet_scan->environment().is_elevated();
  fmt::print("{} logical processors, {}, load average {}\n", std::thread::hardware_concurrency(),
             root_user ? "as root (the change feed)" : "as an ordinary account (the folder checks)",
             bench::load_average());

  std::vector<double> current_all, fresh_all;
  bool equal = true;
  for (int round = 1; round <= rounds; ++round) {
    // The cache, saved as the application saves it after a scan.
    const int64_t scanned_at = real_clock()->wall_now_ms();
    Result<VolumeIndex> saved = fresh_scan(root, quiet_scan);
    if (!saved) {
      fmt::print(stderr, "scan failed: {}\n", saved.error());
      return 1;
    }
    saved->read_at_ms = scanned_at;
    if (Status ok = save_index_cache(quiet_scan->files(), quiet_scan->environment().app_cache_dir(), *saved); !ok) {
      fmt::print(stderr, "cache save failed: {}\n", ok.error());
      return 1;
    }
    saved = make_error("");
    const int changed = change_folders(root, top, sub);

    double fresh_s = 0;
    VolumeIndex fresh;
    const auto run_fresh = [&] {
      const auto start = SteadyClock::now();
      Result<VolumeIndex> scanned = fresh_scan(root, quiet_scan);
      fresh_s = seconds(SteadyClock::now() - start);
      if (!scanned) {
        fmt::print(stderr, "scan failed: {}\n", scanned.error());
        std::exit(1);
      }
      fresh = std::move(*scanned);
    };
    if (round % 2 == 0) run_fresh();
    const std::string load_before = bench::load_average();

    auto lines = std::make_shared<WatchedLines>();
    AppOptions options;
    follow_changes_as_the_program_does(options);
    options.monitor_body = make_volume_monitor_body();
    options.platform = std::make_shared<const LinuxPlatform>(PlatformSeams{.lines = lines});
    AppHandle app = AppHandle::create(std::move(options));
    const auto restart = SteadyClock::now();
    restore_cached_indexes(app);
    const bool current = lines->wait_for("brought current after the restore", std::chrono::seconds(600));
    const double current_s = seconds(SteadyClock::now() - restart);
    uint64_t files_now = 0, bytes_now = 0;
    {
      auto volumes = app.state().volumes.lock();
      for (const auto& [vol, index] : *volumes) {
        files_now += index.files;
        bytes_now += logical_bytes(index);
      }
    }
    stop_all_monitors(app.state());
    app.wait_background_threads();
    if (!current) {
      fmt::print(stderr, "the location never said it was current:\n{}", lines->all());
      return 1;
    }
    if (round % 2 == 1) run_fresh();
    if (std::getenv("VORLISK_BENCH_LINES")) fmt::print("{}", lines->all());
    const bool same = files_now == fresh.files && bytes_now == logical_bytes(fresh);
    equal = equal && same;
    current_all.push_back(current_s);
    fresh_all.push_back(fresh_s);
    fmt::print("restart round {}: {} entries, {} of {} folders changed; current after {:.2f} s, fresh scan {:.2f} s "
               "({:.2f}x); files {} bytes {} (fresh scan {} {}: {}); load {} / {}\n",
               round, fresh.files + fresh.dirs, changed, fresh.dirs, current_s, fresh_s, current_s / fresh_s, files_now,
               bytes_now, fresh.files, logical_bytes(fresh), same ? "equal" : "DIFFERENT", load_before,
               bench::load_average());
    std::fflush(stdout);
    undo_changes(root, top, sub);
  }
  const double current_s = median(current_all), fresh_s = median(fresh_all);
  fmt::print("restart (median of {} rounds): the \"current\" line after {:.2f} s, a fresh scan {:.2f} s: {:.2f}x "
             "(target < 0.5x the fresh scan): {}; load {}\n",
             rounds, current_s, fresh_s, current_s / fresh_s, bench::verdict(current_s < 0.5 * fresh_s && equal),
             bench::load_average());
  fs::remove_all(scratch);
  return 0;
}
