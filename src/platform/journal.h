// The change journal of an open volume, as the three journal controls of the
// file system present it: the program sends and receives the controls' exact
// byte layouts (the query output, MFT_ENUM_DATA_V0 / READ_USN_JOURNAL_DATA input,
// USN record output) and parses them itself, so a fake journal in a test serves
// the same bytes a real one would.
//
// Linux file systems keep no NTFS change journal: the real source answers every
// control with SYS_ERROR_JOURNAL_NOT_ACTIVE, as a volume without a journal does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/sys_error.h"

namespace vorlisk {

// What one control call gave back: the bytes written into the output buffer, or
// a system error code (SYS_ERROR_*; 0 = success).
struct ControlOutcome {
  size_t bytes = 0;
  uint32_t error = 0;

  bool ok() const { return error == 0; }
};

class JournalSource {
 public:
  virtual ~JournalSource() = default;
  // FSCTL_QUERY_USN_JOURNAL: no input; fills at most out.size() bytes of the
  // journal data (UsnJournalID at 0, NextUsn at 16).
  virtual ControlOutcome query(std::span<uint8_t> out) = 0;
  // FSCTL_ENUM_USN_DATA: `input` is the 24-byte MFT_ENUM_DATA_V0; the output is
  // the u64 next start reference followed by packed USN records. The end of the
  // enumeration is SYS_ERROR_HANDLE_EOF.
  virtual ControlOutcome enum_data(std::span<const uint8_t> input, std::span<uint8_t> out) = 0;
  // FSCTL_READ_USN_JOURNAL: `input` is READ_USN_JOURNAL_DATA; the output is the
  // u64 next USN followed by packed USN records.
  virtual ControlOutcome read_journal(std::span<const uint8_t> input, std::span<uint8_t> out) = 0;
};

// A journal source that answers every control with SYS_ERROR_JOURNAL_NOT_ACTIVE:
// the journal of every volume on this platform.
std::unique_ptr<JournalSource> make_absent_journal();

}  // namespace vorlisk
