#include "monitor/console_watch.h"

#include <fmt/format.h>

#include <ostream>
#include <vector>

#include "index/journal_changes.h"
#include "mft/mft_reader.h"
#include "mft/journal_batch.h"

namespace vorlisk {

Result<uint64_t> watch_journal_console(VolumeIndex& index, char letter, std::ostream& out, std::ostream& err,
                                       const ConsoleWatchEnvironment& env) {
  const Platform& platform = env.platform ? *env.platform : *real_platform();
  Result<VolumeHandle> opened = open_volume(platform.volumes(), static_cast<unsigned char>(letter));
  if (!opened) {
    err << fmt::format("ERROR: {}\n", opened.error());
    return std::move(opened).take_error();
  }
  VolumeHandle volume = std::move(*opened);
  out << fmt::format("Watching {}: for {} s — create/rename/delete files now...\n", letter,
                     std::chrono::duration_cast<std::chrono::seconds>(env.duration).count())
      << std::flush;
  const uint64_t journal_id = index.journal ? index.journal->journal_id : 0;
  uint64_t cursor = index.journal ? index.journal->next_usn : 0;
  std::vector<uint8_t> buffer(JOURNAL_READ_BUFFER_BYTES);
  uint64_t applied = 0;
  const Clock& clock = env.clock ? *env.clock : *real_clock();
  const auto start = clock.steady_now();
  // The journal is read at least once, so what it held when the watch began is
  // shown however late this thread gets to run.
  do {
    auto raw = read_journal_batch(volume, journal_id, cursor, buffer);
    if (!raw) {
      err << fmt::format("watch error: {}\n", raw.error());
      return std::move(raw).take_error();
    }
    if (raw->empty()) continue;
    std::vector<JournalChange> changes = resolve_journal_changes(std::move(*raw), volume);
    applied += apply_journal_changes(index, changes, [&out](std::string line) { out << "  " << line << "\n"; });
    out.flush();
  } while (clock.steady_now() - start < env.duration);
  return applied;
}

}  // namespace vorlisk
