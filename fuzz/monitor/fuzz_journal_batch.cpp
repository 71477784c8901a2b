// Feeds arbitrary bytes to the journal batch parser as one read's output, then
// resolves the changes against a volume whose every open by id succeeds. The
// parse must stay inside the bytes, keep the cursor when fewer than 8 came back,
// find at most one change per 60 bytes, and give names that are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "mft/journal_batch.h"
#include "text/text.h"

namespace {

class AnyFile final : public vorlisk::FileIdSource {
 public:
  std::optional<vorlisk::FileIdAttributes> read_by_id(uint64_t frn) override {
    if (frn & 1) return std::nullopt;
    return vorlisk::FileIdAttributes{static_cast<int64_t>(frn) - 100, frn * 977};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t cursor = 0xC0FFEE;
  std::vector<vorlisk::RawJournalChange> raw = vorlisk::parse_journal_batch(std::span<const uint8_t>(data, size), cursor);
  if (size < 8 && (cursor != 0xC0FFEE || !raw.empty())) std::abort();
  if (size >= 8 && raw.size() > (size - 8) / 60) std::abort();
  vorlisk::VolumeHandle volume;
  volume.files = std::make_unique<AnyFile>();
  for (const vorlisk::JournalChange& c : vorlisk::resolve_journal_changes(std::move(raw), volume)) {
    if (const auto* u = std::get_if<vorlisk::JournalUpsert>(&c)) {
      if (!vorlisk::is_valid_utf8(u->name)) std::abort();
      if (u->is_dir && (u->size != 0 || u->mtime_ms != 0)) std::abort();
    }
  }
  return 0;
}
