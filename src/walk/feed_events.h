// The events of a file-system change feed (platform/change_feed.h) as the
// kernel lays them out, parsed without trusting a byte: every length is checked
// against the bytes read before anything is taken from them, so a truncated or
// hostile buffer yields the whole events before the damage and a count of what
// was passed over, never an allocation or an index that the bytes decided.
//
// Layout: events back to back, each a 24-byte header (u32 event length, u8
// version 3, u8 reserved, u16 header length, u64 mask, i32 fd, i32 pid), then
// info records up to the event length, each a 4-byte header (u8 type, u8 pad,
// u16 length) and, for the id records, an 8-byte file-system id and a file
// handle (u32 bytes, i32 type, the bytes), for the records with a name then
// the name up to a 0 byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorlisk {

// The kernel's numbers (uapi linux/fanotify.h).
inline constexpr uint64_t FEED_MODIFY = 0x2;
inline constexpr uint64_t FEED_ATTRIB = 0x4;
inline constexpr uint64_t FEED_CLOSE_WRITE = 0x8;
inline constexpr uint64_t FEED_MOVED_FROM = 0x40;
inline constexpr uint64_t FEED_MOVED_TO = 0x80;
inline constexpr uint64_t FEED_CREATE = 0x100;
inline constexpr uint64_t FEED_DELETE = 0x200;
inline constexpr uint64_t FEED_DELETE_SELF = 0x400;
inline constexpr uint64_t FEED_MOVE_SELF = 0x800;
inline constexpr uint64_t FEED_Q_OVERFLOW = 0x4000;
inline constexpr uint64_t FEED_RENAME = 0x10000000;
inline constexpr uint64_t FEED_ONDIR = 0x40000000;

inline constexpr uint8_t FEED_INFO_FID = 1;
inline constexpr uint8_t FEED_INFO_DFID_NAME = 2;
inline constexpr uint8_t FEED_INFO_DFID = 3;
inline constexpr uint8_t FEED_INFO_OLD_DFID_NAME = 10;
inline constexpr uint8_t FEED_INFO_NEW_DFID_NAME = 12;

inline constexpr uint8_t FEED_METADATA_VERSION = 3;
inline constexpr size_t FEED_EVENT_HEADER_BYTES = 24;
// A handle longer than this is refused (the kernel's MAX_HANDLE_SZ).
inline constexpr uint32_t FEED_MAX_HANDLE_BYTES = 128;

// A place named by an event: its folder's handle (the handle type as 4 bytes in
// this machine's order, then the handle's bytes, as ChangeFeedAccess::handle_of
// gives it) and the entry's name (the system's bytes; "." for the folder
// itself). Empty folder: the event named no such place.
struct FeedPlace {
  std::string folder;
  std::string name;
  bool operator==(const FeedPlace&) const = default;
};

struct FeedEvent {
  uint64_t mask = 0;
  FeedPlace place;     // where it happened (for a rename: the new place)
  FeedPlace old_place; // a rename's former place (empty folder: not reported)
  std::string target;  // the entry's own handle, when reported
  bool is_dir() const { return (mask & FEED_ONDIR) != 0; }
  bool operator==(const FeedEvent&) const = default;
};

struct FeedBatch {
  std::vector<FeedEvent> events;
  bool overflow = false;  // the kernel dropped events: the location must be read again
  size_t malformed = 0;   // events passed over as damaged
};

// Parses the bytes of one read (appending to `out`).
void parse_feed_events(std::span<const uint8_t> bytes, FeedBatch& out);

}  // namespace vorlisk
