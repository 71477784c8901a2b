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
  // Everything below it went too (a folder that a re-list no longer finds);
  // a journal names each deleted entry itself and leaves this false.
  bool with_subtree = false;

  bool operator==(const JournalDelete&) const = default;
};

// An on-disk size that a source does not know: the logical size stands for it
// (a change journal reports no allocation).
inline constexpr uint64_t ALLOC_AS_SIZE = UINT64_MAX;

// The entry was created or got a new name or parent; folders carry size 0 (a
// source that reads them, such as a file-system feed, gives their time).
struct JournalUpsert {
  Frn frn = 0;
  Frn parent = ROOT_FRN;
  std::string name;
  bool is_dir = false;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;  // ms since 1970 UTC, 0 = not set
  uint64_t alloc_size = ALLOC_AS_SIZE;  // on-disk bytes
  // For a file of several names, its number on the file system (as
  // ScanRecord::inode), so that its bytes count under one name only; else 0.
  uint64_t inode = 0;
  // Set by a re-list of a folder (monitor/folder_refresh.h), which reads what a
  // scan reads; they do not cross the helper protocol.
  bool extra_link = false;  // a further name of a file counted under another name
  bool unreadable = false;  // a folder that could not be listed

  uint64_t on_disk() const { return alloc_size == ALLOC_AS_SIZE ? size : alloc_size; }
  bool operator==(const JournalUpsert&) const = default;
};

// A file's content changed: its new logical size and modification time. A
// folder's is passed over unless `folder_time` says that the source read the
// folder's own time (a change journal does not; a file-system feed does), or a
// re-list of the folder sent it (`relisted_folder`): then it also carries the
// folder's unreadable mark.
struct JournalModified {
  Frn frn = 0;
  uint64_t size = 0;
  uint64_t mtime_ms = 0;  // 0 = not set (the old time is kept)
  uint64_t alloc_size = ALLOC_AS_SIZE;  // on-disk bytes
  uint64_t inode = 0;                   // as JournalUpsert::inode
  bool folder_time = false;             // for a folder: take its time
  bool relisted_folder = false;         // sent by a re-list for a folder (not on the wire)
  bool unreadable = false;              // with relisted_folder: the folder could not be listed

  uint64_t on_disk() const { return alloc_size == ALLOC_AS_SIZE ? size : alloc_size; }
  bool operator==(const JournalModified&) const = default;
};

using JournalChange = std::variant<JournalDelete, JournalUpsert, JournalModified>;

}  // namespace vorlisk
