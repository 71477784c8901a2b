// The scans take no lock; the only object they share is the progress cell, whose
// fields the scan-progress emitter reads on its own thread. Every volume handle
// and helper stream opened here is closed before the scan goes on to the next
// fallback (both are closed by destruction at the end of their scope).
#include "scan/drive_scan.h"


#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/path_style.h"
#include "common/worker_start.h"
#include "mft/journal_batch.h"
#include "mft/mft_reader.h"
#include "mft/usn_enum.h"
#include "btrfs/btrfs_scan.h"
#include "ext4/ext4_reader.h"
#include "ext4/ext4_scan.h"
#include "platform/file_access.h"
#include "platform/process_control.h"
#include "platform/user_environment.h"
#include "platform/volume_access.h"
#include "service/helper_client.h"
#include "scan/scan_root.h"
#include "text/text.h"

namespace vorlisk {
namespace {

// The environment's platform; the process's real one when it holds none.
const Platform& platform_of(const ScanEnvironment& env) { return env.platform ? *env.platform : *real_platform(); }
const Clock& clock_of(const ScanEnvironment& env) { return env.clock ? *env.clock : *real_clock(); }

template <class Scan>
Result<VolumeIndex> build(std::string root, Scan&& map, const Stopwatch& start,
                          std::string_view method, const std::optional<JournalPosition>& journal,
                          const ScanEnvironment& env) {
  Result<VolumeIndex> index = try_build_volume_index(std::move(root), std::move(map), start, method, env.excludes);
  if (!index) return index;
  if (journal) {
    index->journal = journal;
    index->usn_cursor = journal->next_usn;
  }
  return index;
}

// The direct read of an opened volume: $MFT, else the journal enumeration.
// Answers the output and its label, or nothing after both failed.
using VolumeOutput = std::optional<std::pair<ScanMap, std::string_view>>;

VolumeOutput read_volume(VolumeHandle& volume, char32_t letter, ScanProgress& progress, const Platform& platform) {
  Result<ScanMap> mft = read_mft(volume, progress);
  if (mft) return std::make_pair(std::move(*mft), METHOD_MFT);
  platform.lines().line(fmt::format("[{}:] MFT scan failed ({}); falling back to USN enumeration\n", utf8_of(letter),
                                    mft.error()));
  Result<ScanMap> usn = enum_usn_records(volume, letter, progress);
  if (usn) return std::make_pair(std::move(*usn), METHOD_USN);
  return std::nullopt;
}

// read_volume in background mode, on a thread of its own that ends with the
// read: leaving background mode cannot give an unprivileged process its priority
// back, so the caller's thread (a pool thread that runs later jobs) never enters
// it. Without a thread the caller reads at its own priority.
VolumeOutput read_volume_in_background(VolumeHandle& volume, char32_t letter, ScanProgress& progress,
                                       const Platform& platform) {
  VolumeOutput output;
  std::exception_ptr failure;
  std::thread reader;
  Status started = start_thread(reader, [&] {
    try {
      platform.processes().enter_background_mode();
      output = read_volume(volume, letter, progress, platform);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (!started.ok()) return read_volume(volume, letter, progress, platform);
  reader.join();
  if (failure) std::rethrow_exception(failure);
  return output;
}

// The scan through the helper service; its failure text, or the index.
Result<VolumeIndex> helper_scan(char32_t letter, std::string root, ScanProgress& progress,
                                const Stopwatch& start, const ScanEnvironment& env) {
  Result<std::unique_ptr<ByteStream>> stream = connect_helper(platform_of(env).helper());
  if (!stream) return std::move(stream).take_error();
  Result<HelperScan> scan = run_helper_scan(**stream, letter, progress);
  stream->reset();  // the conversation is over either way
  if (!scan) return std::move(scan).take_error();
  return build(std::move(root), std::move(scan->entries), start, scan->method, scan->journal, env);
}

// Whether the folder `canonical` lies on btrfs (opened to tell, nothing read).
bool on_btrfs(const Platform& platform, const std::string& canonical) {
  std::optional<Result<std::unique_ptr<BtrfsTree>>> tree = platform.volumes().open_btrfs_tree(canonical, std::nullopt);
  return tree && *tree;
}

// The EXT4 or BTRFS read of a folder location through the helper, for a
// process that cannot read the device or search the tree itself; nothing when
// it does not apply (a POSIX location on an ext2/3/4 file system of a block
// device or on btrfs, a helper that serves this account), so the walk runs as
// without a helper.
std::optional<Result<VolumeIndex>> helper_ext4_scan(const std::string& root, ScanProgress& progress,
                                                    const Stopwatch& start,
                                                    const ScanEnvironment& env) {
  const Platform& platform = platform_of(env);
  if (!PathStyle::of_root(root).is_posix() || platform.environment().is_elevated()) return std::nullopt;
  // The helper reads only a canonical path, which this account resolved itself.
  Result<std::string> canonical = platform.files().canonical_path(root);
  if (!canonical || (!platform.volumes().ext_file_system(*canonical) && !on_btrfs(platform, *canonical))) {
    return std::nullopt;
  }
  Result<std::unique_ptr<ByteStream>> stream = connect_helper(platform.helper());
  if (!stream) return std::nullopt;
  Result<HelperScan> scan = run_helper_folder_scan(**stream, *canonical, progress);
  stream->reset();  // the conversation is over either way
  if (!scan) return Result<VolumeIndex>(std::move(scan).take_error());
  Result<VolumeIndex> index = build(root, std::move(scan->entries), start, scan->method, std::nullopt, env);
  if (index) add_root_alloc_size(*index, scan->root_alloc_size);
  return index;
}

}  // namespace

std::string mapped_drive_message(char32_t letter, std::string_view network_path) {
  return fmt::format(
      "MAPPED|{}|{}: is a network drive mapped to {}. When Vorlisk runs as administrator, Windows hides "
      "per-user drive mappings from it — scan the network path instead.",
      network_path, utf8_of(letter), network_path);
}

Result<VolumeIndex> scan_drive_index(char32_t letter, ScanProgress& progress, const ScanEnvironment& env) {
  const Stopwatch start(clock_of(env));
  const Platform& platform = platform_of(env);
  const std::string shown = utf8_of(letter);
  std::string root = shown + ":";

  Result<VolumeHandle> volume = open_volume(platform.volumes(), letter);
  if (volume) {
    std::optional<JournalPosition> journal;
    VolumeOutput output;
    {
      VolumeHandle handle = std::move(*volume);  // closed at the end of this block
      journal = query_journal_position(handle);
      output = read_volume_in_background(handle, letter, progress, platform);
    }
    if (output) {
      progress.phase.store(1);
      progress.pct.store(PROGRESS_PCT_UNKNOWN);
      return build(root, std::move(output->first), start, output->second, journal, env);
    }
    platform.lines().line(fmt::format("[{}:] USN scan failed too; falling back to directory walk\n", shown));
  } else {
    Result<VolumeIndex> via_helper = helper_scan(letter, root, progress, start, env);
    if (via_helper) return via_helper;
    platform.lines().line(fmt::format("[{}:] {}; {} — falling back to directory walk (no admin needed)\n", shown,
                                      volume.error(), via_helper.error()));
  }

  Result<ScanList> walked = walk_tree(root, progress, platform, DEFAULT_IDLE_WAIT, env.walk_priority);
  if (!walked) {
    if (std::optional<std::string> target = network_drive_target(platform.volumes(), letter)) {
      return make_error(mapped_drive_message(letter, *target));
    }
    return std::move(walked).take_error();
  }
  progress.phase.store(1);
  return build(root, std::move(*walked), start, METHOD_WALK, std::nullopt, env);
}

Result<VolumeIndex> scan_folder_index(std::string_view path, ScanProgress& progress, const ScanEnvironment& env) {
  const Stopwatch start(clock_of(env));
  const Platform& platform = platform_of(env);
  Result<std::string> root = normalize_scan_path(path);
  if (!root) return std::move(root).take_error();

  if (std::optional<Result<ScanList>> read = read_btrfs_location(*root, progress, platform)) {
    if (*read) {
      progress.phase.store(1);
      return build(*root, std::move(**read), start, METHOD_BTRFS, std::nullopt, env);
    }
    platform.lines().line(fmt::format("[{}] BTRFS read failed ({}); falling back to directory walk\n", *root,
                                      read->error()));
    progress.entries.store(0);
  } else if (std::optional<Result<ScanList>> read = read_ext4_location(*root, progress, platform)) {
    if (*read) {
      progress.phase.store(1);
      return build(*root, std::move(**read), start, METHOD_EXT4, std::nullopt, env);
    }
    platform.lines().line(fmt::format("[{}] EXT4 read failed ({}); falling back to directory walk\n", *root,
                                      read->error()));
    progress.entries.store(0);
  } else if (std::optional<Result<VolumeIndex>> via_helper = helper_ext4_scan(*root, progress, start, env)) {
    if (*via_helper) return std::move(*via_helper);
    platform.lines().line(fmt::format("[{}] read through the helper failed ({}); falling back to directory walk\n",
                                      *root, via_helper->error()));
    progress.entries.store(0);
    progress.phase.store(0);
  }

  // What the walk reads is current from its start on: a change during the walk
  // may be missed by it, so the index counts as read when it began.
  const int64_t read_at_ms = clock_of(env).wall_now_ms();
  Result<ScanList> walked = walk_tree(*root, progress, platform, DEFAULT_IDLE_WAIT, env.walk_priority);
  if (!walked) {
    char first = (*root)[0];
    if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
    if (first >= 'A' && first <= 'Z' && root->size() >= 2 && (*root)[1] == ':') {
      if (std::optional<std::string> target = network_drive_target(platform.volumes(), first)) {
        return make_error(mapped_drive_message(first, *target + root->substr(2)));
      }
    }
    return std::move(walked).take_error();
  }
  progress.phase.store(1);
  Result<VolumeIndex> built = build(*root, std::move(*walked), start, METHOD_WALK, std::nullopt, env);
  if (built) built->read_at_ms = read_at_ms;
  return built;
}

}  // namespace vorlisk
