// One change of a volume as the live monitor hands it to the index, in journal
// order within a batch. The helper protocol carries the same values (variant
// index 0 Delete, 1 Upsert, 2 Modified, fields in the order below).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "index/volume_index.h"

namespace vorlisk {

// The entry was deleted.
struct JournalDelete {
  Frn frn = 0;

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

  bool operator==(const JournalUpsert&) const = default;
};

// A file's content changed: its new logical size and modification time.
struct JournalModified {
  Frn frn = 0;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;  // 0 = not set (the old time is kept)

  bool operator==(const JournalModified&) const = default;
};

using JournalChange = std::variant<JournalDelete, JournalUpsert, JournalModified>;

}  // namespace vorlisk
