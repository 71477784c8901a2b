// This platform's file systems keep no NTFS change journal, not even on an NTFS
// volume read as raw bytes: every journal control answers as the controls do on
// a volume whose journal is not active.
#include "platform/journal.h"

namespace vorlisk {

namespace {

class AbsentJournal final : public JournalSource {
 public:
  ControlOutcome query(std::span<uint8_t>) override { return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE}; }
  ControlOutcome enum_data(std::span<const uint8_t>, std::span<uint8_t>) override {
    return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE};
  }
  ControlOutcome read_journal(std::span<const uint8_t>, std::span<uint8_t>) override {
    return {0, SYS_ERROR_JOURNAL_NOT_ACTIVE};
  }
};

}  // namespace

std::unique_ptr<JournalSource> make_absent_journal() { return std::make_unique<AbsentJournal>(); }

}  // namespace vorlisk
