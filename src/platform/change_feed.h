// The change feed of a file system: a notification group that reports every
// create, delete, rename, write, close after writing and attribute change of a
// whole file system (folders too), each event naming its folder by file handle
// and its entry by name. One mark serves every location on that file system;
// no per-folder watch is taken. Reading it needs the administrator's
// capability.
//
// Besides the feed this seam answers the two questions the translation of its
// events asks of the file system: a folder's handle (as the events spell it),
// and the attributes of one named entry, read without following a link at its
// end, exactly as a folder listing reports them (platform/dir_listing.h), so a
// change read here equals what a fresh scan of the same entry gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/dir_listing.h"

namespace vorlisk {

// A started feed. The events arrive in the kernel's binary layout, parsed by
// walk/feed_events.h.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // Waits up to `wait` for events and reads as many as fit into `buffer`.
  // Answers the number of bytes read (0 when none came in time).
  virtual Result<size_t> read(std::span<uint8_t> buffer, std::chrono::milliseconds wait) = 0;
  // Whether the kernel reports the target's own id with each event (else only
  // the folder's id and the name).
  virtual bool reports_target() const = 0;
};

class ChangeFeedAccess {
 public:
  virtual ~ChangeFeedAccess() = default;
  // Marks the whole file system that `path` (text form) lies on. Error: one
  // line that says why no feed runs there ("no capability to watch a file
  // system (needs root)", "btrfs subvolume: ...", "overlayfs cannot report
  // changes", ...).
  virtual Result<std::unique_ptr<ChangeFeed>> open_feed(std::string_view path) const = 0;
  // The handle of the folder or file at `path` (text form), not following a
  // link at its end, as an event's folder id spells it (handle type, then the
  // handle's bytes); none when it cannot be read.
  virtual std::optional<std::string> handle_of(std::string_view path) const = 0;
  // Where the folder of `handle` (as handle_of spells it) lies now, on the file
  // system of `root` (text form); none when it is gone. Its handle is opened
  // for this (which needs the capability to read any folder), never to find
  // out which folder a record stands for.
  virtual std::optional<std::string> folder_path(std::string_view root, std::string_view handle) const = 0;
  // The attributes of the entry `name` (text form) in folder `folder` (text
  // form) as a listing describes it (its `name` left empty); none when it
  // does not exist or cannot be read.
  virtual std::optional<DirEntryView> stat_entry(std::string_view folder, std::string_view name) const = 0;
  // The number of the file of `handle` (an event's own id of a file, spelt as
  // handle_of spells it) on the file system of `root` (text form), while the
  // file exists under some name; none when it is gone. Its handle is opened
  // for this, as folder_path opens a folder's.
  virtual std::optional<uint64_t> file_number(std::string_view root, std::string_view handle) const {
    (void)root;
    (void)handle;
    return std::nullopt;
  }
  // The number of the file system `path` (text form) lies on, the same for
  // every path of it (one feed serves them all); none when it cannot be read.
  virtual std::optional<uint64_t> file_system_of(std::string_view path) const {
    (void)path;
    return std::nullopt;
  }
};

// This machine's feed access (a process-wide object without state).
const ChangeFeedAccess& system_change_feed();

}  // namespace vorlisk
