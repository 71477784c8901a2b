// The three console roles. The bench prints the scanner's own elapsed time; the
// timed query runs twice and only the second run is timed.
#include "main/console_modes.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>

#include "common/path_style.h"
#include "common/saturating.h"
#include "content/file_hash.h"
#include "app/cache_store.h"
#include "platform/file_access.h"
#include "platform/user_environment.h"
#include "platform/volume_access.h"
#include "scan/drive_scan.h"
#include "monitor/console_watch.h"
#include "query/query_eval.h"
#include "query/query_parser.h"
#include "scan/scan_root.h"
#include "text/size_text.h"
#include "text/text.h"
#include "walk/portable_walk.h"
#include "text/count_text.h"

namespace vorlisk {
namespace {

uint64_t whole_ms(unsigned __int128 ms) { return saturate_u64(ms); }

void print_largest_files(const VolumeIndex& index, ConsoleIo io) {
  io.out << "Largest files:\n";
  std::vector<std::pair<uint64_t, Frn>> files;
  for (const IndexRecord& r : index.records)
    if (!r.is_dir && !r.deleted && !r.extra_link) files.emplace_back(r.alloc_size, r.frn);
  size_t shown = std::min<size_t>(5, files.size());
  std::partial_sort(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(shown), files.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < shown; ++i)
    io.out << fmt::format("  {:>10}  {}\n", format_human_size(files[i].first), record_path(index, files[i].second));
}

void save_cache(const FileAccess& files, const VolumeIndex& index, const std::optional<std::string>& data_dir,
                ConsoleIo io) {
  Status saved = save_index_cache(files, data_dir, index);
  if (!saved) {
    io.err << fmt::format("cache save failed: {}\n", saved.error());
    return;
  }
  io.out << fmt::format("Index cached to {}\n", index_cache_dir(data_dir).value_or(""));
}

void watch(VolumeIndex& index, const std::shared_ptr<const Platform>& platform, const BenchEnvironment& env,
           int64_t scan_began_ms, ConsoleIo io) {
  ConsoleWatchEnvironment watch_env;
  watch_env.duration = env.watch_duration;
  watch_env.platform = platform;
  uint64_t applied = 0;
  if (PathStyle::of_root(index.root).is_posix()) {
    // A Linux folder: its file system's change feed, or the folder checks.
    watch_env.scan_began_ms = scan_began_ms;
    watch_env.interrupted = env.interrupted;
    applied = watch_folder_console(index, io.out, watch_env);
  } else if (!index.journal) {
    io.err << "No USN journal — cannot watch this target.\n";
    return;
  } else {
    char letter = index.root.empty() ? 'C' : index.root[0];
    auto journal = watch_journal_console(index, letter, io.out, io.err, watch_env);
    if (!journal) return;  // the watcher printed its own error line
    applied = *journal;
  }
  io.out << fmt::format("{} applied; index now {} + {}, {}\n", counted(applied, "change"), counted(index.files, "file"),
                        counted(index.dirs, "dir"), format_human_size(index.total_bytes));
}

}  // namespace

int run_restore(ConsoleIo io, const Platform& platform) {
  const Stopwatch start(*real_clock());
  std::vector<VolumeIndex> indexes = load_index_caches(platform.files(), *real_clock(), platform.environment().app_cache_dir(), platform.lines());
  for (const VolumeIndex& index : indexes) {
    io.out << fmt::format("[{}] restored: {} + {}, {}, rebuilt in {} ms{}\n", index.root, counted(index.files, "file"),
                          counted(index.dirs, "dir"), format_human_size(index.total_bytes), whole_ms(index.elapsed_ms),
                          index.journal ? " (journal position saved)" : "");
  }
  io.out << fmt::format("{} restored in {} ms total\n", counted(indexes.size(), "cache"), start.elapsed_whole_ms().count());
  return 0;
}

int run_hash(const std::string& given, ConsoleIo io, const Platform& platform) {
  // The path typed here may lead through links; the read takes none.
  Result<std::string> canonical = platform.files().canonical_path(given);
  const std::string path = canonical ? *canonical : given;
  auto hash = hash_file(platform.files(), path);
  if (hash) io.out << fmt::format("OK {}\n", *hash);
  else io.out << fmt::format("UNREADABLE: {}\n", hash.error());
  return 0;
}

void print_bench_statistics(const VolumeIndex& index, ConsoleIo io) {
  uint64_t ms = whole_ms(index.elapsed_ms);
  double seconds = static_cast<double>(std::max<uint64_t>(ms, 1)) / 1000.0;
  double rate = static_cast<double>(index.files + index.dirs) / seconds;
  io.out << fmt::format("[{}] {} + {}, {} total, in {} ms ({:.0f} entries/sec)\n", index.method,
                        counted(index.files, "file"), counted(index.dirs, "dir"), format_human_size(index.total_bytes), ms,
                        rate);
  print_largest_files(index, io);
}

void print_timed_query(const VolumeIndex& index, const std::string& query_text, ConsoleIo io) {
  const Clock& clock = *real_clock();
  ParsedQuery query = parse_query(query_text, clock);
  query.include_system = true;
  std::vector<uint32_t> hits;
  run_query_on_volume(index, query, hits);  // warm-up
  hits.clear();
  const Stopwatch start(clock);
  run_query_on_volume(index, query, hits);
  const double ms = start.elapsed_ms();
  io.out << fmt::format("Search '{}': {} {} in {:.2f} ms\n", query_text, hits.size(), hits.size() == 1 ? "match" : "matches",
                        ms);
  for (size_t i = 0; i < hits.size() && i < 10; ++i) {
    const IndexRecord& r = index.records[hits[i]];
    uint64_t size = r.is_dir ? index.folder_bytes(r.frn) : r.size;
    io.out << fmt::format("  {:>10}  {}\n", format_human_size(size), record_path(index, r.frn));
  }
}

Result<BenchTarget> bench_target(const std::string& typed, const Platform& platform) {
  BenchTarget chosen;
  // Blanks around a target are no part of it, but after a POSIX path they are
  // part of its last name ("/w/sp " is not "/w/sp"), as a folder scan's root has it.
  std::string target(trim_white_space(typed));
  if (!target.empty() && target.front() == '/') target = trim_typed_path(typed);
  if (target.empty()) return chosen;  // the system drive
  // A POSIX path is a folder whatever its length ("/", "/a"); a Windows path
  // ("C:\\x", "\\\\server\\share", "C:x") stays the folder it names.
  const bool windows_path = target.size() >= 3 && (target.rfind("\\\\", 0) == 0 || target[1] == ':');
  if (PathStyle::of_root(target).is_posix() || windows_path) {
    chosen.folder = target;
    return chosen;
  }
  // One character, whole even when it takes more than one byte, with a colon
  // is a drive; alone it is a drive when the drive map names it.
  std::string_view letter_text = target;
  const bool colon = letter_text.size() >= 2 && letter_text.back() == ':';
  if (colon) letter_text.remove_suffix(1);
  if (std::optional<char32_t> whole = single_code_point(letter_text)) {
    char32_t letter = *whole;
    if (letter >= U'a' && letter <= U'z') letter = letter - U'a' + U'A';
    if (colon || platform.volumes().drive_device_path(letter)) {
      chosen.letter = letter;
      return chosen;
    }
  }
  // Anything else is a path below the working folder.
  Result<std::string> here = platform.files().working_folder();
  if (!here) return std::move(here).take_error();
  std::string folder = std::filesystem::path(*here + "/" + target).lexically_normal().string();
  Result<std::string> root = normalize_scan_path(folder);
  if (!root) return std::move(root).take_error();
  chosen.folder = std::move(*root);
  return chosen;
}

int run_bench(const std::vector<std::string>& words, ConsoleIo io, const BenchEnvironment& env) {
  const std::string& target = words.at(0);
  const std::shared_ptr<const Platform> platform = env.platform ? env.platform : real_platform();
  bool elevated = platform->environment().is_elevated();
  io.out << fmt::format("Elevated: {}\n", elevated ? "true" : "false");
  io.out << fmt::format("Scanning {} ...\n", target);
  io.out.flush();  // the scanners' fallback lines go to standard error meanwhile

  std::string mode = words.size() > 1 ? words[1] : "";
  ScanProgress progress;
  const int64_t scan_began_ms = real_clock()->wall_now_ms();
  Result<VolumeIndex> scanned = make_error("");
  Result<BenchTarget> chosen = bench_target(target, *platform);
  if (!chosen) {
    scanned = std::move(chosen).take_error();
  } else if (mode == "walkstd") {
    // The portable walk's root is the normalised target, as a folder scan's is.
    Result<std::string> root = normalize_scan_path(chosen->folder ? *chosen->folder : target);
    if (!root) {
      scanned = std::move(root).take_error();
    } else {
      std::atomic<uint64_t> counter{0};
      scanned = portable_walk_index(*root, counter, *platform, *real_clock());
    }
  } else if (chosen->folder) {
    scanned = scan_folder_index(*chosen->folder, progress, waited_scan_environment(platform));
  } else {
    scanned = scan_drive_index(chosen->letter, progress, waited_scan_environment(platform));
  }
  if (!scanned) {
    io.err << fmt::format("ERROR: {}\n", scanned.error());
    return 0;
  }
  VolumeIndex& index = *scanned;
  print_bench_statistics(index, io);

  if (mode == "save") {
    save_cache(platform->files(), index, platform->environment().app_cache_dir(), io);
  } else if (mode == "watch") {
    watch(index, platform, env, scan_began_ms, io);
  } else if (!mode.empty()) {
    std::string query;
    for (size_t i = 1; i < words.size(); ++i) {
      if (i > 1) query += ' ';
      query += words[i];
    }
    print_timed_query(index, query, io);
  }
  return 0;
}

}  // namespace vorlisk
