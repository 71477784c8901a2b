// One change of a volume as the live monitor hands it to the index, in journal
// order within a batch. The helper protocol carries the same values (variant
// index 0 Delete, 1 Upsert, 2 Modified, fields in the order below).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "index/volume_index.h"

namespace vorlisk {

// The entry was deleted.
struct JournalDelete {
  Frn frn = 0;
  // Everything below it went too (a folder that a re-list no longer finds);
  // a journal names each deleted entry itself and leaves this false.
  bool with_subtree = false;

  bool operator==(const JournalDelete&) const = default;
};

// The entry was created or got a new name or parent; folders carry size 0 and
// time 0.
struct JournalUpsert {
  Frn frn = 0;
  Frn parent = ROOT_FRN;
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;  // ms since 1970 UTC, 0 = not set
  // The fields below are set by a re-list of a folder (monitor/folder_refresh.h),
  // which reads what a scan reads; a journal leaves them as they are.
  std::optional<uint64_t> alloc_size = std::nullopt;  // on-disk bytes; none: `size`
  bool extra_link = false;             // a further name of a file counted under another name
  bool unreadable = false;             // a folder that could not be listed

  bool operator==(const JournalUpsert&) const = default;
};

// A file's content changed: its new logical size and modification time. On a
// folder it changes nothing, unless a re-list of the folder sent it: then it
// carries the folder's time and unreadable mark (its size stays 0).
struct JournalModified {
  Frn frn = 0;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;  // 0 = not set (the old time is kept)
  std::optional<uint64_t> alloc_size = std::nullopt;  // on-disk bytes; none: `size`
  bool relisted_folder = false;  // sent by a re-list for a folder
  bool unreadable = false;       // with relisted_folder: the folder could not be listed

  bool operator==(const JournalModified&) const = default;
};

using JournalChange = std::variant<JournalDelete, JournalUpsert, JournalModified>;

}  // namespace vorlisk
