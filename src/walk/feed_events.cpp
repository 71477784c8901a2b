// Every read is bounded by the span; an event whose own lengths do not hold is
// counted and passed over when its length can still be trusted to reach the
// next one, and ends the parse when it cannot.
#include "walk/feed_events.h"

#include <cstring>
#include <string_view>

#include "common/little_endian.h"

namespace vorlisk {
namespace {

uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// One id record's place (its handle, and the name after it for a *_NAME
// record). False when the record does not hold what it claims.
bool parse_place(std::span<const uint8_t> record, bool with_name, FeedPlace& place) {
  // 4-byte record header, 8-byte file-system id, 4-byte handle length, 4-byte type.
  constexpr size_t HANDLE_AT = 4 + 8;
  if (record.size() < HANDLE_AT + 8) return false;
  const uint32_t handle_bytes = load_le_u32(record.data() + HANDLE_AT);
  if (handle_bytes > FEED_MAX_HANDLE_BYTES || record.size() - (HANDLE_AT + 8) < handle_bytes) return false;
  int32_t type;
  std::memcpy(&type, record.data() + HANDLE_AT + 4, sizeof type);
  std::string folder(sizeof type, '\0');
  std::memcpy(folder.data(), &type, sizeof type);
  folder.append(reinterpret_cast<const char*>(record.data() + HANDLE_AT + 8), handle_bytes);
  std::string name;
  if (with_name) {
    const size_t name_at = HANDLE_AT + 8 + handle_bytes;
    const std::string_view rest(reinterpret_cast<const char*>(record.data() + name_at), record.size() - name_at);
    const size_t end = rest.find('\0');
    if (end == std::string_view::npos || end == 0) return false;
    name.assign(rest.substr(0, end));
  }
  place.folder = std::move(folder);
  place.name = std::move(name);
  return true;
}

// The info records of one event; false when one of them is damaged.
bool parse_infos(std::span<const uint8_t> infos, FeedEvent& event) {
  while (!infos.empty()) {
    if (infos.size() < 4) return false;
    const uint8_t type = infos[0];
    const uint16_t length = load_u16(infos.data() + 2);
    if (length < 4 || length > infos.size()) return false;
    const std::span<const uint8_t> record = infos.first(length);
    switch (type) {
      case FEED_INFO_DFID_NAME:
      case FEED_INFO_NEW_DFID_NAME:
        if (!parse_place(record, true, event.place)) return false;
        break;
      case FEED_INFO_OLD_DFID_NAME:
        if (!parse_place(record, true, event.old_place)) return false;
        break;
      case FEED_INFO_DFID:
        if (!parse_place(record, false, event.place)) return false;
        event.place.name = ".";
        break;
      case FEED_INFO_FID: {
        FeedPlace own;
        if (!parse_place(record, false, own)) return false;
        event.target = std::move(own.folder);
        break;
      }
      default:
        break;  // a record this reader does not use
    }
    infos = infos.subspan(length);
  }
  return true;
}

}  // namespace

void parse_feed_events(std::span<const uint8_t> bytes, FeedBatch& out) {
  while (!bytes.empty()) {
    if (bytes.size() < FEED_EVENT_HEADER_BYTES) {
      ++out.malformed;
      return;
    }
    const uint32_t event_length = load_le_u32(bytes.data());
    const uint8_t version = bytes[4];
    const uint16_t header_length = load_u16(bytes.data() + 6);
    // A length that cannot reach the next event ends the parse.
    if (event_length < FEED_EVENT_HEADER_BYTES || event_length > bytes.size() || version != FEED_METADATA_VERSION) {
      ++out.malformed;
      return;
    }
    const std::span<const uint8_t> event_bytes = bytes.first(event_length);
    bytes = bytes.subspan(event_length);
    if (header_length < FEED_EVENT_HEADER_BYTES || header_length > event_length) {
      ++out.malformed;
      continue;
    }
    FeedEvent event;
    event.mask = load_le_u64(event_bytes.data() + 8);
    if (event.mask & FEED_Q_OVERFLOW) {
      out.overflow = true;
      continue;
    }
    if (!parse_infos(event_bytes.subspan(header_length), event) || event.place.folder.empty()) {
      ++out.malformed;
      continue;
    }
    out.events.push_back(std::move(event));
  }
}

}  // namespace vorlisk
